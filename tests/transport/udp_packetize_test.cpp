/*
 * Checks packetize, which takes messages part by part from a getter and returns linked groups of
 * chunks whose spans point into the caller's parts, each group with a parity chunk.
 * expect_consistent recomputes everything from scratch. It walks the groups, gathers each chunk's
 * spans and matches them against the flattened message. It also XORs the chunks into a fresh
 * parity and checks the totals the packetizer reports.
 */
#include "transport/udp_packetize.h"

#include <gtest/gtest.h>

#include <random>

#include "support/simd_check.h"

namespace {

using namespace ZAV_multicast;
using bytes = std::vector<uint8_t>;
using parts_list = std::vector<std::vector<udp_span>>;

// An empty span past the end of a message's parts ends that message, and an empty first part ends
// the call. The lambda holds a reference, so the list must outlive the calls.
packetize::part_getter getter_of(const parts_list& messages) {
  return [&messages](size_t i, size_t j) -> udp_span {
    if (i >= messages.size() || j >= messages[i].size()) return {};
    return messages[i][j];
  };
}

bytes gather(const udp_chunk& chunk) {
  bytes out;
  for (int32_t s = 0; s < chunk.span_count; ++s)
    out.insert(out.end(), chunk.spans[s].data, chunk.spans[s].data + chunk.spans[s].length);
  return out;
}

bytes flatten(const std::vector<udp_span>& parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.data, p.data + p.length);
  return out;
}

// Checks every chunk against the message bytes and every parity chunk against the XOR of the
// group's zero-extended chunks.
void expect_consistent(const packetize::send_message_t& message, const bytes& expected) {
  ASSERT_EQ(expected.size(), message.total);
  uint64_t offset = 0, wire = 0, groups = 0;
  for (const udp_group* group = message.first_group; group; group = group->next, ++groups) {
    // Each group costs its data plus one parity chunk on the wire, so 100 bytes cost 100 + 7 =
    // 107.
    const uint64_t chunk_size = udp_layout::chunk_size(group->byte_count);
    wire += group->byte_count + chunk_size;
    // Shorter chunks count as zero-extended: the parity starts as chunk_size zeros, and each chunk
    // XORs only over its own length.
    bytes parity(chunk_size, 0);
    // Chunk lengths must not grow within a group; UINT64_MAX lets the first chunk pass.
    uint64_t previous = UINT64_MAX;
    for (const udp_chunk& chunk : group->chunks) {
      ASSERT_LE(chunk.span_count, udp_chunk::max_spans);
      ASSERT_LE(chunk.length, previous);
      previous = chunk.length;
      const bytes data = gather(chunk);
      ASSERT_EQ(chunk.length, data.size());
      ASSERT_TRUE(std::equal(data.begin(), data.end(), expected.begin() + static_cast<ptrdiff_t>(offset)));
      offset += data.size();
      for (size_t i = 0; i < data.size(); ++i) parity[i] ^= data[i];
    }
    EXPECT_EQ(parity, gather(group->parity)) << "group " << groups;
  }
  // Chunks follow each other in message order, so the final offset must equal the message size,
  // and the reported group count and wire size must equal what the walk found.
  EXPECT_EQ(expected.size(), offset);
  EXPECT_EQ(message.group_count, groups);
  EXPECT_EQ(message.wire_bytes, wire);
}

TEST(udp_packetize, getter_ends_messages_and_calls) {
  packetize packetizer;
  EXPECT_TRUE(packetizer(getter_of({})).empty());

  const bytes a(50, 1), b(30, 2);
  // A zero-length second part ends message 0 after its first part.
  const parts_list messages = {{{a.data(), a.size()}, {b.data(), 0}, {b.data(), b.size()}}};
  const auto& results = packetizer(getter_of(messages));
  ASSERT_EQ(1u, results.size());
  // Only part a counts; the part after the zero-length one never enters the message.
  EXPECT_EQ(50u, results[0]->total);
}

TEST(udp_packetize, wire_bytes_and_groups) {
  packetize packetizer;
  for (const auto& [size, groups, wire] :
       {std::tuple<uint64_t, uint64_t, uint64_t>{100, 1, 107}, {16, 1, 18},
        {21600, 1, 21600 + 1440}, {21601, 2, 21601 + 721 + 720}}) {
    const bytes message(size, 7);
    const parts_list messages = {{{message.data(), message.size()}}};
    const auto& results = packetizer(getter_of(messages));
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(groups, results[0]->group_count) << size;
    EXPECT_EQ(wire, results[0]->wire_bytes) << size;
    expect_consistent(*results[0], message);
  }
}

TEST(udp_packetize, chunk_spans_follow_the_parts) {
  std::mt19937_64 rng(4);
  const bytes header = zav::test::random_bytes(12, rng), type_header = zav::test::random_bytes(57, rng),
              payload = zav::test::random_bytes(5000, rng);  // chunk size 338
  const parts_list messages = {
      {{header.data(), 12}, {type_header.data(), 57}, {payload.data(), payload.size()}}};
  packetize packetizer;
  const auto& results = packetizer(getter_of(messages));
  const udp_group& group = *results[0]->first_group;
  // The headers take 12 + 57 = 69 bytes, so chunk 0 holds them as they are plus 338 - 69 = 269
  // payload bytes, each span pointing at the caller's memory; chunk 1 lies wholly in the payload.
  ASSERT_EQ(3, group.chunks[0].span_count);
  EXPECT_EQ(header.data(), group.chunks[0].spans[0].data);
  EXPECT_EQ(type_header.data(), group.chunks[0].spans[1].data);
  EXPECT_EQ(payload.data(), group.chunks[0].spans[2].data);
  EXPECT_EQ(338u - 69u, group.chunks[0].spans[2].length);
  EXPECT_EQ(1, group.chunks[1].span_count);
  expect_consistent(*results[0], flatten(messages[0]));
}

TEST(udp_packetize, chunk_over_many_parts_is_copied) {
  // 150 one-byte parts: every chunk (10 bytes) touches 10 parts, more than a chunk has spans.
  std::mt19937_64 rng(5);
  const bytes message = zav::test::random_bytes(150, rng);
  parts_list messages(1);
  for (const uint8_t& byte : message) messages[0].push_back({&byte, 1});
  packetize packetizer;
  const auto& results = packetizer(getter_of(messages));
  ASSERT_EQ(1u, results.size());
  // The first chunk uses all its spans, and expect_consistent shows that its 10 bytes still match
  // the message.
  EXPECT_EQ(udp_chunk::max_spans, results[0]->first_group->chunks[0].span_count);
  expect_consistent(*results[0], message);
}

TEST(udp_packetize, same_length_messages_share_parity) {
  std::mt19937_64 rng(6);
  // A 12-byte header plus the shared payload makes each message 30000 bytes: two groups of 15000
  // with chunk size 1000, which differ only in chunk 0 of group 0.
  const bytes payload = zav::test::random_bytes(30000 - 12, rng);
  const bytes header0 = zav::test::random_bytes(12, rng), header1 = zav::test::random_bytes(12, rng);
  const parts_list messages = {{{header0.data(), 12}, {payload.data(), payload.size()}},
                               {{header1.data(), 12}, {payload.data(), payload.size()}}};
  packetize packetizer;
  const auto& results = packetizer(getter_of(messages));
  ASSERT_EQ(2u, results.size());
  const auto& m0 = *results[0];
  const auto& m1 = *results[1];
  EXPECT_EQ(nullptr, m0.reference);
  EXPECT_EQ(results[0], m1.reference);
  ASSERT_EQ(2u, m1.group_count);

  const udp_group& g0 = *m1.first_group;
  EXPECT_EQ(15000u, g0.byte_count);
  // Only parity bytes 0 to 11, which lie under the headers, are computed into m1's own buffer. The
  // other 988 point into m0's parity at offset 12, because the payload beneath them is the same
  // memory.
  ASSERT_EQ(2, g0.parity.span_count);
  EXPECT_EQ(g0.parity_buffer, g0.parity.spans[0].data);
  EXPECT_EQ(12u, g0.parity.spans[0].length);
  EXPECT_EQ(m0.first_group->parity_buffer + 12, g0.parity.spans[1].data);
  EXPECT_EQ(988u, g0.parity.spans[1].length);

  const udp_group& g1 = *g0.next;
  // Group 1 holds only payload, so its whole parity is m0's.
  ASSERT_EQ(1, g1.parity.span_count);
  EXPECT_EQ(m0.first_group->next->parity.spans[0].data, g1.parity.spans[0].data);
  EXPECT_EQ(1000u, g1.parity.spans[0].length);

  expect_consistent(m0, flatten(messages[0]));
  expect_consistent(m1, flatten(messages[1]));
}

TEST(udp_packetize, a_length_change_starts_a_new_reference) {
  const bytes a(5000, 1), b(5000, 2), c(6000, 3);
  const parts_list messages = {{{a.data(), a.size()}}, {{b.data(), b.size()}}, {{c.data(), c.size()}}};
  packetize packetizer;
  const auto& results = packetizer(getter_of(messages));
  ASSERT_EQ(3u, results.size());
  // c's length differs from b's, so it starts with no reference.
  EXPECT_EQ(nullptr, results[0]->reference);
  EXPECT_EQ(results[0], results[1]->reference);
  EXPECT_EQ(nullptr, results[2]->reference);
  // b shares no memory with a: its parity is all its own.
  expect_consistent(*results[1], b);
}

TEST(udp_packetize, random_runs_keep_parity_exact) {
  // Runs of messages that share a payload but differ in leading parts of random sizes, each part
  // list cut at random, checked against the parity computed from scratch.
  std::mt19937_64 rng(7);
  packetize packetizer;
  // The packetizer is reused, and each round's results are checked before its next call.
  for (int round = 0; round < 40; ++round) {
    const size_t payload_size = std::uniform_int_distribution<size_t>(1, 70000)(rng);
    const bytes payload = zav::test::random_bytes(payload_size, rng);
    const size_t prefix_size = std::uniform_int_distribution<size_t>(0, 40)(rng);
    const size_t count = std::uniform_int_distribution<size_t>(1, 4)(rng);
    std::vector<bytes> prefixes;
    for (size_t i = 0; i < count; ++i) prefixes.push_back(zav::test::random_bytes(prefix_size, rng));
    parts_list messages(count);
    for (size_t i = 0; i < count; ++i) {
      // A prefix is pushed only when it is non-empty, since a zero-length part would end the
      // message there.
      if (prefix_size) messages[i].push_back({prefixes[i].data(), prefix_size});
      size_t at = 0;
      while (at < payload_size) {
        // Random part sizes put part boundaries anywhere inside chunks and groups.
        const size_t n = std::min(payload_size - at, std::uniform_int_distribution<size_t>(1, 30000)(rng));
        messages[i].push_back({payload.data() + at, n});
        at += n;
      }
    }
    const auto& results = packetizer(getter_of(messages));
    ASSERT_EQ(count, results.size());
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << " message " << i);
      expect_consistent(*results[i], flatten(messages[i]));
    }
  }
}

}  // namespace
