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
