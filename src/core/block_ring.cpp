/*
 * Implements the ring with one sequence number per slot. A slot whose sequence equals a position
 * is free for the push of that position, and a sequence of position + 1 means that position's item
 * is in. Push and pop each claim a position by compare-and-swap on their own counter, touch the
 * item, then publish the slot's next sequence with release.
 */
#include "core/block_ring.h"

#include "core/spin_wait.h"

namespace Processing::ZAV::Plugins::Lib::memory {

using Utilities::Thread::spin_pause;

void block_ring::init(uint32_t start) {
  // Slot p mod 256 waits for the push of position p.
  for (uint32_t k = 0; k < capacity; ++k) {
    const uint32_t position = start + k;
    slot& s = slots_[position % capacity];
    s.item = nullptr;
    s.sequence.store(position, std::memory_order_relaxed);
  }
  enqueue_position_.store(start, std::memory_order_relaxed);
  dequeue_position_.store(start, std::memory_order_release);
}

bool block_ring::push(void* item) {
  uint32_t position = enqueue_position_.load(std::memory_order_acquire);
  for (;;) {
    slot& s = slots_[position % capacity];
    const uint32_t sequence = s.sequence.load(std::memory_order_acquire);
    // With the ring full, position 300 meets slot 44 still at sequence 45, the push of position 44
    // not yet popped. The difference is -255, so the push fails.
    const auto difference = static_cast<int32_t>(sequence - position);
    if (difference == 0) {
      if (enqueue_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed,
                                                  std::memory_order_relaxed)) {
        // The item is written before the release store, so a consumer that acquires the new
        // sequence sees it.
        s.item = item;
        s.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
      // `position` now holds what the swap found.
      spin_pause();
    } else if (difference < 0) {
      return false;  // still holds the item pushed 256 positions earlier
    } else {
      spin_pause();  // another producer claimed this position
      position = enqueue_position_.load(std::memory_order_acquire);
    }
  }
}

void* block_ring::pop() {
  uint32_t position = dequeue_position_.load(std::memory_order_acquire);
  for (;;) {
    slot& s = slots_[position % capacity];
    const uint32_t sequence = s.sequence.load(std::memory_order_acquire);
    const auto difference = static_cast<int32_t>(sequence - (position + 1));
    if (difference == 0) {
      if (dequeue_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed,
                                                  std::memory_order_relaxed)) {
        void* const item = s.item;
        // The slot is handed to the push one lap later: a pop at position 5 sets slot 5 to 261.
        s.sequence.store(position + capacity, std::memory_order_release);
        return item;
      }
      spin_pause();
    } else if (difference < 0) {
      return nullptr;  // nothing pushed at this position yet
    } else {
      spin_pause();  // another consumer took this position
      position = dequeue_position_.load(std::memory_order_acquire);
    }
  }
}

uint32_t block_ring::size() const {
  // Unsigned subtraction keeps the count right across the 2^32 wrap.
  return enqueue_position_.load(std::memory_order_acquire) -
         dequeue_position_.load(std::memory_order_acquire);
}

}  // namespace Processing::ZAV::Plugins::Lib::memory
