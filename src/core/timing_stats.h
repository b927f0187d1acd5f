// Timing statistics of periodic events: a profiler that traces the intervals of each window, the
// deadline statistics that compare arrivals with their expected times, and interval statistics
// (mean, deviation, extremes of the gaps between ticks). None is thread-safe; owners serialise.
#pragma once

#include <cstdint>
#include <string>

namespace Utilities::Thread {

class profiler {
 public:
  void init(const std::string& name, int64_t interval_ms);
  // Records one event. At the end of each window traces (tag "Profile") its count, mean, minimum
  // and maximum interval. Returns the largest interval of the window so far (0 before the second
  // tick).
  int64_t tick() { return tick_at(now()); }
  int64_t tick_at(int64_t now);

 private:
  static int64_t now();

  int64_t window_start_ = 0;
  int64_t last_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
  int64_t window_ticks_ = 0;
  int32_t count_ = 0;
  std::string name_;
};

class deadline_stats {
 public:
  void init(int64_t report_interval_ms);
  // One arrival; the next is expected num / den seconds later. True when a report is due.
  bool tick(int64_t num, int64_t den) { return tick_at(now(), num, den); }
  bool tick_at(int64_t now, int64_t num, int64_t den);
  // Reports the largest lead over the schedule, the current drift and the mean deviation, in
  // milliseconds, then starts a new report.
  void take(double* min_drift_ms, double* drift_ms, double* mean_deviation_ms);
  void take_detailed(double* min_drift_ms, double* drift_ms, double* mean_deviation_ms,
                     double* max_late_ms, double* max_early_ms);
  void reset();

 private:
  static int64_t now();

  double ms_per_tick_ = 0;
  int64_t report_ticks_ = 0;
  int64_t last_report_ = 0;
  int64_t expected_ = 0;
  int64_t sum_abs_deviation_ = 0;
  int64_t max_late_ = 0;
  int64_t max_early_ = 0;
  int32_t count_ = 0;
  int64_t min_drift_ = 0;
  int64_t drift_ = 0;
};

class interval_stats {
 public:
  void init(int32_t report_every);
  // One event; true when more than report_every intervals have been counted.
  bool tick() { return tick_at(now()); }
  bool tick_at(int64_t now);
  // Mean, standard deviation, minimum and maximum interval in milliseconds; then starts anew.
  void take(double* mean, double* std_dev, double* min, double* max);
  void reset();

 private:
  static int64_t now();

  double ms_per_tick_ = 0;
  int32_t report_every_ = 0;
  int64_t last_ = 0;
  double sum_sq_ = 0;
  double sum_ = 0;
  double min_ = 0;
  double max_ = 0;
  int32_t count_ = 0;
};

}  // namespace Utilities::Thread
