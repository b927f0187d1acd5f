// Planar and semi-planar 8-bit YUV pictures to 4-byte RGB: I420, NV12, I422 and I422 with an
// alpha plane (I422A) to BGRA and RGBA (and their X forms, which are the same bytes).
//
// Every conversion reads the caller's planes and writes the caller's destination in place; it
// keeps no state, allocates nothing and runs on the calling thread. The arithmetic is that of the
// UYVY conversions (rgb_formulas.h): chroma is repeated for the pixels that share it, never
// interpolated. A lone last column (odd width) is neither read nor written; for 4:2:0 sources an
// odd last row is left as it was. A width or height of 0 or less, or a luma stride of 0, converts
// nothing. The fourth byte is 255, or the pixel's alpha byte for I422A.
#pragma once

#include <array>
#include <cstdint>

#include "pixel/rgb_formulas.h"

namespace zav::pixel {

enum class planar_layout : std::uint8_t {
  i420,   // Y, U, V; chroma at half width and half height
  nv12,   // Y, then U, V pairs at half width and half height
  i422,   // Y, U, V; chroma at half width, every row
  i422a,  // I422, then an alpha plane at full resolution
};

struct planar_to_rgb_format {
  yuv_matrix matrix;
  rgb_order order;
  planar_layout layout;
};

// The source planes in the layout's order (Y, U, V, A; Y, UV for NV12) and their strides.
struct planar_source {
  std::array<const std::uint8_t*, 4> plane{};
  std::array<std::int32_t, 4> stride{};
};

// The family behind one call, and its scalar twin, which writes the same bytes.
void convert_planar_to_rgb(planar_to_rgb_format format, const planar_source& source,
                           std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                           std::int32_t height);
void convert_planar_to_rgb_scalar(planar_to_rgb_format format, const planar_source& source,
                                  std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                  std::int32_t height);

// I420 and I422: (Y, Y stride, U, U stride, V, V stride, destination, destination stride, width,
// height); the pickers take the matrix number last (601: BT.601, anything else: BT.709).
#define ZAV_PIXEL_THREE_PLANE_ENTRY(name)                                                       \
  void name(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* u,              \
            std::int32_t u_stride, const std::uint8_t* v, std::int32_t v_stride,              \
            std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width, std::int32_t height)
ZAV_PIXEL_THREE_PLANE_ENTRY(convert_i420_to_bgra_bt601);
ZAV_PIXEL_THREE_PLANE_ENTRY(convert_i420_to_bgra_bt709);
ZAV_PIXEL_THREE_PLANE_ENTRY(convert_i420_to_rgba_bt601);
ZAV_PIXEL_THREE_PLANE_ENTRY(convert_i420_to_rgba_bt709);
ZAV_PIXEL_THREE_PLANE_ENTRY(convert_i422_to_bgra_bt601);
ZAV_PIXEL_THREE_PLANE_ENTRY(convert_i422_to_bgra_bt709);
ZAV_PIXEL_THREE_PLANE_ENTRY(convert_i422_to_rgba_bt601);
ZAV_PIXEL_THREE_PLANE_ENTRY(convert_i422_to_rgba_bt709);
#undef ZAV_PIXEL_THREE_PLANE_ENTRY

#define ZAV_PIXEL_THREE_PLANE_PICKER(name)                                                      \
  void name(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* u,              \
            std::int32_t u_stride, const std::uint8_t* v, std::int32_t v_stride,              \
            std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width, std::int32_t height, \
            std::int32_t matrix)
ZAV_PIXEL_THREE_PLANE_PICKER(convert_i420_to_bgra);
ZAV_PIXEL_THREE_PLANE_PICKER(convert_i420_to_rgba);
ZAV_PIXEL_THREE_PLANE_PICKER(convert_i422_to_bgra);
ZAV_PIXEL_THREE_PLANE_PICKER(convert_i422_to_rgba);
#undef ZAV_PIXEL_THREE_PLANE_PICKER

// NV12: (Y, Y stride, UV, UV stride, destination, destination stride, width, height).
#define ZAV_PIXEL_NV12_ENTRY(name, ...)                                                         \
  void name(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* uv,             \
            std::int32_t uv_stride, std::uint8_t* dst, std::int32_t dst_stride,               \
            std::int32_t width, std::int32_t height __VA_ARGS__)
ZAV_PIXEL_NV12_ENTRY(convert_nv12_to_bgra_bt601);
ZAV_PIXEL_NV12_ENTRY(convert_nv12_to_bgra_bt709);
ZAV_PIXEL_NV12_ENTRY(convert_nv12_to_rgba_bt601);
ZAV_PIXEL_NV12_ENTRY(convert_nv12_to_rgba_bt709);
ZAV_PIXEL_NV12_ENTRY(convert_nv12_to_bgra, , std::int32_t matrix);
ZAV_PIXEL_NV12_ENTRY(convert_nv12_to_rgba, , std::int32_t matrix);
#undef ZAV_PIXEL_NV12_ENTRY

// I422A: (Y, Y stride, U, U stride, V, V stride, A, A stride, destination, destination stride,
// width, height).
#define ZAV_PIXEL_I422A_ENTRY(name, ...)                                                        \
  void name(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* u,              \
            std::int32_t u_stride, const std::uint8_t* v, std::int32_t v_stride,              \
            const std::uint8_t* a, std::int32_t a_stride, std::uint8_t* dst,                  \
            std::int32_t dst_stride, std::int32_t width, std::int32_t height __VA_ARGS__)
ZAV_PIXEL_I422A_ENTRY(convert_i422a_to_bgra_bt601);
ZAV_PIXEL_I422A_ENTRY(convert_i422a_to_bgra_bt709);
ZAV_PIXEL_I422A_ENTRY(convert_i422a_to_rgba_bt601);
ZAV_PIXEL_I422A_ENTRY(convert_i422a_to_rgba_bt709);
ZAV_PIXEL_I422A_ENTRY(convert_i422a_to_bgra, , std::int32_t matrix);
ZAV_PIXEL_I422A_ENTRY(convert_i422a_to_rgba, , std::int32_t matrix);
#undef ZAV_PIXEL_I422A_ENTRY

}  // namespace zav::pixel
