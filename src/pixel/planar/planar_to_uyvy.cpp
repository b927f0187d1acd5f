/*
 * Converts 8-bit planar and semi-planar YUV rows to UYVY (two bytes per pixel) or to four-byte Y,
 * U, V, 255 pixels, without changing sample values. The scalar row routines sit behind an include
 * guard, so Highway's re-inclusion of this file for each target defines them only once. Each
 * target's kernel converts whole vector steps and hands the rest of the row to those routines
 * through advance. from_420 feeds the kernel row pairs that share one chroma row; from_i422 feeds
 * it every row, or the whole picture as one run when all planes are packed. The public entries
 * dispatch to the best target at run time, and the scalar twins pass the scalar routines straight
 * in.
 */
#include "pixel/planar/planar_to_uyvy.h"

#ifndef ZAV_PIXEL_PLANAR_TO_UYVY_SHARED
#define ZAV_PIXEL_PLANAR_TO_UYVY_SHARED
#include "pixel/pixel_rows.h"

namespace zav::pixel::detail {

// The chroma of one row: separate U and V samples, or (v null) interleaved U, V pairs at u.
struct chroma_row {
  const uint8_t* u;
  const uint8_t* v;
  // Pair k's U is byte k of the U row, or byte 2k of an interleaved row, whose V follows at 2k +
  // 1.
  uint8_t at_u(int64_t k) const { return v ? u[k] : u[2 * k]; }
  uint8_t at_v(int64_t k) const { return v ? v[k] : u[2 * k + 1]; }
};

// Writes n / 2 pairs as U, Y0, V, Y1, four bytes each. With odd n the last pixel and its
// destination bytes stay unwritten: n = 5 writes bytes 0 to 7 only.
void row_to_uyvy_scalar(const uint8_t* y, chroma_row c, uint8_t* dst, int64_t n) {
  for (int64_t k = 0; k < n / 2; ++k) {
    dst[4 * k] = c.at_u(k);
    dst[4 * k + 1] = y[2 * k];
    dst[4 * k + 2] = c.at_v(k);
    dst[4 * k + 3] = y[2 * k + 1];
  }
}

// Writes eight bytes per pair, Y, U, V, 255 for each of its two pixels, so both pixels repeat the
// pair's chroma. As in the UYVY routine, an odd last pixel is left alone.
void row_to_ayuv_scalar(const uint8_t* y, chroma_row c, uint8_t* dst, int64_t n) {
  for (int64_t k = 0; k < n / 2; ++k) {
    uint8_t* o = dst + 8 * k;
    o[0] = y[2 * k], o[1] = c.at_u(k), o[2] = c.at_v(k), o[3] = 255;
    o[4] = y[2 * k + 1], o[5] = c.at_u(k), o[6] = c.at_v(k), o[7] = 255;
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_PLANAR_TO_UYVY_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes this file once per compiled target. The guard above keeps the shared
// detail definitions to a single copy, while the code below is built once per target.
#define HWY_TARGET_INCLUDE "pixel/planar/planar_to_uyvy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
// One step of Lanes pairs: even and odd luma, U and V.
HWY_INLINE void load_step(const uint8_t* y, detail::chroma_row c, int64_t i, v8_t& ye, v8_t& yo,
                          v8_t& u, v8_t& v) {
  const d8_t d8;
  // Splits 2 x Lanes luma bytes into even and odd pixels. Separate chroma planes hold one byte per
  // pair at i / 2, and an interleaved row holds two bytes per pair starting at byte i, so either
  // way u and v get Lanes samples.
  hn::LoadInterleaved2(d8, y + i, ye, yo);
  if (c.v) {
    u = hn::LoadU(d8, c.u + i / 2);
    v = hn::LoadU(d8, c.v + i / 2);
  } else {
    hn::LoadInterleaved2(d8, c.u + i, u, v);
  }
}
#endif

// Moves a chroma row past an even number of pixels, since the kernels stop only on step
// boundaries. Each separate plane moves half as many bytes; an interleaved row moves the same
// number. With pixels = 32 this gives u + 16 and v + 16, or u + 32.
detail::chroma_row advance(detail::chroma_row c, int64_t pixels) {
  return c.v ? detail::chroma_row{c.u + pixels / 2, c.v + pixels / 2}
             : detail::chroma_row{c.u + pixels, nullptr};
}

// UYVY is the chroma bytes U, V, U, V, ... interleaved with the luma bytes.
void row_to_uyvy_kernel(const uint8_t* y, detail::chroma_row c, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  // Each step covers 2 x Lanes pixels: with 16 byte lanes, 32 pixels and 64 output bytes.
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d8)), step = 2 * lanes;
  for (; i + step <= n; i += step) {
    v8_t uv_lo, uv_hi;
    if (c.v) {
      // The interleaved branch loads the next 2 x Lanes U, V bytes as uv_lo and uv_hi; the
      // separate-plane branch builds both vectors from Lanes U bytes and Lanes V bytes.
      zip(hn::LoadU(d8, c.u + i / 2), hn::LoadU(d8, c.v + i / 2), uv_lo, uv_hi);
    } else {
      uv_lo = hn::LoadU(d8, c.u + i);
      uv_hi = hn::LoadU(d8, c.u + i + lanes);
    }
    // Interleaving chroma bytes with luma bytes gives U, Y0, V, Y1, and so on. Each store writes
    // step bytes, so the second half of the step lands step bytes further on.
    hn::StoreInterleaved2(uv_lo, hn::LoadU(d8, y + i), d8, dst + 2 * i);
    hn::StoreInterleaved2(uv_hi, hn::LoadU(d8, y + i + lanes), d8, dst + 2 * i + step);
  }
#endif
  // The last n - i pixels, fewer than a step, go to the scalar routine with luma, chroma and
  // destination advanced to pixel i. An odd last pixel stays unwritten here as well.
  detail::row_to_uyvy_scalar(y + i, advance(c, i), dst + 2 * i, n - i);
}

void row_to_ayuv_kernel(const uint8_t* y, detail::chroma_row c, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const int64_t step = 2 * static_cast<int64_t>(hn::Lanes(d8));
  const v8_t opaque = hn::Set(d8, 255);
  for (; i + step <= n; i += step) {
    v8_t ye, yo, u, v;
    load_step(y, c, i, ye, yo, u, v);
    // Eight vectors interleave into eight bytes per pair: Y, U, V, 255 for the even pixel, then
    // for the odd one. At 4 bytes per pixel this starts at dst + 4 x i, the same bytes the scalar
    // routine writes.
    store_interleaved8(ye, u, v, opaque, yo, u, v, opaque, dst + 4 * i);
  }
#endif
  detail::row_to_ayuv_scalar(y + i, advance(c, i), dst + 4 * i, n - i);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// Builds the per-target tables from which HWY_DYNAMIC_DISPATCH picks at run time.
HWY_EXPORT(row_to_uyvy_kernel);
HWY_EXPORT(row_to_ayuv_kernel);

namespace {

using detail::chroma_row;
using detail::row;
using row_kernel = void (*)(const uint8_t*, chroma_row, uint8_t*, int64_t);

// Plain functions of the row_kernel type, so the walkers take the vector and scalar row routines
// alike.
void vector_uyvy(const uint8_t* y, chroma_row c, uint8_t* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(row_to_uyvy_kernel)(y, c, dst, n);
}
void vector_ayuv(const uint8_t* y, chroma_row c, uint8_t* dst, int64_t n) {
  HWY_DYNAMIC_DISPATCH(row_to_ayuv_kernel)(y, c, dst, n);
}

// 4:2:0 row pairs: chroma row j (separate planes, or interleaved pairs when v is null) serves
// luma and destination rows 2j and 2j + 1; an odd last row is left alone.
void from_420(row_kernel kernel, const uint8_t* y, int32_t y_stride, const uint8_t* u,
              int32_t u_stride, const uint8_t* v, int32_t v_stride, uint8_t* dst,
              int32_t dst_stride, int32_t width, int32_t height) {
  if (detail::empty(width, height) || y_stride == 0) return;
  // height / 2 row pairs: height 5 converts rows 0 to 3 and leaves row 4 alone.
  for (int32_t j = 0; j < height / 2; ++j) {
    // NV12 callers pass v as null, which makes the chroma row interleaved.
    const chroma_row c{row(u, u_stride, j), v ? row(v, v_stride, j) : nullptr};
    for (int64_t r = 2 * int64_t{j}; r < 2 * int64_t{j} + 2; ++r)
      kernel(row(y, y_stride, r), c, row(dst, dst_stride, r), width);
  }
}

void from_i422(row_kernel kernel, const uint8_t* y, int32_t y_stride, const uint8_t* u,
               int32_t u_stride, const uint8_t* v, int32_t v_stride, uint8_t* dst,
               int32_t dst_stride, int32_t width, int32_t height) {
  if (detail::empty(width, height) || y_stride == 0) return;
  // When every plane's rows abut, the picture is one row of width x height pixels. That means an
  // even width, luma stride = width, chroma strides = width / 2, and detail::packed holding for 2
  // bytes per pixel. The even width keeps a pair from straddling two rows. Example: width 640 with
  // strides 640, 320, 320 and 1280 gives one call over 640 x height pixels.
  if (width % 2 == 0 && y_stride == width && u_stride == width / 2 && v_stride == width / 2 &&
      detail::packed(dst_stride, width, 2))
    return kernel(y, chroma_row{u, v}, dst, detail::area(width, height));
  // Otherwise row r of every plane goes together, since 4:2:2 chroma has one row per picture row.
  for (int32_t r = 0; r < height; ++r)
    kernel(row(y, y_stride, r), chroma_row{row(u, u_stride, r), row(v, v_stride, r)},
           row(dst, dst_stride, r), width);
}

}  // namespace

void convert_i420_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  from_420(vector_uyvy, src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride, dst,
           dst_stride, width, height);
}
void convert_i420_to_ayuv(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  from_420(vector_ayuv, src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride, dst,
           dst_stride, width, height);
}
void convert_nv12_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height) {
  // NV12 passes its UV plane as u, with v null and stride 0, which selects the interleaved chroma
  // path.
  from_420(vector_uyvy, src_y, src_y_stride, src_uv, src_uv_stride, nullptr, 0, dst, dst_stride,
           width, height);
}
void convert_nv12_to_ayuv(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height) {
  from_420(vector_ayuv, src_y, src_y_stride, src_uv, src_uv_stride, nullptr, 0, dst, dst_stride,
           width, height);
}
void convert_i422_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  from_i422(vector_uyvy, src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride, dst,
            dst_stride, width, height);
}

namespace scalar {

// The same walkers, given the scalar row routines directly, with no dispatch.
void convert_i420_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  from_420(detail::row_to_uyvy_scalar, src_y, src_y_stride, src_u, src_u_stride, src_v,
           src_v_stride, dst, dst_stride, width, height);
}
void convert_i420_to_ayuv(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  from_420(detail::row_to_ayuv_scalar, src_y, src_y_stride, src_u, src_u_stride, src_v,
           src_v_stride, dst, dst_stride, width, height);
}
void convert_nv12_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height) {
  from_420(detail::row_to_uyvy_scalar, src_y, src_y_stride, src_uv, src_uv_stride, nullptr, 0,
           dst, dst_stride, width, height);
}
void convert_nv12_to_ayuv(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height) {
  from_420(detail::row_to_ayuv_scalar, src_y, src_y_stride, src_uv, src_uv_stride, nullptr, 0,
           dst, dst_stride, width, height);
}
void convert_i422_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  from_i422(detail::row_to_uyvy_scalar, src_y, src_y_stride, src_u, src_u_stride, src_v,
            src_v_stride, dst, dst_stride, width, height);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
