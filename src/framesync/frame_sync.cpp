#include "framesync/frame_sync.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "core/thread_attributes.h"
#include "framesync/video_rate.h"
#include "recv/frame_allocator.h"

namespace zav::reference::framesync {

namespace {

constexpr uint32_t video_capture_timeout_ms = 500;
// Frames queued when nobody captures: past the high mark the queue is cut to the low mark.
constexpr size_t video_queue_high = 32;
constexpr size_t video_queue_low = 16;

bool is_opposite_field(int32_t field_mode, int32_t wanted) {
  return (wanted == ZAVLIB_FRAME_FORMAT_FIELD_0 && field_mode == ZAVLIB_FRAME_FORMAT_FIELD_1) ||
         (wanted == ZAVLIB_FRAME_FORMAT_FIELD_1 && field_mode == ZAVLIB_FRAME_FORMAT_FIELD_0);
}

ZAVlib_audio_frame_v2_t default_audio_record() {
  return {48000, 2, 0, ZAVLIB_SYNTHESIZE_TIMECODE, nullptr, 0, nullptr, 0};
}

}  // namespace

// One received video frame, given back to the receiver when the last reference goes.
class frame_sync_impl::video_frame_t {
 public:
  video_frame_t(ZAVlib_recv_instance_t receiver, const frame_sync_receiver_ops& ops,
                const ZAVlib_video_frame_v2_t& frame)
      : receiver_(receiver), free_video_(ops.free_video), frame_(frame) {}
  ~video_frame_t() { free_video_(receiver_, &frame_); }
  video_frame_t(const video_frame_t&) = delete;
  video_frame_t& operator=(const video_frame_t&) = delete;

  const ZAVlib_video_frame_v2_t& frame() const { return frame_; }

 private:
  ZAVlib_recv_instance_t receiver_;
  void (*free_video_)(ZAVlib_recv_instance_t, const ZAVlib_video_frame_v2_t*);
  ZAVlib_video_frame_v2_t frame_;
};

const uint8_t* frame_sync_impl::handed_out_t::data() const {
  return copy ? copy : frame->frame().data;
}

void frame_sync_impl::release_copy(handed_out_t& entry) {
  copy_pool_.release(entry.copy);
  entry.copy = nullptr;
}

frame_sync_receiver_ops frame_sync_receiver_ops::exported() {
  return {&ZAVlib_recv_capture_v2, &ZAVlib_recv_free_video_v2, &ZAVlib_recv_free_audio_v2};
}

frame_sync_impl::frame_sync_impl(ZAVlib_recv_instance_t receiver,
                                 const frame_sync_receiver_ops& ops)
    : receiver_(receiver), ops_(ops) {
  thread_ = std::thread([this] { run(); });
}

frame_sync_impl::~frame_sync_impl() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(video_lock_);
  video_queue_.clear();
  for (handed_out_t& entry : handed_out_) release_copy(entry);
  handed_out_.clear();
  held_.reset();
  lock.unlock();
  std::unique_lock audio(audio_lock_);
  flush_audio_queue();
}

void frame_sync_impl::run() {
  Utilities::Thread::set_thread_name("fsync");
  while (!stop_.load()) {
    ZAVlib_video_frame_v2_t video{};
    ZAVlib_audio_frame_v2_t audio = default_audio_record();
    const ZAVlib_frame_type_t type = ops_.capture(receiver_, &video, &audio, nullptr,
                                                  video_capture_timeout_ms);
    if (type == ZAVLIB_FRAME_TYPE_VIDEO) {
      on_video(video);
    } else if (type == ZAVLIB_FRAME_TYPE_AUDIO) {
      try {
        on_audio(audio);  // gives the frame back itself
      } catch (const std::bad_alloc&) {
        // No buffer for it: this frame's audio is lost and the next one is tried.
      }
    }
  }
}

void frame_sync_impl::on_video(const ZAVlib_video_frame_v2_t& frame) {
  video_ref holder;
  try {
    holder = std::allocate_shared<video_frame_t>(
        Processing::ZAV::Plugins::Lib::memory::allocator<video_frame_t>(&video_pool_), receiver_,
        ops_, frame);
  } catch (const std::bad_alloc&) {
    ops_.free_video(receiver_, &frame);  // no room to keep it: the frame is lost, not leaked
    return;
  }
  std::unique_lock lock(video_lock_);
  if (video_queue_.size() > video_queue_high) {
    while (video_queue_.size() > video_queue_low) video_queue_.pop_front();
  }
  video_queue_.push_back(std::move(holder));
}

void frame_sync_impl::take_front_video() {
  held_ = std::move(video_queue_.front());
  video_queue_.pop_front();
}

void frame_sync_impl::capture_video(ZAVlib_video_frame_v2_t& out, int32_t field_mode) {
  std::unique_lock lock(video_lock_);
  int32_t wanted = field_mode;
  size_t keep = 4;
  if (field_mode == ZAVLIB_FRAME_FORMAT_INTERLEAVED) {
    field_state_ = field_state_ == ZAVLIB_FRAME_FORMAT_FIELD_1 ? ZAVLIB_FRAME_FORMAT_FIELD_0
                                                                : ZAVLIB_FRAME_FORMAT_FIELD_1;
    wanted = field_state_;
  } else {
    field_state_ = ZAVLIB_FRAME_FORMAT_FIELD_1;
    if (field_mode == ZAVLIB_FRAME_FORMAT_PROGRESSIVE) keep = 2;
  }
  while (video_queue_.size() > keep) video_queue_.pop_front();

  // With more than two queued, a frame of the wrong field goes; with one or two it stays queued
  // for the next request and the held frame is shown again.
  while (!video_queue_.empty()) {
    const bool wrong_field = is_opposite_field(video_queue_.front()->frame().field_mode, wanted);
    if (!wrong_field) {
      take_front_video();
      break;
    }
    if (video_queue_.size() <= 2) break;
    video_queue_.pop_front();
  }

  if (!held_) {
    out = ZAVlib_video_frame_v2_t{};
    return;
  }
  video_ref frame = held_;
  const bool buffer_out =
      std::any_of(handed_out_.begin(), handed_out_.end(),
                  [&](const handed_out_t& e) { return e.frame == frame && !e.copy; });
  uint64_t bytes = 0;
  uint8_t* copy = nullptr;
  if (buffer_out && recv::video_record_bytes(frame->frame(), bytes)) {
    // The receiver's buffer is out in another record: this one gets a copy of its own. The held
    // reference keeps the picture alive while it is copied outside the lock.
    lock.unlock();
    copy = static_cast<uint8_t*>(copy_pool_.allocate(size_t(bytes), 32));
    std::memcpy(copy, frame->frame().data, size_t(bytes));
    lock.lock();
  }
  try {
    handed_out_.push_back({frame, copy});
  } catch (...) {
    copy_pool_.release(copy);
    throw;
  }
  out = frame->frame();
  if (copy) out.data = copy;
  if (is_single_field(wanted) && is_single_field(out.field_mode)) out.field_mode = wanted;
}

void frame_sync_impl::free_video(const ZAVlib_video_frame_v2_t& frame) {
  if (!frame.data) return;
  handed_out_t released{};  // given back to the receiver after the lock is let go
  {
    std::unique_lock lock(video_lock_);
    for (size_t i = 0; i < handed_out_.size(); ++i) {
      if (handed_out_[i].data() != frame.data) continue;
      released = std::move(handed_out_[i]);
      handed_out_[i] = std::move(handed_out_.back());
      handed_out_.pop_back();
      break;
    }
  }
  if (released.copy) release_copy(released);
}

void frame_sync_impl::drop_backlog() {
  {
    std::unique_lock lock(video_lock_);
    while (video_queue_.size() > 1) video_queue_.pop_front();
    if (!video_queue_.empty()) held_.reset();
  }
  std::unique_lock lock(audio_lock_);
  if (out_rate_ == 0) return;
  // Down to the target fill; the front record keeps its times.
  int64_t excess = int64_t(buffered_.load(std::memory_order_relaxed) - audio_target_fill() + 0.5);
  while (excess > 0 && !audio_queue_.empty()) {
    const int32_t n = int32_t(std::min<int64_t>(excess, audio_queue_.front().sample_count - read_offset_));
    consume_front_audio(n);
    excess -= n;
  }
  audio_state_.store(priming, std::memory_order_relaxed);
}

size_t frame_sync_impl::video_queue_size() const {
  std::shared_lock lock(video_lock_);
  return video_queue_.size();
}

size_t frame_sync_impl::handed_out_size() const {
  std::shared_lock lock(video_lock_);
  return handed_out_.size();
}

void frame_sync_drop_backlog(frame_sync_impl* handle) {
  if (handle) handle->drop_backlog();
}

}  // namespace zav::reference::framesync
