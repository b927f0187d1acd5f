// I420/YV12, NV12 and I422 pictures to UYVY and AYUV.
#include "pixel/planar/planar_to_uyvy.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;

// Luma is one byte per sample at full resolution. Both helpers below use it as source plane 0.
const plane_layout luma = plane_layout::packed("y", 1);
// 4:2:0 sources leave an odd last row alone: the destination has all rows, the check compares
// them all (an untouched row must stay untouched in both).
using three_planes = void (*)(const uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*,
                              int32_t, uint8_t*, int32_t, int32_t, int32_t);
using two_planes = void (*)(const uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t,
                            int32_t, int32_t);

// y_div is the vertical chroma subsampling: 2 for 4:2:0 sources and 1 for I422. out_bytes is the
// destination's bytes per pixel: 2 for UYVY, 4 for AYUV. The vector entry point is checked against
// its scalar twin across the harness's sizes.
void expect_three(three_planes vector, three_planes scalar, int y_div, int out_bytes) {
  conversion_check c;
  // Horizontal chroma subsampling is always 2 here. The same layout serves U and V, so both chroma
  // planes get equal sizes and strides.
  const plane_layout chroma = plane_layout::subsampled("c", 1, 2, y_div);
  c.sources = {luma, chroma, chroma};
  c.destinations = {plane_layout::packed("out", out_bytes)};
  // Adapts a raw entry point to the harness callback. The lambda captures f by value, mapping
  // plane_set slots 0, 1 and 2 to Y, U and V, and destination slot 0 to the packed output.
  auto call = [](three_planes f) {
    return [f](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
      f(s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0],
        d.stride[0], w, h);
    };
  };
  c.under_test = call(vector);
  c.reference = call(scalar);
  EXPECT_TRUE(zav::test::expect_matches_reference(c));
  // The one-run check is made only when chroma rows pair one for one with luma rows, that is, for
  // I422.
  if (y_div == 1) {
    EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
  }
}

void expect_two(two_planes vector, two_planes scalar, int out_bytes) {
  conversion_check c;
  // NV12 chroma is a single plane of interleaved U,V byte pairs. It has 2 bytes per sample and is
  // halved in both directions.
  c.sources = {luma, plane_layout::subsampled("uv", 2, 2, 2)};
  c.destinations = {plane_layout::packed("out", out_bytes)};
  auto call = [](two_planes f) {
    return [f](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
      f(s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], w, h);
    };
  };
  c.under_test = call(vector);
  c.reference = call(scalar);
  EXPECT_TRUE(zav::test::expect_matches_reference(c));
}

// Three I420-style entry points and two NV12 ones are checked. The last argument is 2 for UYVY and
// 4 for AYUV outputs.
TEST(planar_to_uyvy, vector_conversions_match_scalar_twins) {
  expect_three(px::convert_i420_to_uyvy, px::scalar::convert_i420_to_uyvy, 2, 2);
  expect_three(px::convert_i420_to_ayuv, px::scalar::convert_i420_to_ayuv, 2, 4);
  expect_three(px::convert_i422_to_uyvy, px::scalar::convert_i422_to_uyvy, 1, 2);
  expect_two(px::convert_nv12_to_uyvy, px::scalar::convert_nv12_to_uyvy, 2);
  expect_two(px::convert_nv12_to_ayuv, px::scalar::convert_nv12_to_ayuv, 4);
}

TEST(planar_to_uyvy, chroma_repeats_over_row_pairs_and_pixel_pairs) {
  // A 4x2 picture: one chroma row with two samples per plane. The uv buffer interleaves the same u
  // and v values, so I420 and NV12 must give identical output.
  const bytes y{10, 20, 30, 40, 50, 60, 70, 80}, u{1, 2}, v{3, 4}, uv{1, 3, 2, 4};
  // Trace: pixels 0-1 share u=1, v=3, giving 1,10,3,20. Pixels 2-3 share u=2, v=4, giving
  // 2,30,4,40. Row 1 reuses that same chroma row around luma 50..80.
  const bytes uyvy{1, 10, 3, 20, 2, 30, 4, 40, 1, 50, 3, 60, 2, 70, 4, 80};
  bytes out(16);
  px::convert_i420_to_uyvy(y.data(), 4, u.data(), 2, v.data(), 2, out.data(), 8, 4, 2);
  EXPECT_EQ(uyvy, out);
  px::convert_nv12_to_uyvy(y.data(), 4, uv.data(), 4, out.data(), 8, 4, 2);
  EXPECT_EQ(uyvy, out);

  // The AYUV destination stride is 16 (4 bytes times 4 pixels). Each pixel is written as Y, U, V,
  // 255: pixel 0 gives 10,1,3,255. Only row 0 is spelled out here.
  bytes ayuv(32);
  px::convert_i420_to_ayuv(y.data(), 4, u.data(), 2, v.data(), 2, ayuv.data(), 16, 4, 2);
  EXPECT_EQ((bytes{10, 1, 3, 255, 20, 1, 3, 255, 30, 2, 4, 255, 40, 2, 4, 255}),
            bytes(ayuv.begin(), ayuv.begin() + 16));
  bytes nv_ayuv(32);
  px::convert_nv12_to_ayuv(y.data(), 4, uv.data(), 4, nv_ayuv.data(), 16, 4, 2);
  // Both full 32-byte outputs, second row included, must agree between the I420 and NV12 paths.
  EXPECT_EQ(ayuv, nv_ayuv);

  // 4:2:2 with a single pixel pair: U 30 and V 40 surround luma 10 and 20.
  const bytes y422{10, 20}, u422{30}, v422{40};
  bytes pair(4);
  px::convert_i422_to_uyvy(y422.data(), 2, u422.data(), 1, v422.data(), 1, pair.data(), 4, 2, 1);
  EXPECT_EQ((bytes{30, 10, 40, 20}), pair);
}

TEST(planar_to_uyvy, odd_sizes_and_degenerate_pictures_leave_bytes_alone) {
  // Luma is all 9, chroma all 5, and the output is prefilled with the sentinel 0xEE, so any byte a
  // call skips keeps 0xEE.
  const bytes y(3 * 33, 9), c(17, 5), uv(34, 5);
  bytes out(3 * 66, 0xEE);
  // Width 33, height 3: 32 pixels of rows 0 and 1; pixel 32 and row 2 untouched.
  px::convert_nv12_to_uyvy(y.data(), 33, uv.data(), 34, out.data(), 66, 33, 3);
  // Rows 0 and 1 hold 32 UYVY pixels in 64 bytes: even offsets carry chroma 5 and odd offsets luma
  // 9. Offsets 64-65 (pixel 32) and all of row 2 must still be 0xEE.
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 66; ++i)
      EXPECT_EQ(r < 2 && i < 64 ? (i % 2 ? 9 : 5) : 0xEE, out[66 * r + i]) << r << "," << i;

  // none is big enough for a 2x2 UYVY picture at stride 4. Each call below gives input the
  // conversion must treat as nothing to write, so all 8 bytes must remain 0xEE afterwards.
  bytes none(8, 0xEE);
  px::convert_i420_to_uyvy(y.data(), 0, c.data(), 1, c.data(), 1, none.data(), 4, 2, 2);  // luma stride 0
  px::convert_i420_to_uyvy(y.data(), 2, c.data(), 1, c.data(), 1, none.data(), 4, 1, 2);  // width 1
  px::convert_i420_to_uyvy(y.data(), 2, c.data(), 1, c.data(), 1, none.data(), 4, 2, 1);  // height 1
  // Negative height on the I422 path also writes nothing.
  px::convert_i422_to_uyvy(y.data(), 2, c.data(), 1, c.data(), 1, none.data(), 4, 2, -1);
  EXPECT_EQ(bytes(8, 0xEE), none);

  // I422 of width 3 with strides 3, 1, 1, 6: row by row, each row its own chroma.
  const bytes y3{1, 2, 3, 4, 5, 6}, u3{7, 8}, v3{9, 10};
  bytes o3(12, 0xEE);
  // Width 3 leaves one whole pixel pair per row. The third pixel's 2 bytes in each 6-byte output
  // row stay 0xEE.
  px::convert_i422_to_uyvy(y3.data(), 3, u3.data(), 1, v3.data(), 1, o3.data(), 6, 3, 2);
  // Row 1 takes its own chroma, u3[1]=8 and v3[1]=10, around luma 4 and 5. This shows 4:2:2 does
  // not reuse row 0's chroma.
  EXPECT_EQ((bytes{7, 1, 9, 2, 0xEE, 0xEE, 8, 4, 10, 5, 0xEE, 0xEE}), o3);
}

// The same source is written once top-down and once into a bottom-up destination. Row r of the
// first output must equal row h-1-r of the second.
TEST(planar_to_uyvy, bottom_up_planes_give_the_flipped_picture) {
  const int32_t w = 36, h = 4;
  // The 4:2:0 chroma planes are 18 bytes wide and 2 rows tall, 36 bytes each. The fills use
  // wrapping byte patterns so rows differ.
  bytes y(w * h), u(w / 2 * h / 2), v(w / 2 * h / 2);
  for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i * 7);
  for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(i * 3), v[i] = uint8_t(200 - i);
  bytes down(2 * w * h), up(2 * w * h);
  px::convert_i420_to_uyvy(y.data(), w, u.data(), w / 2, v.data(), w / 2, down.data(), 2 * w, w, h);
  // The destination pointer starts at the last row and the stride is -2*w, so each following row
  // is written at a lower address.
  px::convert_i420_to_uyvy(y.data(), w, u.data(), w / 2, v.data(), w / 2,
                           up.data() + 2 * w * (h - 1), -2 * w, w, h);
  for (int32_t r = 0; r < h; ++r)
    EXPECT_TRUE(std::equal(down.begin() + 2 * w * r, down.begin() + 2 * w * (r + 1),
                           up.begin() + 2 * w * (h - 1 - r)));
}

}  // namespace
