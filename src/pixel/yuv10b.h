// YUV10B: packed 10-bit 4:2:2 that keeps the high 8 bits of every sample together in YUY2 order
// and the two low bits of every sample at the end of each 40-byte block of 16 pixels. Pair k of a
// block holds Y(even), U, Y(odd), V high bytes at bytes 4k..4k + 3 and their low bits at byte
// 32 + k (bits 1..0 Y even, 3..2 U, 5..4 Y odd, 7..6 V). A row is width / 16 full blocks, then a
// partial block laid out like a full one holding the (width % 16) / 2 remaining pairs; an odd last
// pixel is not stored. A 16-bit sample is carried as its top 10 bits (bits 5..0 dropped).
//
// Every conversion goes row by row (height rows, each pointer advancing by its own stride); an
// empty picture writes nothing. Full blocks go through the SIMD kernels, the partial block pair
// by pair; scalar twins of the same names live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

void convert_yuv10b_to_p216(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                            int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                            int32_t width, int32_t height);
// High bytes only; the low-bit bytes are not read.
void convert_yuv10b_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height);
void convert_p216_to_yuv10b(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                            int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride,
                            int32_t width, int32_t height);
// PA16 multiplied by alpha (as convert_pa16_to_p216_premul) to YUV10B.
void convert_pa16_to_yuv10b_premul(const uint8_t* src_y, int32_t src_y_stride,
                                   const uint8_t* src_uv, int32_t src_uv_stride,
                                   const uint8_t* src_alpha, int32_t src_alpha_stride,
                                   uint8_t* dst, int32_t dst_stride, int32_t width,
                                   int32_t height);
// Grey: luma from the 16-bit plane, chroma 0x8000.
void convert_plane16_to_yuv10b(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height);
void fill_yuv10b_black(uint8_t* dst, int32_t stride, int32_t width, int32_t height);

namespace scalar {
void convert_yuv10b_to_p216(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                            int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                            int32_t width, int32_t height);
void convert_yuv10b_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height);
void convert_p216_to_yuv10b(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                            int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride,
                            int32_t width, int32_t height);
void convert_pa16_to_yuv10b_premul(const uint8_t* src_y, int32_t src_y_stride,
                                   const uint8_t* src_uv, int32_t src_uv_stride,
                                   const uint8_t* src_alpha, int32_t src_alpha_stride,
                                   uint8_t* dst, int32_t dst_stride, int32_t width,
                                   int32_t height);
void convert_plane16_to_yuv10b(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height);
void fill_yuv10b_black(uint8_t* dst, int32_t stride, int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
