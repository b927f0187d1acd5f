// P216 (16-bit 4:2:2: a Y plane and an interleaved U,V plane, little-endian samples) to 8-bit UYVY,
// to 8-bit RGBA with the BT.2020 matrix, and to 16-bit 4:2:0 P016. 8-bit results take the high
// byte of every sample, truncated.
//
// Conventions as in uyvy_repack.h. Scalar twins of the same names live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

// Pixel by pixel: byte 2i is the high byte of U,V sample i (U for even i), byte 2i + 1 that of
// Y sample i, so an odd width converts its last pixel too. The sender's path for P216 and PA16
// frames (the alpha plane then goes through convert_plane16_to_plane8).
void convert_p216_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height);
// Whole pairs, 6 fractional bits on the high bytes: t = 74 Y - 1192, R = (t + 107 v) >> 6,
// G = (t - (42 v + 12 u)) >> 6, B = (t + 137 u) >> 6, clamped to 0..255; alpha 255.
void convert_p216_to_rgba_bt2020(const uint8_t* src_y, int32_t src_y_stride,
                                 const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height);
// Row copies: P016 chroma row k is P216 chroma row 2k (odd rows dropped, no averaging); an odd
// height gives height / 2 chroma rows.
void convert_p216_to_p016(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,
                          uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height);

namespace scalar {
void convert_p216_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height);
void convert_p216_to_rgba_bt2020(const uint8_t* src_y, int32_t src_y_stride,
                                 const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,
                                 int32_t dst_stride, int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
