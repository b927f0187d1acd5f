/*
 * Checks the RGB-to-UYVY family, in which each pair of source pixels becomes one U, Y, V, Y unit
 * and some formats also write an alpha plane and an opaque flag. Known answers go through
 * convert_pair, which builds a two-pixel source in the byte layout a format expects. The other
 * tests settle which pixels count towards the opaque flag and how packed rows pair pixels across
 * row ends. They also check that every format from every_format, and every SIMD target, agrees
 * with the scalar path.
 */
#include "pixel/rgb_yuv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/pixel_harness.h"
#include "support/simd_check.h"

namespace {

using zav::pixel::rgb_order;
using zav::pixel::rgb_to_uyvy_format;
using zav::pixel::rgb_to_uyvy_mode;
using zav::pixel::yuv_matrix;
using zav::test::plane_layout;
using zav::test::plane_set;

// Every known-answer case runs under both matrices and both byte orders.
constexpr yuv_matrix both_matrices[] = {yuv_matrix::bt601, yuv_matrix::bt709};
constexpr rgb_order both_orders[] = {rgb_order::bgr, rgb_order::rgb};

// One test pixel in memory order B, G, R, A; convert_pair reorders or trims it to suit the format.
struct bgra {
  uint8_t b, g, r, a;
};

// One pixel pair through a member of the family: the four UYVY bytes.
std::vector<uint8_t> convert_pair(rgb_to_uyvy_format f, bgra p0, bgra p1) {
  uint8_t src[8] = {p0.b, p0.g, p0.r, p0.a, p1.b, p1.g, p1.r, p1.a};
  // For rgb order the first and third bytes of each pixel swap, so red comes first.
  if (f.order == rgb_order::rgb) {
    std::swap(src[0], src[2]);
    std::swap(src[4], src[6]);
  }
  // For 24-bit BGR the second pixel's colour bytes slide down over the first pixel's fourth byte,
  // giving two 3-byte pixels in bytes 0 to 5.
  if (f.mode == rgb_to_uyvy_mode::bgr24) std::memmove(src + 3, src + 4, 3);
  // A byte the call leaves unwritten keeps 0x11 and so shows up in the comparisons.
  std::vector<uint8_t> uyvy(4, 0x11);
  uint8_t alpha[2] = {0x11, 0x11};
  // Source stride 8, UYVY stride 4, alpha stride 2, width 2, height 1 and no opaque flag.
  zav::pixel::convert_rgb_to_uyvy(f, src, 8, uyvy.data(), 4, alpha, 2, 2, 1, nullptr);
  // With an alpha plane, the fourth byte of each pixel is copied there unchanged, in either byte
  // order.
  if (f.alpha_plane) {
    EXPECT_EQ(p0.a, alpha[0]);
    EXPECT_EQ(p1.a, alpha[1]);
  }
  return uyvy;
}

TEST(rgb_to_uyvy, known_answers) {
  const bgra white{255, 255, 255, 255}, black{0, 0, 0, 255}, blue{255, 0, 0, 255},
      red{0, 0, 255, 255};
  using v = std::vector<uint8_t>;
  for (yuv_matrix m : both_matrices) {
    for (rgb_order o : both_orders) {
      for (bool alpha : {false, true}) {
        const rgb_to_uyvy_format f{m, o, rgb_to_uyvy_mode::straight, alpha};
        // In both matrices white gives luma 235 with U 127 and V 128, and black gives luma 16 with
        // both chroma bytes at 128.
        EXPECT_EQ((v{127, 235, 128, 235}), convert_pair(f, white, white));
        EXPECT_EQ((v{128, 16, 128, 16}), convert_pair(f, black, black));
        // The fourth byte does not change the colour.
        EXPECT_EQ(convert_pair(f, {10, 200, 30, 0}, {90, 80, 70, 255}),
                  convert_pair(f, {10, 200, 30, 255}, {90, 80, 70, 3}));
      }
    }
  }
  const rgb_to_uyvy_format bt709{yuv_matrix::bt709, rgb_order::bgr, rgb_to_uyvy_mode::straight,
                                 false};
  // U from the left pixel alone, V from the right pixel alone.
  EXPECT_EQ(239, convert_pair(bt709, blue, red)[0]);
  EXPECT_EQ(239, convert_pair(bt709, blue, red)[2]);
  // With the pair reversed, U follows red (102) and V follows blue (118), so each chroma byte
  // comes from one pixel of the pair, not from an average of both.
  EXPECT_EQ(102, convert_pair(bt709, red, blue)[0]);
  EXPECT_EQ(118, convert_pair(bt709, red, blue)[2]);

  // 24-bit BGR is tested only with BT.709 and bgr order, and gives the same black and white as the
  // 4-byte layout.
  const rgb_to_uyvy_format bgr24{yuv_matrix::bt709, rgb_order::bgr, rgb_to_uyvy_mode::bgr24,
                                 false};
  EXPECT_EQ((v{127, 235, 128, 235}), convert_pair(bgr24, white, white));
  EXPECT_EQ((v{128, 16, 128, 16}), convert_pair(bgr24, black, black));

  for (rgb_order o : both_orders) {
    // Here a fourth byte of 0 makes a pixel convert as black whatever its colour bytes, even
    // beside opaque white. Opaque white gives luma 236, against 235 in the straight mode, while
    // blue and red keep the straight chroma of 239.
    const rgb_to_uyvy_format premul{yuv_matrix::bt709, o, rgb_to_uyvy_mode::premul, false};
    EXPECT_EQ((v{127, 236, 128, 236}), convert_pair(premul, white, white));
    EXPECT_EQ((v{128, 16, 128, 16}), convert_pair(premul, {255, 255, 255, 0}, {9, 99, 199, 0}));
    EXPECT_EQ(16, convert_pair(premul, {255, 255, 255, 0}, white)[1]);
    EXPECT_EQ(239, convert_pair(premul, blue, red)[0]);
    EXPECT_EQ(239, convert_pair(premul, blue, red)[2]);
  }
}

TEST(rgb_to_uyvy, opaque_flag_covers_every_converted_pixel_and_only_those) {
  // Rows are 40 pixels apart but only 33 wide; UYVY rows take 80 bytes and alpha rows 40.
  constexpr int32_t width = 33, height = 3, stride = 4 * 40;
  std::vector<uint8_t> src(stride * height, 255), uyvy(2 * 40 * height, 0x11),
      alpha(40 * height, 0x11);
  const auto convert = [&](int32_t w, int32_t h, int32_t src_stride, int32_t uyvy_stride,
                           int32_t alpha_stride) {
    // The flag starts false, so a true result means the call itself set it.
    bool flag = false;
    zav::pixel::convert_bgra_to_uyva_bt709(src.data(), src_stride, uyvy.data(), uyvy_stride,
                                           alpha.data(), alpha_stride, w, h, &flag);
    return flag;
  };
  // Padded rows: the 33rd pixel of a row is not converted, so its alpha does not count.
  src[2 * stride + 4 * 32 + 3] = 0;
  // Only 16 pairs (32 pixels) are converted per row, so the alpha of 0 in pixel 32 of row 2 leaves
  // the flag true, and that pixel's alpha and UYVY bytes keep 0x11.
  EXPECT_TRUE(convert(width, height, stride, 2 * 40, 40));
  EXPECT_EQ(0x11, alpha[2 * 40 + 32]);
  EXPECT_EQ(0x11, uyvy[2 * 2 * 40 + 64]);
  // One byte of 254 in a converted pixel clears the flag, and later rows are still converted.
  src[stride + 4 * 5 + 3] = 254;
  EXPECT_FALSE(convert(width, height, stride, 2 * 40, 40));
  // The 254 reaches the alpha plane, and row 2 is still written up to its last converted pixel,
  // 31.
  EXPECT_EQ(254, alpha[40 + 5]);
  EXPECT_EQ(255, alpha[2 * 40 + 31]);
  // 1 x 1 and height 0: nothing converted, flag true.
  std::fill(alpha.begin(), alpha.end(), 0x11);
  // Width 1 holds no whole pair, and zero or negative heights hold no rows; each leaves the flag
  // true and the alpha plane untouched.
  EXPECT_TRUE(convert(1, 1, 4, 2, 1));
  EXPECT_TRUE(convert(33, 0, stride, 2 * 40, 40));
  EXPECT_TRUE(convert(33, -3, stride, 2 * 40, 40));
  EXPECT_EQ(std::vector<uint8_t>(alpha.size(), 0x11), alpha);
  // A null flag is allowed.
  zav::pixel::convert_bgra_to_uyva_bt709_b(src.data(), stride, uyvy.data(), 80, alpha.data(), 40,
                                           width, height, nullptr);
  // The source still carries the 254 in row 1, so the alpha plane shows the _b entry converted
  // that row.
  EXPECT_EQ(254, alpha[40 + 5]);
}

TEST(rgb_to_uyvy, packed_rows_pair_across_row_ends) {
  // Width 3, height 2, packed: one run of 6 pixels, pixel 2 of row 0 pairs with pixel 0 of row 1.
  std::mt19937_64 rng(5);
  const auto src = zav::test::random_bytes(4 * 6, rng);
  std::vector<uint8_t> uyvy(12, 0x11);
  // Strides equal the row sizes (12 = 4 x 3 and 6 = 2 x 3), so pixels 2 and 3 form the second
  // pair, whose unit is bytes 4 to 7.
  zav::pixel::convert_rgbx_to_uyvy_bt709(src.data(), 12, uyvy.data(), 6, 3, 2);
  const uint8_t* p2 = src.data() + 8;
  const uint8_t* p3 = src.data() + 12;
  // U and the first luma come from pixel 2, the last of row 0; V and the second luma come from
  // pixel 3, the first of row 1.
  EXPECT_EQ(zav::pixel::rgb_chroma_u(p2[0], p2[1], p2[2], yuv_matrix::bt709), uyvy[4]);
  EXPECT_EQ(zav::pixel::rgb_luma(p2[0], p2[1], p2[2], yuv_matrix::bt709), uyvy[5]);
  EXPECT_EQ(zav::pixel::rgb_chroma_v(p3[0], p3[1], p3[2], yuv_matrix::bt709), uyvy[6]);
  EXPECT_EQ(zav::pixel::rgb_luma(p3[0], p3[1], p3[2], yuv_matrix::bt709), uyvy[7]);
  // The same picture with padded rows leaves each row's third pixel alone.
  std::vector<uint8_t> padded(2 * 16, 0x11);
  // Destination rows of 16 bytes exceed the 6 that 3 pixels need, so each row converts only its
  // first pair and its third pixel's bytes keep 0x11.
  zav::pixel::convert_bgr24_to_uyvy_bt709(src.data(), 12, padded.data(), 16, 3, 2);
  EXPECT_EQ(0x11, padded[4]);
  EXPECT_EQ(0x11, padded[16 + 4]);
  // Byte 3 of row 1 is the second luma of that row's pair, so it is written.
  EXPECT_NE(0x11, padded[16 + 3]);
}

// Every member of the family: straight in both matrices and orders, with and without an alpha
// plane and opaque flag; composited in both orders; 24-bit BGR.
std::vector<rgb_to_uyvy_format> every_format() {
  // Eleven formats: for each order, four straight ones across matrix and alpha plane plus one
  // composited BT.709 one, then 24-bit BGR in bgr order alone.
  std::vector<rgb_to_uyvy_format> formats;
  for (rgb_order o : both_orders) {
    for (yuv_matrix m : both_matrices)
      for (bool alpha : {false, true})
        formats.push_back({m, o, rgb_to_uyvy_mode::straight, alpha});
    formats.push_back({yuv_matrix::bt709, o, rgb_to_uyvy_mode::premul, false});
  }
  formats.push_back({yuv_matrix::bt709, rgb_order::bgr, rgb_to_uyvy_mode::bgr24, false});
  return formats;
}

TEST(rgb_to_uyvy, vector_matches_scalar_twin_over_the_harness) {
  // A one-byte plane that carries the opaque flag, so the harness compares it like any other
  // output.
  const plane_layout flag{"flag", [](int32_t) { return 1; }, [](int32_t) { return 1; }};
  for (const rgb_to_uyvy_format& f : every_format()) {
    zav::test::conversion_check check;
    check.sources = {
        plane_layout::packed("rgb", f.mode == rgb_to_uyvy_mode::bgr24 ? 3 : 4)};
    check.destinations = {plane_layout::packed("uyvy", 2)};
    if (f.alpha_plane) {
      check.destinations.push_back(plane_layout::packed("alpha", 1));
      check.destinations.push_back(flag);
    }
    // Wraps the vector entry or its scalar twin in the harness call shape, passing a flag only
    // when the format writes an alpha plane.
    const auto call = [f](auto convert) {
      return [f, convert](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        bool opaque = false;
        convert(f, s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1], d.stride[1], w, h,
                f.alpha_plane ? &opaque : nullptr);
        // Puts the flag into its one-byte plane, where the harness compares the two entries.
        if (f.alpha_plane) d.data[2][0] = opaque;
      };
    };
    check.under_test = call(zav::pixel::convert_rgb_to_uyvy);
    check.reference = call(zav::pixel::convert_rgb_to_uyvy_scalar);
    EXPECT_TRUE(zav::test::expect_matches_reference(check))
        << int(f.matrix) << int(f.order) << int(f.mode) << f.alpha_plane;
  }
}

// Opaque pictures on every target: the flag of the vector path and of the tail agree.
TEST(rgb_to_uyvy, opaque_flag_is_the_same_on_every_target) {
  std::mt19937_64 rng(9);
  for (int32_t width : {2, 31, 32, 33, 64, 66, 130}) {
    auto src = zav::test::random_bytes(4 * size_t(width), rng);
    for (int32_t i = 0; i < width; ++i) src[4 * i + 3] = 255;
    std::vector<uint8_t> uyvy(2 * width), alpha(width);
    zav::test::for_each_simd_target([&](const std::string& target) {
      // A clear of -1 leaves every alpha at 255; otherwise only pixel clear gets 254, which is set
      // back to 255 after the call.
      for (int32_t clear = -1; clear < width; ++clear) {
        if (clear >= 0) src[4 * clear + 3] = 254;
        bool flag = false;
        zav::pixel::convert_rgba_to_uyva_bt709(src.data(), 4 * width, uyvy.data(), 2 * width,
                                               alpha.data(), width, width, 1, &flag);
        // Only pixels in whole pairs are converted: width 33 gives 2 x 16 = 32, so clearing pixel
        // 32 keeps the flag true.
        const bool converted = clear < 2 * (width / 2);
        EXPECT_EQ(clear < 0 || !converted, flag) << target << " width " << width << " " << clear;
        if (clear >= 0) src[4 * clear + 3] = 255;
      }
    });
  }
}

}  // namespace
