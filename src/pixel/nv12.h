// Three-plane 8-bit 4:2:0 (I420) to semi-planar NV12 (half-height U,V plane) and NV16 (U,V plane
// of full height, each chroma row written twice). Bytes move; no value changes. A YV12 picture is
// converted by passing its chroma planes exchanged.
//
// Conventions as in uyvy_repack.h. Chroma has height / 2 rows and width / 2 pairs: an odd last
// luma row has no chroma row, and an odd width's last column no chroma. Scalar twins of the same
// names live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

void convert_i420_to_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                          int32_t dst_uv_stride, int32_t width, int32_t height);
void convert_i420_to_nv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                          int32_t dst_uv_stride, int32_t width, int32_t height);

namespace scalar {
void convert_i420_to_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                          int32_t dst_uv_stride, int32_t width, int32_t height);
void convert_i420_to_nv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                          int32_t dst_uv_stride, int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
