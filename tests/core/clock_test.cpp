#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

using namespace Utilities::Thread;

TEST(clock, sleep_rounds_to_nearest_millisecond) {
  struct row {
    int64_t ns;
    int64_t ms;
  };
  const row rows[] = {
      {0, 0},
      {400'000, 0},  // yields without sleeping
      {499'999, 0},
      {500'000, 1},
      {1'499'999, 1},
      {1'500'000, 2},
      {2'147'483'647, 2147},  // the largest value of the one-step formula
      {2'147'483'648, 2147},
      {1'000'000'000'000, 1'000'000},
      {std::numeric_limits<int64_t>::max(), 9'223'372'036'855},  // no overflow
      {-400'000, 0},                                             // truncated toward zero: yields
      {-1'500'000, -1},
      {-1'000'000'000, -1000},
  };
  for (const row& r : rows) EXPECT_EQ(r.ms, sleep_rounding_ms(r.ns)) << r.ns;
}

TEST(clock, sleeps_with_past_deadlines_or_negative_durations_return_at_once) {
  const int64_t start = now_ns();
  sleep_until_ns(start - 10'000'000'000);
  sleep_for_ns(-10'000'000'000);
  sleep_ns(-10'000'000'000);
  // A generous bound: a wrong sign would sleep ten seconds.
  EXPECT_LT(now_ns() - start, 5'000'000'000);
}

TEST(clock, wall_clock_difference_is_signed) {
  const int64_t base_100ns = 17'000'000'000'000'000;  // around 2023
  const int64_t base_rt = 1'700'000'000'000'000'000;
  EXPECT_EQ(base_100ns, wall_100ns_since(base_100ns, base_rt, base_rt));
  EXPECT_EQ(base_100ns + 10'000'000,
            wall_100ns_since(base_100ns, base_rt, base_rt + 1'000'000'000));
  // The clock set back by an hour after load: an hour earlier, not a wrapped interval.
  EXPECT_EQ(base_100ns - 36'000'000'000,
            wall_100ns_since(base_100ns, base_rt, base_rt - 3'600'000'000'000));
}

TEST(clock, wall_clock_is_100ns_since_1970) {
  const auto system = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() /
                      100;
  EXPECT_NEAR(static_cast<double>(system), static_cast<double>(now_100ns()), 10'000'000.0);
  EXPECT_EQ(1'000'000'000, clock_ticks_per_second());
}

}  // namespace
