// Counts outstanding asynchronous operations so that their owner can wait until none is left
// (a connection waits for its pending handlers before it goes away).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace Utilities::Thread {

class completion_latch {
 public:
  explicit completion_latch(int32_t count = 0) { init(count); }
  completion_latch(const completion_latch&) = delete;
  completion_latch& operator=(const completion_latch&) = delete;

  void init(int32_t count);
  void add();
  // The count-down that reaches zero wakes every waiter.
  void count_down();
  // True when the count is zero on return. A timeout of 0 waits without limit; otherwise the
  // wait ends after timeout_ms milliseconds on the monotonic clock, so a change of the wall clock
  // neither shortens nor stretches it.
  bool wait(int64_t timeout_ms = 0);
  int32_t count() const;

  // Carried by an asynchronous handler: counts the latch down once however the handler ends.
  // The owner adds one to the count when it starts the operation; the handler's guard takes that
  // count over. A copy is one more outstanding operation (it adds to the count), a move hands the
  // duty on.
  class guard {
   public:
    guard() = default;
    // Takes over one count that the owner added; the guard counts it down.
    explicit guard(completion_latch& latch) : latch_(&latch) {}
    guard(const guard& other) : latch_(other.latch_) {
      if (latch_) latch_->add();
    }
    guard(guard&& other) noexcept : latch_(other.latch_) { other.latch_ = nullptr; }
    guard& operator=(guard other) noexcept {
      std::swap(latch_, other.latch_);
      return *this;
    }
    ~guard() {
      if (latch_) latch_->count_down();
    }

   private:
    completion_latch* latch_ = nullptr;
  };

 private:
  mutable std::mutex mutex_;
  std::condition_variable zero_;
  int32_t count_ = 0;
};

}  // namespace Utilities::Thread
