// The 4:4:4 packed layouts with alpha, AYUV (bytes Y, U, V, A) and VUYA (V, U, Y, A), to the
// layouts the system carries alpha video in: UYVY with an 8-bit alpha plane, and PA16. Every
// alpha sample is kept; chroma is halved by taking the even (left) pixel's U and V, never averaged.
//
// The optional last argument, `all_opaque`, receives true when every alpha sample converted was at
// its maximum (an empty picture is opaque); null stores nothing.
//
// Conventions as in uyvy_repack.h (argument order, 64-bit sizes, whole pairs, empty pictures).
// Scalar twins of the same names live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

void convert_ayuv_to_uyva(const uint8_t* src, int32_t src_stride, uint8_t* dst_uyvy,
                          int32_t dst_uyvy_stride, uint8_t* dst_alpha, int32_t dst_alpha_stride,
                          int32_t width, int32_t height, bool* all_opaque = nullptr);
void convert_vuya_to_uyva(const uint8_t* src, int32_t src_stride, uint8_t* dst_uyvy,
                          int32_t dst_uyvy_stride, uint8_t* dst_alpha, int32_t dst_alpha_stride,
                          int32_t width, int32_t height, bool* all_opaque = nullptr);
// Alpha dropped: UYVY from the even pixel's U and V and both pixels' Y.
void convert_ayuv_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height);
void convert_vuya_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height);
// Composited on video black: U and Y(even) scaled by the even pixel's alpha, V and Y(odd) by the
// odd pixel's, c' = (((c - z) x (A + 1)) >> 8) + z with z = 128 for chroma and 16 for luma.
void convert_ayuv_to_uyvy_premul(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height);
void convert_vuya_to_uyvy_premul(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height);
// Y and U, V as x << 8, alpha as a x 257 (255 becomes 65535). Always row by row; a trailing odd
// pixel of a row is left unwritten.
void convert_ayuv_to_pa16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          uint8_t* dst_alpha, int32_t dst_alpha_stride, int32_t width,
                          int32_t height, bool* all_opaque = nullptr);

namespace scalar {
void convert_ayuv_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height);
void convert_vuya_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height);
void convert_ayuv_to_uyvy_premul(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height);
void convert_vuya_to_uyvy_premul(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height);
void convert_ayuv_to_uyva(const uint8_t* src, int32_t src_stride, uint8_t* dst_uyvy,
                          int32_t dst_uyvy_stride, uint8_t* dst_alpha, int32_t dst_alpha_stride,
                          int32_t width, int32_t height, bool* all_opaque = nullptr);
void convert_vuya_to_uyva(const uint8_t* src, int32_t src_stride, uint8_t* dst_uyvy,
                          int32_t dst_uyvy_stride, uint8_t* dst_alpha, int32_t dst_alpha_stride,
                          int32_t width, int32_t height, bool* all_opaque = nullptr);
void convert_ayuv_to_pa16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          uint8_t* dst_alpha, int32_t dst_alpha_stride, int32_t width,
                          int32_t height, bool* all_opaque = nullptr);
}  // namespace scalar

}  // namespace zav::pixel
