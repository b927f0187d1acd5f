// 8-bit planes and 4:2:0 chroma widened to P216.
#include "pixel/p216_widen.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;

using zav::test::twin_check;

// A plane of `bytes` bytes per unit of the width and two rows per row of the height.
plane_layout doubled_rows(const char* name, int bytes_per_unit, bool round_up_pairs = false) {
  // Row bytes are w times bytes_per_unit. With round_up_pairs, the width is first rounded up to
  // whole pairs at 4 bytes each, so w = 5 gives 2 * 3 * 2 = 12. Rows are 2 * h in both cases.
  return {name,
          [=](int32_t w) {
            return round_up_pairs ? ptrdiff_t{2 * ((w + 1) / 2) * 2} : ptrdiff_t{w} * bytes_per_unit;
          },
          [](int32_t h) { return 2 * h; }};
}

// For each widening entry, the lambda's flag selects the vector or scalar build, and the harness
// compares the two on the given source and destination layouts.
TEST(p216_widen, vector_conversions_match_scalar_twins) {
  const plane_layout p8 = plane_layout::packed("p8", 1), p16 = plane_layout::packed("p16", 2);
  const conversion_check widen = twin_check({p8}, {p16}, [](bool v, auto& s, auto& d, int32_t w, int32_t h) {
    (v ? px::convert_plane8_to_plane16 : px::scalar::convert_plane8_to_plane16)(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
  });
  EXPECT_TRUE(zav::test::expect_matches_reference(widen));
  EXPECT_TRUE(zav::test::expect_one_run_matches_rows(widen));
  // NV12 chroma plane: width bytes for height / 2 rows; P216 chroma: 2 x width bytes, 2 x (height / 2) rows.
  const plane_layout nv12_uv{"uv", [](int32_t w) { return ptrdiff_t{w}; }, [](int32_t h) { return h / 2; }};
  // Each NV12 chroma row fills two P216 rows, so an odd height leaves P216's last chroma row out.
  // h = 5 gives 2 NV12 rows and 4 P216 rows.
  const plane_layout p216_uv{"uv16", [](int32_t w) { return ptrdiff_t{2} * w; }, [](int32_t h) { return h / 2 * 2; }};
  EXPECT_TRUE(zav::test::expect_matches_reference(twin_check({p8, nv12_uv}, {p16, p216_uv}, [](bool v, auto& s, auto& d, int32_t w, int32_t h) {
    (v ? px::convert_nv12_to_p216 : px::scalar::convert_nv12_to_p216)(s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], d.data[1], d.stride[1], w, h);
  })));
  // The chroma-only conversions, with the sweep's height as the number of chroma rows.
  EXPECT_TRUE(zav::test::expect_matches_reference(twin_check({p8, p8}, {doubled_rows("uv16", 4)}, [](bool v, auto& s, auto& d, int32_t w, int32_t h) {
    (v ? px::convert_i420_uv_to_p216_uv : px::scalar::convert_i420_uv_to_p216_uv)(s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], w, h);
  })));
  // Source row bytes round the width up to whole U,V pairs (w = 5 gives 6 bytes). This matches the
  // 12-byte rows of the doubled destination.
  const plane_layout nv12_pairs{"uv", [](int32_t w) { return ptrdiff_t{2 * ((w + 1) / 2)}; }, [](int32_t h) { return h; }};
  EXPECT_TRUE(zav::test::expect_matches_reference(twin_check({nv12_pairs}, {doubled_rows("uv16", 2, true)}, [](bool v, auto& s, auto& d, int32_t w, int32_t h) {
    (v ? px::convert_nv12_uv_to_p216_uv : px::scalar::convert_nv12_uv_to_p216_uv)(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
  })));
  // Two 16-bit planes interleave into 4 bytes per pixel.
  EXPECT_TRUE(zav::test::expect_matches_reference(twin_check({p16, p16}, {plane_layout::packed("uv16", 4)}, [](bool v, auto& s, auto& d, int32_t w, int32_t h) {
    (v ? px::interleave_plane16_pair : px::scalar::interleave_plane16_pair)(s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], w, h);
  })));
}

TEST(p216_widen, samples_take_the_high_byte_and_chroma_rows_double) {
  // A 2 x 3 luma plane and two NV12 chroma rows. Height 3 reads only 3 / 2 = 1 chroma row, so the
  // {0x10, 0x20} row never reaches the output.
  const bytes y{16, 235, 16, 235, 16, 235}, uv{0x80, 0x80, 0x10, 0x20};
  bytes dy(12), duv(8 * 3, 0xEE);
  // Height 3: P216 chroma rows 0 and 1 from NV12 chroma row 0; row 2 left alone.
  px::convert_nv12_to_p216(y.data(), 2, uv.data(), 2, dy.data(), 4, duv.data(), 4, 2, 3);
  // Widening puts each 8-bit sample in the high byte of a little-endian 16-bit sample and zeroes
  // the low byte, so 16 becomes {0, 16}.
  EXPECT_EQ((bytes{0, 16, 0, 235, 0, 16, 0, 235, 0, 16, 0, 235}), dy);
  EXPECT_EQ((bytes{0, 0x80, 0, 0x80, 0, 0x80, 0, 0x80, 0xEE, 0xEE, 0xEE, 0xEE}), bytes(duv.begin(), duv.begin() + 12));

  const bytes u{0x10, 0x20}, v{0x30, 0x40};
  bytes i420(16);
  // One row each of U and V becomes two identical P216 rows of U0, V0, U1, V1.
  px::convert_i420_uv_to_p216_uv(u.data(), 2, v.data(), 2, i420.data(), 8, 2, 1);
  const bytes row{0, 0x10, 0, 0x30, 0, 0x20, 0, 0x40};
  EXPECT_EQ(row, bytes(i420.begin(), i420.begin() + 8));
  EXPECT_EQ(row, bytes(i420.begin() + 8, i420.end()));

  const bytes five{1, 2, 3, 4, 5, 6};  // picture width 5: 3 pairs, 6 bytes
  bytes wide(24, 0xEE);
  // Width 5 reads 3 pairs (6 bytes) and widens all of them, including the pair of the unpaired
  // fifth pixel.
  px::convert_nv12_uv_to_p216_uv(five.data(), 6, wide.data(), 12, 5, 1);
  EXPECT_EQ((bytes{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}), bytes(wide.begin(), wide.begin() + 12));

  const bytes first{0x34, 0x12}, second{0xCD, 0xAB};
  bytes pair(4);
  // Samples are copied unchanged, the first plane's before the second's: 0x1234, then 0xABCD.
  px::interleave_plane16_pair(first.data(), 2, second.data(), 2, pair.data(), 4, 1, 1);
  EXPECT_EQ((bytes{0x34, 0x12, 0xCD, 0xAB}), pair);
}

}  // namespace
