#include "core/pacing_clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Utilities::Thread::pacing_clock;

TEST(pacing_clock, step_of_a_unit) {
  struct row {
    uint32_t num;
    int32_t den;
    int64_t step;
  };
  const row rows[] = {
      {1001, 30000, 33'366'667},  // 29.97 frames per second
      {1, 25, 40'000'000},
      {1001, 60000, 16'683'333},
      {1920, 48000, 40'000'000},  // audio: samples per sample rate
      {1, 0, 1'000'000'000},      // den 0 counts as 1
      {0, 0, 0},
      {3, 2, 1'000'000'000},  // longer than a second: capped at one period
  };
  pacing_clock clock;
  for (const row& r : rows) EXPECT_EQ(r.step, clock.step(r.num, r.den)) << r.num << "/" << r.den;
}

TEST(pacing_clock, speed_adjust_shortens_the_second) {
  struct row {
    double adjust;
    int32_t period;
  };
  const row rows[] = {{0.0, 1'000'000'000},
                      {1.0, 999'000'000},
                      {-2.5, 1'002'500'000},
                      {0.0004, 1'000'000'000},
                      {0.0006, 999'999'000},  // rounded to whole microseconds
                      // A second shortened to nothing or stretched past 32 bits is held in range.
                      {1000.0, 1},
                      {5000.0, 1},
                      {-5000.0, 2'147'483'647}};
  for (const row& r : rows) {
    pacing_clock clock;
    clock.init(r.adjust);
    EXPECT_EQ(r.period, clock.period_ticks()) << r.adjust;
    EXPECT_EQ(r.adjust, clock.speed_adjust());
  }
}

// Runs `calls` paced calls, each followed by `work_ns` of work, on a simulated clock; returns the
// sleeps in milliseconds and whether each call was early.
struct run {
  std::vector<int32_t> sleeps;
  std::vector<bool> early;
};
run simulate(int calls, int64_t work_ns) {
  pacing_clock clock;
  run r;
  int64_t now = 5'000'000'000;
  for (int i = 0; i < calls; ++i) {
    int32_t ms = 0;
    r.early.push_back(clock.schedule(now, 1001, 30000, nullptr, &ms));
    r.sleeps.push_back(ms);
    now += int64_t{ms} * 1'000'000 + work_ns;
  }
  return r;
}

TEST(pacing_clock, early_calls_sleep_until_their_slot) {
  const run r = simulate(20, 20'000'000);
  EXPECT_FALSE(r.early[0]);  // the first call starts the schedule
  EXPECT_EQ(0, r.sleeps[0]);
  for (size_t i = 1; i < r.sleeps.size(); ++i) {
    EXPECT_TRUE(r.early[i]) << i;
    EXPECT_GE(r.sleeps[i], 12) << i;
    EXPECT_LE(r.sleeps[i], 14) << i;
  }
}

TEST(pacing_clock, late_calls_never_sleep) {
  const run r = simulate(20, 50'000'000);
  for (size_t i = 0; i < r.sleeps.size(); ++i) {
    EXPECT_FALSE(r.early[i]) << i;
    EXPECT_EQ(0, r.sleeps[i]) << i;
  }
}

TEST(pacing_clock, late_by_half_a_step_restarts_the_schedule) {
  pacing_clock clock;
  const int64_t step = clock.step(1, 25);  // 40 ms
  int64_t now = 1'000'000'000;
  clock.schedule(now, 1, 25, nullptr, nullptr);
  EXPECT_EQ(now + step, clock.next_deadline());

  // Late by less than half a step: the schedule keeps its rhythm.
  now = clock.next_deadline() + step / 2 - 1;
  const int64_t kept = clock.next_deadline() + step;
  EXPECT_FALSE(clock.schedule(now, 1, 25, nullptr, nullptr));
  EXPECT_EQ(kept, clock.next_deadline());

  // Late by half a step: restarts from now.
  now = clock.next_deadline() + step / 2;
  EXPECT_FALSE(clock.schedule(now, 1, 25, nullptr, nullptr));
  EXPECT_EQ(now + step, clock.next_deadline());

  clock.reset();
  EXPECT_EQ(0, clock.next_deadline());
}

TEST(pacing_clock, advance_moves_from_now_or_the_deadline) {
  pacing_clock clock;
  const int64_t start = clock.advance(1, 25);
  EXPECT_EQ(start + 40'000'000, clock.next_deadline());
  EXPECT_GT(clock.advance_wait(1, 25), 0);  // the deadline lay ahead
  EXPECT_GT(clock.time_to_next(1000), 0u);
  clock.reset();
  EXPECT_EQ(0, clock.advance_wait(1, 25));
}

}  // namespace
