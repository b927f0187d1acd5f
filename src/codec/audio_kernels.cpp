/*
 * Converts audio samples between planar and interleaved layouts and between float, 16-bit, 32-bit,
 * unsigned 8-bit, 24-bit and double samples, applying a gain. Highway's foreach_target compiles
 * the file once per instruction-set target. The helpers inside the ZAV_AUDIO_KERNEL_HELPERS guard
 * are defined only once, while each target namespace gets its own audio_convert_kernel. The
 * HWY_ONCE section holds the public entries. These fold each format's full scale into the gain and
 * pass a pair of layouts to the kernel, which HWY_DYNAMIC_DISPATCH picks at run time. The
 * audio_scalar twins run the same scalar body without dispatch, and formats with no vector form go
 * sample by sample through per_sample.
 */
#include "codec/audio_kernels.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes the file named here once for every target, so it must name this file
// by its include path.
#define HWY_TARGET_INCLUDE "codec/audio_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"

#ifndef ZAV_AUDIO_KERNEL_HELPERS
#define ZAV_AUDIO_KERNEL_HELPERS
namespace Processing::ZAV::Codecs::audio_detail {

// Sample kinds of the vector kernels.
enum kind : int { f32, s16, s32 };

// Maps each kind to the C type its samples are stored as.
template <int K>
struct sample_of;
template <>
struct sample_of<f32> {
  using type = float;
};
template <>
struct sample_of<s16> {
  using type = int16_t;
};
template <>
struct sample_of<s32> {
  using type = int32_t;
};

// Where the samples of one side are: planar (channel c at base + c x stride bytes) or interleaved.
struct layout {
  const uint8_t* base;
  ptrdiff_t stride;  // bytes between channel planes; unused when interleaved
  // When set, the channels alternate frame by frame and stride is not read.
  bool interleaved;
};

template <typename T>
const uint8_t* address(const layout& l, int channels, int c, ptrdiff_t s) {
  // Interleaved: element s x channels + c. Planar: c x stride bytes, then s elements. For
  // interleaved 16-bit stereo, channel 1 at sample 3 is (3 x 2 + 1) x 2 = 14 bytes in.
  return l.interleaved ? l.base + (s * channels + c) * static_cast<ptrdiff_t>(sizeof(T))
                       : l.base + c * l.stride + s * static_cast<ptrdiff_t>(sizeof(T));
}

template <typename T>
T load(const uint8_t* p) {
  // memcpy reads and writes through byte pointers at any alignment without breaking the aliasing
  // rules.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// The range is clamped before the cast, because converting an out-of-range float to an integer is
// undefined. Inside the range the cast truncates toward zero, so 1.9 gives 1 and -1.9 gives -1.
inline int16_t saturate_s16(float y) {
  if (y >= 32767.0f) return 32767;
  if (y <= -32768.0f) return -32768;
  return static_cast<int16_t>(y);
}

inline int32_t saturate_s32(float y) {
  // 2^31 itself does not fit int32, hence >=. -2^31 is exact in float and maps to the minimum.
  if (y >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (y <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(y);
}

inline uint8_t saturate_u8(float y) {
  if (y >= 255.0f) return 255;
  if (y <= 0.0f) return 0;
  return static_cast<uint8_t>(y);
}

// One value through a kernel: the input as float (non-finite input to an integer output counts
// as 0), one multiplication by the call's scale, the output rule.
template <int In, int Out>
typename sample_of<Out>::type convert_one(typename sample_of<In>::type x, float scale) {
  float v = static_cast<float>(x);
  // Only integer outputs zero NaN and infinity; a float-to-float conversion passes them through
  // the multiplication.
  if constexpr (Out != f32) v = finite_or_zero(v);
  const float y = v * scale;
  if constexpr (Out == s16) {
    return saturate_s16(y);
  } else if constexpr (Out == s32) {
    return saturate_s32(y);
  } else {
    return y;
  }
}

// The scalar body: channel by channel, sample by sample, from sample `first` on.
template <int In, int Out>
void convert_scalar(const layout& in, const layout& out, int samples, int channels, float scale,
                    int first = 0) {
  using TI = typename sample_of<In>::type;
  using TO = typename sample_of<Out>::type;
  for (int c = 0; c < channels; ++c) {
    // Starting at `first` lets the vector body hand over the samples left after its groups of
    // four.
    for (int s = first; s < samples; ++s) {
      const TI x = load<TI>(address<TI>(in, channels, c, s));
      // The layout keeps a const pointer, but output layouts always point into the caller's
      // writable buffer, so the const is cast away.
      store(const_cast<uint8_t*>(address<TO>(out, channels, c, s)), convert_one<In, Out>(x, scale));
    }
  }
}

}  // namespace Processing::ZAV::Codecs::audio_detail
#endif

// This and HWY_AFTER_NAMESPACE bracket the per-target code so it is compiled for the target being
// built.
HWY_BEFORE_NAMESPACE();
namespace Processing::ZAV::Codecs::HWY_NAMESPACE {

using namespace audio_detail;

#if ZAV_HWY_VECTOR
namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::Full128<float>;
using DI = hn::Full128<int32_t>;
using D16 = hn::Full128<int16_t>;
using DH16 = hn::Rebind<int16_t, DF>;  // four 16-bit samples
using VF = hn::Vec128<float>;

// Four consecutive samples as floats.
template <int In>
HWY_INLINE VF load4(const uint8_t* p) {
  const DF df;
  if constexpr (In == f32) {
    // Unaligned loads, so the buffers need no particular alignment.
    return hn::LoadU(df, reinterpret_cast<const float*>(p));
  } else if constexpr (In == s16) {
    // Loads eight bytes as four 16-bit values, widens them to int32, then converts to float.
    return hn::ConvertTo(df, hn::PromoteTo(DI(), hn::LoadU(DH16(), reinterpret_cast<const int16_t*>(p))));
  } else {
    // Exact up to 2^24 in magnitude; larger values round to the nearest float, as the scalar cast
    // does.
    return hn::ConvertTo(df, hn::LoadU(DI(), reinterpret_cast<const int32_t*>(p)));
  }
}

// Eight consecutive samples (four frames of two channels) as the floats of channel 0 and 1.
template <int In>
HWY_INLINE void load4x2(const uint8_t* p, VF& a, VF& b) {
  const DF df;
  VF lo, hi;
  if constexpr (In == s16) {
    // One 128-bit load holds all eight 16-bit samples; each half is widened separately.
    const auto v = hn::LoadU(D16(), reinterpret_cast<const int16_t*>(p));
    lo = hn::ConvertTo(df, hn::PromoteTo(DI(), hn::LowerHalf(v)));
    hi = hn::ConvertTo(df, hn::PromoteTo(DI(), hn::UpperHalf(DH16(), v)));
  } else {
    constexpr size_t size = sizeof(typename sample_of<In>::type);
    lo = load4<In>(p);
    hi = load4<In>(p + 4 * size);
  }
  // Frames arrive as L0 R0 L1 R1 and so on. The even lanes of lo then hi give L0..L3, and the odd
  // lanes give R0..R3.
  a = hn::ConcatEven(df, hi, lo);
  b = hn::ConcatOdd(df, hi, lo);
}

// The input side's float, with non-finite values zeroed for integer outputs, times the scale.
template <int Out>
HWY_INLINE VF scaled(VF v, VF scale) {
  // Does the same as finite_or_zero, so vector and scalar results agree.
  if constexpr (Out != f32) v = hn::IfThenElseZero(hn::IsFinite(v), v);
  return hn::Mul(v, scale);
}

// Four values through the output rule, stored as consecutive samples.
template <int Out>
HWY_INLINE void store4(VF y, uint8_t* p) {
  const DF df;
  const DI di;
  if constexpr (Out == f32) {
    hn::StoreU(y, df, reinterpret_cast<float*>(p));
  } else if constexpr (Out == s16) {
    // Clamps in float, then truncates toward zero like the scalar cast; the demotion to 16 bits
    // then finds every value in range.
    y = hn::Min(hn::Max(y, hn::Set(df, -32768.0f)), hn::Set(df, 32767.0f));
    hn::StoreU(hn::DemoteTo(DH16(), hn::ConvertTo(di, y)), DH16(), reinterpret_cast<int16_t*>(p));
  } else {
    // 2^31 does not convert; 2147483520 is the largest float below it.
    const auto top = hn::Ge(y, hn::Set(df, 2147483648.0f));
    // The clamp keeps ConvertTo in range. Lanes at or above 2^31 are then replaced with INT32_MAX,
    // e.g. 3e9 gives 2147483647, as saturate_s32 does.
    y = hn::Min(hn::Max(y, hn::Set(df, -2147483648.0f)), hn::Set(df, 2147483520.0f));
    const auto v = hn::IfThenElse(hn::RebindMask(di, top),
                                  hn::Set(di, std::numeric_limits<int32_t>::max()),
                                  hn::ConvertTo(di, y));
    hn::StoreU(v, di, reinterpret_cast<int32_t*>(p));
  }
}

template <int In, int Out>
void convert_vector(const layout& in, const layout& out, int samples, int channels,
                    float scale) {
  using TI = typename sample_of<In>::type;
  using TO = typename sample_of<Out>::type;
  const VF k = hn::Set(DF(), scale);
  // Stereo with either side interleaved takes the paired path. Interleaved with more than two
  // channels falls back entirely to the scalar body, and planar-to-planar uses the per-channel
  // loop for any count.
  const bool two = channels == 2 && (in.interleaved || out.interleaved);
  if ((in.interleaved || out.interleaved) && channels > 2) {
    convert_scalar<In, Out>(in, out, samples, channels, scale);
    return;
  }
  // Rounds down to a multiple of four, e.g. 10 gives 8; samples 8 and 9 are left for the scalar
  // tail.
  const int vector_samples = samples & ~3;
  if (two) {
    for (int s = 0; s < vector_samples; s += 4) {
      VF a, b;
      if (in.interleaved) {
        load4x2<In>(address<TI>(in, 2, 0, s), a, b);
      } else {
        a = load4<In>(address<TI>(in, 2, 0, s));
        b = load4<In>(address<TI>(in, 2, 1, s));
      }
      a = scaled<Out>(a, k);
      b = scaled<Out>(b, k);
      if (out.interleaved) {
        uint8_t* p = const_cast<uint8_t*>(address<TO>(out, 2, 0, s));
        // InterleaveLower yields a0 b0 a1 b1, frames 0 and 1, and the upper half holds frames 2
        // and 3, written four samples further on.
        store4<Out>(hn::InterleaveLower(DF(), a, b), p);
        store4<Out>(hn::InterleaveUpper(DF(), a, b), p + 4 * sizeof(TO));
      } else {
        store4<Out>(a, const_cast<uint8_t*>(address<TO>(out, 2, 0, s)));
        store4<Out>(b, const_cast<uint8_t*>(address<TO>(out, 2, 1, s)));
      }
    }
  } else {
    // Also serves a single interleaved channel, whose samples lie next to each other as in a
    // plane.
    for (int c = 0; c < channels; ++c) {
      for (int s = 0; s < vector_samples; s += 4) {
        const VF y = scaled<Out>(load4<In>(address<TI>(in, channels, c, s)), k);
        store4<Out>(y, const_cast<uint8_t*>(address<TO>(out, channels, c, s)));
      }
    }
  }
  // Finishes the 0 to 3 samples after the last full group; it does nothing when samples is a
  // multiple of four.
  convert_scalar<In, Out>(in, out, samples, channels, scale, vector_samples);
}
#endif

// One entry for every (input, output) pair the dispatch serves.
void audio_convert_kernel(int in_kind, int out_kind, const layout* in, const layout* out,
                          int samples, int channels, float scale) {
#if ZAV_HWY_VECTOR
// Each target uses the vector body only where ZAV_HWY_VECTOR is set; otherwise it runs the scalar
// body.
#define ZAV_AUDIO_CONVERT convert_vector
#else
#define ZAV_AUDIO_CONVERT convert_scalar
#endif
  // With kinds 0 to 2, in x 3 + out is unique per pair; e.g. s16 to f32 is 1 x 3 + 0 = 3. Only the
  // five listed pairs convert, and any other pair does nothing.
  switch (in_kind * 3 + out_kind) {
    case s16 * 3 + f32: ZAV_AUDIO_CONVERT<s16, f32>(*in, *out, samples, channels, scale); break;
    case s32 * 3 + f32: ZAV_AUDIO_CONVERT<s32, f32>(*in, *out, samples, channels, scale); break;
    case f32 * 3 + f32: ZAV_AUDIO_CONVERT<f32, f32>(*in, *out, samples, channels, scale); break;
    case f32 * 3 + s16: ZAV_AUDIO_CONVERT<f32, s16>(*in, *out, samples, channels, scale); break;
    case f32 * 3 + s32: ZAV_AUDIO_CONVERT<f32, s32>(*in, *out, samples, channels, scale); break;
    default: break;
  }
#undef ZAV_AUDIO_CONVERT
}

}  // namespace Processing::ZAV::Codecs::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Processing::ZAV::Codecs {

using namespace audio_detail;

namespace {

// Builds the table of per-target versions that HWY_DYNAMIC_DISPATCH chooses from.
HWY_EXPORT(audio_convert_kernel);

constexpr float two_to_31 = 2147483648.0f;
constexpr float two_to_minus_31 = 1.0f / 2147483648.0f;

layout planar(const void* p, int32_t stride) {
  return {static_cast<const uint8_t*>(p), static_cast<ptrdiff_t>(stride), false};
}
layout interleaved(const void* p) { return {static_cast<const uint8_t*>(p), 0, true}; }

// A zero or negative count turns any entry into a no-op that touches no memory.
bool nothing_to_do(int32_t samples, int32_t channels) { return samples <= 0 || channels <= 0; }

void vector(int in, int out, const layout& i, const layout& o, int32_t samples,
            int32_t channels, float scale) {
  if (nothing_to_do(samples, channels)) return;
  // Runs the version for the best target the running CPU supports.
  HWY_DYNAMIC_DISPATCH(audio_convert_kernel)(in, out, &i, &o, samples, channels, scale);
}

template <int In, int Out>
void scalar(const layout& i, const layout& o, int32_t samples, int32_t channels, float scale) {
  if (nothing_to_do(samples, channels)) return;
  convert_scalar<In, Out>(i, o, samples, channels, scale);
}

// Kernels without a vector form: unsigned 8-bit, 24-bit and double samples, which no path of the
// library moves in bulk. `get` gives the input as float, `put` applies the output rule.
template <typename Get, typename Put>
void per_sample(int32_t samples, int32_t channels, Get get, Put put) {
  if (nothing_to_do(samples, channels)) return;
  for (int c = 0; c < channels; ++c)
    for (int s = 0; s < samples; ++s) put(c, s, get(c, s));
}

// Offset binary: 128 gives 0, 0 gives -128 and 255 gives 127.
float u8_in(uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128); }

uint8_t u8_out(float x, float scale) {
  // Multiplies and adds the 128 offset in one fused step, then clamps and truncates. With scale
  // 127, 1.0 gives 255, 0 gives 128 and -1.0 gives 1.
  return saturate_u8(std::fma(finite_or_zero(x), scale, 128.0f));
}

// 24-bit: the 32-bit rule with the top limited to 2^31, then the top 24 bits.
void s24_out(uint8_t* p, float x, float scale) {
  const float y = finite_or_zero(x) * scale;
  // Keeps the top 24 bits of the saturated 32-bit value; with y = 2^31, INT32_MAX >> 8 gives
  // 8388607.
  const int32_t v = y <= -two_to_31 ? -8388608 : (saturate_s32(y) >> 8);
  // Three bytes per sample, low byte first.
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}

const float* plane_f32(const float* base, int32_t stride, int c) {
  return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(base) +
                                        static_cast<ptrdiff_t>(c) * stride);
}

template <typename T>
T* plane_of(T* base, int32_t stride, int c) {
  using byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
  // The byte type follows T's constness, so a const source plane stays const.
  return reinterpret_cast<T*>(reinterpret_cast<byte*>(base) + static_cast<ptrdiff_t>(c) * stride);
}

// The float-to-float planar copy or gain, shared by the vector entry and its twin.
template <bool Vector>
void planar_f32_to_f32(const float* src, int32_t src_stride, float* dst, int32_t dst_stride,
                       int32_t samples, int32_t channels, float gain) {
  if (nothing_to_do(samples, channels)) return;
  const int64_t packed = 4 * static_cast<int64_t>(samples);
  // When both strides are exactly 4 x samples bytes, the planes lie end to end and are treated as
  // one run. For example, 2 channels of 480 samples with stride 1920 become one run of 960
  // samples. The limit keeps the product within int32.
  if (channels >= 2 && src_stride == packed && dst_stride == packed &&
      static_cast<int64_t>(samples) * channels <= std::numeric_limits<int32_t>::max()) {
    samples *= channels;  // the planes follow each other: one block
    channels = 1;
    src_stride = dst_stride = 0;
  }
  // A gain of exactly 1 is a plain copy; memmove allows overlap, and the copy is skipped when
  // source and destination are the same plane.
  if (gain == 1.0f) {
    for (int c = 0; c < channels; ++c) {
      const float* s = plane_of(src, src_stride, c);
      float* d = plane_of(dst, dst_stride, c);
      if (s != d) std::memmove(d, s, static_cast<size_t>(samples) * sizeof(float));
    }
    return;
  }
  const layout i = planar(src, src_stride), o = planar(dst, dst_stride);
  if constexpr (Vector) {
    vector(f32, f32, i, o, samples, channels, gain);
  } else {
    scalar<f32, f32>(i, o, samples, channels, gain);
  }
}

}  // namespace

// --- vector kernels --------------------------------------------------------------------------

void audio_planar_s16_to_planar_f32(const int16_t* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain) {
  // Full scale is 32767, so 32767 gives exactly gain and -32768 gives slightly beyond -gain.
  vector(s16, f32, planar(src, src_stride), planar(dst, dst_stride), samples, channels,
         gain / 32767.0f);
}

void audio_planar_s32_to_planar_f32(const int32_t* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain) {
  // Divides by 2^31, so INT32_MIN gives exactly -gain.
  vector(s32, f32, planar(src, src_stride), planar(dst, dst_stride), samples, channels,
         gain * two_to_minus_31);
}

void audio_planar_f32_to_planar_f32(const float* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain) {
  planar_f32_to_f32<true>(src, src_stride, dst, dst_stride, samples, channels, gain);
}

void audio_planar_f32_to_interleaved_s16(const float* src, int32_t src_stride, int16_t* dst,
                                         int32_t samples, int32_t channels, float gain) {
  // 1.0 gives 32767 and -1.0 gives -32767; anything beyond saturates.
  vector(f32, s16, planar(src, src_stride), interleaved(dst), samples, channels,
         gain * 32767.0f);
}

void audio_planar_f32_to_interleaved_s32(const float* src, int32_t src_stride, int32_t* dst,
                                         int32_t samples, int32_t channels, float gain) {
  // 1.0 times 2^31 is out of range and saturates to INT32_MAX.
  vector(f32, s32, planar(src, src_stride), interleaved(dst), samples, channels,
         gain * two_to_31);
}

void audio_planar_f32_to_interleaved_f32(const float* src, int32_t src_stride, float* dst,
                                         int32_t samples, int32_t channels, float gain) {
  vector(f32, f32, planar(src, src_stride), interleaved(dst), samples, channels, gain);
}

void audio_planar_f32_to_interleaved_s16_scaled(const float* src, int32_t src_stride, int16_t* dst,
                                                int32_t samples, int32_t channels, float scale) {
  // Unlike the entry above, the scale is used as given, with no 32767 factor.
  vector(f32, s16, planar(src, src_stride), interleaved(dst), samples, channels, scale);
}

void audio_interleaved_s16_to_planar_f32(const int16_t* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels, float gain) {
  vector(s16, f32, interleaved(src), planar(dst, dst_stride), samples, channels,
         gain / 32767.0f);
}

void audio_interleaved_s32_to_planar_f32(const int32_t* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels, float gain) {
  vector(s32, f32, interleaved(src), planar(dst, dst_stride), samples, channels,
         gain * two_to_minus_31);
}

void audio_interleaved_f32_to_planar_f32(const float* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels, float gain) {
  vector(f32, f32, interleaved(src), planar(dst, dst_stride), samples, channels, gain);
}

// --- their scalar twins ----------------------------------------------------------------------

namespace audio_scalar {

// Same scaling as the vector entries, but always runs the scalar body, whatever the CPU.
void audio_planar_s16_to_planar_f32(const int16_t* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain) {
  scalar<s16, f32>(planar(src, src_stride), planar(dst, dst_stride), samples, channels,
                   gain / 32767.0f);
}

void audio_planar_s32_to_planar_f32(const int32_t* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain) {
  scalar<s32, f32>(planar(src, src_stride), planar(dst, dst_stride), samples, channels,
                   gain * two_to_minus_31);
}

void audio_planar_f32_to_planar_f32(const float* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain) {
  planar_f32_to_f32<false>(src, src_stride, dst, dst_stride, samples, channels, gain);
}

void audio_planar_f32_to_interleaved_s16(const float* src, int32_t src_stride, int16_t* dst,
                                         int32_t samples, int32_t channels, float gain) {
  scalar<f32, s16>(planar(src, src_stride), interleaved(dst), samples, channels,
                   gain * 32767.0f);
}

void audio_planar_f32_to_interleaved_s32(const float* src, int32_t src_stride, int32_t* dst,
                                         int32_t samples, int32_t channels, float gain) {
  scalar<f32, s32>(planar(src, src_stride), interleaved(dst), samples, channels,
                   gain * two_to_31);
}

void audio_planar_f32_to_interleaved_f32(const float* src, int32_t src_stride, float* dst,
                                         int32_t samples, int32_t channels, float gain) {
  scalar<f32, f32>(planar(src, src_stride), interleaved(dst), samples, channels, gain);
}

void audio_planar_f32_to_interleaved_s16_scaled(const float* src, int32_t src_stride, int16_t* dst,
                                                int32_t samples, int32_t channels, float scale) {
  scalar<f32, s16>(planar(src, src_stride), interleaved(dst), samples, channels, scale);
}

void audio_interleaved_s16_to_planar_f32(const int16_t* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels, float gain) {
  scalar<s16, f32>(interleaved(src), planar(dst, dst_stride), samples, channels,
                   gain / 32767.0f);
}

void audio_interleaved_s32_to_planar_f32(const int32_t* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels, float gain) {
  scalar<s32, f32>(interleaved(src), planar(dst, dst_stride), samples, channels,
                   gain * two_to_minus_31);
}

void audio_interleaved_f32_to_planar_f32(const float* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels, float gain) {
  scalar<f32, f32>(interleaved(src), planar(dst, dst_stride), samples, channels, gain);
}

}  // namespace audio_scalar

// --- scalar-only kernels ---------------------------------------------------------------------

void audio_planar_u8_to_planar_f32(const uint8_t* src, int32_t src_stride, float* dst,
                                   int32_t dst_stride, int32_t samples, int32_t channels,
                                   float gain) {
  // 255 gives 127 / 127 = gain, and 0 gives -128 / 127 x gain.
  const float scale = gain / 127.0f;
  per_sample(
      samples, channels, [&](int c, int s) { return u8_in(plane_of(src, src_stride, c)[s]); },
      [&](int c, int s, float v) { plane_of(dst, dst_stride, c)[s] = v * scale; });
}

void audio_planar_f64_to_planar_f32(const double* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain) {
  // Each double is narrowed to float before the gain is applied; memcpy reads it at any alignment.
  per_sample(
      samples, channels,
      [&](int c, int s) { return static_cast<float>(load<double>(
                              reinterpret_cast<const uint8_t*>(plane_of(src, src_stride, c) + s))); },
      [&](int c, int s, float v) { plane_of(dst, dst_stride, c)[s] = v * gain; });
}

void audio_planar_f32_to_planar_u8(const float* src, int32_t src_stride, uint8_t* dst,
                                   int32_t dst_stride, int32_t samples, int32_t channels,
                                   float gain) {
  // The 127 factor combines with the 128 offset in u8_out, so 1.0 maps to 255.
  const float scale = gain * 127.0f;
  per_sample(
      samples, channels, [&](int c, int s) { return plane_f32(src, src_stride, c)[s]; },
      [&](int c, int s, float v) { plane_of(dst, dst_stride, c)[s] = u8_out(v, scale); });
}

void audio_planar_f32_to_interleaved_u8(const float* src, int32_t src_stride, uint8_t* dst,
                                        int32_t samples, int32_t channels, float gain) {
  const float scale = gain * 127.0f;
  per_sample(
      samples, channels, [&](int c, int s) { return plane_f32(src, src_stride, c)[s]; },
      [&](int c, int s, float v) {
        // Interleaved 8-bit output: one byte per sample, frame s holding channels 0 to channels -
        // 1.
        dst[static_cast<ptrdiff_t>(s) * channels + c] = u8_out(v, scale);
      });
}

void audio_planar_f32_to_interleaved_s24(const float* src, int32_t src_stride, uint8_t* dst,
                                         int32_t samples, int32_t channels, float gain) {
  const float scale = gain * two_to_31;
  per_sample(
      samples, channels, [&](int c, int s) { return plane_f32(src, src_stride, c)[s]; },
      [&](int c, int s, float v) {
        // Three bytes per sample, so sample s of channel c starts at 3 x (s x channels + c).
        s24_out(dst + 3 * (static_cast<ptrdiff_t>(s) * channels + c), v, scale);
      });
}

void audio_interleaved_u8_to_planar_f32(const uint8_t* src, float* dst, int32_t dst_stride,
                                        int32_t samples, int32_t channels, float gain) {
  // Same mapping as the planar 8-bit input: the 128 offset is removed first, then the sample is
  // divided by 127.
  const float scale = gain / 127.0f;
  per_sample(
      samples, channels,
      [&](int c, int s) { return u8_in(src[static_cast<ptrdiff_t>(s) * channels + c]); },
      [&](int c, int s, float v) { plane_of(dst, dst_stride, c)[s] = v * scale; });
}

void audio_interleaved_s16_to_planar_u8(const int16_t* src, uint8_t* dst, int32_t dst_stride,
                                        int32_t samples, int32_t channels, float gain) {
  // Both scales in one factor: 32767 gives 127 x gain + 128, i.e. 255 with a gain of 1.
  const float scale = (gain * 127.0f) / 32767.0f;
  per_sample(
      samples, channels,
      [&](int c, int s) {
        return static_cast<float>(src[static_cast<ptrdiff_t>(s) * channels + c]);
      },
      [&](int c, int s, float v) { plane_of(dst, dst_stride, c)[s] = u8_out(v, scale); });
}

void audio_interleaved_f32_to_planar_u8(const float* src, uint8_t* dst, int32_t dst_stride,
                                        int32_t samples, int32_t channels, float gain) {
  const float scale = gain * 127.0f;
  per_sample(
      samples, channels, [&](int c, int s) { return src[static_cast<ptrdiff_t>(s) * channels + c]; },
      [&](int c, int s, float v) { plane_of(dst, dst_stride, c)[s] = u8_out(v, scale); });
}

void audio_interleaved_f64_to_planar_f32(const double* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels, float gain) {
  // Each double is narrowed to float before the multiplication by gain.
  per_sample(
      samples, channels,
      [&](int c, int s) { return static_cast<float>(src[static_cast<ptrdiff_t>(s) * channels + c]); },
      [&](int c, int s, float v) { plane_of(dst, dst_stride, c)[s] = v * gain; });
}

}  // namespace Processing::ZAV::Codecs
#endif  // HWY_ONCE
