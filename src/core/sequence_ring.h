// A bounded multi-producer, multi-consumer queue without locks: one sequence number per slot tells
// producers when the slot is free for their position (p) and consumers when its item is in
// (p + 1); a consumer that empties it hands it to the position one lap later (p + N). Positions
// grow and wrap at 2^32; every comparison is made on the signed difference, so the wrap is
// invisible. Items leave in the order in which their pushes claimed positions.
//
// The block pools keep 256 pointers in one (block_ring); the UDP transport's hand-over points
// keep their own items in others.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/spin_wait.h"

namespace Processing::ZAV::Plugins::Lib::memory {

template <typename T, uint32_t N>
class sequence_ring {
  static_assert(N > 0 && (N & (N - 1)) == 0, "the capacity is a power of two");

 public:
  static constexpr uint32_t capacity = N;

  sequence_ring() { init(); }
  sequence_ring(const sequence_ring&) = delete;
  sequence_ring& operator=(const sequence_ring&) = delete;

  // Empties the ring with both positions at `start` (0 but in tests of the position wrap). Only
  // while no other thread uses the ring.
  void init(uint32_t start = 0) {
    for (uint32_t k = 0; k < N; ++k) {
      const uint32_t position = start + k;
      slot& s = slots_[position % N];
      s.item = T{};
      s.sequence.store(position, std::memory_order_relaxed);
    }
    enqueue_.store(start, std::memory_order_relaxed);
    dequeue_.store(start, std::memory_order_release);
  }

  // False when the ring is full; the item is then left as it was.
  bool push(T&& item) {
    uint32_t position = enqueue_.load(std::memory_order_acquire);
    for (;;) {
      slot& s = slots_[position % N];
      const auto difference =
          static_cast<int32_t>(s.sequence.load(std::memory_order_acquire) - position);
      if (difference == 0) {
        if (enqueue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed,
                                           std::memory_order_relaxed)) {
          s.item = std::move(item);
          s.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
        // `position` now holds what the swap found.
        Utilities::Thread::spin_pause();
      } else if (difference < 0) {
        return false;  // still holds the item pushed N positions earlier
      } else {
        Utilities::Thread::spin_pause();  // another producer claimed this position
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
        if (dequeue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed,
                                           std::memory_order_relaxed)) {
          out = std::move(s.item);
          s.item = T{};
          s.sequence.store(position + N, std::memory_order_release);
          return true;
        }
        Utilities::Thread::spin_pause();
      } else if (difference < 0) {
        return false;  // nothing pushed at this position yet
      } else {
        Utilities::Thread::spin_pause();  // another consumer took this position
        position = dequeue_.load(std::memory_order_acquire);
      }
    }
  }

  // For a consumer that holds a semaphore token for an item: a producer may have claimed the
  // position without having stored into it yet.
  void pop_claimed(T& out) {
    while (!pop(out)) Utilities::Thread::spin_pause();
  }

  // Items in the ring; exact only while no push or pop is under way.
  uint32_t size() const {
    return enqueue_.load(std::memory_order_acquire) - dequeue_.load(std::memory_order_acquire);
  }

 private:
  struct slot {
    std::atomic<uint32_t> sequence;
    T item{};
  };

  // Producers, consumers and the slots each on their own cache lines, so that a producer's
  // compare-and-swap does not evict the consumers' position.
  alignas(64) std::atomic<uint32_t> enqueue_{0};
  alignas(64) std::atomic<uint32_t> dequeue_{0};
  alignas(64) slot slots_[N];
};

// The block pools' ring of 256 cached blocks.
class block_ring : public sequence_ring<void*, 256> {
 public:
  // False when the ring is full. Items are never null (null is what pop returns when empty).
  bool push(void* item) { return sequence_ring::push(std::move(item)); }
  // Null when the ring is empty.
  void* pop() {
    void* item = nullptr;
    return sequence_ring::pop(item) ? item : nullptr;
  }
};

}  // namespace Processing::ZAV::Plugins::Lib::memory
