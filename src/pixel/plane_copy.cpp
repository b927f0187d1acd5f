#include "pixel/plane_copy.h"

#include <cstring>

#include "pixel/pixel_rows.h"

namespace zav::pixel {

using detail::area;
using detail::empty;
using detail::packed;
using detail::row;

void copy_plane(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                int32_t row_bytes, int32_t rows) {
  if (empty(row_bytes, rows)) return;
  if (rows == 1 || (packed(src_stride, row_bytes, 1) && packed(dst_stride, row_bytes, 1))) {
    std::memcpy(dst, src, static_cast<size_t>(area(row_bytes, rows)));
    return;
  }
  for (int32_t r = 0; r < rows; ++r)
    std::memcpy(row(dst, dst_stride, r), row(src, src_stride, r), static_cast<size_t>(row_bytes));
}

void copy_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
               int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
               int32_t dst_uv_stride, int32_t width, int32_t height) {
  if (empty(width, height)) return;
  copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
  copy_plane(src_uv, src_uv_stride, dst_uv, dst_uv_stride, (width / 2) * 2, height / 2);
}

void convert_nv12_to_nv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,
                          uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height) {
  if (empty(width, height)) return;
  copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
  for (int32_t k = 0; k < height / 2; ++k) {
    const uint8_t* s = row(src_uv, src_uv_stride, k);
    std::memcpy(row(dst_uv, dst_uv_stride, 2 * k), s, static_cast<size_t>(width));
    std::memcpy(row(dst_uv, dst_uv_stride, 2 * k + 1), s, static_cast<size_t>(width));
  }
}

void copy_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height) {
  if (empty(width, height) || width > INT32_MAX / 2) return;
  copy_plane(src, src_stride, dst, dst_stride, 2 * width, height);
}

namespace {

// width samples of `bytes` bytes per row, or width x height at once for gapless rows.
template <class Fill>
void fill_rows(uint8_t* dst, int32_t stride, int32_t width, int32_t height, int64_t bytes,
               Fill fill) {
  if (empty(width, height)) return;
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
