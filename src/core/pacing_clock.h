// Holds the submission of frames to their nominal rate. Each call to pace() is one unit (a video
// frame or a block of audio samples) lasting num / den seconds; a call that comes early sleeps the
// whole milliseconds left before its slot, a call that comes late by half a unit or more restarts
// the schedule from now instead of catching up.
//
// Not thread-safe: the owner serialises calls (the sender holds one mutex per clock).
#pragma once

#include <cstdint>

namespace Utilities::Thread {

class pacing_clock {
 public:
  pacing_clock() { init(0.0); }

  // Clears the schedule and sets the speed adjustment (the sender passes 0).
  void init(double adjust);

  // Shortens the length of a second by `adjust` milliseconds (negative lengthens it).
  void set_speed_adjust(double adjust);
  double speed_adjust() const { return speed_adjust_; }

  // Waits for the next unit. True when the call came early, whether or not a whole millisecond
  // was left to sleep. With a tag, traces what it did under that tag.
  bool pace(uint32_t num, int32_t den, const char* tag = nullptr);

  // The scheduling step of pace() at time `now` (on the now_ns clock), without sleeping. Returns
  // whether the call is early; *sleep_ms receives the milliseconds pace() would sleep.
  bool schedule(int64_t now, uint32_t num, int32_t den, const char* tag, int32_t* sleep_ms);

  // Time left before the next unit, in `units` per period, rounded to nearest; 0 when due.
  uint32_t time_to_next(int units) const;

  // Moves the schedule one step on from max(now, next deadline); returns that starting point.
  int64_t advance(uint32_t num, int32_t den);

  // As advance; returns how far the deadline lay ahead of now (0 when it had passed).
  int64_t advance_wait(uint32_t num, int32_t den);

  void reset() { next_deadline_ = 0; }

  // One unit of num / den seconds in ticks, capped at one period; den 0 counts as 1.
  int64_t step(uint32_t num, int32_t den) const;

  int32_t period_ticks() const { return period_ticks_; }
  int64_t next_deadline() const { return next_deadline_; }

 private:
  int32_t period_ticks_ = 1'000'000'000;
  int64_t next_deadline_ = 0;
  double speed_adjust_ = 0.0;
};

}  // namespace Utilities::Thread
