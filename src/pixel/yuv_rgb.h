// UYVY, and UYVY with a separate alpha plane (UYVA), to 4-byte RGB: BGRA, RGBA and their X forms.
//
// Every conversion reads the caller's planes and writes the caller's destination in place; it
// keeps no state, allocates nothing and runs on the calling thread. Pixel pairs share their U and
// V; a lone last pixel of a run (odd width) is neither read nor written. The fourth byte is 255,
// or the pixel's alpha byte for UYVA. The arithmetic is that of rgb_formulas.h.
#pragma once

#include <cstdint>

#include "pixel/rgb_formulas.h"

namespace zav::pixel {

// One member of the family.
struct uyvy_to_rgb_format {
  yuv_matrix matrix;
  rgb_order order;
  bool alpha_plane;  // UYVA source: the fourth byte comes from the alpha plane
};

// The family behind one call (alpha and alpha_stride are ignored without an alpha plane), and its
// scalar twin, which writes the same bytes.
void convert_uyvy_to_rgb(uyvy_to_rgb_format format, const std::uint8_t* uyvy,
                         std::int32_t uyvy_stride, const std::uint8_t* alpha,
                         std::int32_t alpha_stride, std::uint8_t* dst, std::int32_t dst_stride,
                         std::int32_t width, std::int32_t height);
void convert_uyvy_to_rgb_scalar(uyvy_to_rgb_format format, const std::uint8_t* uyvy,
                                std::int32_t uyvy_stride, const std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::uint8_t* dst,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height);

// UYVY to BGRA, RGBA, BGRX and RGBX: (source, source stride, destination, destination stride,
// width, height); the pickers take the matrix number last (601: BT.601, anything else: BT.709).
void convert_uyvy_to_bgra_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height);
void convert_uyvy_to_bgra_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height);
void convert_uyvy_to_rgba_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height);
void convert_uyvy_to_rgba_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height);
void convert_uyvy_to_bgra(const std::uint8_t* src, std::int32_t src_stride, std::uint8_t* dst,
                          std::int32_t dst_stride, std::int32_t width, std::int32_t height,
                          std::int32_t matrix);
void convert_uyvy_to_rgba(const std::uint8_t* src, std::int32_t src_stride, std::uint8_t* dst,
                          std::int32_t dst_stride, std::int32_t width, std::int32_t height,
                          std::int32_t matrix);

// The X forms write the same bytes (X = 255).
inline void convert_uyvy_to_bgrx(const std::uint8_t* src, std::int32_t src_stride,
                                 std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                 std::int32_t height, std::int32_t matrix) {
  convert_uyvy_to_bgra(src, src_stride, dst, dst_stride, width, height, matrix);
}
inline void convert_uyvy_to_rgbx(const std::uint8_t* src, std::int32_t src_stride,
                                 std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                 std::int32_t height, std::int32_t matrix) {
  convert_uyvy_to_rgba(src, src_stride, dst, dst_stride, width, height, matrix);
}
inline void convert_uyvy_to_bgrx_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                       std::uint8_t* dst, std::int32_t dst_stride,
                                       std::int32_t width, std::int32_t height) {
  convert_uyvy_to_bgra_bt601(src, src_stride, dst, dst_stride, width, height);
}
inline void convert_uyvy_to_bgrx_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                       std::uint8_t* dst, std::int32_t dst_stride,
                                       std::int32_t width, std::int32_t height) {
  convert_uyvy_to_bgra_bt709(src, src_stride, dst, dst_stride, width, height);
}
inline void convert_uyvy_to_rgbx_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                       std::uint8_t* dst, std::int32_t dst_stride,
                                       std::int32_t width, std::int32_t height) {
  convert_uyvy_to_rgba_bt601(src, src_stride, dst, dst_stride, width, height);
}
inline void convert_uyvy_to_rgbx_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                       std::uint8_t* dst, std::int32_t dst_stride,
                                       std::int32_t width, std::int32_t height) {
  convert_uyvy_to_rgba_bt709(src, src_stride, dst, dst_stride, width, height);
}

// UYVY to 24-bit BGR (B, G, R per pixel, with its own 8-fractional-bit constants) and to
// planar RGB (three planes sharing one stride; the arithmetic of the BGRA conversion). Entries
// take (source, source stride, destination, destination stride, width, height) and (source,
// source stride, R, G, B, destination stride, width, height); the pickers add the matrix number.
void convert_uyvy_to_bgr24_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                 std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                 std::int32_t height);
void convert_uyvy_to_bgr24_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                 std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                 std::int32_t height);
void convert_uyvy_to_bgr24(const std::uint8_t* src, std::int32_t src_stride, std::uint8_t* dst,
                           std::int32_t dst_stride, std::int32_t width, std::int32_t height,
                           std::int32_t matrix);
void convert_uyvy_to_rgbp_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* r, std::uint8_t* g, std::uint8_t* b,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height);
void convert_uyvy_to_rgbp_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* r, std::uint8_t* g, std::uint8_t* b,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height);
void convert_uyvy_to_rgbp(const std::uint8_t* src, std::int32_t src_stride, std::uint8_t* r,
                          std::uint8_t* g, std::uint8_t* b, std::int32_t dst_stride,
                          std::int32_t width, std::int32_t height, std::int32_t matrix);
// 24-bit BGR and planar RGB through the vector kernels or their scalar twins.
void convert_uyvy_to_bgr24_family(yuv_matrix matrix, const std::uint8_t* src,
                                  std::int32_t src_stride, std::uint8_t* dst,
                                  std::int32_t dst_stride, std::int32_t width,
                                  std::int32_t height);
void convert_uyvy_to_bgr24_scalar(yuv_matrix matrix, const std::uint8_t* src,
                                  std::int32_t src_stride, std::uint8_t* dst,
                                  std::int32_t dst_stride, std::int32_t width,
                                  std::int32_t height);
void convert_uyvy_to_rgbp_family(yuv_matrix matrix, const std::uint8_t* src,
                                 std::int32_t src_stride, std::uint8_t* r, std::uint8_t* g,
                                 std::uint8_t* b, std::int32_t dst_stride, std::int32_t width,
                                 std::int32_t height);
void convert_uyvy_to_rgbp_scalar(yuv_matrix matrix, const std::uint8_t* src,
                                 std::int32_t src_stride, std::uint8_t* r, std::uint8_t* g,
                                 std::uint8_t* b, std::int32_t dst_stride, std::int32_t width,
                                 std::int32_t height);

// UYVA to BGRA and RGBA: (UYVY, UYVY stride, alpha, alpha stride, destination, destination
// stride, width, height), the pickers with the matrix number last. Alpha is copied unchanged and
// does not change the colour.
void convert_uyva_to_bgra_bt601(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                const std::uint8_t* alpha, std::int32_t alpha_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height);
void convert_uyva_to_bgra_bt709(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                const std::uint8_t* alpha, std::int32_t alpha_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height);
void convert_uyva_to_rgba_bt601(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                const std::uint8_t* alpha, std::int32_t alpha_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height);
void convert_uyva_to_rgba_bt709(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                const std::uint8_t* alpha, std::int32_t alpha_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height);
void convert_uyva_to_bgra(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                          const std::uint8_t* alpha, std::int32_t alpha_stride, std::uint8_t* dst,
                          std::int32_t dst_stride, std::int32_t width, std::int32_t height,
                          std::int32_t matrix);
void convert_uyva_to_rgba(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                          const std::uint8_t* alpha, std::int32_t alpha_stride, std::uint8_t* dst,
                          std::int32_t dst_stride, std::int32_t width, std::int32_t height,
                          std::int32_t matrix);

}  // namespace zav::pixel
