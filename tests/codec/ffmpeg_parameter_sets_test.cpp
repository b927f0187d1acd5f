// The HEVC parameter-set reader the video decoder runs before FFmpeg: it finds units, records
// and packets where FFmpeg's HEVC decoder (libavcodec 59) finds them, reads the size of every
// sequence parameter set FFmpeg would decode, and refuses sets it cannot read through and bytes
// FFmpeg cannot split, without reading past any of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "codec/ffmpeg_parameter_sets.h"
#include "support/h26x_fixture.h"

namespace {

using namespace Processing::ZAV::Codecs::details;
using zav::test::nal_unit;
using bytes = std::vector<uint8_t>;
using sizes = std::vector<std::pair<int64_t, int64_t>>;

// HEVC NAL unit types: video, sequence and picture parameter sets, and the access unit delimiter.
constexpr int vps = 32, sps = 33, pps = 34, aud = 35;

// fits holds the reader's verdict. seen lists every picture size the reader reported, in order.
struct reading {
  bool fits = false;
  sizes seen;
};

// What the reader makes of a configuration block and of a packet a context opened with it
// decodes, for a stream of 64 x 64 at most.
reading read(const bytes& config, const bytes& packet) {
  reading r;
  // Records each size the reader reports and accepts only sizes up to 64 x 64, so a set claiming
  // 16000 x 9000 is refused. For example, 64 x 48 passes.
  const picture_size_check note = [&](int64_t w, int64_t h) {
    r.seen.emplace_back(w, h);
    return w <= 64 && h <= 64;
  };
  // Because of &&, the packet is read only when the configuration fits. Its framing (Annex B or a
  // length size) is taken from the configuration.
  r.fits = hevc_configuration_fits(config.data(), config.size(), note) &&
           hevc_packet_fits(hevc_framing_of(config.data(), config.size()), packet.data(),
                            packet.size(), note);
  return r;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Prefixes a single unit with its length, written in length_size bytes.
bytes with_length(const bytes& unit, int length_size) {
  return zav::test::length_prefixed({unit}, length_size);
}

struct stream_sets {
  nal_unit vps, sps, pps, aud, forged, forged_raw_zeros;
};

// Takes the parameter sets and delimiter from the first access unit; if a type appears twice, the
// later unit wins. Both forged copies of the sequence set claim 16000 x 9000. The second copy
// leaves its runs of zeros unescaped.
stream_sets sets_of(const std::vector<zav::test::access_unit>& units) {
  stream_sets s;
  for (const nal_unit& u : zav::test::nal_units(units.at(0).bytes)) {
    const int t = zav::test::nal_type(true, u);
    if (t == vps) s.vps = u;
    if (t == sps) s.sps = u;
    if (t == pps) s.pps = u;
    if (t == aud) s.aud = u;
  }
  s.forged = zav::test::forged_sequence_set(s.sps, true, 16000, 9000);
  s.forged_raw_zeros = zav::test::forged_sequence_set(s.sps, true, 16000, 9000,
                                                      zav::test::set_escaping::zero_runs_left);
  return s;
}

TEST(ffmpeg_parameter_sets, configuration_blocks_are_records_and_packets_length_prefixed_as_ffmpeg_decides) {
  const auto units = zav::test::make_access_units(true, 64, 48, 1, 1);
  if (units.empty()) GTEST_SKIP() << "the ffmpeg tool or libx265 is missing";
  const stream_sets s = sets_of(units);
  const std::vector<nal_unit> sound = {s.vps, s.sps, s.pps};
  bytes version_0 = zav::test::configuration_record(true, sound, 4);
  // A record whose version byte is 0 must still be read as a record with 4-byte lengths.
  version_0[0] = 0;
  // A ten-byte record: too short to reach the field that gives the length size.
  bytes short_record = {1, 1, 0x60, 0, 0, 0, 0x90, 0, 0, 0};
  struct row {
    const char* name;
    bytes config;
    int length_size;
  };
  const row rows[] = {
      {"none", {}, 0},
      {"Annex B, four-byte start code", zav::test::annex_b_of(sound), 0},
      {"Annex B, three-byte start code", cat({{0, 0, 1}, s.vps}), 0},
      {"record of 4-byte lengths", zav::test::configuration_record(true, sound, 4), 4},
      {"record of 2-byte lengths", zav::test::configuration_record(true, sound, 2), 2},
      {"record whose first byte is 0", version_0, 4},
      {"00 00 02 opens a record", {0, 0, 2, 0, 0, 0}, 1},
      {"three bytes are never a record", {1, 2, 3}, 0},
      {"record too short to name its length size", short_record, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Only the framing is checked here. A length size of 0 stands for Annex B, or for no
    // configuration at all.
    EXPECT_EQ(r.length_size, hevc_framing_of(r.config.data(), r.config.size()).length_size);
  }
}

TEST(ffmpeg_parameter_sets, every_set_ffmpeg_decodes_is_read_where_ffmpeg_splits_it) {
  const auto units = zav::test::make_access_units(true, 64, 48, 1, 1);
  if (units.empty()) GTEST_SKIP() << "the ffmpeg tool or libx265 is missing";
  const stream_sets s = sets_of(units);
  ASSERT_FALSE(s.forged.empty());
  ASSERT_NE(s.forged, s.forged_raw_zeros) << "the set has no 00 00 00 run to leave unescaped";
  const bytes record = zav::test::configuration_record(true, {s.vps, s.sps, s.pps}, 4);
  bytes forged_record = zav::test::configuration_record(true, {s.vps, s.forged, s.pps}, 4);
  bytes forged_version_0 = forged_record;
  forged_version_0[0] = 0;
  bytes unit_past_record = record;
  // Dropping the last byte makes the record's final unit claim one more byte than the record
  // holds.
  unit_past_record.pop_back();
  nal_unit higher_layer = s.forged;
  // Sets the low bit of nuh_layer_id, so the set belongs to layer 1.
  higher_layer[1] |= 1 << 3;
  nal_unit forbidden = s.forged;
  // Sets forbidden_zero_bit in the first header byte.
  forbidden[0] |= 0x80;
  nal_unit temporal_0 = s.forged;
  // Clears nuh_temporal_id_plus1, a value the standard does not allow.
  temporal_0[1] &= 0xF8;

  // sound is the stream's real size; forged is the size the forged sets claim.
  const sizes sound = {{64, 48}}, forged = {{16000, 9000}}, none = {};
  struct row {
    const char* name;
    bytes config, packet;
    bool fits;
    sizes seen;
  };
  const row rows[] = {
      {"Annex B", {}, units[0].bytes, true, sound},
      {"Annex B, forged", {}, zav::test::annex_b_of({s.aud, s.vps, s.forged, s.pps}), false,
       forged},
      // 00 00 00 ends no unit: the set is read through its runs of zeros.
      {"Annex B, forged, zero runs unescaped", {},
       zav::test::annex_b_of({s.aud, s.vps, s.forged_raw_zeros, s.pps}), false, forged},
      {"Annex B configuration block, forged", zav::test::annex_b_of({s.vps, s.forged}), {},
       false, forged},
      {"record", record, zav::test::length_prefixed({s.aud}, 4), true, sound},
      {"record, forged", forged_record, {}, false, forged},
      {"record whose first byte is 0, forged", forged_version_0, {}, false, forged},
      {"record, forged set in a length-prefixed packet", record,
       zav::test::length_prefixed({s.aud, s.vps, s.forged, s.pps}, 4), false,
       {{64, 48}, {16000, 9000}}},
      {"record, forged set in a packet of 1-byte lengths",
       zav::test::configuration_record(true, {s.vps, s.sps, s.pps}, 1),
       zav::test::length_prefixed({s.aud, s.forged}, 1), false, {{64, 48}, {16000, 9000}}},
      // Within a length-prefixed unit, a start code opens another unit; 00 00 02 ends the unit
      // and what follows it up to a start code is no unit at all.
      {"start code inside a length-prefixed unit", record,
       with_length(cat({s.aud, {0, 0, 1}, s.forged}), 4), false, {{64, 48}, {16000, 9000}}},
      {"00 00 02 inside a length-prefixed unit", record,
       with_length(cat({s.aud, {0, 0, 2}, s.forged}), 4), true, sound},
      {"Annex B in a length-prefixed packet", record, zav::test::annex_b_of({s.aud, s.forged}),
       false, sound},
      // Units this FFmpeg skips.
      {"a higher layer's set", {}, zav::test::annex_b_of({s.aud, higher_layer}), true, none},
      {"forbidden bit", {}, zav::test::annex_b_of({s.aud, forbidden}), true, none},
      {"temporal id 0", {}, zav::test::annex_b_of({s.aud, temporal_0}), true, none},
      // What FFmpeg cannot split, or a set that breaks off, is refused.
      {"record unit past its end", unit_past_record, {}, false, {{64, 48}}},
      {"packet length past its end", record,
       bytes{0, 0, 0, 9, s.aud[0], s.aud[1], s.aud[2]}, false, sound},
      {"packet length 0", record, cat({zav::test::length_prefixed({s.aud}, 4), {0, 0, 0, 0}}),
       false, sound},
      {"Annex B without a start code", {}, bytes{0x46, 1, 0x10, 0, 0, 0x80}, false, none},
      {"Annex B, trailing bytes after the last unit", {},
       cat({zav::test::annex_b_of({s.aud}), {0, 0, 2, 5, 6, 7}}), true, none},
      {"set of only its header", {}, bytes{0, 0, 1, 0x42, 0x01}, false, none},
      {"set of zeros", {}, cat({{0, 0, 1, 0x42, 0x01}, bytes(40, 0), {0x80}}), false, none},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const reading got = read(r.config, r.packet);
    EXPECT_EQ(r.fits, got.fits);
    // The expected sizes also check how far the reader got. For example, a forged set in a packet
    // after a sound record yields both the record's size and the forged one.
    EXPECT_EQ(r.seen, got.seen);
  }
}

TEST(ffmpeg_parameter_sets, a_set_cut_short_is_refused_until_its_size_is_whole) {
  const auto units = zav::test::make_access_units(true, 64, 48, 1, 1);
  if (units.empty()) GTEST_SKIP() << "the ffmpeg tool or libx265 is missing";
  const stream_sets s = sets_of(units);
  // Cut anywhere, in either form, a set is read no further than its bytes (the sanitizers
  // watch): refused while it ends before its size, read once the size is inside.
  size_t first_read = 0;
  // Each prefix of the sequence set is tried, from its two-byte header up to the whole set. The
  // same prefix goes both in an Annex B packet and in a configuration record, and both forms must
  // give the same verdict.
  for (size_t n = 2; n <= s.sps.size(); ++n) {
    SCOPED_TRACE(n);
    const nal_unit cut(s.sps.begin(), s.sps.begin() + long(n));
    const reading in_packet = read({}, zav::test::annex_b_of({cut}));
    const reading in_record = read(zav::test::configuration_record(true, {s.vps, cut}, 4), {});
    EXPECT_EQ(in_packet.fits, in_record.fits);
    // Once a prefix has been read, every longer prefix must be read too. first_read holds the
    // shortest prefix that was accepted.
    if (!in_packet.fits) {
      EXPECT_EQ(0u, first_read) << "refused after it was read at " << first_read;
      continue;
    }
    if (first_read == 0) first_read = n;
    EXPECT_EQ((sizes{{64, 48}}), in_packet.seen);
  }
  // The size must become readable strictly inside the set: after more than 4 bytes, and before its
  // last byte.
  EXPECT_GT(first_read, size_t{4});
  EXPECT_LT(first_read, s.sps.size());
}

TEST(ffmpeg_parameter_sets, damaged_records_and_packets_are_read_within_their_bytes) {
  const auto units = zav::test::make_access_units(true, 64, 48, 2, 1);
  if (units.empty()) GTEST_SKIP() << "the ffmpeg tool or libx265 is missing";
  const stream_sets s = sets_of(units);
  const bytes record = zav::test::configuration_record(true, {s.vps, s.sps, s.pps}, 4);
  const std::vector<bytes> sound = {
      record, units[0].bytes, units[1].bytes,
      zav::test::length_prefixed(zav::test::nal_units(units[1].bytes), 2)};
  // The fixed seed makes the 4000 damaged inputs the same on every run.
  std::mt19937 random(76);
  const picture_size_check any = [](int64_t, int64_t) { return true; };
  for (int n = 0; n < 4000; ++n) {
    // Cycles through a record, two Annex B access units and a packet with 2-byte lengths.
    bytes b = sound[size_t(n) % sound.size()];
    // Applies between one and four damages, since k runs from random() % 4 down to 0 inclusive.
    for (int k = int(random() % 4); k >= 0; --k) {
      const size_t at = random() % b.size();
      switch (random() % 4) {
        case 0: b[at] = uint8_t(random()); break;
        case 1: b[at] = uint8_t(random() % 4); break;
        // Truncates but always keeps at least one byte, so b.size() never reaches 0 in the modulo
        // above.
        case 2: b.resize(at + 1); break;
        // Inserts 00 00 followed by 0 to 3. This can create a start code, a 00 00 02 terminator or
        // an emulation-prevention pattern.
        case 3: b.insert(b.begin() + long(at), {0, 0, uint8_t(random() % 4)}); break;
      }
    }
    // Every reading stays inside the copy, whose capacity is its size.
    b.shrink_to_fit();
    (void)hevc_configuration_fits(b.data(), b.size(), any);
    // Tries Annex B (length size 0) and every length size from 1 to 4 on the same bytes. Only the
    // absence of out-of-bounds reads is checked, not the verdicts.
    for (int length_size = 0; length_size <= 4; ++length_size)
      (void)hevc_packet_fits({length_size}, b.data(), b.size(), any);
  }
}

}  // namespace
