// How the QUIC receive transport cuts its stream into messages: the bytes it is offered, in any
// pieces, become begin / write / end calls on its destination.
#include <gtest/gtest.h>

#include "quic_transport_peers.h"

namespace {

using namespace zav::test::quic;
using ZAV_quic::receive_type;

// Offers a receive buffer as the wrapper does: the rest again until the transport has taken it.
void offer(receive_type& transport, const std::string& buffer) {
  const auto* data = reinterpret_cast<const uint8_t*>(buffer.data());
  auto length = static_cast<uint32_t>(buffer.size());
  // The cap of 100000 passes stops a transport that keeps returning 0 from looping forever;
  // instead it reaches the failure below.
  for (int offers = 0; length > 0 && offers < 100000; ++offers) {
    const uint32_t consumed = transport.on_stream_data(data, length);
    if (consumed >= length) return;
    data += consumed;
    length -= consumed;
  }
  ADD_FAILURE() << "the transport stopped taking bytes";
}

// What the destination should hold for one message: the length its prefix announced, the payload
// bytes it took, and whether it ended whole rather than cut short.
struct expected_message {
  uint32_t announced;
  std::string bytes;
  bool complete;
};

TEST(quic_receive, cuts_the_stream_into_messages_whatever_the_buffers) {
  const std::string thousand = payload(1000, 0, 1);
  struct row {
    const char* name;
    std::vector<std::string> buffers;
    std::vector<expected_message> messages;
    // min_writes_of_first is the lowest number of write calls the first message may get.
    // refuse_size makes the destination refuse a message of that announced size. take_at_most caps
    // what each write takes.
    int min_writes_of_first = 0;
    std::optional<uint32_t> refuse_size;
    uint32_t take_at_most = UINT32_MAX;
  };
  const std::string abc = framed("abc");
  // The first row cuts the framed bytes after one byte, inside the length, so the transport must
  // keep a partial length across offers. "skip me" is 7 bytes, so refuse_size 7 drops it and only
  // "next" (4) is recorded. A cap of 7 bytes per write gives at least 1000 / 7 = 142 writes.
  const std::vector<row> rows = {
      {"a length split 1 + 3", {abc.substr(0, 1), abc.substr(1)}, {{3, "abc", true}}},
      {"three messages in one buffer",
       {framed("a") + framed("bb") + framed("ccc")},
       {{1, "a", true}, {2, "bb", true}, {3, "ccc", true}}},
      {"a payload over many buffers",
       {framed(thousand).substr(0, 10), framed(thousand).substr(10, 500),
        framed(thousand).substr(510)},
       {{1000, thousand, true}},
       2},
      {"a refused message is skipped", {framed("skip me") + framed("next")}, {{4, "next", true}},
       1, 7},
      {"empty messages end at once", {framed("")}, {{0, "", true}}},
      {"empty messages between others", {framed("x") + framed("") + framed("y")},
       {{1, "x", true}, {0, "", true}, {1, "y", true}}},
      {"writes that take a few bytes at a time", {framed(thousand)}, {{1000, thousand, true}},
       1000 / 7, {}, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    recording_destination destination;
    destination.refuse_size = r.refuse_size;
    destination.take_at_most = r.take_at_most;
    receive_type transport(ZAV_quic::make_stream_key(1), &destination);
    ASSERT_FALSE(transport.failed());
    // All of a row's buffers go to one transport in order, so parsing state carries from one
    // buffer to the next.
    for (const auto& buffer : r.buffers) offer(transport, buffer);
    const auto got = destination.snapshot();
    ASSERT_EQ(r.messages.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(r.messages[i].announced, got[i].announced);
      EXPECT_EQ(r.messages[i].bytes, got[i].bytes);
      EXPECT_EQ(1, got[i].ended);
      EXPECT_EQ(r.messages[i].complete, got[i].complete);
    }
    EXPECT_GE(got[0].writes, r.min_writes_of_first);
    // A refused message still gets a begin but leaves no record, so begins exceed records by one
    // in that row: 1 record, 2 begins.
    EXPECT_EQ(got.size() + (r.refuse_size ? 1 : 0), destination.begins);
  }
}

TEST(quic_receive, a_close_inside_a_message_ends_it_once_and_fails_the_transport) {
  struct row {
    const char* name;
    std::string before_close;
    size_t ends_cut_short;
  };
  // A 4-byte length and then 1000 payload bytes; cutting at 104 stops 100 bytes into the payload.
  const std::string message = framed(payload(1000, 0, 2));
  const std::vector<row> rows = {
      {"after 100 of 1000 payload bytes", message.substr(0, 104), 1},
      {"inside a length", message.substr(0, 2), 0},
      {"between messages", framed("whole"), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    recording_destination destination;
    receive_type transport(ZAV_quic::make_stream_key(2), &destination);
    offer(transport, r.before_close);
    transport.on_closed();
    // A second close must not end a message again or clear the failure.
    transport.on_closed();
    EXPECT_TRUE(transport.failed());
    size_t cut_short = 0;
    for (const auto& m : destination.snapshot()) {
      EXPECT_EQ(1, m.ended);
      // Only a message whose payload had begun is ended incomplete; a close inside a length or
      // between messages leaves no such message.
      cut_short += m.complete ? 0 : 1;
    }
    EXPECT_EQ(r.ends_cut_short, cut_short);
  }
}

TEST(quic_receive, a_destination_that_takes_nothing_gives_up_the_message_not_the_stream) {
  recording_destination destination;
  receive_type transport(ZAV_quic::make_stream_key(3), &destination);
  // take_nothing is switched between the two offers: the first message is abandoned and ended
  // incomplete, yet the next one still arrives whole.
  destination.take_nothing = true;
  offer(transport, framed("dropped"));
  destination.take_nothing = false;
  offer(transport, framed("kept"));
  const auto got = destination.snapshot();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1, got[0].ended);
  EXPECT_FALSE(got[0].complete);
  EXPECT_EQ("kept", got[1].bytes);
  EXPECT_TRUE(got[1].complete);
  EXPECT_FALSE(transport.failed());
}

TEST(quic_receive, announces_the_process_servers_port) {
  recording_destination destination;
  receive_type a(ZAV_quic::make_stream_key(4), &destination);
  receive_type b(ZAV_quic::make_stream_key(5), &destination);
  // Both transports report the one shared server's port, which is at least 5960. A null
  // destination makes construction fail.
  const auto server = ZAV_quic::details::get_server();
  ASSERT_FALSE(server->failed());
  EXPECT_EQ(server->port(), a.port());
  EXPECT_EQ(server->port(), b.port());
  EXPECT_GE(a.port(), 5960);
  EXPECT_TRUE(receive_type(ZAV_quic::make_stream_key(6), nullptr).failed());
}

}  // namespace
