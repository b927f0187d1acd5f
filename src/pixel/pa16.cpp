/*
 * Converts PA16 pictures (16-bit luma, interleaved U/V and 16-bit alpha planes) into the layouts
 * declared in pa16.h, each in a scalar and a Highway vector variant. Highway's foreach_target
 * re-includes this file once per SIMD target. The guarded detail block holds per-pair scalar
 * kernels compiled once. The HWY_NAMESPACE block holds vector kernels that convert whole vectors
 * and hand the rest of each run to those scalar kernels. Each public entry passes a pa16_kernels
 * table, dispatched vector or plain scalar, to one shared row walker, so both variants treat empty
 * pictures, strides and rows alike.
 */
#include "pixel/pa16.h"

#ifndef ZAV_PIXEL_PA16_SHARED
#define ZAV_PIXEL_PA16_SHARED
#include <algorithm>
#include <cstring>

#include "pixel/p216_widen.h"
#include "pixel/pixel_rows.h"
#include "pixel/plane_copy.h"

namespace zav::pixel::detail {

// Pair k reads U at uv byte 4k and V at 4k+2 and writes 16 bytes: for p = 0 and 1, the same U and
// V, then Y and A of pixel 2k+p. n counts pixels, so only n/2 pairs are written and an odd last
// pixel gets nothing; for n = 5 the loop writes 32 bytes covering pixels 0..3.
void uvya_scalar(const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* dst, int64_t n) {
  for (int64_t k = 0; k < n / 2; ++k) {
    for (int p = 0; p < 2; ++p) {
      uint8_t* o = dst + 16 * k + 8 * p;
      store16(o, load16(uv + 4 * k));
      store16(o + 2, load16(uv + 4 * k + 2));
      store16(o + 4, load16(y + 4 * k + 2 * p));
      store16(o + 6, load16(a + 4 * k + 2 * p));
    }
  }
}

// Each UVYA16 pixel is 8 bytes, with alpha as its last 16-bit sample at byte 6. n counts pixels,
// not pairs, so an odd n is converted in full.
void uvya_alpha_scalar(const uint8_t* src, uint8_t* dst, int64_t n) {
  for (int64_t j = 0; j < n; ++j) store16(dst + 2 * j, load16(src + 8 * j + 6));
}

// Luma takes each pixel's own alpha, while both chroma samples take the even pixel's alpha ae.
// Worked: Y 60160 with alpha 65535 gives ((56064 x 65536) >> 16) + 4096 = 60160, and with alpha 0
// it gives 4096; U 16384 with alpha 0 gives (-16384 >> 16) + 32768 = 32767.
void premul_scalar(const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* dy,
                   uint8_t* duv, int64_t n) {
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint32_t ae = load16(a + 4 * k), ao = load16(a + 4 * k + 2);
    store16(dy + 4 * k, premultiply16(load16(y + 4 * k), ae, 4096));
    store16(dy + 4 * k + 2, premultiply16(load16(y + 4 * k + 2), ao, 4096));
    store16(duv + 4 * k, premultiply16(load16(uv + 4 * k), ae, 32768));
    store16(duv + 4 * k + 2, premultiply16(load16(uv + 4 * k + 2), ae, 32768));
  }
}

// One float, each operation rounded to single precision in the order written (the vector kernel
// does the same operations, so both give the same bits).
inline float luma_f32(uint32_t y) {
  // The max keeps the unsigned subtraction from wrapping, so any Y at or below 4096 maps to 0. Y
  // 60160 gives 56064 / 56064 = 1, and anything above it is capped by the next line.
  const float f = static_cast<float>(std::max<uint32_t>(y, 4096) - 4096) / 56064.0f;
  return f >= 1.0f ? 1.0f : f;
}
inline float chroma_f32(uint32_t c) {
  // Same floor of 4096, then centred: c 32768 gives 28672 / 57344 - 0.5 = 0, c 61440 gives 0.5,
  // and c 65535 gives about 0.571, which the cap brings back to 0.5.
  const float f = static_cast<float>(std::max<uint32_t>(c, 4096) - 4096) / 57344.0f - 0.5f;
  return f >= 0.5f ? 0.5f : f;
}
inline void store_f32(uint8_t* p, float f) { std::memcpy(p, &f, 4); }

// Pairs k0..pairs-1 of one row to 16-byte pixels Cr, Cb, Y, A.
inline void vuya_f32_scalar(const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* dst,
                            int64_t k0, int64_t pairs) {
  // k starts at k0 so the vector kernel can finish a row here. The pointers stay at the row start
  // and k indexes them absolutely, with dst advancing 32 bytes (two float pixels) per pair.
  for (int64_t k = k0; k < pairs; ++k) {
    // V sits at byte 4k+2 and U at 4k, so Cr, stored first, comes from the second sample of the
    // pair.
    const float cr = chroma_f32(load16(uv + 4 * k + 2));
    const float cb = chroma_f32(load16(uv + 4 * k));
    for (int p = 0; p < 2; ++p) {
      uint8_t* px = dst + 32 * k + 16 * p;
      store_f32(px, cr);
      store_f32(px + 4, cb);
      store_f32(px + 8, luma_f32(load16(y + 4 * k + 2 * p)));
      // Alpha is divided without a cap: 65535 gives exactly 1 and 0 gives 0.
      store_f32(px + 12, static_cast<float>(load16(a + 4 * k + 2 * p)) / 65535.0f);
    }
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_PA16_SHARED

#undef HWY_TARGET_INCLUDE
// Makes foreach_target re-include this file once per enabled target; the ZAV_PIXEL_PA16_SHARED
// guard keeps the detail block from being compiled again on those passes.
#define HWY_TARGET_INCLUDE "pixel/pa16.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"
#include "pixel/premultiply16-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
using d32_t = hn::Repartition<uint32_t, d16_t>;
using v32_t = hn::Vec<d32_t>;

// 32-bit words lo | hi << 16 of the lower or upper halves of two 16-bit vectors.
HWY_INLINE v32_t words32(v16_t lo, v16_t hi, bool upper) {
  const hn::Half<d16_t> dh;
  const d32_t d32;
  const auto l = upper ? hn::UpperHalf(dh, lo) : hn::LowerHalf(dh, lo);
  const auto h = upper ? hn::UpperHalf(dh, hi) : hn::LowerHalf(dh, hi);
  // Promoting a half doubles its lane width, so the result holds half of the lanes of lo and hi.
  // Lane i is lo[i] | hi[i] << 16, which little-endian memory stores as lo's sample followed by
  // hi's sample.
  return hn::Or(hn::PromoteTo(d32, l), hn::ShiftLeft<16>(hn::PromoteTo(d32, h)));
}

#endif

void uvya_kernel(const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d16_t d16;
  const d32_t d32;
  // Deinterleaving splits each plane into even- and odd-pixel vectors of Lanes(d16) samples, so
  // one step covers 2 x Lanes pixels, which is Lanes pairs. With 16 lanes, a step converts 32
  // pixels into 256 bytes.
  const int64_t step = 2 * static_cast<int64_t>(hn::Lanes(d16));
  for (; i + step <= n; i += step) {
    v16_t y0, y1, a0, a1, u, v;
    hn::LoadInterleaved2(d16, as16(y + 2 * i), y0, y1);
    hn::LoadInterleaved2(d16, as16(a + 2 * i), a0, a1);
    hn::LoadInterleaved2(d16, as16(uv + 2 * i), u, v);
    uint32_t* out = reinterpret_cast<uint32_t*>(dst + 8 * i);
    for (bool upper : {false, true}) {
      // Each 32-bit lane of c is one pair's U,V. Storing c, Y0|A0, c, Y1|A1 lane by lane lays out
      // the 16-byte UVYA16 pair. The lower halves fill the first 2 x Lanes words (Lanes/2 pairs of
      // four words each), which is where the upper halves start.
      const v32_t c = words32(u, v, upper);
      hn::StoreInterleaved4(c, words32(y0, a0, upper), c, words32(y1, a1, upper), d32,
                            out + (upper ? 2 * hn::Lanes(d16) : 0));
    }
  }
#endif
  // The step is even, so i leaves pairs aligned for the scalar kernel, which converts the
  // remaining n - i pixels. When ZAV_HWY_VECTOR is zero, i stays 0 and the scalar kernel does the
  // whole run.
  detail::uvya_scalar(y + 2 * i, uv + 2 * i, a + 2 * i, dst + 8 * i, n - i);
}

void uvya_alpha_kernel(const uint8_t* src, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d16_t d16;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d16));
  // Each step reads Lanes pixels of 8 bytes and keeps only the fourth sample of each.
  for (; i + lanes <= n; i += lanes) {
    v16_t u, v, y, a;
    hn::LoadInterleaved4(d16, as16(src + 8 * i), u, v, y, a);
    hn::StoreU(a, d16, as16(dst + 2 * i));
  }
#endif
  detail::uvya_alpha_scalar(src + 8 * i, dst + 2 * i, n - i);
}

void premul_kernel(const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* dy,
                   uint8_t* duv, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d16_t d16;
  const int64_t step = 2 * static_cast<int64_t>(hn::Lanes(d16));
  for (; i + step <= n; i += step) {
    v16_t y0, y1, a0, a1, u, v;
    hn::LoadInterleaved2(d16, as16(y + 2 * i), y0, y1);
    hn::LoadInterleaved2(d16, as16(a + 2 * i), a0, a1);
    hn::LoadInterleaved2(d16, as16(uv + 2 * i), u, v);
    hn::StoreInterleaved2(premultiply16(d16, y0, a0, 4096), premultiply16(d16, y1, a1, 4096), d16,
                          as16(dy + 2 * i));
    // Both chroma samples of a pair are scaled by a0, the even pixel's alpha, as premul_scalar
    // does with ae.
    hn::StoreInterleaved2(premultiply16(d16, u, a0, 32768), premultiply16(d16, v, a0, 32768), d16,
                          as16(duv + 2 * i));
  }
#endif
  detail::premul_scalar(y + 2 * i, uv + 2 * i, a + 2 * i, dy + 2 * i, duv + 2 * i, n - i);
}

// 8 pairs (16 pixels) per step, only while 8 whole pairs remain in the row.
void vuya_f32_kernel(const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* dst,
                     int64_t pairs) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  // Full128 fixes eight 16-bit lanes on every target, so a step is always 8 pairs: 16 U/V samples,
  // 16 luma and 16 alpha samples in, and 64 floats out.
  const hn::Full128<uint16_t> d16;
  const hn::Full128<int32_t> di;
  const hn::Full128<float> df;
  const hn::Half<decltype(d16)> dh;
  using vf = hn::Vec<decltype(df)>;
  // The float of max(s, floor) - floor for the lower or upper half of eight samples.
  const auto above = [&](hn::Vec<decltype(d16)> s, bool upper, int32_t floor) {
    const auto half = upper ? hn::UpperHalf(dh, s) : hn::LowerHalf(dh, s);
    // Samples are widened to int32 before the max and subtraction, so results are never negative,
    // as on the scalar unsigned path. With floor 0 this is a plain conversion.
    const auto w = hn::PromoteTo(di, half);
    return hn::ConvertTo(df, hn::Sub(hn::Max(w, hn::Set(di, floor)), hn::Set(di, floor)));
  };
  const auto luma = [&](hn::Vec<decltype(d16)> s, bool upper) {
    // Division comes before Min, the same order luma_f32 uses; Min(f, 1) and f >= 1 ? 1 : f agree
    // for every finite f.
    return hn::Min(hn::Div(above(s, upper, 4096), hn::Set(df, 56064.0f)), hn::Set(df, 1.0f));
  };
  const auto chroma = [&](hn::Vec<decltype(d16)> s, bool upper) {
    const vf f = hn::Sub(hn::Div(above(s, upper, 4096), hn::Set(df, 57344.0f)), hn::Set(df, 0.5f));
    return hn::Min(f, hn::Set(df, 0.5f));
  };
  const auto alpha = [&](hn::Vec<decltype(d16)> s, bool upper) {
    return hn::Div(above(s, upper, 0), hn::Set(df, 65535.0f));
  };
  float* out = reinterpret_cast<float*>(dst);
  for (; k + 8 <= pairs; k += 8) {
    hn::Vec<decltype(d16)> u, v;
    hn::LoadInterleaved2(d16, as16(uv + 4 * k), u, v);
    for (int h = 0; h < 2; ++h) {  // pixels 0..7, then 8..15 of the step
      const auto ys = hn::LoadU(d16, as16(y + 4 * k + 16 * h));
      const auto as = hn::LoadU(d16, as16(a + 4 * k + 16 * h));
      // The lower half of u and v holds pairs 0..3 of the step, covering pixels 0..7; the upper
      // half holds pairs 4..7, covering pixels 8..15.
      const vf cb = chroma(u, h == 1), cr = chroma(v, h == 1);
      for (int q = 0; q < 2; ++q) {  // four pixels: two pairs, each pair's chroma twice
        // InterleaveLower of cb with itself gives cb0, cb0, cb1, cb1, one chroma per pixel of
        // pairs 0 and 1, and Upper gives the same for pairs 2 and 3. luma and alpha take the
        // matching half of the eight pixels.
        const vf cb2 = q ? hn::InterleaveUpper(df, cb, cb) : hn::InterleaveLower(df, cb, cb);
        const vf cr2 = q ? hn::InterleaveUpper(df, cr, cr) : hn::InterleaveLower(df, cr, cr);
        // The offset counts floats: it is pixel 2k + 8h + 4q of the row, at four floats each. For
        // k = 8, h = 1, q = 1, that is pixel 28 at float 112.
        hn::StoreInterleaved4(cr2, cb2, luma(ys, q == 1), alpha(as, q == 1), df,
                              out + 4 * (2 * k + 8 * h + 4 * q));
      }
    }
  }
#endif
  // Finishes pairs k..pairs-1 from the row-start pointers. This covers fewer than 8 remaining
  // pairs, or the whole row when vectors are off.
  detail::vuya_f32_scalar(y, uv, a, dst, k, pairs);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// Builds each kernel's per-target table, only once under HWY_ONCE, for the HWY_DYNAMIC_DISPATCH
// calls in vector_kernels.
HWY_EXPORT(uvya_kernel);
HWY_EXPORT(uvya_alpha_kernel);
HWY_EXPORT(premul_kernel);
HWY_EXPORT(vuya_f32_kernel);

namespace {

using detail::packed;
using detail::row;

// One set of row kernels per variant. The shared walkers below take a table, so the vector and
// scalar entries differ only in which table they pass.
struct pa16_kernels {
  void (*uvya)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int64_t);
  void (*uvya_alpha)(const uint8_t*, uint8_t*, int64_t);
  void (*premul)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, int64_t);
  decltype(&interleave_plane16_pair) interleave;
  void (*vuya_f32)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int64_t);
};

// The lambdas forward to HWY_DYNAMIC_DISPATCH, which picks the best compiled target at call time;
// the interleave slot takes interleave_plane16_pair directly.
const pa16_kernels vector_kernels{
    [](const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* d, int64_t n) {
      HWY_DYNAMIC_DISPATCH(uvya_kernel)(y, uv, a, d, n);
    },
    [](const uint8_t* s, uint8_t* d, int64_t n) { HWY_DYNAMIC_DISPATCH(uvya_alpha_kernel)(s, d, n); },
    [](const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* dy, uint8_t* duv,
       int64_t n) { HWY_DYNAMIC_DISPATCH(premul_kernel)(y, uv, a, dy, duv, n); },
    interleave_plane16_pair,
    [](const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* d, int64_t pairs) {
      HWY_DYNAMIC_DISPATCH(vuya_f32_kernel)(y, uv, a, d, pairs);
    }};
// The scalar vuya_f32 slot fixes k0 at 0 so that it matches the signature of the vector slot.
const pa16_kernels scalar_kernels{detail::uvya_scalar, detail::uvya_alpha_scalar,
                                  detail::premul_scalar, scalar::interleave_plane16_pair,
                                  [](const uint8_t* y, const uint8_t* uv, const uint8_t* a,
                                     uint8_t* d, int64_t pairs) {
                                    detail::vuya_f32_scalar(y, uv, a, d, 0, pairs);
                                  }};

void to_ya_uv16(const pa16_kernels& k, const uint8_t* y, int32_t y_stride, const uint8_t* uv,
                int32_t uv_stride, const uint8_t* a, int32_t a_stride, uint8_t* ya,
                int32_t ya_stride, uint8_t* duv, int32_t duv_stride, int32_t width,
                int32_t height) {
  // The U/V row width passed to copy_plane is 2 x width, which would overflow int32 for widths
  // above INT32_MAX / 2. Such pictures write nothing, as empty ones do.
  if (detail::empty(width, height) || width > INT32_MAX / 2) return;
  copy_plane(uv, uv_stride, duv, duv_stride, 2 * width, height);
  k.interleave(y, y_stride, a, a_stride, ya, ya_stride, width, height);
}

// Strides rounded toward zero to whole 16-bit samples.
int32_t whole_samples(int32_t stride) { return stride / 2 * 2; }

void to_uvya16(const pa16_kernels& k, const uint8_t* y, int32_t y_stride, const uint8_t* uv,
               int32_t uv_stride, const uint8_t* a, int32_t a_stride, uint8_t* dst,
               int32_t dst_stride, int32_t width, int32_t height) {
  if (detail::empty(width, height)) return;
  // Rows are converted independently with rounded strides. A stride of 7 becomes 6 and one of -7
  // becomes -6, since integer division truncates toward zero.
  for (int32_t r = 0; r < height; ++r)
    k.uvya(row(y, whole_samples(y_stride), r), row(uv, whole_samples(uv_stride), r),
           row(a, whole_samples(a_stride), r), row(dst, whole_samples(dst_stride), r), width);
}

void uvya16_to_plane16(const pa16_kernels& k, const uint8_t* src, int32_t src_stride,
                       uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  // uvya_alpha counts pixels, not pairs. So when both planes are gapless (8 x width and 2 x width
  // bytes per row), the whole picture is one run of width x height pixels, even for an odd width.
  detail::for_each_run(width, height, packed(src_stride, width, 8) && packed(dst_stride, width, 2),
                       [&](int64_t r, int64_t n) {
                         k.uvya_alpha(row(src, src_stride, r), row(dst, dst_stride, r), n);
                       });
}

void to_p216_premul(const pa16_kernels& k, const uint8_t* y, int32_t y_stride, const uint8_t* uv,
                    int32_t uv_stride, const uint8_t* a, int32_t a_stride, uint8_t* dy,
                    int32_t dy_stride, uint8_t* duv, int32_t duv_stride, int32_t width,
                    int32_t height) {
  if (detail::empty(width, height)) return;
  // Unlike to_uvya16, rows use the strides as given. premul converts width / 2 pairs per row.
  for (int32_t r = 0; r < height; ++r)
    k.premul(row(y, y_stride, r), row(uv, uv_stride, r), row(a, a_stride, r),
             row(dy, dy_stride, r), row(duv, duv_stride, r), width);
}

// Whole pairs, row by row: an odd last pixel is left alone.
void to_vuya_f32(const pa16_kernels& k, const uint8_t* y, int32_t y_stride, const uint8_t* uv,
                 int32_t uv_stride, const uint8_t* a, int32_t a_stride, uint8_t* dst,
                 int32_t dst_stride, int32_t width, int32_t height) {
  if (detail::empty(width, height)) return;
  // Width 5 gives 2 pairs, so 64 bytes of floats are written per row.
  for (int32_t r = 0; r < height; ++r)
    k.vuya_f32(row(y, y_stride, r), row(uv, uv_stride, r), row(a, a_stride, r),
               row(dst, dst_stride, r), width / 2);
}

}  // namespace

void convert_pa16_to_ya_uv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                             int32_t src_uv_stride, const uint8_t* src_alpha,
                             int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                             uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,
                             int32_t height) {
  // Public entries pass vector_kernels; the scalar namespace below passes scalar_kernels to the
  // same walkers.
  to_ya_uv16(vector_kernels, src_y, src_y_stride, src_uv, src_uv_stride, src_alpha,
             src_alpha_stride, dst_ya, dst_ya_stride, dst_uv, dst_uv_stride, width, height);
}
void convert_pa16_to_uvya16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                            int32_t src_uv_stride, const uint8_t* src_alpha,
                            int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                            int32_t width, int32_t height) {
  to_uvya16(vector_kernels, src_y, src_y_stride, src_uv, src_uv_stride, src_alpha,
            src_alpha_stride, dst, dst_stride, width, height);
}
void convert_uvya16_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height) {
  uvya16_to_plane16(vector_kernels, src, src_stride, dst, dst_stride, width, height);
}
void convert_pa16_to_p216_premul(const uint8_t* src_y, int32_t src_y_stride,
                                 const uint8_t* src_uv, int32_t src_uv_stride,
                                 const uint8_t* src_alpha, int32_t src_alpha_stride,
                                 uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                                 int32_t dst_uv_stride, int32_t width, int32_t height) {
  to_p216_premul(vector_kernels, src_y, src_y_stride, src_uv, src_uv_stride, src_alpha,
                 src_alpha_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width, height);
}

void convert_pa16_to_vuya_f32(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                              int32_t src_uv_stride, const uint8_t* src_alpha,
                              int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                              int32_t width, int32_t height) {
  to_vuya_f32(vector_kernels, src_y, src_y_stride, src_uv, src_uv_stride, src_alpha,
              src_alpha_stride, dst, dst_stride, width, height);
}

namespace scalar {

void convert_pa16_to_ya_uv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                             int32_t src_uv_stride, const uint8_t* src_alpha,
                             int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                             uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,
                             int32_t height) {
  // Same walker as the vector entry, so empty pictures, the width limit and stride handling behave
  // identically in both variants.
  to_ya_uv16(scalar_kernels, src_y, src_y_stride, src_uv, src_uv_stride, src_alpha,
             src_alpha_stride, dst_ya, dst_ya_stride, dst_uv, dst_uv_stride, width, height);
}
void convert_pa16_to_uvya16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                            int32_t src_uv_stride, const uint8_t* src_alpha,
                            int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                            int32_t width, int32_t height) {
  to_uvya16(scalar_kernels, src_y, src_y_stride, src_uv, src_uv_stride, src_alpha,
            src_alpha_stride, dst, dst_stride, width, height);
}
void convert_uvya16_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height) {
  uvya16_to_plane16(scalar_kernels, src, src_stride, dst, dst_stride, width, height);
}
void convert_pa16_to_p216_premul(const uint8_t* src_y, int32_t src_y_stride,
                                 const uint8_t* src_uv, int32_t src_uv_stride,
                                 const uint8_t* src_alpha, int32_t src_alpha_stride,
                                 uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                                 int32_t dst_uv_stride, int32_t width, int32_t height) {
  to_p216_premul(scalar_kernels, src_y, src_y_stride, src_uv, src_uv_stride, src_alpha,
                 src_alpha_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width, height);
}

void convert_pa16_to_vuya_f32(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                              int32_t src_uv_stride, const uint8_t* src_alpha,
                              int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                              int32_t width, int32_t height) {
  to_vuya_f32(scalar_kernels, src_y, src_y_stride, src_uv, src_uv_stride, src_alpha,
              src_alpha_stride, dst, dst_stride, width, height);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
