// Waiting on a 32-bit atomic word: a short bounded spin, then sleeping on the word through a
// private futex. The spin catches a word that is about to change without a system call; the
// sleep keeps idle waiters off the processor.
//
// Longer spins cost more than they save on a loaded machine (and in virtual machines, where a
// pause loop makes the host take the processor away), unless the waiter knows the change is due
// within a bounded time: the lingering waits below, which watch the word for a given time. The
// standard library's atomic wait is not used either, as after its spin it yields the processor a
// dozen times, each of which can cost a whole scheduler slice on a busy machine.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace Utilities::Thread {

// Polls of a word before sleeping on it: about a microsecond.
constexpr int futex_spin_polls = 16;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

inline uint32_t* futex_address(std::atomic<uint32_t>& word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t*>(&word);
}

// Sleeps while `word` holds `old` (or returns at once when it does not).
inline void futex_sleep(std::atomic<uint32_t>& word, uint32_t old) {
  syscall(SYS_futex, futex_address(word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
}

inline void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Returns the value of `word` once it differs from `old`: spins, then sleeps on the futex.
inline uint32_t futex_wait_change(std::atomic<uint32_t>& word, uint32_t old,
                                  int polls = futex_spin_polls) {
  for (int i = 0; i < polls; ++i) {
    const uint32_t v = word.load(std::memory_order_acquire);
    if (v != old) return v;
    cpu_relax();
  }
  for (;;) {
    const uint32_t v = word.load(std::memory_order_acquire);
    if (v != old) return v;
    futex_sleep(word, old);
  }
}

// The same, watching the word for up to `linger` before the short spin and the sleep: for a waiter
// that expects the change soon (a worker between back-to-back jobs), so that it neither pays a
// wake-up nor gives up its processor, while an idle one still sleeps after a bounded time.
inline uint32_t futex_wait_change_lingering(std::atomic<uint32_t>& word, uint32_t old,
                                            std::chrono::nanoseconds linger) {
  if (linger.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + linger;
    do {
      for (int i = 0; i < futex_spin_polls; ++i) {
        const uint32_t v = word.load(std::memory_order_acquire);
        if (v != old) return v;
        cpu_relax();
      }
    } while (std::chrono::steady_clock::now() < until);
  }
  return futex_wait_change(word, old);
}

// Returns once `word` is zero.
inline void futex_wait_zero(std::atomic<uint32_t>& word, int polls = futex_spin_polls) {
  for (uint32_t left = word.load(std::memory_order_acquire); left != 0;)
    left = futex_wait_change(word, left, polls);
}

}  // namespace Utilities::Thread
