/*
 * Converts full-chroma pictures into 16-bit 4:2:2 layouts with separate Y, interleaved UV and
 * alpha rows, and sums the absolute differences of two 8-bit planes. Each row kernel takes a count
 * of pixel pairs and runs a Highway vector loop over whole groups of four pairs. It then hands the
 * remaining pairs to a scalar loop in detail that starts at the same index, so each pair is
 * written by exactly one of the two loops. The picture walkers to_pa16, to_p216 and sum_abs_diff
 * take a kernel as a function pointer or callable and step through the rows.
 * ZAV_FULL_CHROMA_DEFINE stamps out the public entries twice: once with the runtime-dispatched
 * vector kernels, and once, in scalar, with only the scalar loops.
 */
#include "pixel/full_chroma.h"

#ifndef ZAV_PIXEL_FULL_CHROMA_SHARED
#define ZAV_PIXEL_FULL_CHROMA_SHARED
#include <cstring>

#include "pixel/pixel_rows.h"

namespace zav::pixel::detail {

// Reads a float through memcpy, which needs no 4-byte alignment of the source and never reads the
// bytes through a float pointer.
inline float load_float(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, sizeof f);
  return f;
}

// trunc(product) + offset, saturated to 0..65535; NaN gives 0.
inline uint32_t float_sample(float product, int32_t offset) {
  // NaN is the only value unequal to itself, and it is caught here because converting NaN to
  // int32_t is undefined.
  if (product != product) return 0;
  // Clamping to ±131072 keeps the float-to-int32 cast in range. Any product beyond that saturates
  // anyway after the offset: 200000 becomes 131072 + 4096, then 65535.
  const float bounded = product < -131072.0f ? -131072.0f : product > 131072.0f ? 131072.0f : product;
  // The cast truncates toward zero, so y = -0.00001 (product -0.56) gives 0 + 4096 = 4096 rather
  // than 4095.
  const int32_t v = static_cast<int32_t>(bounded) + offset;
  return static_cast<uint32_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
}
// Nominal black 0.0 gives 4096, and white 1.0 gives 56064 + 4096 = 60160.
inline uint32_t float_luma(float y) { return float_sample(y * 56064.0f, 4096); }
inline uint32_t float_chroma(float c) {
  // The sum is rounded to a float on its own before the multiply, as the vector kernel does with a
  // separate Add and Mul. So c = -0.5 gives 4096, 0 gives 28672 + 4096 = 32768, and 0.5 gives
  // 61440.
  const float shifted = c + 0.5f;
  return float_sample(shifted * 57344.0f, 4096);
}
// There is no offset, so alpha 1.0 gives 65535 and 0.5 gives trunc(32767.5) = 32767.
inline uint32_t float_alpha(float a) { return float_sample(a * 65535.0f, 0); }

// Pairs k0..pairs-1 of one row.
inline void uvya16_row_scalar(const uint8_t* src, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t k0,
                              int64_t pairs) {
  // Pair k reads 16 source bytes (two pixels of U, V, Y, A words) and writes one 4-byte word pair
  // to each of y, uv and a. k0 lets the vector kernel pass in the first pair it left undone.
  for (int64_t k = k0; k < pairs; ++k) {
    const uint8_t* s = src + 16 * k;
    // Y sits at byte 4 of each 8-byte pixel, which is byte 4 for the left pixel and byte 12 for
    // the right.
    store16(y + 4 * k, load16(s + 4)), store16(y + 4 * k + 2, load16(s + 12));
    // U and V come from the left pixel only (bytes 0 and 2); the right pixel's chroma at bytes 8
    // and 10 is never read.
    store16(uv + 4 * k, load16(s)), store16(uv + 4 * k + 2, load16(s + 2));
    store16(a + 4 * k, load16(s + 6)), store16(a + 4 * k + 2, load16(s + 14));
  }
}
inline void vuyaf32_row_scalar(const uint8_t* src, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t k0,
                               int64_t pairs) {
  for (int64_t k = k0; k < pairs; ++k) {
    // Each pixel is 16 bytes of floats in the order V, U, Y, A, so a pair spans 32 bytes.
    const uint8_t* s = src + 32 * k;
    store16(y + 4 * k, float_luma(load_float(s + 8)));
    store16(y + 4 * k + 2, float_luma(load_float(s + 24)));
    // The UV word pair is U then V of the left pixel, read from bytes 4 and 0, the reverse of
    // their source order.
    store16(uv + 4 * k, float_chroma(load_float(s + 4)));
    store16(uv + 4 * k + 2, float_chroma(load_float(s)));
    // Alpha is read from bytes 12 and 28, the fourth float of each pixel.
    store16(a + 4 * k, float_alpha(load_float(s + 12)));
    store16(a + 4 * k + 2, float_alpha(load_float(s + 28)));
  }
}
// shift 6 (10-bit words) or 4 (12-bit): (w << shift) & 0xFFFF drops the bits above the sample.
inline void i444_row_scalar(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, uint8_t* y,
                            uint8_t* uv, int64_t k0, int64_t pairs, int shift) {
  for (int64_t k = k0; k < pairs; ++k) {
    // store16 keeps only the low 16 bits of the shifted value. A 10-bit 1023 becomes 65472, while
    // a stray bit 10 of the input lands above bit 15 and is dropped.
    store16(y + 4 * k, load16(sy + 4 * k) << shift);
    store16(y + 4 * k + 2, load16(sy + 4 * k + 2) << shift);
    // u and v are read at index 4k, the left pixel of the pair, so the right pixel's chroma words
    // are skipped.
    store16(uv + 4 * k, load16(su + 4 * k) << shift);
    store16(uv + 4 * k + 2, load16(sv + 4 * k) << shift);
  }
}
// Sums |a[i] - b[i]| for i from i0 to n - 1, which lets the vector kernel hand over its tail. The
// bytes are promoted to int before subtracting.
inline int64_t sad_scalar(const uint8_t* a, const uint8_t* b, int64_t i0, int64_t n) {
  int64_t sum = 0;
  for (int64_t i = i0; i < n; ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum;
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_FULL_CHROMA_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes this file once per compiled instruction set. The guard above keeps
// the detail helpers to a single definition, while each pass defines the kernels below in that
// target's namespace.
#define HWY_TARGET_INCLUDE "pixel/full_chroma.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
namespace hn = hwy::HWY_NAMESPACE;
using d16x = hn::Full128<uint16_t>;
using w16 = hn::Vec<d16x>;
// Highway loads and stores index 16-bit words, so byte offset 4k becomes word offset 2k.
HWY_INLINE const uint16_t* words(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }
HWY_INLINE uint16_t* words(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }
// The chroma of the left pixel of every pair: u[0], v[0], u[2], v[2], ...
template <class V>
HWY_INLINE V left_chroma(V u, V v) {
  // ShiftLeftLanes<1> moves v[i] into lane i + 1, and OddEven takes the odd lanes from that
  // shifted v and the even lanes from u. Lane 1 therefore holds v[0] and lane 3 holds v[2], and
  // the chroma of odd-indexed pixels is dropped.
  return hn::OddEven(hn::ShiftLeftLanes<1>(hn::DFromV<V>(), v), u);
}
#endif

// Four pairs (8 pixels) per step.
void uvya16_row_kernel(const uint8_t* src, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t pairs) {
  // k is shared with the scalar tail, which continues from the first pair the vector loop did not
  // cover. Without vectors, k stays 0 and the scalar loop does every pair.
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d16x d;
  for (; k + 4 <= pairs; k += 4) {
    w16 su, sv, sy, sa;
    // Splits 32 words (8 pixels) into U, V, Y and A vectors of 8 lanes each; pair k starts 8k
    // words into the source.
    hn::LoadInterleaved4(d, words(src) + 8 * k, su, sv, sy, sa);
    hn::StoreU(sy, d, words(y) + 2 * k);
    // For 8 pixels, left_chroma yields 4 U,V word pairs, exactly the 8 words that pairs k to k + 3
    // own in uv.
    hn::StoreU(left_chroma(su, sv), d, words(uv) + 2 * k);
    hn::StoreU(sa, d, words(a) + 2 * k);
  }
#endif
  detail::uvya16_row_scalar(src, y, uv, a, k, pairs);
}

// Four pairs (8 pixels) per step, in two halves of four single-precision lanes.
void vuyaf32_row_kernel(const uint8_t* src, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t pairs) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const hn::Full128<float> df;
  const hn::Full128<int32_t> di;
  const hn::Half<d16x> dh;
  const d16x d;
  // Vector form of float_sample: clamp, convert with truncation, add the offset, then zero the
  // lanes whose product is NaN. The 0..65535 saturation is left to the demotion in join.
  const auto sample = [&](hn::Vec<decltype(df)> product, int32_t offset) {
    const auto bounded = hn::Min(hn::Max(product, hn::Set(df, -131072.0f)), hn::Set(df, 131072.0f));
    const auto v = hn::Add(hn::ConvertTo(di, bounded), hn::Set(di, offset));
    return hn::IfThenElseZero(hn::RebindMask(di, hn::Eq(product, product)), v);
  };
  const auto join = [&](hn::Vec<decltype(di)> lo, hn::Vec<decltype(di)> hi) {
    // DemoteTo from int32 to uint16 saturates negative lanes to 0 and lanes above 65535 to 65535,
    // as the scalar clamp does. Combine places lo in the lower four words.
    return hn::Combine(d, hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
  };
  const auto half = hn::Set(df, 0.5f), kc = hn::Set(df, 57344.0f), ky = hn::Set(df, 56064.0f),
             ka = hn::Set(df, 65535.0f);
  // One pair is 8 floats, so pair k starts at float 8k, and half h lies 16 floats (two pairs)
  // further on.
  const float* f = reinterpret_cast<const float*>(src);
  for (; k + 4 <= pairs; k += 4) {
    hn::Vec<decltype(di)> ys[2], cs[2], as[2];
    for (int h = 0; h < 2; ++h) {
      hn::Vec<decltype(df)> v, u, l, al;
      // Splits four pixels into V, U, Y and A lanes.
      hn::LoadInterleaved4(df, f + 8 * k + 16 * h, v, u, l, al);
      ys[h] = sample(hn::Mul(l, ky), 4096);
      as[h] = sample(hn::Mul(al, ka), 0);
      // U and V are scaled in 32-bit lanes first; left_chroma then keeps U and V of pixels 0 and
      // 2, giving two U,V pairs per half.
      cs[h] = left_chroma(sample(hn::Mul(hn::Add(u, half), kc), 4096),
                          sample(hn::Mul(hn::Add(v, half), kc), 4096));
    }
    hn::StoreU(join(ys[0], ys[1]), d, words(y) + 2 * k);
    hn::StoreU(join(cs[0], cs[1]), d, words(uv) + 2 * k);
    hn::StoreU(join(as[0], as[1]), d, words(a) + 2 * k);
  }
#endif
  detail::vuyaf32_row_scalar(src, y, uv, a, k, pairs);
}

void i444_row_kernel(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, uint8_t* y,
                     uint8_t* uv, int64_t pairs, int shift) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d16x d;
  for (; k + 4 <= pairs; k += 4) {
    // ShiftLeftSame on 16-bit lanes drops the bits pushed past bit 15, matching the store16
    // truncation in the scalar loop.
    hn::StoreU(hn::ShiftLeftSame(hn::LoadU(d, words(sy) + 2 * k), shift), d, words(y) + 2 * k);
    // The chroma is picked before the shift; because each lane shifts alone, the order gives the
    // same words.
    hn::StoreU(hn::ShiftLeftSame(left_chroma(hn::LoadU(d, words(su) + 2 * k),
                                             hn::LoadU(d, words(sv) + 2 * k)),
                                 shift),
               d, words(uv) + 2 * k);
  }
#endif
  detail::i444_row_scalar(sy, su, sv, y, uv, k, pairs, shift);
}

int64_t sad_kernel(const uint8_t* a, const uint8_t* b, int64_t n) {
  int64_t i = 0;
  int64_t sum = 0;
#if ZAV_HWY_VECTOR
  const hn::Full128<uint8_t> d8;
  const hn::Full128<uint64_t> d64;
  auto acc = hn::Zero(d64);
  // Compares 16 bytes per step.
  for (; i + 16 <= n; i += 16) {
    const auto va = hn::LoadU(d8, a + i), vb = hn::LoadU(d8, b + i);
    // |a - b| of unsigned bytes: one of the two saturated differences is 0.
    const auto diff = hn::Or(hn::SaturatedSub(va, vb), hn::SaturatedSub(vb, va));
    // SumsOf8 adds each group of 8 byte differences into a 64-bit lane, at most 8 x 255 = 2040 per
    // lane per step.
    acc = hn::Add(acc, hn::SumsOf8(diff));
  }
  // The lanes are reduced once after the loop, and the scalar tail adds the last n - i bytes,
  // fewer than 16.
  sum = static_cast<int64_t>(hn::GetLane(hn::SumOfLanes(d64, acc)));
#endif
  return sum + detail::sad_scalar(a, b, i, n);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// HWY_EXPORT builds a table of each kernel's per-target versions, and HWY_DYNAMIC_DISPATCH picks
// one for the running CPU.
HWY_EXPORT(uvya16_row_kernel);
HWY_EXPORT(vuyaf32_row_kernel);
HWY_EXPORT(i444_row_kernel);
HWY_EXPORT(sad_kernel);

namespace {

using detail::row;
using packed_row = void (*)(const uint8_t*, uint8_t*, uint8_t*, uint8_t*, int64_t);
using planar_row = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*,
                            int64_t, int);

// These wrappers have the packed_row and planar_row signatures, so a walker takes either the
// dispatched kernels or the scalar loops (started at pair 0) through one function pointer.
void vector_uvya16(const uint8_t* s, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t n) {
  HWY_DYNAMIC_DISPATCH(uvya16_row_kernel)(s, y, uv, a, n);
}
void vector_vuyaf32(const uint8_t* s, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t n) {
  HWY_DYNAMIC_DISPATCH(vuyaf32_row_kernel)(s, y, uv, a, n);
}
void vector_i444(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, uint8_t* y, uint8_t* uv,
                 int64_t n, int shift) {
  HWY_DYNAMIC_DISPATCH(i444_row_kernel)(sy, su, sv, y, uv, n, shift);
}
void scalar_uvya16(const uint8_t* s, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t n) {
  detail::uvya16_row_scalar(s, y, uv, a, 0, n);
}
void scalar_vuyaf32(const uint8_t* s, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t n) {
  detail::vuyaf32_row_scalar(s, y, uv, a, 0, n);
}
void scalar_i444(const uint8_t* sy, const uint8_t* su, const uint8_t* sv, uint8_t* y, uint8_t* uv,
                 int64_t n, int shift) {
  detail::i444_row_scalar(sy, su, sv, y, uv, 0, n, shift);
}

void to_pa16(packed_row kernel, const uint8_t* src, int32_t src_stride, uint8_t* y,
             int32_t y_stride, uint8_t* uv, int32_t uv_stride, uint8_t* a, int32_t a_stride,
             int32_t width, int32_t height) {
  // A width below 2 gives no pairs, so nothing is written. An odd width converts width / 2 pairs
  // and leaves the last pixel alone; width 5 writes pixels 0 to 3.
  if (detail::empty(width, height) || width < 2) return;
  for (int64_t r = 0; r < height; ++r)
    kernel(row(src, src_stride, r), row(y, y_stride, r), row(uv, uv_stride, r),
           row(a, a_stride, r), width / 2);
}

void to_p216(planar_row kernel, int shift, const uint8_t* sy, int32_t sy_stride, const uint8_t* su,
             int32_t su_stride, const uint8_t* sv, int32_t sv_stride, uint8_t* y, int32_t y_stride,
             uint8_t* uv, int32_t uv_stride, int32_t width, int32_t height) {
  // Uses the same pair rule as to_pa16. shift is 6 for 10-bit and 4 for 12-bit samples and is
  // passed unchanged to every row.
  if (detail::empty(width, height) || width < 2) return;
  for (int64_t r = 0; r < height; ++r)
    kernel(row(sy, sy_stride, r), row(su, su_stride, r), row(sv, sv_stride, r), row(y, y_stride, r),
           row(uv, uv_stride, r), width / 2, shift);
}

template <class Sad>
int64_t sum_abs_diff(Sad sad, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                     int32_t b_stride, int32_t width, int32_t height) {
  if (detail::empty(width, height)) return 0;
  // One call covers the whole picture when there is a single row, or when both planes have rows of
  // exactly width bytes back to back. For example, 1920 x 1080 at stride 1920 is a single call
  // over the 2073600 bytes given by area.
  if (height == 1 || (a_stride == width && b_stride == width))
    return sad(a, b, detail::area(width, height));
  int64_t sum = 0;
  // Otherwise each row is summed on its own, so any bytes between rows are never compared.
  for (int64_t r = 0; r < height; ++r) sum += sad(row(a, a_stride, r), row(b, b_stride, r), width);
  return sum;
}

int64_t vector_sad(const uint8_t* a, const uint8_t* b, int64_t n) {
  return HWY_DYNAMIC_DISPATCH(sad_kernel)(a, b, n);
}
int64_t scalar_sad(const uint8_t* a, const uint8_t* b, int64_t n) {
  return detail::sad_scalar(a, b, 0, n);
}

}  // namespace

// Defines the five public entries around the walkers; WAY selects the vector_ or scalar_ helpers
// by token pasting, so both sets share one body.
#define ZAV_FULL_CHROMA_DEFINE(WAY)                                                                 \
  void convert_uvya16_to_pa16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,               \
                              int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,         \
                              uint8_t* dst_a, int32_t dst_a_stride, int32_t width,                  \
                              int32_t height) {                                                     \
    to_pa16(WAY##_uvya16, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, dst_a,       \
            dst_a_stride, width, height);                                                           \
  }                                                                                                 \
  void convert_vuyaf32_to_pa16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,              \
                               int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,        \
                               uint8_t* dst_a, int32_t dst_a_stride, int32_t width,                 \
                               int32_t height) {                                                    \
    to_pa16(WAY##_vuyaf32, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, dst_a,      \
            dst_a_stride, width, height);                                                           \
  }                                                                                                 \
  void convert_i444p10_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,    \
                               int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,    \
                               uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,               \
                               int32_t dst_uv_stride, int32_t width, int32_t height) {              \
    to_p216(WAY##_i444, 6, src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride, dst_y,    \
            dst_y_stride, dst_uv, dst_uv_stride, width, height);                                    \
  }                                                                                                 \
  void convert_i444p12_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,    \
                               int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,    \
                               uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,               \
                               int32_t dst_uv_stride, int32_t width, int32_t height) {              \
    to_p216(WAY##_i444, 4, src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride, dst_y,    \
            dst_y_stride, dst_uv, dst_uv_stride, width, height);                                    \
  }                                                                                                 \
  int64_t sum_abs_diff_plane8(const uint8_t* a, int32_t a_stride, const uint8_t* b,                 \
                              int32_t b_stride, int32_t width, int32_t height) {                    \
    return sum_abs_diff(WAY##_sad, a, a_stride, b, b_stride, width, height);                        \
  }

// These public entries use the runtime-dispatched kernels.
ZAV_FULL_CHROMA_DEFINE(vector)

namespace scalar {
// The same entries in scalar, built only on the scalar loops.
ZAV_FULL_CHROMA_DEFINE(scalar)
}  // namespace scalar

#undef ZAV_FULL_CHROMA_DEFINE

}  // namespace zav::pixel
#endif  // HWY_ONCE
