#include "codec/kestrel/kestrel_pool_fitting.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Processing::ZAV::Codecs::kestrel_pool_fitting;
using namespace std::chrono_literals;
using clock_type = kestrel_pool_fitting::clock;

// Feeds runs of `pieces` pieces, one every `period`, each taking `wall` on the caller and the
// fitted workers; the worker `late` (-1: none) takes nothing in the first `late_runs` runs of
// every window, the others their fair share. Returns the fitted count after the runs.
struct run_feed {
  kestrel_pool_fitting fitting;
  clock_type::time_point now{};
  int workers = kestrel_pool_fitting::max_workers;
  int run = 0;  // of all the runs fed

  int feed(int runs, clock_type::duration period, clock_type::duration wall, int late = -1,
           int late_runs = 0, int pieces = 64) {
    for (int r = 0; r < runs; ++r, ++run) {
      int took[kestrel_pool_fitting::max_workers] = {};
      for (int k = 0; k < workers; ++k)
        took[k] = k == late && run % kestrel_pool_fitting::window < late_runs
                      ? 0
                      : pieces / (workers + 1);
      workers = fitting.run_done(now, now + wall, took, workers, pieces);
      now += period;
    }
    return workers;
  }
};

constexpr int window = kestrel_pool_fitting::window;

// What a window of runs leads to: the calling thread alone only when its work is well inside
// both the frame budget and a millisecond, one worker fewer when one mostly arrived too late.
TEST(kestrel_pool_fitting, a_window_of_runs_fits_the_workers) {
  const struct {
    const char* what;
    clock_type::duration period, wall;
    int late, late_runs, expected;
  } cases[] = {
      {"small paced passes: the caller alone", 16683us, 50us, -1, 0, 0},
      {"a 1080p pass, paced: every worker", 16683us, 700us, -1, 0, 3},
      {"back-to-back passes: every worker", 100us, 100us, -1, 0, 3},
      {"within the budget but over a millisecond", 100ms, 400us, -1, 0, 3},
      {"a worker late in half the runs", 16683us, 700us, 2, window / 2, 2},
      {"a worker late in fewer than half", 16683us, 700us, 0, window / 2 - 1, 3},
  };
  for (const auto& c : cases) {
    run_feed f;
    EXPECT_EQ(3, f.feed(window - 1, c.period, c.wall, c.late, c.late_runs)) << c.what;
    EXPECT_EQ(c.expected, f.feed(1, c.period, c.wall, c.late, c.late_runs)) << c.what;
  }
}

// Late workers are dropped one window at a time, down to one, until the threads that do work fit
// the room; a pass that outgrows the room takes every worker back after a window; and every
// probe_windows windows the runs try every worker.
TEST(kestrel_pool_fitting, workers_come_back_when_the_runs_need_them) {
  run_feed late;  // worker 0 never takes a piece
  EXPECT_EQ(2, late.feed(window, 16683us, 700us, 0, window));
  EXPECT_EQ(1, late.feed(window, 16683us, 700us, 0, window)) << "1.4 ms on two threads";
  EXPECT_EQ(0, late.feed(window, 16683us, 700us, 0, window)) << "0.7 ms on the caller alone";
  late.feed(window * (kestrel_pool_fitting::probe_windows - 4), 16683us, 700us, 0, window);
  EXPECT_EQ(3, late.feed(window, 16683us, 700us, 0, window)) << "the probe";

  run_feed slow;  // worker 2 never takes a piece, and the passes are long
  EXPECT_EQ(2, slow.feed(window, 16683us, 1500us, 2, window));
  EXPECT_EQ(2, slow.feed(window, 16683us, 1500us, 2, window)) << "worker 2 no longer used";

  run_feed grown;
  EXPECT_EQ(0, grown.feed(window, 16683us, 50us));
  EXPECT_EQ(0, grown.feed(window - 1, 16683us, 3ms));  // decided only at the window's end
  EXPECT_EQ(3, grown.feed(1, 16683us, 3ms));
}

}  // namespace
