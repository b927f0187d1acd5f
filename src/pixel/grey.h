// Single-plane conversions with an optional range change: an 8-bit grey (luma) plane to grey UYVY
// (chroma 128), its luma copied or compressed from full range into video range, and a 16-bit
// plane copied or expanded from 16-bit video range (4096..60160) to the full 16-bit range.
//
// Conventions as in uyvy_repack.h. Grey UYVY needs no pixel pairs: every pixel is the two bytes
// 128, Y, so any width converts every pixel. Scalar twins of the same names live in
// zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

// compress: Y = ((55 x) >> 6) + 16 (0 -> 16, 255 -> 235); otherwise Y = x.
void convert_plane8_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height, bool compress);
// expand: y = ((x - 4096) x 1197) >> 10 clamped to 0..65535; otherwise a copy.
void convert_plane16_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height, bool expand);

namespace scalar {
void convert_plane8_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height, bool compress);
void convert_plane16_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height, bool expand);
}  // namespace scalar

}  // namespace zav::pixel
