// The frame synchroniser: lets an application take a receive handle's video and audio at the
// application's own clock instead of the sender's. Its "fsync" thread pulls every frame out of the
// receiver (500 ms per try) and queues it; the application's video capture gets the next suitable
// frame or, when none came, the last one again, and trims the queue when frames come faster than
// it takes them.
//
// Each video frame stays the receiver's buffer, wrapped in a shared holder from the
// synchroniser's block pool that gives it back to the receiver when the last of its queue entry,
// the held reference and the records handed out lets go. Every record out has a data pointer of
// its own, so that a free tells the records apart and a second free of one record finds nothing:
// a repeated frame is handed out in the receiver's buffer while no other record of it holds that
// buffer, and otherwise as a copy from the synchroniser's pool (the usual capture-then-free
// loop never copies). Every capture that returned a frame needs its own free.
//
// Calling order: create on a receive handle the application keeps alive until after destroy;
// capture and free from any threads; destroy once no other call on the handle runs. Destroy gives
// every frame back to the receiver, including records the application has not freed.
//
// Audio is converted on arrival to the rate and channel count the application last asked for and
// queued; each audio capture takes exactly the samples asked for, as planar float in a buffer of
// the synchroniser's own, and gets silence when fewer are queued. To hold the queue near a target
// fill (2.1 requests, at least three quarters of a source frame) while the sender's clock and the
// application's drift apart, the intake resamples at up to 1% off the nominal ratio, chosen from
// how far the queue is from its target once per capture cycle. A queue past twice its target is
// dropped and the path primes again.
//
// Locks: the video lock and the audio lock are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/block_pool.h"
#include "core/zavlib_init.h"
#include "framesync/resampler.h"
#include "zav_recv.h"

namespace zav::reference::framesync {

// The receiver calls the synchroniser makes; the exported receive functions unless a test puts a
// stand-in receiver in their place.
struct frame_sync_receiver_ops {
  ZAVlib_frame_type_t (*capture)(ZAVlib_recv_instance_t, ZAVlib_video_frame_v2_t*,
                                 ZAVlib_audio_frame_v2_t*, ZAVlib_metadata_frame_t*, uint32_t);
  void (*free_video)(ZAVlib_recv_instance_t, const ZAVlib_video_frame_v2_t*);
  void (*free_audio)(ZAVlib_recv_instance_t, const ZAVlib_audio_frame_v2_t*);

  static frame_sync_receiver_ops exported();
};

class frame_sync_impl : public zavlib_init {
 public:
  // Starts the "fsync" thread on `receiver` (not null, not owned).
  explicit frame_sync_impl(ZAVlib_recv_instance_t receiver,
                           const frame_sync_receiver_ops& ops = frame_sync_receiver_ops::exported());
  // Stops and joins the thread, then gives every frame back to the receiver.
  ~frame_sync_impl();
  frame_sync_impl(const frame_sync_impl&) = delete;
  frame_sync_impl& operator=(const frame_sync_impl&) = delete;

  // One video frame from the receiver: queued at the back; when more than 32 wait, the oldest are
  // dropped until 16 remain first.
  void on_video(const ZAVlib_video_frame_v2_t& frame);

  // Fills `out` with the frame to show now for the field mode asked for (0: fields alternating,
  // field 0 first; 1: progressive; 2, 3: that field), or all zeros before any frame has come.
  void capture_video(ZAVlib_video_frame_v2_t& out, int32_t field_mode);
  // Gives back one record that capture_video filled; a record it did not fill is ignored.
  void free_video(const ZAVlib_video_frame_v2_t& frame);

  // Drops all queued video but the newest frame, which the next capture takes.
  void drop_backlog();

  // The audio path's states: idle (nothing buffered, source frames counted and dropped), priming
  // (capture returns silence, the next source frame primes the queue), fed (a source frame came
  // since the last capture) and consumed (a capture took samples since the last source frame).
  enum audio_state_t : int32_t { idle = 0, priming = 1, fed = 2, consumed = 3 };

  // One planar float audio frame from the receiver: converted, queued and given back (the
  // frame's own samples may be changed on the way).
  void on_audio(ZAVlib_audio_frame_v2_t& frame);
  // Fills `out` with `samples` samples of `channels` channels at `rate` (0: the source's rate or
  // channel count) in a buffer to be given back with release_audio_buffer; silence when the queue
  // holds no more than asked. Arguments that are not above 0 fill in no data.
  void capture_audio(ZAVlib_audio_frame_v2_t& out, int32_t rate, int32_t channels,
                     int32_t samples);
  // Gives a captured record's buffer and metadata back. Any thread, no lock.
  void release_audio_buffer(const ZAVlib_audio_frame_v2_t& record);
  // Samples per channel queued, or the source samples counted while idle. No lock.
  int32_t audio_queue_depth() const;

  // For tests: what the video and audio paths hold.
  size_t video_queue_size() const;
  size_t handed_out_size() const;
  int32_t audio_state() const { return audio_state_.load(std::memory_order_relaxed); }
  double audio_ratio() const;
  double audio_target() const;

 private:
  class video_frame_t;
  using video_ref = std::shared_ptr<video_frame_t>;
  // One record out: its frame (which also keeps the metadata text alive) and, for a repeat handed
  // out while the receiver's buffer was out already, the copy from copy_pool_ it points at.
  struct handed_out_t {
    video_ref frame;
    uint8_t* copy;
    const uint8_t* data() const;
  };
  void release_copy(handed_out_t& entry);

  void run();
  void take_front_video();
  // Under the audio lock.
  double audio_target_fill() const;
  void flush_audio_queue();
  void consume_front_audio(int32_t n);
  float* take_audio_buffer(int32_t channels);

  ZAVlib_recv_instance_t receiver_;
  frame_sync_receiver_ops ops_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  Processing::ZAV::Plugins::Lib::memory::block_pool video_pool_;  // every video holder's block
  mutable std::shared_mutex video_lock_;  // never held together with the audio lock
  std::deque<video_ref> video_queue_;     // oldest first
  std::vector<handed_out_t> handed_out_;  // one per record filled and not yet freed
  Processing::ZAV::Plugins::Lib::memory::block_pool copy_pool_;  // repeats' picture copies
  video_ref held_;                        // the frame capture hands out until a newer one is taken
  int32_t field_state_ = 3;               // the parity the last interleaved request asked for

  Processing::ZAV::Plugins::Lib::memory::block_pool audio_pool_;  // queued and captured samples
  mutable std::shared_mutex audio_lock_;  // never held together with the video lock
  // Audio at the output rate and channel count, oldest first; each record owns its buffer (from
  // audio_pool_) and its metadata copy.
  std::deque<ZAVlib_audio_frame_v2_t> audio_queue_;
  std::atomic<int32_t> buffered_{0};      // samples per channel queued and not yet consumed
  int32_t read_offset_ = 0;               // samples consumed from the front record
  std::atomic<int32_t> idle_samples_{0};  // source samples received while idle
  int32_t out_rate_ = 48000;
  int32_t out_channels_ = 4;
  int32_t largest_request_ = 0;  // since the last source frame
  int32_t source_rate_ = 0;
  int32_t source_channels_ = 0;
  int32_t source_samples_ = 0;
  int32_t largest_buffer_ = 0;  // samples per channel a buffer must hold; never lowered
  double ratio_offset_ = 0.0;   // the last drift correction: ratio - 1
  double last_target_ = 0.0;    // the target fill the last ratio was computed with
  std::atomic<int32_t> audio_state_{idle};
  resampler_t resampler_;
};

// The drift correction (ratio - 1, within +-0.01) for a queue holding `buffered` samples against
// its target: 0 at target, +0.01 at twice the target or more, -0.01 when empty, smooth between.
double drift_correction(double buffered, double target);

// Null-safe drop_backlog.
void frame_sync_drop_backlog(frame_sync_impl* handle);

}  // namespace zav::reference::framesync
