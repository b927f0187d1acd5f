// What a listener does after a failed accept. Running out of descriptors, buffers or memory is a
// passing state of the process or the system: the listener waits a moment and accepts again, and
// stops only when its owner stops. Any other error ends the listener as before.
//
// Used by the listeners that accept on an asio context: the multi-TCP sender and receiver, the
// sender's server and the peer discovery server.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace ZAV_tcp {

// True for EMFILE, ENFILE, ENOBUFS and ENOMEM.
bool is_passing_accept_error(const asio::error_code& error);

class accept_retry {
 public:
  static constexpr std::chrono::milliseconds pause{100};

  explicit accept_retry(asio::io_context& context) : timer_(context) {}

  // After an accept error: when it is a passing one, calls `accept_again` on the context after the
  // pause and returns true; otherwise returns false. The call is dropped when the context stops
  // first or the object goes.
  bool after(const asio::error_code& error, std::function<void()> accept_again);

 private:
  asio::steady_timer timer_;
};

}  // namespace ZAV_tcp
