// A counting semaphore that stays in user space while it does not have to block: an atomic count
// in front of a system semaphore that is posted only when a thread waits (the count was negative).
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ZAV_multicast {

class light_semaphore {
 public:
  explicit light_semaphore(int32_t initial = 0);
  ~light_semaphore();
  light_semaphore(const light_semaphore&) = delete;
  light_semaphore& operator=(const light_semaphore&) = delete;

  void post();
  void wait();
  // Waits until an absolute deadline of `timeout` from now on the system's real-time clock; false
  // when it passed first. A post that races with the time-out is taken, not lost.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::atomic<int32_t> count_;
  sem_t semaphore_;
};

}  // namespace ZAV_multicast
