// The per-pixel arithmetic of the conversions between video-range YUV and 8-bit RGB, written once:
// the scalar row kernels are built from it, the vector kernels reproduce it byte for byte, and the
// tests evaluate it as the oracle.
//
// The inexact points are the format's own and are kept: a blue factor of 128 for both matrices,
// luma offset -1192 (not 74 x -16), no rounding term in the YUV to RGB shift, U taken from the
// left pixel of a pair and V from the right one, grey giving U 127, and the composited luma with
// green 80 shifted by 8.
#pragma once

#include <cstdint>

namespace zav::pixel {

// Matrix numbers of the pickers: 601 selects BT.601, every other number BT.709.
enum class yuv_matrix : std::uint8_t { bt601, bt709 };

inline yuv_matrix matrix_from_number(std::int32_t matrix) {
  return matrix == 601 ? yuv_matrix::bt601 : yuv_matrix::bt709;
}

// Order of the colour bytes of a 4-byte pixel: B, G, R, A or R, G, B, A.
enum class rgb_order : std::uint8_t { bgr, rgb };

// YUV to RGB in 6 fractional bits.
struct yuv_to_rgb_coefficients {
  std::int32_t cr, cgv, cgu, cb;
};

constexpr yuv_to_rgb_coefficients yuv_to_rgb_set(yuv_matrix m) {
  return m == yuv_matrix::bt601 ? yuv_to_rgb_coefficients{102, 52, 25, 128}
                                : yuv_to_rgb_coefficients{115, 34, 14, 128};
}

// Below 0 gives 0, above 254 gives 255.
constexpr std::uint8_t clamp_channel(std::int32_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 254 ? 255 : v);
}

struct rgb_pixel {
  std::uint8_t r, g, b;
};

constexpr rgb_pixel yuv_to_rgb(std::int32_t y_byte, std::int32_t u_byte, std::int32_t v_byte,
                               yuv_matrix m) {
  const yuv_to_rgb_coefficients c = yuv_to_rgb_set(m);
  const std::int32_t y = 74 * y_byte - 1192;
  const std::int32_t u = u_byte - 128;
  const std::int32_t v = v_byte - 128;
  return {clamp_channel((y + c.cr * v) >> 6), clamp_channel((y - c.cgv * v - c.cgu * u) >> 6),
          clamp_channel((y + c.cb * u) >> 6)};
}

// YUV to 24-bit BGR in 8 fractional bits, from the raw bytes (the offsets are in the constants,
// which are the format's own: black gives 1, 0, 1 under BT.709).
constexpr rgb_pixel yuv_to_rgb24(std::int32_t y, std::int32_t u, std::int32_t v, yuv_matrix m) {
  if (m == yuv_matrix::bt601) {
    return {clamp_channel((298 * y + 409 * v - 56865) >> 8),
            clamp_channel((298 * y - 99 * u - 207 * v + 34680) >> 8),
            clamp_channel((298 * y + 517 * u - 70635) >> 8)};
  }
  return {clamp_channel((298 * y + 459 * v - 63240) >> 8),
          clamp_channel((298 * y - 54 * u - 136 * v + 19635) >> 8),
          clamp_channel((299 * y + 541 * u - 73695) >> 8)};
}

// RGB to YUV: luma in 7 fractional bits, chroma in 8, offsets folded into the rounding constants.
struct rgb_to_yuv_coefficients {
  std::int32_t yr, yg, yb;  // luma
  std::int32_t ub, ug, ur;  // U of the left pixel
  std::int32_t vr, vg, vb;  // V of the right pixel
};

constexpr rgb_to_yuv_coefficients rgb_to_yuv_set(yuv_matrix m) {
  return m == yuv_matrix::bt601 ? rgb_to_yuv_coefficients{33, 64, 13, 112, -75, -38, 112, -94, -18}
                                : rgb_to_yuv_coefficients{23, 79, 8, 112, -87, -26, 112, -102, -10};
}

constexpr std::uint8_t rgb_luma(std::int32_t r, std::int32_t g, std::int32_t b, yuv_matrix m) {
  const rgb_to_yuv_coefficients c = rgb_to_yuv_set(m);
  return static_cast<std::uint8_t>((c.yr * r + c.yg * g + c.yb * b + 2048) >> 7);
}
constexpr std::uint8_t rgb_chroma_u(std::int32_t r, std::int32_t g, std::int32_t b,
                                    yuv_matrix m) {
  const rgb_to_yuv_coefficients c = rgb_to_yuv_set(m);
  return static_cast<std::uint8_t>((c.ub * b + c.ug * g + c.ur * r + 32768) >> 8);
}
constexpr std::uint8_t rgb_chroma_v(std::int32_t r, std::int32_t g, std::int32_t b,
                                    yuv_matrix m) {
  const rgb_to_yuv_coefficients c = rgb_to_yuv_set(m);
  return static_cast<std::uint8_t>((c.vr * r + c.vg * g + c.vb * b + 32768) >> 8);
}

// BT.709 with the colour scaled by alpha (composited on black); green 80 in the luma.
constexpr std::uint8_t premul_luma(std::int32_t r, std::int32_t g, std::int32_t b,
                                   std::int32_t a) {
  return static_cast<std::uint8_t>(((((23 * r + 80 * g + 8 * b) * a) >> 8) + 2048) >> 7);
}
constexpr std::uint8_t premul_chroma_u(std::int32_t r, std::int32_t g, std::int32_t b,
                                       std::int32_t a) {
  return static_cast<std::uint8_t>(((((112 * b - 87 * g - 26 * r) * a) >> 8) + 32768) >> 8);
}
constexpr std::uint8_t premul_chroma_v(std::int32_t r, std::int32_t g, std::int32_t b,
                                       std::int32_t a) {
  return static_cast<std::uint8_t>(((((112 * r - 102 * g - 10 * b) * a) >> 8) + 32768) >> 8);
}

// 24-bit BGR, BT.709, luma in 8 fractional bits without rounding.
constexpr std::uint8_t bgr24_luma(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b) >> 8) + 16);
}
constexpr std::uint8_t bgr24_chroma_u(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(((112 * b - 87 * g - 26 * r) >> 8) + 128);
}
constexpr std::uint8_t bgr24_chroma_v(std::int32_t r, std::int32_t g, std::int32_t b) {
  return static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b) >> 8) + 128);
}

}  // namespace zav::pixel
