// UYVY repacking: V210 in, YUY2 both ways, UYVY out to NV16, I422, NV12 and I420.
#include "pixel/uyvy_repack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;

// Vector entries against their scalar twins over the shared sweep.
TEST(uyvy_repack, vector_conversions_match_scalar_twins) {
  // UYVY takes 2 bytes per pixel and the luma plane 1.
  const plane_layout uyvy = plane_layout::packed("uyvy", 2);
  const plane_layout y = plane_layout::packed("y", 1);
  {
    // YUY2 output: the vector entry against its scalar twin, and one run against row-by-row calls.
    conversion_check c;
    c.sources = {uyvy};
    c.destinations = {plane_layout::packed("yuy2", 2)};
    c.under_test = [](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
      px::convert_uyvy_to_yuy2(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
    };
    c.reference = [](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
      px::scalar::convert_uyvy_to_yuy2(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
    };
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
    EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
  }
  // NV16 writes one interleaved U, V row per source row and NV12 one per two rows; both share the
  // luma plane.
  for (bool half_height : {false, true}) {
    SCOPED_TRACE(half_height ? "nv12" : "nv16");
    conversion_check c;
    c.sources = {uyvy};
    // NV12 chroma rows: (height + 1) / 2, the last from the last source row of an odd height.
    c.destinations = {y, half_height ? plane_layout{"uv", [](int32_t w) { return ptrdiff_t{w}; },
                                                    [](int32_t h) { return (h + 1) / 2; }}
                                     : plane_layout::packed("uv", 1)};
    // Builds the harness call for the vector entry (true) or for its scalar twin (false) of the
    // chosen format.
    auto call = [half_height](bool vector) {
      return [=](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        auto f = half_height ? (vector ? px::convert_uyvy_to_nv12 : px::scalar::convert_uyvy_to_nv12)
                             : (vector ? px::convert_uyvy_to_nv16 : px::scalar::convert_uyvy_to_nv16);
        f(s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1], d.stride[1], w, h);
      };
    };
    c.under_test = call(true);
    c.reference = call(false);
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
    // Only the full-height output also goes through expect_one_run_matches_rows.
    if (!half_height) {
      EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
    }
  }
  for (bool half_height : {false, true}) {
    SCOPED_TRACE(half_height ? "i420" : "i422");
    conversion_check c;
    c.sources = {uyvy};
    // U and V each take w / 2 bytes per row, over h rows for I422 and (h + 1) / 2 for I420; height
    // 3 gives 2 chroma rows.
    const plane_layout chroma{"chroma", [](int32_t w) { return ptrdiff_t{w / 2}; },
                              [half_height](int32_t h) { return half_height ? (h + 1) / 2 : h; }};
    c.destinations = {y, chroma, chroma};
    auto call = [half_height](bool vector) {
      return [=](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        auto f = half_height ? (vector ? px::convert_uyvy_to_i420 : px::scalar::convert_uyvy_to_i420)
                             : (vector ? px::convert_uyvy_to_i422 : px::scalar::convert_uyvy_to_i422);
        f(s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1], d.stride[1], d.data[2],
          d.stride[2], w, h);
      };
    };
    c.under_test = call(true);
    c.reference = call(false);
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
    if (!half_height) {
      EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
    }
  }
}

// One V210 group from 12 ten-bit samples in stream order.
bytes v210_group(const int (&s)[12]) {
  // Each 32-bit word holds three 10-bit samples at bits 0, 10 and 20, so bits 30 and 31 stay zero;
  // four words make the 16-byte group of 12 samples.
  bytes out(16);
  for (int w = 0; w < 4; ++w) {
    const uint32_t word = uint32_t(s[3 * w]) | uint32_t(s[3 * w + 1]) << 10 |
                          uint32_t(s[3 * w + 2]) << 20;
    // memcpy stores the word in host byte order.
    std::memcpy(out.data() + 4 * w, &word, 4);
  }
  return out;
}

TEST(uyvy_repack, v210_keeps_the_top_eight_bits_of_every_sample) {
  const bytes g = v210_group({1023, 4, 3, 512, 1020, 7, 8, 9, 10, 11, 12, 13});
  bytes out(12, 0xEE);
  px::convert_v210_to_uyvy(g.data(), 16, out.data(), 12, 6, 1);
  // Each output byte is its sample shifted right by 2: 1023 gives 255, 512 gives 128, 3 gives 0
  // and 13 gives 3.
  EXPECT_EQ((bytes{255, 1, 0, 128, 255, 1, 2, 2, 2, 2, 3, 3}), out);
}

TEST(uyvy_repack, v210_runs_end_after_their_last_whole_pair) {
  int samples[12];
  for (int i = 0; i < 12; ++i) samples[i] = (i + 1) * 40;
  bytes src = v210_group(samples);
  const bytes second = v210_group(samples);
  src.insert(src.end(), second.begin(), second.end());

  bytes twelve(24, 0xEE);
  px::convert_v210_to_uyvy(src.data(), 32, twelve.data(), 24, 12, 1);
  // With two equal groups at width 12, every byte is its sample over 4; 40 gives 10 and 480 gives
  // 120.
  for (int i = 0; i < 24; ++i) EXPECT_EQ((samples[i % 12] >> 2), twelve[i]) << i;

  // 8 pixels: one whole group and the first pair of the second; nothing after it.
  bytes eight(24, 0xEE);
  // A group holds three pairs, so width 8 needs one whole group plus the first pair of the second,
  // and it writes 16 bytes.
  px::convert_v210_to_uyvy(src.data(), 32, eight.data(), 16, 8, 1);
  EXPECT_TRUE(std::equal(eight.begin(), eight.begin() + 16, twelve.begin()));
  // Nothing past the fourth pair is written, so the last 8 bytes keep 0xEE.
  EXPECT_EQ(bytes(8, 0xEE), bytes(eight.begin() + 16, eight.end()));
}

TEST(uyvy_repack, v210_rows_follow_their_strides) {
  // Width 6 in rows 32 bytes apart (16 of padding) and a packed copy: the same UYVY rows.
  int samples[12];
  for (int i = 0; i < 12; ++i) samples[i] = 1000 - 70 * i;
  const bytes g = v210_group(samples);
  // padded places the group at the start of rows 32 bytes apart, and gapless places it in rows 16
  // bytes apart.
  bytes padded(64, 0), gapless(32);
  std::memcpy(padded.data(), g.data(), 16), std::memcpy(padded.data() + 32, g.data(), 16);
  std::memcpy(gapless.data(), g.data(), 16), std::memcpy(gapless.data() + 16, g.data(), 16);
  bytes a(24), b(24);
  px::convert_v210_to_uyvy(padded.data(), 32, a.data(), 12, 6, 2);
  px::convert_v210_to_uyvy(gapless.data(), 16, b.data(), 12, 6, 2);
  EXPECT_EQ(a, b);
  // Both rows come from the same group, so the two UYVY rows also match each other.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 12, a.begin() + 12));
}

TEST(uyvy_repack, yuy2_swaps_the_bytes_of_every_unit_both_ways) {
  const bytes uyvy{1, 2, 3, 4, 5, 6};  // three pixels: the odd one swaps exactly too
  bytes yuy2(6), back(6);
  px::convert_uyvy_to_yuy2(uyvy.data(), 6, yuy2.data(), 6, 3, 1);
  // The bytes of each 2-byte unit swap, including the third pixel's 5 and 6, and converting back
  // restores the input.
  EXPECT_EQ((bytes{2, 1, 4, 3, 6, 5}), yuy2);
  px::convert_yuy2_to_uyvy(yuy2.data(), 6, back.data(), 6, 3, 1);
  EXPECT_EQ(uyvy, back);
}

TEST(uyvy_repack, planar_outputs_take_chroma_of_even_rows_only) {
  // Height 3: rows (U, Y0, V, Y1) = (10+r, 20+r, 30+r, 40+r).
  const bytes src = {10, 20, 30, 40, 11, 21, 31, 41, 12, 22, 32, 42};
  bytes y(6), uv(6, 0xEE);
  // NV12 at height 3 writes all three luma rows but chroma only from rows 0 and 2, (3 + 1) / 2
  // rows, so the last two bytes keep 0xEE.
  px::convert_uyvy_to_nv12(src.data(), 4, y.data(), 2, uv.data(), 2, 2, 3);
  EXPECT_EQ((bytes{20, 40, 21, 41, 22, 42}), y);
  EXPECT_EQ((bytes{10, 30, 12, 32, 0xEE, 0xEE}), uv);  // chroma of row 1 unused

  bytes u(2, 0xEE), v(2, 0xEE);
  // I420 at height 1 writes one U and one V for the single pair; the second byte of each plane
  // keeps 0xEE.
  px::convert_uyvy_to_i420(src.data(), 4, y.data(), 2, u.data(), 1, v.data(), 1, 2, 1);
  EXPECT_EQ((bytes{10, 0xEE}), u);  // height 1: one chroma row
  EXPECT_EQ((bytes{30, 0xEE}), v);

  bytes u3(3), v3(3), uv3(6);
  // I422 and NV16 take chroma from every row: U gets 10, 11 and 12, and NV16 interleaves U and V
  // within each row.
  px::convert_uyvy_to_i422(src.data(), 4, y.data(), 2, u3.data(), 1, v3.data(), 1, 2, 3);
  EXPECT_EQ((bytes{10, 11, 12}), u3);
  EXPECT_EQ((bytes{30, 31, 32}), v3);
  px::convert_uyvy_to_nv16(src.data(), 4, y.data(), 2, uv3.data(), 2, 2, 3);
  EXPECT_EQ((bytes{10, 30, 11, 31, 12, 32}), uv3);
}

}  // namespace
