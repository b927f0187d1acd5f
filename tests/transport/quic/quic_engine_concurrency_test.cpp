// Two engines on 127.0.0.1: handshakes, refusals and shutdowns as the wrapper sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "transport/quic/engine.h"
#include "transport/quic/library_context.h"
#include "quic_peers.h"

namespace {

using namespace vlm_quic;
using namespace vlm_quic::engine;
using std::chrono::seconds;

// Records a connection's events and lets the test wait for one.
class recorder {
 public:
  // Returns a handler that captures this recorder, so the recorder must outlive every connection
  // or listener that holds the handler. Each event is copied in under the mutex and every waiter
  // is woken. The handler always reports success, so it never refuses an event.
  connection_handler handler() {
    return [this](connection&, connection_event& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
      return status_success;
    };
  }

  // Blocks until an event of the given type has been recorded or the timeout runs out. Events
  // recorded before the call count too, and a zero timeout only checks what is already there. When
  // out is given, it receives a copy of the earliest matching event, not the latest.
  bool wait_for(connection_event_type type, connection_event* out = nullptr,
                std::chrono::milliseconds timeout = seconds(10)) {
    std::unique_lock lock(mutex_);
    // The predicate form checks again after every wakeup, so spurious wakeups are absorbed. seen
    // is false only when the timeout passed with no match.
    const bool seen = changed_.wait_for(lock, timeout, [&] { return find(type) != nullptr; });
    // find is called a second time under the same lock, so the pointer cannot be invalidated by a
    // push_back from the engine thread before the copy is made.
    if (seen && out) *out = *find(type);
    return seen;
  }

  // Copies the types in arrival order under the lock, so the caller can index the snapshot while
  // the handler keeps appending.
  std::vector<connection_event_type> types() {
    std::lock_guard lock(mutex_);
    std::vector<connection_event_type> out;
    for (const auto& e : events_) out.push_back(e.type);
    return out;
  }

 private:
  // Linear scan in arrival order, and the caller must hold mutex_. The returned pointer points
  // into events_, and the next push_back can invalidate it.
  const connection_event* find(connection_event_type type) const {
    for (const auto& e : events_)
      if (e.type == type) return &e;
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<connection_event> events_;
};

// A listening engine that takes every connection into its server configuration.
struct server_side {
  // Builds a library context that offers only the given protocol name and opens a listener on its
  // registration. Nothing is bound until start is called. The listener callback runs on an engine
  // thread, hence the lock around everything it touches.
  explicit server_side(const std::string& alpn)
      : context(details::library_context::create(alpn_list(alpn))) {
    listener::open(*context->registration(),
                   [this](listener&, listener_event& event) {
                     std::lock_guard lock(mutex);
                     // The connection info is copied so the test can later check the negotiated
                     // protocol, server name and remote address after the event is gone.
                     infos.push_back(*event.info);
                     event.new_connection->set_configuration(context->server_configuration());
                     // All accepted connections share the one recorder, so events from several
                     // connections would be interleaved in events.
                     event.new_connection->set_callback_handler(events.handler());
                     accepted.push_back(event.new_connection);
                     return status_success;
                   },
                   server);
  }
  // The connections are moved out under the lock and closed outside it, so a close that waits on
  // an engine thread cannot block against a listener callback waiting for mutex. The listener is
  // released only after its connections are closed.
  ~server_side() {
    std::vector<std::shared_ptr<connection>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(accepted);
    }
    for (auto& c : taken) c->close();
    taken.clear();
    server.reset();
  }

  // Port 0 lets the system pick a free port, and the bound address is read back to learn which
  // one. EXPECT is used because gtest's ASSERT only works in functions returning void. On failure
  // the returned port may be 0, which the tests check.
  uint16_t start() {
    address_type at;
    EXPECT_TRUE(at.parse("127.0.0.1:0"));
    EXPECT_EQ(status_success,
              server->start(context->alpn_buffers(), context->alpn_buffer_count(), at));
    address_type bound;
    EXPECT_EQ(status_success, server->get_local_address(bound));
    return bound.port();
  }

  // Counted under the lock because the listener callback may still be appending.
  size_t accepted_count() {
    std::lock_guard lock(mutex);
    return accepted.size();
  }

  recorder events;
  // Declared before server, so the context is destroyed after the listener that uses its
  // registration.
  library_handle context;
  std::shared_ptr<listener> server;
  std::mutex mutex;
  // Holds the accepted connections alive after the callback returns and is guarded by mutex. infos
  // below is filled in the same critical section, so the two vectors have matching indices.
  std::vector<std::shared_ptr<connection>> accepted;
  std::vector<new_connection_info> infos;
};

TEST(quic_engine, two_engines_complete_the_handshake_and_close) {
  server_side server("ZAV_SDK_v5");
  ASSERT_TRUE(server.context);
  const uint16_t port = server.start();
  ASSERT_NE(0, port);

  recorder client_events;
  auto client_context = details::library_context::create(alpn_list("ZAV_SDK_v5"));
  ASSERT_TRUE(client_context);
  std::shared_ptr<connection> client;
  ASSERT_EQ(status_success,
            connection::open(*client_context->registration(), client_events.handler(), client));
  ASSERT_EQ(status_success,
            client->start(client_context->client_configuration(), 0, "127.0.0.1", port));
  // Both ends must report connected before the negotiated protocol and the addresses are read.
  ASSERT_TRUE(client_events.wait_for(connection_event_type::connected));
  ASSERT_TRUE(server.events.wait_for(connection_event_type::connected));

  // The peer's (placeholder) certificate is announced before the connection is up.
  const auto types = client_events.types();
  // At least two events are needed before indexing: the certificate notice first, then connected.
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(connection_event_type::peer_certificate_received, types[0]);
  EXPECT_EQ(connection_event_type::connected, types[1]);

  uint32_t length = 0;
  char name[256];
  // With length 0 the call fails with buffer too small and writes back the size it needs: 10, the
  // length of the ten-character protocol name. The next call passes the full 256-byte buffer.
  EXPECT_EQ(status_buffer_too_small, client->get_negotiated_alpn(&length, name));
  EXPECT_EQ(10u, length);
  length = sizeof name;
  EXPECT_EQ(status_success, client->get_negotiated_alpn(&length, name));
  EXPECT_EQ("ZAV_SDK_v5", std::string(name, length));
  ASSERT_EQ(1u, server.accepted_count());
  length = sizeof name;
  EXPECT_EQ(status_success, server.accepted[0]->get_negotiated_alpn(&length, name));
  EXPECT_EQ("ZAV_SDK_v5", std::string(name, length));
  EXPECT_EQ("ZAV_SDK_v5", server.infos[0].negotiated_alpn);
  // The server name seen by the listener is the host string the client passed to start.
  EXPECT_EQ("127.0.0.1", server.infos[0].server_name);

  address_type local, remote;
  EXPECT_EQ(status_success, client->get_local_address(local));
  EXPECT_EQ(status_success, client->get_remote_address(remote));
  EXPECT_EQ("127.0.0.1", local.host_text());
  EXPECT_NE(0, local.port());
  EXPECT_EQ(port, remote.port());
  // The client's own local address, host and port, must equal the remote address the listener
  // recorded for it.
  EXPECT_EQ(local, server.infos[0].remote_address);

  // Closing with an application error code: the server hears it from the peer.
  client->shutdown(7);
  connection_event complete;
  // handshake_completed true tells a connection that was up apart from one that never came up,
  // which the refusal test checks as false.
  ASSERT_TRUE(client_events.wait_for(connection_event_type::shutdown_complete, &complete));
  EXPECT_TRUE(complete.handshake_completed);
  connection_event by_peer;
  ASSERT_TRUE(server.events.wait_for(connection_event_type::shutdown_initiated_by_peer, &by_peer));
  // The code 7 given to shutdown reaches the server unchanged.
  EXPECT_EQ(7u, by_peer.error_code);
  EXPECT_TRUE(server.events.wait_for(connection_event_type::shutdown_complete));
  client->close();
  client.reset();
}

// The client offers a different protocol name, so the handshake fails inside the transport and the
// listener callback is never invoked.
TEST(quic_engine, a_protocol_the_server_does_not_speak_is_refused) {
  server_side server("ZAV_SDK_v5");
  const uint16_t port = server.start();
  recorder client_events;
  auto client_context = details::library_context::create(alpn_list("ZAV_SDK_v4"));
  std::shared_ptr<connection> client;
  connection::open(*client_context->registration(), client_events.handler(), client);
  ASSERT_EQ(status_success,
            client->start(client_context->client_configuration(), 0, "127.0.0.1", port));
  connection_event refused;
  ASSERT_TRUE(client_events.wait_for(connection_event_type::shutdown_initiated_by_transport,
                                     &refused));
  EXPECT_EQ(status_connection_refused, refused.status);
  EXPECT_EQ(0x100u + 120, refused.error_code);  // no_application_protocol
  connection_event complete;
  ASSERT_TRUE(client_events.wait_for(connection_event_type::shutdown_complete, &complete));
  EXPECT_FALSE(complete.handshake_completed);
  // A zero timeout only inspects what is recorded. Since shutdown_complete has already arrived,
  // connected can no longer come.
  EXPECT_FALSE(client_events.wait_for(connection_event_type::connected, nullptr,
                                      std::chrono::milliseconds(0)));
  // The listener callback never ran, so nothing was accepted.
  EXPECT_EQ(0u, server.accepted_count());
  client.reset();
}

TEST(quic_engine, listener_refusals_and_a_taken_port) {
  // A handler that refuses: the client is told the connection was refused.
  auto context = details::library_context::create(alpn_list("ZAV_SDK_v5"));
  std::shared_ptr<listener> refusing;
  // Every new connection is refused by the handler's return value alone, before any configuration
  // is set.
  listener::open(*context->registration(),
                 [](listener&, listener_event&) { return status_connection_refused; }, refusing);
  address_type at;
  ASSERT_TRUE(at.parse("127.0.0.1:0"));
  ASSERT_EQ(status_success,
            refusing->start(context->alpn_buffers(), context->alpn_buffer_count(), at));
  address_type bound;
  // Reads back the system-chosen port, so that both the second listener and the client aim at the
  // same bound address.
  refusing->get_local_address(bound);

  std::shared_ptr<listener> second;
  // A second listener on the same registration, with no handler, asked to bind to exactly the
  // address already taken.
  listener::open(*context->registration(), nullptr, second);
  EXPECT_EQ(status_address_in_use,
            second->start(context->alpn_buffers(), context->alpn_buffer_count(), bound));

  recorder client_events;
  std::shared_ptr<connection> client;
  // The client shares the refusing listener's context and registration.
  connection::open(*context->registration(), client_events.handler(), client);
  ASSERT_EQ(status_success,
            client->start(context->client_configuration(), 0, "127.0.0.1", bound.port()));
  connection_event refused;
  ASSERT_TRUE(client_events.wait_for(connection_event_type::shutdown_initiated_by_transport,
                                     &refused));
  EXPECT_EQ(status_connection_refused, refused.status);
  EXPECT_TRUE(client_events.wait_for(connection_event_type::shutdown_complete));

  // Bad starts are refused at once.
  std::shared_ptr<connection> other;
  connection::open(*context->registration(), nullptr, other);
  // Both failures are returned synchronously by start. The first uses a name under the reserved
  // .invalid domain, which never resolves; the second passes a null configuration.
  EXPECT_EQ(status_invalid_parameter,
            other->start(context->client_configuration(), 0, "no-such-host.invalid", 1));
  EXPECT_EQ(status_invalid_parameter, other->start(nullptr, 0, "127.0.0.1", 1));
  client.reset();
  other.reset();
  refusing.reset();
  second.reset();
}

// True when text occurs anywhere in data as a contiguous run. With an empty text it is true unless
// data is empty too.
bool contains(const zav::test::bytes& data, const std::string& text) {
  return std::search(data.begin(), data.end(), text.begin(), text.end()) != data.end();
}

TEST(quic_engine, packets_carry_plaintext_crypto_and_key_tags) {
  server_side server("ZAV_SDK_v5");
  // The relay forwards between client and server and records each datagram with its direction. The
  // client connects to the relay's port, not the server's.
  zav::test::quic::relay wire(server.start());
  recorder client_events;
  auto client_context = details::library_context::create(alpn_list("ZAV_SDK_v5"));
  std::shared_ptr<connection> client;
  connection::open(*client_context->registration(), client_events.handler(), client);
  ASSERT_EQ(status_success,
            client->start(client_context->client_configuration(), 0, "127.0.0.1", wire.port()));
  ASSERT_TRUE(client_events.wait_for(connection_event_type::connected));
  client->shutdown(0);
  // Waiting for the server's shutdown_complete ensures the closing exchange has passed the relay
  // before seen is read.
  ASSERT_TRUE(server.events.wait_for(connection_event_type::shutdown_complete));

  const auto seen = wire.seen();
  ASSERT_GE(seen.size(), 3u);
  // The first datagram is the client's Initial: the CLIENT_INITIAL in clear, and a tag of the
  // Initial key (from the salt and the client's first destination id) followed by 8 zeros.
  const auto& first = seen[0].data;
  ASSERT_TRUE(seen[0].from_client);
  EXPECT_TRUE(contains(first, std::string("\x00\x10\x00\x0D\x00\x0B\x0AZAV_SDK_v5", 17)));
  // In a long header, the byte after the flags and four-byte version gives the destination
  // connection id length, and the id starts at byte 6.
  const size_t dcid_length = first[5];
  // Recomputes the Initial key from the version salt and that id. Its bytes must equal the 8 bytes
  // just before the final 8 of the datagram.
  const auto secret = tls_stub::initial_secret(tls_stub::version1_salt.data(), &first[6], dcid_length);
  const auto key = tls_stub::key_create(1, secret.data());
  const zav::test::bytes initial_tag(first.end() - 16, first.end() - 8);
  EXPECT_EQ(zav::test::bytes(key->bytes.begin(), key->bytes.end()), initial_tag);
  // The server's answer carries SERVER_INITIAL (03 00 00 24) and the protocol it chose in clear.
  const auto answer = std::find_if(seen.begin(), seen.end(), [](const auto& d) { return !d.from_client; });
  ASSERT_NE(seen.end(), answer);
  EXPECT_TRUE(contains(answer->data, std::string("\x03\x00\x00\x24", 4)));
  EXPECT_TRUE(contains(answer->data, "ZAV_SDK_v5"));
  // Every datagram, in either direction, must be at least 16 bytes long and end in 8 zero bytes.
  for (const auto& d : seen) {
    ASSERT_GE(d.data.size(), 16u);
    EXPECT_EQ(zav::test::bytes(8, 0), zav::test::bytes(d.data.end() - 8, d.data.end()));
  }
  client->close();
  client.reset();
}

// A stream's byte sink on the server: counts bytes and checks them against the sender's pattern.
struct stream_sink {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t received = 0;
  // Counts bytes that differ from the sender's pattern, where byte n should equal n*7 mod 256. For
  // example, byte 37 should be 259 - 256 = 3.
  uint64_t mismatches = 0;
  bool peer_finished = false;
  // Keeps the peer stream alive after the connection event returns. It is set under mutex and
  // stays null when the server does not take the stream.
  std::shared_ptr<stream> taken;

  // received doubles as the stream offset, so the pattern check relies on receive buffers arriving
  // in stream order.
  stream_handler handler() {
    return [this](stream&, stream_event& event) {
      std::lock_guard lock(mutex);
      if (event.type == stream_event_type::receive) {
        for (uint32_t b = 0; b < event.buffer_count; ++b)
          for (uint32_t i = 0; i < event.buffers[b].length; ++i, ++received)
            if (event.buffers[b].data[i] != static_cast<uint8_t>(received * 7)) ++mismatches;
      }
      // Marks the end of the sender's data, which the test waits for before comparing totals.
      if (event.type == stream_event_type::peer_send_shutdown) peer_finished = true;
      changed.notify_all();
      return status_success;
    };
  }
};

// Runs twice. With take the server attaches a sink to the peer's stream. Without it the stream is
// left unhandled, and the client sees it reset.
TEST(quic_engine, one_stream_carries_its_bytes_and_completes_each_send_on_acknowledgement) {
  for (const bool take : {true, false}) {
    SCOPED_TRACE(take);
    stream_sink sink;
    auto server_context = details::library_context::create(alpn_list("ZAV_SDK_v5"));
    std::mutex accepted_mutex;
    std::vector<std::shared_ptr<connection>> accepted;
    std::shared_ptr<listener> server;
    listener::open(*server_context->registration(),
                   [&](listener&, listener_event& event) {
                     event.new_connection->set_configuration(server_context->server_configuration());
                     event.new_connection->set_callback_handler(
                         [&, take](connection&, connection_event& e) {
                           if (e.type == connection_event_type::peer_stream_started && take) {
                             e.peer_stream->set_callback_handler(sink.handler());
                             std::lock_guard lock(sink.mutex);
                             sink.taken = e.peer_stream;
                           }
                           return status_success;
                         });
                     std::lock_guard lock(accepted_mutex);
                     accepted.push_back(event.new_connection);
                     return status_success;
                   },
                   server);
    address_type at;
    at.parse("127.0.0.1:0");
    ASSERT_EQ(status_success,
              server->start(server_context->alpn_buffers(), server_context->alpn_buffer_count(), at));
    address_type bound;
    server->get_local_address(bound);

    recorder client_events;
    auto client_context = details::library_context::create(alpn_list("ZAV_SDK_v5"));
    std::shared_ptr<connection> client;
    connection::open(*client_context->registration(), client_events.handler(), client);
    ASSERT_EQ(status_success,
              client->start(client_context->client_configuration(), 0, "127.0.0.1", bound.port()));
    ASSERT_TRUE(client_events.wait_for(connection_event_type::connected));

    std::mutex sent_mutex;
    std::condition_variable sent_changed;
    // All four counters and flags are written by the stream handler on an engine thread and read
    // by the test, always under sent_mutex.
    int completed = 0, canceled = 0;
    bool send_shutdown = false, shut = false;
    std::shared_ptr<stream> out;
    ASSERT_EQ(status_success,
              stream::open(*client,
                           [&](stream&, stream_event& event) {
                             std::lock_guard lock(sent_mutex);
                             if (event.type == stream_event_type::send_complete)
                               ++(event.canceled ? canceled : completed);
                             if (event.type == stream_event_type::send_shutdown_complete)
                               send_shutdown = true;
                             if (event.type == stream_event_type::shutdown_complete) shut = true;
                             sent_changed.notify_all();
                             return status_success;
                           },
                           out));
    stream_statistics figures;
    // Statistics are only available between start and close.
    EXPECT_EQ(status_invalid_state, out->get_statistics(figures));  // not started
    ASSERT_EQ(status_success, out->start());
    EXPECT_EQ(status_success, out->get_statistics(figures));
    constexpr int sends = 64;
    constexpr uint32_t piece = 65536;
    // 64 pieces of 65536 bytes make 4,194,304 bytes in all.
    std::vector<uint8_t> pattern(uint64_t{sends} * piece);
    // Same pattern the sink checks, byte i being i*7 truncated to 8 bits.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
    // The buffer descriptors live in a vector for the whole loop rather than in temporaries, so
    // each keeps a fixed address after send returns.
    std::vector<buffer> pieces(sends);
    int accepted_sends = 0;
    for (int i = 0; i < sends; ++i) {
      pieces[i] = {piece, pattern.data() + uint64_t(i) * piece};
      const status_t status = out->send(&pieces[i], 1, nullptr);
      // Sends from this thread are carried over to the worker: each is accepted, and one that
      // reaches a stream already reset completes as canceled.
      if (take) {
        ASSERT_EQ(status_success, status);
      }
      // Adds 1 only for accepted sends, which bounds how many completions can come without take.
      accepted_sends += status == status_success;
    }
    out->shutdown();
    {
      std::unique_lock lock(sent_mutex);
      // With take, all 64 sends must complete and the send side must shut down. Without it, the
      // stream must be fully shut and every accepted send completed either way.
      ASSERT_TRUE(sent_changed.wait_for(lock, seconds(20), [&] {
        return take ? (send_shutdown && completed == sends)
                    : shut && completed + canceled == accepted_sends;
      }));
      if (take) {
        EXPECT_EQ(0, canceled);
      } else {
        // The refused stream is reset: what was not yet acknowledged completes as canceled.
        EXPECT_EQ(accepted_sends, completed + canceled);
        // In the refused case, either some send completed as canceled or not every send was
        // accepted.
        EXPECT_TRUE(canceled > 0 || accepted_sends < sends);
        // Reset by the peer: the stream has closed and has no figures any more.
        EXPECT_EQ(status_invalid_state, out->get_statistics(figures));
      }
    }
    if (take) {
      // Waits for the end of data on the server, then all 4,194,304 bytes must have arrived
      // matching the pattern.
      std::unique_lock lock(sink.mutex);
      ASSERT_TRUE(sink.changed.wait_for(lock, seconds(20), [&] { return sink.peer_finished; }));
      EXPECT_EQ(pattern.size(), sink.received);
      EXPECT_EQ(0u, sink.mismatches);
    }
    out->close();
    // After close, statistics are refused again, as before start.
    EXPECT_EQ(status_invalid_state, out->get_statistics(figures));
    out.reset();
    std::shared_ptr<stream> served;
    {
      // Closed outside the sink's lock: the close waits for the worker, whose handler takes it.
      std::lock_guard lock(sink.mutex);
      // Moved out under the lock, so the close below runs without holding it.
      served = std::move(sink.taken);
    }
    if (served) served->close();
    served.reset();
    // Teardown order matches server_side: streams, then the client, then the server's connections
    // outside their lock, and the listener last.
    client->close();
    client.reset();
    std::vector<std::shared_ptr<connection>> taken;
    {
      std::lock_guard lock(accepted_mutex);
      taken.swap(accepted);
    }
    for (auto& c : taken) c->close();
    taken.clear();
    server.reset();
  }
}

}  // namespace
