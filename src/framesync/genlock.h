// The genlock: locks a program's video and audio output rate to a remote source's clock. It owns
// a receiver of its own that takes only the source's video; its clock thread adds the duration of
// every arriving frame (from the frame's rate, a single field counting half) to the source's media
// time. The program's output calls pace against that time: a call sleeps until 95% of the
// previous output's duration has passed, then, when the program is ahead of the source, waits for
// the source to catch up; a program behind the source by less than the tolerance (250 ms) thus
// runs about 5% fast until it has caught up, and a gap larger than the tolerance makes the
// program's clock jump to the source's. With no source frame for longer than the tolerance the
// calls run free at their nominal rate and report that they were not locked.
//
// Calling order: zav_genlock_create, then zav_genlock_wait_video from the one thread that outputs
// video and zav_genlock_wait_audio from the one thread that outputs audio (the two may differ;
// each consumer clock belongs to one thread), zav_genlock_connect from any thread, and
// zav_genlock_destroy once no wait call runs. Nothing outside the library reaches it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "zav_recv.h"

namespace zav::reference::framesync {

// The duration of a step of a units at b units per second, in now_ns ticks, rounded to nearest;
// 0 when b is not positive or a is negative.
int64_t step_duration_ns(int64_t a, int64_t b);

class zav_genlock_type {
 public:
  // One consumer's clock: before `due` its next pace call sleeps; `position` is the media time it
  // has produced.
  struct consumer_clock {
    int64_t due = 0;
    int64_t position = 0;
  };

  // Makes the receiver (video only, connected to `source` when one is given) and starts the
  // clock thread; without a receiver nothing runs and the clocks never lock.
  zav_genlock_type(const ZAVlib_source_t* source, const char* settings);
  ~zav_genlock_type();
  zav_genlock_type(const zav_genlock_type&) = delete;
  zav_genlock_type& operator=(const zav_genlock_type&) = delete;

  bool has_no_receiver() const { return receiver_ == nullptr; }
  // Connects the receiver to another source (null disconnects); false without a receiver.
  bool connect(const ZAVlib_source_t* source);
  // A source frame arrived within the tolerance.
  bool is_active() const;

  // Pace one output of a units at b units per second on the given consumer clock; true when the
  // call was locked to the source.
  bool wait_video(const ZAVlib_video_frame_v2_t& frame);
  bool wait_audio(const ZAVlib_audio_frame_v2_t& frame);

  // What the clock thread does with each source frame: adds its duration to the source clock
  // and wakes the waiting consumers.
  void add_source_frame(const ZAVlib_video_frame_v2_t& frame);

  // For tests: a consumer clock as it stands (only while no pace call runs on it) and the
  // source's media time.
  consumer_clock video_clock() const { return video_clock_; }
  consumer_clock audio_clock() const { return audio_clock_; }
  int64_t source_clock() const;

 private:
  void run();
  bool pace(consumer_clock& clock, int64_t a, int64_t b);

  consumer_clock video_clock_;
  consumer_clock audio_clock_;
  ZAVlib_recv_instance_t receiver_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;  // guards source_clock_
  std::condition_variable source_advanced_;
  int64_t source_clock_ = 0;
  std::atomic<int64_t> last_frame_time_{0};
};

// The ticks of the 250 ms tolerance and of the 950 ms wake span per second of output.
int64_t genlock_tolerance();
int64_t genlock_wake_span();

zav_genlock_type* zav_genlock_create(const ZAVlib_source_t* source, const char* settings);
void zav_genlock_destroy(zav_genlock_type* genlock);
void zav_genlock_connect(zav_genlock_type* genlock, const ZAVlib_source_t* source);
bool zav_genlock_is_active(const zav_genlock_type* genlock);
bool zav_genlock_wait_video(zav_genlock_type* genlock, const ZAVlib_video_frame_v2_t* frame);
bool zav_genlock_wait_audio(zav_genlock_type* genlock, const ZAVlib_audio_frame_v2_t* frame);

}  // namespace zav::reference::framesync
