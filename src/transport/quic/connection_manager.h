// The process's QUIC connections, shared between streams: every stream this process sends on is
// opened on a connection taken from the manager, and streams to the same peer with equal options
// share one connection. The manager also keeps every connection the listener accepts, and hands
// the peer streams of all its connections to one handler.
//
// A managed client connection goes connecting -> connected -> closed (or connecting -> closed);
// an accepted one starts connected. It is shut down when its last stream is released (client
// connections only), by the peer or the transport, or when the manager goes; it leaves the list
// when it reports itself closed.
//
// Threads: get_connection runs on the caller's thread and may wait for a new connection to
// connect; the connections' callbacks run on the engine's worker. Lock order: list_mutex is never
// held while a connection is opened, waited on, shut down or closed, and a state mutex is never
// taken under list_mutex. handler_mutex is held while the new-stream handler runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/quic/connection.h"
#include "transport/quic/stream.h"

namespace vlm_quic {

namespace details::ex {

class connection_manager_type {
 public:
  using new_stream_handler_type = std::function<void(vlm_quic::stream_type&)>;

  explicit connection_manager_type(library_context& library);
  ~connection_manager_type();
  connection_manager_type(const connection_manager_type&) = delete;
  connection_manager_type& operator=(const connection_manager_type&) = delete;

  // An unopened local stream on a connection for these options: an existing one that may be
  // shared, else (when the remote port is not 0) a new one, waited for until it has connected.
  // Null when there is none.
  std::unique_ptr<details::stream_type> get_connection(const connection_options_type& options);
  // Keeps an accepted connection (taken out of the handle) and opens it.
  void reference_stream(vlm_quic::connection_type& connection);
  bool set_new_stream_handler(new_stream_handler_type handler);
  bool clear_new_stream_handler();

  // How many connections the manager holds (for tests and figures).
  size_t connection_count();

  // Whether a connection whose current options are candidate may carry a stream wanted with these
  // options: equal encrypt, send buffering, scheduling and disconnect time-out; the same local host
  // unless either is unspecified (ports ignored); the same remote host, and the same remote port
  // unless the wanted one is 0.
  static bool can_share(const connection_options_type& wanted,
                        const connection_options_type& candidate);

  struct managed_connection_type {
    vlm_quic::connection_type connection;
    std::mutex state_mutex;
    std::condition_variable state_changed;
    uint32_t state = 0;  // 0 connecting, 1 connected, 2 closed
    int32_t stream_count = 0;  // guarded by the manager's list_mutex

    void set_state(uint32_t value);
    uint32_t get_state();
    uint32_t wait_connected();
    int32_t add_streams(int32_t n) { return stream_count += n; }
  };

 private:
  using managed_ptr = std::shared_ptr<managed_connection_type>;

  void on_connected(const managed_ptr& managed);
  void on_closed(const managed_ptr& managed);
  void on_new_stream(vlm_quic::stream_type& stream);
  void release_stream(const managed_ptr& managed);
  void remove(const managed_ptr& managed);

  library_context& library_;
  std::recursive_mutex handler_mutex_;
  new_stream_handler_type new_stream_handler_;
  std::mutex list_mutex_;  // before a managed connection's state_mutex, never the other way
  std::vector<managed_ptr> connections_;
};

}  // namespace details::ex

// Owning handle of one manager.
class connection_manager_type {
 public:
  connection_manager_type() = default;
  // A new manager when the library handle holds a context; empty otherwise.
  explicit connection_manager_type(const library_handle& library);
  connection_manager_type(connection_manager_type&&) noexcept = default;
  connection_manager_type& operator=(connection_manager_type&&) noexcept = default;

  bool set_new_stream_handler(details::ex::connection_manager_type::new_stream_handler_type h) {
    return impl_ && impl_->set_new_stream_handler(std::move(h));
  }
  bool clear_new_stream_handler() { return impl_ && impl_->clear_new_stream_handler(); }
  void reference_stream(vlm_quic::connection_type& connection) {
    if (impl_) impl_->reference_stream(connection);
  }
  bool is_open() const { return impl_ != nullptr; }
  bool operator!() const { return !impl_; }
  details::ex::connection_manager_type* get() const { return impl_.get(); }

 private:
  std::unique_ptr<details::ex::connection_manager_type> impl_;
};

}  // namespace vlm_quic
