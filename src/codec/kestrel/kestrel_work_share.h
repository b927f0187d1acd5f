// Work sharing for the Kestrel workers: a pass is cut into numbered pieces (groups of rows, or the
// four slices of the regular form) that the workers and the calling thread take one at a time
// from a shared counter until none is left. A thread that starts late, or runs slowly on a busy
// machine, simply takes fewer pieces, so the pass ends within about one piece of the ideal
// whatever the pieces cost.
//
// Every run has a generation. A thread holds on to the generation it was started for and can
// take a piece only while that run is open: a thread that wakes after its run has ended takes
// nothing, even when the next run has opened meanwhile. Pieces never overlap between threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/futex_word.h"

namespace Processing::ZAV::Codecs {

// Polls of the wait for the last pieces of a run before it sleeps, about 50 us: the pieces still
// out started less than a piece's time ago, and a sleeping caller would add a wake-up (tens of
// microseconds in a virtual machine) to every frame. It is bounded, and spent only while a run is
// in progress; idle workers wait with the short spin of futex_word.h.
constexpr int kestrel_end_polls = 2048;

class kestrel_work_share {
 public:
  static constexpr uint32_t max_pieces = (1u << 20) - 1;

  // Opens the next run of `count` pieces (at most max_pieces); returns its generation. Whatever
  // the pieces read must be written before this call.
  uint32_t open(uint32_t count) {
    const uint32_t generation = (generation_ + 1) & generation_mask;
    generation_ = generation;
    remaining_.store(count, std::memory_order_relaxed);
    ticket_.store(pack(generation, count, 0), std::memory_order_release);
    return generation;
  }

  // The next piece of run `generation`, or -1 when that run has none left or has ended.
  int32_t take(uint32_t generation) {
    uint64_t t = ticket_.load(std::memory_order_acquire);
    for (;;) {
      if ((t >> 40) != generation) return -1;
      const uint32_t count = static_cast<uint32_t>(t >> 20) & max_pieces;
      const uint32_t next = static_cast<uint32_t>(t) & max_pieces;
      if (next >= count) return -1;
      if (ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        return static_cast<int32_t>(next);
    }
  }

  // Marks a taken piece as done; its results are then visible to the thread that waits.
  void finish() {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      Utilities::Thread::futex_wake_all(remaining_);
  }

  // Returns when every piece of the current run is done: spins for `polls`, then sleeps.
  void wait(int polls = kestrel_end_polls) {
    Utilities::Thread::futex_wait_zero(remaining_, polls);
  }

 private:
  static constexpr uint32_t generation_mask = (1u << 24) - 1;
  static uint64_t pack(uint32_t generation, uint32_t count, uint32_t next) {
    return uint64_t{generation} << 40 | uint64_t{count} << 20 | next;
  }

  std::atomic<uint64_t> ticket_{0};       // generation, count and next piece of the open run
  std::atomic<uint32_t> remaining_{0};    // pieces of the open run not yet done
  uint32_t generation_ = 0;               // the opener's own copy
};

}  // namespace Processing::ZAV::Codecs
