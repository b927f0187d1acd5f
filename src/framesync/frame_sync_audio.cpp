// The frame synchroniser's audio path: intake with drift-corrected resampling, capture of exact
// sample counts, and the buffers both use.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "framesync/frame_sync.h"
#include "recv/receiver_wrapper.h"
#include "wire/video_format.h"

namespace zav::reference::framesync {

namespace {

// The largest change drift correction makes to the conversion ratio: at full deviation the ratio
// is 1.01 or 0.99.
constexpr double max_ratio_offset = 0.01;
// When stereo is folded into mono, left plus right is scaled by this gain.
constexpr float mono_mix_gain = 0.707f;

// Moves a timecode or timestamp, saturating instead of wrapping.
int64_t shifted(int64_t time, int64_t delta) {
  int64_t result = 0;
  // An overflow can only run in the direction of delta's sign, so the sign picks which limit to
  // return.
  if (!__builtin_add_overflow(time, delta, &result)) return result;
  return delta > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}


// Rounds up to the next multiple of 4096, for example 5000 to 8192, while 4096 stays 4096; the
// caller makes sure the addition cannot wrap.
size_t round_up_4096(size_t bytes) { return (bytes + 4095) & ~size_t(4095); }

float* plane(const ZAVlib_audio_frame_v2_t& frame, int32_t channel) {
  // channel_stride is in bytes, so dividing it by 4 gives a float offset; with a stride of 4000
  // bytes, channel 2 starts 2000 floats in.
  return frame.data + size_t(channel) * size_t(frame.channel_stride / 4);
}

// Gives a receiver's audio frame back when the intake is done with it, whichever way it ends.
class give_back_audio {
 public:
  give_back_audio(const frame_sync_receiver_ops& ops, ZAVlib_recv_instance_t receiver,
                  const ZAVlib_audio_frame_v2_t& frame)
      : ops_(ops), receiver_(receiver), frame_(frame) {}
  // Runs on every way out of on_audio, including a throw; with copying deleted, each frame goes
  // back to the receiver once.
  ~give_back_audio() { ops_.free_audio(receiver_, &frame_); }
  give_back_audio(const give_back_audio&) = delete;
  give_back_audio& operator=(const give_back_audio&) = delete;

 private:
  const frame_sync_receiver_ops& ops_;
  ZAVlib_recv_instance_t receiver_;
  // Only a reference is held, so the frame must outlive this object; here it lives only for the
  // duration of on_audio.
  const ZAVlib_audio_frame_v2_t& frame_;
};

// A source frame longer than this is not converted: its converted size could leave the 32-bit
// sample counts (the receiver's frames are a few thousand samples).
constexpr int32_t max_source_samples = 1 << 24;

// Frames the intake can read safely: samples and channels present, planes within the stride.
bool is_readable(const ZAVlib_audio_frame_v2_t& f) {
  // A mono frame needs no stride check; otherwise each plane needs 4 bytes per sample, so 1024
  // samples need a stride of at least 4096.
  return f.sample_rate > 0 && f.channel_count > 0 && f.sample_count > 0 &&
         f.sample_count <= max_source_samples && f.data &&
         (f.channel_count == 1 || int64_t(f.channel_stride) >= 4 * int64_t(f.sample_count));
}

}  // namespace

// x is the fill's relative deviation from target, clamped to [-1, 1]; the smooth cubic s runs from
// 0 to ±1, and cubing it keeps small deviations nearly uncorrected. For buffered 1500 and target
// 1000: x = 0.5, s = 0.6875, and the offset is about 0.00325. A positive offset raises the stated
// input rate, so fewer samples come out and the queue drains.
double drift_correction(double buffered, double target) {
  double x = target > 0.0 ? (buffered - target) / target : 0.0;
  x = std::clamp(x, -1.0, 1.0);
  const double s = 1.5 * x - 0.5 * x * x * x;
  return max_ratio_offset * s * s * s;
}

double frame_sync_impl::audio_target_fill() const {
  // The target is the larger of 2.1 times the largest request and three quarters of a source frame
  // in output samples. For requests of 1024 and 1920-sample source frames at 48 kHz in and out,
  // that is max(2150.4, 1440) = 2150.4.
  const double a = 2.1 * largest_request_;
  const double b = source_rate_ >= 1
                       ? double(source_samples_) / source_rate_ * 0.75 * out_rate_
                       : 0.0;
  return std::max(a, b);
}

float* frame_sync_impl::take_audio_buffer(int32_t channels) {
  size_t bytes = 0;
  // Each plane has room for largest_buffer_ floats; a size that would overflow, or wrap when
  // rounded, becomes bad_alloc.
  if (__builtin_mul_overflow(size_t(largest_buffer_) * 4, size_t(channels), &bytes) ||
      bytes > std::numeric_limits<size_t>::max() - 4095)
    throw std::bad_alloc();
  return static_cast<float*>(audio_pool_.allocate(round_up_4096(bytes), 16));
}

void frame_sync_impl::release_audio_buffer(const ZAVlib_audio_frame_v2_t& record) {
  if (record.data) audio_pool_.release(record.data);
  // Metadata handed on by capture_audio has already been set to null there, so it is not freed
  // twice.
  recv::receiver_wrapper::free_text(record.metadata);
}

void frame_sync_impl::flush_audio_queue() {
  for (const ZAVlib_audio_frame_v2_t& record : audio_queue_) release_audio_buffer(record);
  audio_queue_.clear();
  // The count and the read offset are reset together with the queue, so buffered_ again matches
  // what is queued.
  buffered_.store(0, std::memory_order_relaxed);
  read_offset_ = 0;
}

// Counts n samples off the front record: a record used up goes back to the pool, a partly used
// one keeps its place (its times are the caller's business).
void frame_sync_impl::consume_front_audio(int32_t n) {
  // Precondition: the queue is not empty and n is at most what is left of the front record past
  // read_offset_.
  ZAVlib_audio_frame_v2_t& front = audio_queue_.front();
  read_offset_ += n;
  buffered_.store(buffered_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  if (read_offset_ >= front.sample_count) {
    release_audio_buffer(front);
    audio_queue_.pop_front();
    read_offset_ = 0;
  }
}

void frame_sync_impl::on_audio(ZAVlib_audio_frame_v2_t& f) {
  const give_back_audio give_back(ops_, receiver_, f);  // after the lock is let go
  std::unique_lock lock(audio_lock_);
  if (!is_readable(f)) return;  // nothing to convert; the state stays as it was

  // The source's format is recorded even while idle, so capture_audio's zero defaults and
  // audio_target_fill follow the latest frame.
  source_rate_ = f.sample_rate;
  source_channels_ = f.channel_count;
  source_samples_ = f.sample_count;
  if (audio_state_.load(std::memory_order_relaxed) == idle) {
    // Idle frames are only counted, saturating at the int32 maximum, and their samples are
    // dropped.
    const int64_t counted = int64_t(idle_samples_.load(std::memory_order_relaxed)) + f.sample_count;
    idle_samples_.store(int32_t(std::min<int64_t>(counted, std::numeric_limits<int32_t>::max())),
                        std::memory_order_relaxed);
    return;
  }

  // Far more queued than the application takes: start again from silence.
  if (buffered_.load(std::memory_order_relaxed) > int64_t(2.0 * last_target_ + 0.5)) {
    flush_audio_queue();
    audio_state_.store(idle, std::memory_order_relaxed);
    idle_samples_.store(f.sample_count, std::memory_order_relaxed);
    return;
  }

  const int32_t state = audio_state_.load(std::memory_order_relaxed);
  // The ratio is recomputed only after priming or after a capture; consecutive frames with no
  // capture between them keep the same ratio.
  if (state == priming || state == consumed) {
    const double g = audio_target_fill();
    if (buffered_.load(std::memory_order_relaxed) == 0) {
      // An empty queue is first filled with the target's worth of silence, for example 2150
      // samples for 2150.4; its times are moved back by its duration so that this frame's times
      // follow on from it.
      const int32_t h = int32_t(g + 0.5);
      if (h > 0) {
        float* silence = static_cast<float*>(
            audio_pool_.allocate(size_t(4) * size_t(out_channels_) * size_t(h), 8));
        std::memset(silence, 0, size_t(4) * size_t(out_channels_) * size_t(h));
        const int64_t d = frame_duration_100ns(h, out_rate_);
        audio_queue_.push_back({out_rate_, out_channels_, h, shifted(f.timecode, -d), silence,
                                4 * h, nullptr, shifted(f.timestamp, -d)});
        buffered_.store(h, std::memory_order_relaxed);
      }
    }
    ratio_offset_ = drift_correction(buffered_.load(std::memory_order_relaxed), g);
    last_target_ = g;
  }
  const double ratio = 1.0 + ratio_offset_;

  // Only channels present on both sides are converted; extra output channels are filled by copying
  // or with zeros further down.
  const uint32_t converter_channels = uint32_t(std::min(out_channels_, f.channel_count));
  if (resampler_.channels() != converter_channels) resampler_ = resampler_t(converter_channels);
  resampler_.set_rates(float(f.sample_rate * ratio), float(out_rate_));

  // m is the per-plane capacity, including the resampler's slack; planes sit m floats apart, and
  // largest_buffer_ covering m keeps every plane inside the buffer.
  const int32_t m = int32_t(resampler_.output_samples_for(uint32_t(f.sample_count)));
  largest_buffer_ = std::max({largest_buffer_, f.sample_count, m});
  float* buffer = take_audio_buffer(out_channels_);
  char* metadata = nullptr;
  try {
    // If the copy throws, the buffer goes back to the pool before the exception leaves.
    if (f.metadata) metadata = recv::receiver_wrapper::copy_text(f.metadata);
  } catch (...) {
    audio_pool_.release(buffer);
    throw;
  }

  // The mix is written into the receiver's own frame, into both of its first two planes; with a
  // single converter channel, only plane 0 is read afterwards.
  if (f.channel_count > 1 && out_channels_ == 1) {
    float* left = plane(f, 0);
    float* right = plane(f, 1);
    for (int32_t i = 0; i < f.sample_count; ++i) left[i] = right[i] = (left[i] + right[i]) * mono_mix_gain;
  }

  int32_t n = 0;
  for (int32_t i = 0; i < out_channels_; ++i) {
    float* out = buffer + size_t(m) * size_t(i);
    if (i < f.channel_count) {
      const float* in = plane(f, i);
      float* end = out;
      resampler_.process(uint32_t(i), in, in + f.sample_count, end, out + m);
      // Channel 0 fixes n, the record's sample count; planes are still spaced m apart.
      if (i == 0) n = int32_t(end - out);
      // A later channel that came out shorter is padded, so that every plane holds n samples.
      const int32_t produced = int32_t(end - out);
      if (produced < n) std::fill(out + produced, out + n, 0.0f);
    } else if (i == 1 && f.channel_count == 1) {
      std::copy(buffer, buffer + n, out);
    } else {
      std::fill(out, out + n, 0.0f);
    }
  }

  audio_queue_.push_back({out_rate_, out_channels_, n, f.timecode, buffer, 4 * m, metadata,
                          f.timestamp});
  buffered_.store(buffered_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  // The fed state keeps the ratio and lets the next capture restart its largest-request tracking.
  audio_state_.store(fed, std::memory_order_relaxed);
}

void frame_sync_impl::capture_audio(ZAVlib_audio_frame_v2_t& out, int32_t rate, int32_t channels,
                                    int32_t samples) {
  std::unique_lock lock(audio_lock_);
  // Every path returns a valid record; on bad arguments it has no data and zero samples.
  out = {48000, 2, 0, ZAVLIB_SYNTHESIZE_TIMECODE, nullptr, 0, nullptr, 0};
  if (rate == 0) rate = source_rate_;
  if (channels == 0) channels = source_channels_;
  out.sample_rate = rate;
  out.channel_count = channels;
  // The channel stride of 4 x samples bytes must fit its field.
  if (rate <= 0 || channels <= 0 || samples <= 0 || samples > std::numeric_limits<int32_t>::max() / 4)
    return;

  // After a feed with an unchanged format, the largest request restarts from this request;
  // otherwise the earlier maximum is kept.
  int32_t base = largest_request_;
  if (rate == out_rate_ && channels == out_channels_) {
    if (audio_state_.load(std::memory_order_relaxed) == fed) base = 0;
  } else {
    // A format change drops everything queued and primes, so the next frame converts at the new
    // rate and channel count.
    out_rate_ = rate;
    out_channels_ = channels;
    flush_audio_queue();
    audio_state_.store(priming, std::memory_order_relaxed);
  }
  largest_request_ = std::max(base, samples);
  largest_buffer_ = std::max(largest_buffer_, samples);

  float* data = take_audio_buffer(channels);
  out.channel_stride = 4 * samples;
  out.data = data;
  out.sample_count = samples;
  out.metadata = nullptr;

  const int32_t buffered = buffered_.load(std::memory_order_relaxed);
  // Asking for at least what is buffered, for example 1024 with 800 queued, returns silence and
  // primes; a queue that is still priming also returns silence.
  if (samples >= buffered || audio_state_.load(std::memory_order_relaxed) == priming) {
    if (samples >= buffered) audio_state_.store(priming, std::memory_order_relaxed);
    std::memset(data, 0, size_t(channels) * size_t(out.channel_stride));
    return;
  }

  out.timecode = audio_queue_.front().timecode;
  out.timestamp = audio_queue_.front().timestamp;
  int32_t delivered = 0;
  while (delivered < samples && !audio_queue_.empty()) {
    ZAVlib_audio_frame_v2_t& front = audio_queue_.front();
    // Only the first metadata met is handed out; the record loses it, so the pool release does not
    // free it.
    if (!out.metadata && front.metadata) out.metadata = std::exchange(front.metadata, nullptr);
    const int32_t n = std::min(front.sample_count - read_offset_, samples - delivered);
    for (int32_t c = 0; c < channels; ++c)
      std::memcpy(data + size_t(c) * size_t(samples) + size_t(delivered),
                  plane(front, c) + read_offset_, size_t(n) * 4);
    delivered += n;
    // A partly read record's times move on by the samples taken, so the next capture's times start
    // where this one stopped.
    if (read_offset_ + n < front.sample_count) {
      const int64_t d = frame_duration_100ns(n, front.sample_rate);
      front.timecode = shifted(front.timecode, d);
      front.timestamp = shifted(front.timestamp, d);
    }
    consume_front_audio(n);
  }
  // The consumed state makes the next on_audio recompute the ratio against the target.
  audio_state_.store(consumed, std::memory_order_relaxed);
}

int32_t frame_sync_impl::audio_queue_depth() const {
  // While idle, the depth is the count of dropped samples, since nothing is queued.
  return audio_state_.load(std::memory_order_relaxed) != idle
             ? buffered_.load(std::memory_order_relaxed)
             : idle_samples_.load(std::memory_order_relaxed);
}

double frame_sync_impl::audio_ratio() const {
  std::shared_lock lock(audio_lock_);
  return 1.0 + ratio_offset_;
}

double frame_sync_impl::audio_target() const {
  std::shared_lock lock(audio_lock_);
  return audio_target_fill();
}

}  // namespace zav::reference::framesync
