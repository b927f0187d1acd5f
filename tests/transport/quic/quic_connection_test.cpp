// The wrapper's connections and listener on 127.0.0.1: opening, the three ways a connection ends,
// peer streams taken or refused, and what a listener reports about its address.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quic_peers.h"

namespace {

using namespace zav::test::quic;
using vlm_quic::connection_type;

// A start that cannot succeed makes open return false, fires neither callback, and the
// connection's destruction finishes well within two seconds.
TEST(quic_connection, a_failed_start_reports_false_calls_nothing_and_goes_at_once) {
  auto library = make_library();
  ASSERT_TRUE(library);
  struct row {
    const char* name;
    const char* local;
    const char* remote;
  };
  // An address no interface has, and a peer that is no address at all.
  for (const row& r : {row{"local address not on this machine", "192.0.2.1:0", "127.0.0.1:5999"},
                       row{"unspecified peer", "*", "*"}}) {
    SCOPED_TRACE(r.name);
    vlm_quic::connection_options_type options;
    ASSERT_TRUE(options.local_address().parse(r.local));
    ASSERT_TRUE(options.remote_address().parse(r.remote));
    connection_events events;
    const auto began = std::chrono::steady_clock::now();
    {
      connection_type connection(library, options);
      // is_open is already true after construction, before open has been tried.
      ASSERT_TRUE(connection.is_open());
      EXPECT_FALSE(connection.open(events.on_connected(), events.on_closed(), nullptr));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    // The pause gives any late callback time to arrive before the counts are read.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(0, events.connected);
    EXPECT_TRUE(events.closed.empty());
  }
}

TEST(quic_connection, connects_learns_its_port_and_protocol_and_ends_by_its_own_close) {
  accepting_peer peer;
  ASSERT_TRUE(peer.started);
  ASSERT_NE(0, peer.port);
  connection_events events;
  connection_type client(peer.library, options_to(peer.port));
  ASSERT_TRUE(client.open(events.on_connected(), events.on_closed(), nullptr));
  // A second open only replaces the callbacks.
  ASSERT_TRUE(client.open(events.on_connected(), events.on_closed(), nullptr));
  // Both opens used the same event counters, yet only one connected event arrives.
  ASSERT_TRUE(events.wait([&] { return events.connected == 1; }));
  // Once connected, the local port the system chose and the negotiated protocol are written back
  // into the client's options.
  EXPECT_NE(0, client.options().local_address().port());
  EXPECT_EQ("ZAV_SDK_v5", client.options().negotiated_alpn());
  EXPECT_TRUE(client.peer_credentials());
  ASSERT_TRUE(peer.events.wait([&] { return peer.events.connected == 1; }));
  // The accepted connection's remote address is loopback with the client's own port.
  EXPECT_EQ(loopback(client.options().local_address().port()),
            peer.accepted(0)->options().remote_address());

  vlm_quic::connection_statistics_type figures;
  // Statistics are available while connected; after close the same call returns false.
  ASSERT_TRUE(client.statistics(figures));
  EXPECT_GT(figures.congestion_window, 0u);
  EXPECT_GT(figures.rtt, 0u);
  EXPECT_GE(figures.max_rtt, figures.min_rtt);
  EXPECT_EQ(0u, figures.lost_packets);

  // close waits for the end: its closed event, kind 0 with status 0 for a close of its own, is
  // already recorded when it returns, so it is read without waiting.
  EXPECT_TRUE(client.close());
  {
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(1u, events.closed.size());
    EXPECT_EQ(0u, events.closed[0].kind);
    EXPECT_EQ(0u, events.closed[0].status);
  }
  // The peer hears of it as a close by the peer.
  ASSERT_TRUE(peer.events.wait([&] { return peer.events.closed.size() == 1; }));
  {
    std::lock_guard lock(peer.events.mutex);
    // Kind 2 with status 0 marks a close made by the other side.
    EXPECT_EQ(2u, peer.events.closed[0].kind);
    EXPECT_EQ(0u, peer.events.closed[0].status);
  }
  EXPECT_FALSE(client.statistics(figures));
  // A second close returns true without a second closed event, checked after a 50 ms pause.
  EXPECT_TRUE(client.close());  // again: nothing left to wait for
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(1u, events.closed.size());
}

TEST(quic_connection, a_close_by_the_peer_is_reported_once_as_kind_2) {
  accepting_peer peer;
  connection_events events;
  connection_type client(peer.library, options_to(peer.port));
  ASSERT_TRUE(client.open(events.on_connected(), events.on_closed(), nullptr));
  ASSERT_TRUE(peer.events.wait([&] { return peer.events.connected == 1; }));
  ASSERT_TRUE(peer.accepted(0)->close());
  ASSERT_TRUE(events.wait([&] { return !events.closed.empty(); }));
  // The extra 100 ms lets a duplicate closed event show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(events.mutex);
  ASSERT_EQ(1u, events.closed.size());
  EXPECT_EQ(2u, events.closed[0].kind);
  EXPECT_EQ(0u, events.closed[0].status);
}

TEST(quic_connection, unacknowledged_data_past_the_disconnect_time_out_ends_it_as_kind_1) {
  accepting_peer peer;
  // The relay carries traffic between client and peer until cut, after which the client's data
  // goes unacknowledged.
  relay wire(peer.port);
  connection_events events;
  auto options = options_to(wire.port());
  // The test expects the end no sooner than 250 ms after the send, below the 300 set here.
  options.set_disconnect_timeout(300);
  connection_type client(peer.library, options);
  ASSERT_TRUE(client.open(events.on_connected(), events.on_closed(), nullptr));
  ASSERT_TRUE(events.wait([&] { return events.connected == 1; }));
  vlm_quic::stream_type stream(client);
  ASSERT_TRUE(stream.open([] {}, nullptr));
  // The peer goes silent: nothing sent from now on is acknowledged.
  wire.cut();
  completions sent;
  const std::string text(4000, 'x');
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_text(stream, text, sent.callback()));
  ASSERT_TRUE(events.wait([&] { return !events.closed.empty(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  ASSERT_TRUE(sent.wait_count(1));
  // The 4000-byte send that was never acknowledged completes once, as a failure.
  EXPECT_EQ(1, sent.failed());
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(events.mutex);
  ASSERT_EQ(1u, events.closed.size());
  EXPECT_EQ(1u, events.closed[0].kind);
  // Kind 1 marks an end that neither side's close caused, here with status 110.
  EXPECT_EQ(110u, events.closed[0].status);
}

TEST(quic_connection, close_inside_its_own_callback_returns_without_waiting) {
  accepting_peer peer;
  connection_events events;
  connection_type client(peer.library, options_to(peer.port));
  std::atomic<bool> returned{false};
  ASSERT_TRUE(client.open(
      [&] {
        client.close();
        returned = true;
      },
      events.on_closed(), nullptr));
  ASSERT_TRUE(events.wait([&] { return !events.closed.empty(); }));
  EXPECT_TRUE(returned);
  std::lock_guard lock(events.mutex);
  // Even from inside the callback it is reported as a close of its own, kind 0.
  EXPECT_EQ(0u, events.closed[0].kind);
}

TEST(quic_connection, a_peer_stream_not_taken_is_refused_and_one_taken_is_accepted) {
  // Each pass uses a fresh peer; take_streams decides whether the peer keeps the streams the
  // client opens.
  for (const bool take : {true, false}) {
    SCOPED_TRACE(take ? "taken" : "not taken");
    accepting_peer peer;
    peer.take_streams = take;
    connection_events events;
    connection_type client(peer.library, options_to(peer.port));
    ASSERT_TRUE(client.open(events.on_connected(), events.on_closed(), nullptr));
    ASSERT_TRUE(events.wait([&] { return events.connected == 1; }));
    vlm_quic::stream_type stream(client);
    std::atomic<int> stream_closed{0};
    ASSERT_TRUE(stream.open([&] { ++stream_closed; }, nullptr));
    completions sent;
    const std::string text(1000, 'q');
    ASSERT_TRUE(send_text(stream, text, sent.callback()));
    ASSERT_TRUE(sent.wait_count(1));
    if (take) {
      EXPECT_EQ(1, sent.succeeded());
      // peer_bytes changes on the peer's side, so it is polled until it reaches the 1000 bytes
      // sent.
      EXPECT_TRUE(zav::test::eventually([&] { return peer.peer_bytes == text.size(); }));
      EXPECT_EQ(0, stream_closed);
    } else {
      // The refusal resets the stream, which ends; its bytes reached nobody (the packet that
      // carried them may still have been acknowledged).
      EXPECT_TRUE(zav::test::eventually([&] { return stream_closed == 1; }));
      EXPECT_EQ(0u, peer.peer_bytes);
    }
    // In both cases close returns true and the stream-closed callback has run exactly once: from
    // close when taken, from the reset when refused.
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(1, stream_closed);
  }
}

TEST(quic_connection, an_empty_handle_answers_with_defaults_and_false) {
  // A default-constructed handle: every operation returns false and options() gives the defaults,
  // with encryption on.
  connection_type empty;
  EXPECT_FALSE(empty.is_open());
  EXPECT_TRUE(empty.options().encrypt());
  EXPECT_FALSE(empty.open(nullptr, nullptr, nullptr));
  EXPECT_FALSE(empty.close());
  EXPECT_FALSE(empty.shutdown());
  vlm_quic::connection_statistics_type figures;
  EXPECT_FALSE(empty.statistics(figures));
  EXPECT_FALSE(empty.peer_credentials());
  EXPECT_FALSE(empty.server_credentials());
  // A connection built on an empty library handle is not open either.
  connection_type none(vlm_quic::library_handle{}, options_to(1));
  EXPECT_FALSE(none.is_open());
}

TEST(quic_listener, reports_the_taken_port_and_the_bound_port) {
  // Binding port 0 on loopback lets the system pick a free port, read back with getsockname, which
  // the holder then keeps taken.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at));
  socklen_t length = sizeof at;
  ASSERT_EQ(0, ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length));
  const uint16_t taken = ntohs(at.sin_port);

  auto library = make_library();
  vlm_quic::listener_options_type options;
  options.set_address(loopback(taken));
  vlm_quic::listener_type listener(library, options);
  bool in_use = false;
  // Starting on a held port fails and reports it through in_use.
  EXPECT_FALSE(listener.start([](connection_type&) {}, &in_use));
  EXPECT_TRUE(in_use);
  ::close(holder);

  // A failed start leaves the listener as it was: it can try again.
  options.set_address(loopback(0));
  vlm_quic::listener_type other(library, options);
  // in_use is preset to true to show that a successful start leaves it untouched.
  in_use = true;
  EXPECT_TRUE(other.start([](connection_type&) {}, &in_use));
  EXPECT_TRUE(in_use);  // written only on failure
  // Started on port 0, the listener writes the bound port back into its options, still on
  // loopback.
  EXPECT_NE(0, other.options().address().port());
  EXPECT_EQ(loopback(other.options().address().port()), other.options().address());
  EXPECT_TRUE(other.stop());

  vlm_quic::listener_type empty;
  // A default-constructed listener cannot start, and its options are the defaults.
  EXPECT_FALSE(empty.start([](connection_type&) {}));
  EXPECT_TRUE(empty.options().encrypt());
}

TEST(quic_listener, refuses_connections_without_a_callback_or_that_it_does_not_take) {
  auto library = make_library();
  vlm_quic::listener_options_type options;
  options.set_address(loopback(0));
  // Encryption is turned off on the listener, and the connection it is offered carries that
  // setting, as encrypt_seen shows.
  options.set_encrypt(false);
  for (const bool with_callback : {false, true}) {
    SCOPED_TRACE(with_callback ? "callback that leaves it" : "no callback");
    vlm_quic::listener_type listener(library, options);
    std::atomic<int> offered{0};
    std::atomic<bool> encrypt_seen{true};
    ASSERT_TRUE(listener.start(with_callback
                                   ? vlm_quic::details::listener_type::new_connection_callback(
                                         [&](connection_type& c) {
                                           encrypt_seen = c.options().encrypt();
                                           ++offered;
                                         })
                                   : nullptr));
    connection_events events;
    connection_type client(library, options_to(listener.options().address().port()));
    ASSERT_TRUE(client.open(events.on_connected(), events.on_closed(), nullptr));
    // Either way the client is never connected: its one closed event is kind 1 with status 111.
    ASSERT_TRUE(events.wait([&] { return !events.closed.empty(); }));
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(0, events.connected);
    EXPECT_EQ(1u, events.closed[0].kind);
    EXPECT_EQ(111u, events.closed[0].status);
    // With a callback each incoming connection is offered once; without one nothing is offered.
    EXPECT_EQ(with_callback ? 1 : 0, offered.load());
    if (with_callback) {
      EXPECT_FALSE(encrypt_seen);
    }
  }
}

}  // namespace
