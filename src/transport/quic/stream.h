// One bidirectional QUIC stream of the wrapper. details::stream_type owns one engine stream,
// sends lists of byte buffers with one completion per send (the bytes are referenced, not copied,
// until the completion), hands received bytes to on_data, which says how many it consumed, and
// reports the end of its sending direction through on_closed.
//
// A stream is either opened here on a connection (the connection manager hands one out) or started
// by the peer, in which case the connection offers it, not yet opened, to its on_new_stream
// callback, which must open it there.
//
// Calling order: construct, open, send / shutdown, close or destroy. close waits until the sending
// direction has shut down (the peer acknowledged everything sent); called from inside one of the
// stream's own callbacks it lets go of the engine stream at once instead and returns.
//
// Threads: callbacks run on the engine's "quic_worker" thread under the owner mutex, one at a time;
// send and shutdown may be called from any thread and never wait for the worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "transport/quic/connection.h"

namespace vlm_quic {

class connection_manager_type;

// How long the stream, and its connection since the stream started, could not send, in
// microseconds (what each figure counts: engine::stream_statistics). statistics answers false for
// a stream that is not open, has not started or has closed (at either end, or with its connection).
using stream_statistics_type = engine::stream_statistics;

namespace details {

// One send: the completion and the caller's buffers, alive until the completion has run.
struct send_context_type {
  std::function<void(bool)> completion;
  std::vector<engine::buffer> buffers;
};

class stream_type {
 public:
  using closed_callback = std::function<void()>;
  using data_callback = std::function<uint32_t(const uint8_t*, uint32_t)>;
  using release_callback = std::function<void()>;

  // A local stream on the connection; nothing is opened.
  stream_type(connection_type& connection, release_callback release);
  // A stream the peer started, adopted by open.
  stream_type(connection_type& connection, std::shared_ptr<engine::stream> peer,
              release_callback release);
  ~stream_type();
  stream_type(const stream_type&) = delete;
  stream_type& operator=(const stream_type&) = delete;

  bool open(closed_callback on_closed, data_callback on_data);
  // True when the send was taken: the completion then runs exactly once, with true when the peer
  // acknowledged every byte. False when not: the completion has then already run with false.
  bool send(uint32_t count, const void* const* pointers, const uint32_t* lengths,
            std::function<void(bool)> completion);
  bool close();
  // Lets go of the stream without waiting for the peer: both directions are reset, sends not yet
  // acknowledged complete with false, and no callback runs once this returns (on_closed is not
  // called). For a side that receives only, where close would wait for the peer to acknowledge
  // the end of a direction that never carried anything, and so for as long as a peer that
  // vanished takes to time out.
  bool abort();
  bool shutdown();
  bool statistics(stream_statistics_type& out);
  connection_options_type options() const { return connection_.options(); }
  // The address of the peer at the other end of the stream's connection.
  bool remote_address(address_type& out) const { return connection_.remote_address(out); }

 private:
  engine::status_t on_event(engine::stream_event& event);
  void on_receive(const engine::stream_event& event);
  std::shared_ptr<engine::stream> adopt(std::shared_ptr<engine::stream> stream);
  // Takes the callbacks out under the owner lock and destroys them once it is released: what they
  // hold may be the last hold on this stream.
  void drop_callbacks(std::unique_lock<owner_mutex_type>& own);

  owner_mutex_type owner_;
  closed_callback on_closed_;
  data_callback on_data_;
  release_signal_type released_;
  handle_holder_type<engine::stream> handle_;
  std::shared_ptr<engine::stream> adopted_handle_;
  connection_type& connection_;
  release_callback release_;
};

}  // namespace details

// Owning handle of one stream; moves, cannot be copied.
class stream_type {
 public:
  stream_type() = default;
  explicit stream_type(std::unique_ptr<details::stream_type> impl) : impl_(std::move(impl)) {}
  // A new local stream on the connection (no release); empty for an empty connection handle.
  explicit stream_type(connection_type& connection);
  // The stream the manager hands out for these options (it may wait for a new connection to
  // connect); empty when there is none.
  stream_type(connection_manager_type& manager, const connection_options_type& options);
  stream_type(stream_type&&) noexcept = default;
  stream_type& operator=(stream_type&& other) noexcept {
    if (this != &other) impl_ = std::move(other.impl_);
    return *this;
  }
  ~stream_type() = default;

  bool open(details::stream_type::closed_callback on_closed,
            details::stream_type::data_callback on_data) {
    return impl_ && impl_->open(std::move(on_closed), std::move(on_data));
  }
  bool send(uint32_t count, const void* const* pointers, const uint32_t* lengths,
            std::function<void(bool)> completion) {
    if (!impl_) {
      if (completion) completion(false);
      return false;
    }
    return impl_->send(count, pointers, lengths, std::move(completion));
  }
  bool close() { return impl_ && impl_->close(); }
  bool abort() { return impl_ && impl_->abort(); }
  bool shutdown() { return impl_ && impl_->shutdown(); }
  bool statistics(stream_statistics_type& out) { return impl_ && impl_->statistics(out); }
  bool is_open() const { return impl_ != nullptr; }
  bool operator!() const { return !impl_; }
  connection_options_type options() const {
    return impl_ ? impl_->options() : connection_options_type::defaults();
  }
  bool remote_address(address_type& out) const { return impl_ && impl_->remote_address(out); }

  details::stream_type* get() const { return impl_.get(); }

 private:
  std::unique_ptr<details::stream_type> impl_;
};

}  // namespace vlm_quic
