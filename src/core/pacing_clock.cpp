/*
 * Implements pacing_clock's schedule. next_deadline_ is the time on the now_ns clock at which the
 * next unit is due, and period_ticks_ is the number of ticks in one speed-adjusted second.
 * set_speed_adjust derives that period, and step turns num / den seconds into ticks of it.
 * schedule, advance and advance_wait each move next_deadline_ on by one step; pace adds the sleep,
 * and time_to_next only reads the deadline.
 */
#include "core/pacing_clock.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/clock.h"
#include "core/trace.h"

namespace Utilities::Thread {

namespace {

constexpr int64_t ticks_per_second = clock_ticks_per_second();

// Nanoseconds to whole milliseconds, rounded to nearest, without overflow.
int32_t rounded_ms(int64_t ns) {
  // Whole seconds and the remainder are converted separately, so ns * 1000 never overflows. With
  // 1,000,000,000 ticks per second, 2,400,600,000 gives 2000 + (400,600,000,000 + 500,000,000) /
  // 1,000,000,000 = 2401.
  const int64_t ms = ns / ticks_per_second * 1000 +
                     (ns % ticks_per_second * 1000 + ticks_per_second / 2) / ticks_per_second;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

void pacing_clock::init(double adjust) {
  next_deadline_ = 0;
  set_speed_adjust(adjust);
}

void pacing_clock::set_speed_adjust(double adjust) {
  speed_adjust_ = adjust;
  // round() halves away from zero. A second of at least one tick and at most what 32 bits hold:
  // an adjustment of a whole second or more would otherwise give a period of zero (a division by
  // zero in time_to_next) or one that wraps negative.
  const double micro = std::round(1'000'000.0 - 1000.0 * adjust);
  // With adjust 0: micro 1,000,000 gives a period of 1,000,000,000. With adjust 1.5: micro 998,500
  // gives 998,500,000.
  const double period = std::floor((1e9 * micro + 500'000.0) / 1'000'000.0);
  period_ticks_ = static_cast<int32_t>(
      std::clamp(period, 1.0, static_cast<double>(std::numeric_limits<int32_t>::max())));
}

int64_t pacing_clock::step(uint32_t num, int32_t den) const {
  if (den == 0) den = 1;
  // num is capped at den, so a unit never exceeds one period: 3/2 counts as 2/2. With a period of
  // 1,000,000,000, 1001/30000 gives (1001 × 1,000,000,000 + 15,000) / 30,000 = 33,366,667.
  const uint64_t units = std::min<uint64_t>(num, static_cast<uint32_t>(den));
  return (static_cast<int64_t>(units) * period_ticks_ + den / 2) / den;
}

bool pacing_clock::schedule(int64_t now, uint32_t num, int32_t den, const char* tag,
                            int32_t* sleep_ms) {
  const int64_t unit = step(num, den);
  if (sleep_ms) *sleep_ms = 0;

  if (now < next_deadline_) {
    // Truncated: nothing shorter than a millisecond is slept.
    const int64_t wait = next_deadline_ - now;
    const int64_t ms64 =
        wait / ticks_per_second * 1000 + wait % ticks_per_second * 1000 / ticks_per_second;
    const auto ms =
        static_cast<int32_t>(std::min<int64_t>(ms64, std::numeric_limits<int32_t>::max()));
    if (tag) trace(tag, "Sleep %d", ms);
    if (sleep_ms) *sleep_ms = ms;
    // The deadline moves on from its old value, not from now, so early calls keep the schedule on
    // its grid.
    next_deadline_ += unit;
    return true;
  }

  const int32_t late_ms = rounded_ms(now - next_deadline_);
  // With a unit of 33,366,667 ticks, a call late by 20 ms restarts from now. A call late by 10 ms
  // keeps the grid and tries to catch up.
  if (now >= next_deadline_ + unit / 2) {
    if (tag) trace(tag, "Reset %d", late_ms);
    next_deadline_ = now + unit;
  } else {
    if (tag) trace(tag, "Over %d", late_ms);
    next_deadline_ += unit;
  }
  return false;
}

bool pacing_clock::pace(uint32_t num, int32_t den, const char* tag) {
  int32_t ms = 0;
  // The deadline has already moved on before the sleep, so the wait is not counted twice.
  const bool early = schedule(now_ns(), num, den, tag, &ms);
  if (ms > 0) {
    const timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    nanosleep(&ts, nullptr);
  }
  return early;
}

uint32_t pacing_clock::time_to_next(int units) const {
  const int64_t now = now_ns();
  if (next_deadline_ <= now) return 0;
  // Half a period left with units 1000 gives 500.
  return static_cast<uint32_t>(((next_deadline_ - now) * units + period_ticks_ / 2) /
                               period_ticks_);
}

int64_t pacing_clock::advance(uint32_t num, int32_t den) {
  const int64_t start = std::max(now_ns(), next_deadline_);
  next_deadline_ = start + step(num, den);
  return start;
}

int64_t pacing_clock::advance_wait(uint32_t num, int32_t den) {
  const int64_t now = now_ns();
  const int64_t ahead = next_deadline_ > now ? next_deadline_ - now : 0;
  next_deadline_ = std::max(now, next_deadline_) + step(num, den);
  return ahead;
}

}  // namespace Utilities::Thread
