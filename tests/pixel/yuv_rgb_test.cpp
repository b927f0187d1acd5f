/*
 * Tests the UYVY-to-RGB conversions: the general convert_uyvy_to_rgb, which takes a format of
 * matrix, byte order and alpha source; its fixed-format wrappers and matrix pickers; and the
 * 24-bit BGR and planar RGB outputs. Known-answer tables pin single pixel pairs. An exhaustive run
 * compares every (U, Y, V) triple with yuv_to_rgb on each SIMD target. Layout tests check strides,
 * odd widths and packed runs. Harness checks compare each vectorized entry point with its scalar
 * twin through expect_matches_reference.
 */
#include "pixel/yuv_rgb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/pixel_harness.h"
#include "support/simd_check.h"

namespace {

using zav::pixel::rgb_order;
using zav::pixel::uyvy_to_rgb_format;
using zav::pixel::yuv_matrix;
using zav::test::plane_layout;
using zav::test::plane_set;

// These two arrays are the loop axes, so each parameterized test covers all four matrix and
// byte-order combinations.
constexpr yuv_matrix both_matrices[] = {yuv_matrix::bt601, yuv_matrix::bt709};
constexpr rgb_order both_orders[] = {rgb_order::bgr, rgb_order::rgb};

// One pixel pair through the family, BGRA bytes of both pixels.
std::vector<uint8_t> convert_pair(yuv_matrix m, uint8_t u, uint8_t y0, uint8_t v, uint8_t y1,
                                  uint8_t a0 = 0, uint8_t a1 = 0, bool alpha_plane = false) {
  // One UYVY group: Y0 and Y1 share the U and V. A source stride of 4, width 2 and height 1 make
  // it exactly one row.
  const uint8_t uyvy[4] = {u, y0, v, y1};
  const uint8_t alpha[2] = {a0, a1};
  // The 0x11 fill makes any byte the conversion leaves unwritten show up in the returned bytes.
  std::vector<uint8_t> out(8, 0x11);
  // The alpha bytes are passed even when alpha_plane is false. The expectations below then still
  // want 255 in each fourth byte, whatever a0 and a1 hold. The output stride of 8 fits the two
  // 4-byte pixels exactly.
  zav::pixel::convert_uyvy_to_rgb({m, rgb_order::bgr, alpha_plane}, uyvy, 4, alpha, 2, out.data(),
                                  8, 2, 1);
  return out;
}

// Fixed inputs with hand-checked outputs for both matrices, plus alpha handling on one pair.
TEST(uyvy_to_rgb, known_answers) {
  struct row {
    yuv_matrix m;
    uint8_t u, y, v;
    uint8_t r, g, b;
  };
  // Each row's single Y feeds both pixels. With U = V = 128 both matrices give grey: Y 16 gives 0,
  // Y 235 gives 253, and only Y 237 reaches 255. Once the chroma moves off 128, bt601 and bt709
  // differ. For example, (102, 63, 240) gives R 255 under bt709 but 232 under bt601.
  const row rows[] = {
      {yuv_matrix::bt709, 128, 16, 128, 0, 0, 0},       {yuv_matrix::bt709, 128, 17, 128, 1, 1, 1},
      {yuv_matrix::bt709, 128, 126, 128, 127, 127, 127},
      {yuv_matrix::bt709, 128, 235, 128, 253, 253, 253},
      {yuv_matrix::bt709, 128, 237, 128, 255, 255, 255},
      {yuv_matrix::bt601, 128, 16, 128, 0, 0, 0},       {yuv_matrix::bt601, 128, 235, 128, 253, 253, 253},
      {yuv_matrix::bt709, 102, 63, 240, 255, 0, 2},     {yuv_matrix::bt601, 102, 63, 240, 232, 0, 2},
      {yuv_matrix::bt709, 240, 32, 118, 0, 0, 242},     {yuv_matrix::bt601, 240, 32, 118, 2, 0, 242},
      {yuv_matrix::bt709, 0, 128, 0, 0, 225, 0},        {yuv_matrix::bt601, 0, 128, 0, 0, 255, 0},
      {yuv_matrix::bt709, 255, 128, 255, 255, 34, 255}, {yuv_matrix::bt601, 255, 128, 255, 255, 0, 255},
      {yuv_matrix::bt601, 128, 128, 240, 255, 38, 129}, {yuv_matrix::bt709, 128, 128, 240, 255, 69, 129},
  };
  // Y goes into both halves of the pair, so both pixels of the expectation are identical. Without
  // an alpha plane the fourth byte is 255.
  for (const row& r : rows) {
    // The expectation is BGRA because convert_pair always asks for rgb_order::bgr.
    const std::vector<uint8_t> expected{r.b, r.g, r.r, 255, r.b, r.g, r.r, 255};
    EXPECT_EQ(expected, convert_pair(r.m, r.u, r.y, r.v, r.y))
        << (r.m == yuv_matrix::bt601 ? "601 " : "709 ") << int{r.u} << "," << int{r.y} << ","
        << int{r.v};
  }
  // The two pixels of a pair share U and V; with an alpha plane the fourth byte is the pixel's.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 255, 253, 253, 253, 255}),
            convert_pair(yuv_matrix::bt709, 128, 16, 128, 235));
  // The alpha values 77 and 0 are copied as given; an alpha of 0 is not turned into 255. The
  // colours match the line above, where the same pair had no alpha plane.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 77, 253, 253, 253, 0}),
            convert_pair(yuv_matrix::bt709, 128, 16, 128, 235, 77, 0, true));
  // The expectation joins two conversions. The first pixel comes from bt709 with alpha 0, and the
  // second is overwritten by bt601's second pixel with alpha 255. One literal thus checks both
  // matrices' answers for (128, 128, 240) together with per-pixel alpha.
  EXPECT_EQ((std::vector<uint8_t>{129, 69, 255, 0, 129, 38, 255, 255}),
            [] {
              auto a = convert_pair(yuv_matrix::bt709, 128, 128, 240, 128, 0, 255, true);
              const auto b = convert_pair(yuv_matrix::bt601, 128, 128, 240, 128, 0, 255, true);
              // Bytes 4 to 7 are the second pixel, copied from the bt601 result.
              std::memcpy(a.data() + 4, b.data() + 4, 4);
              return a;
            }());
}

// Every (U, Y, V) triple, per matrix, byte order and alpha source, on every SIMD target, against
// the formula: a picture of 256 pixels per (U, V) row, one run of 2^24 pixels.
TEST(uyvy_to_rgb, every_triple_matches_the_formula_on_every_target) {
  // Width 256 gives 128 pairs per row, and height 65536 gives one row per (U, V) combination. The
  // result is 2^24 pixels, one per triple.
  constexpr int32_t width = 256, height = 65536;
  constexpr size_t pixels = size_t{width} * height;
  std::vector<uint8_t> uyvy(2 * pixels), alpha(pixels), out(4 * pixels), expected(4 * pixels);
  // The row number carries U in its high byte and V in its low byte. For example, row 0x1234 gives
  // U 0x12 and V 0x34.
  for (size_t row = 0; row < height; ++row) {
    for (size_t k = 0; k < width / 2; ++k) {
      uint8_t* pair = uyvy.data() + 2 * (row * width + 2 * k);
      pair[0] = static_cast<uint8_t>(row >> 8);
      // The pair holds Y values 2k and 2k+1, so across a row's 128 pairs every Y from 0 to 255
      // appears once, at the column equal to Y.
      pair[1] = static_cast<uint8_t>(2 * k);
      pair[2] = static_cast<uint8_t>(row);
      pair[3] = static_cast<uint8_t>(2 * k + 1);
    }
  }
  // Alpha follows a pattern mixing the index and the row, so it varies within and across rows. Its
  // exact values do not matter because the expectation copies them.
  for (size_t i = 0; i < pixels; ++i) alpha[i] = static_cast<uint8_t>(i * 7 + (i >> 8));

  for (yuv_matrix m : both_matrices) {
    for (rgb_order o : both_orders) {
      for (bool with_alpha : {false, true}) {
        // The index i equals row * 256 + column, so i % width is Y, i >> 16 is U (the row's high
        // byte) and (i >> 8) & 255 is V. For example, i 0x123456 gives Y 0x56, U 0x12 and V 0x34.
        for (size_t i = 0; i < pixels; ++i) {
          const auto p = zav::pixel::yuv_to_rgb(static_cast<int32_t>(i % width),
                                                static_cast<int32_t>(i >> 16),
                                                static_cast<int32_t>((i >> 8) & 255), m);
          uint8_t* px = expected.data() + 4 * i;
          // Only bytes 0 and 2 depend on the byte order; green stays in byte 1.
          px[0] = o == rgb_order::bgr ? p.b : p.r;
          px[1] = p.g;
          px[2] = o == rgb_order::bgr ? p.r : p.b;
          px[3] = with_alpha ? alpha[i] : 255;
        }
        // The callback runs once for each target the helper iterates, with that target's name for
        // the failure message.
        zav::test::for_each_simd_target([&](const std::string& target) {
          // Output is cleared between targets, so a target that writes nothing cannot pass on the
          // previous target's bytes.
          std::memset(out.data(), 0, out.size());
          // The strides are exactly 2 * width and 4 * width, so the whole picture is contiguous.
          zav::pixel::convert_uyvy_to_rgb({m, o, with_alpha}, uyvy.data(), 2 * width,
                                          alpha.data(), width, out.data(), 4 * width, width,
                                          height);
          // Comparing with == inside EXPECT_TRUE keeps a failure from printing two 64 MiB buffers.
          EXPECT_TRUE(out == expected) << target << " matrix " << int(m) << " order " << int(o)
                                       << " alpha " << with_alpha;
        });
      }
    }
  }
}

// Checks that the fixed-matrix wrappers, and the pickers that take a matrix number, give the same
// bytes as each other.
TEST(uyvy_to_rgb, pickers_and_second_names_select_the_matrix) {
  std::mt19937_64 rng(3);
  // The source has 3 rows of 34 pixels (17 pairs each) of random bytes.
  const auto src = zav::test::random_bytes(2 * 34 * 3, rng);
  // run calls a converter with packed strides and returns its zero-initialised output, so every
  // converter sees the same call shape.
  const auto run = [&](auto convert) {
    std::vector<uint8_t> out(4 * 34 * 3);
    convert(src.data(), 2 * 34, out.data(), 4 * 34, 34, 3);
    return out;
  };
  const auto bgra601 = run(zav::pixel::convert_uyvy_to_bgra_bt601);
  const auto bgra709 = run(zav::pixel::convert_uyvy_to_bgra_bt709);
  const auto rgba601 = run(zav::pixel::convert_uyvy_to_rgba_bt601);
  const auto rgba709 = run(zav::pixel::convert_uyvy_to_rgba_bt709);
  // This guards the checks below: if the two matrices gave equal bytes on this input, the picker
  // checks could not tell them apart.
  EXPECT_NE(bgra601, bgra709);
  // Only 601 chooses bt601; every other number tried here, including 0, 2020 and -1, must give the
  // bt709 bytes.
  for (int32_t matrix : {601, 709, 0, 2020, -1}) {
    // with binds the matrix number as the picker's last argument, so the picker fits run's
    // six-argument call.
    const auto with = [matrix](auto picker) {
      return [matrix, picker](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t w,
                              int32_t h) { picker(s, ss, d, ds, w, h, matrix); };
    };
    EXPECT_EQ(matrix == 601 ? bgra601 : bgra709, run(with(zav::pixel::convert_uyvy_to_bgra)));
    // The x variants must give exactly the alpha variants' bytes, fourth byte included.
    EXPECT_EQ(matrix == 601 ? bgra601 : bgra709, run(with(zav::pixel::convert_uyvy_to_bgrx)));
    EXPECT_EQ(matrix == 601 ? rgba601 : rgba709, run(with(zav::pixel::convert_uyvy_to_rgba)));
    EXPECT_EQ(matrix == 601 ? rgba601 : rgba709, run(with(zav::pixel::convert_uyvy_to_rgbx)));
  }
  // BGRA and RGBA differ only by the exchange of bytes 0 and 2.
  auto swapped = bgra709;
  // Swapping bytes 0 and 2 of each 4-byte pixel turns the BGRA result into the RGBA one.
  for (size_t i = 0; i < swapped.size(); i += 4) std::swap(swapped[i], swapped[i + 2]);
  EXPECT_EQ(rgba709, swapped);
}

TEST(uyvy_to_rgb, packed_rows_form_one_run_and_padded_rows_leave_the_odd_pixel) {
  // Width 1, height 4, packed: one run of 4 pixels, each pair spanning two rows.
  const uint8_t column[8] = {90, 16, 200, 235, 128, 126, 128, 17};
  uint8_t out[16];
  std::memset(out, 0x11, sizeof out);
  // A source stride of 2 and a destination stride of 4 equal one pixel, so the rows are
  // contiguous. The 4 rows then convert as one run of 4 pixels, with pairs spanning rows.
  zav::pixel::convert_uyvy_to_bgra_bt709(column, 2, out, 4, 1, 4);
  const uint8_t ys[4] = {16, 235, 126, 17};
  for (int i = 0; i < 4; ++i) {
    // Pixels 0 and 1 take U and V from bytes 0 and 2; pixels 2 and 3 take them from bytes 4 and 6.
    const auto p = zav::pixel::yuv_to_rgb(ys[i], column[i < 2 ? 0 : 4], column[i < 2 ? 2 : 6],
                                          yuv_matrix::bt709);
    EXPECT_EQ((std::vector<uint8_t>{p.b, p.g, p.r, 255}),
              std::vector<uint8_t>(out + 4 * i, out + 4 * i + 4))
        << i;
  }
  // Width 1, height 1: nothing.
  std::memset(out, 0x11, sizeof out);
  // A single pixel cannot form a pair, so the conversion writes nothing and all 16 bytes keep
  // 0x11.
  zav::pixel::convert_uyvy_to_bgra_bt709(column, 2, out, 4, 1, 1);
  EXPECT_EQ(std::vector<uint8_t>(16, 0x11), std::vector<uint8_t>(out, out + 16));

  // Width 3 with padded strides: every row's third pixel keeps its bytes.
  const uint8_t rows[2][8] = {{128, 16, 128, 16, 128, 235, 9, 9}, {128, 235, 128, 235, 128, 16, 9, 9}};
  // The destination has 16-byte rows for 3 pixels of 4 bytes, leaving 4 bytes of padding per row.
  uint8_t picture[2][16];
  std::memset(picture, 0x11, sizeof picture);
  // A source stride of 8 against 6 pixel bytes, and a destination stride of 16 against 12, keep
  // each row separate. The third pixel of each row has no partner and keeps 0x11. Row 0 (Y 16, 16)
  // gives black, and row 1 (Y 235, 235) gives 253.
  zav::pixel::convert_uyvy_to_bgra_bt709(rows[0], 8, picture[0], 16, 3, 2);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 0x11, 0x11, 0x11, 0x11}),
            std::vector<uint8_t>(picture[0], picture[0] + 12));
  EXPECT_EQ((std::vector<uint8_t>{253, 253, 253, 255, 253, 253, 253, 255, 0x11, 0x11, 0x11, 0x11}),
            std::vector<uint8_t>(picture[1], picture[1] + 12));
}

// Describes one format to the harness: a 2-byte packed source, an alpha plane of 1 byte only when
// the format asks, and a 4-byte destination. under_test and reference are built through one
// adapter, so both get identical arguments.
zav::test::conversion_check family_check(uyvy_to_rgb_format f) {
  zav::test::conversion_check check;
  check.sources = {plane_layout::packed("uyvy", 2)};
  if (f.alpha_plane) check.sources.push_back(plane_layout::packed("alpha", 1));
  check.destinations = {plane_layout::packed("rgb", 4)};
  const auto call = [f](auto convert) {
    return [f, convert](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
      convert(f, s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], w, h);
    };
  };
  check.under_test = call(zav::pixel::convert_uyvy_to_rgb);
  check.reference = call(zav::pixel::convert_uyvy_to_rgb_scalar);
  return check;
}

// All eight formats (two matrices, two orders, with and without alpha) go through the harness.
TEST(uyvy_to_rgb, vector_matches_scalar_twin_over_the_harness) {
  for (yuv_matrix m : both_matrices)
    for (rgb_order o : both_orders)
      for (bool alpha : {false, true})
        EXPECT_TRUE(zav::test::expect_matches_reference(family_check({m, o, alpha})))
            << int(m) << int(o) << alpha;
}

}  // namespace

namespace {

// Each row holds both matrices' answers for one (U, Y, V). These differ from the 4-byte family's
// answers for the same input. For example, Y 16 with neutral chroma gives B 1, G 0, R 1 under
// bt709 here, where BGRA gives 0, 0, 0.
TEST(uyvy_to_bgr24, known_answers) {
  struct row {
    uint8_t u, y, v;
    uint8_t b709, g709, r709, b601, g601, r601;
  };
  const row rows[] = {
      {128, 16, 128, 1, 0, 1, 1, 1, 0},       {128, 17, 128, 2, 1, 2, 2, 2, 2},
      {128, 126, 128, 129, 128, 129, 129, 129, 129}, {128, 235, 128, 255, 255, 255, 255, 255, 255},
      {102, 63, 240, 1, 1, 255, 3, 0, 234},   {240, 32, 118, 255, 0, 1, 246, 0, 3},
      {0, 128, 0, 0, 225, 0, 0, 255, 0},      {255, 128, 255, 255, 36, 255, 255, 0, 255},
  };
  for (const row& r : rows) {
    const uint8_t uyvy[4] = {r.u, r.y, r.v, r.y};
    uint8_t out[6];
    // The matrix number 709 selects bt709. The 6-byte output holds two 3-byte pixels.
    zav::pixel::convert_uyvy_to_bgr24(uyvy, 4, out, 6, 2, 1, 709);
    EXPECT_EQ((std::vector<uint8_t>{r.b709, r.g709, r.r709, r.b709, r.g709, r.r709}),
              std::vector<uint8_t>(out, out + 6))
        << "709 " << int{r.u} << "," << int{r.y} << "," << int{r.v};
    zav::pixel::convert_uyvy_to_bgr24(uyvy, 4, out, 6, 2, 1, 601);
    EXPECT_EQ((std::vector<uint8_t>{r.b601, r.g601, r.r601, r.b601, r.g601, r.r601}),
              std::vector<uint8_t>(out, out + 6))
        << "601 " << int{r.u} << "," << int{r.y} << "," << int{r.v};
  }
}

// Checks that a wider destination stride changes only the padding, and that an odd run leaves its
// last pixel unwritten.
TEST(uyvy_to_bgr24, padded_rows_keep_their_tail_and_odd_runs_their_last_pixel) {
  std::mt19937_64 rng(21);
  // The source is 24 bytes: 3 rows of 4 pixels, two pairs each.
  const auto src = zav::test::random_bytes(2 * 4 * 3, rng);
  std::vector<uint8_t> packed(3 * 4 * 3, 0x11), padded(4 * 4 * 3, 0x11);
  // The packed stride is 12, or 4 pixels of 3 bytes. The padded stride of 16 leaves 4 tail bytes
  // per row.
  zav::pixel::convert_uyvy_to_bgr24_bt709(src.data(), 8, packed.data(), 12, 4, 3);
  zav::pixel::convert_uyvy_to_bgr24_bt709(src.data(), 8, padded.data(), 16, 4, 3);
  // Each row's 12 pixel bytes must match between the two layouts, and the padded row's 4 tail
  // bytes must still hold 0x11.
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(std::vector<uint8_t>(packed.begin() + 12 * r, packed.begin() + 12 * r + 12),
              std::vector<uint8_t>(padded.begin() + 16 * r, padded.begin() + 16 * r + 12));
    EXPECT_EQ(std::vector<uint8_t>(4, 0x11),
              std::vector<uint8_t>(padded.begin() + 16 * r + 12, padded.begin() + 16 * r + 16));
  }
  // A run of 3 pixels writes 6 bytes.
  std::vector<uint8_t> three(9, 0x11);
  // Width 3 on one row with a source stride of 6: the third pixel has no partner. Only the first 6
  // bytes change, and the NE check confirms the pair was written.
  zav::pixel::convert_uyvy_to_bgr24_bt601(src.data(), 6, three.data(), 9, 3, 1);
  EXPECT_EQ(std::vector<uint8_t>(3, 0x11), std::vector<uint8_t>(three.begin() + 6, three.end()));
  EXPECT_NE(std::vector<uint8_t>(6, 0x11), std::vector<uint8_t>(three.begin(), three.begin() + 6));
}

TEST(uyvy_to_rgbp, planes_hold_the_rgba_bytes_and_vector_matches_scalar) {
  std::mt19937_64 rng(22);
  // Width 98 gives 49 pairs per row.
  const int32_t w = 98, h = 3;
  const auto src = zav::test::random_bytes(size_t(2 * w) * h, rng);
  for (yuv_matrix m : both_matrices) {
    std::vector<uint8_t> rgba(size_t(4 * w) * h), planes(size_t(3 * w) * h);
    // The reference is the 4-byte RGB output, with no alpha plane: a null pointer and a stride of
    // 0, with alpha_plane false.
    zav::pixel::convert_uyvy_to_rgb({m, rgb_order::rgb, false}, src.data(), 2 * w, nullptr, 0,
                                    rgba.data(), 4 * w, w, h);
    // The three planes lie back to back in one buffer: R at 0, G at w * h and B at 2 * w * h, each
    // with stride w.
    zav::pixel::convert_uyvy_to_rgbp(src.data(), 2 * w, planes.data(), planes.data() + w * h,
                                     planes.data() + 2 * w * h, w, w, h,
                                     m == yuv_matrix::bt601 ? 601 : 709);
    // Channel c of RGBA pixel i must equal plane c at i; the alpha byte is not compared.
    for (size_t i = 0; i < size_t(w) * h; ++i)
      for (size_t c = 0; c < 3; ++c)
        ASSERT_EQ(rgba[4 * i + c], planes[c * w * h + i]) << "pixel " << i << " channel " << c;
  }
  // The planar family against its scalar twin, with three 1-byte destination planes. The adapter
  // passes d.stride[0] as the one stride for all three planes.
  for (yuv_matrix m : both_matrices) {
    zav::test::conversion_check check;
    check.sources = {plane_layout::packed("uyvy", 2)};
    check.destinations = {plane_layout::packed("r", 1), plane_layout::packed("g", 1),
                          plane_layout::packed("b", 1)};
    const auto call = [m](auto convert) {
      return [m, convert](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        convert(m, s.data[0], s.stride[0], d.data[0], d.data[1], d.data[2], d.stride[0], w, h);
      };
    };
    check.under_test = call(zav::pixel::convert_uyvy_to_rgbp_family);
    check.reference = call(zav::pixel::convert_uyvy_to_rgbp_scalar);
    EXPECT_TRUE(zav::test::expect_matches_reference(check)) << int(m);
  }
}

}  // namespace

namespace {

// The 3-byte BGR family against its scalar twin, for each matrix.
TEST(uyvy_to_bgr24, vector_matches_scalar_twin_over_the_harness) {
  for (yuv_matrix m : both_matrices) {
    zav::test::conversion_check check;
    check.sources = {plane_layout::packed("uyvy", 2)};
    check.destinations = {plane_layout::packed("bgr", 3)};
    const auto call = [m](auto convert) {
      return [m, convert](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        convert(m, s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
      };
    };
    check.under_test = call(zav::pixel::convert_uyvy_to_bgr24_family);
    check.reference = call(zav::pixel::convert_uyvy_to_bgr24_scalar);
    EXPECT_TRUE(zav::test::expect_matches_reference(check)) << int(m);
  }
}

}  // namespace
