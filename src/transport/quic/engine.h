// The QUIC engine under the library's QUIC wrapper: QUIC version 1 on ngtcp2, with the library's
// own handshake provider (tls_stub.h) in place of TLS. It offers what the wrapper expects of a
// QUIC library: a registration that owns two "quic_worker" threads, configurations that carry an
// ALPN list, settings and credentials, listeners that accept connections on a UDP address,
// connections that report their life as events, and bidirectional streams on them.
//
// Every socket, timer and ngtcp2 call runs on one of the registration's two worker threads: the
// listeners and the connections they accept on one, the connections this side starts on the
// other, so that a process that both sends and receives (or the two ends of a loopback path) does
// not put both directions on one core. An object and all its streams stay on their worker; event
// handlers run there too, one event at a time per connection, and handlers of connections on
// different workers may run at the same time. Calls from other threads are carried over to the
// object's worker and wait for it; calls from inside a handler run at once.
//
// Calling order: open a registration, open configurations on it and load their credentials,
// open listeners and connections; close connections and listeners (their close waits for the
// worker) before the configurations and the registration go.
//
// Statuses are the platform's error numbers: 0 success, and failures such as 75 (buffer too
// small), 95 (not supported), 98 (address in use), 111 (connection refused, also a handshake
// that the peer or this side refused), 110 (idle time-out).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/quic/address.h"
#include "transport/quic/tls_stub.h"

namespace vlm_quic::engine {

using status_t = uint32_t;
constexpr status_t status_success = 0;
constexpr status_t status_invalid_state = 1;
constexpr status_t status_io_error = 5;
constexpr status_t status_out_of_memory = 12;
constexpr status_t status_invalid_parameter = 22;
constexpr status_t status_protocol_error = 71;
constexpr status_t status_buffer_too_small = 75;
constexpr status_t status_not_supported = 95;
constexpr status_t status_address_in_use = 98;
constexpr status_t status_timeout = 110;
constexpr status_t status_connection_refused = 111;
constexpr status_t status_aborted = 125;

inline bool failed(status_t status) { return status != status_success; }

// Presence bits of settings::is_set_flags.
constexpr uint64_t setting_disconnect_timeout = 1ull << 15;
constexpr uint64_t setting_keep_alive_interval = 1ull << 16;
constexpr uint64_t setting_peer_bidi_stream_count = 1ull << 18;
constexpr uint64_t setting_send_buffering = 1ull << 24;
constexpr uint64_t setting_pacing = 1ull << 25;
constexpr uint64_t setting_congestion_control = 1ull << 26;

// How a connection sizes what it has in flight. The engine's own choice when a configuration
// names none: see congestion_control_default in engine.cpp.
enum class congestion_control : uint8_t { reno = 0, cubic = 1, bbr = 2, bbr2 = 3 };

struct settings {
  uint64_t is_set_flags = 0;
  uint32_t disconnect_timeout_ms = 0;
  uint32_t keep_alive_interval_ms = 0;
  uint16_t peer_bidi_stream_count = 0;
  bool send_buffering_enabled = false;
  bool pacing_enabled = false;
  congestion_control congestion = congestion_control::bbr;
};

// One ALPN entry: length and bytes (not copied by the caller's record; the engine copies).
struct buffer {
  uint32_t length = 0;
  const uint8_t* data = nullptr;
};

constexpr uint32_t param_negotiated_alpn = tls_stub::param_negotiated_alpn;

class worker;
class configuration;
class connection;
class listener;
class stream;
struct server_socket;

class registration {
 public:
  // Starts the worker threads. profile is accepted and ignored (the same threads serve every
  // profile).
  static status_t open(const std::string& app_name, int profile,
                       std::unique_ptr<registration>& out);
  // Stops and joins the workers; must not run on either.
  ~registration();
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;

  // Listeners and the connections they accept.
  const std::shared_ptr<worker>& get_worker() const { return worker_; }
  // Connections this side starts.
  const std::shared_ptr<worker>& get_outgoing_worker() const { return outgoing_worker_; }
  const std::string& app_name() const { return app_name_; }

 private:
  registration() = default;
  std::string app_name_;
  std::shared_ptr<worker> worker_;
  std::shared_ptr<worker> outgoing_worker_;
};

class configuration {
 public:
  static status_t open(registration& owner, const buffer* alpn, uint32_t alpn_count,
                       const settings* values, std::shared_ptr<configuration>& out);
  // Builds the provider's security configuration from the record; the record must outlive the
  // configuration (it is referenced, as a TLS stack would).
  status_t load_credential(const tls_stub::credential_config* credentials);

  // The ALPN list in wire form (entries of a length byte and the name).
  const std::vector<uint8_t>& alpn_list() const { return alpn_list_; }
  const settings& values() const { return settings_; }
  const tls_stub::security_config* security() const { return security_.get(); }

 private:
  std::vector<uint8_t> alpn_list_;
  settings settings_;
  std::unique_ptr<tls_stub::security_config> security_;
  const tls_stub::credential_config* credentials_ = nullptr;
};

enum class connection_event_type : uint32_t {
  connected = 0,
  shutdown_initiated_by_transport = 1,
  shutdown_initiated_by_peer = 2,
  shutdown_complete = 3,
  local_address_changed = 4,
  peer_address_changed = 5,
  peer_stream_started = 6,
  peer_certificate_received = 15,
};

struct connection_event {
  connection_event_type type = connection_event_type::connected;
  status_t status = 0;            // shutdown by transport
  uint64_t error_code = 0;        // shutdown by transport or peer
  bool session_resumed = false;   // connected
  bool handshake_completed = false;  // shutdown complete
  bool app_close_in_progress = false;  // shutdown complete
  address_type address;           // address changes
  std::shared_ptr<stream> peer_stream;  // peer stream started: take it by setting its handler
};

using connection_handler = std::function<status_t(connection&, connection_event&)>;

// What the engine knows of a connection's path. Counters that ngtcp2 does not keep (lost,
// reordered and dropped packets) read 0.
struct connection_statistics {
  uint32_t rtt_us = 0;       // smoothed
  uint32_t min_rtt_us = 0;
  uint32_t max_rtt_us = 0;   // largest sample seen
  uint32_t congestion_events = 0;
  uint64_t congestion_window = 0;
  uint64_t bytes_in_flight = 0;
  uint64_t lost_packets = 0;
  uint64_t dropped_packets = 0;
  uint64_t reordered_packets = 0;
};

// How long a stream, and the connection under it, could not send what it had, in microseconds,
// since the stream started. Blocked by congestion: data waiting while the congestion window was
// full; by pacing: waiting for the next paced send time; by flow control: the peer's credit used
// up (connection-wide or the stream's own); by the application: the stream started and nothing
// queued. What the engine cannot tell apart (scheduling among streams, the anti-amplification
// limit, the peer's stream-count limit) reads 0.
struct stream_statistics {
  uint64_t conn_blocked_by_scheduling_us = 0;
  uint64_t conn_blocked_by_pacing_us = 0;
  uint64_t conn_blocked_by_amplification_prot_us = 0;
  uint64_t conn_blocked_by_congestion_control_us = 0;
  uint64_t conn_blocked_by_flow_control_us = 0;
  uint64_t stream_blocked_by_id_flow_control_us = 0;
  uint64_t stream_blocked_by_flow_control_us = 0;
  uint64_t stream_blocked_by_app_us = 0;
};

constexpr uint32_t scheduling_fifo = 0;
constexpr uint32_t scheduling_round_robin = 1;

class connection : public std::enable_shared_from_this<connection> {
 public:
  // A client connection, not started.
  static status_t open(registration& owner, connection_handler handler,
                       std::shared_ptr<connection>& out);
  ~connection();

  void set_callback_handler(connection_handler handler);
  // Accepted connections: the configuration whose ALPN list and settings apply.
  status_t set_configuration(const std::shared_ptr<configuration>& config);
  // Client connections, before start: the local address to bind (port 0: any port).
  status_t set_local_address(const address_type& address);
  // The connection's own settings: the present disconnect time-out (how long sent data may stay
  // unacknowledged before the connection is given up, status 110) and send buffering (carried;
  // the engine references the caller's bytes either way). Other fields are ignored.
  status_t set_settings(const settings& values);
  // scheduling_fifo: streams are written in the order they were opened, each until it has
  // nothing left or is blocked; scheduling_round_robin: one packet per stream in turn.
  status_t set_stream_scheduling(uint32_t scheme);
  status_t get_statistics(connection_statistics& out);
  // Resolves server_name (an address text or a host name) and starts the handshake. family 0
  // takes whichever family the name gives.
  status_t start(const std::shared_ptr<configuration>& config, uint16_t family,
                 const std::string& server_name, uint16_t port);
  // Closes with this application error code; returns at once. shutdown_complete follows.
  void shutdown(uint64_t error_code);
  // Ends the connection at once (silently when it is still open), delivers shutdown_complete
  // when it has not been delivered, and drops the handler. Waits for the worker unless called
  // on it.
  void close();
  // The same without delivering anything and without waiting: done runs (on the worker, or here
  // once the worker has stopped) after the handler has been dropped.
  void release(std::function<void()> done);

  status_t get_local_address(address_type& out);
  status_t get_remote_address(address_type& out);
  // The negotiated protocol without its length byte: 1 when none, 75 with length set when
  // length is too small.
  status_t get_negotiated_alpn(uint32_t* length, void* buffer);
  bool is_server() const { return server_; }

  struct impl;

 private:
  friend class listener;
  friend class stream;
  friend struct server_socket;
  connection() = default;
  std::unique_ptr<impl> impl_;
  bool server_ = false;
};

enum class stream_event_type : uint32_t {
  start_complete = 0,
  receive = 1,
  send_complete = 2,
  peer_send_shutdown = 3,
  peer_send_aborted = 4,
  peer_receive_aborted = 5,
  send_shutdown_complete = 6,
  shutdown_complete = 7,
};

struct stream_event {
  stream_event_type type = stream_event_type::receive;
  const buffer* buffers = nullptr;  // receive
  uint32_t buffer_count = 0;
  uint64_t total_length = 0;
  void* client_context = nullptr;  // send complete
  bool canceled = false;           // send complete
};

using stream_handler = std::function<status_t(stream&, stream_event&)>;

// One bidirectional stream. Sends reference the caller's bytes until their send_complete, which
// comes when the peer has acknowledged every byte (or with canceled set when the stream or the
// connection goes first). Received bytes are handed over once, in order, and count as consumed:
// the peer's flow credit grows by them at once.
class stream : public std::enable_shared_from_this<stream> {
 public:
  // A local stream on the connection, not started.
  static status_t open(connection& on, stream_handler handler, std::shared_ptr<stream>& out);
  ~stream();
  // Opens the stream on the wire; fails while the handshake is not complete or the peer allows no
  // further stream.
  status_t start();
  void set_callback_handler(stream_handler handler);
  // Queues the buffers; from a thread other than the worker the call is carried over without
  // waiting, and a stream that ended meanwhile completes the send as canceled.
  // keep is held until the send has reached the worker (a caller's hold on the stream that must
  // outlive the carried-over call).
  status_t send(const buffer* buffers, uint32_t count, void* client_context,
                std::shared_ptr<void> keep = nullptr);
  // Ends the sending direction after the queued bytes; send_shutdown_complete follows their
  // acknowledgement. Does not wait for the worker.
  void shutdown();
  // Aborts the stream when it is still open: sends not yet acknowledged complete as canceled
  // (through the handler, before this returns), then the handler is dropped.
  void close();
  // The same without waiting: done runs after the handler has been dropped.
  void release(std::function<void()> done);
  int64_t id() const;
  // 1 (invalid state) before the stream has started and once it has closed.
  status_t get_statistics(stream_statistics& out);

  // Engine internals (the worker's callbacks build peer streams).
  void close_on_worker();
  struct impl;
  stream() = default;
  std::unique_ptr<impl> impl_;
};

enum class listener_event_type : uint32_t { new_connection = 0, stop_complete = 1 };

struct new_connection_info {
  address_type local_address;
  address_type remote_address;
  std::string server_name;
  std::string negotiated_alpn;
};

struct listener_event {
  listener_event_type type = listener_event_type::new_connection;
  const new_connection_info* info = nullptr;
  std::shared_ptr<connection> new_connection;  // the handler sets its configuration and handler
};

using listener_handler = std::function<status_t(listener&, listener_event&)>;

class listener : public std::enable_shared_from_this<listener> {
 public:
  static status_t open(registration& owner, listener_handler handler,
                       std::shared_ptr<listener>& out);
  ~listener();
  // Binds the UDP address and accepts handshakes whose ALPN list shares an entry with alpn.
  // 98 when the address is taken.
  status_t start(const buffer* alpn, uint32_t alpn_count, const address_type& address);
  // Stops accepting; connections already accepted live on until they are closed.
  void stop();
  status_t get_local_address(address_type& out);

  struct impl;

 private:
  friend struct connection::impl;
  friend struct server_socket;
  listener() = default;
  std::unique_ptr<impl> impl_;
};

// Wire form of an ALPN list.
std::vector<uint8_t> alpn_wire_list(const buffer* alpn, uint32_t count);

}  // namespace vlm_quic::engine
