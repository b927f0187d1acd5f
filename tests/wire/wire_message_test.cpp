/*
 * Tests building wire_message objects and handling their payloads: default versions and
 * type-header sizes, the 12-byte header as sent, owned, pooled and external storage with their
 * size limits, gathering into a scatter list with optional replacement blocks, the message pool's
 * release rule, and buffer_pack ownership. Messages are released by hand or through
 * wire_message_ref, and most tests end by checking that every block is back in its pool.
 */
#include "wire/wire_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace zav::reference;

// Every message object and payload block went back to its pool.
void expect_all_returned(const block_pool& pool) {
  // Equal counts mean nothing taken from the system is still held outside the cache.
  EXPECT_EQ(pool.system_blocks(), int64_t{pool.cached_blocks()});
}

TEST(wire_message, default_versions_and_type_header_sizes) {
  struct row {
    uint16_t type, version;
    uint32_t type_header_size;
    uint16_t expected_version;
    uint32_t expected_size;
  };
  // Version 0 gives video 7, audio 5 and metadata 3; lower explicit versions shrink the header
  // (video 1 and 2 to 48, audio 1 to 24), metadata stays at 8, and an explicit size of 70 is kept.
  const row rows[] = {
      {0, 0, 0, 7, 57}, {0, 3, 0, 3, 57}, {0, 2, 0, 2, 48},  {0, 1, 0, 1, 48},
      {1, 0, 0, 5, 33}, {1, 2, 0, 2, 33}, {1, 1, 0, 1, 24},  {2, 0, 0, 3, 8},
      {2, 1, 0, 1, 8},  {2, 9, 0, 9, 8},  {0, 0, 70, 7, 70},  // text after the fixed part
  };
  for (const row& r : rows) {
    wire_message* m =
        wire_message::wire_message_owned(r.type, r.version, r.type_header_size, 16, 0);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(r.expected_version, m->header()->version) << r.type << "/" << r.version;
    EXPECT_EQ(r.expected_size, m->header()->type_header_size);
    EXPECT_EQ(r.expected_size, m->type_header_size());
    const std::vector<uint8_t> zeros(r.expected_size, 0);
    EXPECT_EQ(0, std::memcmp(zeros.data(), m->type_header(), r.expected_size));
    const uint8_t flags[7] = {m->flag0(), m->flag1(), m->flag2(), m->flag3(),
                              m->flag4(), m->flag5(), m->flag6()};
    // A new message starts with flag0 and flag2 set, the rest clear, and a frame duration of 1/0.
    const uint8_t expected_flags[7] = {1, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(flags, expected_flags, 7));
    EXPECT_EQ(1u, m->frame_duration().numerator);
    EXPECT_EQ(0u, m->frame_duration().denominator);
    m->release();
  }
  EXPECT_EQ(nullptr, wire_message::wire_message_owned(3, 0, 0, 16, 0));  // only types 0-2
  expect_all_returned(message_pool());
}

TEST(wire_message, header_is_the_wire_form) {
  wire_message* m = wire_message::wire_message_owned(message_type_audio, 0, 40, 3, 0);
  ASSERT_TRUE(m->append_payload("abc", 3));
  // Version 5 (the audio default), type 1, 40 and 3, each little-endian; the wire size is 12 + 40
  // + 3 = 55.
  const uint8_t expected[12] = {5, 0, 1, 0, 40, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected, m->header_data(), 12));
  EXPECT_EQ(12u + 40 + 3, m->wire_size());
  m->release();
}

TEST(wire_message, empty_payload_has_no_storage) {
  wire_message* m = wire_message::wire_message_owned(message_type_metadata, 0, 0, 0, 0);
  EXPECT_TRUE(m->storage_missing());
  // An empty owned payload still reports one part of size 0, and a part index past it yields
  // nullptr.
  EXPECT_EQ(1u, m->part_count());
  EXPECT_EQ(0u, m->part_size(0));
  EXPECT_EQ(nullptr, m->part_data(1));
  m->release();

  block_pool pool;
  m = wire_message::wire_message_pooled(message_type_video, 0, 0, 0, &pool);
  EXPECT_TRUE(m->storage_missing());  // pooled without a block
  // Pooled with no room, no block is taken and any growth is refused.
  EXPECT_EQ(nullptr, m->extend_payload(1));
  m->release();
}

TEST(wire_message, pooled_payload_follows_its_used_length) {
  block_pool pool;
  wire_message* m = wire_message::wire_message_pooled(message_type_video, 0, 0, 100, &pool);
  EXPECT_FALSE(m->storage_missing());
  EXPECT_EQ(0u, m->payload_size());
  // A 100-byte request gives a 127-byte block, while payload_size starts at 0 and tracks only what
  // is extended or appended.
  EXPECT_EQ(127u, block_pool::capacity_of(m->part_data(0)));  // payload + 27
  uint8_t* first = m->extend_payload(60);
  std::memset(first, 1, 60);
  EXPECT_EQ(60u, m->payload_size());
  EXPECT_EQ(60u, m->part_size(0));
  EXPECT_TRUE(m->append_payload(std::vector<uint8_t>(40, 2).data(), 40));
  EXPECT_EQ(100u, m->payload_size());
  // Beyond the room it was built with: refused, not written past the block.
  EXPECT_EQ(nullptr, m->extend_payload(1));
  EXPECT_FALSE(m->append_payload("x", 1));
  EXPECT_EQ(100u, m->payload_size());
  // resize 0 changes nothing.
  EXPECT_EQ(nullptr, m->resize_payload(0));
  EXPECT_EQ(100u, m->payload_size());
  EXPECT_EQ(m->part_data(0), m->resize_payload(10));
  EXPECT_EQ(10u, m->payload_size());
  // Shrinking returns the block start; growing past the room it was built with is refused.
  EXPECT_EQ(nullptr, m->resize_payload(101));
  EXPECT_EQ(1, pool.system_blocks());
  m->release();
  EXPECT_EQ(1u, pool.cached_blocks());  // the payload block came back
  expect_all_returned(pool);
}

TEST(wire_message, own_buffer_grows_and_refuses_32_bit_overflow) {
  wire_message* m = wire_message::wire_message_owned(message_type_metadata, 0, 0, 4, 2);
  ASSERT_TRUE(m->append_payload("<a/>", 4));
  // Room was 4 + 2 slack, so 9 bytes forces the owned buffer to grow while keeping the first
  // bytes.
  ASSERT_TRUE(m->append_payload("<bb/>", 5));  // past payload + slack: grows
  EXPECT_EQ(9u, m->payload_size());
  EXPECT_EQ(0, std::memcmp("<a/><bb/>", m->part_data(0), 9));
  const uint32_t max = std::numeric_limits<uint32_t>::max();
  EXPECT_EQ(nullptr, m->extend_payload(max - 8));  // 9 + (max - 8) does not fit
  EXPECT_EQ(9u, m->payload_size());
  m->release();
  // Payload + slack beyond 32 bits cannot be built.
  EXPECT_EQ(nullptr, wire_message::wire_message_owned(message_type_video, 0, 0, max, 32));
  expect_all_returned(message_pool());
}

TEST(wire_message, external_parts) {
  const std::vector<uint8_t> a(100, 'a'), b(50, 'b');
  auto owner = std::make_shared<int>(7);
  const payload_part parts[] = {{a.data(), 100}, {nullptr, 0}, {b.data(), 50}, {b.data(), 0}};
  wire_message* m = wire_message::wire_message_external(message_type_video, 0, 0, parts, owner);
  ASSERT_NE(nullptr, m);
  // The message holds a reference to owner until it is released.
  EXPECT_EQ(2, owner.use_count());
  EXPECT_EQ(150u, m->payload_size());
  EXPECT_EQ(2u, m->part_count());  // the empty parts are dropped
  EXPECT_EQ(a.data(), m->part_data(0));
  EXPECT_EQ(b.data(), m->part_data(1));
  EXPECT_EQ(50u, m->part_size(1));
  // 12 + 57 (video default) + 150 = 219.
  EXPECT_EQ(12u + 57 + 150, m->wire_size());
  EXPECT_EQ(nullptr, m->extend_payload(4));  // appending is not for external messages
  EXPECT_EQ(150u, m->payload_size());
  m->release();
  EXPECT_EQ(1, owner.use_count());

  // Parts whose lengths sum beyond 32 bits, or bytes without memory: not built.
  const payload_part huge[] = {{a.data(), 0xFFFFFFF0u}, {b.data(), 0x20u}};
  EXPECT_EQ(nullptr, wire_message::wire_message_external(0, 0, 0, huge, owner));
  const payload_part dangling[] = {{nullptr, 10}};
  EXPECT_EQ(nullptr, wire_message::wire_message_external(0, 0, 0, dangling, owner));
  EXPECT_EQ(1, owner.use_count());
  expect_all_returned(message_pool());
}

TEST(wire_message, gather_covers_exactly_the_declared_payload) {
  const std::vector<uint8_t> a(100, 'a'), b(50, 'b');
  const payload_part parts[] = {{a.data(), 100}, {a.data(), 0}, {b.data(), 50}};
  wire_message_ref m = wire_message_ref::adopt(
      wire_message::wire_message_external(message_type_audio, 0, 0, parts, nullptr));
  scatter_list list;
  ASSERT_TRUE(gather_message(*m, {}, list));
  // Header, 33-byte audio type header, then the two nonempty parts; the empty part adds no piece.
  ASSERT_EQ(4u, list.size());
  EXPECT_EQ(m->header_data(), list[0].data);
  EXPECT_EQ(12u, list[0].size);
  EXPECT_EQ(33u, list[1].size);
  EXPECT_EQ(100u, list[2].size);
  EXPECT_EQ(50u, list[3].size);
}

TEST(wire_message, gather_with_replacement_blocks) {
  wire_message_ref m =
      wire_message_ref::adopt(wire_message::wire_message_owned(message_type_video, 0, 0, 8, 0));
  m->append_payload("12345678", 8);

  // An older receiver: version 2, the first 48 bytes of the type header.
  wire_header old_header = *m->header();
  old_header.version = 2;
  old_header.type_header_size = 48;
  std::vector<uint8_t> header_copy(12);
  std::memcpy(header_copy.data(), &old_header, 12);
  std::vector<uint8_t> type_copy(m->type_header(), m->type_header() + 48);
  scatter_list list;
  // The copies replace the header and type header by pointer, and the list holds 48 bytes of type
  // header as the copy declares.
  ASSERT_TRUE(gather_message(*m, {header_copy, type_copy}, list));
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(header_copy.data(), list[0].data);
  EXPECT_EQ(type_copy.data(), list[1].data);
  EXPECT_EQ(48u, list[1].size);
  EXPECT_EQ(8u, list[2].size);

  // The message's own type header, cut to the replacement header's size.
  ASSERT_TRUE(gather_message(*m, {header_copy, {}}, list));
  EXPECT_EQ(m->type_header(), list[1].data);
  EXPECT_EQ(48u, list[1].size);

  // Blocks that hold less than the header declares are refused, never read past.
  struct bad {
    const char* what;
    uint32_t type_header_size, payload_size;
    size_t header_bytes, type_bytes;
  };
  // Each row gives a header block, a type block or declared sizes that disagree with what is
  // available; the payload must equal the parts' 8 bytes exactly.
  const bad rows[] = {
      {"short header block", 57, 8, 11, 0},
      {"type header beyond the message's", 58, 8, 12, 0},
      {"type header beyond the copy", 57, 8, 12, 40},
      {"payload beyond the parts", 57, 9, 12, 0},
      {"payload short of the parts", 57, 7, 12, 0},
  };
  for (const bad& r : rows) {
    wire_header h = *m->header();
    h.type_header_size = r.type_header_size;
    h.payload_size = r.payload_size;
    std::vector<uint8_t> hb(r.header_bytes), tb(r.type_bytes);
    std::memcpy(hb.data(), &h, std::min<size_t>(12, r.header_bytes));
    // A dummy entry is put in first, so the check below proves a refusal clears the list.
    list.assign(1, {nullptr, 1});
    EXPECT_FALSE(gather_message(*m, {hb, tb}, list)) << r.what;
    EXPECT_TRUE(list.empty()) << r.what;
  }
}

TEST(wire_message, every_256th_release_of_the_message_pool_frees) {
  // The message pool follows the pool's rule: of 256 consecutive releases, one frees its block.
  std::vector<wire_message*> messages;
  for (int i = 0; i < 256; ++i) {
    messages.push_back(wire_message::wire_message_owned(message_type_metadata, 0, 0, 1, 0));
  }
  const int64_t before = message_pool().system_blocks();
  for (auto* m : messages) m->release();
  // Of the 256 releases exactly one gives its block back to the system; the rest stay cached.
  EXPECT_EQ(before - 1, message_pool().system_blocks());
  expect_all_returned(message_pool());
}

TEST(wire_message, buffer_pack_releases_only_what_it_owns) {
  auto make = [] { return wire_message::wire_message_owned(message_type_video, 0, 0, 1, 0); };
  wire_message* kept = make();
  {
    // A pack built with false does not release its slots when it goes away.
    buffer_pack pack(message_type_video, false);
    pack.slots[0] = kept;
    EXPECT_TRUE(pack.has_message());
  }
  {
    buffer_pack pack(message_type_video, true);
    pack.slots[0] = kept;
    pack.clear();  // never releases
    EXPECT_FALSE(pack.has_message());
  }
  {
    buffer_pack pack(message_type_video, true);
    // add_ref gives the owning pack its own reference to drop, so kept still holds the one
    // released at the end.
    kept->add_ref();
    pack.slots[3] = kept;  // every video slot counts
    EXPECT_TRUE(pack.has_message());
  }
  {
    buffer_pack pack(message_type_metadata, true);
    // Slot 1 is outside what a metadata pack checks, so it reports no message.
    pack.slots[1] = kept;  // metadata uses slot 0 only
    EXPECT_FALSE(pack.has_message());
  }
  kept->release();
  expect_all_returned(message_pool());
}

}  // namespace
