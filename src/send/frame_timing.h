// Frame durations and the timecodes the send handle makes up when an application leaves them to
// the library. A synthesiser keeps one clock domain: its time runs with the wall clock from a base,
// and its video and audio tracks step along a grid of frame durations while the caller keeps pace,
// keep increasing (by 15/16 of a step) while it runs ahead of real time, and jump ahead by whole
// steps after a pause.
#pragma once

#include <cstdint>
#include <mutex>

#include "wire/video_format.h"

namespace zav::reference::send {

// (a x 1000 + b / 2) / b; 0 when b is 0.
int frame_duration_ms(int a, int b);
// The monotonic clock in 100 ns units, rounded to nearest without overflow.
int64_t monotonic_now_100ns();
// A monotonic tick count in 100 ns units, rounded as monotonic_now_100ns does.
int64_t ticks_to_100ns(int64_t ticks, int64_t ticks_per_second);

class timecode_synthesiser {
 public:
  timecode_synthesiser() { init(); }
  timecode_synthesiser(const timecode_synthesiser&) = delete;
  timecode_synthesiser& operator=(const timecode_synthesiser&) = delete;

  // Clears both tracks and anchors the domain to the wall clock.
  void init();
  // Anchors the domain to the wall clock; the tracks are kept.
  void reset();
  // Moves the domain so that now is `value`; the tracks are kept.
  void anchor(int64_t value);
  // The domain's time now.
  int64_t now();
  // The next value of the video or audio track for a frame of `step` 100 ns units.
  int64_t next_video(int64_t step);
  int64_t next_audio(int64_t step);
  // The timecode given to metadata: the last video value when video is closer to now than audio
  // and at most 250 ms away, else now; the last audio value when audio is at least as close.
  int64_t current_timecode();

  // The track step on a given synthesised time `t`, for tests and the two tracks.
  struct track {
    int64_t last = 0;
    int64_t floor = 0;
    int64_t advance(int64_t t, int64_t step);
  };

 private:
  int64_t now_locked() const;

  std::mutex mutex_;
  int64_t base_timecode_ = 0;
  int64_t base_clock_ = 0;
  track video_;
  track audio_;
};

}  // namespace zav::reference::send
