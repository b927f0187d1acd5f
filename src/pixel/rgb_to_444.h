// Pictures of four-byte pixels to packed 4:4:4 YUV with alpha, and alpha range expansion.
//
// RGB (BGRA, RGBA, BGRX, RGBX) to one Y, U, V and alpha per pixel, no chroma subsampling, in
// 7-bit (Y) and 8-bit (U, V) fixed point with BT.601 or BT.709 weights; the alpha is the source's
// fourth byte for BGRA and RGBA and 255 for BGRX and RGBX. BGRA and RGBA give AYUV bytes (Y, U, V,
// A), BGRX and RGBX give VUYA bytes (V, U, Y, 255), every pixel in the same order; the yuva444
// entries are the same conversions under their second names, and the _b entries third names of
// the BT.709 ones.
//
// The alpha range expansion keeps bytes 0..2 of every pixel and stretches byte 3 from 17..234 to
// 0..255: a' = ((a - 17) x 301) >> 8, clamped.
//
// Conventions as in uyvy_repack.h; every pixel is converted (no pairs), an empty picture writes
// nothing, and pictures of height 1 or with both strides 4 x width are one run. Scalar twins of
// the expansion and of the ayuv and vuya entries live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

void convert_pixel32_expand_alpha(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height);

void convert_bgra_to_ayuv_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_bgra_to_ayuv_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_bgra_to_ayuv_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height);
void convert_bgra_to_yuva444_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height);
void convert_bgra_to_yuva444_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height);
void convert_bgra_to_yuva444_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                     int32_t width, int32_t height);
void convert_rgba_to_ayuv_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_rgba_to_ayuv_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_rgba_to_ayuv_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height);
void convert_rgba_to_yuva444_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height);
void convert_rgba_to_yuva444_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height);
void convert_rgba_to_yuva444_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                     int32_t width, int32_t height);
void convert_bgrx_to_vuya_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_bgrx_to_vuya_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_bgrx_to_vuya_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height);
void convert_bgrx_to_yuva444_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height);
void convert_bgrx_to_yuva444_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height);
void convert_bgrx_to_yuva444_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                     int32_t width, int32_t height);
void convert_rgbx_to_vuya_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_rgbx_to_vuya_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_rgbx_to_vuya_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height);
void convert_rgbx_to_yuva444_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height);
void convert_rgbx_to_yuva444_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   int32_t width, int32_t height);
void convert_rgbx_to_yuva444_bt709_b(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                     int32_t width, int32_t height);

namespace scalar {
void convert_pixel32_expand_alpha(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                  int32_t width, int32_t height);
void convert_bgra_to_ayuv_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_bgra_to_ayuv_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_rgba_to_ayuv_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_rgba_to_ayuv_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_bgrx_to_vuya_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_bgrx_to_vuya_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_rgbx_to_vuya_bt601(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
void convert_rgbx_to_vuya_bt709(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
