// A bounded multi-producer, multi-consumer hand-over queue without locks, for the UDP transport's
// hand-over points (4 queued messages in the sender, 1024 received datagrams in the receiver).
// It follows the block ring's rule (one sequence number per slot: p while free for position p,
// p + 1 once filled, p + N once emptied) but holds N items of any movable type, not 256 pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/spin_wait.h"

namespace ZAV_multicast {

template <typename T, uint32_t N>
class sequence_ring {
  static_assert(N > 0 && (N & (N - 1)) == 0, "the capacity is a power of two");

 public:
  static constexpr uint32_t capacity = N;

  sequence_ring() {
    for (uint32_t k = 0; k < N; ++k) slots_[k].sequence.store(k, std::memory_order_relaxed);
  }
  sequence_ring(const sequence_ring&) = delete;
  sequence_ring& operator=(const sequence_ring&) = delete;

  // False when the ring is full; the item is then left as it was.
  bool push(T&& item) {
    uint32_t position = enqueue_.load(std::memory_order_acquire);
    for (;;) {
      slot& s = slots_[position % N];
      const auto difference =
          static_cast<int32_t>(s.sequence.load(std::memory_order_acquire) - position);
      if (difference == 0) {
        if (enqueue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          s.item = std::move(item);
          s.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
        Utilities::Thread::spin_pause();
      } else if (difference < 0) {
        return false;
      } else {
        Utilities::Thread::spin_pause();
        position = enqueue_.load(std::memory_order_acquire);
      }
    }
  }

  // False when nothing has been pushed at the next position yet.
  bool pop(T& out) {
    uint32_t position = dequeue_.load(std::memory_order_acquire);
    for (;;) {
      slot& s = slots_[position % N];
      const auto difference =
          static_cast<int32_t>(s.sequence.load(std::memory_order_acquire) - (position + 1));
      if (difference == 0) {
        if (dequeue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          out = std::move(s.item);
          s.item = T{};
          s.sequence.store(position + N, std::memory_order_release);
          return true;
        }
        Utilities::Thread::spin_pause();
      } else if (difference < 0) {
        return false;
      } else {
        Utilities::Thread::spin_pause();
        position = dequeue_.load(std::memory_order_acquire);
      }
    }
  }

  // For a consumer that holds a semaphore token for an item: a producer may have claimed the
  // position without having stored into it yet.
  void pop_claimed(T& out) {
    while (!pop(out)) Utilities::Thread::spin_pause();
  }

 private:
  struct slot {
    std::atomic<uint32_t> sequence;
    T item{};
  };

  alignas(64) std::atomic<uint32_t> enqueue_{0};
  alignas(64) std::atomic<uint32_t> dequeue_{0};
  alignas(64) slot slots_[N];
};

}  // namespace ZAV_multicast
