// The frame synchroniser: lets an application take a receive handle's video and audio at the
// application's own clock instead of the sender's. Its "fsync" thread pulls every frame out of the
// receiver (500 ms per try) and queues it; the application's video capture gets the next suitable
// frame or, when none came, the last one again, and trims the queue when frames come faster than
// it takes them.
//
// Video frames are never copied: each one stays the receiver's buffer, wrapped in a shared holder
// from the synchroniser's block pool that gives it back to the receiver when the last of its
// queue entry, the held reference and the records handed out lets go. A repeated frame is handed
// out with the same data pointer each time, and every capture that returned a frame needs its own
// free.
//
// Calling order: create on a receive handle the application keeps alive until after destroy;
// capture and free from any threads; destroy once no other call on the handle runs. Destroy gives
// every frame back to the receiver, including records the application has not freed.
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

  // For tests: what the video path holds.
  size_t video_queue_size() const;
  size_t handed_out_size() const;

 private:
  class video_frame_t;
  using video_ref = std::shared_ptr<video_frame_t>;

  void run();
  void take_front_video();

  ZAVlib_recv_instance_t receiver_;
  frame_sync_receiver_ops ops_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  Processing::ZAV::Plugins::Lib::memory::block_pool video_pool_;  // every video holder's block
  mutable std::shared_mutex video_lock_;  // never held together with the audio lock
  std::deque<video_ref> video_queue_;     // oldest first
  std::vector<video_ref> handed_out_;     // one per record filled and not yet freed
  video_ref held_;                        // the frame capture hands out until a newer one is taken
  int32_t field_state_ = 3;               // the parity the last interleaved request asked for
};

// Null-safe drop_backlog.
void frame_sync_drop_backlog(frame_sync_impl* handle);

}  // namespace zav::reference::framesync
