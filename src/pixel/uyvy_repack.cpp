/*
 * Holds the UYVY repacking row kernels in three forms (plain loops, Highway vector kernels built
 * once per target, and runtime dispatch) plus the picture-level walkers and the public entry
 * points. Highway re-includes this file once per target, so the guarded block keeps the scalar
 * kernels defined only once. Each walker takes a repack_kernels table, so a public conversion and
 * its scalar twin share the same row walking and differ only in the table passed. A walker
 * converts the whole picture as one run when height is 1 or the strides show no gaps; otherwise it
 * converts row by row. Every vector kernel converts whole vector steps, then hands the remainder
 * to its scalar kernel.
 */
#include "pixel/uyvy_repack.h"

#ifndef ZAV_PIXEL_UYVY_REPACK_SHARED
#define ZAV_PIXEL_UYVY_REPACK_SHARED
#include "pixel/pixel_rows.h"
#include "pixel/uyvy_kernels.h"

namespace zav::pixel::detail {

// units counts 16-bit units, so a UYVY row of w pixels passes w units; U Y0 V Y1 becomes Y0 U Y1
// V. Saving the first byte in `a` before any write lets dst equal src.
void swap16_scalar(const uint8_t* src, uint8_t* dst, int64_t units) {
  for (int64_t i = 0; i < units; ++i) {
    const uint8_t a = src[2 * i];
    dst[2 * i] = src[2 * i + 1];
    dst[2 * i + 1] = a;
  }
}

// Converts n / 2 whole pairs, so with n = 5 only 8 source bytes are read and the fifth pixel is
// left alone. Interleaved chroma takes as many bytes per row as luma: U at 2k, V at 2k + 1.
void uyvy_to_nv16_row_scalar(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t n) {
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint8_t* p = src + 4 * k;
    uv[2 * k] = p[0];
    y[2 * k] = p[1];
    uv[2 * k + 1] = p[2];
    y[2 * k + 1] = p[3];
  }
}

// Planar chroma takes one U and one V byte per pair, so u and v rows hold n / 2 bytes.
void uyvy_to_i422_row_scalar(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int64_t n) {
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint8_t* p = src + 4 * k;
    u[k] = p[0];
    y[2 * k] = p[1];
    v[k] = p[2];
    y[2 * k + 1] = p[3];
  }
}

// In place, pair k writes bytes 2k and 2k + 1, while every later pair reads from 4k + 5 onwards,
// so nothing still to be read is overwritten.
void uyvy_luma_row_scalar(const uint8_t* src, uint8_t* y, int64_t n) {
  for (int64_t k = 0; k < n / 2; ++k) {
    // Read both bytes before writing: the conversion to an alpha plane may run in place.
    const uint8_t y0 = src[4 * k + 1];
    const uint8_t y1 = src[4 * k + 3];
    y[2 * k] = y0;
    y[2 * k + 1] = y1;
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_UYVY_REPACK_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target.h compiles this file once per enabled target, each time inside a different
// HWY_NAMESPACE.
#define HWY_TARGET_INCLUDE "pixel/uyvy_repack.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

// Shifting each 16-bit lane left and right by 8 and OR-ing the two results exchanges the lane's
// two bytes. The scalar call then finishes the units - i units left over, which may be none.
void swap16_kernel(const uint8_t* src, uint8_t* dst, int64_t units) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const d16_t d16;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d16));
  for (; i + lanes <= units; i += lanes) {
    const v16_t v = hn::BitCast(d16, hn::LoadU(d8, src + 2 * i));
    hn::StoreU(hn::BitCast(d8, hn::Or(hn::ShiftLeft<8>(v), hn::ShiftRight<8>(v))), d8, dst + 2 * i);
  }
#endif
  detail::swap16_scalar(src + 2 * i, dst + 2 * i, units - i);
}

// One step is 2 x Lanes(d8) pixels: LoadInterleaved4 splits 4 x Lanes bytes into U, Y0, V, Y1
// vectors, and re-interleaving Y0 with Y1 and U with V yields the two output rows. With 16 lanes a
// step reads 64 bytes and covers 32 pixels.
void uyvy_to_nv16_row_kernel(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const int64_t step = 2 * static_cast<int64_t>(hn::Lanes(d8));
  for (; i + step <= n; i += step) {
    v8_t u, y0, v, y1;
    hn::LoadInterleaved4(d8, src + 2 * i, u, y0, v, y1);
    hn::StoreInterleaved2(y0, y1, d8, y + i);
    hn::StoreInterleaved2(u, v, d8, uv + i);
  }
#endif
  detail::uyvy_to_nv16_row_scalar(src + 2 * i, y + i, uv + i, n - i);
}

// i starts at 0 and grows only by the even step, so i / 2 is exact and the U and V stores each
// write Lanes bytes of planar chroma.
void uyvy_to_i422_row_kernel(const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const int64_t step = 2 * static_cast<int64_t>(hn::Lanes(d8));
  for (; i + step <= n; i += step) {
    v8_t vu, y0, vv, y1;
    hn::LoadInterleaved4(d8, src + 2 * i, vu, y0, vv, y1);
    hn::StoreInterleaved2(y0, y1, d8, y + i);
    hn::StoreU(vu, d8, u + i / 2);
    hn::StoreU(vv, d8, v + i / 2);
  }
#endif
  detail::uyvy_to_i422_row_scalar(src + 2 * i, y + i, u + i / 2, v + i / 2, n - i);
}

// A step covers Lanes pixels from 2 x Lanes source bytes; ConcatOdd keeps the odd bytes of lo then
// hi, which are the luma. In place, the store covers bytes i to i + Lanes - 1, all before the next
// step's loads at 2(i + Lanes).
void uyvy_luma_row_kernel(const uint8_t* src, uint8_t* y, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const int64_t step = static_cast<int64_t>(hn::Lanes(d8));
  for (; i + step <= n; i += step) {
    // Both halves are loaded before the store: the conversion may run in place.
    const v8_t lo = hn::LoadU(d8, src + 2 * i), hi = hn::LoadU(d8, src + 2 * i + step);
    hn::StoreU(hn::ConcatOdd(d8, hi, lo), d8, y + i);
  }
#endif
  detail::uyvy_luma_row_scalar(src + 2 * i, y + i, n - i);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// HWY_EXPORT builds a table of every target's version; HWY_DYNAMIC_DISPATCH picks one at run time.
HWY_EXPORT(swap16_kernel);
HWY_EXPORT(uyvy_to_nv16_row_kernel);
HWY_EXPORT(uyvy_to_i422_row_kernel);
HWY_EXPORT(uyvy_luma_row_kernel);

namespace detail {

// Exported through uyvy_kernels.h so other conversion families reuse the dispatched luma kernel.
void uyvy_luma_row(const uint8_t* src, uint8_t* y, int64_t n) {
  HWY_DYNAMIC_DISPATCH(uyvy_luma_row_kernel)(src, y, n);
}

}  // namespace detail

namespace {

using detail::area;
using detail::empty;
using detail::packed;
using detail::row;

// Row functions a walker calls; every count argument is pixels, except swap16, which takes 16-bit
// units.
struct repack_kernels {
  void (*swap16)(const uint8_t*, uint8_t*, int64_t);
  void (*to_nv16)(const uint8_t*, uint8_t*, uint8_t*, int64_t);
  void (*to_i422)(const uint8_t*, uint8_t*, uint8_t*, uint8_t*, int64_t);
  void (*luma)(const uint8_t*, uint8_t*, int64_t);
};

// Captureless lambdas convert to plain function pointers and defer target selection until each
// call. The luma entry needs no wrapper because detail::uyvy_luma_row already dispatches.
const repack_kernels vector_kernels{
    [](const uint8_t* s, uint8_t* d, int64_t n) { HWY_DYNAMIC_DISPATCH(swap16_kernel)(s, d, n); },
    [](const uint8_t* s, uint8_t* y, uint8_t* uv, int64_t n) {
      HWY_DYNAMIC_DISPATCH(uyvy_to_nv16_row_kernel)(s, y, uv, n);
    },
    [](const uint8_t* s, uint8_t* y, uint8_t* u, uint8_t* v, int64_t n) {
      HWY_DYNAMIC_DISPATCH(uyvy_to_i422_row_kernel)(s, y, u, v, n);
    },
    detail::uyvy_luma_row};

// Same layout as vector_kernels, so walkers run unchanged on the scalar row loops.
const repack_kernels scalar_kernels{detail::swap16_scalar, detail::uyvy_to_nv16_row_scalar,
                                    detail::uyvy_to_i422_row_scalar, detail::uyvy_luma_row_scalar};

void uyvy_to_yuy2(const repack_kernels& k, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                  int32_t dst_stride, int32_t width, int32_t height) {
  // Both YUY2 directions come here, since exchanging the bytes of each unit is its own inverse.
  if (empty(width, height)) return;
  if (height == 1 || (packed(src_stride, width, 2) && packed(dst_stride, width, 2)))
    return k.swap16(src, dst, area(width, height));
  for (int32_t r = 0; r < height; ++r)
    k.swap16(row(src, src_stride, r), row(dst, dst_stride, r), width);
}

void uyvy_to_nv16(const repack_kernels& k, const uint8_t* src, int32_t src_stride, uint8_t* y,
                  int32_t y_stride, uint8_t* uv, int32_t uv_stride, int32_t width,
                  int32_t height) {
  if (empty(width, height)) return;
  if (height == 1 ||
      (packed(src_stride, width, 2) && packed(y_stride, width, 1) && packed(uv_stride, width, 1)))
    return k.to_nv16(src, y, uv, area(width, height));
  for (int32_t r = 0; r < height; ++r)
    k.to_nv16(row(src, src_stride, r), row(y, y_stride, r), row(uv, uv_stride, r), width);
}

void uyvy_to_i422(const repack_kernels& k, const uint8_t* src, int32_t src_stride, uint8_t* y,
                  int32_t y_stride, uint8_t* u, int32_t u_stride, uint8_t* v, int32_t v_stride,
                  int32_t width, int32_t height) {
  if (empty(width, height)) return;
  // One run only for an even width: with an odd one the run's pairs would straddle rows and
  // need more chroma samples than the planes hold.
  if (height == 1 || (width % 2 == 0 && packed(src_stride, width, 2) && packed(y_stride, width, 1) &&
                      u_stride == width / 2 && v_stride == width / 2))
    return k.to_i422(src, y, u, v, area(width, height));
  // Row by row, each row's chroma starts at its own stride, so odd widths and padded planes
  // convert correctly.
  for (int32_t r = 0; r < height; ++r)
    k.to_i422(row(src, src_stride, r), row(y, y_stride, r), row(u, u_stride, r),
              row(v, v_stride, r), width);
}

// 4:2:2 to 4:2:0 keeps the chroma of the even rows. `chroma_row` converts a whole row with its
// chroma into chroma row r / 2.
template <class ChromaRow>
void uyvy_to_420(const repack_kernels& k, const uint8_t* src, int32_t src_stride, uint8_t* y,
                 int32_t y_stride, int32_t width, int32_t height, ChromaRow chroma_row) {
  // Even rows convert luma together with chroma into chroma row r / 2; odd rows write luma only
  // through k.luma. With height 5, rows 0, 2 and 4 fill chroma rows 0, 1 and 2.
  if (empty(width, height)) return;
  for (int32_t r = 0; r < height; ++r) {
    if (r % 2 == 0)
      chroma_row(row(src, src_stride, r), row(y, y_stride, r), r / 2);
    else
      k.luma(row(src, src_stride, r), row(y, y_stride, r), width);
  }
}

void uyvy_to_nv12(const repack_kernels& k, const uint8_t* src, int32_t src_stride, uint8_t* y,
                  int32_t y_stride, uint8_t* uv, int32_t uv_stride, int32_t width,
                  int32_t height) {
  uyvy_to_420(k, src, src_stride, y, y_stride, width, height,
              [&](const uint8_t* s, uint8_t* dy, int32_t c) {
                // An NV16 row's interleaved chroma has the same layout as an NV12 chroma row, so
                // the 4:2:2 row kernel writes it straight into row c.
                k.to_nv16(s, dy, row(uv, uv_stride, c), width);
              });
}

void uyvy_to_i420(const repack_kernels& k, const uint8_t* src, int32_t src_stride, uint8_t* y,
                  int32_t y_stride, uint8_t* u, int32_t u_stride, uint8_t* v, int32_t v_stride,
                  int32_t width, int32_t height) {
  uyvy_to_420(k, src, src_stride, y, y_stride, width, height,
              [&](const uint8_t* s, uint8_t* dy, int32_t c) {
                // Likewise, the I422 row kernel writes its U and V bytes into chroma row c of each
                // plane.
                k.to_i422(s, dy, row(u, u_stride, c), row(v, v_stride, c), width);
              });
}

// n pixels of V210; each pair is written once the run still holds both of its pixels, and a
// group is read only as far as the words that hold its last converted pair.
void v210_to_uyvy_run(const uint8_t* src, uint8_t* dst, int64_t n) {
  // Assembles a little-endian 32-bit word byte by byte, so the result does not depend on the
  // host's byte order.
  auto word = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  };
  // slot 0 to 2 selects a 10-bit field at bit 10 x slot; the extra shift of 2 drops its two low
  // bits and the mask keeps the top 8. A field of 0x3FF gives 0xFF.
  auto sample = [](uint32_t w, int slot) { return static_cast<uint8_t>((w >> (10 * slot + 2)) & 0xFF); };
  // Each group is 16 source bytes (four words) and 12 UYVY bytes (six pixels); `left` counts
  // pixels not yet converted, and fewer than 2 ends the loop. With n = 4 the first pair uses w0
  // and w1, the second also reads w2, and w3 is never read.
  for (int64_t left = n; left >= 2; left -= 6, src += 16, dst += 12) {
    const uint32_t w0 = word(src), w1 = word(src + 4);
    dst[0] = sample(w0, 0), dst[1] = sample(w0, 1), dst[2] = sample(w0, 2), dst[3] = sample(w1, 0);
    if (left < 4) break;
    const uint32_t w2 = word(src + 8);
    dst[4] = sample(w1, 1), dst[5] = sample(w1, 2), dst[6] = sample(w2, 0), dst[7] = sample(w2, 1);
    if (left < 6) break;
    const uint32_t w3 = word(src + 12);
    dst[8] = sample(w2, 2), dst[9] = sample(w3, 0), dst[10] = sample(w3, 1), dst[11] = sample(w3, 2);
  }
}

}  // namespace

void convert_v210_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height) {
  if (empty(width, height)) return;
  // One run only when the source stride is exactly width / 6 groups of 16 bytes, e.g. width 12
  // with stride 32 (192 == 192). The products are taken in 64 bits so that large widths or strides
  // cannot overflow.
  if (height == 1 || (static_cast<int64_t>(width) * 16 == static_cast<int64_t>(src_stride) * 6 &&
                      packed(dst_stride, width, 2)))
    return v210_to_uyvy_run(src, dst, area(width, height));
  // Row by row, every row restarts at the first word of a group.
  for (int32_t r = 0; r < height; ++r)
    v210_to_uyvy_run(row(src, src_stride, r), row(dst, dst_stride, r), width);
}

void convert_uyvy_to_yuy2(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height) {
  // The UYVY-to-YUY2 and YUY2-to-UYVY entries call the same walker.
  uyvy_to_yuy2(vector_kernels, src, src_stride, dst, dst_stride, width, height);
}
void convert_yuy2_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height) {
  uyvy_to_yuy2(vector_kernels, src, src_stride, dst, dst_stride, width, height);
}
void convert_uyvy_to_nv16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height) {
  uyvy_to_nv16(vector_kernels, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride,
               width, height);
}
void convert_uyvy_to_i422(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_u, int32_t dst_u_stride,
                          uint8_t* dst_v, int32_t dst_v_stride, int32_t width, int32_t height) {
  uyvy_to_i422(vector_kernels, src, src_stride, dst_y, dst_y_stride, dst_u, dst_u_stride, dst_v,
               dst_v_stride, width, height);
}
void convert_uyvy_to_nv12(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height) {
  uyvy_to_nv12(vector_kernels, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride,
               width, height);
}
void convert_uyvy_to_i420(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_u, int32_t dst_u_stride,
                          uint8_t* dst_v, int32_t dst_v_stride, int32_t width, int32_t height) {
  uyvy_to_i420(vector_kernels, src, src_stride, dst_y, dst_y_stride, dst_u, dst_u_stride, dst_v,
               dst_v_stride, width, height);
}

namespace scalar {

void convert_uyvy_to_yuy2(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height) {
  // The scalar twins pass scalar_kernels through the same walkers, so only the row loops differ
  // from the vector versions.
  uyvy_to_yuy2(scalar_kernels, src, src_stride, dst, dst_stride, width, height);
}
void convert_uyvy_to_nv16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height) {
  uyvy_to_nv16(scalar_kernels, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride,
               width, height);
}
void convert_uyvy_to_i422(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_u, int32_t dst_u_stride,
                          uint8_t* dst_v, int32_t dst_v_stride, int32_t width, int32_t height) {
  uyvy_to_i422(scalar_kernels, src, src_stride, dst_y, dst_y_stride, dst_u, dst_u_stride, dst_v,
               dst_v_stride, width, height);
}
void convert_uyvy_to_nv12(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height) {
  uyvy_to_nv12(scalar_kernels, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride,
               width, height);
}
void convert_uyvy_to_i420(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_u, int32_t dst_u_stride,
                          uint8_t* dst_v, int32_t dst_v_stride, int32_t width, int32_t height) {
  uyvy_to_i420(scalar_kernels, src, src_stride, dst_y, dst_y_stride, dst_u, dst_u_stride, dst_v,
               dst_v_stride, width, height);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
