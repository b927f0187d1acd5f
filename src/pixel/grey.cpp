/*
 * Converts an 8-bit grey plane to UYVY with constant chroma, and copies a 16-bit plane or expands
 * it from video range to full range. Each conversion has a scalar loop in detail and a Highway
 * kernel that handles whole vectors, then passes the remaining samples, with pointers advanced, to
 * that scalar loop. The walkers take a kernel through a function pointer and give for_each_run the
 * row layout. The public entries and their twins in scalar therefore differ only in the kernel
 * they pass.
 */
#include "pixel/grey.h"

#ifndef ZAV_PIXEL_GREY_SHARED
#define ZAV_PIXEL_GREY_SHARED
#include <algorithm>

#include "pixel/pixel_rows.h"
#include "pixel/plane_copy.h"

namespace zav::pixel::detail {

// n counts pixels; pixel i writes chroma 128 at byte 2i and Y at byte 2i + 1.
void plane8_to_uyvy_scalar(const uint8_t* src, uint8_t* dst, int64_t n, bool compress) {
  for (int64_t i = 0; i < n; ++i) {
    dst[2 * i] = 128;
    // Compression maps 0..255 into 16..235: 255 gives (14025 >> 6) + 16 = 235, and 128 gives 110 +
    // 16 = 126.
    dst[2 * i + 1] = compress ? static_cast<uint8_t>(((55 * src[i]) >> 6) + 16) : src[i];
  }
}

void expand16_scalar(const uint8_t* src, uint8_t* dst, int64_t n) {
  // The arithmetic is in int, so inputs below 4096 go negative and clamp to 0. Input 60160 gives
  // 56064 x 1197 >> 10 = 65535, and 65535 gives 71818 before clamping.
  for (int64_t i = 0; i < n; ++i)
    store16(dst + 2 * i, std::clamp(((load16(src + 2 * i) - 4096) * 1197) >> 10, 0, 65535));
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_GREY_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes this file per target, while the guarded block above is compiled only
// once.
#define HWY_TARGET_INCLUDE "pixel/grey.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

// The vector loop takes lanes pixels per step. The rest go to the scalar loop with the destination
// advanced two bytes per pixel.
void plane8_to_uyvy_kernel(const uint8_t* src, uint8_t* dst, int64_t n, bool compress) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const d16_t d16;
  const hn::Half<d8_t> dh;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d8));
  const v8_t chroma = hn::Set(d8, 128);
  auto compressed = [&](v8_t x) {
    auto one = [&](v16_t w) {
      // The math runs in 16-bit lanes because 55 x 255 = 14025 does not fit a byte; the result is
      // at most 235.
      return hn::Add(hn::ShiftRight<6>(hn::Mul(w, hn::Set(d16, 55))), hn::Set(d16, 16));
    };
    // Each half of the byte vector is widened and scaled, and the two halves are given to
    // low_bytes to form the Y bytes.
    return low_bytes(one(hn::PromoteTo(d16, hn::LowerHalf(dh, x))),
                     one(hn::PromoteTo(d16, hn::UpperHalf(dh, x))));
  };
  for (; i + lanes <= n; i += lanes) {
    const v8_t x = hn::LoadU(d8, src + i);
    // StoreInterleaved2 writes 128, Y for each pixel, which is 2 x lanes bytes from dst + 2i.
    hn::StoreInterleaved2(chroma, compress ? compressed(x) : x, d8, dst + 2 * i);
  }
#endif
  detail::plane8_to_uyvy_scalar(src + i, dst + 2 * i, n - i, compress);
}

void expand16_kernel(const uint8_t* src, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const d16_t d16;
  const hn::Half<d16_t> dh;
  const hn::Repartition<int32_t, d16_t> d32;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d16));
  // The math runs in int32 lanes because the product reaches 61439 x 1197 = 73542483 and goes
  // negative below 4096; ShiftRight on signed lanes keeps the sign.
  auto one = [&](hn::Vec<decltype(d32)> x) {
    return hn::ShiftRight<10>(hn::Mul(hn::Sub(x, hn::Set(d32, 4096)), hn::Set(d32, 1197)));
  };
  for (; i + lanes <= n; i += lanes) {
    // Reads 2 x lanes bytes as 16-bit words.
    const v16_t x = hn::BitCast(d16, hn::LoadU(d8, src + 2 * i));
    const auto lo = one(hn::PromoteTo(d32, hn::LowerHalf(dh, x)));
    const auto hi = one(hn::PromoteTo(d32, hn::UpperHalf(dh, x)));
    // DemoteTo saturates each 32-bit lane into the 16-bit lane type, and Combine puts lo in the
    // lower half.
    const v16_t y = hn::Combine(d16, hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
    hn::StoreU(hn::BitCast(d8, y), d8, dst + 2 * i);
  }
#endif
  detail::expand16_scalar(src + 2 * i, dst + 2 * i, n - i);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// Builds per-target tables for both kernels; the vector_ wrappers below pick one at run time.
HWY_EXPORT(plane8_to_uyvy_kernel);
HWY_EXPORT(expand16_kernel);

namespace {

using detail::packed;
using detail::row;
using grey_kernel = void (*)(const uint8_t*, uint8_t*, int64_t, bool);
using expand_kernel = void (*)(const uint8_t*, uint8_t*, int64_t);

void vector_grey(const uint8_t* s, uint8_t* d, int64_t n, bool compress) {
  HWY_DYNAMIC_DISPATCH(plane8_to_uyvy_kernel)(s, d, n, compress);
}
void vector_expand(const uint8_t* s, uint8_t* d, int64_t n) {
  HWY_DYNAMIC_DISPATCH(expand16_kernel)(s, d, n);
}

void plane8_to_uyvy(grey_kernel kernel, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                    int32_t dst_stride, int32_t width, int32_t height, bool compress) {
  // packed is tested for both planes, at 1 byte per grey pixel and 2 per UYVY pixel, and the
  // result goes to for_each_run. The callback gets a row index r and a count n of pixels, used for
  // both planes.
  detail::for_each_run(width, height, packed(src_stride, width, 1) && packed(dst_stride, width, 2),
                       [&](int64_t r, int64_t n) {
                         kernel(row(src, src_stride, r), row(dst, dst_stride, r), n, compress);
                       });
}

void plane16_to_plane16(expand_kernel kernel, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                        int32_t dst_stride, int32_t width, int32_t height, bool expand) {
  if (!expand) {
    // copy_plane counts bytes, 2 per sample. The bound keeps 2 x width inside int32_t, so an empty
    // or wider picture copies nothing.
    if (!detail::empty(width, height) && width <= INT32_MAX / 2)
      copy_plane(src, src_stride, dst, dst_stride, 2 * width, height);
    return;
  }
  // Both planes are tested with packed at 2 bytes per sample.
  detail::for_each_run(width, height, packed(src_stride, width, 2) && packed(dst_stride, width, 2),
                       [&](int64_t r, int64_t n) {
                         kernel(row(src, src_stride, r), row(dst, dst_stride, r), n);
                       });
}

}  // namespace

// The public entries dispatch the vector kernels, while the scalar twins below pass the detail
// loops directly, since these already have the kernel signatures.
void convert_plane8_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height, bool compress) {
  plane8_to_uyvy(vector_grey, src, src_stride, dst, dst_stride, width, height, compress);
}
void convert_plane16_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height, bool expand) {
  plane16_to_plane16(vector_expand, src, src_stride, dst, dst_stride, width, height, expand);
}

namespace scalar {

void convert_plane8_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height, bool compress) {
  plane8_to_uyvy(detail::plane8_to_uyvy_scalar, src, src_stride, dst, dst_stride, width, height,
                 compress);
}
void convert_plane16_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height, bool expand) {
  plane16_to_plane16(detail::expand16_scalar, src, src_stride, dst, dst_stride, width, height,
                     expand);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
