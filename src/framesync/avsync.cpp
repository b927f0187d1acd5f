/*
 * A background thread (run) pulls planar float audio from the receiver, smooths each frame's
 * timestamp against a running prediction, and appends it under mutex_ to per-channel planes and to
 * a deque of entries carrying the frame's times and metadata. changed_ then wakes callers waiting
 * in sync. sync and capture_audio_only read the same state under mutex_ and choose a sample range.
 * deliver copies that range into a pool buffer and trims the planes and the entries by the same
 * count, so the entries' sample counts keep matching the planes' length. The zav_avsync_*
 * functions add null checks and turn allocation failures into result codes.
 */
#include "framesync/avsync.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/block_pool.h"
#include "core/clock.h"
#include "framesync/video_rate.h"
#include "recv/receiver_wrapper.h"
#include "wire/audio_format.h"
#include "wire/video_format.h"

namespace zav::reference::framesync {

namespace {

constexpr int64_t units_per_second = 10'000'000;  // 100 ns units
constexpr uint32_t audio_capture_timeout_ms = 250;
constexpr auto wait_slice = std::chrono::milliseconds(8);
// The tolerance for matching audio to video: within it no leading samples are skipped, and a
// requested sample count is honoured.
constexpr int64_t two_ms = 20'000;  // in 100 ns units

// Every buffer the aligners hand out, from one pool made on first use; blocks released after the
// process's static objects are gone are freed at once.
Processing::ZAV::Plugins::Lib::memory::block_pool& avsync_pool() {
  static Processing::ZAV::Plugins::Lib::memory::process_block_pool pool;
  return pool.get();
}

// The samples at `rate` that a span of 100 ns units covers, rounded to nearest (toward zero for
// negative spans).
int64_t samples_of(int64_t span, int64_t rate) {
  // Example: 200,000 units (20 ms) at 48000 Hz gives (9,600,000,000 + 5,000,000) / 10,000,000 =
  // 960 samples.
  return (span * rate + units_per_second / 2) / units_per_second;
}

int64_t video_duration(const ZAVlib_video_frame_v2_t& video) {
  return frame_duration_100ns(video.rate_denominator, picture_rate_numerator(video));
}

// Moves a prediction by a rounded 1/1024 of its error, toward zero like the integer division.
int64_t smoothed(int64_t predicted, int64_t actual) {
  // Example: a prediction of 1,000,000 against an actual 1,010,240 gives (10,240 + 512) / 1024 =
  // 10, so the result is 1,000,010.
  return predicted + (actual - predicted + 512) / 1024;
}

// What a caller's record holds before anything is delivered into it: its rate, channels and
// FourCC stay as they are.
void clear_delivery(ZAVlib_audio_frame_v3_t& out) {
  out.sample_count = 0;
  out.timecode = 0;
  out.data = nullptr;
  out.stride_or_size = 0;
  out.metadata = nullptr;
  out.timestamp = 0;
}

bool is_readable(const ZAVlib_audio_frame_v3_t& f) {
  // The stride check applies only with more than one channel, because each channel's plane starts
  // stride_or_size bytes after the last and must hold sample_count floats of 4 bytes.
  return f.sample_rate > 0 && f.channel_count > 0 && f.sample_count > 0 && f.data &&
         (f.channel_count == 1 || int64_t(f.stride_or_size) >= 4 * int64_t(f.sample_count));
}

}  // namespace

avsync_receiver_ops avsync_receiver_ops::exported() {
  return {&ZAVlib_recv_capture_v3, &ZAVlib_recv_free_audio_v3};
}

ZAVlib_avsync_impl::ZAVlib_avsync_impl(ZAVlib_recv_instance_t receiver,
                                       const avsync_receiver_ops& ops)
    : receiver_(receiver), ops_(ops) {
  thread_ = std::thread([this] { run(); });
}

ZAVlib_avsync_impl::~ZAVlib_avsync_impl() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void ZAVlib_avsync_impl::run() {
  int64_t predicted = 0;
  while (!stop_.load()) {
    ZAVlib_audio_frame_v3_t audio = {48000, 2, 0, ZAVLIB_SYNTHESIZE_TIMECODE, fourcc_fltp,
                                     nullptr, 0, nullptr, 0};
    const ZAVlib_frame_type_t type = ops_.capture(receiver_, nullptr, &audio, nullptr,
                                                  audio_capture_timeout_ms);
    if (type == ZAVLIB_FRAME_TYPE_AUDIO) {
      if (audio.fourcc == fourcc_fltp && is_readable(audio)) {
        const int64_t d = frame_duration_100ns(audio.sample_count, audio.sample_rate);
        const int64_t t = audio.timestamp;
        // A frame that starts within one frame duration of where the previous one ended only
        // nudges the prediction. A larger jump, or the first frame, takes the frame's own
        // timestamp and restarts the chain there.
        const int64_t stamp = std::llabs(predicted - t) <= d ? smoothed(predicted, t) : t;
        predicted = stamp + d;
        try {
          std::unique_lock lock(mutex_);
          take_audio(audio, stamp);
        } catch (const std::bad_alloc&) {
          std::unique_lock lock(mutex_);
          // take_audio may have grown some planes before failing. Clearing everything keeps the
          // planes and the entries from disagreeing.
          reset_format();  // the planes could not grow: start again from what comes next
        }
        changed_.notify_all();
      }
    } else {
      // A timeout or any other frame type discards the buffer. The notify happens only if a format
      // was held, so a waiting sync sees avsync_no_format on its next pass.
      std::unique_lock lock(mutex_);
      if (channels_ || sample_rate_) {
        reset_format();
        lock.unlock();
        changed_.notify_all();
      }
    }
    // Only a capture that returned a frame has something to give back.
    if (type != ZAVLIB_FRAME_TYPE_NONE) ops_.free_audio(receiver_, &audio);
  }
}

void ZAVlib_avsync_impl::reset_format() {
  channels_ = 0;
  sample_rate_ = 0;
  planes_.clear();
  entries_.clear();
}

void ZAVlib_avsync_impl::take_audio(const ZAVlib_audio_frame_v3_t& frame, int64_t stamp) {
  if (frame.channel_count != channels_ || frame.sample_rate != sample_rate_) {
    reset_format();
    planes_.resize(size_t(frame.channel_count));
    channels_ = frame.channel_count;
    sample_rate_ = frame.sample_rate;
  }
  // Keep about one second: whole entries go, oldest first.
  int64_t removed = 0;
  // Trimming runs before the append, so the buffer may briefly exceed one second by one frame.
  // Example at 48000 Hz with 960-sample entries and 49,920 buffered: the first pop leaves 48,960,
  // which is still above 48,000, and the second leaves 48,000, which stops the loop.
  while (!entries_.empty() && int64_t(planes_[0].size()) - removed > sample_rate_) {
    removed += entries_.front().samples;
    entries_.pop_front();
  }
  entries_.push_back({stamp, frame.timecode, frame.sample_count,
                      frame.metadata ? std::string(frame.metadata) : std::string()});
  const auto* samples = reinterpret_cast<const float*>(frame.data);
  // The stride in floats between the starts of consecutive channel planes in the source frame.
  const size_t stride = size_t(frame.stride_or_size / 4);
  for (int32_t c = 0; c < channels_; ++c) {
    std::vector<float>& plane = planes_[size_t(c)];
    // min guards against removing more than a plane holds.
    plane.erase(plane.begin(), plane.begin() + std::min<int64_t>(removed, int64_t(plane.size())));
    const float* from = samples + size_t(c) * stride;
    plane.insert(plane.end(), from, from + frame.sample_count);
  }
}

int64_t ZAVlib_avsync_impl::buffered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return planes_.empty() ? 0 : int64_t(planes_[0].size());
}

// Counts samples off the entries: whole entries while the count covers them, then the rest of
// a partly used entry moves on by the duration taken.
void ZAVlib_avsync_impl::count_off(int64_t samples) {
  while (samples > 0 && !entries_.empty()) {
    entry& oldest = entries_.front();
    if (samples >= oldest.samples) {
      samples -= oldest.samples;
      entries_.pop_front();
      continue;
    }
    // The partly taken entry's times move forward by the duration of the samples taken, so they
    // still name its first remaining sample.
    const int64_t d = frame_duration_100ns(int(samples), sample_rate_);
    oldest.samples -= int32_t(samples);
    oldest.timestamp += d;
    oldest.timecode += d;
    samples = 0;
  }
}

// Hands out samples [first, end) of every plane in a pool buffer, then drops the first `end`.
void ZAVlib_avsync_impl::deliver(ZAVlib_audio_frame_v3_t& out, int64_t first, int64_t end) {
  const int64_t n = end - first;
  const size_t plane_bytes = size_t(n) * 4;
  // Each channel takes n consecutive floats. The allocation comes before any state changes, so a
  // bad_alloc here leaves the buffer intact.
  auto* data = static_cast<float*>(avsync_pool().allocate(plane_bytes * size_t(channels_), 8));
  for (int32_t c = 0; c < channels_; ++c)
    std::memcpy(data + size_t(c) * size_t(n), planes_[size_t(c)].data() + first, plane_bytes);
  // Metadata goes out only with the first delivery drawn from the oldest entry. Clearing it stops
  // a later delivery from the same partly used entry handing it out twice.
  entry& oldest = entries_.front();
  if (!oldest.metadata.empty()) {
    out.metadata = recv::receiver_wrapper::copy_text(oldest.metadata);
    oldest.metadata.clear();
  }
  out.data = reinterpret_cast<const uint8_t*>(data);
  out.sample_count = int32_t(n);
  out.stride_or_size = int32_t(plane_bytes);
  for (std::vector<float>& plane : planes_) plane.erase(plane.begin(), plane.begin() + end);
  count_off(end);
}

int32_t ZAVlib_avsync_impl::sync(const ZAVlib_video_frame_v2_t& video,
                                 ZAVlib_audio_frame_v3_t& out) {
  std::unique_lock lock(mutex_);
  const int64_t m = video_duration(video);
  const int64_t v = video.timestamp;
  int64_t video_time = v;
  // A frame within one duration of the prediction is treated as arriving on time, which takes
  // jitter out of the video clock. Otherwise the prediction restarts from the frame's own
  // timestamp.
  if (std::llabs(predicted_video_time_ - v) < m) {
    video_time = predicted_video_time_;
    predicted_video_time_ = smoothed(predicted_video_time_, v) + m;
  } else {
    predicted_video_time_ = v + m;
  }
  const int64_t end_time = predicted_video_time_;

  const int64_t asked = out.sample_count;
  clear_delivery(out);
  // now_ns counts nanoseconds, so m times 100 converts 100 ns units to ns, and the total wait is
  // limited to four frame durations.
  const int64_t deadline = Utilities::Thread::now_ns() + 4 * m * 100;  // m is in 100 ns units

  auto finish = [&](int32_t result) {
    if (channels_) out.channel_count = channels_;
    if (sample_rate_) out.sample_rate = sample_rate_;
    return result;
  };
  // The first pass checks without waiting. Each `continue` below waits one slice for more audio.
  for (bool first_pass = true;; first_pass = false) {
    if (!first_pass) {
      if (Utilities::Thread::now_ns() > deadline) return finish(avsync_no_audio);
      changed_.wait_for(lock, wait_slice);
    }
    if (!channels_ || !sample_rate_) return finish(avsync_no_format);
    if (out.sample_rate && out.sample_rate != sample_rate_) return finish(avsync_wrong_rate);
    if (entries_.empty()) continue;
    const entry& oldest = entries_.front();
    const int64_t diff = video_time - oldest.timestamp;
    // Buffered audio that starts more than 2 ms after the video frame has nothing for it.
    if (diff < -two_ms) return finish(avsync_no_audio);
    // Audio older than the frame by more than 2 ms is skipped. Example: 100,000 units (10 ms) at
    // 48000 Hz skips 480 samples.
    const int64_t skip = diff > two_ms ? samples_of(diff, sample_rate_) : 0;
    const int64_t available = int64_t(planes_[0].size());
    if (available <= skip) continue;
    int64_t span_end = samples_of(end_time - oldest.timestamp, sample_rate_);
    int32_t result = avsync_delivered;
    if (asked != 0) {
      // A requested count within 2 ms of the natural span (96 samples at 48000 Hz) is delivered
      // exactly. Otherwise the natural span goes out and the result says so.
      if (std::llabs(span_end - skip - asked) > samples_of(two_ms, sample_rate_))
        result = avsync_delivered_whole_span;
      else
        span_end = skip + asked;
    }
    if (span_end <= skip) return finish(avsync_no_audio);  // a frame without duration
    if (available < span_end) continue;
    out.timestamp = v;
    // The timecode is offset from the oldest entry by the same distance as the video timestamp.
    out.timecode = oldest.timecode + (v - oldest.timestamp);
    deliver(out, skip, span_end);
    return finish(result);
  }
}

int32_t ZAVlib_avsync_impl::capture_audio_only(ZAVlib_audio_frame_v3_t& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t asked = out.sample_count;
  clear_delivery(out);
  if (!channels_) return avsync_no_format;
  out.channel_count = channels_;
  if (!sample_rate_) return avsync_no_format;
  if (out.sample_rate && out.sample_rate != sample_rate_) return avsync_wrong_rate;
  out.sample_rate = sample_rate_;
  if (entries_.empty()) return avsync_no_audio;
  const int64_t available = int64_t(planes_[0].size());
  // A request of 0, a negative request, or one at least as large as the buffer delivers everything
  // buffered.
  const int64_t n = asked > 0 && asked < available ? asked : available;
  out.timestamp = entries_.front().timestamp;
  out.timecode = entries_.front().timecode;
  deliver(out, 0, n);
  return avsync_delivered;
}

ZAVlib_avsync_impl* zav_avsync_create(ZAVlib_recv_instance_t receiver) {
  if (!receiver) return nullptr;
  try {
    return new ZAVlib_avsync_impl(receiver);
  } catch (...) {
    return nullptr;  // no thread could be started or memory ran out
  }
}

void zav_avsync_destroy(ZAVlib_avsync_impl* aligner) { delete aligner; }

int32_t zav_avsync_sync(ZAVlib_avsync_impl* aligner, const ZAVlib_video_frame_v2_t* video,
                        ZAVlib_audio_frame_v3_t* out) {
  // A null video pointer is valid and selects the audio-only path.
  if (!aligner || !out) return avsync_bad_arguments;
  try {
    return video ? aligner->sync(*video, *out) : aligner->capture_audio_only(*out);
  } catch (const std::bad_alloc&) {
    return avsync_no_audio;  // no buffer for the samples: nothing is handed out
  }
}

void zav_avsync_free_audio(ZAVlib_avsync_impl* aligner, const ZAVlib_audio_frame_v3_t* frame) {
  if (!aligner || !frame) return;
  // The data pointer is released back to the shared pool. The metadata is freed through the
  // receiver wrapper, which copied it out in deliver.
  if (frame->data) avsync_pool().release(const_cast<uint8_t*>(frame->data));
  recv::receiver_wrapper::free_text(frame->metadata);
}

}  // namespace zav::reference::framesync
