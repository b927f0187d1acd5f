/*
 * Copies four-byte-per-pixel pictures, optionally reporting whether every fourth byte is 255. It
 * also expands an 8-bit plane into BGRA, setting B, G and R to the sample and the fourth byte to
 * 255. Vector kernels finish with their scalar twins in detail, and drivers take the kernel as a
 * function pointer, so the public functions and those in scalar share them. Without an all_opaque
 * pointer a copy goes through copy_plane and scans nothing. Every layout-named copy calls the same
 * functions.
 */
#include "pixel/four_byte.h"

#ifndef ZAV_PIXEL_FOUR_BYTE_SHARED
#define ZAV_PIXEL_FOUR_BYTE_SHARED
#include <cstring>

#include "pixel/pixel_rows.h"
#include "pixel/plane_copy.h"

namespace zav::pixel::detail {

// Copies n pixels and returns the AND of their fourth bytes.
uint8_t copy4_scalar(const uint8_t* src, uint8_t* dst, int64_t n) {
  uint8_t all = 255;
  for (int64_t i = 0; i < 4 * n; ++i) dst[i] = src[i];
  // Only the fourth byte counts, whatever the layout; the result is 255 when all n pixels have it
  // at 255, and also for n = 0.
  for (int64_t i = 0; i < n; ++i) all &= src[4 * i + 3];
  return all;
}

void grey_to_bgra_scalar(const uint8_t* src, uint8_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    // A grey sample of 90 becomes the bytes 90, 90, 90, 255.
    dst[4 * i] = dst[4 * i + 1] = dst[4 * i + 2] = src[i];
    dst[4 * i + 3] = 255;
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_FOUR_BYTE_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel/four_byte.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

uint8_t copy4_kernel(const uint8_t* src, uint8_t* dst, int64_t n) {
  int64_t i = 0;
  uint8_t all = 255;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  // Whole pixels per vector: 16 bytes hold 4 pixels, each iteration copies them and ANDs every
  // byte into and_all.
  const int64_t pixels = static_cast<int64_t>(hn::Lanes(d8)) / 4;
  v8_t and_all = hn::Set(d8, 0xFF);
  for (; i + pixels <= n; i += pixels) {
    const v8_t v = hn::LoadU(d8, src + 4 * i);
    hn::StoreU(v, d8, dst + 4 * i);
    and_all = hn::And(and_all, v);
  }
  // Only the fourth byte of each pixel counts.
  const hn::Repartition<uint32_t, d8_t> d32;
  // Viewed as 32-bit lanes, one per pixel; ShiftRight<24> keeps the top byte of each lane, taken
  // as the pixel's fourth byte, and drops the ANDs of the other three.
  const auto alpha = hn::ShiftRight<24>(hn::BitCast(d32, and_all));
  // If no step ran, and_all is still all 0xFF and all stays 255.
  if (!hn::AllTrue(d32, hn::Eq(alpha, hn::Set(d32, 0xFF)))) all = 0;
#endif
  return static_cast<uint8_t>(all & detail::copy4_scalar(src + 4 * i, dst + 4 * i, n - i));
}

void grey_to_bgra_kernel(const uint8_t* src, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d8));
  const v8_t opaque = hn::Set(d8, 255);
  for (; i + lanes <= n; i += lanes) {
    const v8_t x = hn::LoadU(d8, src + i);
    // Each step reads lanes grey bytes and writes 4 x lanes bytes, with x in the first three bytes
    // of each pixel and 255 in the fourth.
    hn::StoreInterleaved4(x, x, x, opaque, d8, dst + 4 * i);
  }
#endif
  // The tail continues at source byte i and destination byte 4 * i.
  detail::grey_to_bgra_scalar(src + i, dst + 4 * i, n - i);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(copy4_kernel);
HWY_EXPORT(grey_to_bgra_kernel);

namespace {

using detail::packed;
using detail::row;
using copy_kernel = uint8_t (*)(const uint8_t*, uint8_t*, int64_t);
using grey_kernel = void (*)(const uint8_t*, uint8_t*, int64_t);

// Plain functions wrapping the dispatch so they fit copy_kernel and grey_kernel.
uint8_t vector_copy(const uint8_t* s, uint8_t* d, int64_t n) {
  return HWY_DYNAMIC_DISPATCH(copy4_kernel)(s, d, n);
}
void vector_grey(const uint8_t* s, uint8_t* d, int64_t n) {
  HWY_DYNAMIC_DISPATCH(grey_to_bgra_kernel)(s, d, n);
}

void copy4(copy_kernel kernel, const uint8_t* src, int32_t src_stride, uint8_t* dst,
           int32_t dst_stride, int32_t width, int32_t height, bool* all_opaque) {
  // A null all_opaque skips the scan and the kernel entirely; the kernel runs only when its AND is
  // wanted.
  if (!all_opaque) return copy_4bpp_plain(src, src_stride, dst, dst_stride, width, height);
  bool opaque = true;
  detail::for_each_run(width, height, packed(src_stride, width, 4) && packed(dst_stride, width, 4),
                       [&](int64_t r, int64_t n) {
                         // A run counts as opaque only when its AND is 255; both planes are
                         // checked at 4 bytes per pixel.
                         opaque &= kernel(row(src, src_stride, r), row(dst, dst_stride, r), n) == 255;
                       });
  *all_opaque = opaque;
}

void grey_to_bgra(grey_kernel kernel, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                  int32_t dst_stride, int32_t width, int32_t height) {
  // packed at 1 byte per source pixel and 4 per destination pixel.
  detail::for_each_run(width, height, packed(src_stride, width, 1) && packed(dst_stride, width, 4),
                       [&](int64_t r, int64_t n) {
                         kernel(row(src, src_stride, r), row(dst, dst_stride, r), n);
                       });
}

}  // namespace

void copy_4bpp_plain(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height) {
  // 4 * width goes to copy_plane as an int32 byte count, so widths above INT32_MAX / 4 (536870911)
  // copy nothing; empty pictures return first.
  if (detail::empty(width, height) || width > INT32_MAX / 4) return;
  copy_plane(src, src_stride, dst, dst_stride, 4 * width, height);
}
void copy_4bpp(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque) {
  copy4(vector_copy, src, src_stride, dst, dst_stride, width, height, all_opaque);
}
void convert_plane8_to_bgra(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height) {
  grey_to_bgra(vector_grey, src, src_stride, dst, dst_stride, width, height);
}

// The layout-named copies: one implementation under every name.
#define ZAV_COPY_4BPP_NAMED(layout)                                                                 \
  void copy_##layout(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,     \
                     int32_t width, int32_t height, bool* all_opaque) {                            \
    copy_4bpp(src, src_stride, dst, dst_stride, width, height, all_opaque);                       \
  }
#define ZAV_COPY_4BPP_PLAIN_NAMED(layout)                                                           \
  void copy_##layout##_plain(const uint8_t* src, int32_t src_stride, uint8_t* dst,                 \
                             int32_t dst_stride, int32_t width, int32_t height) {                  \
    copy_4bpp_plain(src, src_stride, dst, dst_stride, width, height);                             \
  }
// Seven names share copy_4bpp, including bgrx and rgbx, whose fourth byte is still tested when
// all_opaque is given; yuva444 gets no _plain form.
ZAV_COPY_4BPP_NAMED(bgra)
ZAV_COPY_4BPP_NAMED(rgba)
ZAV_COPY_4BPP_NAMED(ayuv)
ZAV_COPY_4BPP_NAMED(vuya)
ZAV_COPY_4BPP_NAMED(yuva444)
ZAV_COPY_4BPP_NAMED(bgrx)
ZAV_COPY_4BPP_NAMED(rgbx)
ZAV_COPY_4BPP_PLAIN_NAMED(bgra)
ZAV_COPY_4BPP_PLAIN_NAMED(rgba)
ZAV_COPY_4BPP_PLAIN_NAMED(ayuv)
ZAV_COPY_4BPP_PLAIN_NAMED(vuya)
ZAV_COPY_4BPP_PLAIN_NAMED(bgrx)
ZAV_COPY_4BPP_PLAIN_NAMED(rgbx)
#undef ZAV_COPY_4BPP_NAMED
#undef ZAV_COPY_4BPP_PLAIN_NAMED

namespace scalar {

// Only the kernel differs from the vector version; a null all_opaque still goes straight to
// copy_4bpp_plain.
void copy_4bpp(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque) {
  copy4(detail::copy4_scalar, src, src_stride, dst, dst_stride, width, height, all_opaque);
}
void convert_plane8_to_bgra(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height) {
  grey_to_bgra(detail::grey_to_bgra_scalar, src, src_stride, dst, dst_stride, width, height);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
