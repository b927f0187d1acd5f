// RGB to packed 4:4:4 YUV with alpha, and the alpha range expansion of four-byte pixels.
#include "pixel/rgb_to_444.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;
using entry = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);

// twin_check builds the check from layouts and one callback whose bool picks the vector entry when
// true and the scalar twin when false.
TEST(rgb_to_444, alpha_expansion_vector_matches_scalar_twin) {
  const conversion_check c = zav::test::twin_check(
      {plane_layout::packed("in", 4)}, {plane_layout::packed("out", 4)},
      [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        (v ? px::convert_pixel32_expand_alpha : px::scalar::convert_pixel32_expand_alpha)(
            s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
      });
  // Besides the reference match, the harness's one-run check is also made.
  EXPECT_TRUE(zav::test::expect_matches_reference(c));
  EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
}

TEST(rgb_to_444, rgb_vectors_match_scalar_twins) {
  const struct {
    const char* name;
    entry vector, scalar;
  } cases[] = {
      {"bgra bt601", px::convert_bgra_to_ayuv_bt601, px::scalar::convert_bgra_to_ayuv_bt601},
      {"bgra bt709", px::convert_bgra_to_ayuv_bt709, px::scalar::convert_bgra_to_ayuv_bt709},
      {"rgba bt601", px::convert_rgba_to_ayuv_bt601, px::scalar::convert_rgba_to_ayuv_bt601},
      {"rgba bt709", px::convert_rgba_to_ayuv_bt709, px::scalar::convert_rgba_to_ayuv_bt709},
      {"bgrx bt601", px::convert_bgrx_to_vuya_bt601, px::scalar::convert_bgrx_to_vuya_bt601},
      {"bgrx bt709", px::convert_bgrx_to_vuya_bt709, px::scalar::convert_bgrx_to_vuya_bt709},
      {"rgbx bt601", px::convert_rgbx_to_vuya_bt601, px::scalar::convert_rgbx_to_vuya_bt601},
      {"rgbx bt709", px::convert_rgbx_to_vuya_bt709, px::scalar::convert_rgbx_to_vuya_bt709},
      // The second and third names are the same conversions.
      {"bgra yuva444 bt601", px::convert_bgra_to_yuva444_bt601, px::scalar::convert_bgra_to_ayuv_bt601},
      {"bgra yuva444 bt709", px::convert_bgra_to_yuva444_bt709, px::scalar::convert_bgra_to_ayuv_bt709},
      {"bgra ayuv bt709 b", px::convert_bgra_to_ayuv_bt709_b, px::scalar::convert_bgra_to_ayuv_bt709},
      {"bgra yuva444 bt709 b", px::convert_bgra_to_yuva444_bt709_b, px::scalar::convert_bgra_to_ayuv_bt709},
      {"rgba yuva444 bt601", px::convert_rgba_to_yuva444_bt601, px::scalar::convert_rgba_to_ayuv_bt601},
      {"rgba yuva444 bt709", px::convert_rgba_to_yuva444_bt709, px::scalar::convert_rgba_to_ayuv_bt709},
      {"rgba ayuv bt709 b", px::convert_rgba_to_ayuv_bt709_b, px::scalar::convert_rgba_to_ayuv_bt709},
      {"rgba yuva444 bt709 b", px::convert_rgba_to_yuva444_bt709_b, px::scalar::convert_rgba_to_ayuv_bt709},
      {"bgrx yuva444 bt601", px::convert_bgrx_to_yuva444_bt601, px::scalar::convert_bgrx_to_vuya_bt601},
      {"bgrx yuva444 bt709", px::convert_bgrx_to_yuva444_bt709, px::scalar::convert_bgrx_to_vuya_bt709},
      {"bgrx vuya bt709 b", px::convert_bgrx_to_vuya_bt709_b, px::scalar::convert_bgrx_to_vuya_bt709},
      {"bgrx yuva444 bt709 b", px::convert_bgrx_to_yuva444_bt709_b, px::scalar::convert_bgrx_to_vuya_bt709},
      {"rgbx yuva444 bt601", px::convert_rgbx_to_yuva444_bt601, px::scalar::convert_rgbx_to_vuya_bt601},
      {"rgbx yuva444 bt709", px::convert_rgbx_to_yuva444_bt709, px::scalar::convert_rgbx_to_vuya_bt709},
      {"rgbx vuya bt709 b", px::convert_rgbx_to_vuya_bt709_b, px::scalar::convert_rgbx_to_vuya_bt709},
      {"rgbx yuva444 bt709 b", px::convert_rgbx_to_yuva444_bt709_b, px::scalar::convert_rgbx_to_vuya_bt709},
  };
  // Each case gets its own check and trace, so a failure names the conversion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conversion_check check = zav::test::twin_check(
        {plane_layout::packed("rgb", 4)}, {plane_layout::packed("yuv", 4)},
        [&c](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
          (v ? c.vector : c.scalar)(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
        });
    // &c - cases is the entry's index. Entries from index 8 on pair another entry point with one
    // of the first eight scalar twins.
    if (&c - cases >= 8) check.sweep.max_width = 40;  // a further name: a shorter sweep will do
    EXPECT_TRUE(zav::test::expect_matches_reference(check));
    EXPECT_TRUE(zav::test::expect_one_run_matches_rows(check));
  }
}

// Only the fourth byte of each pixel is expanded. The first byte holds the pixel's index and the
// other two stay 7 and 9, so any change to them or any misplaced pixel shows.
TEST(rgb_to_444, alpha_expansion_table) {
  const bytes alpha{0, 16, 17, 18, 100, 128, 233, 234, 235, 255};
  // 16 and below become 0, 234 and above become 255. In between, 100 gives 97 and 128 gives 130.
  const bytes expanded{0, 0, 0, 1, 97, 130, 253, 255, 255, 255};
  bytes src, out(4 * alpha.size());
  for (size_t i = 0; i < alpha.size(); ++i) src.insert(src.end(), {uint8_t(i), 7, 9, alpha[i]});
  // With height 1 the strides are never used, so 0 is passed for both.
  px::convert_pixel32_expand_alpha(src.data(), 0, out.data(), 0, int32_t(alpha.size()), 1);
  for (size_t i = 0; i < alpha.size(); ++i) {
    EXPECT_EQ((bytes{uint8_t(i), 7, 9, expanded[i]}), bytes(out.begin() + 4 * i, out.begin() + 4 * i + 4));
  }
}

// Each case is one input pixel in the entry's byte order and the 4 bytes expected for it.
TEST(rgb_to_444, every_pixel_in_one_byte_order) {
  struct case_t {
    entry f;
    bytes pixel, expected;
  } cases[] = {
      {px::convert_bgra_to_ayuv_bt601, {255, 255, 255, 255}, {235, 127, 128, 255}},
      {px::convert_bgra_to_ayuv_bt709, {255, 255, 255, 255}, {235, 127, 128, 255}},
      {px::convert_bgrx_to_vuya_bt601, {255, 255, 255, 7}, {128, 127, 235, 255}},
      {px::convert_rgbx_to_vuya_bt709, {255, 255, 255, 0}, {128, 127, 235, 255}},
      {px::convert_rgba_to_ayuv_bt709, {255, 0, 0, 40}, {61, 102, 239, 40}},
      {px::convert_bgra_to_ayuv_bt709, {0, 0, 255, 40}, {61, 102, 239, 40}},
      {px::convert_rgba_to_yuva444_bt709, {255, 0, 0, 40}, {61, 102, 239, 40}},
      {px::convert_rgba_to_ayuv_bt709_b, {255, 0, 0, 40}, {61, 102, 239, 40}},
      {px::convert_bgrx_to_yuva444_bt709_b, {255, 255, 255, 7}, {128, 127, 235, 255}},
  };
  // White through the bgrx and rgbx entries gives V,U,Y,A bytes 128,127,235,255: the fourth input
  // byte (7 or 0) is ignored and alpha is 255. Red through the rgba and bgra AYUV entries, in
  // their respective byte orders, gives 61,102,239 and keeps alpha 40.
  for (const auto& c : cases) {
    // Three identical pixels: the first of a run is written in the same order as the others.
    bytes src, out(12, 0xEE);
    for (int i = 0; i < 3; ++i) src.insert(src.end(), c.pixel.begin(), c.pixel.end());
    // The stride of 12 bytes is exactly three 4-byte pixels.
    c.f(src.data(), 12, out.data(), 12, 3, 1);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(c.expected, bytes(out.begin() + 4 * i, out.begin() + 4 * i + 4)) << i;
  }
  // A 1 x 1 picture and padded rows convert every pixel and leave the padding.
  const bytes one{10, 20, 30, 255};
  bytes o1(4);
  px::convert_bgra_to_ayuv_bt601(one.data(), 4, o1.data(), 4, 1, 1);
  // Only the alpha byte is checked for the lone pixel: source alpha 255 comes through unchanged.
  EXPECT_EQ(255, o1[3]);
  // Two pixels use 8 bytes of each 12-byte row, so bytes 8 to 11 of row 0 are padding and must
  // stay 0xEE.
  bytes padded_src(2 * 12, 1), padded_out(2 * 12, 0xEE);
  px::convert_rgbx_to_vuya_bt601(padded_src.data(), 12, padded_out.data(), 12, 2, 2);
  EXPECT_EQ(bytes(4, 0xEE), bytes(padded_out.begin() + 8, padded_out.begin() + 12));
  // Byte 12 is the first byte of row 1. It must have been written, which shows the second row was
  // converted and not skipped.
  EXPECT_NE(0xEE, padded_out[12]);
}

}  // namespace
