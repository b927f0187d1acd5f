// P216 to UYVY, RGBA (BT.2020) and P016.
#include "pixel/p216.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;
using entry = void (*)(const uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t,
                       int32_t, int32_t);

// Compares each vector entry with its scalar twin over the harness sweep, for UYVY (2 output bytes
// per pixel) and BT.2020 RGBA (4). Both read a 16-bit Y plane and a 16-bit interleaved UV plane.
TEST(p216, vector_conversions_match_scalar_twins) {
  const plane_layout p16 = plane_layout::packed("p16", 2);
  const std::tuple<entry, entry, int> conversions[] = {
      {px::convert_p216_to_uyvy, px::scalar::convert_p216_to_uyvy, 2},
      {px::convert_p216_to_rgba_bt2020, px::scalar::convert_p216_to_rgba_bt2020, 4}};
  for (const auto& [vector, scalar, out_bytes] : conversions) {
    conversion_check c;
    c.sources = {p16, p16};
    c.destinations = {plane_layout::packed("out", out_bytes)};
    // Adapts an entry to the harness: source 0 is Y, source 1 is UV.
    auto call = [](entry f) {
      return [f](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        f(s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], w, h);
      };
    };
    c.under_test = call(vector);
    c.reference = call(scalar);
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
    EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
  }
}

TEST(p216, uyvy_takes_high_bytes_pixel_by_pixel) {
  // Y 0x1000, 0xEB00, 0x10FF; U,V 0x8000, 0x8000, 0x2000 (width 3: the third pixel gets a U).
  const bytes y{0x00, 0x10, 0x00, 0xEB, 0xFF, 0x10}, uv{0x00, 0x80, 0x00, 0x80, 0x00, 0x20};
  bytes out(8, 0xEE);
  // Samples are little-endian, so each output byte is the odd-indexed source byte, and Y 0x10FF
  // becomes 0x10 by truncation. Width 3 writes 6 bytes, with U and Y for the unpaired third pixel,
  // so the bytes past the stride keep 0xEE.
  px::convert_p216_to_uyvy(y.data(), 6, uv.data(), 6, out.data(), 6, 3, 1);
  EXPECT_EQ((bytes{0x80, 0x10, 0x80, 0xEB, 0x20, 0x10, 0xEE, 0xEE}), out);
}

TEST(p216, rgba_bt2020_known_answers) {
  struct case_t {
    uint8_t y0, y1, u, v;
    bytes rgba;
  } cases[] = {
      {16, 235, 128, 128, {0, 0, 0, 255, 253, 253, 253, 255}},
      {255, 0, 255, 255, {255, 169, 255, 255, 193, 0, 253, 255}},
      {128, 128, 0, 0, {0, 237, 0, 255, 0, 237, 0, 255}},
  };
  for (const auto& c : cases) {
    // The high bytes come from the case and the low bytes vary from sample to sample. The expected
    // bytes cover both pixels with alpha 255; for example, Y 16 and 235 at neutral chroma give 0
    // and 253.
    const bytes y{0x7F, c.y0, 0x01, c.y1}, uv{0xFF, c.u, 0x00, c.v};
    bytes out(8);
    px::convert_p216_to_rgba_bt2020(y.data(), 4, uv.data(), 4, out.data(), 8, 2, 1);
    EXPECT_EQ(c.rgba, out);
  }
  const bytes y(10, 0x40), uv(10, 0x80);  // width 5: 4 pixels
  bytes out(24, 0xEE);
  // Width 5 converts only the two whole pairs. The fifth pixel's bytes 16..19 keep 0xEE, while
  // byte 15, the fourth pixel's alpha, is written.
  px::convert_p216_to_rgba_bt2020(y.data(), 10, uv.data(), 10, out.data(), 20, 5, 1);
  EXPECT_EQ(bytes(4, 0xEE), bytes(out.begin() + 16, out.begin() + 20));
  EXPECT_EQ(255, out[15]);
}

TEST(p216, p016_keeps_even_chroma_rows) {
  bytes y(16), uv(16);
  for (int i = 0; i < 16; ++i) y[i] = uint8_t(i), uv[i] = uint8_t(100 + i);
  bytes dy(16), duv(12, 0xEE);
  // Width 2 and height 4 give four 4-byte chroma rows. P016 keeps rows 0 and 2 ({100..103} and
  // {108..111}), writes only two rows, and copies luma unchanged.
  px::convert_p216_to_p016(y.data(), 4, uv.data(), 4, dy.data(), 4, duv.data(), 4, 2, 4);
  EXPECT_EQ(y, dy);
  EXPECT_EQ((bytes{100, 101, 102, 103, 108, 109, 110, 111, 0xEE, 0xEE, 0xEE, 0xEE}), duv);
}

}  // namespace
