// Alpha planes, Y/A and U/V splits, premultiplication and 4:4:4 outputs from UYVY.
#include "pixel/uyvy_alpha.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;

// Shared layouts: UYVY takes 2 bytes per pixel and an alpha plane 1.
const plane_layout uyvy = plane_layout::packed("uyvy", 2);
const plane_layout alpha = plane_layout::packed("alpha", 1);

// under_test and reference from one call shape, given the vector entry and its twin.
void expect_twins(std::vector<plane_layout> sources, std::vector<plane_layout> destinations,
                  zav::test::twin_call call) {
  // twin_check passes true for the vector entry and false for its scalar twin into the one call
  // shape.
  const conversion_check c =
      zav::test::twin_check(std::move(sources), std::move(destinations), std::move(call));
  EXPECT_TRUE(zav::test::expect_matches_reference(c));
  // Each check also goes through expect_one_run_matches_rows.
  EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
}

TEST(uyvy_alpha, vector_conversions_match_scalar_twins) {
  // Each luma-to-alpha conversion runs with and without range expansion, and SCOPED_TRACE names
  // the case when a check fails.
  for (bool expand : {false, true}) {
    SCOPED_TRACE(expand ? "expand" : "plain");
    expect_twins({uyvy}, {alpha}, [expand](bool vec, const plane_set& s, const plane_set& d,
                                           int32_t w, int32_t h) {
      (vec ? px::convert_uyvy_to_plane8 : px::scalar::convert_uyvy_to_plane8)(
          s.data[0], s.stride[0], d.data[0], d.stride[0], w, h, expand);
    });
    // Two UYVY pictures: the luma of the first and the alpha taken from the luma of the second
    // fill a 2-byte YA plane, and the first picture's U and V fill a plane of 1 byte per pixel.
    expect_twins({uyvy, uyvy}, {plane_layout::packed("ya", 2), alpha},
                 [expand](bool vec, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
                   (vec ? px::convert_uyvy_pair_to_ya_uv : px::scalar::convert_uyvy_pair_to_ya_uv)(
                       s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0],
                       d.data[1], d.stride[1], w, h, expand);
                 });
  }
  expect_twins({uyvy}, {plane_layout::packed("ayuv", 4)},
               [](bool vec, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
                 (vec ? px::convert_uyvy_to_ayuv : px::scalar::convert_uyvy_to_ayuv)(
                     s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
               });
  // The U, V plane reuses the alpha layout of one byte per pixel, because each pair of pixels
  // carries one U and one V.
  expect_twins({uyvy, alpha}, {plane_layout::packed("ya", 2), alpha},
               [](bool vec, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
                 (vec ? px::convert_uyva_to_ya_uv : px::scalar::convert_uyva_to_ya_uv)(
                     s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0],
                     d.data[1], d.stride[1], w, h);
               });
  expect_twins({uyvy, alpha}, {uyvy},
               [](bool vec, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
                 (vec ? px::convert_uyva_to_uyvy_premul : px::scalar::convert_uyva_to_uyvy_premul)(
                     s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], w, h);
               });
  for (bool vuya : {false, true}) {
    expect_twins({uyvy, alpha}, {plane_layout::packed("444", 4)},
                 [vuya](bool vec, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
                   // Both 4:4:4 outputs share one call shape, so one lambda picks among four
                   // entries.
                   auto f = vuya ? (vec ? px::convert_uyva_to_vuya : px::scalar::convert_uyva_to_vuya)
                                 : (vec ? px::convert_uyva_to_ayuv : px::scalar::convert_uyva_to_ayuv);
                   f(s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], w, h);
                 });
  }
}

TEST(uyvy_alpha, luma_to_alpha_plane_runs_in_place) {
  conversion_check c;
  c.sources = {uyvy};
  // In place: the 8-bit plane of stride width over the UYVY rows of stride 2 x width. The harness
  // shares memory and stride, so the plane is described with UYVY's row size.
  c.destinations = {uyvy};
  // Source plane 0 and destination plane 0 share memory and stride.
  c.in_place = {{0, 0}};
  // Strides are packed only, so half the UYVY stride equals the width and the 8-bit plane lies
  // inside the source rows.
  c.sweep.strides = {zav::test::stride_mode::packed};
  c.under_test = [](const plane_set& s, const plane_set&, int32_t w, int32_t h) {
    px::convert_uyvy_to_plane8(s.data[0], s.stride[0], s.data[0], s.stride[0] / 2, w, h, true);
  };
  c.reference = [](const plane_set& s, const plane_set&, int32_t w, int32_t h) {
    // The reference first copies the packed source (2 x w x h bytes), then converts from the copy;
    // std::max keeps a negative size out of the vector.
    bytes copy(size_t(std::max(0, 2 * w * h)));
    std::copy(s.data[0], s.data[0] + copy.size(), copy.begin());
    px::scalar::convert_uyvy_to_plane8(copy.data(), 2 * w, s.data[0], w, w, h, true);
  };
  EXPECT_TRUE(zav::test::expect_matches_reference(c));
}

TEST(uyvy_alpha, range_expansion_table) {
  // With expansion, 16 gives 0, 18 gives 1, 128 gives 130, 100 gives 97, and both 234 and 235 give
  // 255; 0 and 255 are unchanged.
  const bytes luma{16, 17, 18, 128, 233, 234, 235, 0, 255, 100};
  const bytes expanded{0, 0, 1, 130, 253, 255, 255, 0, 255, 97};
  bytes src;
  // Each pixel gets chroma 128 and the listed luma.
  for (uint8_t y : luma) src.insert(src.end(), {128, y});
  bytes out(luma.size()), plain(luma.size());
  px::convert_uyvy_to_plane8(src.data(), 0, out.data(), 0, int32_t(luma.size()), 1, true);
  px::convert_uyvy_to_plane8(src.data(), 0, plain.data(), 0, int32_t(luma.size()), 1, false);
  EXPECT_EQ(expanded, out);
  // Without expansion the luma is copied as it is.
  EXPECT_EQ(luma, plain);
}

TEST(uyvy_alpha, packing_and_premultiplication_known_answers) {
  // One pair: U 90, Y0 60, V 240, Y1 70.
  const bytes pair{90, 60, 240, 70};
  bytes ayuv(8);
  px::convert_uyvy_to_ayuv(pair.data(), 4, ayuv.data(), 8, 2, 1);
  // Each pixel gets its own luma and the pair's shared U and V, then 255 in the fourth byte, since
  // there is no alpha source.
  EXPECT_EQ((bytes{60, 90, 240, 255, 70, 90, 240, 255}), ayuv);

  const bytes a{200, 100};
  bytes vuya(8), ya(4), uv(2);
  px::convert_uyva_to_ayuv(pair.data(), 4, a.data(), 2, ayuv.data(), 8, 2, 1);
  EXPECT_EQ((bytes{60, 90, 240, 200, 70, 90, 240, 100}), ayuv);
  px::convert_uyva_to_vuya(pair.data(), 4, a.data(), 2, vuya.data(), 8, 2, 1);
  // The same samples in the order V, U, Y, alpha.
  EXPECT_EQ((bytes{240, 90, 60, 200, 240, 90, 70, 100}), vuya);
  px::convert_uyva_to_ya_uv(pair.data(), 4, a.data(), 2, ya.data(), 4, uv.data(), 2, 2, 1);
  // YA interleaves each luma with its alpha, while UV holds the pair's U and V once.
  EXPECT_EQ((bytes{60, 200, 70, 100}), ya);
  EXPECT_EQ((bytes{90, 240}), uv);

  const bytes alpha_picture{1, 128, 3, 234};  // alpha in the luma; chroma ignored
  px::convert_uyvy_pair_to_ya_uv(pair.data(), 4, alpha_picture.data(), 4, ya.data(), 4, uv.data(),
                                 2, 2, 1, true);
  // The alphas come from luma 128 and 234 of the second picture and are expanded to 130 and 255;
  // its chroma bytes play no part.
  EXPECT_EQ((bytes{60, 130, 70, 255}), ya);

  // Alpha 255 leaves a pair unchanged and alpha 0 gives 127, 16, 128, 15. With alphas 255 and 0, U
  // and the first luma keep their values while V and the second luma take the alpha-0 values, so
  // each chroma byte follows its own pixel's alpha.
  struct premul_case {
    bytes uyvy, alpha, expected;
  } cases[] = {
      {{100, 200, 150, 10}, {255, 255}, {100, 200, 150, 10}},
      {{100, 200, 150, 10}, {0, 0}, {127, 16, 128, 15}},
      {{100, 200, 150, 10}, {255, 0}, {100, 200, 128, 15}},
      {{200, 235, 100, 16}, {127, 127}, {164, 125, 114, 16}},
  };
  for (const auto& c : cases) {
    bytes out(4);
    px::convert_uyva_to_uyvy_premul(c.uyvy.data(), 4, c.alpha.data(), 2, out.data(), 4, 2, 1);
    EXPECT_EQ(c.expected, out);
  }
}

}  // namespace
