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

// copy_4bpp and copy_4bpp_plain under the name of each four-byte layout, for callers that name
// what they copy. For BGRX and RGBX the verdict says whether every X byte is 255, as the
// conversions that write those layouts leave it.
void copy_bgra(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque);
void copy_rgba(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque);
void copy_ayuv(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque);
void copy_vuya(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque);
void copy_yuva444(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                  int32_t width, int32_t height, bool* all_opaque);
void copy_bgrx(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque);
void copy_rgbx(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque);
void copy_bgra_plain(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height);
void copy_rgba_plain(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height);
void copy_ayuv_plain(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height);
void copy_vuya_plain(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height);
void copy_bgrx_plain(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height);
void copy_rgbx_plain(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height);

namespace scalar {
void copy_4bpp(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height, bool* all_opaque);
void convert_plane8_to_bgra(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
