// Pictures of four-byte pixels (BGRA, RGBA, AYUV, VUYA): copies, one that also reports whether the
// fourth byte (the alpha) of every pixel is 255, and an 8-bit grey plane expanded to grey pixels
// x, x, x, 255 (the same grey in BGRA and RGBA order).
//
// Conventions as in uyvy_repack.h. Scalar twins of the same names live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

// 4 x width bytes per row. With `all_opaque` given, it receives true when the fourth byte of every
// copied pixel is 255 (true for an empty picture); every row is copied whatever the verdict.
void copy_4bpp(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque);
void copy_4bpp_plain(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height);
void convert_plane8_to_bgra(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height);

namespace scalar {
void copy_4bpp(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque);
void convert_plane8_to_bgra(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
