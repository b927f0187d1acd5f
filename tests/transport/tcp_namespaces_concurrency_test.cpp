// The multi-TCP transport between two machines: two network namespaces joined by two veth links,
// a sender in one and a receiver in the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "support/lossy_bridge.h"
#include "support/message_stream.h"
#include "support/network_namespace.h"
#include "support/tcp_streams.h"
#include "support/two_address_receiver.h"
#include "support/udp_streams.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

using namespace std::chrono_literals;
using ZAV_tcp::packetize;
using ZAV_tcp::receive;
using ZAV_tcp::tcp_span;
using sender_type = ZAV_tcp::send;
using zav::test::bytes;
using zav::test::eventually;
using zav::test::network_namespace;
using zav::test::waiting_destination;

class tcp_namespaces : public testing::Test {
 protected:
  void SetUp() override {
    if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs root and iproute2";
    sender_side = std::make_unique<network_namespace>();
    receiver_side = std::make_unique<network_namespace>();
    first_link = zav::test::connect_namespaces(*sender_side, "192.0.2.1/24", *receiver_side, "192.0.2.2/24");
    zav::test::connect_namespaces(*sender_side, "198.51.100.1/24", *receiver_side, "198.51.100.2/24");
  }

  std::unique_ptr<receive> make_receiver(const receive::config_type& config, waiting_destination& destination) {
    return receiver_side->within([&] { return std::make_unique<receive>(config, &destination); });
  }

  // Sends to the receiver's first address.
  std::unique_ptr<sender_type> make_sender(uint16_t port) {
    return sender_side->within([&] {
      sender_type::config_type config;
      config.address = asio::ip::make_address("192.0.2.2");
      config.port = port;
      config.wait = 2'500'000;
      return std::make_unique<sender_type>(config);
    });
  }

  // Sends one message and returns how it completed.
  static bool send_one(sender_type& sender, packetize& packetizer, const bytes& message,
                       sender_type::frame_duration_t duration) {
    const auto packetized = packetizer([&](size_t i, size_t p) -> tcp_span {
      if (i != 0 || p != 0) return {};
      return {message.data(), message.size()};
    })[0];
    std::promise<bool> done;
    sender(packetized, duration, [&](bool ok) { done.set_value(ok); });
    return done.get_future().get();
  }

  // Every packet the sender writes goes to `events`.
  void record_transmissions(sender_type& sender) {
    sender.set_transmit_observer([this](const sender_type::transmit_event& e) {
      std::lock_guard lock(events_mutex);
      events.push_back(e);
    });
  }

  std::unique_ptr<network_namespace> sender_side, receiver_side;
  std::mutex events_mutex;
  std::vector<sender_type::transmit_event> events;
  std::pair<std::string, std::string> first_link;  // interface names: sender's end, receiver's end
};

TEST_F(tcp_namespaces, packets_go_round_robin_over_every_connection_no_earlier_than_their_deadlines) {
  waiting_destination destination;
  auto receiver = make_receiver({}, destination);
  ASSERT_FALSE(receiver->failed());
  auto sender = make_sender(receiver->port());
  ASSERT_FALSE(sender->failed());
  EXPECT_FALSE(sender->receiver_is_local());
  // Two dials, each acknowledged and dialled back from both of the receiver's adapters.
  ASSERT_TRUE(eventually([&] { return sender->connection_count() == 6 && receiver->connection_count() == 6; }))
      << sender->connection_count() << " " << receiver->connection_count();

  record_transmissions(*sender);
  packetize packetizer(sender.get());
  std::vector<bytes> sent;
  for (int m = 0; m < 4; ++m) {
    bytes message(600'000 + 1000 * m);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + m);
    sent.push_back(message);
    EXPECT_TRUE(send_one(*sender, packetizer, sent.back(), {1, 25}));  // 40 ms frames
  }
  ASSERT_TRUE(destination.wait_for(sent.size()));
  EXPECT_EQ(sent, destination.messages());
  // The idle markers after each message reach the receiver and are skipped there.
  EXPECT_TRUE(eventually([&] { return receiver->control_count() >= 4 * 6; }));

  std::lock_guard lock(events_mutex);
  ASSERT_FALSE(events.empty());
  std::map<const void*, size_t> per_connection;
  size_t in_message = 0;
  for (const auto& e : events) {
    EXPECT_TRUE(e.paced);
    EXPECT_GE(e.written_ns, e.deadline_ns);
    EXPECT_EQ(6u, e.connections);
    if (e.flags & ZAV_tcp::tcp_flag_first) in_message = 0;
    EXPECT_EQ(in_message++ % 6, e.position);
    ++per_connection[e.connection];
  }
  // Every connection carried its share: 37 or 38 packets per message over 6 connections.
  EXPECT_EQ(6u, per_connection.size());
  for (const auto& [connection, count] : per_connection) EXPECT_GE(count, 4u * 6);
  // A frame's packets spread over seven eighths of its 40 ms.
  for (size_t i = 1; i < events.size(); ++i) {
    if (events[i].flags & ZAV_tcp::tcp_flag_last) {
      EXPECT_GT(events[i].deadline_ns - events[i - 1].deadline_ns, 0);
    }
  }
  sender.reset();
}

// Frames handed over faster than they last (a caller catching up after a stall): a frame with
// others waiting behind it shares its pacing span with them, so the backlog drains; the last one,
// with nothing behind it, is paced over the whole span again. All arrive whole.
TEST_F(tcp_namespaces, frames_waiting_behind_one_shorten_its_pacing) {
  waiting_destination destination;
  auto receiver = make_receiver({}, destination);
  ASSERT_FALSE(receiver->failed());
  auto sender = make_sender(receiver->port());
  ASSERT_FALSE(sender->failed());
  ASSERT_TRUE(eventually([&] { return sender->connection_count() == 6; }));
  record_transmissions(*sender);
  packetize packetizer(sender.get());
  std::vector<bytes> sent;
  std::vector<std::promise<bool>> done(4);
  for (size_t m = 0; m < done.size(); ++m) {
    sent.push_back(bytes(600'000 + 1000 * m, static_cast<uint8_t>(m)));
    const auto packetized = packetizer([&](size_t i, size_t p) -> tcp_span {
      if (i != 0 || p != 0) return {};
      return {sent.back().data(), sent.back().size()};
    })[0];
    // 100 ms frames; the first lasts half a second, so that the others are surely handed over
    // before it ends however slowly this thread runs.
    const sender_type::frame_duration_t duration = m == 0 ? sender_type::frame_duration_t{1, 2}
                                                          : sender_type::frame_duration_t{1, 10};
    (*sender)(packetized, duration, [&done, m](bool ok) { done[m].set_value(ok); });
  }
  for (auto& d : done) EXPECT_TRUE(d.get_future().get());
  ASSERT_TRUE(destination.wait_for(sent.size()));
  EXPECT_EQ(sent, destination.messages());

  // Each message's deadlines from its first packet to its last: the full span is 87.5 ms. The
  // first message may start before the others are handed over; the second has two behind it and
  // the third one; the last none.
  std::lock_guard lock(events_mutex);
  std::vector<int64_t> spreads;
  int64_t first = 0;
  for (const auto& e : events) {
    ASSERT_TRUE(e.paced);
    if (e.flags & ZAV_tcp::tcp_flag_first) first = e.deadline_ns;
    if (e.flags & ZAV_tcp::tcp_flag_last) spreads.push_back(e.deadline_ns - first);
  }
  ASSERT_EQ(4u, spreads.size());
  EXPECT_LT(spreads[1], 87'500'000 / 3 + 1'000'000);
  EXPECT_LT(spreads[2], 87'500'000 / 2 + 1'000'000);
  EXPECT_GT(spreads[3], 87'500'000 * 3 / 4);
}

TEST_F(tcp_namespaces, a_connection_arriving_on_an_excluded_adapter_is_closed_and_the_dial_backs_carry_the_stream) {
  waiting_destination destination;
  receive::config_type config;
  config.adapter_filter = {{asio::ip::make_address("198.51.100.0"), asio::ip::make_address("255.255.255.0")}};
  config.gap_timeout_ms = 60'000;  // a lost packet would hold the stream for the rest of the test
  auto receiver = make_receiver(config, destination);
  ASSERT_FALSE(receiver->failed());
  auto sender = make_sender(receiver->port());
  ASSERT_FALSE(sender->failed());
  // Both dials arrive on 192.0.2.2: acknowledged, closed, and dialled back from 198.51.100.2.
  ASSERT_TRUE(eventually([&] { return sender->connection_count() == 2 && receiver->connection_count() == 2; }))
      << sender->connection_count() << " " << receiver->connection_count();
  packetize packetizer(sender.get());
  std::vector<bytes> sent;
  for (int m = 0; m < 3; ++m) {
    sent.push_back(bytes(100'000 + m, static_cast<uint8_t>(m + 1)));
    EXPECT_TRUE(send_one(*sender, packetizer, sent.back(), {1, 50}));
  }
  // The sender may have used a dial that it had not yet seen closed: those packets arrive too.
  ASSERT_TRUE(destination.wait_for(sent.size(), 60s));
  EXPECT_EQ(sent, destination.messages());
}

// A sender that reads the acknowledgment before the end of stream behind it may send on the
// connection before it drops it; the receiver keeps reading until the sender closes, so those
// packets are not lost (the stream would stall until the gap time-out otherwise).
TEST_F(tcp_namespaces, packets_sent_on_an_excluded_connection_before_its_end_was_seen_arrive) {
  waiting_destination destination;
  receive::config_type config;
  config.adapter_filter = {{asio::ip::make_address("198.51.100.0"), asio::ip::make_address("255.255.255.0")}};
  config.gap_timeout_ms = 60'000;
  auto receiver = make_receiver(config, destination);
  ASSERT_FALSE(receiver->failed());
  const bytes payload(5000, 0x5A);
  const bool delivered = sender_side->within([&] {
    zav::test::raw_tcp_peer late("192.0.2.2", receiver->port(), "192.0.2.1");
    EXPECT_TRUE(late.read_acknowledgment());
    EXPECT_TRUE(late.closed_by_peer(60s));  // the end of stream behind the acknowledgment
    late.write(zav::test::tcp_packet_bytes(0, ZAV_tcp::tcp_flag_first | ZAV_tcp::tcp_flag_last, payload));
    return destination.wait_for(1, 60s);
  });
  ASSERT_TRUE(delivered);
  EXPECT_EQ(std::vector<bytes>{payload}, destination.messages());
}

TEST_F(tcp_namespaces, only_local_networks_and_the_known_sender_may_connect) {
  // An address outside every subnet of the receiver's machine, routed to it over the first link.
  sender_side->run("ip addr add 203.0.113.5/32 dev lo");
  receiver_side->run("ip route add 203.0.113.5/32 via 192.0.2.1");
  struct peer_case {
    const char* known_peer;
    bool acknowledged;
  };
  for (const peer_case c : {peer_case{"0.0.0.0", false}, peer_case{"203.0.113.5", true}}) {
    SCOPED_TRACE(c.known_peer);
    waiting_destination destination;
    receive::config_type config;
    config.peer = asio::ip::make_address(c.known_peer);
    auto receiver = make_receiver(config, destination);
    ASSERT_FALSE(receiver->failed());
    const bool acknowledged = sender_side->within([&] {
      zav::test::raw_tcp_peer outsider("192.0.2.2", receiver->port(), "203.0.113.5");
      return outsider.read_acknowledgment();
    });
    EXPECT_EQ(c.acknowledged, acknowledged);
    // A peer inside a local subnet is always welcome.
    EXPECT_TRUE(sender_side->within([&] {
      zav::test::raw_tcp_peer neighbour("192.0.2.2", receiver->port(), "198.51.100.1");
      return neighbour.read_acknowledgment();
    }));
  }
}

// Another host on the first link connects to the sender's port once the stream runs: it is
// refused before it gets a packet, and the stream keeps its six connections. So it is when it
// connected once before, while the sender took the receiver's dial-backs from anyone: that let it
// in then, and not for good, even when it came in the very moment the receiver's dial-backs
// answered the dials.
TEST_F(tcp_namespaces, a_neighbour_that_is_not_the_receiver_cannot_join_the_stream) {
  receiver_side->run("ip addr add 192.0.2.3/24 dev " + first_link.second);
  struct row {
    const char* name;
    bool came_at_start;
    std::chrono::milliseconds after;  // its first connection, after the sender had its six
  };
  const row rows[] = {
      {"its first attempt", false, 0ms},
      {"it connected as the dial-backs answered the dials", true, 0ms},
      {"it connected while the window for dial-backs was open", true, 1000ms},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    waiting_destination destination;
    auto receiver = make_receiver({}, destination);
    ASSERT_FALSE(receiver->failed());
    auto sender = make_sender(receiver->port());
    ASSERT_FALSE(sender->failed());
    ASSERT_TRUE(eventually([&] { return sender->connection_count() == 6; })) << sender->connection_count();
    const auto dialled = std::chrono::steady_clock::now();
    if (r.came_at_start) {
      std::this_thread::sleep_for(r.after);
      receiver_side->within([&] {
        zav::test::raw_tcp_peer early("192.0.2.1", sender->port(), "192.0.2.3");
        EXPECT_TRUE(eventually([&] { return sender->connection_count() == 7; }, 2s)) << sender->connection_count();
      });
      ASSERT_TRUE(eventually([&] { return sender->connection_count() == 6; })) << sender->connection_count();
    }
    // The window for the receiver's dial-backs closes three seconds after the dials.
    std::this_thread::sleep_until(dialled + 3500ms);
    packetize packetizer(sender.get());
    std::vector<bytes> sent;
    const auto rogue_received = receiver_side->within([&] {
      zav::test::raw_tcp_peer rogue("192.0.2.1", sender->port(), "192.0.2.3");
      for (int m = 0; m < 20; ++m) {
        sent.push_back(bytes(200'000 + m, static_cast<uint8_t>(m)));
        EXPECT_TRUE(send_one(*sender, packetizer, sent.back(), {1, 500}));
        EXPECT_TRUE(destination.wait_for(sent.size(), 30s));  // one at a time: none falls behind
      }
      size_t received = 0;
      EXPECT_TRUE(rogue.closed_by_peer(5s, &received));
      return received;
    });
    EXPECT_EQ(0u, rogue_received);
    EXPECT_EQ(6u, sender->connection_count());
    ASSERT_TRUE(destination.wait_for(sent.size()));
    EXPECT_EQ(sent, destination.messages());
  }
}

// A connection given up mid-stream is replaced by a new dial, which the receiver acknowledges a
// round trip later (the dial's path is slow here) and dials back to: meanwhile a neighbour of the
// receiver's connects to the sender's port again and again. It is never admitted, so it cannot
// take the place owed to the receiver, and every message from the give-up on arrives.
TEST(tcp_send_replacement, a_neighbour_that_connects_while_a_connection_is_replaced_is_never_admitted) {
  if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs root and iproute2";
  zav::test::lossy_bridge bridge(181, 0.0, 0us, 1);
  const std::string neighbour = "10.181.0.3";
  bridge.b.run("ip addr add " + neighbour + "/24 dev " + bridge.b_link());
  zav::test::timed_destination destination;
  auto receiver = bridge.b.within([&] { return std::make_unique<receive>(receive::config_type{}, &destination); });
  ASSERT_FALSE(receiver->failed());
  bridge.slow_port(receiver->port(), 250ms);
  auto sender = zav::test::sender_within(bridge.a, bridge.address(2), receiver->port(), 5'000'000);
  ASSERT_FALSE(sender->failed());
  ASSERT_TRUE(eventually([&] { return sender->connection_count() == 2; }, 20s));
  // Each message's phase is the number of connections given up before it was sent.
  zav::test::message_stream stream(*sender, 20'000, {1001, 60000}, [&] { return sender->given_up_count(); });
  // Past the window in which the first dial's dial-backs may come from any neighbour.
  std::this_thread::sleep_for(3500ms);

  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0}, admitted{0};
  std::thread rogue([&] {
    bridge.b.enter();
    while (!stop) {
      zav::test::raw_tcp_peer peer;
      peer.bind(neighbour);
      peer.connect(bridge.address(1), sender->port());
      size_t received = 0;
      // Refused at once; an admitted peer stays connected and gets packets.
      if (!peer.closed_by_peer(1s, &received) || received > 0) ++admitted;
      ++attempts;
      std::this_thread::sleep_for(5ms);
    }
  });
  // The dial's path stops: given up, and dialled again (from the listening port, which the same
  // fate meets, then from another), each new dial acknowledged half a second after it connects.
  bridge.drop_flow(sender->port(), receiver->port());
  EXPECT_TRUE(eventually([&] { return sender->given_up_count() >= 1; }, 20s));
  EXPECT_TRUE(eventually([&] { return sender->connection_count() == 2; }, 30s)) << sender->connection_count();
  std::this_thread::sleep_for(1500ms);
  stop = true;
  rogue.join();
  stream.stop();
  std::cout << "the neighbour was admitted " << admitted.load() << " times of " << attempts.load() << "\n";
  EXPECT_EQ(0, admitted.load());
  EXPECT_GT(attempts.load(), 50);
  EXPECT_EQ(1u, sender->given_up_count());

  const uint32_t sent = stream.sent();
  const uint32_t given_up_from = stream.first_in(1);
  ASSERT_TRUE(eventually([&] {
    const auto a = destination.arrivals();
    return !a.empty() && a.back().first == sent - 1;
  }, 30s));
  std::vector<bool> came(sent, false);
  for (const auto& arrival : destination.arrivals())
    if (arrival.first < sent) came[arrival.first] = true;
  EXPECT_EQ(size_t(sent - given_up_from), size_t(std::count(came.begin() + given_up_from, came.end(), true)))
      << "the first lost: " << std::find(came.begin() + given_up_from, came.end(), false) - came.begin();
  sender.reset();
  receiver.reset();
}

// A receiver's dial-back from its other address B (not the one the sender dials) stops for good
// mid-stream and is given up: the sender dials B in its place, since the dialled address cannot
// carry it (the receiver ends connections arriving there, or the sender already has the two
// connections that one pair of addresses may hold), while its listener still admits nobody from
// B; the stream is back to its count soon and carries on over them. (On a busy machine the judge
// may give another connection up too, which is replaced as well.)
TEST(tcp_send_replacement, a_connection_from_another_address_of_the_receiver_is_replaced_over_that_address) {
  if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs root and iproute2";
  using setup = zav::test::two_address_receiver::setup;
  struct row {
    const char* name;
    setup kind;
    int net;
  };
  const row rows[] = {{"a receiver that uses both of its addresses", setup::uses_both, 191},
                      {"a receiver whose adapter filter leaves out the address dialled", setup::excludes_the_dialled,
                       192}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    zav::test::two_address_receiver path(r.net, r.kind);
    // Past the window in which the first dials' dial-backs may come from any neighbour.
    std::this_thread::sleep_for(3500ms);
    const auto stopped_ports = path.stop_a_dial_back_from_b();
    ASSERT_TRUE(stopped_ports);
    const auto stopped = std::chrono::steady_clock::now();
    // Given up: it leaves the sender's machine at once (reset), and is counted right after.
    ASSERT_TRUE(eventually([&] { return !path.has_connection_with_b(*stopped_ports); }, 20s));
    EXPECT_TRUE(eventually([&] { return path.sender->given_up_count() >= 1; }));
    EXPECT_TRUE(eventually([&] { return path.sender->connection_count() == path.connections(); }, 20s))
        << path.sender->connection_count();
    std::cout << r.name << ": " << path.connections() << " connections again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped)
                     .count()
              << " ms after one stopped\n";
    // The sender's own dial to B.
    const auto with_b = path.connections_with_b();
    EXPECT_TRUE(std::any_of(with_b.begin(), with_b.end(), [&](const auto& ports) {
      return ports.b == path.receiver->port();
    }));
    // Messages sent over them arrive whole.
    const uint32_t back_at = path.stream->sent();
    EXPECT_TRUE(eventually([&] {
      const auto a = path.destination.arrivals();
      return std::any_of(a.begin(), a.end(), [&](const auto& arrival) { return arrival.first > back_at; });
    }, 30s));
    path.stream->stop();
    EXPECT_EQ(0u, path.stream->failed());
  }
}

}  // namespace
