#include "pixel/rgb_to_444.h"

#ifndef ZAV_PIXEL_RGB_TO_444_SHARED
#define ZAV_PIXEL_RGB_TO_444_SHARED
#include "pixel/pixel_rows.h"

namespace zav::pixel::detail {

void expand_alpha_scalar(const uint8_t* src, uint8_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    dst[4 * i] = src[4 * i];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i + 2] = src[4 * i + 2];
    dst[4 * i + 3] = expand_alpha(src[4 * i + 3]);
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_RGB_TO_444_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel/rgb_to_444.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

void expand_alpha_kernel(const uint8_t* src, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d8));
  for (; i + lanes <= n; i += lanes) {
    v8_t b0, b1, b2, a;
    hn::LoadInterleaved4(d8, src + 4 * i, b0, b1, b2, a);
    hn::StoreInterleaved4(b0, b1, b2, expand_alpha(a), d8, dst + 4 * i);
  }
#endif
  detail::expand_alpha_scalar(src + 4 * i, dst + 4 * i, n - i);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(expand_alpha_kernel);

namespace {

using detail::packed;
using detail::row;

// Byte positions of R, G and B in a source pixel, whether its fourth byte is alpha, the matrix,
// and whether the output is VUYA (else AYUV).
struct rgb_source {
  int r, g, b;
  bool alpha;
};
constexpr rgb_source bgra{2, 1, 0, true}, rgba{0, 1, 2, true}, bgrx{2, 1, 0, false},
    rgbx{0, 1, 2, false};

struct yuv_weights {
  int yr, yg, yb, ur, ug, vg, vb;
};
constexpr yuv_weights bt601{33, 64, 13, 38, 75, 94, 18}, bt709{23, 79, 8, 26, 87, 102, 10};

void rgb_to_444_run(const uint8_t* src, uint8_t* dst, int64_t n, rgb_source in, yuv_weights m) {
  const bool vuya = !in.alpha;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = src + 4 * i;
    const int r = p[in.r], g = p[in.g], b = p[in.b];
    const int y = (m.yr * r + m.yg * g + m.yb * b + 2048) >> 7;
    const int u = (112 * b - m.ug * g - m.ur * r + 32768) >> 8;
    const int v = (112 * r - m.vg * g - m.vb * b + 32768) >> 8;
    uint8_t* o = dst + 4 * i;
    o[0] = static_cast<uint8_t>(vuya ? v : y);
    o[1] = static_cast<uint8_t>(u);
    o[2] = static_cast<uint8_t>(vuya ? y : v);
    o[3] = in.alpha ? p[3] : 255;
  }
}

template <class Run>
void four_byte_frame(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height, Run run) {
  detail::for_each_run(width, height, packed(src_stride, width, 4) && packed(dst_stride, width, 4),
                       [&](int64_t r, int64_t n) {
                         run(row(src, src_stride, r), row(dst, dst_stride, r), n);
                       });
}

void rgb_to_444(rgb_source in, yuv_weights m, const uint8_t* src, int32_t src_stride,
                uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  four_byte_frame(src, src_stride, dst, dst_stride, width, height,
                  [&](const uint8_t* s, uint8_t* d, int64_t n) { rgb_to_444_run(s, d, n, in, m); });
}

void vector_expand(const uint8_t* s, uint8_t* d, int64_t n) {
  HWY_DYNAMIC_DISPATCH(expand_alpha_kernel)(s, d, n);
}

}  // namespace

void convert_pixel32_expand_alpha(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                  int32_t dst_stride, int32_t width, int32_t height) {
  four_byte_frame(src, src_stride, dst, dst_stride, width, height, vector_expand);
}

namespace scalar {
void convert_pixel32_expand_alpha(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                  int32_t dst_stride, int32_t width, int32_t height) {
  four_byte_frame(src, src_stride, dst, dst_stride, width, height, detail::expand_alpha_scalar);
}
}  // namespace scalar

void convert_bgra_to_ayuv_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height) {
  rgb_to_444(bgra, bt601, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgra_to_yuva444_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height) {
  rgb_to_444(bgra, bt601, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgra_to_ayuv_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height) {
  rgb_to_444(bgra, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgra_to_yuva444_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height) {
  rgb_to_444(bgra, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgra_to_ayuv_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height) {
  rgb_to_444(bgra, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgra_to_yuva444_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                     int32_t width, int32_t height) {
  rgb_to_444(bgra, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgba_to_ayuv_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height) {
  rgb_to_444(rgba, bt601, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgba_to_yuva444_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height) {
  rgb_to_444(rgba, bt601, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgba_to_ayuv_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height) {
  rgb_to_444(rgba, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgba_to_yuva444_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height) {
  rgb_to_444(rgba, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgba_to_ayuv_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height) {
  rgb_to_444(rgba, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgba_to_yuva444_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                     int32_t width, int32_t height) {
  rgb_to_444(rgba, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgrx_to_vuya_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height) {
  rgb_to_444(bgrx, bt601, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgrx_to_yuva444_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height) {
  rgb_to_444(bgrx, bt601, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgrx_to_vuya_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height) {
  rgb_to_444(bgrx, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgrx_to_yuva444_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height) {
  rgb_to_444(bgrx, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgrx_to_vuya_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height) {
  rgb_to_444(bgrx, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_bgrx_to_yuva444_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                     int32_t width, int32_t height) {
  rgb_to_444(bgrx, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgbx_to_vuya_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height) {
  rgb_to_444(rgbx, bt601, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgbx_to_yuva444_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height) {
  rgb_to_444(rgbx, bt601, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgbx_to_vuya_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height) {
  rgb_to_444(rgbx, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgbx_to_yuva444_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height) {
  rgb_to_444(rgbx, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgbx_to_vuya_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height) {
  rgb_to_444(rgbx, bt709, src, src_stride, dst, dst_stride, width, height);
}
void convert_rgbx_to_yuva444_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                     int32_t width, int32_t height) {
  rgb_to_444(rgbx, bt709, src, src_stride, dst, dst_stride, width, height);
}

}  // namespace zav::pixel
#endif  // HWY_ONCE
