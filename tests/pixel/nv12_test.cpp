// I420 to NV12 and NV16.
#include "pixel/nv12.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;

// Runs the harness once for NV12 and once for NV16, each time comparing the vector entry with its
// scalar twin on the same Y, U and V sources.
TEST(nv12, vector_conversions_match_scalar_twins) {
  for (bool nv16 : {false, true}) {
    SCOPED_TRACE(nv16 ? "nv16" : "nv12");
    conversion_check c;
    const plane_layout chroma = plane_layout::subsampled("u", 1, 2, 2);
    c.sources = {plane_layout::packed("y", 1), chroma, chroma};
    // NV16's UV plane keeps one U,V byte pair per two pixels but doubles each I420 chroma row, so
    // it has h / 2 * 2 rows. Height 5 gives 4 rows, and the odd last luma row gets no chroma.
    c.destinations = {plane_layout::packed("y", 1),
                      nv16 ? plane_layout{"uv", [](int32_t w) { return ptrdiff_t{w / 2 * 2}; },
                                          [](int32_t h) { return h / 2 * 2; }}
                           : plane_layout::subsampled("uv", 2, 2, 2)};
    // Picks the vector or scalar entry for the format under test. Both take the Y, U and V
    // sources, then the Y and UV destinations.
    auto call = [nv16](bool vector) {
      return [=](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        auto f = nv16 ? (vector ? px::convert_i420_to_nv16 : px::scalar::convert_i420_to_nv16)
                      : (vector ? px::convert_i420_to_nv12 : px::scalar::convert_i420_to_nv12);
        f(s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0],
          d.stride[0], d.data[1], d.stride[1], w, h);
      };
    };
    c.under_test = call(true);
    c.reference = call(false);
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
  }
}

TEST(nv12, chroma_pairs_interleave_u_first) {
  const bytes y(20, 7), u{10, 11, 12, 13}, v{20, 21, 22, 23};
  bytes dy(20), nv12(8, 0xEE), nv16(16, 0xEE);
  // Height 5: two chroma rows (NV12) or four (NV16); nothing beyond.
  px::convert_i420_to_nv12(y.data(), 4, u.data(), 2, v.data(), 2, dy.data(), 4, nv12.data(), 4, 4, 5);
  // U and V bytes alternate, U first. Chroma row 0 gives {10, 20, 11, 21} and row 1 gives {12, 22,
  // 13, 23}, which fills exactly two 4-byte rows.
  EXPECT_EQ((bytes{10, 20, 11, 21, 12, 22, 13, 23}), nv12);
  EXPECT_EQ(y, dy);
  px::convert_i420_to_nv16(y.data(), 4, u.data(), 2, v.data(), 2, dy.data(), 4, nv16.data(), 4, 4, 5);
  // NV16 writes each interleaved chroma row twice: chroma row 0 goes to rows 0 and 1, chroma row 1
  // to rows 2 and 3.
  EXPECT_EQ((bytes{10, 20, 11, 21, 10, 20, 11, 21, 12, 22, 13, 23, 12, 22, 13, 23}), nv16);

  bytes one(4, 0xEE);  // height 1: the Y row, no chroma
  px::convert_i420_to_nv12(y.data(), 4, u.data(), 2, v.data(), 2, dy.data(), 4, one.data(), 4, 4, 1);
  // Height 1 gives 1 / 2 = 0 chroma rows, so the UV buffer keeps its 0xEE fill.
  EXPECT_EQ(bytes(4, 0xEE), one);
}

}  // namespace
