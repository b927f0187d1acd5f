// The QUIC send and receive transports against each other on 127.0.0.1: messages of every size
// arrive whole and in order, from senders that share a connection or not; a receiver or a sender
// that goes away, a receiver that stops answering, and a receiver that does not keep up.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quic_transport_peers.h"

namespace {

using namespace zav::test::quic;
using ZAV_quic::make_stream_key;
using ZAV_quic::receive_type;
using ZAV_quic::send_type;

send_type::config_unicast_type config_to(uint16_t port, uint32_t id, uint32_t timeout_ms = 2000) {
  send_type::config_unicast_type config;
  config.address = asio::ip::make_address("127.0.0.1");
  config.port = port;
  config.disconnect_timeout_ms = timeout_ms;
  config.key = make_stream_key(id);
  return config;
}

// Sends each payload as one message of three parts (as a wire header, a type header and the rest
// would go); the payloads outlive the completions.
class message_source {
 public:
  explicit message_source(send_type& transport) : transport_(transport) {}

  // The payload's bytes are referenced until the completion has run.
  bool send(const std::string& payload, std::function<void(bool)> completion) {
    const size_t a = std::min<size_t>(12, payload.size());
    const size_t b = std::min<size_t>(a + 40, payload.size());
    const std::pair<const void*, uint64_t> parts[3] = {
        {payload.data(), a}, {payload.data() + a, b - a}, {payload.data() + b, payload.size() - b}};
    const auto& records = packetize_([&](uint64_t message, uint64_t part) {
      return message == 0 && part < 3 ? parts[part] : std::pair<const void*, uint64_t>{nullptr, 0};
    });
    return transport_(records.at(0), {0, 0}, std::move(completion));
  }

 private:
  send_type& transport_;
  send_type::packetize_type packetize_;
};

std::vector<std::string> sized_payloads(int stream) {
  std::vector<std::string> out;
  int index = 0;
  for (int round = 0; round < 2; ++round)
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{32 * 1024 - 8},
                        size_t{32 * 1024 + 8}, size_t{3 * 1024 * 1024 + 5}})
      out.push_back(payload(size, stream, index++));
  return out;
}

TEST(quic_transport, messages_of_every_size_arrive_whole_and_in_order_from_two_senders) {
  for (const bool one_connection : {true, false}) {
    SCOPED_TRACE(one_connection ? "on one connection" : "on two connections");
    recording_destination destinations[2];
    receive_type first(make_stream_key(11), &destinations[0]);
    receive_type second(make_stream_key(12), &destinations[1]);
    ASSERT_FALSE(first.failed());
    ASSERT_FALSE(second.failed());
    // The device's manager keeps both ends of every connection of this process.
    auto device = ZAV_quic::details::get_device();
    auto& connections = *device->manager().get();
    zav::test::eventually([&] { return connections.connection_count() == 0; }, std::chrono::seconds(5));
    const size_t before = connections.connection_count();
    // A different disconnect time-out keeps two transports off each other's connection. Both are
    // long: a busy machine may leave a message of megabytes unacknowledged for seconds, and the
    // connection would give up on it.
    send_type a(config_to(first.port(), 11, 20000));
    send_type b(config_to(second.port(), 12, one_connection ? 20000 : 25000));
    ASSERT_FALSE(a.failed());
    ASSERT_FALSE(b.failed());
    EXPECT_TRUE(zav::test::eventually(
        [&] { return connections.connection_count() == before + (one_connection ? 2 : 4); }));

    const std::vector<std::string> sent[2] = {sized_payloads(0), sized_payloads(1)};
    completions done[2];
    std::thread senders[2];
    send_type* transports[2] = {&a, &b};
    for (int s = 0; s < 2; ++s)
      senders[s] = std::thread([&, s] {
        message_source source(*transports[s]);
        for (const auto& p : sent[s]) EXPECT_TRUE(source.send(p, done[s].callback()));
      });
    for (auto& t : senders) t.join();
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE(s);
      ASSERT_TRUE(done[s].wait_count(static_cast<int>(sent[s].size())));
      EXPECT_EQ(static_cast<int>(sent[s].size()), done[s].succeeded());
      ASSERT_TRUE(destinations[s].wait_ends(sent[s].size()));
      const auto got = destinations[s].snapshot();
      ASSERT_EQ(sent[s].size(), got.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(sent[s][i].size(), got[i].announced);
        EXPECT_TRUE(got[i].bytes == sent[s][i]) << "message " << i;
        EXPECT_TRUE(got[i].complete);
        EXPECT_EQ(1, got[i].ended);
      }
    }
    EXPECT_FALSE(a.failed() || b.failed() || first.failed() || second.failed());
  }
}

TEST(quic_transport, a_receiver_that_goes_away_mid_message) {
  recording_destination destination;
  // The first write holds the receiving QUIC worker until the receiver is going.
  std::promise<void> gate;
  destination.hold = gate.get_future().share();
  auto receiver = std::make_unique<receive_type>(make_stream_key(21), &destination);
  send_type sender(config_to(receiver->port(), 21));
  ASSERT_FALSE(sender.failed());

  const std::string big = payload(48 << 20, 0, 0);
  completions done;
  message_source source(sender);
  ASSERT_TRUE(source.send(big, done.callback()));
  ASSERT_TRUE(zav::test::eventually([&] {
    std::lock_guard lock(destination.mutex);
    return destination.begins == 1;
  }));
  auto going = std::async(std::launch::async, [&] { receiver.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.set_value();
  going.get();

  const auto got = destination.snapshot();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(1, got[0].ended);
  EXPECT_FALSE(got[0].complete);
  EXPECT_LT(got[0].bytes.size(), big.size());
  // The sender hears of it: its stream closes, and every later message fails at once.
  EXPECT_TRUE(zav::test::eventually([&] { return sender.failed(); }));
  ASSERT_TRUE(done.wait_count(1));
  const std::string late = "late";
  completions later;
  EXPECT_FALSE(source.send(late, later.callback()));
  EXPECT_EQ(1, later.failed());
}

TEST(quic_transport, a_sender_that_goes_away_delivers_what_it_sent_and_closes_the_stream) {
  recording_destination destination;
  receive_type receiver(make_stream_key(31), &destination);
  const auto sent = sized_payloads(3);
  {
    send_type sender(config_to(receiver.port(), 31));
    message_source source(sender);
    completions done;
    for (const auto& p : sent) ASSERT_TRUE(source.send(p, done.callback()));
  }
  // The sender's close waited for every acknowledgement; its connection went with its stream.
  ASSERT_TRUE(destination.wait_ends(sent.size()));
  EXPECT_TRUE(zav::test::eventually([&] { return receiver.failed(); }));
  const auto got = destination.snapshot();
  ASSERT_EQ(sent.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].complete && got[i].bytes == sent[i]);
}

TEST(quic_transport, a_receiver_that_stops_answering_is_given_up_after_the_disconnect_timeout) {
  recording_destination destination;
  auto receiver = std::make_unique<receive_type>(make_stream_key(41), &destination);
  relay path(receiver->port());
  send_type sender(config_to(path.port(), 41, 300));
  ASSERT_FALSE(sender.failed());
  message_source source(sender);
  const std::string through = "through";
  completions before;
  ASSERT_TRUE(source.send(through, before.callback()));
  ASSERT_TRUE(before.wait_count(1));
  EXPECT_EQ(1, before.succeeded());

  path.cut();
  const std::string stranded = payload(1 << 20, 0, 1);
  completions after;
  const auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(source.send(stranded, after.callback()));
  ASSERT_TRUE(after.wait_count(1, std::chrono::seconds(10)));
  EXPECT_EQ(1, after.failed());
  EXPECT_GE(std::chrono::steady_clock::now() - cut_at, std::chrono::milliseconds(250));
  EXPECT_TRUE(sender.failed());
  // Neither side's teardown waits for the vanished peer.
  const auto teardown = std::chrono::steady_clock::now();
  receiver.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - teardown, std::chrono::seconds(5));
  const auto got = destination.snapshot();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ("through", got[0].bytes);
  for (const auto& m : got) EXPECT_EQ(1, m.ended);
}

TEST(quic_transport, a_receiver_that_does_not_keep_up_fails_the_twenty_first_message) {
  recording_destination destination;
  std::promise<void> gate;
  destination.hold = gate.get_future().share();  // nothing is acknowledged while it is held
  receive_type receiver(make_stream_key(51), &destination);
  // The wait for a slot is the disconnect time-out; the connection itself gives up that long
  // after the first send began to wait for its acknowledgement, which ends the wait sooner.
  send_type sender(config_to(receiver.port(), 51, 300));
  ASSERT_FALSE(sender.failed());

  message_source source(sender);
  const std::string message = payload(64 * 1024, 0, 2);
  completions done;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < send_type::send_slots; ++i) ASSERT_TRUE(source.send(message, done.callback()));
  completions twenty_first;
  EXPECT_FALSE(source.send(message, twenty_first.callback()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(295));
  EXPECT_EQ(1, twenty_first.failed());
  EXPECT_TRUE(sender.failed());
  completions later;
  EXPECT_FALSE(source.send(message, later.callback()));
  EXPECT_EQ(1, later.failed());
  gate.set_value();
  // What was queued before still completes, exactly once each.
  EXPECT_TRUE(done.wait_count(send_type::send_slots));
  EXPECT_EQ(send_type::send_slots, done.succeeded() + done.failed());
}

// A twenty-first send waits as long as the receiver is merely slow (a large frame takes longer
// than a frame period to be acknowledged), and no longer than its connection's end.
TEST(quic_transport, a_waiting_twenty_first_message_goes_once_a_slot_frees_and_fails_when_cancelled) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "acknowledged");
    const uint32_t id = cancelled ? 53 : 52;
    recording_destination destination;
    std::promise<void> gate;
    destination.hold = gate.get_future().share();
    receive_type receiver(make_stream_key(id), &destination);
    send_type sender(config_to(receiver.port(), id, 30000));
    ASSERT_FALSE(sender.failed());

    message_source source(sender);
    const std::string message = payload(64 * 1024, 0, 3);
    completions done;
    for (int i = 0; i < send_type::send_slots; ++i) ASSERT_TRUE(source.send(message, done.callback()));
    std::thread freeing([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (cancelled) sender.cancel();
      gate.set_value();
    });
    const auto start = std::chrono::steady_clock::now();
    completions twenty_first;
    EXPECT_EQ(!cancelled, source.send(message, twenty_first.callback()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    freeing.join();
    EXPECT_TRUE(twenty_first.wait_count(1));
    EXPECT_EQ(cancelled ? 0 : 1, twenty_first.succeeded());
    EXPECT_EQ(cancelled, sender.failed());
    EXPECT_TRUE(done.wait_count(send_type::send_slots));
  }
}

}  // namespace
