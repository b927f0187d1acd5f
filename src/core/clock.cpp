#include "core/clock.h"

#include <sched.h>
#include <sys/time.h>
#include <time.h>

namespace Utilities::Thread {

namespace {

constexpr int64_t ns_per_second = 1'000'000'000;

int64_t read_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * ns_per_second + ts.tv_nsec;
}

struct time_base {
  int64_t base_100ns;
  int64_t base_realtime_ns;
};

const time_base& base() {
  static const time_base b = [] {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return time_base{static_cast<int64_t>(tv.tv_sec) * 10'000'000 + tv.tv_usec * 10,
                     read_ns(CLOCK_REALTIME)};
  }();
  return b;
}

// Take the time base while the library loads, before any user thread asks for it.
[[maybe_unused]] const time_base& base_at_load = base();

}  // namespace

int64_t now_ns() {
  return read_ns(CLOCK_MONOTONIC);
}

int64_t wall_100ns_since(int64_t base_100ns, int64_t base_realtime_ns, int64_t realtime_now_ns) {
  // Signed on purpose: a real-time clock set back below its reading at load must give an earlier
  // time, not a difference that wraps to centuries ahead.
  return base_100ns + (realtime_now_ns - base_realtime_ns) / 100;
}

int64_t now_100ns() {
  const time_base& b = base();
  return wall_100ns_since(b.base_100ns, b.base_realtime_ns, read_ns(CLOCK_REALTIME));
}

int64_t sleep_rounding_ms(int64_t ns) {
  // Whole seconds and the remainder separately, so that ns * 1000 never overflows.
  const int64_t seconds = ns / ns_per_second;
  const int64_t rest = ns % ns_per_second;
  return seconds * 1000 + (rest * 1000 + ns_per_second / 2) / ns_per_second;
}

void sleep_ns(int64_t ns) {
  const int64_t ms = sleep_rounding_ms(ns);
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms < 0) return;
  const timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
  nanosleep(&ts, nullptr);
}

void sleep_for_ns(int64_t ns) {
  if (ns < 0) return;
  sleep_ns(ns);
}

void sleep_until_ns(int64_t deadline_ns) {
  const int64_t now = now_ns();
  if (deadline_ns <= now) return;
  sleep_ns(deadline_ns - now);
}

}  // namespace Utilities::Thread
