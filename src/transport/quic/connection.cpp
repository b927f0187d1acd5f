/*
 * Wraps one engine connection behind a handle. open() fills the handle either by adopting an
 * accepted connection given at construction or by opening a new client connection. The engine
 * calls back through on_event, which keeps the options record current (local port, addresses,
 * negotiated ALPN), records why the connection closes, offers peer streams to the owner and, when
 * shutdown completes, clears the handle and the callbacks. owner_ serialises open, close and the
 * callbacks, while options_mutex_ guards only the options record, which readers copy out. close()
 * starts a shutdown and then waits on released_ with owner_ dropped.
 */
#include "transport/quic/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/logger.h"
#include "core/unload_hook.h"
#include "transport/quic/stream.h"

namespace vlm_quic {

namespace details {

namespace {

using Processing::ZAV::Config::log_level;

Processing::ZAV::Config::logger& quic_log() {
  // Never destroyed at exit (an unload frees it): connections may log while static objects are torn
  // down at exit.
  static const auto* const logger = Processing::ZAV::Plugins::Lib::keep_until_unload(
      new std::shared_ptr<Processing::ZAV::Config::logger>(
          Processing::ZAV::Config::get_logger("quic")));
  return **logger;
}

// The address of the interface that reaches remote, with the given port: a connected datagram
// socket tells it.
bool interface_address_towards(const address_type& remote, uint16_t port, address_type& out) {
  // Nothing is sent: connecting a datagram socket only picks a route, and getsockname then reads
  // the interface address the system chose. Any remote that is not IPv6 gets an IPv4 socket.
  const int fd = ::socket(remote.is_ipv6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = true;
  if (remote.is_ipv4() || remote.is_ipv6())
    ok = ::connect(fd, remote.data(), remote.is_ipv4() ? sizeof(sockaddr_in)
                                                       : sizeof(sockaddr_in6)) == 0;
  sockaddr_in6 local{};
  socklen_t length = sizeof local;
  if (ok) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  if (!ok) return false;
  out = address_type();
  // sockaddr_in6 holds either family, and the length getsockname returned tells which one was
  // filled.
  out.assign(reinterpret_cast<const sockaddr*>(&local),
             length == sizeof(sockaddr_in6) ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  out.set_port(port);
  return true;
}

// Send buffering is always set. The disconnect time-out is set only when asked for and non-zero,
// so 0 leaves the engine's default. update_options passes false, so a live change never sends the
// time-out again.
engine::settings settings_of(const connection_options_type& options, bool with_timeout) {
  engine::settings values;
  values.is_set_flags = engine::setting_send_buffering;
  values.send_buffering_enabled = options.send_buffering();
  if (with_timeout && options.disconnect_timeout() != 0) {
    values.is_set_flags |= engine::setting_disconnect_timeout;
    values.disconnect_timeout_ms = options.disconnect_timeout();
  }
  return values;
}

}  // namespace

connection_type::connection_type(library_context& context, const connection_options_type& options)
    : options_(options), context_(context) {}

connection_type::connection_type(library_context& context,
                                 std::shared_ptr<engine::connection> accepted,
                                 const connection_options_type& options)
    : adopted_handle_(std::move(accepted)), options_(options), context_(context) {}

connection_type::~connection_type() {
  close();
  // A connection never opened still holds the engine's accepted connection: it was refused.
  adopted_handle_.reset();
}

std::shared_ptr<engine::connection> connection_type::adopt(
    std::shared_ptr<engine::connection> connection) {
  // The engine's release silences the connection first: nothing calls this object back after it.
  return make_engine_handle(std::move(connection), released_);
}

bool connection_type::apply_open_settings(engine::connection& connection) {
  // 1-RTT packets always carry their integrity tags; encrypt false asks for nothing here.
  const auto options = this->options();
  return !engine::failed(connection.set_settings(settings_of(options, true))) &&
         !engine::failed(connection.set_stream_scheduling(options.scheduling()));
}

bool connection_type::open_accepted(const std::shared_ptr<engine::connection>& snapshot) {
  auto& c = *snapshot;
  // Any failure returns false, and open() then clears the handle.
  if (engine::failed(c.set_configuration(context_.server_configuration()))) return false;
  if (!apply_open_settings(c)) return false;
  c.set_callback_handler(
      [this](engine::connection&, engine::connection_event& event) { return on_event(event); });
  return true;
}

bool connection_type::open_client(const std::shared_ptr<engine::connection>& snapshot) {
  auto& c = *snapshot;
  if (!apply_open_settings(c)) return false;
  const auto options = this->options();
  const address_type& local = options.local_address();
  if (!(local.is_any() && local.port() == 0)) {
    address_type bind_to = local;
    if (local.is_any() &&
        !interface_address_towards(options.remote_address(), local.port(), bind_to))
      return false;
    if (engine::failed(c.set_local_address(bind_to))) return false;
  }
  const address_type& remote = options.remote_address();
  // The remote host goes to the engine as text, with the family left unspecified.
  return !engine::failed(
      c.start(context_.client_configuration(), AF_UNSPEC, remote.host_text(), remote.port()));
}

bool connection_type::open(connected_callback on_connected, closed_callback on_closed,
                           new_stream_callback on_new_stream) {
  std::lock_guard own(owner_);
  // A connection that is already open keeps its handle and only takes the new callbacks. Otherwise
  // the accepted connection is adopted, or a client connection is created when a registration
  // exists.
  auto snapshot = handle_.snapshot();
  if (!snapshot) {
    bool opened = false;
    if (adopted_handle_) {
      handle_.reset(adopt(std::move(adopted_handle_)));
      snapshot = handle_.snapshot();
      opened = open_accepted(snapshot);
    } else if (context_.registration()) {
      std::shared_ptr<engine::connection> made;
      if (!engine::failed(engine::connection::open(
              *context_.registration(),
              [this](engine::connection&, engine::connection_event& event) {
                return on_event(event);
              },
              made))) {
        handle_.reset(adopt(std::move(made)));
        snapshot = handle_.snapshot();
        opened = open_client(snapshot);
      }
    }
    if (!opened) {
      snapshot.reset();
      handle_.clear();
      return false;
    }
  }
  // Swapping hands the previous callbacks back in the parameters, which are destroyed after the
  // lock guard has released owner_.
  std::swap(on_connected_, on_connected);
  std::swap(on_closed_, on_closed);
  std::swap(on_new_stream_, on_new_stream);
  return true;
}

bool connection_type::close() {
  if (owner_.held_by_this_thread() != 0) {
    // Inside one of this connection's own callbacks: the shutdown-complete event that close waits
    // for would have to run on this very thread.
    quic_log().log(log_level::warning,
                   "QUIC connection closed from its own callback: shutting down without waiting");
    shutdown();
    return true;
  }
  // owner_ is dropped while waiting because the shutdown-complete event takes owner_ itself.
  std::unique_lock own(owner_);
  if (auto snapshot = handle_.snapshot()) snapshot->shutdown(0);
  own.unlock();
  released_.wait_all_closed();
  own.lock();
  return true;
}

// Takes no lock and does not wait, so close() can call it from inside a callback that already
// holds owner_.
bool connection_type::shutdown() {
  if (auto snapshot = handle_.snapshot()) snapshot->shutdown(0);
  return true;
}

bool connection_type::update_options(const connection_options_type& changed) {
  auto snapshot = handle_.snapshot();
  bool ok = true;
  // Only the fields that changed are copied into options_. The copy is kept even when there is no
  // handle, and open() reads it later.
  std::unique_lock lock(options_mutex_);
  const bool buffering = changed.send_buffering() != options_.send_buffering();
  const bool scheduling = changed.scheduling() != options_.scheduling();
  if (buffering) options_.set_send_buffering(changed.send_buffering());
  if (scheduling) options_.set_scheduling(changed.scheduling());
  const auto current = options_;
  lock.unlock();
  if (buffering && snapshot)
    ok = !engine::failed(snapshot->set_settings(settings_of(current, false)));
  // ok is false when either engine call fails. Putting "&& ok" after the call keeps the scheduling
  // call from being skipped when the buffering call failed.
  if (scheduling && snapshot)
    ok = !engine::failed(snapshot->set_stream_scheduling(current.scheduling())) && ok;
  return ok;
}

bool connection_type::statistics(connection_statistics_type& out) {
  auto snapshot = handle_.snapshot();
  engine::connection_statistics figures;
  if (!snapshot || engine::failed(snapshot->get_statistics(figures))) return false;
  out = connection_statistics_type{};
  out.rtt = figures.rtt_us;
  out.min_rtt = figures.min_rtt_us;
  out.max_rtt = figures.max_rtt_us;
  out.lost_packets = figures.lost_packets;
  out.congestion_events = figures.congestion_events;
  // Clamped to 32 bits: a window of 5,000,000,000 is reported as 4,294,967,295.
  out.congestion_window = static_cast<uint32_t>(std::min<uint64_t>(figures.congestion_window,
                                                                   UINT32_MAX));
  out.dropped_packets = figures.dropped_packets;
  out.reordered_packets = figures.reordered_packets;
  return true;
}

bool connection_type::remote_address(address_type& out) const {
  auto snapshot = handle_.snapshot();
  return snapshot && !engine::failed(snapshot->get_remote_address(out));
}

connection_options_type connection_type::options() const {
  std::lock_guard lock(options_mutex_);
  return options_;
}

void connection_type::on_connected_event() {
  std::lock_guard own(owner_);
  auto snapshot = handle_.snapshot();
  if (snapshot) {
    // When the local port was 0, the port the engine picked is written into the options.
    bool port_unknown;
    {
      std::lock_guard lock(options_mutex_);
      port_unknown = options_.local_address().port() == 0;
    }
    address_type local;
    if (port_unknown && !engine::failed(snapshot->get_local_address(local))) {
      std::lock_guard lock(options_mutex_);
      options_.local_address().set_port(local.port());
    }
    // The ALPN is first read into 256 bytes. If the buffer is too small, length returns the size
    // needed and a second read fills the resized buffer. Any failure stores an empty name.
    std::vector<char> name(256);
    uint32_t length = static_cast<uint32_t>(name.size());
    engine::status_t status = snapshot->get_negotiated_alpn(&length, name.data());
    if (status == engine::status_buffer_too_small) {
      name.resize(length);
      status = snapshot->get_negotiated_alpn(&length, name.data());
    }
    const std::string negotiated =
        engine::failed(status) ? std::string() : std::string(name.data(), length);
    std::lock_guard lock(options_mutex_);
    options_.set_negotiated_alpn(negotiated);
  }
  // Runs with owner_ held, which is how close() tells that it was called from inside this
  // callback.
  if (on_connected_) on_connected_();
}

engine::status_t connection_type::on_event(engine::connection_event& event) {
  using type = engine::connection_event_type;
  switch (event.type) {
    case type::connected:
      on_connected_event();
      return engine::status_success;
    case type::shutdown_initiated_by_transport:
      // Keeps the status, error code and origin (1 transport, 2 peer) for on_closed_. A shutdown
      // started by the peer carries no status.
      closed_reason_ = {event.status, event.error_code, 1};
      return engine::status_success;
    case type::shutdown_initiated_by_peer:
      closed_reason_ = {0, event.error_code, 2};
      return engine::status_success;
    case type::shutdown_complete: {
      // on_closed_ runs under owner_. The handle is cleared so a later open() starts afresh. The
      // callbacks are moved into locals, so they are destroyed after the unlock and their captured
      // state is released outside owner_.
      std::unique_lock own(owner_);
      if (on_closed_) on_closed_(closed_reason_);
      closed_reason_ = {};
      handle_.clear();
      auto connected = std::move(on_connected_);
      auto closed = std::move(on_closed_);
      auto new_stream = std::move(on_new_stream_);
      on_connected_ = nullptr;
      on_closed_ = nullptr;
      on_new_stream_ = nullptr;
      own.unlock();
      return engine::status_success;
    }
    case type::local_address_changed: {
      std::lock_guard lock(options_mutex_);
      options_.set_local_address(event.address);
      return engine::status_success;
    }
    case type::peer_address_changed: {
      std::lock_guard lock(options_mutex_);
      options_.set_remote_address(event.address);
      return engine::status_success;
    }
    case type::peer_stream_started: {
      std::lock_guard own(owner_);
      // The peer's stream is wrapped and offered to the owner's callback with owner_ held.
      vlm_quic::stream_type offered(
          std::make_unique<details::stream_type>(*this, event.peer_stream, nullptr));
      if (on_new_stream_) on_new_stream_(offered);
      return offered.is_open() ? engine::status_connection_refused : engine::status_success;
    }
    case type::peer_certificate_received:
      // Replaced on each certificate event, built from the library context.
      peer_credentials_ =
          vlm_quic::credentials_type(std::unique_ptr<details::credentials_type>(
              details::credentials_type::from_peer(context_)));
      return engine::status_success;
  }
  return engine::status_success;
}

}  // namespace details

connection_type::connection_type(const library_handle& library,
                                 const connection_options_type& options) {
  // An empty library handle leaves impl_ null.
  if (library) impl_ = std::make_unique<details::connection_type>(*library, options);
}

}  // namespace vlm_quic
