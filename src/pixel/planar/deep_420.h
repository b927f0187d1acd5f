// 4:2:0 pictures of 16-bit words to the library's 8-bit and 16-bit layouts: P016 (luma plane and
// interleaved U, V plane, samples in the high bits) and I420P10 (three planes, 10-bit samples in
// the low bits of each word), as decoders of high bit depth hand them out.
//
// Samples become 8 bits as P016's high byte (w >> 8) or as the low 8 bits of I420P10's w >> 2 (bits
// above the tenth are not masked first: 1024 gives 0, 2047 gives 255), and 16 bits as P016's word
// unchanged or as I420P10's (w & 0x3FF) << 6. The conversions to RGB take I420P10 words as w >> 2
// whole (a word above 1023 gives a value above 255, which only the final clamp bounds). Chroma row j serves picture rows 2j and 2j + 1 and is
// repeated, never interpolated.
//
// Arguments: source planes (pointer, signed byte stride), destination planes, width, height. The
// NV12 destinations share one stride that follows both plane pointers. Conversions walk the picture
// in row pairs (an odd last row is left alone) except P016 to NV12 and to P216, which convert every
// luma row. An odd last column is left alone, except that P016 to NV12 and to P216 write the whole
// last U, V pair when the source and destination chroma strides leave room for it. An empty picture
// (width or height of 0 or less) writes nothing; a luma stride of 0 writes no luma (P016 to NV12
// and P216 still convert their chroma rows); sizes are computed in 64 bits.
//
// YUV to RGB uses the 16-bit sources' own coefficient sets in 6 fractional bits:
// BT.2020 R 107 v, G 42 v + 12 u, B 137 u; BT.709 R 115 v, G 34 v + 14 u, B 135 u; luma 74 Y - 1192.
//
// Scalar twins of the same names live in zav::pixel::scalar.
//
// The row kernels by target (pairs of pixels per step; every step writes the scalar twin's bytes,
// and a row's remainder goes to the twin):
//
//   kernel                         SSSE3/SSE4  AVX2  AVX-512  arithmetic
//   to BGRA / RGBA                          8    16       32  16-bit lanes (signed up to 256
//                                                             bits; P016's chroma terms per
//                                                             pixel from byte-pair products),
//                                                             one kernel per coefficient set,
//                                                             channel order and shift; a
//                                                             step's chroma terms serve both
//                                                             rows of its pair; an I420P10
//                                                             step holding a word above 1023
//                                                             goes to the twin
//   to UYVY                                 8    16       32  bytes of w >> shift
//   luma or P016 chroma to 8-bit (words)   16    32       64
//   I420P10 chroma to NV12                  8    16       32  U, V paired in 16-bit lanes
//   I420P10 to P216                         8    16       32  (words, or U, V pairs)
//   P016 to P216                            -     -        -  rows copied
//
// The scalar baseline target runs the twins.
#pragma once

#include <cstdint>

namespace zav::pixel {

#define ZAV_DEEP_420_ENTRIES                                                                       \
  void convert_p016_to_bgra_bt2020(const uint8_t* src_y, int32_t src_y_stride,                     \
                                   const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,     \
                                   int32_t dst_stride, int32_t width, int32_t height);             \
  void convert_p016_to_rgba_bt2020(const uint8_t* src_y, int32_t src_y_stride,                     \
                                   const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,     \
                                   int32_t dst_stride, int32_t width, int32_t height);             \
  void convert_p016_to_bgra_bt709(const uint8_t* src_y, int32_t src_y_stride,                      \
                                  const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,      \
                                  int32_t dst_stride, int32_t width, int32_t height);              \
  void convert_p016_to_rgba_bt709(const uint8_t* src_y, int32_t src_y_stride,                      \
                                  const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,      \
                                  int32_t dst_stride, int32_t width, int32_t height);              \
  void convert_p016_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,     \
                            int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride,               \
                            int32_t width, int32_t height);                                        \
  void convert_p016_to_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,     \
                            int32_t src_uv_stride, uint8_t* dst_y, uint8_t* dst_uv,                \
                            int32_t dst_stride, int32_t width, int32_t height);                    \
  void convert_p016_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,     \
                            int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,           \
                            uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,                 \
                            int32_t height);                                                       \
  void convert_i420p10_to_bgra_bt2020(const uint8_t* src_y, int32_t src_y_stride,                  \
                                      const uint8_t* src_u, int32_t src_u_stride,                  \
                                      const uint8_t* src_v, int32_t src_v_stride, uint8_t* dst,    \
                                      int32_t dst_stride, int32_t width, int32_t height);          \
  void convert_i420p10_to_rgba_bt2020(const uint8_t* src_y, int32_t src_y_stride,                  \
                                      const uint8_t* src_u, int32_t src_u_stride,                  \
                                      const uint8_t* src_v, int32_t src_v_stride, uint8_t* dst,    \
                                      int32_t dst_stride, int32_t width, int32_t height);          \
  void convert_i420p10_to_bgra_bt709(const uint8_t* src_y, int32_t src_y_stride,                   \
                                     const uint8_t* src_u, int32_t src_u_stride,                   \
                                     const uint8_t* src_v, int32_t src_v_stride, uint8_t* dst,     \
                                     int32_t dst_stride, int32_t width, int32_t height);           \
  void convert_i420p10_to_rgba_bt709(const uint8_t* src_y, int32_t src_y_stride,                   \
                                     const uint8_t* src_u, int32_t src_u_stride,                   \
                                     const uint8_t* src_v, int32_t src_v_stride, uint8_t* dst,     \
                                     int32_t dst_stride, int32_t width, int32_t height);           \
  void convert_i420p10_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,   \
                               int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,   \
                               uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);   \
  void convert_i420p10_to_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,   \
                               int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,   \
                               uint8_t* dst_y, uint8_t* dst_uv, int32_t dst_stride, int32_t width, \
                               int32_t height);                                                    \
  void convert_i420p10_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,   \
                               int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,   \
                               uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,              \
                               int32_t dst_uv_stride, int32_t width, int32_t height);

ZAV_DEEP_420_ENTRIES

namespace scalar {
ZAV_DEEP_420_ENTRIES
}  // namespace scalar

#undef ZAV_DEEP_420_ENTRIES

}  // namespace zav::pixel
