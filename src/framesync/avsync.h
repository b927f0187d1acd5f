// The audio/video aligner: gives an application that takes video from a receive handle the audio
// that belongs to each video frame. Its own thread pulls the receiver's planar float audio (250 ms
// per try), smooths the frames' timestamps and buffers up to about one second per channel; for
// each video frame handed in, sync cuts out the samples that cover the frame's time span, waiting
// in 8 ms slices (at most four frame durations) for samples that have not arrived yet. Without a
// video frame it hands out what is buffered. The buffer holds one format at a time: a format
// change, a quiet receiver (250 ms without a frame) or a status result discards it.
//
// Times are 100 ns units (the frame records' timestamps); the call deadline is on now_ns.
//
// Calling order: zav_avsync_create on a receive handle the caller keeps alive until after
// zav_avsync_destroy; zav_avsync_sync and zav_avsync_free_audio from any thread; destroy once no
// other call runs. Delivered buffers come from one process-wide pool and go back through
// zav_avsync_free_audio. Nothing outside the library reaches it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zav_recv.h"

namespace zav::reference::framesync {

// sync's results.
constexpr int32_t avsync_delivered = 1;
constexpr int32_t avsync_delivered_whole_span = 2;  // the count asked for was more than 2 ms off
constexpr int32_t avsync_no_format = -1;
constexpr int32_t avsync_no_audio = -2;
constexpr int32_t avsync_wrong_rate = -3;
constexpr int32_t avsync_bad_arguments = -4;

// The receiver calls the aligner makes; the exported receive functions unless a test puts a
// stand-in receiver in their place.
struct avsync_receiver_ops {
  ZAVlib_frame_type_t (*capture)(ZAVlib_recv_instance_t, ZAVlib_video_frame_v2_t*,
                                 ZAVlib_audio_frame_v3_t*, ZAVlib_metadata_frame_t*, uint32_t);
  void (*free_audio)(ZAVlib_recv_instance_t, const ZAVlib_audio_frame_v3_t*);

  static avsync_receiver_ops exported();
};

class ZAVlib_avsync_impl {
 public:
  // Starts the audio thread on `receiver` (not null, not owned).
  explicit ZAVlib_avsync_impl(ZAVlib_recv_instance_t receiver,
                              const avsync_receiver_ops& ops = avsync_receiver_ops::exported());
  ~ZAVlib_avsync_impl();
  ZAVlib_avsync_impl(const ZAVlib_avsync_impl&) = delete;
  ZAVlib_avsync_impl& operator=(const ZAVlib_avsync_impl&) = delete;

  // The audio for one video frame. On entry out's sample rate may name the rate wanted (0: any)
  // and its sample count the samples wanted (0: the frame's natural span).
  int32_t sync(const ZAVlib_video_frame_v2_t& video, ZAVlib_audio_frame_v3_t& out);
  // What is buffered: out's sample count (0: everything) from the oldest sample on, no waiting.
  int32_t capture_audio_only(ZAVlib_audio_frame_v3_t& out);

  // For tests: samples per channel buffered.
  int64_t buffered() const;

 private:
  struct entry {
    int64_t timestamp;  // smoothed, of the entry's first buffered sample
    int64_t timecode;
    int32_t samples;    // still buffered
    std::string metadata;
  };

  void run();
  // Under the mutex.
  void take_audio(const ZAVlib_audio_frame_v3_t& frame, int64_t smoothed);
  void reset_format();
  void deliver(ZAVlib_audio_frame_v3_t& out, int64_t first, int64_t end);
  void count_off(int64_t samples);

  ZAVlib_recv_instance_t receiver_;
  avsync_receiver_ops ops_;
  int64_t predicted_video_time_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int32_t channels_ = 0;
  int32_t sample_rate_ = 0;
  std::vector<std::vector<float>> planes_;  // one per channel, each `buffered` samples long
  std::deque<entry> entries_;               // oldest first; their samples add up to `buffered`
};

ZAVlib_avsync_impl* zav_avsync_create(ZAVlib_recv_instance_t receiver);
void zav_avsync_destroy(ZAVlib_avsync_impl* aligner);
int32_t zav_avsync_sync(ZAVlib_avsync_impl* aligner, const ZAVlib_video_frame_v2_t* video,
                        ZAVlib_audio_frame_v3_t* out);
void zav_avsync_free_audio(ZAVlib_avsync_impl* aligner, const ZAVlib_audio_frame_v3_t* frame);

}  // namespace zav::reference::framesync
