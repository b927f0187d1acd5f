// Work sharing for the Kestrel workers: a pass is cut into numbered pieces (groups of rows, or the
// four slices of the regular form) that the workers and the calling thread take one at a time
// until none is left. A thread that starts late, or runs slowly on a busy machine, simply takes
// fewer pieces, so the pass ends within about one piece of the ideal whatever the pieces cost.
//
// The pieces are dealt out in lanes of consecutive pieces, one lane per thread. A thread takes the
// pieces of its own lane from the front, in order, and when its lane is empty takes the last piece
// of the fullest other lane. So each thread works through a run of neighbouring rows, about the
// same ones frame after frame, and only the last few pieces of a pass move between threads. The
// decoder on four threads measured about 10 % less CPU per frame this way than with single rows
// handed out in turn, where each thread's next row lies far from its last, in the input and the
// output alike. A single lane that every thread takes from the front of gives the rows out in
// turn, for a caller that needs them done about in order.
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
  static constexpr int max_lanes = 4;

  // Opens the next run of `count` pieces (at most max_pieces) in `lanes` lanes (1..max_lanes) of
  // about equal numbers of consecutive pieces; returns its generation. Whatever the pieces read
  // must be written before this call.
  uint32_t open(uint32_t count, int lanes) {
    uint32_t first[max_lanes + 1];
    for (int j = 0; j <= lanes; ++j)
      first[j] = static_cast<uint32_t>(uint64_t{count} * static_cast<uint32_t>(j) /
                                       static_cast<uint32_t>(lanes));
    return open(lanes, first);
  }

  // The same with the lanes given: lane j holds pieces first[j] .. first[j + 1] - 1, first[0] is 0
  // and first[lanes] the number of pieces.
  uint32_t open(int lanes, const uint32_t* first) {
    const uint32_t generation = (generation_ + 1) & generation_mask;
    generation_ = generation;
    remaining_.store(first[lanes], std::memory_order_relaxed);
    for (int j = 0; j < max_lanes; ++j) {
      const uint32_t front = j < lanes ? first[j] : 0, back = j < lanes ? first[j + 1] : 0;
      lanes_[j].word.store(pack(generation, front, back), std::memory_order_release);
    }
    return generation;
  }

  // The next piece of run `generation` for the thread of lane `lane` (any number: a thread
  // without a lane of its own only takes from the others), or -1 when that run has none left or
  // has ended.
  int32_t take(uint32_t generation, int lane) {
    if (lane >= 0 && lane < max_lanes) {
      std::atomic<uint64_t>& own = lanes_[lane].word;
      uint64_t t = own.load(std::memory_order_acquire);
      for (;;) {
        if (generation_of(t) != generation) return -1;
        if (front_of(t) >= back_of(t)) break;
        if (own.compare_exchange_weak(t, t + (uint64_t{1} << 20), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
          return static_cast<int32_t>(front_of(t));
      }
    }
    // The last piece of the lane with the most left.
    for (;;) {
      int fullest = -1;
      uint32_t most = 0;
      uint64_t seen = 0;
      for (int j = 0; j < max_lanes; ++j) {
        const uint64_t t = lanes_[j].word.load(std::memory_order_acquire);
        if (generation_of(t) != generation || front_of(t) >= back_of(t)) continue;
        if (back_of(t) - front_of(t) > most) {
          most = back_of(t) - front_of(t);
          fullest = j;
          seen = t;
        }
      }
      if (fullest < 0) return -1;
      if (lanes_[fullest].word.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
        return static_cast<int32_t>(back_of(seen) - 1);
    }
  }

  // Marks a taken piece as done; its results are then visible to the thread that waits.
  void finish() {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      Utilities::Thread::futex_wake_all(remaining_);
  }

  // Returns when every piece of the current run is done: spins for kestrel_end_polls, then sleeps.
  void wait() { Utilities::Thread::futex_wait_zero(remaining_, kestrel_end_polls); }

 private:
  static constexpr uint32_t generation_mask = (1u << 24) - 1;
  static uint64_t pack(uint32_t generation, uint32_t front, uint32_t back) {
    return uint64_t{generation} << 40 | uint64_t{front} << 20 | back;
  }
  static uint32_t generation_of(uint64_t t) { return static_cast<uint32_t>(t >> 40); }
  static uint32_t front_of(uint64_t t) { return static_cast<uint32_t>(t >> 20) & max_pieces; }
  static uint32_t back_of(uint64_t t) { return static_cast<uint32_t>(t) & max_pieces; }

  // Each lane on a cache line of its own: its thread takes from it without disturbing the others.
  struct alignas(64) lane {
    std::atomic<uint64_t> word{0};  // generation, front and back of the lane's pieces left
  };
  lane lanes_[max_lanes];
  alignas(64) std::atomic<uint32_t> remaining_{0};  // pieces of the open run not yet done
  uint32_t generation_ = 0;                         // the opener's own copy
};

}  // namespace Processing::ZAV::Codecs
