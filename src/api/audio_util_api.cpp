// Exported conversions between the library's planar float audio and interleaved 16-bit, 32-bit
// integer and float samples, and the sends of interleaved audio built on them. Nothing here keeps
// state: each call converts one record into one the caller provides.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "codec/audio_kernels.h"
#include "wire/audio_format.h"
#include "zav_send.h"
#include "zav_util.h"

// The interleaved records cross the exported boundary: their layout is part of the binary
// interface.
static_assert(sizeof(ZAVlib_audio_frame_interleaved_16s_t) == 40);
static_assert(offsetof(ZAVlib_audio_frame_interleaved_16s_t, timecode) == 16);
static_assert(offsetof(ZAVlib_audio_frame_interleaved_16s_t, reference_level) == 24);
static_assert(offsetof(ZAVlib_audio_frame_interleaved_16s_t, data) == 32);
static_assert(sizeof(ZAVlib_audio_frame_interleaved_32s_t) == 40);
static_assert(offsetof(ZAVlib_audio_frame_interleaved_32s_t, reference_level) == 24);
static_assert(offsetof(ZAVlib_audio_frame_interleaved_32s_t, data) == 32);
static_assert(sizeof(ZAVlib_audio_frame_interleaved_32f_t) == 32);
static_assert(offsetof(ZAVlib_audio_frame_interleaved_32f_t, timecode) == 16);
static_assert(offsetof(ZAVlib_audio_frame_interleaved_32f_t, data) == 24);

using zav::reference::fourcc_fltp;

namespace {

namespace codecs = Processing::ZAV::Codecs;

constexpr float two_to_31 = 2147483648.0f;

// The level factor c = 10^(level / 20), in single precision as the level's definition gives it.
float level_factor(int32_t level) {
  return std::pow(10.0f, static_cast<float>(level) * 0.05f);
}

// Beyond about +-760 dB the factor or its inverse leaves single precision. A scale is then held
// at the largest finite float, so that silence stays silence (0 x infinity would be NaN).
float finite(float scale) {
  return std::fmin(scale, FLT_MAX);
}

// A planar record as the library fills in one it builds itself: 48 kHz stereo, no samples, a
// timecode to synthesise.
ZAVlib_audio_frame_v2_t planar_defaults() {
  return {48000, 2, 0, ZAVLIB_SYNTHESIZE_TIMECODE, nullptr, 0, nullptr, 0};
}

// Planar to interleaved: the description moves over, then `convert` moves the samples. A
// destination without a buffer is cleared instead.
template <typename Planar, typename Interleaved, typename Convert>
void to_interleaved(const Planar* src, Interleaved* dst, Convert convert) {
  if (src == nullptr || dst == nullptr) return;
  if (dst->data == nullptr) {
    *dst = Interleaved{};
    return;
  }
  dst->sample_rate = src->sample_rate;
  dst->channels = src->channel_count;
  dst->samples = src->sample_count;
  dst->timecode = src->timecode;
  if (dst->channels < 1 || src->data == nullptr) return;
  convert(*src, *dst);
}

// Interleaved to planar, the same way; the destination's channel stride stays the caller's.
template <typename Interleaved, typename Planar, typename Convert>
void from_interleaved(const Interleaved* src, Planar* dst, Convert convert) {
  if (src == nullptr || dst == nullptr) return;
  if (dst->data == nullptr) {
    *dst = Planar{};
    return;
  }
  dst->sample_rate = src->sample_rate;
  dst->channel_count = src->channels;
  dst->sample_count = src->samples;
  dst->timecode = src->timecode;
  if constexpr (std::is_same_v<Planar, ZAVlib_audio_frame_v2_t>) {
    dst->metadata = nullptr;
    dst->timestamp = 0;
  }
  if (dst->channel_count < 1 || src->data == nullptr) return;
  convert(*src, *dst);
}

// Float samples move unchanged: copied as 32-bit words, never through arithmetic, so that every
// value (signalling NaNs too) arrives bit for bit.
void copy_planar_to_interleaved(const float* src, int32_t stride, float* dst, int32_t samples,
                                int32_t channels) {
  for (int32_t c = 0; c < channels; ++c) {
    const auto* plane = reinterpret_cast<const uint8_t*>(src) + std::ptrdiff_t{c} * stride;
    for (int32_t s = 0; s < samples; ++s)
      std::memcpy(dst + std::ptrdiff_t{s} * channels + c, plane + std::ptrdiff_t{s} * 4, 4);
  }
}

void copy_interleaved_to_planar(const float* src, float* dst, int32_t stride, int32_t samples,
                                int32_t channels) {
  for (int32_t c = 0; c < channels; ++c) {
    auto* plane = reinterpret_cast<uint8_t*>(dst) + std::ptrdiff_t{c} * stride;
    for (int32_t s = 0; s < samples; ++s)
      std::memcpy(plane + std::ptrdiff_t{s} * 4, src + std::ptrdiff_t{s} * channels + c, 4);
  }
}

// The sample moves of each conversion. Scales are formed once per call: 32767 / c, c / 32767,
// 2^31 / c and c x 2^-31. The kernels form theirs from a gain as gain / 32767, gain x 2^31 and
// gain x 2^-31, which give exactly these for gain c or 1 / c (a power of two scales without
// rounding); 32767 / c has a kernel of its own that takes the scale whole.
template <typename Planar>
void planar_to_16s(const Planar& src, ZAVlib_audio_frame_interleaved_16s_t& dst) {
  codecs::audio_planar_f32_to_interleaved_s16_scaled(
      src.data, src.channel_stride, dst.data, dst.samples, dst.channels,
      finite(32767.0f / level_factor(dst.reference_level)));
}

template <typename Planar>
void interleaved_16s_to_planar(const ZAVlib_audio_frame_interleaved_16s_t& src, Planar& dst) {
  codecs::audio_interleaved_s16_to_planar_f32(src.data, dst.data, dst.channel_stride,
                                              dst.sample_count, dst.channel_count,
                                              finite(level_factor(src.reference_level)));
}

template <typename Planar>
void planar_to_32s(const Planar& src, ZAVlib_audio_frame_interleaved_32s_t& dst) {
  const float gain = std::fmin(1.0f / level_factor(dst.reference_level), FLT_MAX / two_to_31);
  codecs::audio_planar_f32_to_interleaved_s32(src.data, src.channel_stride, dst.data, dst.samples,
                                              dst.channels, gain);
}

template <typename Planar>
void interleaved_32s_to_planar(const ZAVlib_audio_frame_interleaved_32s_t& src, Planar& dst) {
  codecs::audio_interleaved_s32_to_planar_f32(src.data, dst.data, dst.channel_stride,
                                              dst.sample_count, dst.channel_count,
                                              finite(level_factor(src.reference_level)));
}

template <typename Planar>
void planar_to_32f(const Planar& src, ZAVlib_audio_frame_interleaved_32f_t& dst) {
  copy_planar_to_interleaved(src.data, src.channel_stride, dst.data, dst.samples, dst.channels);
}

template <typename Planar>
void interleaved_32f_to_planar(const ZAVlib_audio_frame_interleaved_32f_t& src, Planar& dst) {
  copy_interleaved_to_planar(src.data, dst.data, dst.channel_stride, dst.sample_count,
                             dst.channel_count);
}

// The v3 forms run the v2 form on a v2 record, for planar float ("FLTp") only.
template <typename Interleaved>
bool to_interleaved_v3(const ZAVlib_audio_frame_v3_t* src, Interleaved* dst,
                       void (*to_v2)(const ZAVlib_audio_frame_v2_t*, Interleaved*)) {
  if (src == nullptr || dst == nullptr || src->fourcc != fourcc_fltp) return false;
  // The v2 record's data pointer is not const; the samples are only read.
  const ZAVlib_audio_frame_v2_t v2{src->sample_rate,
                                   src->channel_count,
                                   src->sample_count,
                                   src->timecode,
                                   reinterpret_cast<float*>(const_cast<uint8_t*>(src->data)),
                                   src->stride_or_size,
                                   src->metadata,
                                   src->timestamp};
  to_v2(&v2, dst);
  return true;
}

template <typename Interleaved>
bool from_interleaved_v3(const Interleaved* src, ZAVlib_audio_frame_v3_t* dst,
                         void (*from_v2)(const Interleaved*, ZAVlib_audio_frame_v2_t*)) {
  if (src == nullptr || dst == nullptr || dst->fourcc != fourcc_fltp) return false;
  // The v3 record's data pointer is read-only in type only: it is the caller's buffer.
  ZAVlib_audio_frame_v2_t v2 = planar_defaults();
  v2.data = reinterpret_cast<float*>(const_cast<uint8_t*>(dst->data));
  v2.channel_stride = dst->stride_or_size;
  from_v2(src, &v2);
  *dst = {v2.sample_rate,    v2.channel_count, v2.sample_count,
          v2.timecode,       fourcc_fltp,      reinterpret_cast<const uint8_t*>(v2.data),
          v2.channel_stride, v2.metadata,      v2.timestamp};
  return true;
}

// Converts an interleaved frame into planar float of its own and sends that. Frames without
// samples, or whose planes would not fit the record's 32-bit channel stride, send nothing; so
// does a frame without data, whose buffer would go out uninitialised.
template <typename Interleaved>
void send_interleaved(ZAVlib_send_instance_t instance, const Interleaved* audio,
                      void (*from_v2)(const Interleaved*, ZAVlib_audio_frame_v2_t*)) {
  if (instance == nullptr || audio == nullptr || audio->data == nullptr) return;
  if (audio->channels <= 0 || audio->samples <= 0 || audio->samples > INT32_MAX / 4) return;
  try {
    auto buffer = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(audio->channels) *
                                                          static_cast<size_t>(audio->samples));
    ZAVlib_audio_frame_v2_t frame = planar_defaults();
    frame.data = buffer.get();
    frame.channel_stride = 4 * audio->samples;
    from_v2(audio, &frame);
    // The send is done with the samples when it returns.
    ZAVlib_send_send_audio_v2(instance, &frame);
  } catch (...) {
    // Out of memory: the frame is dropped, as the send handle drops frames it cannot send.
  }
}

}  // namespace

extern "C" {

// --- 16-bit --------------------------------------------------------------------------------

ZAVLIB_API void ZAVlib_util_audio_to_interleaved_16s(const ZAVlib_audio_frame_t* src,
                                                     ZAVlib_audio_frame_interleaved_16s_t* dst) {
  to_interleaved(src, dst, planar_to_16s<ZAVlib_audio_frame_t>);
}

ZAVLIB_API void ZAVlib_util_audio_to_interleaved_16s_v2(const ZAVlib_audio_frame_v2_t* src,
                                                        ZAVlib_audio_frame_interleaved_16s_t* dst) {
  to_interleaved(src, dst, planar_to_16s<ZAVlib_audio_frame_v2_t>);
}

ZAVLIB_API bool ZAVlib_util_audio_to_interleaved_16s_v3(const ZAVlib_audio_frame_v3_t* src,
                                                        ZAVlib_audio_frame_interleaved_16s_t* dst) {
  return to_interleaved_v3(src, dst, &ZAVlib_util_audio_to_interleaved_16s_v2);
}

ZAVLIB_API void ZAVlib_util_audio_from_interleaved_16s(
    const ZAVlib_audio_frame_interleaved_16s_t* src, ZAVlib_audio_frame_t* dst) {
  from_interleaved(src, dst, interleaved_16s_to_planar<ZAVlib_audio_frame_t>);
}

ZAVLIB_API void ZAVlib_util_audio_from_interleaved_16s_v2(
    const ZAVlib_audio_frame_interleaved_16s_t* src, ZAVlib_audio_frame_v2_t* dst) {
  from_interleaved(src, dst, interleaved_16s_to_planar<ZAVlib_audio_frame_v2_t>);
}

ZAVLIB_API bool ZAVlib_util_audio_from_interleaved_16s_v3(
    const ZAVlib_audio_frame_interleaved_16s_t* src, ZAVlib_audio_frame_v3_t* dst) {
  return from_interleaved_v3(src, dst, &ZAVlib_util_audio_from_interleaved_16s_v2);
}

// --- 32-bit integer --------------------------------------------------------------------------

ZAVLIB_API void ZAVlib_util_audio_to_interleaved_32s_v2(const ZAVlib_audio_frame_v2_t* src,
                                                        ZAVlib_audio_frame_interleaved_32s_t* dst) {
  to_interleaved(src, dst, planar_to_32s<ZAVlib_audio_frame_v2_t>);
}

ZAVLIB_API bool ZAVlib_util_audio_to_interleaved_32s_v3(const ZAVlib_audio_frame_v3_t* src,
                                                        ZAVlib_audio_frame_interleaved_32s_t* dst) {
  return to_interleaved_v3(src, dst, &ZAVlib_util_audio_to_interleaved_32s_v2);
}

ZAVLIB_API void ZAVlib_util_audio_from_interleaved_32s_v2(
    const ZAVlib_audio_frame_interleaved_32s_t* src, ZAVlib_audio_frame_v2_t* dst) {
  from_interleaved(src, dst, interleaved_32s_to_planar<ZAVlib_audio_frame_v2_t>);
}

ZAVLIB_API bool ZAVlib_util_audio_from_interleaved_32s_v3(
    const ZAVlib_audio_frame_interleaved_32s_t* src, ZAVlib_audio_frame_v3_t* dst) {
  return from_interleaved_v3(src, dst, &ZAVlib_util_audio_from_interleaved_32s_v2);
}

// --- float -----------------------------------------------------------------------------------

ZAVLIB_API void ZAVlib_util_audio_to_interleaved_32f(const ZAVlib_audio_frame_t* src,
                                                     ZAVlib_audio_frame_interleaved_32f_t* dst) {
  to_interleaved(src, dst, planar_to_32f<ZAVlib_audio_frame_t>);
}

ZAVLIB_API void ZAVlib_util_audio_to_interleaved_32f_v2(const ZAVlib_audio_frame_v2_t* src,
                                                        ZAVlib_audio_frame_interleaved_32f_t* dst) {
  to_interleaved(src, dst, planar_to_32f<ZAVlib_audio_frame_v2_t>);
}

ZAVLIB_API bool ZAVlib_util_audio_to_interleaved_32f_v3(const ZAVlib_audio_frame_v3_t* src,
                                                        ZAVlib_audio_frame_interleaved_32f_t* dst) {
  return to_interleaved_v3(src, dst, &ZAVlib_util_audio_to_interleaved_32f_v2);
}

ZAVLIB_API void ZAVlib_util_audio_from_interleaved_32f(
    const ZAVlib_audio_frame_interleaved_32f_t* src, ZAVlib_audio_frame_t* dst) {
  from_interleaved(src, dst, interleaved_32f_to_planar<ZAVlib_audio_frame_t>);
}

ZAVLIB_API void ZAVlib_util_audio_from_interleaved_32f_v2(
    const ZAVlib_audio_frame_interleaved_32f_t* src, ZAVlib_audio_frame_v2_t* dst) {
  from_interleaved(src, dst, interleaved_32f_to_planar<ZAVlib_audio_frame_v2_t>);
}

ZAVLIB_API bool ZAVlib_util_audio_from_interleaved_32f_v3(
    const ZAVlib_audio_frame_interleaved_32f_t* src, ZAVlib_audio_frame_v3_t* dst) {
  return from_interleaved_v3(src, dst, &ZAVlib_util_audio_from_interleaved_32f_v2);
}

// --- sending ---------------------------------------------------------------------------------

ZAVLIB_API void ZAVlib_util_send_send_audio_interleaved_16s(
    ZAVlib_send_instance_t instance, const ZAVlib_audio_frame_interleaved_16s_t* audio_data) {
  send_interleaved(instance, audio_data, &ZAVlib_util_audio_from_interleaved_16s_v2);
}

ZAVLIB_API void ZAVlib_util_send_send_audio_interleaved_32s(
    ZAVlib_send_instance_t instance, const ZAVlib_audio_frame_interleaved_32s_t* audio_data) {
  send_interleaved(instance, audio_data, &ZAVlib_util_audio_from_interleaved_32s_v2);
}

ZAVLIB_API void ZAVlib_util_send_send_audio_interleaved_32f(
    ZAVlib_send_instance_t instance, const ZAVlib_audio_frame_interleaved_32f_t* audio_data) {
  send_interleaved(instance, audio_data, &ZAVlib_util_audio_from_interleaved_32f_v2);
}

}  // extern "C"
