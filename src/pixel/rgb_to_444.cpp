/*
 * Converts pictures of four-byte RGB pixels to packed 4:4:4 YUV with alpha, and stretches the
 * fourth byte of four-byte pixels. Highway's foreach_target builds the file once per SIMD target:
 * the guarded block compiles the scalar helpers once, each target compiles the two kernels, and
 * the HWY_ONCE part exports the kernels and defines the public entries. Every entry goes through
 * four_byte_frame, which splits the picture into runs of pixels and hands each run to a row
 * function. The vector kernels handle whole steps and give the remaining pixels to the scalar
 * helpers, whose results they match byte for byte.
 */
#include "pixel/rgb_to_444.h"

#ifndef ZAV_PIXEL_RGB_TO_444_SHARED
#define ZAV_PIXEL_RGB_TO_444_SHARED
#include "pixel/pixel_rows.h"

namespace zav::pixel::detail {

// Copies n pixels, keeping the three colour bytes and passing the fourth through expand_alpha; n
// of 0 writes nothing. It is both the scalar entry and the tail of expand_alpha_kernel, which
// passes pointers already advanced to the first pixel it did not process.
void expand_alpha_scalar(const uint8_t* src, uint8_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    dst[4 * i] = src[4 * i];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i + 2] = src[4 * i + 2];
    dst[4 * i + 3] = expand_alpha(src[4 * i + 3]);
  }
}

// Byte positions of R, G and B in a source pixel, and whether its fourth byte is alpha (AYUV
// output) or ignored (VUYA output, alpha 255).
struct rgb_source {
  int r, g, b;
  bool alpha;
};
// BGR sources have R at byte 2 and B at byte 0, RGB sources the reverse, and G is byte 1 in both.
inline constexpr rgb_source bgra{2, 1, 0, true}, rgba{0, 1, 2, true}, bgrx{2, 1, 0, false},
    rgbx{0, 1, 2, false};

// Magnitudes of the weights: the formulas subtract ur, ug, vg and vb, and the blue weight of U and
// the red weight of V are the literal 112 for both matrices.
struct yuv_weights {
  int yr, yg, yb, ur, ug, vg, vb;
};
inline constexpr yuv_weights bt601{33, 64, 13, 38, 75, 94, 18}, bt709{23, 79, 8, 26, 87, 102, 10};

// Pixels i0..n-1.
inline void rgb_to_444_scalar(const uint8_t* src, uint8_t* dst, int64_t i0, int64_t n,
                              rgb_source in, yuv_weights m) {
  const bool vuya = !in.alpha;
  for (int64_t i = i0; i < n; ++i) {
    const uint8_t* p = src + 4 * i;
    const int r = p[in.r], g = p[in.g], b = p[in.b];
    // White (255, 255, 255) under either matrix: the luma weights sum to 110, so Y = (28050 +
    // 2048) >> 7 = 235, U = (-255 + 32768) >> 8 = 127 and V = 32768 >> 8 = 128; black gives 16,
    // 128, 128.
    const int y = (m.yr * r + m.yg * g + m.yb * b + 2048) >> 7;
    // The U and V sums run from -28815 to 28560 under both matrices, so the results stay within
    // 15..239 and the byte casts below never wrap.
    const int u = (112 * b - m.ug * g - m.ur * r + 32768) >> 8;
    const int v = (112 * r - m.vg * g - m.vb * b + 32768) >> 8;
    uint8_t* o = dst + 4 * i;
    // Only bytes 0 and 2 differ between the layouts: AYUV writes Y there and V at byte 2, VUYA the
    // reverse.
    o[0] = static_cast<uint8_t>(vuya ? v : y);
    o[1] = static_cast<uint8_t>(u);
    o[2] = static_cast<uint8_t>(vuya ? y : v);
    o[3] = in.alpha ? p[3] : 255;
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_RGB_TO_444_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes the file named here once per enabled target, so it must name this
// file; the guard above keeps the shared helpers to a single definition.
#define HWY_TARGET_INCLUDE "pixel/rgb_to_444.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

// Each step deinterleaves Lanes(d8) pixels into four byte vectors, passes the fourth through
// expand_alpha and interleaves them back. A final partial step goes to the scalar helper.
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

// 16 pixels per step in 16-bit lanes: every weighted sum of the two matrices stays within
// -28815..30098, and (x + 32768) >> 8 is computed as (x >> 8) + 128.
void rgb_to_444_kernel(const uint8_t* src, uint8_t* dst, int64_t n, detail::rgb_source in,
                       detail::yuv_weights m) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  // One 128-bit vector of bytes on every target, so a step is always 16 pixels, whatever the
  // target's native width.
  const hn::Full128<uint8_t> d8;
  const hn::Half<decltype(d8)> dh;
  const hn::Full128<int16_t> di;
  using vi = hn::Vec<decltype(di)>;
  // Every weight and constant broadcast here, 2048 and 128 included, fits int16.
  const auto k = [&](int w) { return hn::Set(di, static_cast<int16_t>(w)); };
  // f on the widened lower and upper halves of r, g, b, narrowed back to bytes.
  const auto on_halves = [&](auto r, auto g, auto b, auto f) {
    // PromoteTo widens the unsigned bytes with zeros, so lanes start at 0..255. DemoteTo
    // saturates, but the results already lie in 15..239, so it clips nothing and matches the
    // scalar cast.
    const auto lo = f(hn::PromoteTo(di, hn::LowerHalf(dh, r)), hn::PromoteTo(di, hn::LowerHalf(dh, g)),
                      hn::PromoteTo(di, hn::LowerHalf(dh, b)));
    const auto hi = f(hn::PromoteTo(di, hn::UpperHalf(dh, r)), hn::PromoteTo(di, hn::UpperHalf(dh, g)),
                      hn::PromoteTo(di, hn::UpperHalf(dh, b)));
    return hn::Combine(d8, hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
  };
  const auto luma = [&](vi r, vi g, vi b) {
    const vi sum = hn::Add(hn::Add(hn::Mul(r, k(m.yr)), hn::Mul(g, k(m.yg))), hn::Mul(b, k(m.yb)));
    return hn::ShiftRight<7>(hn::Add(sum, k(2048)));
  };
  const auto cb = [&](vi r, vi g, vi b) {
    const vi sum = hn::Sub(hn::Sub(hn::Mul(b, k(112)), hn::Mul(g, k(m.ug))), hn::Mul(r, k(m.ur)));
    // Adding 32768 first, as the scalar code does, would overflow the int16 lane, since the sum
    // can reach 28560. 32768 is 128 x 256, so adding 128 after the arithmetic shift gives the same
    // byte.
    return hn::Add(hn::ShiftRight<8>(sum), k(128));
  };
  const auto cr = [&](vi r, vi g, vi b) {
    const vi sum = hn::Sub(hn::Sub(hn::Mul(r, k(112)), hn::Mul(g, k(m.vg))), hn::Mul(b, k(m.vb)));
    return hn::Add(hn::ShiftRight<8>(sum), k(128));
  };
  const auto opaque = hn::Set(d8, 255);
  for (; i + 16 <= n; i += 16) {
    hn::Vec<decltype(d8)> c[4];
    hn::LoadInterleaved4(d8, src + 4 * i, c[0], c[1], c[2], c[3]);
    // c holds the four bytes of each pixel in memory order, so the rgb_source positions select the
    // colour planes directly.
    const auto r = c[in.r], g = c[in.g], b = c[in.b];
    const auto y = on_halves(r, g, b, luma), u = on_halves(r, g, b, cb), v = on_halves(r, g, b, cr);
    // AYUV stores the loaded fourth byte as alpha; VUYA drops it and stores 255.
    if (in.alpha)
      hn::StoreInterleaved4(y, u, v, c[3], d8, dst + 4 * i);
    else
      hn::StoreInterleaved4(v, u, y, opaque, d8, dst + 4 * i);
  }
#endif
  // Converts pixels i..n-1, none when the vector loop covered them all. Unlike the expansion tail,
  // it takes the unadvanced pointers and the start index.
  detail::rgb_to_444_scalar(src, dst, i, n, in, m);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// HWY_EXPORT builds the per-target tables that HWY_DYNAMIC_DISPATCH in vector_rgb and
// vector_expand chooses from at run time.
HWY_EXPORT(expand_alpha_kernel);
HWY_EXPORT(rgb_to_444_kernel);

namespace {

using detail::packed;
using detail::row;

using detail::bgra;
using detail::bgrx;
using detail::bt601;
using detail::bt709;
using detail::rgba;
using detail::rgbx;
using rgb_run = void (*)(const uint8_t*, uint8_t*, int64_t, detail::rgb_source, detail::yuv_weights);

void vector_rgb(const uint8_t* s, uint8_t* d, int64_t n, detail::rgb_source in,
                detail::yuv_weights m) {
  HWY_DYNAMIC_DISPATCH(rgb_to_444_kernel)(s, d, n, in, m);
}
void scalar_rgb(const uint8_t* s, uint8_t* d, int64_t n, detail::rgb_source in,
                detail::yuv_weights m) {
  detail::rgb_to_444_scalar(s, d, 0, n, in, m);
}

template <class Run>
void four_byte_frame(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height, Run run) {
  // The packed test of both pictures lets for_each_run merge gap-free rows into one run. Each run
  // reaches the row function as the addresses of row r in both pictures and its pixel count.
  detail::for_each_run(width, height, packed(src_stride, width, 4) && packed(dst_stride, width, 4),
                       [&](int64_t r, int64_t n) {
                         run(row(src, src_stride, r), row(dst, dst_stride, r), n);
                       });
}

// Binds the layout and weights, so four_byte_frame calls every row function with just the row
// pointers and the count.
void rgb_to_444(rgb_run run, detail::rgb_source in, detail::yuv_weights m, const uint8_t* src,
                int32_t src_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                int32_t height) {
  four_byte_frame(src, src_stride, dst, dst_stride, width, height,
                  [&](const uint8_t* s, uint8_t* d, int64_t n) { run(s, d, n, in, m); });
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

// Every entry is one source layout and one matrix; the yuva444 and _b names are the same
// conversions as the ayuv and vuya ones.
#define ZAV_RGB_TO_444(name, source, matrix, run)                                                   \
  void name(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,             \
            int32_t width, int32_t height) {                                                       \
    rgb_to_444(run, source, matrix, src, src_stride, dst, dst_stride, width, height);             \
  }
ZAV_RGB_TO_444(convert_bgra_to_ayuv_bt601, bgra, bt601, vector_rgb)
ZAV_RGB_TO_444(convert_bgra_to_ayuv_bt709, bgra, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_bgra_to_ayuv_bt709_b, bgra, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_bgra_to_yuva444_bt601, bgra, bt601, vector_rgb)
ZAV_RGB_TO_444(convert_bgra_to_yuva444_bt709, bgra, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_bgra_to_yuva444_bt709_b, bgra, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_rgba_to_ayuv_bt601, rgba, bt601, vector_rgb)
ZAV_RGB_TO_444(convert_rgba_to_ayuv_bt709, rgba, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_rgba_to_ayuv_bt709_b, rgba, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_rgba_to_yuva444_bt601, rgba, bt601, vector_rgb)
ZAV_RGB_TO_444(convert_rgba_to_yuva444_bt709, rgba, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_rgba_to_yuva444_bt709_b, rgba, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_bgrx_to_vuya_bt601, bgrx, bt601, vector_rgb)
ZAV_RGB_TO_444(convert_bgrx_to_vuya_bt709, bgrx, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_bgrx_to_vuya_bt709_b, bgrx, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_bgrx_to_yuva444_bt601, bgrx, bt601, vector_rgb)
ZAV_RGB_TO_444(convert_bgrx_to_yuva444_bt709, bgrx, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_bgrx_to_yuva444_bt709_b, bgrx, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_rgbx_to_vuya_bt601, rgbx, bt601, vector_rgb)
ZAV_RGB_TO_444(convert_rgbx_to_vuya_bt709, rgbx, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_rgbx_to_vuya_bt709_b, rgbx, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_rgbx_to_yuva444_bt601, rgbx, bt601, vector_rgb)
ZAV_RGB_TO_444(convert_rgbx_to_yuva444_bt709, rgbx, bt709, vector_rgb)
ZAV_RGB_TO_444(convert_rgbx_to_yuva444_bt709_b, rgbx, bt709, vector_rgb)

namespace scalar {
// The scalar twins exist only for the ayuv and vuya names and run the same arithmetic without
// dispatch, so the vector entries can be checked against them.
ZAV_RGB_TO_444(convert_bgra_to_ayuv_bt601, bgra, bt601, scalar_rgb)
ZAV_RGB_TO_444(convert_bgra_to_ayuv_bt709, bgra, bt709, scalar_rgb)
ZAV_RGB_TO_444(convert_rgba_to_ayuv_bt601, rgba, bt601, scalar_rgb)
ZAV_RGB_TO_444(convert_rgba_to_ayuv_bt709, rgba, bt709, scalar_rgb)
ZAV_RGB_TO_444(convert_bgrx_to_vuya_bt601, bgrx, bt601, scalar_rgb)
ZAV_RGB_TO_444(convert_bgrx_to_vuya_bt709, bgrx, bt709, scalar_rgb)
ZAV_RGB_TO_444(convert_rgbx_to_vuya_bt601, rgbx, bt601, scalar_rgb)
ZAV_RGB_TO_444(convert_rgbx_to_vuya_bt709, rgbx, bt709, scalar_rgb)
}  // namespace scalar

#undef ZAV_RGB_TO_444

}  // namespace zav::pixel
#endif  // HWY_ONCE
