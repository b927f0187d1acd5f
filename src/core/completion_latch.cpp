/*
 * Keeps a signed count under a mutex. count_down signals zero_ when the count reaches zero, and
 * wait checks the count under the same mutex, so a wake-up between its check and its sleep is not
 * lost.
 */
#include "core/completion_latch.h"

#include <chrono>

namespace Utilities::Thread {

void completion_latch::init(int32_t count) {
  std::lock_guard lock(mutex_);
  count_ = count;
}

void completion_latch::add() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void completion_latch::count_down() {
  std::lock_guard lock(mutex_);
  // Only exact zero notifies; a count driven below zero wakes nobody.
  if (--count_ == 0) zero_.notify_all();
}

bool completion_latch::wait(int64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  if (timeout_ms == 0) {
    zero_.wait(lock, [this] { return count_ == 0; });
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return zero_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

int32_t completion_latch::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace Utilities::Thread
