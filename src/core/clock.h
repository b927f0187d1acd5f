// Clocks and sleeps shared by the whole library: a monotonic nanosecond clock for pacing,
// time-outs and statistics, a wall clock in 100-nanosecond units for timecodes and timestamps,
// and sleeps in whole milliseconds.
#pragma once

#include <cstdint>

namespace Utilities::Thread {

// Ticks of now_ns per second; callers convert durations with it.
constexpr int clock_ticks_per_second() {
  return 1'000'000'000;
}

// CLOCK_MONOTONIC in nanoseconds.
int64_t now_ns();

// Wall-clock time in 100 ns units since 1970-01-01 UTC. It is anchored to gettimeofday once, when
// the library loads, and follows the real-time clock from there; a clock set back moves it back.
int64_t now_100ns();

// The arithmetic of now_100ns: the anchor plus the signed real-time distance since the anchor.
int64_t wall_100ns_since(int64_t base_100ns, int64_t base_realtime_ns, int64_t realtime_now_ns);

// The whole milliseconds sleep_ns sleeps for a duration in nanoseconds: rounded to nearest,
// truncated toward zero for negative durations, and free of overflow for any input.
int64_t sleep_rounding_ms(int64_t ns);

// Sleeps ns rounded to whole milliseconds; a duration that rounds to 0 yields the processor once,
// a negative one returns at once. An interrupted sleep is not resumed.
void sleep_ns(int64_t ns);

// As sleep_ns, but a negative duration returns at once without yielding.
void sleep_for_ns(int64_t ns);

// Sleeps until the now_ns deadline; returns at once when it has passed.
void sleep_until_ns(int64_t deadline_ns);

}  // namespace Utilities::Thread
