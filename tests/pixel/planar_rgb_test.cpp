/*
 * Tests the conversion of planar YUV in I420, NV12, I422 and I422-with-alpha layouts to 4-byte RGB
 * pixels. Fixed known answers are checked for each matrix and layout. A random picture's RGB must
 * equal the UYVY-to-RGB conversion of the same picture on each SIMD target, and degenerate sizes
 * and the integer-matrix pickers are exercised. The vector path is compared with its scalar twin
 * through the pixel harness. `picture` builds one random 4:2:2 picture and derives its UYVY, 4:2:0
 * and NV12 forms, so every layout has a single reference to match.
 */
#include "pixel/planar_rgb.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pixel/yuv_rgb.h"
#include "support/pixel_harness.h"
#include "support/simd_check.h"

namespace {

using zav::pixel::planar_layout;
using zav::pixel::planar_source;
using zav::pixel::planar_to_rgb_format;
using zav::pixel::rgb_order;
using zav::pixel::yuv_matrix;
using zav::test::plane_layout;
using zav::test::plane_set;

// The layouts that the known-answer and harness tests loop over.
constexpr planar_layout every_layout[] = {planar_layout::i420, planar_layout::nv12,
                                          planar_layout::i422, planar_layout::i422a};

// A 2 x 2 picture of one chroma sample through every layout: the BGRA bytes of its top-left
// pixel, checked equal for all four pixels.
std::vector<uint8_t> convert_block(planar_layout l, yuv_matrix m, uint8_t y, uint8_t u, uint8_t v) {
  // All luma samples and the single chroma value are equal, so all four output pixels must match.
  const uint8_t luma[4] = {y, y, y, y}, cb[2] = {u, u}, cr[2] = {v, v}, uv[4] = {u, v, u, v};
  const uint8_t alpha[4] = {255, 255, 255, 255};
  // Luma and alpha strides are 2 bytes. Each chroma plane holds one sample per row at stride 1;
  // I420 reads one row of it and I422 reads both.
  planar_source s{{luma, cb, cr, alpha}, {2, 1, 1, 2}};
  // NV12 has two planes, luma and an interleaved U,V plane of stride 2. The unused slots are null
  // with stride 0.
  if (l == planar_layout::nv12) s = {{luma, uv, nullptr, nullptr}, {2, 2, 0, 0}};
  // Two BGRA rows of 8 bytes, prefilled with 0x11 so that an unwritten byte shows.
  std::vector<uint8_t> out(16, 0x11);
  zav::pixel::convert_planar_to_rgb({m, rgb_order::bgr, l}, s, out.data(), 8, 2, 2);
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4),
              std::vector<uint8_t>(out.begin() + 4 * i, out.begin() + 4 * i + 4));
  return {out.begin(), out.begin() + 4};
}

TEST(planar_to_rgb, known_answers) {
  struct row {
    yuv_matrix m;
    uint8_t y, u, v;
    uint8_t r, g, b;
  };
  // At neutral chroma, BT.709 luma 16 gives 0 and 235 gives 253, while BT.601 237 gives 255. The
  // saturated rows clip channels to 0 or 255 and differ between matrices: 63, 102, 240 gives red
  // 255 in BT.709 but 232 in BT.601.
  const row rows[] = {
      {yuv_matrix::bt709, 16, 128, 128, 0, 0, 0},       {yuv_matrix::bt601, 17, 128, 128, 1, 1, 1},
      {yuv_matrix::bt709, 126, 128, 128, 127, 127, 127}, {yuv_matrix::bt709, 128, 128, 128, 129, 129, 129},
      {yuv_matrix::bt709, 235, 128, 128, 253, 253, 253}, {yuv_matrix::bt601, 237, 128, 128, 255, 255, 255},
      {yuv_matrix::bt709, 63, 102, 240, 255, 0, 2},      {yuv_matrix::bt601, 63, 102, 240, 232, 0, 2},
      {yuv_matrix::bt709, 32, 240, 118, 0, 0, 242},      {yuv_matrix::bt601, 32, 240, 118, 2, 0, 242},
      {yuv_matrix::bt709, 145, 54, 34, 0, 215, 1},       {yuv_matrix::bt601, 145, 54, 34, 0, 254, 1},
      {yuv_matrix::bt709, 128, 255, 255, 255, 34, 255},  {yuv_matrix::bt601, 128, 0, 0, 0, 255, 0},
      {yuv_matrix::bt709, 81, 90, 240, 255, 23, 0},
  };
  // Constant chroma makes the expected bytes the same for every layout. BGR order yields B, G, R,
  // then alpha 255.
  for (planar_layout l : every_layout)
    for (const row& r : rows)
      EXPECT_EQ((std::vector<uint8_t>{r.b, r.g, r.r, 255}), convert_block(l, r.m, r.y, r.u, r.v))
          << int(l) << " " << int{r.y} << "," << int{r.u} << "," << int{r.v};
  // NV12 RGBA order.
  const uint8_t luma[4] = {81, 81, 81, 81}, uv[2] = {90, 240};
  std::vector<uint8_t> out(16);
  // The NV12 RGBA entry writes R, G, B, A and reproduces the table's last BT.709 row.
  zav::pixel::convert_nv12_to_rgba_bt709(luma, 2, uv, 2, out.data(), 8, 2, 2);
  EXPECT_EQ((std::vector<uint8_t>{255, 23, 0, 255}), std::vector<uint8_t>(out.begin(), out.begin() + 4));
}

// A random 4:2:2 picture and the same picture as UYVY, I420 and NV12 (chroma of even rows).
struct picture {
  int32_t width, height;
  std::vector<uint8_t> y, u, v, a, uyvy, u420, v420, uv420, uyvy420;
  // Chroma planes hold w / 2 samples per row, so with an odd width the last luma column gets no
  // UYVY pair. The 4:2:0 vectors grow by push_back.
  picture(int32_t w, int32_t h, std::mt19937_64& rng)
      : width(w), height(h), y(zav::test::random_bytes(size_t(w) * h, rng)),
        u(zav::test::random_bytes(size_t(w / 2) * h, rng)),
        v(zav::test::random_bytes(size_t(w / 2) * h, rng)),
        a(zav::test::random_bytes(size_t(w) * h, rng)), uyvy(size_t(2 * w) * h),
        uyvy420(size_t(2 * w) * h) {
    for (int32_t r = 0; r < h; ++r) {
      for (int32_t k = 0; k < w / 2; ++k) {
        // c420 indexes the chroma of the row rounded down to even, so rows 2 and 3 both use row
        // 2's chroma.
        const size_t c = size_t(r) * (w / 2) + k, c420 = size_t(r & ~1) * (w / 2) + k;
        uint8_t* p = uyvy.data() + size_t(r) * 2 * w + 4 * k;
        uint8_t* q = uyvy420.data() + size_t(r) * 2 * w + 4 * k;
        p[0] = u[c];
        p[2] = v[c];
        q[0] = u[c420];
        q[2] = v[c420];
        // Y samples sit at UYVY bytes 1 and 3, and chroma at bytes 0 and 2.
        p[1] = q[1] = y[size_t(r) * w + 2 * k];
        p[3] = q[3] = y[size_t(r) * w + 2 * k + 1];
        // Only even rows feed the 4:2:0 planes, so these hold (h + 1) / 2 rows; uv420 interleaves
        // U, then V.
        if (r % 2 == 0) {
          u420.push_back(u[c]);
          v420.push_back(v[c]);
          uv420.push_back(u[c]);
          uv420.push_back(v[c]);
        }
      }
    }
  }
};

// The UYVY conversion is the reference. expected422 uses the full 4:2:2 chroma, and expected420
// uses the copy whose odd rows reuse the even rows' chroma, which is the picture that I420 and
// NV12 describe.
TEST(planar_to_rgb, every_layout_equals_the_uyvy_conversion_of_the_same_picture) {
  std::mt19937_64 rng(11);
  const picture p(130, 6, rng);
  const int32_t w = p.width, h = p.height;
  for (yuv_matrix m : {yuv_matrix::bt601, yuv_matrix::bt709}) {
    for (rgb_order o : {rgb_order::bgr, rgb_order::rgb}) {
      std::vector<uint8_t> expected422(size_t(4 * w) * h), expected420(expected422.size()),
          out(expected422.size());
      zav::pixel::convert_uyvy_to_rgb({m, o, false}, p.uyvy.data(), 2 * w, nullptr, 0,
                                      expected422.data(), 4 * w, w, h);
      zav::pixel::convert_uyvy_to_rgb({m, o, false}, p.uyvy420.data(), 2 * w, nullptr, 0,
                                      expected420.data(), 4 * w, w, h);
      // The lambda runs once per target that the helper reports, and each failure message names
      // that target.
      zav::test::for_each_simd_target([&](const std::string& target) {
        zav::pixel::convert_planar_to_rgb({m, o, planar_layout::i422},
                                          {{p.y.data(), p.u.data(), p.v.data()}, {w, w / 2, w / 2}},
                                          out.data(), 4 * w, w, h);
        EXPECT_EQ(expected422, out) << target << " I422";
        zav::pixel::convert_planar_to_rgb(
            {m, o, planar_layout::i420},
            {{p.y.data(), p.u420.data(), p.v420.data()}, {w, w / 2, w / 2}}, out.data(), 4 * w, w,
            h);
        EXPECT_EQ(expected420, out) << target << " I420";
        zav::pixel::convert_planar_to_rgb({m, o, planar_layout::nv12},
                                          {{p.y.data(), p.uv420.data()}, {w, w}}, out.data(),
                                          4 * w, w, h);
        EXPECT_EQ(expected420, out) << target << " NV12";
        zav::pixel::convert_planar_to_rgb(
            {m, o, planar_layout::i422a},
            {{p.y.data(), p.u.data(), p.v.data(), p.a.data()}, {w, w / 2, w / 2, w}}, out.data(),
            4 * w, w, h);
        // I422A must carry each alpha byte into the fourth output byte. Resetting that byte to 255
        // lets the rest be compared with the opaque 4:2:2 result.
        for (size_t i = 0; i < p.a.size(); ++i) {
          ASSERT_EQ(p.a[i], out[4 * i + 3]) << target << " I422A pixel " << i;
          out[4 * i + 3] = 255;
        }
        EXPECT_EQ(expected422, out) << target << " I422A";
      });
    }
  }
}

TEST(planar_to_rgb, degenerate_sizes_and_pickers) {
  std::mt19937_64 rng(12);
  const picture p(34, 3, rng);
  const int32_t w = p.width;
  const auto run = [&](auto convert, int32_t y_stride, int32_t height) {
    // Fills three output rows with 0x11 and converts with the I420 planes; only the luma stride
    // and the height vary between calls.
    std::vector<uint8_t> out(size_t(4 * w) * 3, 0x11);
    convert(p.y.data(), y_stride, p.u420.data(), w / 2, p.v420.data(), w / 2, out.data(), 4 * w,
            w, height);
    return out;
  };
  const std::vector<uint8_t> untouched(size_t(4 * w) * 3, 0x11);
  // A luma stride of 0, a height of 1 and a negative height each leave every byte untouched.
  EXPECT_EQ(untouched, run(zav::pixel::convert_i420_to_bgra_bt709, 0, 3));
  EXPECT_EQ(untouched, run(zav::pixel::convert_i420_to_bgra_bt709, w, 1));
  EXPECT_EQ(untouched, run(zav::pixel::convert_i420_to_bgra_bt709, w, -2));
  // Height 3: the third row is left alone.
  const auto odd = run(zav::pixel::convert_i420_to_bgra_bt709, w, 3);
  // Rows are converted in pairs: height 3 writes rows 0 and 1 and leaves row 2 at 0x11.
  EXPECT_EQ(std::vector<uint8_t>(size_t(4 * w), 0x11),
            std::vector<uint8_t>(odd.begin() + 8 * w, odd.end()));
  EXPECT_NE(odd[4 * w], 0x11);
  // The pickers take the matrix as a trailing int, which `with` appends to the arguments. 601 must
  // match the BT.601 entry, and each other value tried (709, 0, 2020) must match the BT.709 one.
  for (int32_t matrix : {601, 709, 0, 2020}) {
    const auto with = [matrix](auto picker) {
      return [matrix, picker](auto... args) { picker(args..., matrix); };
    };
    EXPECT_EQ(run(matrix == 601 ? zav::pixel::convert_i420_to_rgba_bt601
                                : zav::pixel::convert_i420_to_rgba_bt709,
                  w, 2),
              run(with(zav::pixel::convert_i420_to_rgba), w, 2))
        << matrix;
    EXPECT_EQ(run(matrix == 601 ? zav::pixel::convert_i422_to_bgra_bt601
                                : zav::pixel::convert_i422_to_bgra_bt709,
                  w, 2),
              run(with(zav::pixel::convert_i422_to_bgra), w, 2))
        << matrix;
  }
}

// Runs every layout, matrix and channel order through the harness, comparing convert_planar_to_rgb
// with convert_planar_to_rgb_scalar.
TEST(planar_to_rgb, vector_matches_scalar_twin_over_the_harness) {
  for (planar_layout l : every_layout) {
    for (yuv_matrix m : {yuv_matrix::bt601, yuv_matrix::bt709}) {
      for (rgb_order o : {rgb_order::bgr, rgb_order::rgb}) {
        zav::test::conversion_check check;
        switch (l) {
          // I420 chroma planes halve both width and height. NV12's single chroma plane keeps 2
          // bytes per pair, I422 halves only the width, and I422A adds a full-size alpha plane.
          case planar_layout::i420:
            check.sources = {plane_layout::packed("y", 1), plane_layout::subsampled("u", 1, 2, 2),
                             plane_layout::subsampled("v", 1, 2, 2)};
            break;
          case planar_layout::nv12:
            check.sources = {plane_layout::packed("y", 1),
                             plane_layout::subsampled("uv", 2, 2, 2)};
            break;
          case planar_layout::i422:
          case planar_layout::i422a:
            check.sources = {plane_layout::packed("y", 1), plane_layout::subsampled("u", 1, 2, 1),
                             plane_layout::subsampled("v", 1, 2, 1)};
            if (l == planar_layout::i422a) check.sources.push_back(plane_layout::packed("a", 1));
            break;
        }
        check.destinations = {plane_layout::packed("rgb", 4)};
        const planar_to_rgb_format f{m, o, l};
        const auto call = [f](auto convert) {
          return [f, convert](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
            // The harness's first four plane pointers and its stride array become the
            // planar_source.
            convert(f, planar_source{{s.data[0], s.data[1], s.data[2], s.data[3]}, s.stride},
                    d.data[0], d.stride[0], w, h);
          };
        };
        check.under_test = call(zav::pixel::convert_planar_to_rgb);
        check.reference = call(zav::pixel::convert_planar_to_rgb_scalar);
        EXPECT_TRUE(zav::test::expect_matches_reference(check)) << int(l) << int(m) << int(o);
      }
    }
  }
}

}  // namespace
