// PA16 (P216 plus a 16-bit alpha plane) to other 16-bit layouts: 16-bit Y/A and U/V planes
// (samples Y0, A0, Y1, A1, ... and the P216 U,V plane as it is), UVYA16 (four 16-bit samples U,
// V, Y, A per pixel, the pair's chroma repeated), the alpha back out of UVYA16, P216 premultiplied
// by alpha (composited over video black) and VUYA float (four 32-bit floats per pixel).
//
// Conventions as in uyvy_repack.h. Scalar twins of the same names live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

// The U/V plane is copied (in one piece only when both strides equal the packed row, so padding
// of one never reaches the other); the Y/A plane interleaves Y and alpha samples unchanged.
void convert_pa16_to_ya_uv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                             int32_t src_uv_stride, const uint8_t* src_alpha,
                             int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                             uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,
                             int32_t height);
// Pair k: U_k, V_k, Y_2k, A_2k, U_k, V_k, Y_2k+1, A_2k+1. Whole pairs, row by row; each pointer
// advances by its stride rounded toward zero to whole 16-bit samples.
void convert_pa16_to_uvya16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                            int32_t src_uv_stride, const uint8_t* src_alpha,
                            int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                            int32_t width, int32_t height);
// Sample j = the fourth 16-bit sample (alpha) of UVYA16 pixel j.
void convert_uvya16_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height);
// Y' = floor((Y - 4096) x (A + 1) / 65536) + 4096 with each luma's own alpha; U' and V' likewise
// about 32768, both with the even pixel's alpha. Whole pairs, row by row.
void convert_pa16_to_p216_premul(const uint8_t* src_y, int32_t src_y_stride,
                                 const uint8_t* src_uv, int32_t src_uv_stride,
                                 const uint8_t* src_alpha, int32_t src_alpha_stride,
                                 uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                                 int32_t dst_uv_stride, int32_t width, int32_t height);
// Floats Cr, Cb, Y, A per pixel: Y = (max(Y, 4096) - 4096) / 56064 capped at 1, chroma
// (max(c, 4096) - 4096) / 57344 - 0.5 capped at 0.5, A = A / 65535. Whole pairs, row by row.
void convert_pa16_to_vuya_f32(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                              int32_t src_uv_stride, const uint8_t* src_alpha,
                              int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                              int32_t width, int32_t height);

namespace scalar {
void convert_pa16_to_ya_uv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                             int32_t src_uv_stride, const uint8_t* src_alpha,
                             int32_t src_alpha_stride, uint8_t* dst_ya, int32_t dst_ya_stride,
                             uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,
                             int32_t height);
void convert_pa16_to_uvya16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                            int32_t src_uv_stride, const uint8_t* src_alpha,
                            int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                            int32_t width, int32_t height);
void convert_uvya16_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height);
void convert_pa16_to_p216_premul(const uint8_t* src_y, int32_t src_y_stride,
                                 const uint8_t* src_uv, int32_t src_uv_stride,
                                 const uint8_t* src_alpha, int32_t src_alpha_stride,
                                 uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                                 int32_t dst_uv_stride, int32_t width, int32_t height);
void convert_pa16_to_vuya_f32(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                              int32_t src_uv_stride, const uint8_t* src_alpha,
                              int32_t src_alpha_stride, uint8_t* dst, int32_t dst_stride,
                              int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
