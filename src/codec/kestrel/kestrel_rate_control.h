// Quality advice for streams that the application compresses itself: the controller watches the
// size of every frame and recommends the quality that keeps the stream near its size target.
#pragma once

#include <cstdint>
#include <mutex>

namespace Processing::ZAV::Codecs {

// Bit rate in bits per second for a stream of the given size, whole frames per second and
// FourCC; 0 when the FourCC has no rate.
using kestrel_bitrate_fn = int32_t (*)(int32_t width, int32_t height, int32_t frames_per_second,
                                       uint32_t fourcc);

// The nearest quality at or below q that the quantiser can represent: 52..98 even, and 93, 95, 97
// and 99 (100 - q on the non-linear quantiser-scale table). q <= 52 gives 52, q >= 100 gives 99.
int32_t kestrel_legal_quality(int32_t q);

// The encoders' quantiser multipliers for a legal quality (Q15, raster order): entry k is
// 32 / (2 (100 - quality) W[k]) with W the default intra matrix, capped at 32767; entry 0, the
// DC's, is 32767 (full precision).
void kestrel_quantiser_reciprocals(int32_t legal_quality, int16_t reciprocal[64]);

// The size bands of the encoders' quality control around a target of bytes per pass: upper[i]
// and lower[i] are 1.1 and 0.9 times the base, widened by 1.2 and 0.8 per step. The base is the
// target, pulled down to max_size - max_size / 6 when the target comes within a sixth of a
// non-zero max_size, and 0 when the target is 0 while max_size is set.
void kestrel_size_bands(int32_t target, int32_t max_size, int32_t upper[5], int32_t lower[5]);

// Records the size of a first pass in the 4-entry history and returns the size the quality
// control steers by: the size itself until four are recorded, then the mean of the last four.
int64_t kestrel_record_pass_size(int32_t history[4], int32_t& count, int32_t size);

// A pending quality above 50 that is not legal moves one step away from the current quality
// where that reaches a legal value (an odd step up rounds up, 51 drops to 50, which the encoders
// ignore); any other pending value is returned as it is.
int32_t kestrel_legal_pending_quality(int32_t pending, int32_t quality);

class kestrel_rate_control_t {
 public:
  // Called once before the object is shared.
  void init(int32_t initial_quality, kestrel_bitrate_fn bitrate);

  // Feeds one compressed frame: re-targets when any stream parameter changed, then steps the
  // recommendation from the frame's size. Any thread.
  void update(uint32_t fourcc, int32_t width, int32_t height, int32_t rate_numerator,
              int32_t rate_denominator, bool progressive, int32_t quality, float scale,
              int32_t frame_bytes);

  // The recommended quality, always legal. Any thread.
  int32_t get_quality();
  // The quality of the frame most recently fed. Any thread.
  int32_t get_base_quality();

  // Bytes per coded pass, and the band thresholds; for tests and diagnostics.
  int32_t target() const { return target_; }
  int32_t upper(int i) const { return upper_[i]; }
  int32_t lower(int i) const { return lower_[i]; }

 private:
  void set_target(int32_t bytes_per_frame);
  void feed_size(int32_t frame_bytes);

  kestrel_bitrate_fn bitrate_ = nullptr;
  uint32_t fourcc_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t rate_numerator_ = 0;
  int32_t rate_denominator_ = 0;
  int32_t base_quality_ = 0;
  int32_t current_quality_ = 0;
  int32_t target_ = 0;
  int32_t upper_[5] = {};
  int32_t lower_[5] = {};
  int32_t history_[4] = {};
  int32_t sizes_fed_ = 0;
  bool progressive_ = true;
  std::mutex mutex_;
};

}  // namespace Processing::ZAV::Codecs
