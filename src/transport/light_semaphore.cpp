#include "transport/light_semaphore.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace ZAV_multicast {

light_semaphore::light_semaphore(int32_t initial) : count_(initial) {
  if (sem_init(&semaphore_, 0, 0) != 0) throw std::system_error(errno, std::generic_category(), "event");
}

light_semaphore::~light_semaphore() { sem_destroy(&semaphore_); }

void light_semaphore::post() {
  if (count_.fetch_add(1, std::memory_order_release) < 0) sem_post(&semaphore_);
}

void light_semaphore::wait() {
  if (count_.fetch_sub(1, std::memory_order_acquire) > 0) return;
  while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
  }
}

bool light_semaphore::wait_for(std::chrono::milliseconds timeout) {
  if (count_.fetch_sub(1, std::memory_order_acquire) > 0) return true;

  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
  deadline.tv_nsec += static_cast<long>(ns % 1000000000);
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  for (;;) {
    if (sem_timedwait(&semaphore_, &deadline) == 0) return true;
    if (errno == EINTR) continue;
    break;
  }
  // Timed out: give the token back unless a post has meanwhile counted us as waiting, in which
  // case its wake-up is (or is about to be) in the system semaphore.
  int32_t count = count_.load(std::memory_order_relaxed);
  while (count < 0) {
    if (count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return false;
  }
  while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace ZAV_multicast
