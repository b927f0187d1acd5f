/*
 * Checks the wire format of the TCP transport: the 6-byte little-endian header, the scan that
 * decides whether a receive buffer holds a complete packet, the wrapping sequence comparison, and
 * packetize, which cuts the messages a part getter yields into packets of at most tcp_max_packet
 * bytes. The packetize tests rebuild each packet's byte count from its scatter entries and gather
 * the entries after the header. A message must therefore come back byte for byte, in order, out of
 * the caller's own buffers.
 */
#include "transport/tcp_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "transport/tcp_packetize.h"

namespace {

using namespace ZAV_tcp;
using tcp_details::message_header_t;
using tcp_details::packet_scan;
using bytes = std::vector<uint8_t>;

TEST(tcp_packet, header_is_little_endian_and_control_packet_is_fixed) {
  uint8_t out[tcp_header_size];
  // The two 16-bit fields go out low byte first, so 0x4000 becomes 00 40 and 0xBEEF becomes EF BE;
  // the last two fields take one byte each.
  message_header_t{0x4000, 0xBEEF, 0, 0x03}.write(out);
  EXPECT_EQ((bytes{0x00, 0x40, 0xEF, 0xBE, 0x00, 0x03}), bytes(out, out + 6));
  const auto back = message_header_t::read(out);
  EXPECT_EQ(0x4000, back.length);
  EXPECT_EQ(0xBEEF, back.sequence);
  EXPECT_EQ(0x03, back.flags);
  EXPECT_FALSE(back.is_control());

  const auto ack = message_header_t::read(tcp_control_packet);
  EXPECT_TRUE(ack.is_acknowledgment());
  EXPECT_TRUE(ack.is_control());
  // An acknowledgment must match both length and flags: one extra byte (length 7) or one extra
  // flag bit (0x05) is enough to refuse it.
  EXPECT_FALSE((message_header_t{7, 0, 0, 0x04}.is_acknowledgment()));
  EXPECT_FALSE((message_header_t{6, 0, 0, 0x05}.is_acknowledgment()));
}

TEST(tcp_packet, scan_refuses_lengths_that_cannot_advance_or_exceed_a_packet) {
  struct scan_case {
    size_t valid;
    uint16_t length_field;
    packet_scan expected;
  };
  // Lengths below the 6-byte header could never advance the scan, and lengths above 16384 exceed a
  // packet, so both are malformed even when only the header has arrived (6 valid bytes, length
  // 65535). Fewer valid bytes than the length is only incomplete.
  const scan_case cases[] = {
      {0, 6, packet_scan::incomplete},        {5, 6, packet_scan::incomplete},
      {6, 6, packet_scan::complete},          {6, 7, packet_scan::incomplete},
      {100, 50, packet_scan::complete},       {16383, 16384, packet_scan::incomplete},
      {16384, 16384, packet_scan::complete},  {6, 0, packet_scan::malformed},
      {6, 5, packet_scan::malformed},         {20000, 16385, packet_scan::malformed},
      {6, 65535, packet_scan::malformed},
  };
  std::vector<uint8_t> buffer(20000, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.valid << " bytes, length " << c.length_field);
    // Only the length field is written; the rest of the buffer stays zero for every case.
    buffer[0] = static_cast<uint8_t>(c.length_field);
    buffer[1] = static_cast<uint8_t>(c.length_field >> 8);
    size_t length = 0;
    EXPECT_EQ(c.expected, tcp_details::scan_packet(buffer.data(), c.valid, length));
    if (c.expected == packet_scan::complete) {
      EXPECT_EQ(c.length_field, length);
    }
  }
}

// sequence_ahead(expected, s) holds when s lies 1 to 0x7FFF steps past expected, modulo 65536:
// 65535 to 0 is one step ahead, while 0x8000 steps or any step backwards is not.
TEST(tcp_packet, sequence_ahead_covers_the_half_circle_after_the_expected_number) {
  EXPECT_TRUE(tcp_details::sequence_ahead(65535, 0));
  EXPECT_TRUE(tcp_details::sequence_ahead(10, 10 + 0x7FFF));
  EXPECT_FALSE(tcp_details::sequence_ahead(10, 9));
  EXPECT_FALSE(tcp_details::sequence_ahead(0, 65535));
  EXPECT_FALSE(tcp_details::sequence_ahead(10, static_cast<uint16_t>(10 + 0x8000)));
}

// The parts of one message as the getter hands them out.
packetize::part_getter one_message(const std::vector<bytes>& parts) {
  // Captures parts by reference, so they must outlive each call. An empty span for any message but
  // 0, or past the last part, ends that message; for message 1 it ends the whole call.
  return [&parts](size_t m, size_t p) -> tcp_span {
    if (m != 0 || p >= parts.size()) return {};
    return {parts[p].data(), parts[p].size()};
  };
}

std::vector<uint64_t> packet_lengths(const packetize::send_message_t& message) {
  std::vector<uint64_t> out;
  for (const auto* packet = &message.first; packet; packet = packet->next) out.push_back(packet->length);
  return out;
}

// Every packet's entries after the header, gathered: must be the message bytes in order.
bytes gathered(const packetize::send_message_t& message) {
  bytes out;
  for (const auto* packet = &message.first; packet; packet = packet->next) {
    uint64_t length = 0;
    // Entry 0 of each packet must be that packet's own header, and each later entry may hold at
    // most max_entry_bytes of payload.
    EXPECT_EQ(static_cast<const void*>(packet->header), packet->entries[0].iov_base);
    for (uint32_t e = 0; e < packet->entry_count; ++e) {
      const auto& entry = packet->entries[e];
      EXPECT_LE(entry.iov_len, e == 0 ? tcp_header_size : packetize::max_entry_bytes);
      length += entry.iov_len;
      if (e > 0) out.insert(out.end(), static_cast<uint8_t*>(entry.iov_base), static_cast<uint8_t*>(entry.iov_base) + entry.iov_len);
    }
    EXPECT_EQ(packet->length, length);
    EXPECT_LE(packet->length, tcp_max_packet);
  }
  return out;
}

bytes pattern(size_t n, uint8_t seed) {
  bytes out(n);
  // Bytes vary with position and seed, so a part that is out of place or shifted fails the
  // gathered comparison.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed);
  return out;
}

TEST(tcp_packetize, cuts_messages_into_full_packets_without_copying) {
  struct size_case {
    std::vector<size_t> parts;
    std::vector<uint64_t> packets;
  };
  // A full packet carries 16384 − 6 = 16378 payload bytes, and packets fill across part
  // boundaries. For example, 100 + 40000 bytes give two full packets, then 40100 − 32756 = 7344
  // bytes plus the header, which is 7350.
  const size_case cases[] = {
      {{1}, {7}},
      {{16378}, {16384}},
      {{16379}, {16384, 7}},
      {{12, 40, 16326}, {16384}},
      {{12, 40, 16327}, {16384, 7}},
      {{100, 40000}, {16384, 16384, 7350}},  // a long part that starts inside a packet
      {{17 * 16378 + 1}, {16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
                          16384, 16384, 16384, 16384, 16384, 7}},  // past the first slab of packets
      {{4 << 20}, std::vector<uint64_t>(256, 16384)},  // completed below
  };
  for (const auto& c : cases) {
    std::vector<bytes> parts;
    bytes whole;
    for (size_t n : c.parts) {
      parts.push_back(pattern(n, static_cast<uint8_t>(parts.size())));
      whole.insert(whole.end(), parts.back().begin(), parts.back().end());
    }
    SCOPED_TRACE(whole.size());
    packetize packetizer(nullptr);
    const auto& messages = packetizer(one_message(parts));
    ASSERT_EQ(1u, messages.size());
    std::vector<uint64_t> expected = c.packets;
    // The 4 MiB case ends with 4194304 − 256 × 16378 = 1536 payload bytes, which makes a 1542-byte
    // packet.
    if (whole.size() == (4u << 20)) expected.push_back(6 + (4u << 20) - 256 * 16378);
    EXPECT_EQ(expected, packet_lengths(*messages[0]));
    EXPECT_EQ(expected.size(), messages[0]->packet_count);
    EXPECT_EQ(whole, gathered(*messages[0]));
    EXPECT_EQ(whole.size(), messages[0]->message_bytes());
    // Entries point into the parts themselves.
    EXPECT_EQ(static_cast<const void*>(parts[0].data()), messages[0]->first.entries[1].iov_base);
  }
}

TEST(tcp_packetize, long_stretches_take_entries_of_at_most_2048_bytes) {
  const std::vector<bytes> parts = {pattern(100, 1), pattern(5000, 2)};
  packetize packetizer(nullptr);
  const auto& message = *packetizer(one_message(parts))[0];
  ASSERT_EQ(5u, message.first.entry_count);
  // The header comes first, then the 100-byte part whole, then the 5000-byte part split as 2048 +
  // 2048 + 904.
  const size_t expected[] = {6, 100, 2048, 2048, 904};
  for (uint32_t e = 0; e < 5; ++e) EXPECT_EQ(expected[e], message.first.entries[e].iov_len);
}

TEST(tcp_packetize, many_small_parts_close_a_packet_when_its_entries_run_out) {
  std::vector<bytes> parts;
  bytes whole;
  for (int i = 0; i < 40; ++i) {
    parts.push_back(pattern(10, static_cast<uint8_t>(i)));
    whole.insert(whole.end(), parts.back().begin(), parts.back().end());
  }
  packetize packetizer(nullptr);
  const auto& message = *packetizer(one_message(parts))[0];
  // Each packet takes 15 ten-byte parts plus its header, 16 entries, and then closes, though it is
  // far below the byte limit; 40 parts give 15, 15 and 10.
  EXPECT_EQ((std::vector<uint64_t>{6 + 150, 6 + 150, 6 + 100}), packet_lengths(message));
  EXPECT_EQ(whole, gathered(message));
}

TEST(tcp_packetize, one_call_packetizes_every_message_the_getter_yields) {
  const bytes a = pattern(20000, 1), b = pattern(3, 2);
  packetize packetizer(nullptr);
  const auto getter = [&](size_t m, size_t p) -> tcp_span {
    if (p != 0) return {};
    if (m == 0) return {a.data(), a.size()};
    if (m == 1) return {b.data(), b.size()};
    // Message 3 is never packetized: the getter is asked in order, and the call stops at the first
    // message whose first part is empty.
    if (m == 2) return {b.data(), 0};  // an empty first part ends the call
    return {b.data(), b.size()};
  };
  const auto& messages = packetizer(getter);
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(a, gathered(*messages[0]));
  EXPECT_EQ(b, gathered(*messages[1]));
  // The next call replaces the list; a message held elsewhere stays intact.
  const auto held = messages[0];
  // A getter with no message yields an empty list that replaces the earlier one, while the copy
  // taken in held still gathers to a.
  EXPECT_TRUE(packetizer(one_message({})).empty());
  EXPECT_EQ(a, gathered(*held));
}

}  // namespace
