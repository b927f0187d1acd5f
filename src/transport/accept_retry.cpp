/*
 * Sorts accept errors into passing ones (running out of descriptors, buffers or memory) and the
 * rest. For a passing one, it retries the listener's accept through a one-shot timer on the
 * listener's context.
 */
#include "transport/accept_retry.h"

#include <cerrno>

namespace ZAV_tcp {

bool is_passing_accept_error(const asio::error_code& error) {
  if (error.category() != asio::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool accept_retry::after(const asio::error_code& error, std::function<void()> accept_again) {
  if (!is_passing_accept_error(error)) return false;
  timer_.expires_after(pause);
  timer_.async_wait([accept_again = std::move(accept_again)](const asio::error_code& e) {
    // A wait that ends with an error, such as a cancelled or destroyed timer, skips the retry.
    if (!e) accept_again();
  });
  return true;
}

}  // namespace ZAV_tcp
