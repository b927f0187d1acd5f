/*
 * Turns a stream's bit rate into a per-pass byte target with five nested size bands, and steps a
 * recommended quality by how far each fed frame lands outside them. update is the entry point:
 * under the mutex it re-targets through set_target only when a stream parameter changed, then
 * feed_size compares the frame with the bands and a four-frame mean. The free functions apply the
 * same legal-quality, band and history rules for the encoders' own quality control.
 */
#include "codec/kestrel/kestrel_rate_control.h"

#include <algorithm>
#include <cmath>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs {

namespace {

// The non-linear quantiser scales; 100 - quality must be one of them for an odd quality to be
// representable.
constexpr int32_t nonlinear_quantiser_scale[31] = {1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14,
                                                   16, 18, 20, 22, 24, 28, 32, 36, 40, 44, 48,
                                                   52, 56, 64, 72, 80, 88, 96, 104, 112};

}  // namespace

// Odd qualities from 53 to 97 are legal only when 100 - q is on the table, and the scan stops at
// the first larger entry because the table ascends. Example: q = 95 gives scale 5, which is found,
// so 95 stays; q = 91 gives 9, which stops at 10, so 90.
int32_t kestrel_legal_quality(int32_t q) {
  if (q <= 52) return 52;
  if (q >= 100) return 99;
  if (q % 2 == 0 || q == 99) return q;
  const int32_t scale = 100 - q;
  for (int i = 1; i < 31; ++i) {
    if (nonlinear_quantiser_scale[i] == scale) return q;
    if (nonlinear_quantiser_scale[i] > scale) break;
  }
  return q - 1;
}

void kestrel_quantiser_reciprocals(int32_t legal_quality, int16_t reciprocal[64]) {
  const double s = (100 - legal_quality) * 2;
  reciprocal[0] = 32767;
  for (int k = 1; k < 64; ++k) {
    // The quotient is formed in float, then scaled by 65536 and halved with a quarter of rounding
    // bias. Example: a product W[k]·s of 64 gives 0.5, so (32768 + 0.5) · 0.5 truncates to 16384;
    // a quotient of 1 or more saturates at 32767.
    const float quotient = static_cast<float>(32.0 / (kestrel_default_intra_matrix[k] * s));
    const double v = std::trunc((static_cast<double>(quotient) * 65536 + 0.5) * 0.5);
    reciprocal[k] = static_cast<int16_t>(std::min(32767.0, v));
  }
}

void kestrel_size_bands(int32_t target, int32_t max_size, int32_t upper[5], int32_t lower[5]) {
  int64_t base = target;
  if (max_size != 0) {
    // Example: max_size 1200 and target 1100 differ by 100, under 1200 / 6 = 200, so the base is
    // 1000, the first bands are 1100/900 and the next are 1320/720.
    if (target == 0)
      base = 0;
    else if (max_size - static_cast<int64_t>(target) < max_size / 6)
      base = max_size - max_size / 6;
  }
  double u = 1.1 * static_cast<double>(base), l = 0.9 * static_cast<double>(base);
  for (int i = 0; i < 5; ++i) {
    upper[i] = u >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(u);
    lower[i] = l <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(l);
    u *= 1.2;
    l *= 0.8;
  }
}

int64_t kestrel_record_pass_size(int32_t history[4], int32_t& count, int32_t size) {
  history[count % 4] = size;
  ++count;
  if (count < 4) return size;
  return (static_cast<int64_t>(history[0]) + history[1] + history[2] + history[3]) / 4;
}

int32_t kestrel_legal_pending_quality(int32_t pending, int32_t quality) {
  if (pending <= 50) return pending;
  const int32_t legal = kestrel_legal_quality(pending);
  if (legal == pending) return pending;
  // Only 51 has a legal value above it (52), so the downward branch can only turn 51 into 50. An
  // illegal odd value stepping up from a lower quality rounds up: pending 91 from quality 80 gives
  // 92.
  if (quality < pending && pending <= 98 && pending > legal) return pending + 1;
  if (quality > pending && legal > pending) return pending - 1;
  return pending;
}

void kestrel_rate_control_t::init(int32_t initial_quality, kestrel_bitrate_fn bitrate) {
  bitrate_ = bitrate;
  fourcc_ = 0;
  width_ = height_ = rate_numerator_ = rate_denominator_ = 0;
  base_quality_ = current_quality_ = initial_quality;
  target_ = 0;
  for (int i = 0; i < 5; ++i) upper_[i] = lower_[i] = 0;
  for (int32_t& h : history_) h = 0;
  sizes_fed_ = 0;
  progressive_ = true;
}

void kestrel_rate_control_t::update(uint32_t fourcc, int32_t width, int32_t height,
                                    int32_t rate_numerator, int32_t rate_denominator,
                                    bool progressive, int32_t quality, float scale,
                                    int32_t frame_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fourcc != fourcc_ || width != width_ || height != height_ ||
      rate_numerator != rate_numerator_ || rate_denominator != rate_denominator_ ||
      progressive != progressive_) {
    fourcc_ = fourcc;
    width_ = width;
    height_ = height;
    rate_numerator_ = rate_numerator;
    rate_denominator_ = rate_denominator;
    progressive_ = progressive;

    const int32_t fps = kestrel_whole_frames_per_second(rate_numerator, rate_denominator);
    const int32_t bits = bitrate_ ? bitrate_(width, height, fps, fourcc) : 0;
    // Adding 0.5 rounds to the nearest bit before truncation. Example: 8,000,000 bits at scale 1
    // and 25 fps gives 8,000,000 / 200 = 40,000 bytes per frame, so an interlaced stream targets
    // 20,000 per field. An fps of 0 gives target 0, which stops feed_size from stepping.
    const float scaled = std::fma(static_cast<float>(bits), scale, 0.5f);
    // The float may exceed the 32-bit range at extreme scales; saturate instead of overflowing.
    const int64_t total = std::isfinite(scaled) && std::fabs(scaled) < 9.2e18f
                              ? static_cast<int64_t>(scaled)
                              : 0;
    const int64_t divisor = static_cast<int64_t>(fps) * 8;
    int64_t bytes = divisor == 0 ? 0 : total / divisor;
    if (bytes > INT32_MAX) bytes = INT32_MAX;
    if (bytes < INT32_MIN) bytes = INT32_MIN;
    set_target(static_cast<int32_t>(bytes));
  }
  base_quality_ = quality;
  feed_size(frame_bytes);
}

int32_t kestrel_rate_control_t::get_quality() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kestrel_legal_quality(current_quality_);
}

int32_t kestrel_rate_control_t::get_base_quality() {
  std::lock_guard<std::mutex> lock(mutex_);
  return base_quality_;
}

void kestrel_rate_control_t::set_target(int32_t bytes_per_frame) {
  target_ = progressive_ ? bytes_per_frame : bytes_per_frame / 2;
  float u = static_cast<float>(target_) * 1.1f;
  float l = static_cast<float>(target_) * 0.9f;
  upper_[0] = static_cast<int32_t>(u);
  lower_[0] = static_cast<int32_t>(l);
  for (int k = 1; k < 5; ++k) {
    u *= 1.2f;
    l *= 0.8f;
    // Beyond the 32-bit range the band edge is as far as it can be.
    upper_[k] = u >= 2147483520.0f ? INT32_MAX : static_cast<int32_t>(u);
    lower_[k] = static_cast<int32_t>(l);
  }
  for (int32_t& h : history_) h = 0;
  sizes_fed_ = 0;
}

void kestrel_rate_control_t::feed_size(int32_t s) {
  history_[sizes_fed_ % 4] = s;
  ++sizes_fed_;
  const int64_t sum = static_cast<int64_t>(history_[0]) + history_[1] + history_[2] + history_[3];
  const int64_t avg = sizes_fed_ >= 4 ? sum / 4 : s;
  const int32_t base = base_quality_;

  if (target_ != 0) {
    if (s > upper_[0] || s < lower_[0]) {
      bool stepped = false;
      // Scanning from the widest band finds the largest step that applies. Example: target 20,000
      // gives upper edges 22,000, 26,400 and 31,680, so a 30,000-byte frame sets base - 2. Upward
      // steps past 97 are skipped, so from base 95 a tiny frame ends at 97.
      for (int k = 4; k >= 0 && !stepped; --k) {
        const int32_t step = k + 1;
        if (s > upper_[k]) {
          current_quality_ = base - step;
          stepped = true;
        } else if (s < lower_[k] && base + step <= 97) {
          current_quality_ = base + step;
          stepped = true;
        }
      }
    } else if (avg > target_ && s > target_) {
      current_quality_ = base - 1;
    } else if (avg < target_ && s < target_ && base != 98) {
      current_quality_ = base + 1;
    }
  }

  // An illegal value reached by stepping up rounds up: base 90 stepping to 91 becomes 92. The
  // value 51 reached from above becomes 50. Other illegal values stay as they are, and get_quality
  // rounds them down.
  const int32_t current = current_quality_;
  if (current > 50) {
    const int32_t legal = kestrel_legal_quality(current);
    if (legal != current) {
      if (base > current && legal > current) {
        current_quality_ = current - 1;
      } else if (base < current && current <= 98 && legal < current) {
        current_quality_ = current + 1;
      }
    }
  }
}

}  // namespace Processing::ZAV::Codecs
