// The wrapper's QUIC listener: listens on a UDP address with the library context's protocol list
// and server configuration, tells an address already in use apart from other failures, learns the
// port it bound, and offers every incoming connection, not yet opened, to a callback. A connection
// the callback does not take (or that arrives while there is no callback) is refused.
//
// Calling order: construct, start (false leaves it as constructed: change the address and start
// again, or destroy it), stop or destroy. start on a started listener only replaces the callback.
//
// Threads: new connections are offered on the engine's worker under the listener's mutex, which
// start also holds, so no connection meets a half-installed callback. The taker must open the
// connection inside the callback (the connection manager's reference_stream does).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "transport/quic/address.h"
#include "transport/quic/connection.h"
#include "transport/quic/connection_manager.h"
#include "transport/quic/library_context.h"

namespace vlm_quic {

class listener_options_type {
 public:
  const vlm_quic::address_type& address() const { return address_; }
  vlm_quic::address_type& address() { return address_; }
  void set_address(const vlm_quic::address_type& a) { address_ = a; }
  // Copied into the encrypt option of every accepted connection.
  bool encrypt() const { return encrypt_; }
  void set_encrypt(bool v) { encrypt_ = v; }

  static const listener_options_type& defaults();

 private:
  vlm_quic::address_type address_;
  bool encrypt_ = true;
};

namespace details {

class listener_type {
 public:
  using new_connection_callback = std::function<void(vlm_quic::connection_type&)>;

  listener_type(library_context& context, const listener_options_type& options);
  ~listener_type();
  listener_type(const listener_type&) = delete;
  listener_type& operator=(const listener_type&) = delete;

  // address_in_use, when given, is written only when listening fails: true when the address was
  // taken, false for any other failure.
  bool start(new_connection_callback on_new_connection, bool* address_in_use = nullptr);
  // Hands every new connection to the manager (which opens it); false for an empty manager.
  bool start(vlm_quic::connection_manager_type& manager, bool* address_in_use = nullptr);
  bool stop();
  // After a successful start, the address holds the bound port.
  listener_options_type options() const;

 private:
  engine::status_t on_event(engine::listener_event& event);

  listener_options_type options_;
  mutable std::recursive_mutex mutex_;
  new_connection_callback on_new_connection_;
  std::shared_ptr<engine::listener> handle_;
  library_context& context_;
};

}  // namespace details

// Owning handle of one listener.
class listener_type {
 public:
  listener_type() = default;
  // A new listener when the library handle holds a context; empty otherwise.
  listener_type(const library_handle& library, const listener_options_type& options);
  listener_type(listener_type&&) noexcept = default;
  listener_type& operator=(listener_type&&) noexcept = default;

  bool start(details::listener_type::new_connection_callback on_new_connection,
             bool* address_in_use = nullptr) {
    return impl_ && impl_->start(std::move(on_new_connection), address_in_use);
  }
  bool start(vlm_quic::connection_manager_type& manager, bool* address_in_use = nullptr) {
    return impl_ && impl_->start(manager, address_in_use);
  }
  bool stop() { return impl_ && impl_->stop(); }
  listener_options_type options() const {
    return impl_ ? impl_->options() : listener_options_type::defaults();
  }
  bool is_open() const { return impl_ != nullptr; }
  bool operator!() const { return !impl_; }
  details::listener_type* get() const { return impl_.get(); }

 private:
  std::unique_ptr<details::listener_type> impl_;
};

}  // namespace vlm_quic
