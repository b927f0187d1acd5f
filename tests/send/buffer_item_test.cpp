#include "send/buffer_item.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace zav::reference;

TEST(buffer_item, measures_and_gathers_what_this_connection_sends) {
  buffer_item item;
  EXPECT_EQ(0u, item.wire_size());
  EXPECT_TRUE(item.gather().empty());

  item.message =
      wire_message_ref::adopt(wire_message::wire_message_owned(message_type_metadata, 0, 0, 5, 0));
  item.message->append_payload("<a/>", 5);
  EXPECT_EQ(12u + 8 + 5, item.wire_size());

  // Adapted for an older receiver: its own header and type header, the shared message's payload
  // (every connection sends the same bytes, so a backlog on many of them holds them once).
  item.adapt_headers(2);
  EXPECT_EQ(12u + 8 + 5, item.wire_size());
  const scatter_list list = item.gather();
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(item.header_copy.data(), list[0].data);
  uint16_t version = 0;
  std::memcpy(&version, list[0].data, 2);
  EXPECT_EQ(2, version);
  EXPECT_EQ(item.type_header_copy.data(), list[1].data);
  EXPECT_EQ(item.message->part_data(0), list[2].data);
  EXPECT_EQ(5u, list[2].size);

  item.header_copy.resize(7);  // not a header
  EXPECT_EQ(0u, item.wire_size());
  EXPECT_TRUE(item.gather().empty());
}

}  // namespace
