// 8-bit planar and semi-planar pictures widened to the 16-bit layouts of the P216 family: every
// 8-bit sample x becomes the 16-bit little-endian sample x << 8 (not x x 257), and 4:2:0 chroma
// becomes 4:2:2 by writing each chroma row to two destination rows, one stride apart.
//
// Conventions as in uyvy_repack.h. The chroma-only conversions take chroma dimensions: their
// height is the number of 4:2:0 chroma rows. Scalar twins of the same names live in
// zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

void convert_plane8_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height);
// The Y plane as convert_plane8_to_plane16; NV12 chroma row k (width bytes) to P216 chroma rows
// 2k and 2k + 1. With an odd height the last P216 chroma row is not written.
void convert_nv12_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,
                          uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height);
// U and V planes (chroma_width samples per row) to destination samples U0, V0, U1, V1, ...
void convert_i420_uv_to_p216_uv(const uint8_t* src_u, int32_t src_u_stride, const uint8_t* src_v,
                                int32_t src_v_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t chroma_width, int32_t chroma_rows);
// 2 x ((picture_width + 1) / 2) bytes per chroma row.
void convert_nv12_uv_to_p216_uv(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t picture_width, int32_t chroma_rows);
// UYVY widened to P216: Y plane Y0 << 8, Y1 << 8; U,V plane U << 8, V << 8. Whole pairs only.
void convert_uyvy_to_p216(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height);
// Two 16-bit planes to one interleaved plane, samples unchanged: first[j], second[j], ...
void interleave_plane16_pair(const uint8_t* src_first, int32_t src_first_stride,
                             const uint8_t* src_second, int32_t src_second_stride, uint8_t* dst,
                             int32_t dst_stride, int32_t width, int32_t height);

namespace scalar {
void convert_uyvy_to_p216(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height);
void convert_plane8_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height);
void convert_nv12_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,
                          uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height);
void convert_i420_uv_to_p216_uv(const uint8_t* src_u, int32_t src_u_stride, const uint8_t* src_v,
                                int32_t src_v_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t chroma_width, int32_t chroma_rows);
void convert_nv12_uv_to_p216_uv(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t picture_width, int32_t chroma_rows);
void interleave_plane16_pair(const uint8_t* src_first, int32_t src_first_stride,
                             const uint8_t* src_second, int32_t src_second_stride, uint8_t* dst,
                             int32_t dst_stride, int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
