/*
 * Reshapes 8-bit UYVY pictures whose alpha lives either in a separate one-byte-per-pixel plane or
 * in the luma of a second UYVY picture. The operations are: extract or expand a luma plane,
 * interleave to four bytes per pixel, split into Y/A and U/V planes, or premultiply by alpha. Each
 * operation has a scalar row function compiled once, plus a per-target kernel that handles whole
 * vector steps and passes the remaining pixels to that scalar function. The frame functions take a
 * table of row functions and check whether every plane is packed before calling for_each_run. The
 * public entries and their scalar namespace twins differ only in the table they pass.
 */
#include "pixel/uyvy_alpha.h"

#ifndef ZAV_PIXEL_UYVY_ALPHA_SHARED
#define ZAV_PIXEL_UYVY_ALPHA_SHARED
#include "pixel/pixel_rows.h"
#include "pixel/uyvy_kernels.h"

namespace zav::pixel::detail {

// Where the alpha of a Y/A plane comes from.
enum class alpha_source : int { plane, uyvy_luma, uyvy_luma_expanded };

// Reads the luma bytes at offsets 1 and 3 of each 4-byte pair and writes one byte per pixel. An
// odd n leaves the last pixel unwritten.
void expand_row_scalar(const uint8_t* src, uint8_t* dst, int64_t n) {
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint8_t y0 = src[4 * k + 1];
    const uint8_t y1 = src[4 * k + 3];
    dst[2 * k] = expand_alpha(y0);
    dst[2 * k + 1] = expand_alpha(y1);
  }
}

// alpha null: opaque.
void to_444_row_scalar(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t n,
                       bool vuya) {
  // Each pair becomes 8 bytes: two 4-byte pixels that share the pair's U and V. The VUYA order is
  // V, U, Y, A; otherwise it is Y, U, V, A.
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint8_t* p = src + 4 * k;
    const uint8_t a0 = alpha ? alpha[2 * k] : 255, a1 = alpha ? alpha[2 * k + 1] : 255;
    const uint8_t u = p[0], y0 = p[1], v = p[2], y1 = p[3];
    uint8_t* o = dst + 8 * k;
    if (vuya) {
      o[0] = v, o[1] = u, o[2] = y0, o[3] = a0, o[4] = v, o[5] = u, o[6] = y1, o[7] = a1;
    } else {
      o[0] = y0, o[1] = u, o[2] = v, o[3] = a0, o[4] = y1, o[5] = u, o[6] = v, o[7] = a1;
    }
  }
}

// With a plane, alpha has one byte per pixel. Otherwise alpha points at a second UYVY row, each
// pixel's alpha is that row's luma byte, and uyvy_luma_expanded passes it through expand_alpha.
void ya_uv_row_scalar(const uint8_t* src, const uint8_t* alpha, uint8_t* ya, uint8_t* uv,
                      int64_t n, alpha_source from) {
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint8_t* p = src + 4 * k;
    uint8_t a0, a1;
    if (from == alpha_source::plane) {
      a0 = alpha[2 * k], a1 = alpha[2 * k + 1];
    } else {
      a0 = alpha[4 * k + 1], a1 = alpha[4 * k + 3];
      if (from == alpha_source::uyvy_luma_expanded) a0 = expand_alpha(a0), a1 = expand_alpha(a1);
    }
    // Y/A gets two bytes per pixel (Y0, A0, Y1, A1) and U/V one byte per pixel (U, V per pair).
    ya[4 * k] = p[1], ya[4 * k + 1] = a0, ya[4 * k + 2] = p[3], ya[4 * k + 3] = a1;
    uv[2 * k] = p[0], uv[2 * k + 1] = p[2];
  }
}

// Chroma bytes are scaled about 128 and luma bytes about 16. U and Y0 use the left pixel's alpha,
// and V and Y1 use the right pixel's.
void premul_row_scalar(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t n) {
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint8_t* p = src + 4 * k;
    const uint8_t a0 = alpha[2 * k], a1 = alpha[2 * k + 1];
    uint8_t* o = dst + 4 * k;
    o[0] = premultiply(p[0], a0, 128);
    o[1] = premultiply(p[1], a0, 16);
    o[2] = premultiply(p[2], a1, 128);
    o[3] = premultiply(p[3], a1, 16);
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_UYVY_ALPHA_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes this file per target, and the ZAV_PIXEL_UYVY_ALPHA_SHARED guard keeps
// the scalar rows to one copy.
#define HWY_TARGET_INCLUDE "pixel/uyvy_alpha.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
// (((c - zero) x (a + 1)) >> 8) + zero as the high half of ((c - zero) << 7) x ((a + 1) << 1):
// both factors fit 16 bits and the product's high half is exactly the floored shift.
HWY_INLINE v8_t premultiply(v8_t c, v8_t a, int16_t zero) {
  // Bytes are widened to signed 16-bit lanes in two halves, because the shifted factors need more
  // than 8 bits.
  const hn::Half<d8_t> dh;
  const di16_t di;
  auto one = [&](vi16_t cw, vi16_t aw) {
    // c - zero lies between -128 and 239, so x stays within -16384..30592, and m is at most 512.
    // For example, c = 200, a = 127, zero = 128 gives x = 9216, m = 256, MulHigh 36 and result
    // 164. With a = 255, m = 512 and c comes back unchanged.
    const vi16_t x = hn::ShiftLeft<7>(hn::Sub(cw, hn::Set(di, zero)));
    const vi16_t m = hn::ShiftLeft<1>(hn::Add(aw, hn::Set(di, 1)));
    return hn::Add(hn::MulHigh(x, m), hn::Set(di, zero));
  };
  const vi16_t lo =
      one(hn::PromoteTo(di, hn::LowerHalf(dh, c)), hn::PromoteTo(di, hn::LowerHalf(dh, a)));
  const vi16_t hi =
      one(hn::PromoteTo(di, hn::UpperHalf(dh, c)), hn::PromoteTo(di, hn::UpperHalf(dh, a)));
  // Combine puts its last argument in the lower half, so lo and hi return to their original byte
  // positions.
  return hn::Combine(d8_t(), hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
}

// A LoadInterleaved4 of full vectors takes Lanes 4-byte pairs, so one iteration covers twice the
// byte lanes in pixels.
HWY_INLINE int64_t pair_step() { return 2 * static_cast<int64_t>(hn::Lanes(d8_t())); }
#endif

void expand_row_kernel(const uint8_t* src, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const int64_t step = static_cast<int64_t>(hn::Lanes(d8));
  // Each LoadInterleaved2 splits step 2-byte pixels into chroma and luma vectors. Only the luma is
  // expanded and stored.
  for (; i + step <= n; i += step) {
    v8_t c, l;
    hn::LoadInterleaved2(d8, src + 2 * i, c, l);
    hn::StoreU(expand_alpha(l), d8, dst + i);
  }
#endif
  // The scalar tail resumes at the first pixel the loop left, at 2 source bytes and 1 output byte
  // per pixel.
  detail::expand_row_scalar(src + 2 * i, dst + i, n - i);
}

void to_444_row_kernel(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t n,
                       bool vuya) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  for (; i + pair_step() <= n; i += pair_step()) {
    v8_t u, y0, v, y1;
    hn::LoadInterleaved4(d8, src + 2 * i, u, y0, v, y1);
    // Without an alpha row, both alpha vectors stay 255, as in the scalar rule.
    v8_t a0 = hn::Set(d8, 255), a1 = a0;
    if (alpha) hn::LoadInterleaved2(d8, alpha + i, a0, a1);
    if (vuya)
      store_interleaved8(v, u, y0, a0, v, u, y1, a1, dst + 4 * i);
    else
      store_interleaved8(y0, u, v, a0, y1, u, v, a1, dst + 4 * i);
  }
#endif
  // Per pixel, the source advances 2 bytes, alpha 1 and output 4.
  detail::to_444_row_scalar(src + 2 * i, alpha ? alpha + i : nullptr, dst + 4 * i, n - i, vuya);
}

void ya_uv_row_kernel(const uint8_t* src, const uint8_t* alpha, uint8_t* ya, uint8_t* uv,
                      int64_t n, detail::alpha_source from) {
  int64_t i = 0;
  // Alpha bytes per pixel: 1 for a plane, 2 for a second UYVY row. This places the scalar tail's
  // alpha pointer.
  const int64_t alpha_bytes = from == detail::alpha_source::plane ? 1 : 2;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  for (; i + pair_step() <= n; i += pair_step()) {
    v8_t u, y0, v, y1, a0, a1;
    hn::LoadInterleaved4(d8, src + 2 * i, u, y0, v, y1);
    if (from == detail::alpha_source::plane) {
      hn::LoadInterleaved2(d8, alpha + i, a0, a1);
    } else {
      v8_t au, av;
      // From a second UYVY row, only its luma lanes a0 and a1 are kept. Its chroma is loaded and
      // dropped.
      hn::LoadInterleaved4(d8, alpha + 2 * i, au, a0, av, a1);
      if (from == detail::alpha_source::uyvy_luma_expanded) {
        a0 = expand_alpha(a0);
        a1 = expand_alpha(a1);
      }
    }
    // Y/A rows take 2 bytes per pixel and U/V rows 1.
    hn::StoreInterleaved4(y0, a0, y1, a1, d8, ya + 2 * i);
    hn::StoreInterleaved2(u, v, d8, uv + i);
  }
#endif
  detail::ya_uv_row_scalar(src + 2 * i, alpha + alpha_bytes * i, ya + 2 * i, uv + i, n - i, from);
}

void premul_row_kernel(const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  for (; i + pair_step() <= n; i += pair_step()) {
    v8_t u, y0, v, y1, a0, a1;
    hn::LoadInterleaved4(d8, src + 2 * i, u, y0, v, y1);
    hn::LoadInterleaved2(d8, alpha + i, a0, a1);
    // U and Y0 use the left pixel's alpha and V and Y1 the right one's, matching
    // premul_row_scalar.
    hn::StoreInterleaved4(premultiply(u, a0, 128), premultiply(y0, a0, 16),
                          premultiply(v, a1, 128), premultiply(y1, a1, 16), d8, dst + 2 * i);
  }
#endif
  detail::premul_row_scalar(src + 2 * i, alpha + i, dst + 2 * i, n - i);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(expand_row_kernel);
HWY_EXPORT(to_444_row_kernel);
HWY_EXPORT(ya_uv_row_kernel);
HWY_EXPORT(premul_row_kernel);

namespace {

using detail::alpha_source;
using detail::packed;
using detail::row;

// Row-function table; every entry takes a pixel count n. luma and expand map a UYVY row to one
// byte per pixel, to_444 maps to four bytes per pixel, ya_uv maps to a Y/A row and a U/V row, and
// premul maps to a premultiplied UYVY row.
struct alpha_kernels {
  void (*luma)(const uint8_t*, uint8_t*, int64_t);
  void (*expand)(const uint8_t*, uint8_t*, int64_t);
  void (*to_444)(const uint8_t*, const uint8_t*, uint8_t*, int64_t, bool);
  void (*ya_uv)(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, int64_t, alpha_source);
  void (*premul)(const uint8_t*, const uint8_t*, uint8_t*, int64_t);
};

// Each dispatching kernel is wrapped in a capture-free lambda so it fits a plain function pointer.
// Every call then goes through HWY_DYNAMIC_DISPATCH.
const alpha_kernels vector_kernels{
    detail::uyvy_luma_row,
    [](const uint8_t* s, uint8_t* d, int64_t n) { HWY_DYNAMIC_DISPATCH(expand_row_kernel)(s, d, n); },
    [](const uint8_t* s, const uint8_t* a, uint8_t* d, int64_t n, bool vuya) {
      HWY_DYNAMIC_DISPATCH(to_444_row_kernel)(s, a, d, n, vuya);
    },
    [](const uint8_t* s, const uint8_t* a, uint8_t* ya, uint8_t* uv, int64_t n, alpha_source f) {
      HWY_DYNAMIC_DISPATCH(ya_uv_row_kernel)(s, a, ya, uv, n, f);
    },
    [](const uint8_t* s, const uint8_t* a, uint8_t* d, int64_t n) {
      HWY_DYNAMIC_DISPATCH(premul_row_kernel)(s, a, d, n);
    }};

// The same table built only from scalar row functions, for the scalar namespace.
const alpha_kernels scalar_kernels{detail::uyvy_luma_row_scalar, detail::expand_row_scalar,
                                   detail::to_444_row_scalar, detail::ya_uv_row_scalar,
                                   detail::premul_row_scalar};

void uyvy_to_plane8(const alpha_kernels& k, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                    int32_t dst_stride, int32_t width, int32_t height, bool expand) {
  // expand selects the table's expand entry instead of its luma entry.
  const auto kernel = expand ? k.expand : k.luma;
  // gapless is true only when both strides pass packed for 2 bytes per UYVY pixel and 1 per plane
  // pixel. Each callback gets a row index r and a pixel count n.
  detail::for_each_run(width, height, packed(src_stride, width, 2) && packed(dst_stride, width, 1),
                       [&](int64_t r, int64_t n) {
                         kernel(row(src, src_stride, r), row(dst, dst_stride, r), n);
                       });
}

// UYVY (with an alpha plane when `alpha` is given) to AYUV or VUYA.
void uyva_to_444(const alpha_kernels& k, const uint8_t* src, int32_t src_stride,
                 const uint8_t* alpha, int32_t alpha_stride, uint8_t* dst, int32_t dst_stride,
                 int32_t width, int32_t height, bool vuya) {
  // A null alpha has no stride to check, so it does not count against gapless.
  const bool gapless = packed(src_stride, width, 2) && packed(dst_stride, width, 4) &&
                       (!alpha || packed(alpha_stride, width, 1));
  detail::for_each_run(width, height, gapless, [&](int64_t r, int64_t n) {
    // A null alpha stays null, so the row functions fill alpha with 255.
    k.to_444(row(src, src_stride, r), alpha ? row(alpha, alpha_stride, r) : nullptr,
             row(dst, dst_stride, r), n, vuya);
  });
}

void to_ya_uv(const alpha_kernels& k, const uint8_t* src, int32_t src_stride, const uint8_t* alpha,
              int32_t alpha_stride, uint8_t* ya, int32_t ya_stride, uint8_t* uv, int32_t uv_stride,
              int32_t width, int32_t height, alpha_source from) {
  // The alpha source's bytes per pixel follow from: 1 for a plane, 2 for a second UYVY picture.
  const bool gapless = packed(src_stride, width, 2) &&
                       packed(alpha_stride, width, from == alpha_source::plane ? 1 : 2) &&
                       packed(ya_stride, width, 2) && packed(uv_stride, width, 1);
  detail::for_each_run(width, height, gapless, [&](int64_t r, int64_t n) {
    k.ya_uv(row(src, src_stride, r), row(alpha, alpha_stride, r), row(ya, ya_stride, r),
            row(uv, uv_stride, r), n, from);
  });
}

void uyva_to_premul(const alpha_kernels& k, const uint8_t* src, int32_t src_stride,
                    const uint8_t* alpha, int32_t alpha_stride, uint8_t* dst, int32_t dst_stride,
                    int32_t width, int32_t height) {
  // Premultiplying always reads an alpha plane, and all three planes must be packed for gapless.
  const bool gapless = packed(src_stride, width, 2) && packed(alpha_stride, width, 1) &&
                       packed(dst_stride, width, 2);
  detail::for_each_run(width, height, gapless, [&](int64_t r, int64_t n) {
    k.premul(row(src, src_stride, r), row(alpha, alpha_stride, r), row(dst, dst_stride, r), n);
  });
}

alpha_source pair_source(bool expand) {
  return expand ? alpha_source::uyvy_luma_expanded : alpha_source::uyvy_luma;
}

}  // namespace

void convert_uyvy_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height, bool expand) {
  uyvy_to_plane8(vector_kernels, src, src_stride, dst, dst_stride, width, height, expand);
}
void convert_uyvy_to_ayuv(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height) {
  // With no alpha plane, every output pixel gets alpha 255.
  uyva_to_444(vector_kernels, src, src_stride, nullptr, 0, dst, dst_stride, width, height, false);
}
void convert_uyvy_pair_to_ya_uv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                                int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                                uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,
                                int32_t height, bool expand) {
  // Alpha comes from the luma of the second UYVY picture src_alpha, expanded when expand is set.
  to_ya_uv(vector_kernels, src, src_stride, src_alpha, src_alpha_stride, dst_ya, dst_ya_stride,
           dst_uv, dst_uv_stride, width, height, pair_source(expand));
}
void convert_uyva_to_ya_uv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                           int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                           uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height) {
  // Alpha comes from a one-byte-per-pixel plane.
  to_ya_uv(vector_kernels, src, src_stride, src_alpha, src_alpha_stride, dst_ya, dst_ya_stride,
           dst_uv, dst_uv_stride, width, height, alpha_source::plane);
}
void convert_uyva_to_uyvy_premul(const uint8_t* src, int32_t src_stride,
                                 const uint8_t* src_alpha, int32_t src_alpha_stride,
                                 uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  uyva_to_premul(vector_kernels, src, src_stride, src_alpha, src_alpha_stride, dst, dst_stride,
                 width, height);
}
void convert_uyva_to_ayuv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                          int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height) {
  uyva_to_444(vector_kernels, src, src_stride, src_alpha, src_alpha_stride, dst, dst_stride,
              width, height, false);
}
void convert_uyva_to_vuya(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                          int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height) {
  uyva_to_444(vector_kernels, src, src_stride, src_alpha, src_alpha_stride, dst, dst_stride,
              width, height, true);
}

namespace scalar {

// Uses the same frame functions with scalar_kernels, so only the row functions differ from the
// dispatched entries.
void convert_uyvy_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height, bool expand) {
  uyvy_to_plane8(scalar_kernels, src, src_stride, dst, dst_stride, width, height, expand);
}
void convert_uyvy_to_ayuv(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height) {
  uyva_to_444(scalar_kernels, src, src_stride, nullptr, 0, dst, dst_stride, width, height, false);
}
void convert_uyvy_pair_to_ya_uv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                                int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                                uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,
                                int32_t height, bool expand) {
  to_ya_uv(scalar_kernels, src, src_stride, src_alpha, src_alpha_stride, dst_ya, dst_ya_stride,
           dst_uv, dst_uv_stride, width, height, pair_source(expand));
}
void convert_uyva_to_ya_uv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                           int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                           uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height) {
  to_ya_uv(scalar_kernels, src, src_stride, src_alpha, src_alpha_stride, dst_ya, dst_ya_stride,
           dst_uv, dst_uv_stride, width, height, alpha_source::plane);
}
void convert_uyva_to_uyvy_premul(const uint8_t* src, int32_t src_stride,
                                 const uint8_t* src_alpha, int32_t src_alpha_stride,
                                 uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  uyva_to_premul(scalar_kernels, src, src_stride, src_alpha, src_alpha_stride, dst, dst_stride,
                 width, height);
}
void convert_uyva_to_ayuv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                          int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height) {
  uyva_to_444(scalar_kernels, src, src_stride, src_alpha, src_alpha_stride, dst, dst_stride,
              width, height, false);
}
void convert_uyva_to_vuya(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                          int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height) {
  uyva_to_444(scalar_kernels, src, src_stride, src_alpha, src_alpha_stride, dst, dst_stride,
              width, height, true);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
