#include "core/timing_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/trace.h"

namespace {

using namespace Utilities::Thread;
constexpr int64_t ms = 1'000'000;

TEST(timing_stats, profiler_reports_each_window) {
  std::vector<std::string> texts;
  set_trace_hook([&](const char* text) { texts.emplace_back(text); });
  profiler p;
  p.init("decode", 1000);
  int64_t t = 10'000 * ms;
  EXPECT_EQ(0, p.tick_at(t));  // opens the first window
  EXPECT_EQ(10 * ms, p.tick_at(t += 10 * ms));
  EXPECT_EQ(30 * ms, p.tick_at(t += 30 * ms));
  EXPECT_TRUE(texts.empty());
  p.tick_at(t += 1000 * ms);  // past the window: reported, new window
  set_trace_hook({});
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("[Profile] decode N=3 Avg=346.7ms Min=10.0ms Max=30.0ms\n", texts[0]);
}

TEST(timing_stats, deadline_stats_measure_drift) {
  deadline_stats s;
  s.init(10000);
  int64_t t = 1000 * ms;
  EXPECT_FALSE(s.tick_at(t, 1, 25));             // expectation set: t + 40 ms
  EXPECT_FALSE(s.tick_at(t += 50 * ms, 1, 25));  // 10 ms late
  EXPECT_FALSE(s.tick_at(t += 36 * ms, 1, 25));  // 4 ms early
  double min_drift, drift, mean, late, early;
  s.take_detailed(&min_drift, &drift, &mean, &late, &early);
  EXPECT_DOUBLE_EQ(10.0, min_drift);
  EXPECT_DOUBLE_EQ(-6.0, drift);
  EXPECT_DOUBLE_EQ(14.0 / 3, mean);
  EXPECT_DOUBLE_EQ(10.0, late);
  EXPECT_DOUBLE_EQ(4.0, early);
  // An empty report does not divide by zero; a negative drift starts again from 0.
  s.take(&min_drift, &drift, &mean);
  EXPECT_DOUBLE_EQ(0.0, mean);
  EXPECT_DOUBLE_EQ(0.0, drift);
  EXPECT_TRUE(s.tick_at(t += 10'001 * ms, 1, 25));  // a report is due
}

TEST(timing_stats, interval_stats_mean_and_deviation) {
  interval_stats s;
  s.init(3);
  int64_t t = 1000 * ms;
  EXPECT_FALSE(s.tick_at(t));
  EXPECT_FALSE(s.tick_at(t += 10 * ms));
  EXPECT_FALSE(s.tick_at(t += 30 * ms));
  EXPECT_TRUE(s.tick_at(t += 20 * ms));  // count 4 > 3
  double mean, dev, min, max;
  s.take(&mean, &dev, &min, &max);
  EXPECT_DOUBLE_EQ(15.0, mean);   // 60 ms over the four ticks
  EXPECT_NEAR(11.18, dev, 0.01);  // the first tick counts, without an interval
  EXPECT_DOUBLE_EQ(10.0, min);
  EXPECT_DOUBLE_EQ(30.0, max);
  s.take(&mean, &dev, &min, &max);  // empty: no division by zero
  EXPECT_DOUBLE_EQ(0.0, mean);
}

}  // namespace
