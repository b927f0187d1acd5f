// How many of a Kestrel pool's workers its runs use, fitted from the runs' own timings.
//
// Four threads finish a pass sooner than one, but each worker woken for a frame costs a wake-up
// and processor time, and on a busy machine a woken worker often waits for a processor while the
// others finish its share. So over every window of runs the pool looks at what they measured:
// - One thread with room: when the longest run's work (its wall time times the threads that took
//   part) is at most an eighth of the shortest interval between two runs (the frame budget of a
//   live stream) and at most a millisecond, the calling thread runs the passes alone.
// - Preempted workers: a worker that took less than a quarter of its fair share in half the runs
//   of a window was mostly waiting for a processor: the next window goes without one worker.
// Every probe_windows windows the runs try every worker again, so a machine that calms down, or
// a picture that grows, gets them back.
#pragma once

#include <algorithm>
#include <chrono>

namespace Processing::ZAV::Codecs {

class kestrel_pool_fitting {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int max_workers = 3;
  static constexpr int window = 8;          // runs per decision
  static constexpr int probe_windows = 16;  // windows between tries of every worker
  static constexpr int room_fraction = 8;   // of the shortest interval between runs
  static constexpr clock::duration room_limit = std::chrono::milliseconds(1);

  // Records a run from `start` to `end` of `pieces` pieces on the calling thread and `workers`
  // workers, worker k having taken took[k]; returns the workers for the runs that follow.
  int run_done(clock::time_point start, clock::time_point end, const int* took, int workers,
               int pieces) {
    if (have_start_) shortest_period_ = std::min(shortest_period_, start - last_start_);
    last_start_ = start;
    have_start_ = true;
    int working = 1;
    const int fair = pieces / (workers + 1);
    for (int k = 0; k < workers; ++k) {
      if (took[k] > 0) ++working;
      if (took[k] * 4 < fair) ++late_[k];
    }
    longest_work_ = std::max(longest_work_, (end - start) * working);
    if (++runs_ < window) return fitted_;
    runs_ = 0;
    if (++windows_ == probe_windows) {
      windows_ = 0;
      fitted_ = max_workers;
    } else if (longest_work_ * room_fraction <= shortest_period_ && longest_work_ <= room_limit) {
      fitted_ = 0;
    } else if (fitted_ == 0) {
      fitted_ = max_workers;
    } else if (fitted_ > 1 && std::any_of(late_, late_ + fitted_,
                                          [](int runs) { return runs * 2 >= window; })) {
      --fitted_;
    }
    std::fill(late_, late_ + max_workers, 0);
    shortest_period_ = clock::duration::max();
    longest_work_ = clock::duration::zero();
    return fitted_;
  }

 private:
  clock::time_point last_start_{};
  bool have_start_ = false;
  int fitted_ = max_workers;
  int runs_ = 0, windows_ = 0;
  int late_[max_workers] = {};
  clock::duration shortest_period_ = clock::duration::max();
  clock::duration longest_work_ = clock::duration::zero();
};

}  // namespace Processing::ZAV::Codecs
