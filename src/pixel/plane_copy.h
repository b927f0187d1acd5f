// Plane copies and fills: moving a plane between buffers of different strides (one copy when the
// rows follow each other without gaps in both), and writing one value over a plane.
//
// Argument order and integer conventions are those of every conversion in src/pixel: source planes
// (pointer, stride), destination planes (pointer, stride), width, height. Strides are signed byte
// counts (negative walks bottom-up); sizes are computed in 64 bits and an empty picture (width or
// height of 0 or less) writes nothing. Source and destination never overlap.
#pragma once

#include <cstdint>

namespace zav::pixel {

// rows rows of row_bytes bytes each.
void copy_plane(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                int32_t row_bytes, int32_t rows);

// The Y plane (width bytes, height rows), then the U,V plane ((width / 2) x 2 bytes, height / 2
// rows): an odd height leaves the last chroma row alone.
void copy_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
               int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
               int32_t dst_uv_stride, int32_t width, int32_t height);

// The Y plane, then every U,V source row k to destination rows 2k and 2k + 1; an odd height leaves
// the last U,V destination row unwritten.
void convert_nv12_to_nv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,
                          uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height);

// 2 x width bytes per row.
void copy_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height);

// Video black, bytes 128, 16 in every 2-byte unit of width units per row.
void fill_uyvy_black(uint8_t* dst, int32_t stride, int32_t width, int32_t height);
// The low 8 bits of value in every byte (255 makes a "UYVA" alpha plane opaque).
void fill_plane8(uint8_t* dst, int32_t stride, int32_t width, int32_t height, int32_t value);
// The low 16 bits of value, little-endian, in every sample.
void fill_plane16(uint8_t* dst, int32_t stride, int32_t width, int32_t height, int32_t value);

namespace scalar {
// copy_plane with a plain memcpy per row.
void copy_plane(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                int32_t row_bytes, int32_t rows);
}  // namespace scalar

}  // namespace zav::pixel
