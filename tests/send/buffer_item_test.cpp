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

  // A payload copy for this receiver, with a header copy that declares its length.
  const char text[] = "<tally on='1'/>";
  item.payload_copy.assign(text, text + sizeof text);
  wire_header h = *item.message->header();
  h.payload_size = sizeof text;
  item.header_copy.resize(12);
  std::memcpy(item.header_copy.data(), &h, 12);
  EXPECT_EQ(12u + 8 + sizeof text, item.wire_size());
  const scatter_list list = item.gather();
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(item.header_copy.data(), list[0].data);
  EXPECT_EQ(item.message->type_header(), list[1].data);
  EXPECT_EQ(item.payload_copy.data(), list[2].data);
  EXPECT_EQ(sizeof text, list[2].size);

  item.header_copy.resize(7);  // not a header
  EXPECT_EQ(0u, item.wire_size());
  EXPECT_TRUE(item.gather().empty());
}

}  // namespace
