// 8-bit RGB to UYVY: BGRA and RGBA to UYVY with an alpha plane (UYVA), BGRX and RGBX to UYVY,
// BGRA and RGBA composited on black to UYVY, and 24-bit BGR to UYVY.
//
// Every conversion reads the caller's source and writes the caller's planes in place; it keeps no
// state, allocates nothing and runs on the calling thread. U comes from the left pixel of a pair
// and V from the right one (no averaging); a lone last pixel of a run (odd width) is neither read
// nor written. The arithmetic is that of rgb_formulas.h.
#pragma once

#include <cstdint>

#include "pixel/rgb_formulas.h"

namespace zav::pixel {

enum class rgb_to_uyvy_mode : std::uint8_t {
  straight,  // 4-byte pixels; the fourth byte is alpha for UYVA, ignored otherwise
  premul,    // 4-byte pixels scaled by their alpha (BT.709 only)
  bgr24,     // 3-byte B, G, R pixels (BT.709 only, luma in 8 fractional bits)
};

// One member of the family.
struct rgb_to_uyvy_format {
  yuv_matrix matrix;
  rgb_order order;
  rgb_to_uyvy_mode mode;
  bool alpha_plane;  // also write the alpha plane (straight mode only)
};

// The family behind one call, and its scalar twin, which writes the same bytes. alpha and
// alpha_stride are ignored without an alpha plane. When all_opaque is not null it receives whether
// every converted pixel had alpha 255 (true when nothing was converted).
void convert_rgb_to_uyvy(rgb_to_uyvy_format format, const std::uint8_t* src,
                         std::int32_t src_stride, std::uint8_t* uyvy, std::int32_t uyvy_stride,
                         std::uint8_t* alpha, std::int32_t alpha_stride, std::int32_t width,
                         std::int32_t height, bool* all_opaque);
void convert_rgb_to_uyvy_scalar(rgb_to_uyvy_format format, const std::uint8_t* src,
                                std::int32_t src_stride, std::uint8_t* uyvy,
                                std::int32_t uyvy_stride, std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::int32_t width,
                                std::int32_t height, bool* all_opaque);

// BGRA and RGBA to UYVA: (source, source stride, UYVY, UYVY stride, alpha, alpha stride, width,
// height, all-opaque flag or null). The _b entries are second names.
void convert_bgra_to_uyva_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::int32_t width, std::int32_t height,
                                bool* all_opaque);
void convert_bgra_to_uyva_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::int32_t width, std::int32_t height,
                                bool* all_opaque);
void convert_rgba_to_uyva_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::int32_t width, std::int32_t height,
                                bool* all_opaque);
void convert_rgba_to_uyva_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::int32_t width, std::int32_t height,
                                bool* all_opaque);
inline void convert_bgra_to_uyva_bt709_b(const std::uint8_t* src, std::int32_t src_stride,
                                         std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                         std::uint8_t* alpha, std::int32_t alpha_stride,
                                         std::int32_t width, std::int32_t height,
                                         bool* all_opaque) {
  convert_bgra_to_uyva_bt709(src, src_stride, uyvy, uyvy_stride, alpha, alpha_stride, width,
                             height, all_opaque);
}
inline void convert_rgba_to_uyva_bt709_b(const std::uint8_t* src, std::int32_t src_stride,
                                         std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                         std::uint8_t* alpha, std::int32_t alpha_stride,
                                         std::int32_t width, std::int32_t height,
                                         bool* all_opaque) {
  convert_rgba_to_uyva_bt709(src, src_stride, uyvy, uyvy_stride, alpha, alpha_stride, width,
                             height, all_opaque);
}

// BGRX, RGBX, premultiplied BGRA and RGBA, and 24-bit BGR to UYVY: (source, source stride, UYVY,
// UYVY stride, width, height). The _b entries are second names.
void convert_bgrx_to_uyvy_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::int32_t width,
                                std::int32_t height);
void convert_bgrx_to_uyvy_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::int32_t width,
                                std::int32_t height);
void convert_rgbx_to_uyvy_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::int32_t width,
                                std::int32_t height);
void convert_rgbx_to_uyvy_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::int32_t width,
                                std::int32_t height);
void convert_bgra_to_uyvy_premul_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                       std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                       std::int32_t width, std::int32_t height);
void convert_rgba_to_uyvy_premul_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                       std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                       std::int32_t width, std::int32_t height);
void convert_bgr24_to_uyvy_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                 std::uint8_t* uyvy, std::int32_t uyvy_stride, std::int32_t width,
                                 std::int32_t height);
inline void convert_bgrx_to_uyvy_bt709_b(const std::uint8_t* src, std::int32_t src_stride,
                                         std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                         std::int32_t width, std::int32_t height) {
  convert_bgrx_to_uyvy_bt709(src, src_stride, uyvy, uyvy_stride, width, height);
}
inline void convert_rgbx_to_uyvy_bt709_b(const std::uint8_t* src, std::int32_t src_stride,
                                         std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                         std::int32_t width, std::int32_t height) {
  convert_rgbx_to_uyvy_bt709(src, src_stride, uyvy, uyvy_stride, width, height);
}

}  // namespace zav::pixel
