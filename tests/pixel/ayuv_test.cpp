// AYUV and VUYA to UYVY with alpha plane and to PA16, with the all-opaque flag.
#include "pixel/ayuv.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;

using uyva_entry = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*, int32_t,
                            int32_t, int32_t, bool*);

// Each AYUV and VUYA conversion that also fills a separate alpha plane is compared with its
// px::scalar twin by both harness checks, over one shared source layout of 4 bytes per pixel.
TEST(ayuv, vector_conversions_match_scalar_twins) {
  const plane_layout packed444 = plane_layout::packed("ayuv", 4);
  const std::pair<uyva_entry, uyva_entry> uyva[] = {
      {px::convert_ayuv_to_uyva, px::scalar::convert_ayuv_to_uyva},
      {px::convert_vuya_to_uyva, px::scalar::convert_vuya_to_uyva}};
  for (const auto& [vector, scalar] : uyva) {
    conversion_check c;
    c.sources = {packed444};
    c.destinations = {plane_layout::packed("uyvy", 2), plane_layout::packed("alpha", 1)};
    // Adapts a conversion's flat pointer-and-stride signature to the harness callback; the
    // all-opaque flag goes to a local that is never read, so only the written planes are compared
    // here and the flag is tested further down.
    auto call = [](uyva_entry f) {
      return [f](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        bool opaque = false;
        f(s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1], d.stride[1], w, h, &opaque);
      };
    };
    // Both sides go through the same adapter, so the only difference between the two runs is which
    // function converts.
    c.under_test = call(vector);
    c.reference = call(scalar);
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
    EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
  }
  // The PA16 conversion writes three destination planes of 2 bytes per pixel, passed in the order
  // Y, UV, alpha.
  conversion_check c;
  c.sources = {packed444};
  const plane_layout p16 = plane_layout::packed("p16", 2);
  c.destinations = {p16, p16, p16};
  c.under_test = [](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    px::convert_ayuv_to_pa16(s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1],
                             d.stride[1], d.data[2], d.stride[2], w, h);
  };
  c.reference = [](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    px::scalar::convert_ayuv_to_pa16(s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1],
                                     d.stride[1], d.data[2], d.stride[2], w, h);
  };
  // Only the reference comparison is made for PA16; the one-run-against-rows check runs for the
  // UYVY-plus-alpha pairs alone.
  EXPECT_TRUE(zav::test::expect_matches_reference(c));
}

// The four conversions that write UYVY alone, either dropping alpha or (the _premul ones) applying
// it, get the same two harness checks against their scalar twins.
TEST(ayuv, alpha_dropped_or_applied_vector_matches_scalar) {
  using entry = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
  const std::pair<entry, entry> conversions[] = {
      {px::convert_ayuv_to_uyvy, px::scalar::convert_ayuv_to_uyvy},
      {px::convert_vuya_to_uyvy, px::scalar::convert_vuya_to_uyvy},
      {px::convert_ayuv_to_uyvy_premul, px::scalar::convert_ayuv_to_uyvy_premul},
      {px::convert_vuya_to_uyvy_premul, px::scalar::convert_vuya_to_uyvy_premul}};
  for (const auto& [vector, scalar] : conversions) {
    conversion_check c;
    c.sources = {plane_layout::packed("ayuv", 4)};
    c.destinations = {plane_layout::packed("uyvy", 2)};
    auto call = [](entry f) {
      return [f](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        f(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
      };
    };
    c.under_test = call(vector);
    c.reference = call(scalar);
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
    EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
  }
}

// Two pixels at width 2 and height 1, source stride 8 and destination stride 4; the VUYA source is
// the AYUV one with bytes 0 and 2 of each pixel swapped, so each AYUV call and its VUYA call must
// give the same bytes.
TEST(ayuv, alpha_dropped_or_applied_known_answers) {
  const bytes ayuv{235, 240, 16, 128, 100, 0, 0, 64};
  const bytes vuya{16, 240, 235, 128, 0, 0, 100, 64};
  bytes out(4);
  px::convert_ayuv_to_uyvy_premul(ayuv.data(), 8, out.data(), 4, 2, 1);
  EXPECT_EQ((bytes{184, 126, 99, 37}), out);
  px::convert_vuya_to_uyvy_premul(vuya.data(), 8, out.data(), 4, 2, 1);
  EXPECT_EQ((bytes{184, 126, 99, 37}), out);
  // Without alpha applied, bytes 1 and 2 of the first pixel fill output bytes 0 and 2, and byte 0
  // of each pixel fills output bytes 1 and 3; the second pixel's bytes 1 and 2 leave no trace.
  px::convert_ayuv_to_uyvy(ayuv.data(), 8, out.data(), 4, 2, 1);
  EXPECT_EQ((bytes{240, 235, 16, 100}), out);
  px::convert_vuya_to_uyvy(vuya.data(), 8, out.data(), 4, 2, 1);
  EXPECT_EQ((bytes{240, 235, 16, 100}), out);

  // Alpha 0: Y 200 -> 16, Y 10 -> 15, U 0 -> 127, V 255 -> 128.
  const bytes clear{200, 0, 255, 0, 10, 9, 9, 0};
  px::convert_ayuv_to_uyvy_premul(clear.data(), 8, out.data(), 4, 2, 1);
  EXPECT_EQ((bytes{127, 16, 128, 15}), out);
}

// The two pixels carry different bytes 1 and 2, and only the first pixel's reach the UYVY output,
// while the alpha plane takes byte 3 of each pixel; a null flag pointer is passed and must be
// accepted.
TEST(ayuv, even_pixel_chroma_and_every_alpha) {
  const bytes ayuv{100, 90, 240, 255, 110, 10, 20, 128};
  const bytes vuya{240, 90, 100, 255, 20, 10, 110, 128};
  for (const auto& [src, f] : {std::pair<bytes, uyva_entry>{ayuv, px::convert_ayuv_to_uyva},
                               std::pair<bytes, uyva_entry>{vuya, px::convert_vuya_to_uyva}}) {
    bytes uyvy(4), alpha(2);
    f(src.data(), 8, uyvy.data(), 4, alpha.data(), 2, 2, 1, nullptr);
    EXPECT_EQ((bytes{90, 100, 240, 110}), uyvy);
    EXPECT_EQ((bytes{255, 128}), alpha);
  }
  // PA16 output is little-endian 16-bit words: luma and chroma put the 8-bit value in the high
  // byte over a zero low byte (235 becomes 0xEB00), while alpha repeats the byte in both halves
  // (255 becomes 0xFFFF, 1 becomes 0x0101).
  const bytes pa{235, 128, 128, 255, 16, 0, 0, 1};
  bytes y(4), uv(4), a(4);
  // Starting from true shows that the call writes false for the alpha of 1, rather than leaving
  // the flag as it was.
  bool opaque = true;
  px::convert_ayuv_to_pa16(pa.data(), 8, y.data(), 4, uv.data(), 4, a.data(), 4, 2, 1, &opaque);
  EXPECT_EQ((bytes{0x00, 0xEB, 0x00, 0x10}), y);
  EXPECT_EQ((bytes{0x00, 0x80, 0x00, 0x80}), uv);
  EXPECT_EQ((bytes{0xFF, 0xFF, 0x01, 0x01}), a);
  EXPECT_FALSE(opaque);
}

TEST(ayuv, all_opaque_flag_is_the_and_over_every_row) {
  // 70 x 3 pixels (vector steps and tails), opaque, then one alpha of 254 anywhere.
  const int32_t w = 70, h = 3;
  // A fixed seed keeps the random source bytes, and so any failure, the same on every run.
  std::mt19937_64 rng(5);
  bytes src(4 * w * h);
  for (auto& b : src) b = uint8_t(rng());
  // Byte 3 of every 4-byte source pixel is set to 255 so all three conversions start from a fully
  // opaque picture.
  for (int32_t i = 0; i < w * h; ++i) src[4 * i + 3] = 255;
  // The alpha plane has 16 spare bytes because flags(w + 1) needs 2 x 71 + 70 = 212 bytes for
  // three rows at stride 71, more than the 210 of a tight picture.
  bytes uyvy(2 * w * h), alpha(w * h + 16), y(2 * w * h), uv(2 * w * h), a(2 * w * h);
  auto flags = [&](int32_t alpha_stride) {
    // The flags start false, so a true result must have been written by the conversion.
    bool f[3] = {false, false, false};
    px::convert_ayuv_to_uyva(src.data(), 4 * w, uyvy.data(), 2 * w, alpha.data(), alpha_stride, w, h, &f[0]);
    px::convert_vuya_to_uyva(src.data(), 4 * w, uyvy.data(), 2 * w, alpha.data(), alpha_stride, w, h, &f[1]);
    px::convert_ayuv_to_pa16(src.data(), 4 * w, y.data(), 2 * w, uv.data(), 2 * w, a.data(), 2 * w, w, h, &f[2]);
    return std::vector<bool>(f, f + 3);
  };
  EXPECT_EQ(std::vector<bool>(3, true), flags(w));
  // One pixel at a time becomes 254: the first pixel, one inside the first row, the last of the
  // first row, one inside the second row and the last of the picture.
  for (int32_t pixel : {0, 31, 69, 70 + 33, 3 * 70 - 1}) {
    SCOPED_TRACE(pixel);
    src[4 * pixel + 3] = 254;
    EXPECT_EQ(std::vector<bool>(3, false), flags(w));      // one run
    EXPECT_EQ(std::vector<bool>(3, false), flags(w + 1));  // row by row
    // Restored to 255 so each pass of the loop has exactly one non-opaque pixel.
    src[4 * pixel + 3] = 255;
  }
  // Height 0: the flag starts false and must come back true, and neither the 4-byte UYVY region
  // nor the alpha bytes after it may be touched.
  bool empty = false;
  bytes untouched(8, 0xEE);
  px::convert_ayuv_to_uyva(src.data(), 8, untouched.data(), 4, untouched.data() + 4, 2, 2, 0, &empty);
  EXPECT_TRUE(empty);
  EXPECT_EQ(bytes(8, 0xEE), untouched);
}

}  // namespace
