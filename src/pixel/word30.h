// The 30-bit word layout: one little-endian 32-bit word per pixel holding three 10-bit fields
// (bits 9..0 the first plane's, 19..10 the second's, 29..20 the third's; bits 31..30 written 0 and
// ignored when read), and three 16-bit planes. A field f is the 16-bit sample f << 6: packing drops
// bits 5..0 without rounding, unpacking leaves them 0. The planes are taken by position only.
//
// Both go row by row in whole pixel pairs: an odd last pixel of a row is neither read nor written.
// An empty picture writes nothing. Scalar twins of the same names live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

void convert_planes16_to_word30(const uint8_t* src_0, int32_t src_0_stride, const uint8_t* src_1,
                                int32_t src_1_stride, const uint8_t* src_2, int32_t src_2_stride,
                                uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void convert_word30_to_planes16(const uint8_t* src, int32_t src_stride, uint8_t* dst_0,
                                int32_t dst_0_stride, uint8_t* dst_1, int32_t dst_1_stride,
                                uint8_t* dst_2, int32_t dst_2_stride, int32_t width,
                                int32_t height);

namespace scalar {
void convert_planes16_to_word30(const uint8_t* src_0, int32_t src_0_stride, const uint8_t* src_1,
                                int32_t src_1_stride, const uint8_t* src_2, int32_t src_2_stride,
                                uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void convert_word30_to_planes16(const uint8_t* src, int32_t src_stride, uint8_t* dst_0,
                                int32_t dst_0_stride, uint8_t* dst_1, int32_t dst_1_stride,
                                uint8_t* dst_2, int32_t dst_2_stride, int32_t width,
                                int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
