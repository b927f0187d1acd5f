/*
 * Three independent recorders measure periodic events in clock ticks taken from now_ns(), each
 * keeping running sums and extremes since its last reset. Every tick() passes now() to tick_at.
 * The deadline and interval recorders hand out their figures in milliseconds through take, which
 * also resets them.
 */
#include "core/timing_stats.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "core/clock.h"
#include "core/trace.h"

namespace Utilities::Thread {

namespace {
constexpr int64_t stats_ticks_per_second = clock_ticks_per_second();
constexpr double ticks_per_ms = stats_ticks_per_second / 1000.0;
}  // namespace

int64_t profiler::now() {
  return now_ns();
}
int64_t deadline_stats::now() {
  return now_ns();
}
int64_t interval_stats::now() {
  return now_ns();
}

void profiler::init(const std::string& name, int64_t interval_ms) {
  name_ = name;
  window_start_ = last_ = max_ = 0;
  count_ = 0;
  min_ = std::numeric_limits<int64_t>::max();
  // Window length in ticks: with 1,000,000 ticks per second, 250 ms gives 250,000.
  window_ticks_ = stats_ticks_per_second * interval_ms / 1000;
}

int64_t profiler::tick_at(int64_t now) {
  // With window_start_ at 0 from init, a first tick whose time exceeds the window length opens a
  // window. The tick that closes a window counts as the first of the next, and its interval still
  // enters the new minimum and maximum.
  if (now - window_start_ > window_ticks_) {
    if (count_ > 0) {
      trace("Profile", "%s N=%d Avg=%1.1fms Min=%1.1fms Max=%1.1fms", name_.c_str(), count_,
            static_cast<double>(now - window_start_) / (count_ * ticks_per_ms),
            min_ == std::numeric_limits<int64_t>::max() ? 0.0 : min_ / ticks_per_ms,
            max_ / ticks_per_ms);
    }
    window_start_ = now;
    count_ = 1;
    max_ = 0;
    min_ = std::numeric_limits<int64_t>::max();
  } else {
    ++count_;
  }
  if (last_ != 0) {
    const int64_t interval = now - last_;
    min_ = std::min(min_, interval);
    max_ = std::max(max_, interval);
  }
  last_ = now;
  return max_;
}

void deadline_stats::init(int64_t report_interval_ms) {
  ms_per_tick_ = 1000.0 / stats_ticks_per_second;
  report_ticks_ = (report_interval_ms * stats_ticks_per_second + 500) / 1000;
  last_report_ = expected_ = 0;
  drift_ = 0;
  reset();
}

bool deadline_stats::tick_at(int64_t now, int64_t num, int64_t den) {
  // Period of num/den seconds in ticks, rounded to nearest. With 90,000 ticks per second, num 1
  // and den 30 give (90,000 + 15) / 30 = 3,000; den 0 expects the next arrival now.
  const int64_t next = now + (den != 0 ? (stats_ticks_per_second * num + den / 2) / den : 0);
  if (expected_ == 0) {
    last_report_ = now;
    expected_ = next;
    ++count_;
    return false;
  }
  // d is positive when the arrival comes before its expected time. drift_ sums d over arrivals,
  // and min_drift_, starting at 0, keeps its lowest value, which take reports negated.
  const int64_t d = expected_ - now;
  if (d < 0) {
    sum_abs_deviation_ += -d;
    max_late_ = std::max(max_late_, -d);
  } else if (d > 0) {
    sum_abs_deviation_ += d;
    max_early_ = std::max(max_early_, d);
  }
  ++count_;
  drift_ += d;
  min_drift_ = std::min(min_drift_, drift_);
  expected_ = next;
  if (now - last_report_ > report_ticks_) {
    last_report_ = now;
    return true;
  }
  return false;
}

void deadline_stats::take(double* min_drift_ms, double* drift_ms, double* mean_deviation_ms) {
  take_detailed(min_drift_ms, drift_ms, mean_deviation_ms, nullptr, nullptr);
}

void deadline_stats::take_detailed(double* min_drift_ms, double* drift_ms,
                                   double* mean_deviation_ms, double* max_late_ms,
                                   double* max_early_ms) {
  if (min_drift_ms) *min_drift_ms = -min_drift_ * ms_per_tick_;
  if (drift_ms) *drift_ms = drift_ * ms_per_tick_;
  if (mean_deviation_ms) {
    *mean_deviation_ms = count_ > 0 ? sum_abs_deviation_ * ms_per_tick_ / count_ : 0.0;
  }
  if (max_late_ms) *max_late_ms = max_late_ * ms_per_tick_;
  if (max_early_ms) *max_early_ms = max_early_ * ms_per_tick_;
  reset();
}

void deadline_stats::reset() {
  sum_abs_deviation_ = max_late_ = max_early_ = 0;
  count_ = 0;
  min_drift_ = 0;
  // Only a positive drift carries into the next report; a negative one restarts at 0.
  if (drift_ < 0) drift_ = 0;
}

void interval_stats::init(int32_t report_every) {
  ms_per_tick_ = 1000.0 / stats_ticks_per_second;
  report_every_ = report_every;
  last_ = 0;
  reset();
}

bool interval_stats::tick_at(int64_t now) {
  if (last_ != 0) {
    const double gap = static_cast<double>(now - last_) * ms_per_tick_;
    min_ = std::min(min_, gap);
    max_ = std::max(max_, gap);
    sum_ += gap;
    sum_sq_ += gap * gap;
  }
  last_ = now;
  ++count_;
  return count_ > report_every_;
}

void interval_stats::take(double* mean, double* std_dev, double* min, double* max) {
  const double m = count_ > 0 ? sum_ / count_ : 0.0;
  if (mean) *mean = m;
  if (std_dev)
    *std_dev = count_ > 0 ? std::sqrt(std::max(0.0, (sum_sq_ - m * sum_) / count_)) : 0.0;
  if (min) *min = min_;
  if (max) *max = max_;
  reset();
}

void interval_stats::reset() {
  count_ = 0;
  sum_ = sum_sq_ = max_ = 0;
  // DBL_MAX lets the first gap become the minimum. A take with no gap since the reset reports the
  // minimum as DBL_MAX and the maximum as 0.
  min_ = DBL_MAX;
}

}  // namespace Utilities::Thread
