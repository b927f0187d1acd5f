// A bounded multi-producer, multi-consumer queue of 256 pointers without locks: one sequence
// number per slot tells producers when the slot is free for their position and consumers when
// its item is in. Positions grow and wrap at 2^32; every comparison is made on the signed
// difference, so the wrap is invisible. Items leave in the order in which their pushes claimed
// positions.
#pragma once

#include <atomic>
#include <cstdint>

namespace Processing::ZAV::Plugins::Lib::memory {

class block_ring {
 public:
  static constexpr uint32_t capacity = 256;

  block_ring() { init(); }
  block_ring(const block_ring&) = delete;
  block_ring& operator=(const block_ring&) = delete;

  // Empties the ring with both positions at `start` (0 but in tests of the position wrap). Only
  // while no other thread uses the ring.
  void init(uint32_t start = 0);

  // False when the ring is full. Items are never null (null is what pop returns when empty).
  bool push(void* item);
  // Null when the ring is empty.
  void* pop();

  // Items in the ring; exact only while no push or pop is under way.
  uint32_t size() const;

 private:
  struct slot {
    std::atomic<uint32_t> sequence;
    void* item;
  };

  // Producers, consumers and the slots each on their own cache lines, so that a producer's
  // compare-and-swap does not evict the consumers' position.
  alignas(64) std::atomic<uint32_t> enqueue_position_{0};
  alignas(64) std::atomic<uint32_t> dequeue_position_{0};
  alignas(64) slot slots_[capacity];
};

}  // namespace Processing::ZAV::Plugins::Lib::memory
