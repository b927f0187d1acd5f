/*
 * Converts P216 pictures, made of 16-bit little-endian samples in a Y plane and an interleaved U,V
 * plane, to 8-bit UYVY, 8-bit RGBA and 16-bit P016. Each 8-bit path has a scalar row function that
 * also finishes the rows of its Highway kernel; the kernels are reached by runtime dispatch, and
 * the scalar namespace passes the scalar functions into the same drivers. to_uyvy lets
 * for_each_run choose runs from the strides, to_rgba walks rows so pixel pairs stay within a row,
 * and the P016 path is row copies through copy_plane.
 */
#include "pixel/p216.h"

#ifndef ZAV_PIXEL_P216_SHARED
#define ZAV_PIXEL_P216_SHARED
#include <algorithm>

#include "pixel/pixel_rows.h"
#include "pixel/plane_copy.h"

namespace zav::pixel::detail {

void p216_to_uyvy_scalar(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    // Index 2i + 1 is the high byte of little-endian sample i, so U,V sample i and Y sample i
    // become one UYVY byte pair.
    dst[2 * i] = uv[2 * i + 1];
    dst[2 * i + 1] = y[2 * i + 1];
  }
}

// Drops the 6 fractional bits of the fixed-point sum, then clamps the result to the byte range.
inline uint8_t clamp_channel(int32_t x) { return static_cast<uint8_t>(std::clamp(x >> 6, 0, 255)); }

void p216_to_rgba_scalar(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t n) {
  // Works in whole pairs sharing one U and one V; with an odd n the last pixel is left unwritten.
  for (int64_t k = 0; k < n / 2; ++k) {
    const int32_t u = uv[4 * k + 1] - 128, v = uv[4 * k + 3] - 128;
    for (int p = 0; p < 2; ++p) {
      // High byte 16 gives t = 1184 - 1192 = -8, which clamps to 0 when u = v = 0; high byte 235
      // gives 16198, and 16198 >> 6 is 253.
      const int32_t t = 74 * y[4 * k + 2 * p + 1] - 1192;
      uint8_t* o = dst + 8 * k + 4 * p;
      o[0] = clamp_channel(t + 107 * v);
      o[1] = clamp_channel(t - (42 * v + 12 * u));
      o[2] = clamp_channel(t + 137 * u);
      o[3] = 255;
    }
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_P216_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel/p216.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

void p216_to_uyvy_kernel(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const d16_t d16;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d16));
  const v16_t high = hn::Set(d16, 0xFF00);
  for (; i + lanes <= n; i += lanes) {
    const v16_t vy = hn::BitCast(d16, hn::LoadU(d8, y + 2 * i));
    const v16_t vc = hn::BitCast(d16, hn::LoadU(d8, uv + 2 * i));
    // Shifting the chroma word right brings its high byte down into the low byte, and masking the
    // Y word with 0xFF00 keeps its high byte in place, so each output word is chroma then Y, as in
    // the scalar loop.
    hn::StoreU(hn::BitCast(d8, hn::Or(hn::ShiftRight<8>(vc), hn::And(vy, high))), d8, dst + 2 * i);
  }
#endif
  detail::p216_to_uyvy_scalar(y + 2 * i, uv + 2 * i, dst + 2 * i, n - i);
}

void p216_to_rgba_kernel(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d16_t d16;
  const hn::CappedTag<int16_t, 16> di;
  const int64_t step = 2 * static_cast<int64_t>(hn::Lanes(d16));
  // Exact in 16 bits: only B can pass 32767, and it then saturates to a value that clamps to 255
  // just as the true sum does.
  auto channel = [&](auto x) {
    return hn::BitCast(d16, hn::Min(hn::Max(hn::ShiftRight<6>(x), hn::Zero(di)), hn::Set(di, 255)));
  };
  const v16_t opaque = hn::Set(d16, 0xFF00);
  for (; i + step <= n; i += step) {
    v16_t y0, y1, cu, cv;
    // Deinterleaving 16-bit words puts the even pixels' Y in y0 and the odd pixels' Y in y1; the
    // U,V plane splits the same way into one U and one V per pair.
    hn::LoadInterleaved2(d16, as16(y + 2 * i), y0, y1);
    hn::LoadInterleaved2(d16, as16(uv + 2 * i), cu, cv);
    // Shifting right by 8 keeps the high byte, 0..255, so after subtracting 128 the chroma lies in
    // -128..127 and each product below fits in int16.
    const auto u = hn::Sub(hn::BitCast(di, hn::ShiftRight<8>(cu)), hn::Set(di, 128));
    const auto v = hn::Sub(hn::BitCast(di, hn::ShiftRight<8>(cv)), hn::Set(di, 128));
    const auto r_add = hn::Mul(v, hn::Set(di, 107));
    const auto g_sub = hn::Add(hn::Mul(v, hn::Set(di, 42)), hn::Mul(u, hn::Set(di, 12)));
    const auto b_add = hn::Mul(u, hn::Set(di, 137));
    v16_t rg[2], ba[2];
    const v16_t ys[2] = {y0, y1};
    for (int p = 0; p < 2; ++p) {
      const auto t = hn::Sub(hn::Mul(hn::BitCast(di, hn::ShiftRight<8>(ys[p])), hn::Set(di, 74)),
                             hn::Set(di, 1192));
      // channel leaves its result in the low byte, so R stays low and G is shifted into the high
      // byte; ba holds B low and alpha 255 high.
      rg[p] = hn::Or(channel(hn::Add(t, r_add)), hn::ShiftLeft<8>(channel(hn::Sub(t, g_sub))));
      ba[p] = hn::Or(channel(hn::SaturatedAdd(t, b_add)), opaque);
    }
    // Interleaving the four word vectors gives R,G,B,A for the even pixel and then for the odd
    // pixel of each pair, which is 8 bytes per pair.
    hn::StoreInterleaved4(rg[0], ba[0], rg[1], ba[1], d16, as16(dst + 4 * i));
  }
#endif
  // i is a multiple of step, which is even, so pairs are never split between the vector loop and
  // the scalar tail.
  detail::p216_to_rgba_scalar(y + 2 * i, uv + 2 * i, dst + 4 * i, n - i);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(p216_to_uyvy_kernel);
HWY_EXPORT(p216_to_rgba_kernel);

namespace {

using detail::packed;
using detail::row;
using p216_kernel = void (*)(const uint8_t*, const uint8_t*, uint8_t*, int64_t);

void vector_uyvy(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(p216_to_uyvy_kernel)(y, uv, dst, n);
}
void vector_rgba(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(p216_to_rgba_kernel)(y, uv, dst, n);
}

void to_uyvy(p216_kernel kernel, const uint8_t* y, int32_t y_stride, const uint8_t* uv,
             int32_t uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  const bool gapless =
      packed(y_stride, width, 2) && packed(uv_stride, width, 2) && packed(dst_stride, width, 2);
  detail::for_each_run(width, height, gapless, [&](int64_t r, int64_t n) {
    kernel(row(y, y_stride, r), row(uv, uv_stride, r), row(dst, dst_stride, r), n);
  });
}

// Always row by row: the RGB pairs never run across rows.
void to_rgba(p216_kernel kernel, const uint8_t* y, int32_t y_stride, const uint8_t* uv,
             int32_t uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  // Each row gets width pixels; an odd trailing pixel is skipped by the pair loop inside the row
  // function.
  if (detail::empty(width, height)) return;
  for (int32_t r = 0; r < height; ++r)
    kernel(row(y, y_stride, r), row(uv, uv_stride, r), row(dst, dst_stride, r), width);
}

}  // namespace

void convert_p216_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height) {
  to_uyvy(vector_uyvy, src_y, src_y_stride, src_uv, src_uv_stride, dst, dst_stride, width, height);
}
void convert_p216_to_rgba_bt2020(const uint8_t* src_y, int32_t src_y_stride,
                                 const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height) {
  to_rgba(vector_rgba, src_y, src_y_stride, src_uv, src_uv_stride, dst, dst_stride, width, height);
}

void convert_p216_to_p016(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,
                          uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height) {
  // 2 * width bytes is passed on as an int32 count, so widths above INT32_MAX / 2 are rejected
  // before the doubling.
  if (detail::empty(width, height) || width > INT32_MAX / 2) return;
  copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, 2 * width, height);
  // A height of 5 gives k = 0 and 1, which copies chroma rows 0 and 2 and leaves row 4 unused;
  // each call copies one row (height 1) of 2 * width bytes.
  for (int32_t k = 0; k < height / 2; ++k)
    copy_plane(row(src_uv, src_uv_stride, 2 * int64_t{k}), 0, row(dst_uv, dst_uv_stride, k), 0,
               2 * width, 1);
}

namespace scalar {

void convert_p216_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height) {
  to_uyvy(detail::p216_to_uyvy_scalar, src_y, src_y_stride, src_uv, src_uv_stride, dst,
          dst_stride, width, height);
}
void convert_p216_to_rgba_bt2020(const uint8_t* src_y, int32_t src_y_stride,
                                 const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height) {
  to_rgba(detail::p216_to_rgba_scalar, src_y, src_y_stride, src_uv, src_uv_stride, dst,
          dst_stride, width, height);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
