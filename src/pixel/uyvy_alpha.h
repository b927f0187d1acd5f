// Alpha next to UYVY: luma as an 8-bit alpha plane (optionally range-expanded), UYVY with an alpha
// plane (or a second UYVY picture carrying alpha in its luma) split into Y/A and U/V planes,
// premultiplication by the alpha plane, and expansion to the 4:4:4 layouts AYUV and VUYA.
//
// Conventions as in uyvy_repack.h (argument order, 64-bit sizes, empty pictures, whole pairs, one
// run for gapless planes). Scalar twins of the same names live in zav::pixel::scalar.
//
// Range expansion of video-range luma used as alpha: expand(a) = ((a - 17) x 301) >> 8 clamped to
// 0..255, so 17 and below give 0, 128 gives 130 and 234 and above give 255.
#pragma once

#include <cstdint>

namespace zav::pixel {

// The luma bytes, expanded when `expand` is true. May run in place: with dst == src, a source
// stride of 2 x width and a destination stride of width it gives the out-of-place result.
void convert_uyvy_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height, bool expand);
// Y0, U, V, 255, Y1, U, V, 255 for every pair.
void convert_uyvy_to_ayuv(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height);
// Y/A plane Y0, A0, Y1, A1 with A the alpha picture's luma (expanded when `expand`); U/V plane
// U, V of the colour picture. The alpha picture's chroma is ignored.
void convert_uyvy_pair_to_ya_uv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                                int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                                uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,
                                int32_t height, bool expand);
void convert_uyva_to_ya_uv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                           int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                           uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height);
// The picture composited on black: each 16-bit unit (U with Y0, V with Y1) scaled by the alpha of
// its own pixel, c' = (((c - z) x (A + 1)) >> 8) + z with z = 128 for chroma and 16 for luma.
void convert_uyva_to_uyvy_premul(const uint8_t* src, int32_t src_stride,
                                 const uint8_t* src_alpha, int32_t src_alpha_stride,
                                 uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void convert_uyva_to_ayuv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                          int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height);
void convert_uyva_to_vuya(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                          int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height);

namespace scalar {
void convert_uyvy_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height, bool expand);
void convert_uyvy_to_ayuv(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height);
void convert_uyvy_pair_to_ya_uv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                                int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                                uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,
                                int32_t height, bool expand);
void convert_uyva_to_ya_uv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                           int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                           uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height);
void convert_uyva_to_uyvy_premul(const uint8_t* src, int32_t src_stride,
                                 const uint8_t* src_alpha, int32_t src_alpha_stride,
                                 uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void convert_uyva_to_ayuv(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                          int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height);
void convert_uyva_to_vuya(const uint8_t* src, int32_t src_stride, const uint8_t* src_alpha,
                          int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
