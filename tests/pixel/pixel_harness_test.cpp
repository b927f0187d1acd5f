// The shared pixel harness must catch the faults that it exists for.
#include "support/pixel_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;

// Copies a plane of 2 bytes per pixel row by row; `extra`
// bytes more per row are written (a fault when not 0), and a width of `wrong_width` gets one byte
// wrong.
void copy_rows(const plane_set& s, const plane_set& d, int32_t w, int32_t h, int extra,
               int32_t wrong_width) {
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* src = s.data[0] + std::ptrdiff_t{r} * s.stride[0];
    uint8_t* dst = d.data[0] + std::ptrdiff_t{r} * d.stride[0];
    std::memmove(dst, src, static_cast<size_t>(2 * w));
    for (int i = 0; i < extra; ++i) dst[2 * w + i] = 0;
    if (w == wrong_width) dst[0] ^= 1;
  }
}

conversion_check copy_check(int extra, int32_t wrong_width) {
  conversion_check check;
  check.sources = {plane_layout::packed("in", 2)};
  check.destinations = {plane_layout::packed("out", 2)};
  check.reference = [](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    copy_rows(s, d, w, h, 0, -1);
  };
  check.under_test = [=](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    copy_rows(s, d, w, h, extra, wrong_width);
  };
  check.sweep.max_width = 40;
  return check;
}

// The first mismatch of the sweep, with the dispatch as it stands.
std::string first_mismatch(const conversion_check& check) {
  std::mt19937_64 rng(check.sweep.seed);
  std::string found;
  zav::test::for_each_case(check.sweep, [&](const zav::test::picture_case& c) {
    if (found.empty()) found = zav::test::compare_case(check, c, rng);
  });
  return found;
}

TEST(pixel_harness, identical_conversions_pass_every_case) {
  EXPECT_TRUE(zav::test::expect_matches_reference(copy_check(0, -1)));
}

TEST(pixel_harness, reports_a_write_past_the_row_and_a_wrong_byte) {
  EXPECT_THAT(first_mismatch(copy_check(1, -1)),
              testing::HasSubstr("wrote outside destination plane out"));
  EXPECT_THAT(first_mismatch(copy_check(0, 17)),
              testing::HasSubstr("destination plane out row 0 byte 0"));
}

TEST(pixel_harness, in_place_planes_share_memory_and_are_compared) {
  conversion_check check = copy_check(0, -1);
  check.in_place = {{0, 0}};
  check.reference = [](const plane_set& s, const plane_set& d, int32_t, int32_t) {
    EXPECT_EQ(s.data[0], d.data[0]);
    EXPECT_EQ(s.stride[0], d.stride[0]);
  };
  check.under_test = [](const plane_set&, const plane_set& d, int32_t w, int32_t h) {
    if (w == 9 && h > 0) d.data[0][0] ^= 0xFF;
  };
  EXPECT_THAT(first_mismatch(check), testing::HasSubstr("in-place plane in row 0 byte 0"));
}

TEST(pixel_harness, subsampled_planes_round_down_and_strides_place_rows) {
  zav::test::picture_case c{7, 5, zav::test::stride_mode::bottom_up, 3, 0};
  zav::test::test_plane chroma(plane_layout::subsampled("uv", 2, 2, 2), c, 3, false);
  EXPECT_EQ(6, chroma.row_bytes());
  EXPECT_EQ(2, chroma.rows());
  EXPECT_EQ(-32, chroma.stride());
  EXPECT_EQ(3u, reinterpret_cast<uintptr_t>(chroma.row(1)) % 64);
  EXPECT_TRUE(chroma.outside_intact());
  chroma.row(1)[6] = 0;  // the padding after the last row's packed bytes
  EXPECT_FALSE(chroma.outside_intact());
}

}  // namespace
