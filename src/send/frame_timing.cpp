/*
 * Turns frame rates and clock ticks into durations and keeps one synthetic timecode under a mutex:
 * a base value plus monotonic time since it was set, from which the video and audio tracks each
 * hand out rising stamps.
 */
#include "send/frame_timing.h"

#include <cstdlib>

#include "core/clock.h"

namespace zav::reference::send {

int frame_duration_ms(int a, int b) {
  if (b == 0) return 0;
  // Rounds to nearest: 1001 and 30000 give (1001000 + 15000) / 30000 = 33.
  return static_cast<int>((int64_t{a} * 1000 + b / 2) / b);
}

int64_t ticks_to_100ns(int64_t ticks, int64_t tps) {
  if (ticks < (int64_t{1} << 31)) return (ticks * 10'000'000 + tps / 2) / tps;
  // Splits large counts into whole seconds and remainder, so that ticks times 10,000,000 cannot
  // overflow.
  return (ticks / tps) * 10'000'000 + ((ticks % tps) * 10'000'000 + tps / 2) / tps;
}

int64_t monotonic_now_100ns() {
  return ticks_to_100ns(Utilities::Thread::now_ns(), Utilities::Thread::clock_ticks_per_second());
}

void timecode_synthesiser::init() {
  {
    std::lock_guard lock(mutex_);
    base_timecode_ = base_clock_ = 0;
    video_ = {};
    audio_ = {};
  }
  reset();
}

void timecode_synthesiser::reset() {
  std::lock_guard lock(mutex_);
  base_clock_ = monotonic_now_100ns();
  base_timecode_ = Utilities::Thread::now_100ns();
}

void timecode_synthesiser::anchor(int64_t value) {
  std::lock_guard lock(mutex_);
  base_clock_ = monotonic_now_100ns();
  base_timecode_ = value;
}

int64_t timecode_synthesiser::now_locked() const {
  return base_timecode_ + (monotonic_now_100ns() - base_clock_);
}

int64_t timecode_synthesiser::now() {
  std::lock_guard lock(mutex_);
  return now_locked();
}

int64_t timecode_synthesiser::track::advance(int64_t t, int64_t step) {
  int64_t value = floor;
  if (step > 0) {
    // Rounds (t - last) / step up: last 0, step 400000, t 1000000 give k 3 and 1200000; with t not
    // past last, k is 0 and the floor is returned.
    const int64_t k = (t + step - last - 1) / step;
    if (k >= 1) value = last + k * step;
  }
  last = value;
  // Keeps the next stamp at least 15/16 of a step later.
  floor = value + step * 15 / 16;
  return value;
}

int64_t timecode_synthesiser::next_video(int64_t step) {
  std::lock_guard lock(mutex_);
  return video_.advance(now_locked(), step);
}

int64_t timecode_synthesiser::next_audio(int64_t step) {
  std::lock_guard lock(mutex_);
  return audio_.advance(now_locked(), step);
}

int64_t timecode_synthesiser::current_timecode() {
  std::lock_guard lock(mutex_);
  const int64_t t = now_locked();
  const int64_t dv = std::llabs(t - video_.last);
  const int64_t da = std::llabs(t - audio_.last);
  // Takes video's stamp only when it is closer and within 0.25 s; ties go to audio.
  if (dv < da) return dv <= 2'500'000 ? video_.last : t;
  return audio_.last;
}

}  // namespace zav::reference::send
