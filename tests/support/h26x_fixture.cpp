/*
 * Prepares H.264 and HEVC access units for decoder tests. make_access_units runs the ffmpeg tool
 * with delimiters on, cuts its Annex B output at each delimiter and marks the units that hold a
 * random access picture. sent_form re-expresses a unit as Annex B, as length-prefixed units, or as
 * units plus a configuration record, optionally with its sequence parameter set rewritten to claim
 * another picture size. compressed_packet wraps the result behind a 44-byte header. Rewriting
 * unescapes a set's payload, walks its leading syntax with bit_reader, re-emits it through
 * bit_writer with new size fields, copies the remaining bits verbatim and escapes the result
 * again.
 */
#include "support/h26x_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/test_env.h"

namespace zav::test {

namespace {

// The NAL unit type of the unit whose first byte (after the start code) is `header`.
int nal_type(bool hevc, uint8_t header) { return hevc ? (header >> 1) & 0x3F : header & 0x1F; }

// Access unit delimiters are type 9 in H.264 and 35 in HEVC.
bool is_delimiter(bool hevc, uint8_t header) { return nal_type(hevc, header) == (hevc ? 35 : 9); }

// An IDR picture; for HEVC any random access point (x265 codes its later keyframes as CRA).
bool is_idr(bool hevc, uint8_t header) {
  const int t = nal_type(hevc, header);
  // HEVC types 16 to 21 form the IRAP range, so CRA and BLA units count as well as IDR.
  return hevc ? t >= 16 && t <= 21 : t == 5;
}

// The bits of a parameter set's payload, without its emulation-prevention bytes.
class bit_reader {
 public:
  // Bits are read most significant first; past the end every read yields 0 rather than failing, so
  // a cut-off payload parses as zeros.
  explicit bit_reader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool done() const { return at_ >= bytes_.size() * 8; }
  uint32_t bit() {
    if (done()) return 0;
    const uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = v << 1 | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (!done() && bit() == 0) ++zeros;
    // Exp-Golomb decoding: the loop also consumes the 1 that ends the zero run. For 00101 there
    // are two zeros and the suffix is 01, so the value is (1 << 2) - 1 + 1 = 4.
    return zeros == 0 ? 0 : (uint32_t{1} << zeros) - 1 + bits(zeros);
  }
  // The bits left up to and including the last set bit (the payload's stop bit).
  std::vector<uint32_t> rest() {
    size_t end = bytes_.size() * 8;
    while (end > at_ && ((bytes_[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1) == 0) --end;
    std::vector<uint32_t> out;
    while (at_ < end) out.push_back(bit());
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

class bit_writer {
 public:
  void bits(uint32_t v, int n) {
    while (n-- > 0) bit((v >> n) & 1);
  }
  void ue(uint32_t v) {
    // Inverse of bit_reader::ue: for 4, x is 5 (binary 101) and length is 2, so it writes 00 then
    // 101. Working in 64 bits keeps v + 1 from wrapping at the top of the 32-bit range.
    const uint64_t x = uint64_t{v} + 1;
    int length = 0;
    while ((x >> length) > 1) ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i) bit(uint32_t(x >> i) & 1);
  }
  void bit(uint32_t b) {
    // A new zero byte is opened at each byte boundary, so the last byte ends padded with zero
    // bits.
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> (count_ % 8));
    ++count_;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

std::vector<uint8_t> unescaped(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    // Drops each 03 that follows two zeros in the escaped input, so 00 00 03 01 becomes 00 00 01.
    if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
    out.push_back(p[i]);
  }
  return out;
}

std::vector<uint8_t> escaped(const std::vector<uint8_t>& raw,
                             set_escaping escaping = set_escaping::sound) {
  // With zero_runs_left, 00 is not escaped after two zeros, so runs of three or more zeros stay in
  // the body; sound escaping treats 00, 01, 02 and 03 alike.
  const uint8_t first_escaped = escaping == set_escaping::sound ? 0 : 1;
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : raw) {
    // The zero count restarts after the inserted 03, so with sound escaping 00 00 00 00 becomes 00
    // 00 03 00 00, and 00 00 01 becomes 00 00 03 01.
    if (zeros >= 2 && b <= 3 && b >= first_escaped) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Copies `n` bits from `in` to `out`.
void copy_bits(bit_reader& in, bit_writer& out, int n) {
  while (n-- > 0) out.bit(in.bit());
}

void copy_ue(bit_reader& in, bit_writer& out) { out.ue(in.ue()); }

// The parameter set's payload (after its NAL header) with a new picture size; empty when its
// syntax is beyond this rewriter.
std::vector<uint8_t> forged_h264_sps(bit_reader in, int width, int height) {
  bit_writer out;
  // The profile decides whether chroma and bit-depth fields follow; the list holds the profiles
  // that carry them.
  const uint32_t profile = in.bits(8);
  out.bits(profile, 8);
  copy_bits(in, out, 16);  // constraint flags, level
  copy_ue(in, out);        // set id
  static constexpr uint32_t high_profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(high_profiles), std::end(high_profiles), profile) !=
      std::end(high_profiles)) {
    const uint32_t chroma = in.ue();
    out.ue(chroma);
    if (chroma == 3) copy_bits(in, out, 1);
    copy_ue(in, out);  // bit depths
    copy_ue(in, out);
    copy_bits(in, out, 1);
    // A set with scaling matrices is not rewritten; otherwise the absent flag is written back as
    // 0.
    if (in.bit() != 0) return {};  // scaling matrices
    out.bit(0);
  }
  copy_ue(in, out);  // log2 of the largest frame number
  const uint32_t order_type = in.ue();
  out.ue(order_type);
  if (order_type == 0) copy_ue(in, out);
  // Picture order type 1 carries a variable-length list that is not walked, so such sets give
  // empty; type 2 has no extra fields here.
  if (order_type == 1) return {};
  copy_ue(in, out);        // reference frames
  copy_bits(in, out, 1);   // gaps allowed
  in.ue();                 // the real size in blocks
  in.ue();
  // Sizes are coded in 16-sample macroblocks minus one. For 64 x 36 this gives 4 - 1 = 3 and 3 - 1
  // = 2, so the set claims 64 x 48 before any cropping. Any cropping fields are copied unchanged
  // with the rest.
  out.ue(uint32_t((width + 15) / 16 - 1));
  out.ue(uint32_t((height + 15) / 16 - 1));
  for (uint32_t b : in.rest()) out.bit(b);
  return out.bytes();
}

std::vector<uint8_t> forged_hevc_sps(bit_reader in, int width, int height) {
  bit_writer out;
  copy_bits(in, out, 4);  // video parameter set id
  // The 3-bit count read here sets how many sub-layer flag pairs and sub-layer profile and level
  // blocks follow.
  const uint32_t sub_layers = in.bits(3);
  out.bits(sub_layers, 3);
  copy_bits(in, out, 1);
  copy_bits(in, out, 96);  // general profile, tier and level
  std::vector<uint32_t> present;
  for (uint32_t i = 0; i < sub_layers; ++i) {
    present.push_back(in.bits(2));
    out.bits(present.back(), 2);
  }
  // With any sub-layers, the flag pairs are padded to eight entries of two bits each.
  if (sub_layers > 0) copy_bits(in, out, int(2 * (8 - sub_layers)));
  // For each sub-layer, 88 bits of profile follow when its first flag is set and 8 bits of level
  // when its second is.
  for (uint32_t p : present) copy_bits(in, out, (p & 2 ? 88 : 0) + (p & 1 ? 8 : 0));
  copy_ue(in, out);  // set id
  const uint32_t chroma = in.ue();
  out.ue(chroma);
  if (chroma == 3) copy_bits(in, out, 1);
  in.ue();  // the real size in samples
  in.ue();
  // HEVC sizes are in luma samples rounded up to a multiple of 8: 36 becomes 40 and 64 stays 64.
  out.ue(uint32_t((width + 7) / 8 * 8));
  out.ue(uint32_t((height + 7) / 8 * 8));
  for (uint32_t b : in.rest()) out.bit(b);
  return out.bytes();
}

// A picture parameter set's payload numbered `id`.
std::vector<uint8_t> numbered_pps(bit_reader in, uint32_t id) {
  bit_writer out;
  // Only the leading ue, the set's own id, is replaced; every later bit is copied as it was.
  in.ue();
  out.ue(id);
  for (uint32_t b : in.rest()) out.bit(b);
  return out.bytes();
}

bool is_parameter_set(bool hevc, const nal_unit& unit) {
  if (unit.empty()) return false;
  const int t = nal_type(hevc, unit[0]);
  return hevc ? t >= 32 && t <= 34 : t == 7 || t == 8;
}

// Appends the low `bytes` bytes of value, most significant first: 300 in 2 bytes gives 01 2C.
void put_be(std::vector<uint8_t>& out, size_t value, int bytes) {
  while (bytes-- > 0) out.push_back(uint8_t(value >> (8 * bytes)));
}

}  // namespace

// Gives -1 for an empty unit, which matches no type.
int nal_type(bool hevc, const nal_unit& unit) {
  return unit.empty() ? -1 : nal_type(hevc, unit[0]);
}

std::vector<nal_unit> nal_units(const std::vector<uint8_t>& b) {
  std::vector<size_t> starts;
  // Only three-byte start codes are searched; a four-byte one matches on its last three bytes.
  for (size_t i = 0; i + 3 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
  std::vector<nal_unit> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
    while (end > starts[k] && b[end - 1] == 0) --end;  // a four-byte start code's first zero
    units.emplace_back(b.begin() + long(starts[k]), b.begin() + long(end));
  }
  return units;
}

std::vector<uint8_t> annex_b_of(const std::vector<nal_unit>& units) {
  std::vector<uint8_t> out;
  for (const nal_unit& u : units) {
    // Every unit gets a four-byte start code, whatever framing it had before.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::vector<uint8_t> length_prefixed(const std::vector<nal_unit>& units, int length_size) {
  std::vector<uint8_t> out;
  for (const nal_unit& u : units) {
    put_be(out, u.size(), length_size);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::vector<uint8_t> configuration_record(bool hevc, const std::vector<nal_unit>& units,
                                          int length_size, uint8_t first_byte) {
  std::vector<nal_unit> sets[3];  // HEVC: video, sequence, picture; H.264: -, sequence, picture
  for (const nal_unit& u : units) {
    const int t = nal_type(hevc, u);
    // Types map to slots by offset: HEVC 32, 33 and 34 go to 0, 1 and 2; H.264 7 and 8 go to 1 and
    // 2.
    if (hevc && t >= 32 && t <= 34) sets[t - 32].push_back(u);
    if (!hevc && (t == 7 || t == 8)) sets[t - 6].push_back(u);
  }
  // Without a sequence set there is no record at all.
  if (sets[1].empty()) return {};
  // Its profile and level bytes, zeros where a cut-off set has none.
  std::vector<uint8_t> sps = unescaped(sets[1][0].data(), sets[1][0].size());
  sps.resize(std::max<size_t>(sps.size(), 15), 0);
  // first_byte is the record's version byte; sent_form passes 0 for forged HEVC records and 1
  // otherwise.
  std::vector<uint8_t> r = {first_byte};
  if (!hevc) {
    // Profile, its constraints and level, then the sets in two counted lists.
    r.insert(r.end(), sps.begin() + 1, sps.begin() + 4);
    // The low two bits carry length_size - 1, so a length size of 4 gives 0xFF.
    r.push_back(uint8_t(0xFC | (length_size - 1)));
    // The sequence set count goes in the low bits of this byte.
    r.push_back(uint8_t(0xE0 | sets[1].size()));
    for (const nal_unit& u : sets[1]) {
      put_be(r, u.size(), 2);
      r.insert(r.end(), u.begin(), u.end());
    }
    r.push_back(uint8_t(sets[2].size()));
    for (const nal_unit& u : sets[2]) {
      put_be(r, u.size(), 2);
      r.insert(r.end(), u.begin(), u.end());
    }
    return r;
  }
  // The set's general profile, tier and level (its 96 bits after the first payload byte), then
  // 4:2:0, 8 bits, one temporal layer, and the arrays of units by type.
  r.insert(r.end(), sps.begin() + 3, sps.begin() + 15);
  r.insert(r.end(), {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00});
  // The low two bits again carry length_size - 1, followed by the number of arrays, which is
  // always three.
  r.push_back(uint8_t(0x0C | (length_size - 1)));
  r.push_back(3);
  for (int k = 0; k < 3; ++k) {
    // Each array is tagged with its unit type and the top bit, then a two-byte count, even when
    // the count is 0.
    r.push_back(uint8_t(0x80 | (32 + k)));
    put_be(r, sets[k].size(), 2);
    for (const nal_unit& u : sets[k]) {
      put_be(r, u.size(), 2);
      r.insert(r.end(), u.begin(), u.end());
    }
  }
  return r;
}

nal_unit forged_sequence_set(const nal_unit& unit, bool hevc, int width, int height,
                             set_escaping escaping) {
  const size_t header_bytes = hevc ? 2 : 1;
  // A unit that is only its header has no payload to rewrite.
  if (unit.size() <= header_bytes) return {};
  bit_reader in(unescaped(unit.data() + header_bytes, unit.size() - header_bytes));
  const std::vector<uint8_t> payload = hevc ? forged_hevc_sps(std::move(in), width, height)
                                            : forged_h264_sps(std::move(in), width, height);
  // Empty means the payload's syntax was not handled; both callers treat an empty unit as failure.
  if (payload.empty()) return {};
  // The NAL header bytes are kept as they were; only the payload is re-escaped with the chosen
  // escaping.
  nal_unit forged(unit.begin(), unit.begin() + long(header_bytes));
  const std::vector<uint8_t> body = escaped(payload, escaping);
  forged.insert(forged.end(), body.begin(), body.end());
  return forged;
}

std::vector<nal_unit> numbered_picture_sets(const nal_unit& unit, bool hevc, int count) {
  const size_t header_bytes = hevc ? 2 : 1;
  std::vector<nal_unit> sets;
  for (int id = 0; id < count; ++id) {
    // Each copy is parsed afresh from the original because bit_reader consumes its bits; the
    // result always uses sound escaping.
    bit_reader in(unescaped(unit.data() + header_bytes, unit.size() - header_bytes));
    nal_unit set(unit.begin(), unit.begin() + long(header_bytes));
    const std::vector<uint8_t> body = escaped(numbered_pps(std::move(in), uint32_t(id)));
    set.insert(set.end(), body.begin(), body.end());
    sets.push_back(std::move(set));
  }
  return sets;
}

access_unit sent_form(const access_unit& unit, bool hevc, set_form form, bool forge, int width,
                      int height) {
  access_unit out;
  out.keyframe = unit.keyframe;
  std::vector<nal_unit> units = nal_units(unit.bytes);
  // Keeps the units as received, for the length_prefixed record after any forging.
  std::vector<nal_unit> sound = units;
  if (forge) {
    // Only the zero-run forms leave zero runs unescaped in the forged set.
    const set_escaping escaping =
        form == set_form::annex_b_zero_runs || form == set_form::annex_b_zero_runs_64_sets
            ? set_escaping::zero_runs_left
            : set_escaping::sound;
    bool forged = false;
    std::vector<nal_unit> rewritten;
    for (const nal_unit& u : units) {
      const int t = nal_type(hevc, u);
      if (t == (hevc ? 33 : 7)) {
        rewritten.push_back(forged_sequence_set(u, hevc, width, height, escaping));
        if (rewritten.back().empty()) return {};
        forged = true;
      } else if (t == (hevc ? 34 : 8) && form == set_form::annex_b_zero_runs_64_sets) {
        for (nal_unit& p : numbered_picture_sets(u, hevc, 64)) rewritten.push_back(std::move(p));
      } else {
        rewritten.push_back(u);
      }
    }
    // Forging a unit that holds no sequence set gives an empty access unit, as does a set that
    // could not be rewritten.
    if (!forged) return {};
    units = std::move(rewritten);
  }
  std::vector<nal_unit> coded;
  switch (form) {
    case set_form::annex_b:
    case set_form::annex_b_zero_runs:
    case set_form::annex_b_zero_runs_64_sets:
      // Without forging, the Annex B forms pass the original bytes through untouched.
      out.bytes = forge ? annex_b_of(units) : unit.bytes;
      return out;
    case set_form::record:
      // Parameter sets move into the record, so only the other units are sent in-band, and only
      // keyframes carry a record.
      for (const nal_unit& u : units)
        if (!is_parameter_set(hevc, u)) coded.push_back(u);
      if (unit.keyframe)
        out.config = configuration_record(hevc, units, 4, forge && hevc ? 0 : 1);
      break;
    case set_form::length_prefixed:
      // Without forging, parameter sets are dropped from the data. When forging, the forged sets
      // stay in-band while the record, built from the units as received, keeps the original sets.
      for (const nal_unit& u : units)
        if (forge || !is_parameter_set(hevc, u)) coded.push_back(u);
      if (unit.keyframe) out.config = configuration_record(hevc, sound, 4);
      break;
  }
  // The record and length_prefixed forms always use four-byte lengths.
  out.bytes = length_prefixed(coded, 4);
  return out;
}

std::vector<access_unit> make_access_units(bool hevc, int width, int height, int frames,
                                           int keyframe_interval) {
  scoped_temp_dir dir;
  const std::string out = dir.path() + (hevc ? "/stream.hevc" : "/stream.h264");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // aud=1 makes the encoder write the delimiters that the split below relies on; keyint sets the
  // spacing of keyframes.
  const std::string params = std::string("aud=1:keyint=") + std::to_string(keyframe_interval) +
                             (hevc ? ":log-level=error:ctu=16" : "");
  // The encoder runs in a child process whose exec failure exits with 127, so any non-zero exit,
  // signal or wait failure yields no units.
  const pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    const std::string source = "testsrc=size=" + size + ":rate=30";
    const std::string count = std::to_string(frames);
    // With -bf 0 there are no B-frames, so decoding order equals presentation order.
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
           "lavfi", "-i", source.c_str(), "-frames:v", count.c_str(), "-pix_fmt", "yuv420p",
           "-c:v", hevc ? "libx265" : "libx264", "-bf", "0", hevc ? "-x265-params" : "-x264-params",
           params.c_str(), "-f", hevc ? "hevc" : "h264", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {};
  std::ifstream in(out, std::ios::binary);
  const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());

  // Every delimiter the encoders write opens with a four-byte start code (00 00 00 01).
  std::vector<size_t> cuts;
  // The condition i + 4 < size guarantees that the header byte after the start code exists.
  for (size_t i = 0; i + 4 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
        is_delimiter(hevc, stream[i + 4]))
      cuts.push_back(i);
  // Bytes before the first delimiter belong to no unit; each unit runs up to the next delimiter's
  // start code.
  std::vector<access_unit> units(cuts.size());
  for (size_t k = 0; k < cuts.size(); ++k) {
    const size_t end = k + 1 < cuts.size() ? cuts[k + 1] : stream.size();
    access_unit& unit = units[k];
    unit.bytes.assign(stream.begin() + static_cast<long>(cuts[k]),
                      stream.begin() + static_cast<long>(end));
    // A unit is a keyframe when any NAL unit in it, found by a three-byte start code, is an IDR
    // or, for HEVC, any IRAP type.
    for (size_t i = 0; i + 3 < unit.bytes.size(); ++i)
      if (unit.bytes[i] == 0 && unit.bytes[i + 1] == 0 && unit.bytes[i + 2] == 1 &&
          is_idr(hevc, unit.bytes[i + 3]))
        unit.keyframe = true;
  }
  return units;
}

std::vector<uint8_t> compressed_packet(const access_unit& unit, bool hevc) {
  // Sized once and copied into: g++ 12 warns falsely on an insert behind the header.
  std::vector<uint8_t> packet(44 + unit.bytes.size() + unit.config.size(), 0);
  // Header layout, in native byte order: header size at 0, codec tag at 4, flags at 32, data size
  // at 36 and config size at 40. Bytes 8 to 31 stay zero, the coded bytes follow the header and
  // the config follows them.
  const uint32_t header_size = 44, data_size = static_cast<uint32_t>(unit.bytes.size()),
                 config_size = static_cast<uint32_t>(unit.config.size());
  std::memcpy(&packet[0], &header_size, 4);
  std::memcpy(&packet[4], hevc ? "HEVC" : "H264", 4);
  std::memcpy(&packet[36], &data_size, 4);
  std::memcpy(&packet[40], &config_size, 4);
  // Bit 0 of the flags marks a keyframe.
  const uint32_t flags = unit.keyframe ? 1 : 0;
  std::memcpy(&packet[32], &flags, 4);
  if (!unit.bytes.empty()) std::memcpy(packet.data() + 44, unit.bytes.data(), unit.bytes.size());
  if (!unit.config.empty())
    std::memcpy(packet.data() + 44 + unit.bytes.size(), unit.config.data(), unit.config.size());
  return packet;
}

access_unit with_forged_picture_size(const access_unit& unit, bool hevc, int width, int height) {
  const std::vector<uint8_t>& b = unit.bytes;
  const int sps_type = hevc ? 33 : 7;
  const size_t header_bytes = hevc ? 2 : 1;
  // The first sequence set found after a three-byte start code is rewritten; a unit with none
  // gives an empty access unit.
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || nal_type(hevc, b[i + 3]) != sps_type)
      continue;
    size_t end = i + 3 + header_bytes;
    while (end + 2 < b.size() && !(b[end] == 0 && b[end + 1] == 0 && b[end + 2] <= 1)) ++end;
    if (end + 2 >= b.size()) end = b.size();
    const nal_unit set = forged_sequence_set(nal_unit(b.begin() + long(i + 3), b.begin() + long(end)),
                                             hevc, width, height);
    if (set.empty()) return {};
    access_unit forged = unit;
    // The bytes before the set, the forged set and everything after it are spliced in order, while
    // config and keyframe are copied from the input.
    forged.bytes.assign(b.begin(), b.begin() + long(i + 3));
    forged.bytes.insert(forged.bytes.end(), set.begin(), set.end());
    forged.bytes.insert(forged.bytes.end(), b.begin() + long(end), b.end());
    return forged;
  }
  return {};
}

}  // namespace zav::test
