// A stand-in receive handle for the frame synchroniser: it hands out made-up video frames (16x8
// UYVY, each in a buffer of its own filled with the frame's number) and audio frames the test
// queues, and records every frame given back, so that a test sees which frames returned and that
// none returned twice. A returned picture is overwritten, as a receiver reusing it would.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framesync/frame_sync.h"

namespace zav::test {

class fake_receiver {
 public:
  // With `produce_video`, every capture call returns a new progressive video frame at once;
  // otherwise capture returns queued audio frames and then nothing after a millisecond.
  explicit fake_receiver(bool produce_video = false) : produce_video_(produce_video) {}

  ZAVlib_recv_instance_t instance() { return reinterpret_cast<ZAVlib_recv_instance_t>(this); }

  static zav::reference::framesync::frame_sync_receiver_ops ops() {
    return {&capture, &free_video, &free_audio};
  }

  // A video frame with a data pointer of its own.
  ZAVlib_video_frame_v2_t make_video(int32_t field_mode = ZAVLIB_FRAME_FORMAT_PROGRESSIVE) {
    std::lock_guard<std::mutex> lock(lock_);
    return make_video_locked(field_mode);
  }

  // Queues an audio frame for the synchroniser's thread (planar float, copied).
  void queue_audio(const ZAVlib_audio_frame_v2_t& frame) {
    std::lock_guard<std::mutex> lock(lock_);
    pending_audio_.push_back(frame);
  }

  // How often each data pointer came back.
  int returned(const void* data) const {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = returned_.find(data);
    return it == returned_.end() ? 0 : it->second;
  }
  size_t made() const {
    std::lock_guard<std::mutex> lock(lock_);
    return made_;
  }
  size_t returned_count() const {
    std::lock_guard<std::mutex> lock(lock_);
    size_t n = 0;
    for (const auto& entry : returned_) n += size_t(entry.second);
    return n;
  }
  int max_returns() const {
    std::lock_guard<std::mutex> lock(lock_);
    int most = 0;
    for (const auto& entry : returned_) most = std::max(most, entry.second);
    return most;
  }
  size_t audio_returned() const {
    std::lock_guard<std::mutex> lock(lock_);
    return audio_returned_;
  }

 private:
  static fake_receiver* self(ZAVlib_recv_instance_t instance) {
    return reinterpret_cast<fake_receiver*>(instance);
  }

  ZAVlib_video_frame_v2_t make_video_locked(int32_t field_mode) {
    ZAVlib_video_frame_v2_t frame{};
    frame.width = 16;
    frame.height = 8;
    frame.fourcc = ZAVLIB_FOURCC('U', 'Y', 'V', 'Y');
    frame.rate_numerator = 30000;
    frame.rate_denominator = 1001;
    frame.field_mode = field_mode;
    frame.timecode = int64_t(made_);
    ++made_;
    pictures_.emplace_back(std::make_unique<uint8_t[]>(picture_bytes));
    std::memset(pictures_.back().get(), int(made_ & 0xFF), picture_bytes);
    frame.data = pictures_.back().get();
    frame.stride_or_size = 32;
    return frame;
  }

  static ZAVlib_frame_type_t capture(ZAVlib_recv_instance_t instance,
                                     ZAVlib_video_frame_v2_t* video,
                                     ZAVlib_audio_frame_v2_t* audio, ZAVlib_metadata_frame_t*,
                                     uint32_t) {
    fake_receiver* r = self(instance);
    {
      std::lock_guard<std::mutex> lock(r->lock_);
      if (r->produce_video_ && video) {
        *video = r->make_video_locked(ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
        return ZAVLIB_FRAME_TYPE_VIDEO;
      }
      if (!r->pending_audio_.empty() && audio) {
        *audio = r->pending_audio_.front();
        r->pending_audio_.pop_front();
        return ZAVLIB_FRAME_TYPE_AUDIO;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ZAVLIB_FRAME_TYPE_NONE;
  }

  static void free_video(ZAVlib_recv_instance_t instance, const ZAVlib_video_frame_v2_t* frame) {
    fake_receiver* r = self(instance);
    std::lock_guard<std::mutex> lock(r->lock_);
    ++r->returned_[frame->data];
    std::memset(const_cast<uint8_t*>(frame->data), 0xEE, picture_bytes);
  }

  static void free_audio(ZAVlib_recv_instance_t instance, const ZAVlib_audio_frame_v2_t*) {
    fake_receiver* r = self(instance);
    std::lock_guard<std::mutex> lock(r->lock_);
    ++r->audio_returned_;
  }

  static constexpr size_t picture_bytes = 32 * 8;

  const bool produce_video_;
  std::deque<std::unique_ptr<uint8_t[]>> pictures_;  // every picture made, kept to the end
  mutable std::mutex lock_;
  size_t made_ = 0;
  std::map<const void*, int> returned_;
  std::deque<ZAVlib_audio_frame_v2_t> pending_audio_;
  size_t audio_returned_ = 0;
};

}  // namespace zav::test
