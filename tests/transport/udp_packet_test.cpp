/*
 * Checks the UDP wire format: the 7-byte datagram header and the probe, how a message length
 * splits into groups of 15 chunks, and rebuilding one lost data datagram from its group's parity
 * datagram. group_fixture builds one group from a seeded random message. Its rebuild hands every
 * data datagram but one to rebuild_from_parity, first with the genuine parity and then with parity
 * altered one field at a time.
 */
#include "transport/udp_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/simd_check.h"
#include "support/udp_streams.h"

namespace {

using namespace ZAV_multicast;
using zav::test::bytes;

// Each field is written little-endian, in order: sequence 0x1234 becomes 0x34, 0x12, then the flag
// byte, then the stream id lowest byte first, 7 bytes in all.
TEST(udp_packet, header_is_little_endian_and_probe_is_fixed) {
  uint8_t out[udp_header_size];
  udp_packet_header{0x1234, 0x02, 0xA1B2C3D4}.write(out);
  EXPECT_EQ((bytes{0x34, 0x12, 0x02, 0xD4, 0xC3, 0xB2, 0xA1}), bytes(out, out + 7));
  const auto back = udp_packet_header::read(out);
  EXPECT_EQ(0x1234, back.sequence);
  EXPECT_EQ(0x02, back.flags);
  EXPECT_EQ(0xA1B2C3D4u, back.stream_id);

  // A probe for stream 7 has sequence 0x8000 and flags 0x04; is_probe_of refuses it when asked
  // about stream 8 or given length 8.
  make_probe(out, 7);
  EXPECT_EQ((bytes{0x00, 0x80, 0x04, 7, 0, 0, 0}), bytes(out, out + 7));
  EXPECT_TRUE(is_probe_of(out, 7, 7));
  EXPECT_FALSE(is_probe_of(out, 7, 8));
  EXPECT_FALSE(is_probe_of(out, 8, 7));
  out[2] = 0x00;  // a 7-byte datagram with flags 0 is an empty data datagram
  EXPECT_FALSE(is_probe_of(out, 7, 7));
}

// The cases trace the split: 100 bytes fit one group with chunk size 7, so 14 chunks of 7 and one
// of 2; 16 bytes give chunk size 2, which fills only 8 chunks; 21601 bytes need two groups of at
// most 10801, whose chunk size 721 leaves 707 for chunk 14, while the second group's 10800 bytes
// give 720.
TEST(udp_packet, message_layout) {
  struct layout_case {
    uint64_t total, groups, group_size;
    std::vector<uint64_t> chunk_sizes;         // per group
    std::vector<uint64_t> first_group_chunks;  // chunk lengths 0..14 of group 0
  };
  const std::vector<uint64_t> c100 = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 2};
  const std::vector<uint64_t> c16 = {2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint64_t> c21600(15, 1440);
  std::vector<uint64_t> c21601(15, 721);
  c21601[14] = 707;
  const layout_case cases[] = {
      {100, 1, 100, {7}, c100},
      {16, 1, 16, {2}, c16},
      {21600, 1, 21600, {1440}, c21600},
      {21601, 2, 10801, {721, 720}, c21601},
      {1, 1, 1, {1}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(c.groups, udp_layout::group_count(c.total));
    EXPECT_EQ(c.group_size, udp_layout::group_size(c.total));
    // Each group takes group_size bytes of what is left, so only the last group can be shorter.
    uint64_t left = c.total;
    for (uint64_t g = 0; g < c.groups; ++g) {
      const uint64_t b = std::min(left, c.group_size);
      left -= b;
      EXPECT_EQ(c.chunk_sizes[g], udp_layout::chunk_size(b));
    }
    const uint64_t b0 = std::min(c.total, c.group_size);
    for (uint64_t j = 0; j < 15; ++j) {
      EXPECT_EQ(c.first_group_chunks[j], udp_layout::chunk_length(b0, udp_layout::chunk_size(b0), j))
          << "chunk " << j;
    }
  }
  EXPECT_EQ(0u, udp_layout::group_count(0));
}

// The data datagrams of a group and its parity datagram, for rebuilding.
struct group_fixture {
  std::vector<bytes> data;
  bytes parity;
  uint16_t first_sequence;

  group_fixture(size_t size, uint16_t counter, uint32_t stream_id, uint64_t seed) {
    std::mt19937_64 rng(seed);
    first_sequence = counter;
    const bytes message = zav::test::random_bytes(size, rng);
    auto datagrams = zav::test::udp_datagrams_of(message, counter, stream_id, true);
    parity = datagrams.at(15);
    // Only the first group's 16 datagrams are kept: index 15 is its parity and the first 15 are
    // its data.
    datagrams.resize(15);
    data = std::move(datagrams);
  }

  // Rebuilds data datagram `missing`; returns the rebuilt bytes or nothing.
  std::optional<bytes> rebuild(size_t missing, uint32_t stream_id, bytes parity_bytes) const {
    std::vector<udp_datagram_view> present;
    for (size_t k = 0; k < 15; ++k)
      if (k != missing) present.push_back({data[k].data(), data[k].size()});
    // The rebuilt datagram comes back in the parity buffer, so the parity's real length is taken
    // before the buffer is grown to the largest datagram size; the returned length says how many
    // bytes are the result.
    const size_t parity_length = parity_bytes.size();
    parity_bytes.resize(udp_max_datagram);
    const auto length =
        rebuild_from_parity(parity_bytes.data(), parity_length, present,
                            static_cast<uint16_t>(first_sequence + missing), stream_id);
    if (!length) return std::nullopt;
    return bytes(parity_bytes.begin(), parity_bytes.begin() + static_cast<ptrdiff_t>(*length));
  }
};

TEST(udp_packet, parity_rebuilds_any_one_missing_datagram) {
  // 16 bytes: empty chunks rebuild to bare 7-byte datagrams; 100 bytes: the short last chunk gets
  // its length back from the byte count; 21600: full chunks; 1: a single byte.
  for (size_t size : {1u, 16u, 100u, 9001u, 21600u}) {
    // The size also seeds the message, and counter 65520 places the group's sequence numbers near
    // the top of the 16-bit range.
    const group_fixture group(size, 65520, 0xCAFEF00D, size);
    for (size_t missing = 0; missing < 15; ++missing) {
      const auto rebuilt = group.rebuild(missing, 0xCAFEF00D, group.parity);
      ASSERT_TRUE(rebuilt) << size << " missing " << missing;
      EXPECT_EQ(group.data[missing], *rebuilt) << size << " missing " << missing;
    }
  }
}

TEST(udp_packet, forged_parity_damages_the_group) {
  const group_fixture group(100, 32, 5, 3);  // chunk size 7, chunk 14 holds 2 bytes
  // Copies the genuine parity and applies one change, so each case differs from it in a single
  // field.
  const auto with = [&](auto change) {
    bytes parity = group.parity;
    change(parity);
    return parity;
  };
  struct forged {
    const char* what;
    bytes parity;
    size_t missing;
  };
  // In the length cases the lost datagram is 14, the short last chunk, and in the header cases it
  // is 4; every case must be refused.
  const forged cases[] = {
      {"shorter than 18 bytes", bytes(group.parity.begin(), group.parity.begin() + 17), 3},
      // The size test keeps g++ 12 at -O3 from warning falsely about the erase.
      {"chunk size below a present chunk",
       with([](bytes& p) { if (p.size() > 20) p.erase(p.begin() + 20); }), 14},
      {"byte count too large", with([](bytes& p) { p[21] += 6; }), 14},
      {"byte count too small", with([](bytes& p) { p[21] -= 3; }), 14},
      {"rebuilt header names another slot", with([](bytes& p) { p[7] ^= 0x01; }), 4},
      {"rebuilt header names another group", with([](bytes& p) { p[8] ^= 0x01; }), 4},
      {"rebuilt header has a foreign stream id", with([](bytes& p) { p[10] ^= 0x10; }), 4},
      {"rebuilt header has probe flags", with([](bytes& p) { p[9] ^= 0x04; }), 4},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(group.rebuild(c.missing, 5, c.parity)) << c.what;
  }
  // The genuine parity still rebuilds datagram 14, so each failure above comes from its change
  // alone.
  EXPECT_TRUE(group.rebuild(14, 5, group.parity));
}

}  // namespace
