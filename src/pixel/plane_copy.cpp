/*
 * Copies and fills byte planes. Highway's foreach_target compiles the vector row kernel once per
 * target, while the HWY_ONCE block is built a single time and reaches that kernel through
 * HWY_DYNAMIC_DISPATCH. copy_plane and scalar::copy_plane both run through copy_with, which
 * handles empty and gapless pictures itself and differs only in the row copier it is handed.
 * copy_nv12, copy_uyvy and the Y plane of convert_nv12_to_nv16 are built on copy_plane, and every
 * fill goes through fill_rows.
 */
#include "pixel/plane_copy.h"

#ifndef ZAV_PIXEL_PLANE_COPY_SHARED
#define ZAV_PIXEL_PLANE_COPY_SHARED
#include <cstring>

#include "pixel/pixel_rows.h"
#endif  // ZAV_PIXEL_PLANE_COPY_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each enabled target, so code outside the
// shared guard and the HWY_ONCE block is compiled per target; the guard keeps the shared headers
// to one inclusion.
#define HWY_TARGET_INCLUDE "pixel/plane_copy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

// Rows of a padded plane: four vectors a step, the rest of a row by memcpy (a plain memcpy per
// row measured about 10 % slower at 1080p than this loop).
void copy_rows_kernel(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t row_bytes, int32_t rows) {
  // Rows are located through detail::row with each buffer's own stride, so padded and negative
  // strides work. i counts the bytes already copied, and the memcpy below takes the remaining
  // row_bytes - i, which may be 0. Without ZAV_HWY_VECTOR, i stays 0 and memcpy copies the whole
  // row.
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* s = detail::row(src, src_stride, r);
    uint8_t* d = detail::row(dst, dst_stride, r);
    int64_t i = 0;
#if ZAV_HWY_VECTOR
    const d8_t d8;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(d8));
    // With 16 lanes, a 100-byte row takes one 64-byte step, and memcpy then copies the remaining
    // 36 bytes.
    for (; i + 4 * lanes <= row_bytes; i += 4 * lanes) {
      const v8_t a = hn::LoadU(d8, s + i), b = hn::LoadU(d8, s + i + lanes);
      const v8_t c = hn::LoadU(d8, s + i + 2 * lanes), e = hn::LoadU(d8, s + i + 3 * lanes);
      hn::StoreU(a, d8, d + i);
      hn::StoreU(b, d8, d + i + lanes);
      hn::StoreU(c, d8, d + i + 2 * lanes);
      hn::StoreU(e, d8, d + i + 3 * lanes);
    }
#endif
    std::memcpy(d + i, s + i, static_cast<size_t>(row_bytes - i));
  }
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// Builds the per-target table from which copy_rows_vector's HWY_DYNAMIC_DISPATCH picks at run
// time.
HWY_EXPORT(copy_rows_kernel);

using detail::area;
using detail::empty;
using detail::packed;
using detail::row;

namespace {

using row_copy = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);

void copy_rows_scalar(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t row_bytes, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r)
    std::memcpy(row(dst, dst_stride, r), row(src, src_stride, r), static_cast<size_t>(row_bytes));
}

void copy_rows_vector(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t row_bytes, int32_t rows) {
  HWY_DYNAMIC_DISPATCH(copy_rows_kernel)(src, src_stride, dst, dst_stride, row_bytes, rows);
}

// One copy for gapless planes (or one row); otherwise row by row.
void copy_with(row_copy rows_copy, const uint8_t* src, int32_t src_stride, uint8_t* dst,
               int32_t dst_stride, int32_t row_bytes, int32_t rows) {
  if (empty(row_bytes, rows)) return;
  // A single row, or two planes packed for row_bytes one-byte samples, form one contiguous block,
  // so area(row_bytes, rows) bytes go in one memcpy; only other pictures reach the row copier.
  if (rows == 1 || (packed(src_stride, row_bytes, 1) && packed(dst_stride, row_bytes, 1))) {
    std::memcpy(dst, src, static_cast<size_t>(area(row_bytes, rows)));
    return;
  }
  rows_copy(src, src_stride, dst, dst_stride, row_bytes, rows);
}

}  // namespace

void copy_plane(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                int32_t row_bytes, int32_t rows) {
  copy_with(copy_rows_vector, src, src_stride, dst, dst_stride, row_bytes, rows);
}

namespace scalar {
void copy_plane(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                int32_t row_bytes, int32_t rows) {
  copy_with(copy_rows_scalar, src, src_stride, dst, dst_stride, row_bytes, rows);
}
}  // namespace scalar

void copy_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
               int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
               int32_t dst_uv_stride, int32_t width, int32_t height) {
  if (empty(width, height)) return;
  copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
  // The U,V plane has width / 2 two-byte pairs and height / 2 rows: width 5 and height 5 copy 4
  // bytes in each of 2 rows.
  copy_plane(src_uv, src_uv_stride, dst_uv, dst_uv_stride, (width / 2) * 2, height / 2);
}

void convert_nv12_to_nv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,
                          uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height) {
  if (empty(width, height)) return;
  copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
  // This loop copies width bytes per chroma row with memcpy instead of copy_plane. With height 1
  // it runs zero times, and only Y is copied.
  for (int32_t k = 0; k < height / 2; ++k) {
    const uint8_t* s = row(src_uv, src_uv_stride, k);
    std::memcpy(row(dst_uv, dst_uv_stride, 2 * k), s, static_cast<size_t>(width));
    std::memcpy(row(dst_uv, dst_uv_stride, 2 * k + 1), s, static_cast<size_t>(width));
  }
}

void copy_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height) {
  // Returning early keeps 2 x width within int32 for copy_plane's row_bytes, since each UYVY pixel
  // takes two bytes.
  if (empty(width, height) || width > INT32_MAX / 2) return;
  copy_plane(src, src_stride, dst, dst_stride, 2 * width, height);
}

namespace {

// width samples of `bytes` bytes per row, or width x height at once for gapless rows.
template <class Fill>
void fill_rows(uint8_t* dst, int32_t stride, int32_t width, int32_t height, int64_t bytes,
               Fill fill) {
  if (empty(width, height)) return;
  // A single row or a packed plane gets one fill call over area(width, height) samples.
  if (height == 1 || packed(stride, width, bytes)) return fill(dst, area(width, height));
  for (int32_t r = 0; r < height; ++r) fill(row(dst, stride, r), width);
}

void fill16(uint8_t* dst, int32_t stride, int32_t width, int32_t height, uint16_t value) {
  fill_rows(dst, stride, width, height, 2, [value](uint8_t* p, int64_t n) {
    for (int64_t i = 0; i < n; ++i) detail::store16(p + 2 * i, value);
  });
}

}  // namespace

void fill_uyvy_black(uint8_t* dst, int32_t stride, int32_t width, int32_t height) {
  // store16 writes 0x1080 low byte first, so every unit holds 128 then 16.
  fill16(dst, stride, width, height, 0x1080);
}

void fill_plane8(uint8_t* dst, int32_t stride, int32_t width, int32_t height, int32_t value) {
  fill_rows(dst, stride, width, height, 1, [value](uint8_t* p, int64_t n) {
    std::memset(p, value & 0xFF, static_cast<size_t>(n));
  });
}

void fill_plane16(uint8_t* dst, int32_t stride, int32_t width, int32_t height, int32_t value) {
  fill16(dst, stride, width, height, static_cast<uint16_t>(value));
}

}  // namespace zav::pixel
#endif  // HWY_ONCE
