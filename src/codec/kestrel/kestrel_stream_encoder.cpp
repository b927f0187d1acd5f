/*
 * Drives one stream through one of two engines: a legacy engine for 8-bit input, which version-1
 * receivers require, or the slice encoder, which may run on a four-thread worker pool. configure
 * picks the engine from the FourCC, input class and lowest receiver version, and rebuilds only
 * when the geometry, type or layout changes. It then sets the size targets from the automatic bit
 * rate. encode_uyvy and encode_p216 wrap the caller's planes as a picture and pick the
 * progressive, field, extended or interleaved entry from the configured geometry and the stream
 * options in effect.
 */
#include "codec/kestrel/kestrel_stream_encoder.h"

#include <new>
#include <utility>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_legacy_tables.h"
#include "core/worker_thread.h"

namespace Processing::ZAV::Codecs {

namespace {

constexpr int32_t start_quality = 98;
constexpr int32_t worker_count = 4;
constexpr const char* worker_name = "ksqc";

}  // namespace

kestrel_stream_encoder::kestrel_stream_encoder(bool with_workers) : with_workers_(with_workers) {
  kestrel_legacy_encoder_init_tables();
}

// The encoders go first because release_encoders hands lent workers back and the slice encoder was
// given the workers array. The threads are destroyed only after both encoders are gone.
kestrel_stream_encoder::~kestrel_stream_encoder() {
  release_encoders();
  destroy_workers();
}

void kestrel_stream_encoder::destroy_workers() {
  for (auto*& w : workers_) {
    Utilities::Thread::worker_thread_destroy(w);
    w = nullptr;
  }
}

void kestrel_stream_encoder::release_encoders() {
  if (legacy_engine_) {
    // Lent workers come back before the engine destroys what it holds.
    if (legacy_engine_->threaded)
      for (int i = 0; i < worker_count; ++i) std::swap(workers_[i], legacy_engine_->workers[i]);
    kestrel_legacy_encoder_destroy(legacy_engine_);
    delete legacy_engine_;
    legacy_engine_ = nullptr;
  }
  slice_ = kestrel_encoder_destroy(slice_);
}

void kestrel_stream_encoder::create_legacy_engine(bool legacy_wanted) {
  // A failed allocation leaves no legacy engine. configure then builds the slice encoder instead,
  // unless version-1 receivers need the legacy one.
  legacy_engine_ = new (std::nothrow) kestrel_legacy_encoder_t{};
  if (!legacy_engine_) return;
  // Chosen by preference alone, the engine may use the receivers' options; for version-1
  // receivers they stay off.
  if (!legacy_wanted) {
    skip_block_in_effect_ = skip_block_wanted_;
    short_dc_in_effect_ = short_dc_wanted_;
  }
  bool all_workers = true;
  for (auto* w : workers_) all_workers &= w != nullptr;
  // Progressive coding is requested only when no version-1 receiver is served, because those
  // receivers get the interleaved entry. On failure the partly built engine is released and
  // legacy_engine_ stays null.
  if (!kestrel_legacy_encoder_create(legacy_engine_, type_, width_, coded_height_, start_quality, 0,
                                     progressive_ && !legacy_wanted, !all_workers,
                                     short_dc_in_effect_)) {
    release_encoders();
    return;
  }
  // Only a complete pool is swapped in; the engine's own slots sit in workers_ until
  // release_encoders swaps them back.
  if (all_workers && legacy_engine_->threaded)
    for (int i = 0; i < worker_count; ++i) std::swap(workers_[i], legacy_engine_->workers[i]);
}

void kestrel_stream_encoder::get_stream_options(bool* skip_block, bool* short_dc) const {
  if (skip_block) *skip_block = skip_block_wanted_;
  if (short_dc) *short_dc = short_dc_wanted_;
}

// Only records the wish and reports whether it changed; the options are copied into the in-effect
// flags when configure builds an engine.
bool kestrel_stream_encoder::set_stream_options(bool skip_block, bool short_dc) {
  const bool changed = skip_block != skip_block_wanted_ || short_dc != short_dc_wanted_;
  skip_block_wanted_ = skip_block;
  short_dc_wanted_ = short_dc;
  return changed;
}

void kestrel_stream_encoder::configure(int32_t input_class, bool alpha, int32_t width,
                                       int32_t height, int32_t numerator, int32_t denominator,
                                       int32_t frame_format, int32_t lowest_receiver_video_version,
                                       uint32_t fourcc, const float* quality_scale) {
  // Input class 0 is 8-bit UYVY, with an alpha plane when asked for, and class 8 is P216. Any
  // other class is treated as UYVY, so alpha matters only for class 0.
  const int32_t layout = input_class == 0   ? (alpha ? kestrel_layout_uyvy_alpha : kestrel_layout_uyvy)
                         : input_class == 8 ? kestrel_layout_p216
                                            : kestrel_layout_uyvy;
  const int32_t fps = kestrel_whole_frames_per_second(numerator, denominator);
  const bool progressive = frame_format == kestrel_progressive;
  const bool field = frame_format == kestrel_field_0 || frame_format == kestrel_field_1;
  const int32_t coded_height = field ? height * 2 : height;
  const bool legacy_wanted = lowest_receiver_video_version == 1;

  const auto& set = kestrel_fourcc_set();
  const auto found = set.find(fourcc);
  if (found == set.end()) {
    // Keeping the old engine would code pictures of another geometry with it.
    release_encoders();
    return;
  }
  const int32_t type = found->second;

  // Rebuilds only when no engine exists, dirty_ is set, or the width, coded height, scan, type or
  // layout differ from the last build.
  if (!dirty_ && (slice_ || legacy_engine_) && width == width_ && coded_height == coded_height_ &&
      progressive == progressive_ && type == type_ && layout == layout_)
    return;

  dirty_ = false;
  release_encoders();
  width_ = width;
  coded_height_ = coded_height;
  progressive_ = progressive;
  type_ = type;
  layout_ = layout;
  legacy_ = legacy_wanted;
  skip_block_in_effect_ = short_dc_in_effect_ = false;

  // Frames for video-version-1 receivers need the legacy engine, which codes 8-bit input only:
  // for 16-bit input there is no engine then, and the frames are dropped.
  const bool eight_bit = layout == kestrel_layout_uyvy || layout == kestrel_layout_uyvy_alpha;
  if (eight_bit && (kestrel_legacy_encoder_preferred() || legacy_wanted))
    create_legacy_engine(legacy_wanted);
  // The slice encoder is used whenever the legacy engine was not chosen or could not be built, but
  // never for version-1 receivers.
  if (!legacy_engine_ && !legacy_wanted) {
    slice_ = kestrel_encoder_alloc();
    if (slice_) {
      if (with_workers_)
        for (auto*& w : workers_)
          if (!w) w = Utilities::Thread::worker_thread_create(false, worker_name);
      const int32_t flags = (kestrel_encoder_flag8_enabled() ? 8 : 0) |
                            (kestrel_encoder_flag3_enabled() ? 3 : 0);
      skip_block_in_effect_ = skip_block_wanted_;
      short_dc_in_effect_ = short_dc_wanted_;
      // The slice encoder codes one pass at a time: the whole frame when progressive, otherwise
      // one field of half the coded height.
      const int32_t pass_height = coded_height / (progressive ? 1 : 2);
      if (kestrel_encoder_init(slice_, width, pass_height, start_quality, skip_block_in_effect_,
                               short_dc_in_effect_, layout, type, flags,
                               with_workers_ ? worker_count : 0,
                               with_workers_ ? workers_ : nullptr) == 0)
        release_encoders();
    }
  }
  if (!slice_) destroy_workers();
  // With no engine, no size target is set, and encode_uyvy and encode_p216 return 0.
  if (!slice_ && !legacy_engine_) return;

  int32_t bits = kestrel_auto_bitrate(width, coded_height, fps, fourcc);
  if (quality_scale) bits = kestrel_scale_bitrate(*quality_scale, fourcc, bits);
  // Example: 80,000,000 bits at 50 fps gives 200,000 bytes per frame and a cap of four thirds of
  // that, 266,666. An interlaced slice encoder gets 100,000 and 133,333 per field.
  int32_t target = fps == 0 ? 0 : static_cast<int32_t>(bits / (static_cast<int64_t>(fps) * 8));
  int32_t max_size = static_cast<int32_t>(4 * static_cast<int64_t>(target) / 3);
  if (legacy_engine_) {
    // Per frame: the legacy engine halves them itself for its two passes.
    kestrel_legacy_encoder_set_max_size(legacy_engine_, max_size);
    kestrel_legacy_encoder_set_target_size(legacy_engine_, target);
    return;
  }
  if (!progressive) {
    max_size /= 2;
    target /= 2;
  }
  kestrel_encoder_set_max_size(slice_, max_size);
  kestrel_encoder_set_target_size(slice_, target);
}

int32_t kestrel_stream_encoder::encode(const kestrel_picture_t& picture, int32_t frame_format,
                                       uint8_t* out, int32_t capacity) {
  // Works on a copy so the caller's picture is untouched. For interlaced streams the height drops
  // to one field while the strides stay those the caller gave.
  kestrel_picture_t pass = picture;
  const bool second_field = frame_format == kestrel_field_1;
  if (!progressive_) pass.height /= 2;
  // The extended form always uses the field entry, even for progressive streams, where
  // second_field stays false unless the format is field 1.
  if (skip_block_in_effect_)
    return kestrel_encoder_encode_field(slice_, pass, out, capacity, second_field);
  if (progressive_) return kestrel_encoder_encode_progressive(slice_, pass, out, capacity);
  return kestrel_encoder_encode_field(slice_, pass, out, capacity, second_field);
}

int32_t kestrel_stream_encoder::encode_legacy(const uint8_t* uyvy, int32_t stride,
                                              const uint8_t* alpha, int32_t alpha_stride,
                                              int32_t frame_format, uint8_t* out,
                                              int32_t capacity) {
  kestrel_legacy_encoder_t* e = legacy_engine_;
  const bool second_field = frame_format == kestrel_field_1;
  if (skip_block_in_effect_)
    return kestrel_legacy_encoder_encode_extended(e, out, capacity, uyvy, stride, alpha,
                                                  alpha_stride, second_field);
  // The entry follows the configured geometry, as the picture's height does: a frame format
  // that disagrees with it must not make the engine read a field as a whole frame.
  if (!progressive_)
    return kestrel_legacy_encoder_encode_field(e, out, capacity, uyvy, stride, alpha, alpha_stride,
                                               second_field);
  if (!legacy_)
    return kestrel_legacy_encoder_encode_progressive(e, out, capacity, uyvy, stride, alpha,
                                                     alpha_stride);
  // Version-1 receivers take a progressive picture as the two fields of one frame.
  return kestrel_legacy_encoder_encode_interleaved(e, out, capacity, uyvy, stride, alpha,
                                                   alpha_stride);
}

int32_t kestrel_stream_encoder::encode_uyvy(const uint8_t* uyvy, int32_t stride,
                                            const uint8_t* alpha, int32_t alpha_stride,
                                            int32_t frame_format, uint8_t* out,
                                            int32_t capacity) {
  // The legacy engine takes precedence. UYVY input is refused with 0 when the slice encoder was
  // built for P216.
  if (legacy_engine_)
    return encode_legacy(uyvy, stride, alpha, alpha_stride, frame_format, out, capacity);
  if (!slice_ || layout_ == kestrel_layout_p216) return 0;
  kestrel_picture_t picture;
  picture.width = width_;
  // The picture carries the full coded height, which encode halves for field passes; a missing
  // alpha plane gets stride 0.
  picture.height = coded_height_;
  picture.plane[0] = uyvy;
  picture.stride[0] = stride;
  picture.plane[1] = alpha;
  picture.stride[1] = alpha ? alpha_stride : 0;
  return encode(picture, frame_format, out, capacity);
}

int32_t kestrel_stream_encoder::encode_p216(const uint16_t* luma, int32_t luma_stride,
                                            const uint16_t* chroma, int32_t chroma_stride,
                                            const uint16_t* alpha, int32_t alpha_stride,
                                            int32_t frame_format, uint8_t* out,
                                            int32_t capacity) {
  // The legacy engine never codes P216, so only a slice encoder built for that layout accepts
  // these planes; anything else returns 0.
  if (!slice_ || layout_ != kestrel_layout_p216) return 0;
  kestrel_picture_t picture;
  picture.width = width_;
  picture.height = coded_height_;
  picture.plane[0] = luma;
  picture.stride[0] = luma_stride;
  picture.plane[1] = chroma;
  picture.stride[1] = chroma_stride;
  picture.plane[2] = alpha;
  picture.stride[2] = alpha ? alpha_stride : 0;
  return encode(picture, frame_format, out, capacity);
}

}  // namespace Processing::ZAV::Codecs
