// The wrapper's streams and shared connections on 127.0.0.1: what on_data is offered, when sends
// complete, and which streams share a connection.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <iostream>

#include "quic_peers.h"

namespace {

using namespace zav::test::quic;
using vlm_quic::connection_options_type;
using vlm_quic::stream_type;
using manager_impl = vlm_quic::details::ex::connection_manager_type;

// A client side: its own library and manager.
struct sender {
  sender() : library(make_library()), manager(library) {}
  vlm_quic::library_handle library;
  vlm_quic::connection_manager_type manager;
  size_t connections() const { return manager.get()->connection_count(); }
};

TEST(quic_stream, on_data_is_offered_what_it_left_at_once) {
  struct row {
    const char* name;
    std::deque<uint32_t> answers;  // on_data's first answers; afterwards it takes everything
    std::vector<std::string> offers;
  };
  const std::vector<row> rows = {
      {"takes 3 of 10", {3}, {"0123456789", "3456789", "abc"}},
      {"takes more than offered: the rest is dropped", {UINT32_MAX}, {"0123456789", "abc"}},
      {"takes 0 once: the same bytes again", {0}, {"0123456789", "0123456789", "abc"}},
      {"takes 1 then 0 then 2", {1, 0, 2}, {"0123456789", "123456789", "123456789", "3456789", "abc"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    receiver peer;
    ASSERT_TRUE(peer.started);
    auto answers = r.answers;
    peer.consume = [&answers](uint32_t length) {
      if (answers.empty()) return length;
      const uint32_t answer = answers.front();
      answers.pop_front();
      return answer;
    };
    sender client;
    stream_type stream(client.manager, options_to(peer.port));
    ASSERT_TRUE(stream.is_open());
    ASSERT_TRUE(stream.open([] {}, nullptr));
    completions sent;
    ASSERT_TRUE(send_text(stream, "0123456789", sent.callback()));
    ASSERT_TRUE(peer.wait_total(10));
    ASSERT_TRUE(send_text(stream, "abc", sent.callback()));
    ASSERT_TRUE(peer.wait_total(13));
    ASSERT_TRUE(sent.wait_count(2));
    EXPECT_EQ(2, sent.succeeded());
    std::lock_guard lock(peer.mutex);
    EXPECT_EQ(r.offers, peer.offers);
  }
}

TEST(quic_stream, sends_complete_only_once_the_peer_acknowledged_them) {
  receiver peer;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The peer's worker is held inside on_data: it acknowledges nothing until the gate opens.
  peer.consume = [opened](uint32_t length) {
    opened.wait();
    return length;
  };
  sender client;
  stream_type stream(client.manager, options_to(peer.port));
  ASSERT_TRUE(stream.open([] {}, nullptr));
  completions sent;
  const std::string text(256 * 1024, 'a');
  ASSERT_TRUE(send_text(stream, text, sent.callback()));
  EXPECT_FALSE(sent.wait_count(1, 300ms));
  gate.set_value();
  ASSERT_TRUE(sent.wait_count(1));
  EXPECT_EQ(1, sent.succeeded());
  EXPECT_TRUE(peer.wait_total(text.size()));
}

// The blocked times only grow; which one grows says what the stream waits for: its application
// while it has nothing to send, the congestion window while the peer acknowledges nothing.
TEST(quic_stream, statistics_tell_waiting_for_the_application_from_waiting_for_the_network) {
  vlm_quic::stream_statistics_type figures;
  stream_type empty;
  EXPECT_FALSE(empty.statistics(figures));

  receiver peer;
  sender client;
  stream_type stream(client.manager, options_to(peer.port));
  EXPECT_FALSE(stream.statistics(figures));  // not started
  ASSERT_TRUE(stream.open([] {}, nullptr));
  completions sent;
  ASSERT_TRUE(send_text(stream, std::string(100000, 'a'), sent.callback()));
  ASSERT_TRUE(sent.wait_count(1));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(stream.statistics(figures));
  EXPECT_GE(figures.stream_blocked_by_app_us, 200'000u);
  EXPECT_EQ(0u, figures.conn_blocked_by_congestion_control_us);
  EXPECT_EQ(0u, figures.conn_blocked_by_flow_control_us);
  EXPECT_EQ(0u, figures.stream_blocked_by_flow_control_us);
  EXPECT_EQ(0u, figures.conn_blocked_by_scheduling_us);

  // The peer's worker is held inside on_data, so it acknowledges nothing; far more than a
  // congestion window waits.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  {
    std::lock_guard lock(peer.mutex);
    peer.consume = [opened](uint32_t length) {
      opened.wait();
      return length;
    };
  }
  ASSERT_TRUE(send_text(stream, std::string(8 << 20, 'b'), sent.callback()));
  // From the moment the window holds the stream up, and for as long as it waits so, no time is
  // the application's.
  vlm_quic::stream_statistics_type blocked, later;
  const bool window_held = zav::test::eventually([&] {
    return stream.statistics(blocked) && blocked.conn_blocked_by_congestion_control_us > 0;
  });
  const bool held_long = window_held && zav::test::eventually([&] {
    return stream.statistics(later) && later.conn_blocked_by_congestion_control_us >=
                                           blocked.conn_blocked_by_congestion_control_us + 300'000;
  });
  gate.set_value();
  ASSERT_TRUE(window_held);
  ASSERT_TRUE(held_long) << later.conn_blocked_by_congestion_control_us;
  EXPECT_EQ(blocked.stream_blocked_by_app_us, later.stream_blocked_by_app_us);
  ASSERT_TRUE(sent.wait_count(2));
  EXPECT_EQ(2, sent.succeeded());
}

TEST(quic_stream, a_send_on_a_closed_stream_completes_false_before_it_returns) {
  receiver peer;
  sender client;
  stream_type stream(client.manager, options_to(peer.port));
  std::atomic<int> closed{0};
  ASSERT_TRUE(stream.open([&] { ++closed; }, nullptr));
  completions sent;
  ASSERT_TRUE(send_text(stream, "before", sent.callback()));
  EXPECT_TRUE(stream.close());
  EXPECT_TRUE(peer.wait_total(6));
  // close waited for the acknowledgement of everything sent.
  EXPECT_EQ(1, sent.succeeded());
  EXPECT_EQ(1, closed);
  bool completed_first = false;
  bool result_seen = false;
  const bool accepted = send_text(stream, "after", [&](bool ok) {
    completed_first = !result_seen && !ok;
  });
  result_seen = true;
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(completed_first);

  stream_type empty;
  bool empty_completed = false;
  EXPECT_FALSE(send_text(empty, "x", [&](bool ok) { empty_completed = !ok; }));
  EXPECT_TRUE(empty_completed);
  EXPECT_FALSE(empty.open(nullptr, nullptr));
  EXPECT_TRUE(empty.options().encrypt());
}

TEST(quic_stream, close_inside_its_own_callback_lets_go_at_once) {
  receiver peer;
  sender client;
  stream_type stream(client.manager, options_to(peer.port));
  ASSERT_TRUE(stream.open([] {}, nullptr));
  std::promise<bool> closed_inside;
  // The peer sends back on the stream the client opened; the client closes it from on_data.
  peer.consume = [&](uint32_t length) { return length; };
  ASSERT_TRUE(send_text(stream, "ping", [](bool) {}));
  ASSERT_TRUE(peer.wait_total(4));
  std::shared_ptr<stream_type> served;
  {
    std::lock_guard lock(peer.mutex);
    ASSERT_EQ(1u, peer.streams.size());
    served = peer.streams[0];
  }
  std::atomic<int> offers{0};
  ASSERT_TRUE(stream.open([] {}, [&](const uint8_t*, uint32_t length) -> uint32_t {
    if (offers++ == 0) closed_inside.set_value(stream.close());
    return length;
  }));
  ASSERT_TRUE(send_text(*served, "pong", [](bool) {}));
  auto result = closed_inside.get_future();
  ASSERT_EQ(std::future_status::ready, result.wait_for(10s));
  EXPECT_TRUE(result.get());
  // Once let go of, nothing more is offered and sends fail at once.
  bool failed = false;
  EXPECT_FALSE(send_text(stream, "x", [&](bool ok) { failed = !ok; }));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(stream.close());
}

// First in, first out writes the second stream only once the first has nothing left to write,
// so of the first stream's bytes only those still in flight then (lost and sent again, say) reach
// the peer after the second stream's first; round robin takes a packet of each in turn, so nearly
// all of them come after it. The peer acknowledges nothing until both sends are handed over (its
// worker waits in on_data), so the first stream cannot have gone out before the second's, however
// the threads run.
TEST(quic_stream, round_robin_interleaves_streams_and_first_in_first_out_does_not) {
  const std::string bulk(16 << 20, 'b');
  for (const uint8_t scheme : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(scheme == 0 ? "first in, first out" : "round robin");
    receiver peer;
    sender client;
    auto options = options_to(peer.port);
    options.set_scheduling(scheme);
    stream_type first(client.manager, options);
    stream_type second(client.manager, options);
    ASSERT_TRUE(first.open([] {}, nullptr) && second.open([] {}, nullptr));
    ASSERT_TRUE(send_text(first, "x", [](bool) {}));
    ASSERT_TRUE(peer.wait_total(1));  // the peer numbers the first stream 0
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    {
      std::lock_guard lock(peer.mutex);
      peer.consume = [opened](uint32_t length) {
        opened.wait();
        return length;
      };
    }
    completions sent;
    ASSERT_TRUE(send_text(first, bulk, sent.callback()));
    ASSERT_TRUE(send_text(second, bulk, sent.callback()));
    gate.set_value();
    ASSERT_TRUE(sent.wait_count(2));
    EXPECT_EQ(2, sent.succeeded());
    ASSERT_TRUE(peer.wait_total(1 + 2 * bulk.size()));
    std::lock_guard lock(peer.mutex);
    const auto& streams = peer.offer_streams;
    const size_t first_of_second = std::find(streams.begin(), streams.end(), 1u) - streams.begin();
    ASSERT_LT(first_of_second, streams.size());
    uint64_t first_after_second = 0;  // bytes of the first stream offered after that
    for (size_t i = first_of_second; i < streams.size(); ++i)
      if (streams[i] == 0) first_after_second += peer.offers[i].size();
    std::cout << (scheme == 0 ? "first in, first out: " : "round robin: ") << first_after_second
              << " bytes of the first stream after the second's first\n";
    if (scheme == 0) {
      EXPECT_LT(first_after_second, bulk.size() / 2);
    } else {
      EXPECT_GT(first_after_second, bulk.size() / 2);
    }
  }
}

TEST(quic_sharing, the_sharing_rules) {
  auto with = [](const char* remote, const char* local, uint32_t timeout) {
    connection_options_type o;
    EXPECT_TRUE(o.remote_address().parse(remote));
    if (local) {
      EXPECT_TRUE(o.local_address().parse(local));
    }
    o.set_disconnect_timeout(timeout);
    return o;
  };
  struct row {
    const char* name;
    connection_options_type wanted, candidate;
    bool shared;
  };
  auto buffered = with("10.0.0.9:5960", nullptr, 0);
  buffered.set_send_buffering(true);
  auto round_robin = with("10.0.0.9:5960", nullptr, 0);
  round_robin.set_scheduling(1);
  auto clear = with("10.0.0.9:5960", nullptr, 0);
  clear.set_encrypt(false);
  const std::vector<row> rows = {
      {"equal", with("10.0.0.9:5960", nullptr, 0), with("10.0.0.9:5960", nullptr, 0), true},
      {"local ports differ", with("10.0.0.9:5960", "10.0.0.1:0", 0),
       with("10.0.0.9:5960", "10.0.0.1:7000", 0), true},
      {"local hosts differ", with("10.0.0.9:5960", "10.0.0.1:0", 0),
       with("10.0.0.9:5960", "10.0.0.2:0", 0), false},
      {"unspecified local matches any", with("10.0.0.9:5960", "*", 0),
       with("10.0.0.9:5960", "10.0.0.2:7000", 0), true},
      {"disconnect time-out differs", with("10.0.0.9:5960", nullptr, 2000),
       with("10.0.0.9:5960", nullptr, 0), false},
      {"send buffering differs", buffered, with("10.0.0.9:5960", nullptr, 0), false},
      {"scheduling differs", round_robin, with("10.0.0.9:5960", nullptr, 0), false},
      {"encrypt differs", clear, with("10.0.0.9:5960", nullptr, 0), false},
      {"remote port 0 takes any port", with("10.0.0.9:0", nullptr, 0),
       with("10.0.0.9:5960", nullptr, 0), true},
      {"remote ports differ", with("10.0.0.9:5961", nullptr, 0), with("10.0.0.9:5960", nullptr, 0),
       false},
      {"remote hosts differ", with("10.0.0.8:5960", nullptr, 0), with("10.0.0.9:5960", nullptr, 0),
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.shared, manager_impl::can_share(r.wanted, r.candidate));
  }
}

TEST(quic_sharing, streams_share_a_connection_while_they_hold_it) {
  receiver peer;
  sender client;
  // Remote port 0 never makes a connection.
  EXPECT_FALSE(stream_type(client.manager, options_to(0)).is_open());
  EXPECT_EQ(0u, client.connections());

  auto options = options_to(peer.port);
  auto local_port_given = options;
  local_port_given.local_address().parse("127.0.0.1:7000");
  auto other_timeout = options;
  other_timeout.set_disconnect_timeout(2000);
  {
    stream_type a(client.manager, options);
    stream_type b(client.manager, local_port_given);
    stream_type any_port(client.manager, options_to(0));
    ASSERT_TRUE(a.is_open() && b.is_open() && any_port.is_open());
    EXPECT_EQ(1u, client.connections());
    stream_type c(client.manager, other_timeout);
    ASSERT_TRUE(c.is_open());
    EXPECT_EQ(2u, client.connections());
    EXPECT_EQ(2000u, c.options().disconnect_timeout());
    EXPECT_EQ("ZAV_SDK_v5", a.options().negotiated_alpn());
    int index = 0;
    for (auto* s : {&a, &b, &any_port, &c}) {
      ASSERT_TRUE(s->open([] {}, nullptr));
      ASSERT_TRUE(send_text(*s, "stream " + std::to_string(index++), [](bool) {}));
    }
    EXPECT_TRUE(peer.wait_total(4 * 8));
    EXPECT_TRUE(zav::test::eventually([&] { return peer.manager.get()->connection_count() == 2; }));
  }
  // The last stream of each gone: the client connections shut down and leave the list; the peer
  // hears of it.
  EXPECT_TRUE(zav::test::eventually([&] { return client.connections() == 0; }));
  EXPECT_TRUE(zav::test::eventually([&] { return peer.manager.get()->connection_count() == 0; }));
  EXPECT_FALSE(stream_type(client.manager, options_to(0)).is_open());
  // A new stream gets a new connection.
  stream_type again(client.manager, options);
  ASSERT_TRUE(again.is_open());
  EXPECT_EQ(1u, client.connections());
}

TEST(quic_sharing, no_connection_when_the_peer_refuses_or_the_open_fails) {
  sender client;
  // A listener that takes no connection: the handshake is refused.
  vlm_quic::listener_options_type at;
  at.set_address(loopback(0));
  vlm_quic::listener_type refusing(client.library, at);
  ASSERT_TRUE(refusing.start([](vlm_quic::connection_type&) {}));
  EXPECT_FALSE(stream_type(client.manager, options_to(refusing.options().address().port())).is_open());
  auto unreachable = options_to(5999);
  unreachable.local_address().parse("192.0.2.1:0");
  EXPECT_FALSE(stream_type(client.manager, unreachable).is_open());
  EXPECT_TRUE(zav::test::eventually([&] { return client.connections() == 0; }));

  vlm_quic::connection_manager_type empty;
  EXPECT_FALSE(stream_type(empty, options_to(1)).is_open());
  EXPECT_FALSE(empty.set_new_stream_handler(nullptr));
}

}  // namespace
