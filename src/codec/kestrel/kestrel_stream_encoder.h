// The sender's Kestrel compressor: owns one engine (the slice encoder, or the legacy encoder for
// video-version-1 receivers) for the current picture geometry, field mode, Kestrel type, input
// layout and stream options, re-creating it when any of them changes, and four "ksqc" worker
// threads that survive re-creation (lent to a legacy engine while it lives). Each new engine
// starts at quality 98 with size targets from the automatic bit rate.
//
// The encoder takes no lock itself: its owner holds `mutex` around configure plus encode and
// around option changes, so that they never run concurrently.
#pragma once

#include <cstdint>
#include <mutex>

#include "codec/kestrel/kestrel_encoder.h"
#include "codec/kestrel/kestrel_legacy_encoder.h"

namespace Utilities::Thread {
struct worker_thread;
}

namespace Processing::ZAV::Codecs {

// Frame formats of configure and the encoders.
enum kestrel_frame_format : int32_t {
  kestrel_progressive = 0,
  kestrel_field_0 = 1,  // even lines
  kestrel_field_1 = 2,  // odd lines
};

class kestrel_stream_encoder {
 public:
  // Without workers the slice engine codes every pass on the calling thread: the same bytes,
  // without waking four threads per frame (for a small picture on a thread of its own).
  explicit kestrel_stream_encoder(bool with_workers = true);
  ~kestrel_stream_encoder();
  kestrel_stream_encoder(const kestrel_stream_encoder&) = delete;
  kestrel_stream_encoder& operator=(const kestrel_stream_encoder&) = delete;

  // input_class 0 is 8-bit UYVY (with an 8-bit alpha plane when alpha), 8 is 16-bit P216 (with
  // a PA16 plane when alpha). height is a frame's or, for fields, one field's. A FourCC other than
  // "KSQ0", "KSQ2" and "KSQ7" releases the engine: encodes then return 0 until a configure with a
  // supported FourCC. quality_scale (or null) scales the automatic bit rate.
  void configure(int32_t input_class, bool alpha, int32_t width, int32_t height,
                 int32_t frame_rate_numerator, int32_t frame_rate_denominator,
                 int32_t frame_format, int32_t lowest_receiver_video_version, uint32_t fourcc,
                 const float* quality_scale);

  // Compress one picture into `out` (capacity bytes, kestrel_max_compressed_size of the picture
  // is enough); the frame's size, or 0 when there is no engine for this input or nothing usable
  // was written (the frame is then dropped).
  int32_t encode_uyvy(const uint8_t* uyvy, int32_t stride, const uint8_t* alpha,
                      int32_t alpha_stride, int32_t frame_format, uint8_t* out,
                      int32_t capacity);
  int32_t encode_p216(const uint16_t* luma, int32_t luma_stride, const uint16_t* chroma,
                      int32_t chroma_stride, const uint16_t* alpha, int32_t alpha_stride,
                      int32_t frame_format, uint8_t* out, int32_t capacity);

  // True when the last configure asked for frames that video-version-1 receivers read: 8-bit
  // input then goes to the legacy engine; 16-bit input has none, and its encodes return 0.
  bool uses_legacy_encoder() const { return legacy_; }

  void get_stream_options(bool* skip_block, bool* short_dc) const;
  // Stores the wanted options; true when either changed. They take effect when the engine is
  // next re-created (see invalidate).
  bool set_stream_options(bool skip_block, bool short_dc);
  bool skip_block_in_effect() const { return skip_block_in_effect_; }
  bool short_dc_in_effect() const { return short_dc_in_effect_; }
  // The next configure re-creates the engine.
  void invalidate() { dirty_ = true; }
  void release_encoders();

  // The engine, for diagnostics and tests (null when there is none).
  const kestrel_encoder_t* engine() const { return slice_; }
  const kestrel_legacy_encoder_t* legacy_engine() const { return legacy_engine_; }
  Utilities::Thread::worker_thread* const* workers() const { return workers_; }

  // Locked by the owner, never by the encoder.
  std::mutex mutex;

 private:
  int32_t encode(const kestrel_picture_t& picture, int32_t frame_format, uint8_t* out,
                 int32_t capacity);
  void destroy_workers();

  void create_legacy_engine(bool legacy_wanted);
  int32_t encode_legacy(const uint8_t* uyvy, int32_t stride, const uint8_t* alpha,
                        int32_t alpha_stride, int32_t frame_format, uint8_t* out,
                        int32_t capacity);

  kestrel_legacy_encoder_t* legacy_engine_ = nullptr;
  kestrel_encoder_t* slice_ = nullptr;
  int32_t width_ = 0;
  int32_t coded_height_ = 0;
  bool progressive_ = false;
  bool legacy_ = false;
  bool skip_block_wanted_ = true;
  bool skip_block_in_effect_ = false;
  bool short_dc_wanted_ = true;
  bool short_dc_in_effect_ = false;
  bool dirty_ = false;
  int32_t type_ = 0;
  int32_t layout_ = 0;
  bool with_workers_ = true;
  Utilities::Thread::worker_thread* workers_[4] = {};
};

}  // namespace Processing::ZAV::Codecs
