// V210 <-> P216 pictures: the vector entries against their scalar twins.
#include "pixel/v210_p216.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::plane_layout;
using zav::test::plane_set;

// A V210 row as far as its last converted pair reaches: pair p lies in group p / 3 and needs the
// first two, three or all four words of it. Allocating sources to exactly this and fencing
// destinations at it catches any read or write past that pair.
const plane_layout v210{"v210",
                        [](int32_t w) {
                          const int32_t pairs = w / 2;
                          if (pairs <= 0) return std::ptrdiff_t{0};
                          const int32_t last = pairs - 1;
                          return std::ptrdiff_t{16} * (last / 3) + 8 + 4 * (last % 3);
                        },
                        [](int32_t h) { return h < 0 ? 0 : h; }};
const plane_layout luma = plane_layout::packed("y", 2);
const plane_layout chroma = plane_layout::subsampled("uv", 4, 2, 1);

TEST(v210_p216, vector_conversions_match_scalar_twins) {
  // Random V210 words carry bits 30-31; random destination V210 words check that they, and the
  // fields of a partly filled last group, are kept alike.
  EXPECT_TRUE(zav::test::expect_matches_reference(zav::test::twin_check(
      {v210}, {luma, chroma},
      [](bool vector, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        (vector ? px::convert_v210_to_p216 : px::scalar::convert_v210_to_p216)(
            s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1], d.stride[1], w, h);
      })));
  EXPECT_TRUE(zav::test::expect_matches_reference(zav::test::twin_check(
      {luma, chroma}, {v210},
      [](bool vector, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        (vector ? px::convert_p216_to_v210 : px::scalar::convert_p216_to_v210)(
            s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], w, h);
      })));
}

}  // namespace
