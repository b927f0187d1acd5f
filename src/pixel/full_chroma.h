// Full-chroma (4:4:4) pictures to the compressor's 16-bit 4:2:2 input layouts, and the sum of
// absolute differences of two 8-bit planes.
//
// 4:4:4 becomes 4:2:2 by keeping the chroma of the left pixel of every pair (nothing is averaged).
// Pixels go in pairs: an odd last pixel is neither read nor written, a width of 1 or less or a
// height of 0 or less writes nothing. Rows always go one by one; sizes are computed in 64 bits.
//
//   UVYA16: 8 bytes per pixel, 16-bit U, V, Y, A; samples are copied unchanged.
//   VUYAF32: 16 bytes per pixel, single-precision V, U, Y, A (Y and A nominally 0..1, U and V
//     -0.5..0.5): Y -> trunc(y x 56064) + 4096, U and V -> trunc((c + 0.5) x 57344) + 4096,
//     A -> trunc(a x 65535), each step rounded to single precision on its own (no fused
//     multiply-add). Results outside 0..65535 saturate and NaN gives 0.
//   I444P10 / I444P12: three planes of 16-bit words, the sample in the low 10 (12) bits, placed at
//     the top of the P216 word with zeros below: (w & 0x3FF) << 6, (w & 0xFFF) << 4.
//
// Scalar twins of the same names live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

#define ZAV_FULL_CHROMA_ENTRIES                                                                    \
  void convert_uvya16_to_pa16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,              \
                              int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,        \
                              uint8_t* dst_a, int32_t dst_a_stride, int32_t width, int32_t height); \
  void convert_vuyaf32_to_pa16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,             \
                               int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,       \
                               uint8_t* dst_a, int32_t dst_a_stride, int32_t width,                \
                               int32_t height);                                                    \
  void convert_i444p10_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,   \
                               int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,   \
                               uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,              \
                               int32_t dst_uv_stride, int32_t width, int32_t height);              \
  void convert_i444p12_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,   \
                               int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,   \
                               uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,              \
                               int32_t dst_uv_stride, int32_t width, int32_t height);              \
  /* Sum of |a - b| over width samples of height rows (0 for an empty picture). */                 \
  int64_t sum_abs_diff_plane8(const uint8_t* a, int32_t a_stride, const uint8_t* b,                \
                              int32_t b_stride, int32_t width, int32_t height);

ZAV_FULL_CHROMA_ENTRIES

namespace scalar {
ZAV_FULL_CHROMA_ENTRIES
}  // namespace scalar

#undef ZAV_FULL_CHROMA_ENTRIES

}  // namespace zav::pixel
