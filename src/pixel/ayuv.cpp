/*
 * Converts AYUV and VUYA pictures, four bytes per pixel, into UYVY, into UYVY plus a separate
 * 8-bit alpha plane, into alpha-premultiplied UYVY, or (AYUV only) into 16-bit PA16 planes. Each
 * vector kernel runs whole vector steps over pixel pairs and hands the remainder to its scalar
 * twin in detail. Those twins process whole pairs only, so an odd trailing pixel is never written.
 * Kernels return ANDed alpha values, which the drivers fold into all_opaque. The drivers take a
 * table of three kernel pointers, so the public functions and the scalar namespace share one
 * driver per output layout.
 */
#include "pixel/ayuv.h"

#ifndef ZAV_PIXEL_AYUV_SHARED
#define ZAV_PIXEL_AYUV_SHARED
#include "pixel/pixel_rows.h"

namespace zav::pixel::detail {

// Byte positions of Y, U, V and A in a pixel of the two layouts.
struct packed444_order {
  // Byte offsets inside one 4-byte pixel; the scalar kernels index through them so one loop serves
  // both layouts.
  int y, u, v, a;
};
constexpr packed444_order ayuv_order{0, 1, 2, 3};
constexpr packed444_order vuya_order{2, 1, 0, 3};

// n pixels to UYVY and alpha (none when alpha is null); returns the AND of the alpha bytes (255
// when none).
uint8_t to_uyva_scalar(const uint8_t* src, uint8_t* uyvy, uint8_t* alpha, int64_t n, bool vuya) {
  const packed444_order o = vuya ? vuya_order : ayuv_order;
  uint8_t all = 255;
  // e is the even pixel of a pair and d the odd one; chroma comes from e only. The loop runs n / 2
  // pairs, so with n = 5 pixels 0 to 3 are converted and pixel 4 is neither written nor counted in
  // the AND.
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint8_t* e = src + 8 * k;
    const uint8_t* d = e + 4;
    uyvy[4 * k] = e[o.u];
    uyvy[4 * k + 1] = e[o.y];
    uyvy[4 * k + 2] = e[o.v];
    uyvy[4 * k + 3] = d[o.y];
    if (alpha) {
      alpha[2 * k] = e[o.a];
      alpha[2 * k + 1] = d[o.a];
    }
    // The AND is taken whether or not an alpha plane is written, and it stays 255 only when every
    // alpha byte of the pairs is 255.
    all &= e[o.a] & d[o.a];
  }
  return all;
}

void to_uyvy_premul_scalar(const uint8_t* src, uint8_t* uyvy, int64_t n, bool vuya) {
  const packed444_order o = vuya ? vuya_order : ayuv_order;
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint8_t* e = src + 8 * k;
    const uint8_t* d = e + 4;
    // U and the even Y take the even pixel's alpha, V and the odd Y the odd pixel's; the third
    // argument is the zero point, 128 for chroma and 16 for luma.
    uyvy[4 * k] = premultiply(e[o.u], e[o.a], 128);
    uyvy[4 * k + 1] = premultiply(e[o.y], e[o.a], 16);
    uyvy[4 * k + 2] = premultiply(e[o.v], d[o.a], 128);
    uyvy[4 * k + 3] = premultiply(d[o.y], d[o.a], 16);
  }
}

// One AYUV row to PA16; returns the AND of the 16-bit alpha samples written.
uint16_t to_pa16_scalar(const uint8_t* src, uint8_t* y, uint8_t* uv, uint8_t* alpha, int64_t n) {
  // Indexes bytes 0 to 3 directly, so only the AYUV order is read. Each pair writes 4 bytes to
  // each plane: two Y words, the even pixel's U then V, and two alpha words. x << 8 puts the byte
  // in the high half (235 becomes 60160); x * 257 repeats it in both halves (128 becomes 32896,
  // 255 becomes 65535), so only 255 reaches 0xFFFF.
  uint16_t all = 0xFFFF;
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint8_t* e = src + 8 * k;
    const uint8_t* d = e + 4;
    store16(y + 4 * k, e[0] << 8);
    store16(y + 4 * k + 2, d[0] << 8);
    store16(uv + 4 * k, e[1] << 8);
    store16(uv + 4 * k + 2, e[2] << 8);
    store16(alpha + 4 * k, e[3] * 257);
    store16(alpha + 4 * k + 2, d[3] * 257);
    all &= static_cast<uint16_t>(e[3] * 257 & d[3] * 257);
  }
  return all;
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_AYUV_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again once per Highway target; the ZAV_PIXEL_AYUV_SHARED
// guard keeps the detail functions to a single definition, the HWY_NAMESPACE block is compiled per
// target, and the HWY_ONCE block once.
#define HWY_TARGET_INCLUDE "pixel/ayuv.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

// Both kernels read a pixel pair as four 16-bit words w0..w3 (bytes 0-1, 2-3, 4-5, 6-7) and build
// every output word from them with shifts and masks.

uint8_t to_uyva_kernel(const uint8_t* src, uint8_t* uyvy, uint8_t* alpha, int64_t n, bool vuya) {
  int64_t i = 0;
  uint8_t all = 255;
#if ZAV_HWY_VECTOR
  const d16_t d16;
  // Each 16-bit lane holds one word of one pair, so a vector covers Lanes pairs. With 128-bit
  // vectors that is 8 lanes: 16 pixels, 64 source bytes, 32 UYVY bytes and 16 alpha bytes per
  // iteration.
  const int64_t step = 2 * static_cast<int64_t>(hn::Lanes(d16));
  const v16_t low = hn::Set(d16, 0x00FF), high = hn::Set(d16, 0xFF00);
  v16_t and_alpha = hn::Set(d16, 0xFFFF);
  for (; i + step <= n; i += step) {
    v16_t w0, w1, w2, w3;
    hn::LoadInterleaved4(d16, as16(src + 4 * i), w0, w1, w2, w3);
    v16_t uy, vy;
    // In the word notation the first byte is the low half, so ShiftRight<8> takes a word's second
    // byte and And with low its first; uy holds U then Y0 in memory, vy holds V then Y1, and
    // StoreInterleaved2 lays them out as U Y0 V Y1.
    if (vuya) {  // w0 = V|U, w1 = Y0|A0, w2 = V|U, w3 = Y1|A1
      uy = hn::Or(hn::ShiftRight<8>(w0), hn::ShiftLeft<8>(w1));
      vy = hn::Or(hn::And(w0, low), hn::ShiftLeft<8>(w3));
    } else {  // w0 = Y0|U, w1 = V|A0, w2 = Y1|U, w3 = V|A1
      uy = hn::Or(hn::ShiftRight<8>(w0), hn::ShiftLeft<8>(w0));
      vy = hn::Or(hn::And(w1, low), hn::ShiftLeft<8>(w2));
    }
    // Both layouts keep alpha in the high byte of w1 and w3, so a holds A0 low and A1 high;
    // bitcast to bytes this is the alpha plane in pixel order.
    const v16_t a = hn::Or(hn::ShiftRight<8>(w1), hn::And(w3, high));
    hn::StoreInterleaved2(uy, vy, d16, as16(uyvy + 2 * i));
    if (alpha) hn::StoreU(hn::BitCast(d8_t(), a), d8_t(), alpha + i);
    and_alpha = hn::And(and_alpha, a);
  }
  // A single lane short of 0xFFFF sets all to 0, which forces the returned AND to 0 whatever the
  // tail returns.
  if (!hn::AllTrue(d16, hn::Eq(and_alpha, hn::Set(d16, 0xFFFF)))) all = 0;
#endif
  // The tail starts at pixel i in each plane: 4 bytes per source pixel, 2 per UYVY pixel, 1 per
  // alpha byte; a null alpha stays null instead of being offset.
  return static_cast<uint8_t>(
      all & detail::to_uyva_scalar(src + 4 * i, uyvy + 2 * i, alpha ? alpha + i : nullptr, n - i,
                                   vuya));
}

#if ZAV_HWY_VECTOR
// The premultiplication of uyvy_alpha.h on 16-bit lanes holding bytes: the high half of
// ((c - zero) << 7) x ((a + 1) << 1) is exactly (((c - zero) x (a + 1)) >> 8).
HWY_INLINE v16_t premultiply16(v16_t c, v16_t a, int16_t zero) {
  const hn::RebindToSigned<d16_t> di;
  // x fits the signed lanes: c - zero lies in -128..239 and 239 << 7 is 30592, while m lies in
  // 2..512. Luma 235 at alpha 255: x = 28032, m = 512, MulHigh gives 219, result 235; at alpha 0,
  // m = 2, MulHigh gives 0, result 16.
  const auto x = hn::ShiftLeft<7>(hn::Sub(hn::BitCast(di, c), hn::Set(di, zero)));
  const auto m = hn::ShiftLeft<1>(hn::Add(hn::BitCast(di, a), hn::Set(di, 1)));
  // The result lies between c and zero, so it stays within 0..255 and callers can join two results
  // with a shift by 8 without overlap.
  return hn::BitCast(d16_t(), hn::Add(hn::MulHigh(x, m), hn::Set(di, zero)));
}
#endif

void to_uyvy_premul_kernel(const uint8_t* src, uint8_t* uyvy, int64_t n, bool vuya) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d16_t d16;
  const int64_t step = 2 * static_cast<int64_t>(hn::Lanes(d16));
  const v16_t low = hn::Set(d16, 0x00FF);
  for (; i + step <= n; i += step) {
    v16_t w0, w1, w2, w3;
    hn::LoadInterleaved4(d16, as16(src + 4 * i), w0, w1, w2, w3);
    // AYUV: w0 = Y0|U, w1 = V|A0, w2 = Y1|U, w3 = V|A1; VUYA: w0 = V|U, w1 = Y0|A0, w3 = Y1|A1.
    const v16_t u = hn::ShiftRight<8>(w0);
    // U is the high byte of w0 in both layouts; the selects pick the low bytes holding Y0, V and
    // Y1 for the layout, and A0, A1 are the high bytes of w1 and w3 in both. The odd pixel's
    // chroma is dropped.
    const v16_t ye = hn::And(vuya ? w1 : w0, low), ve = hn::And(vuya ? w0 : w1, low);
    const v16_t yo = hn::And(vuya ? w3 : w2, low);
    const v16_t ae = hn::ShiftRight<8>(w1), ao = hn::ShiftRight<8>(w3);
    // Chroma goes in the low byte and luma in the high byte, giving U Y0 V Y1 as in the scalar
    // twin; V is scaled by A1 there too.
    const v16_t uy = hn::Or(premultiply16(u, ae, 128), hn::ShiftLeft<8>(premultiply16(ye, ae, 16)));
    const v16_t vy = hn::Or(premultiply16(ve, ao, 128), hn::ShiftLeft<8>(premultiply16(yo, ao, 16)));
    hn::StoreInterleaved2(uy, vy, d16, as16(uyvy + 2 * i));
  }
#endif
  detail::to_uyvy_premul_scalar(src + 4 * i, uyvy + 2 * i, n - i, vuya);
}

// AYUV only, like its scalar twin: w0..w3 are Y0|U, V|A0, Y1|U, V|A1.
uint16_t to_pa16_kernel(const uint8_t* src, uint8_t* y, uint8_t* uv, uint8_t* alpha, int64_t n) {
  int64_t i = 0;
  uint16_t all = 0xFFFF;
#if ZAV_HWY_VECTOR
  const d16_t d16;
  const int64_t step = 2 * static_cast<int64_t>(hn::Lanes(d16));
  const v16_t high = hn::Set(d16, 0xFF00);
  v16_t and_alpha = hn::Set(d16, 0xFFFF);
  for (; i + step <= n; i += step) {
    v16_t w0, w1, w2, w3;  // Y0|U, V|A0, Y1|U, V|A1
    hn::LoadInterleaved4(d16, as16(src + 4 * i), w0, w1, w2, w3);
    // A0 in both halves, the same value as A0 x 257; a1 does the same from w3.
    const v16_t a0 = hn::Or(hn::ShiftRight<8>(w1), hn::And(w1, high));
    const v16_t a1 = hn::Or(hn::ShiftRight<8>(w3), hn::And(w3, high));
    // Shifting w0 and w2 left keeps only Y0 and Y1 in the high byte; w0 & high is U0 << 8 and w1
    // << 8 is V0 << 8. Each plane takes 2 bytes per pixel, hence offset 2 * i.
    hn::StoreInterleaved2(hn::ShiftLeft<8>(w0), hn::ShiftLeft<8>(w2), d16, as16(y + 2 * i));
    hn::StoreInterleaved2(hn::And(w0, high), hn::ShiftLeft<8>(w1), d16, as16(uv + 2 * i));
    hn::StoreInterleaved2(a0, a1, d16, as16(alpha + 2 * i));
    and_alpha = hn::And(and_alpha, hn::And(a0, a1));
  }
  if (!hn::AllTrue(d16, hn::Eq(and_alpha, hn::Set(d16, 0xFFFF)))) all = 0;
#endif
  return static_cast<uint16_t>(
      all & detail::to_pa16_scalar(src + 4 * i, y + 2 * i, uv + 2 * i, alpha + 2 * i, n - i));
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// HWY_EXPORT builds a per-target table for each kernel; HWY_DYNAMIC_DISPATCH in the lambdas below
// picks the entry for the running CPU.
HWY_EXPORT(to_uyva_kernel);
HWY_EXPORT(to_pa16_kernel);
HWY_EXPORT(to_uyvy_premul_kernel);

namespace {

using detail::packed;
using detail::row;

// The three kernels a driver needs, so a driver runs the same whether given vector or scalar code.
struct ayuv_kernels {
  uint8_t (*to_uyva)(const uint8_t*, uint8_t*, uint8_t*, int64_t, bool);
  uint16_t (*to_pa16)(const uint8_t*, uint8_t*, uint8_t*, uint8_t*, int64_t);
  void (*premul)(const uint8_t*, uint8_t*, int64_t, bool);
};

// Captureless lambdas, so they convert to the plain function pointers of ayuv_kernels.
const ayuv_kernels vector_kernels{
    [](const uint8_t* s, uint8_t* d, uint8_t* a, int64_t n, bool vuya) {
      return HWY_DYNAMIC_DISPATCH(to_uyva_kernel)(s, d, a, n, vuya);
    },
    [](const uint8_t* s, uint8_t* y, uint8_t* uv, uint8_t* a, int64_t n) {
      return HWY_DYNAMIC_DISPATCH(to_pa16_kernel)(s, y, uv, a, n);
    },
    [](const uint8_t* s, uint8_t* d, int64_t n, bool vuya) {
      HWY_DYNAMIC_DISPATCH(to_uyvy_premul_kernel)(s, d, n, vuya);
    }};
const ayuv_kernels scalar_kernels{detail::to_uyva_scalar, detail::to_pa16_scalar,
                                  detail::to_uyvy_premul_scalar};

void to_uyva(const ayuv_kernels& k, bool vuya, const uint8_t* src, int32_t src_stride,
             uint8_t* uyvy, int32_t uyvy_stride, uint8_t* alpha, int32_t alpha_stride,
             int32_t width, int32_t height, bool* all_opaque) {
  bool opaque = true;
  // gapless is true only when all three planes pass packed at their bytes per pixel (4 source, 2
  // UYVY, 1 alpha); for_each_run gets it with the picture size and calls the lambda with a first
  // row r and a pixel count n.
  const bool gapless = packed(src_stride, width, 4) && packed(uyvy_stride, width, 2) &&
                       packed(alpha_stride, width, 1);
  detail::for_each_run(width, height, gapless, [&](int64_t r, int64_t n) {
    // A run counts as opaque only when its AND equals 255; any single run below that makes the
    // result false.
    opaque &= k.to_uyva(row(src, src_stride, r), row(uyvy, uyvy_stride, r),
                        row(alpha, alpha_stride, r), n, vuya) == 255;
  });
  // If no run is converted, the stored result is true.
  if (all_opaque) *all_opaque = opaque;
}

// Alpha dropped (premul false) or applied.
void to_uyvy(const ayuv_kernels& k, bool vuya, bool premul, const uint8_t* src, int32_t src_stride,
             uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  detail::for_each_run(width, height, packed(src_stride, width, 4) && packed(dst_stride, width, 2),
                       [&](int64_t r, int64_t n) {
                         // The unpremultiplied path reuses to_uyva with no alpha plane and ignores
                         // its AND.
                         if (premul)
                           k.premul(row(src, src_stride, r), row(dst, dst_stride, r), n, vuya);
                         else
                           k.to_uyva(row(src, src_stride, r), row(dst, dst_stride, r), nullptr, n,
                                     vuya);
                       });
}

void to_pa16(const ayuv_kernels& k, const uint8_t* src, int32_t src_stride, uint8_t* y,
             int32_t y_stride, uint8_t* uv, int32_t uv_stride, uint8_t* alpha,
             int32_t alpha_stride, int32_t width, int32_t height, bool* all_opaque) {
  bool opaque = true;
  // One call per row, never merged: with an odd width each row's last pixel is skipped by the pair
  // loops. A width of 0 or less runs no row, and so does a height of 0 or less; either way opaque
  // stays true.
  for (int32_t r = 0; r < height && width > 0; ++r)
    opaque &= k.to_pa16(row(src, src_stride, r), row(y, y_stride, r), row(uv, uv_stride, r),
                        row(alpha, alpha_stride, r), width) == 0xFFFF;
  if (all_opaque) *all_opaque = opaque;
}

}  // namespace

// The public functions only choose the layout flag and, for UYVY, premultiplication; all use the
// dispatched vector kernels.
void convert_ayuv_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height) {
  to_uyvy(vector_kernels, false, false, src, src_stride, dst, dst_stride, width, height);
}
void convert_vuya_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height) {
  to_uyvy(vector_kernels, true, false, src, src_stride, dst, dst_stride, width, height);
}
void convert_ayuv_to_uyvy_premul(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height) {
  to_uyvy(vector_kernels, false, true, src, src_stride, dst, dst_stride, width, height);
}
void convert_vuya_to_uyvy_premul(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height) {
  to_uyvy(vector_kernels, true, true, src, src_stride, dst, dst_stride, width, height);
}
void convert_ayuv_to_uyva(const uint8_t* src, int32_t src_stride, uint8_t* dst_uyvy,
                          int32_t dst_uyvy_stride, uint8_t* dst_alpha, int32_t dst_alpha_stride,
                          int32_t width, int32_t height, bool* all_opaque) {
  to_uyva(vector_kernels, false, src, src_stride, dst_uyvy, dst_uyvy_stride, dst_alpha,
          dst_alpha_stride, width, height, all_opaque);
}
void convert_vuya_to_uyva(const uint8_t* src, int32_t src_stride, uint8_t* dst_uyvy,
                          int32_t dst_uyvy_stride, uint8_t* dst_alpha, int32_t dst_alpha_stride,
                          int32_t width, int32_t height, bool* all_opaque) {
  to_uyva(vector_kernels, true, src, src_stride, dst_uyvy, dst_uyvy_stride, dst_alpha,
          dst_alpha_stride, width, height, all_opaque);
}
void convert_ayuv_to_pa16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          uint8_t* dst_alpha, int32_t dst_alpha_stride, int32_t width,
                          int32_t height, bool* all_opaque) {
  to_pa16(vector_kernels, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, dst_alpha,
          dst_alpha_stride, width, height, all_opaque);
}

namespace scalar {

// The same drivers and flags with the scalar kernels, so only the kernels differ from the vector
// namesakes above.
void convert_ayuv_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height) {
  to_uyvy(scalar_kernels, false, false, src, src_stride, dst, dst_stride, width, height);
}
void convert_vuya_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height) {
  to_uyvy(scalar_kernels, true, false, src, src_stride, dst, dst_stride, width, height);
}
void convert_ayuv_to_uyvy_premul(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height) {
  to_uyvy(scalar_kernels, false, true, src, src_stride, dst, dst_stride, width, height);
}
void convert_vuya_to_uyvy_premul(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height) {
  to_uyvy(scalar_kernels, true, true, src, src_stride, dst, dst_stride, width, height);
}
void convert_ayuv_to_uyva(const uint8_t* src, int32_t src_stride, uint8_t* dst_uyvy,
                          int32_t dst_uyvy_stride, uint8_t* dst_alpha, int32_t dst_alpha_stride,
                          int32_t width, int32_t height, bool* all_opaque) {
  to_uyva(scalar_kernels, false, src, src_stride, dst_uyvy, dst_uyvy_stride, dst_alpha,
          dst_alpha_stride, width, height, all_opaque);
}
void convert_vuya_to_uyva(const uint8_t* src, int32_t src_stride, uint8_t* dst_uyvy,
                          int32_t dst_uyvy_stride, uint8_t* dst_alpha, int32_t dst_alpha_stride,
                          int32_t width, int32_t height, bool* all_opaque) {
  to_uyva(scalar_kernels, true, src, src_stride, dst_uyvy, dst_uyvy_stride, dst_alpha,
          dst_alpha_stride, width, height, all_opaque);
}
void convert_ayuv_to_pa16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          uint8_t* dst_alpha, int32_t dst_alpha_stride, int32_t width,
                          int32_t height, bool* all_opaque) {
  to_pa16(scalar_kernels, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, dst_alpha,
          dst_alpha_stride, width, height, all_opaque);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
