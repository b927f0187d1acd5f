// One QUIC connection of the wrapper. details::connection_type owns one engine connection and
// turns its events into three callbacks: connected, closed (with the reason) and a new peer
// stream. A connection is either started by this process towards a peer (a client connection,
// made by the connection manager) or accepted by a listener, which hands it over not yet opened.
//
// Calling order: construct, open (false: nothing was started and no callback will come), use,
// close or destroy. close and the destructor wait until the engine has reported the shutdown
// complete and let go of the connection; called from inside one of this connection's own
// callbacks, close only asks for the shutdown and returns (the destructor must not run there).
//
// Threads: callbacks run on the engine's "quic_worker" thread, one at a time, under the owner
// mutex, which open and close also take; a callback may call open, options, statistics, shutdown
// and update_options on its own connection. shutdown, statistics, update_options and options may
// be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "transport/quic/address.h"
#include "transport/quic/engine.h"
#include "transport/quic/handle_holder.h"
#include "transport/quic/library_context.h"

namespace vlm_quic {

class stream_type;
class connection_type;

// Path figures of a connection. Lost, dropped and reordered packets and congestion events are
// not all kept by the engine: what it does not count reads 0.
struct connection_statistics_type {
  uint32_t rtt = 0;  // microseconds
  uint32_t min_rtt = 0;
  uint32_t max_rtt = 0;
  uint64_t lost_packets = 0;
  uint32_t congestion_events = 0;
  uint32_t congestion_window = 0;  // bytes
  uint64_t dropped_packets = 0;
  uint64_t reordered_packets = 0;
};

namespace details {

class stream_type;

class connection_type {
 public:
  struct closed_reason_type {
    uint64_t status = 0;      // the transport's status when it ended the connection
    uint64_t error_code = 0;  // QUIC error code
    uint32_t kind = 0;        // 0 ended by this side, 1 by the transport, 2 by the peer
  };
  using connected_callback = std::function<void()>;
  using closed_callback = std::function<void(const closed_reason_type&)>;
  using new_stream_callback = std::function<void(vlm_quic::stream_type&)>;

  // A client connection; nothing is opened.
  connection_type(library_context& context, const connection_options_type& options);
  // An accepted connection, adopted by open.
  connection_type(library_context& context, std::shared_ptr<engine::connection> accepted,
                  const connection_options_type& options);
  ~connection_type();
  connection_type(const connection_type&) = delete;
  connection_type& operator=(const connection_type&) = delete;

  bool open(connected_callback on_connected, closed_callback on_closed,
            new_stream_callback on_new_stream);
  bool close();
  bool shutdown();
  bool update_options(const connection_options_type& options);
  bool statistics(connection_statistics_type& out);
  connection_options_type options() const;
  // The peer's address as the engine holds it now (it follows the packets the engine accepted);
  // false when the connection is not open.
  bool remote_address(address_type& out) const;
  const vlm_quic::credentials_type& peer_credentials() const { return peer_credentials_; }
  library_context& context() const { return context_; }

  // Streams open on a snapshot of the engine connection.
  std::shared_ptr<engine::connection> snapshot() const { return handle_.snapshot(); }

 private:
  engine::status_t on_event(engine::connection_event& event);
  bool open_accepted(const std::shared_ptr<engine::connection>& snapshot);
  bool open_client(const std::shared_ptr<engine::connection>& snapshot);
  bool apply_open_settings(engine::connection& connection);
  std::shared_ptr<engine::connection> adopt(std::shared_ptr<engine::connection> connection);
  void on_connected_event();

  owner_mutex_type owner_;
  connected_callback on_connected_;
  closed_callback on_closed_;
  new_stream_callback on_new_stream_;
  closed_reason_type closed_reason_;
  release_signal_type released_;
  handle_holder_type<engine::connection> handle_;
  std::shared_ptr<engine::connection> adopted_handle_;
  vlm_quic::credentials_type peer_credentials_;
  mutable std::mutex options_mutex_;  // events update the options while others read them
  connection_options_type options_;
  library_context& context_;
};

}  // namespace details

// Owning handle of one connection; moves, cannot be copied.
class connection_type {
 public:
  using closed_reason_type = details::connection_type::closed_reason_type;

  connection_type() = default;
  explicit connection_type(std::unique_ptr<details::connection_type> impl)
      : impl_(std::move(impl)) {}
  // A new client connection when the library handle holds a context; empty otherwise.
  connection_type(const library_handle& library, const connection_options_type& options);
  connection_type(connection_type&&) noexcept = default;
  connection_type& operator=(connection_type&&) noexcept = default;
  ~connection_type() = default;

  bool open(details::connection_type::connected_callback on_connected,
            details::connection_type::closed_callback on_closed,
            details::connection_type::new_stream_callback on_new_stream) {
    return impl_ && impl_->open(std::move(on_connected), std::move(on_closed),
                                std::move(on_new_stream));
  }
  bool close() { return impl_ && impl_->close(); }
  bool shutdown() { return impl_ && impl_->shutdown(); }
  bool update_options(const connection_options_type& options) {
    return impl_ && impl_->update_options(options);
  }
  bool statistics(connection_statistics_type& out) { return impl_ && impl_->statistics(out); }
  connection_options_type options() const {
    return impl_ ? impl_->options() : connection_options_type::defaults();
  }
  bool is_open() const { return impl_ != nullptr; }
  bool operator!() const { return !impl_; }

  const vlm_quic::credentials_type& server_credentials() const {
    return impl_ ? impl_->context().server_credentials() : no_credentials_;
  }
  const vlm_quic::credentials_type& client_credentials() const {
    return impl_ ? impl_->context().client_credentials() : no_credentials_;
  }
  const vlm_quic::credentials_type& peer_credentials() const {
    return impl_ ? impl_->peer_credentials() : no_credentials_;
  }

  details::connection_type* get() const { return impl_.get(); }
  std::unique_ptr<details::connection_type> release() { return std::move(impl_); }

 private:
  std::unique_ptr<details::connection_type> impl_;
  vlm_quic::credentials_type no_credentials_;
};

}  // namespace vlm_quic
