// 4:4:4 pictures (UVYA16, VUYAF32, I444P10/P12) to PA16 and P216, and the plane difference sum.
#include "pixel/full_chroma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::plane_layout;
using zav::test::plane_set;
using words = std::vector<uint16_t>;

const plane_layout plane16 = plane_layout::packed("p", 2);

// Each routine runs through twin_check once as the vector version and once as its scalar twin,
// picked by the bool the harness passes, and expect_matches_reference must accept the pair of
// results.
TEST(full_chroma, vector_conversions_match_scalar_twins) {
  using packed = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*,
                          int32_t, int32_t, int32_t);
  struct packed_case {
    const char* name;
    packed vector, scalar;
    // Source bytes per pixel: 8 for four 16-bit channels, 16 for four 32-bit floats.
    int bytes;
  };
  // Random bytes as floats include NaN, infinities and huge values: both twins saturate alike.
  for (const packed_case& t :
       {packed_case{"uvya16", px::convert_uvya16_to_pa16, px::scalar::convert_uvya16_to_pa16, 8},
        packed_case{"vuyaf32", px::convert_vuyaf32_to_pa16, px::scalar::convert_vuyaf32_to_pa16,
                    16}}) {
    SCOPED_TRACE(t.name);
    // One packed source plane feeds three two-byte-per-pixel planes, passed in the order Y, UV, A
    // that the pa16 helper below also uses.
    EXPECT_TRUE(zav::test::expect_matches_reference(zav::test::twin_check(
        {plane_layout::packed("src", t.bytes)}, {plane16, plane16, plane16},
        [&](bool vector, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
          (vector ? t.vector : t.scalar)(s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1],
                                         d.stride[1], d.data[2], d.stride[2], w, h);
        })));
  }
  using planar = void (*)(const uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*,
                          int32_t, uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
  // Three 16-bit source planes become two 16-bit destinations, Y and interleaved UV.
  for (auto [vector, scalar] :
       {std::pair<planar, planar>{px::convert_i444p10_to_p216, px::scalar::convert_i444p10_to_p216},
        std::pair<planar, planar>{px::convert_i444p12_to_p216,
                                  px::scalar::convert_i444p12_to_p216}}) {
    EXPECT_TRUE(zav::test::expect_matches_reference(zav::test::twin_check(
        {plane16, plane16, plane16}, {plane16, plane16},
        [&](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
          (v ? vector : scalar)(s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2],
                                s.stride[2], d.data[0], d.stride[0], d.data[1], d.stride[1], w, h);
        })));
  }
  // The sum, written into a one-row result plane.
  const plane_layout result{"sum", [](int32_t) { return std::ptrdiff_t{8}; },
                            [](int32_t) { return 1; }};
  // The 64-bit sum is copied into the 8-byte row so twin_check can compare it like picture data;
  // two one-byte planes supply the input.
  EXPECT_TRUE(zav::test::expect_matches_reference(zav::test::twin_check(
      {plane_layout::packed("a", 1), plane_layout::packed("b", 1)}, {result},
      [](bool vector, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        const int64_t sum = (vector ? px::sum_abs_diff_plane8 : px::scalar::sum_abs_diff_plane8)(
            s.data[0], s.stride[0], s.data[1], s.stride[1], w, h);
        std::memcpy(d.data[0], &sum, sizeof sum);
      })));
}

// One row of width pixels through a PA16 conversion; returns Y, chroma and alpha planes.
struct pa16_rows {
  words y, uv, a;
};
template <class Source>
pa16_rows pa16(void (*f)(const uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*,
                         int32_t, int32_t, int32_t),
               const std::vector<Source>& src, int32_t width) {
  // 0xEEEE marks every word the conversion leaves unwritten, so tests can see which pixels were
  // skipped.
  pa16_rows out{words(width, 0xEEEE), words(width, 0xEEEE), words(width, 0xEEEE)};
  // Zero strides cause no trouble because height is 1 and no second row is addressed.
  f(reinterpret_cast<const uint8_t*>(src.data()), 0, reinterpret_cast<uint8_t*>(out.y.data()), 0,
    reinterpret_cast<uint8_t*>(out.uv.data()), 0, reinterpret_cast<uint8_t*>(out.a.data()), 0,
    width, 1);
  return out;
}

// Pixel 0 is U 1, V 2, Y 3, A 4 and pixel 1 is 5 to 8: the pair writes Y 3 and 7, alpha 4 and 8,
// and only the left pixel's chroma 1 and 2, so 5 and 6 are dropped.
TEST(full_chroma, uvya16_keeps_the_left_pixels_chroma) {
  const words src{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // width 3: the third pixel stays
  const pa16_rows out = pa16(px::convert_uvya16_to_pa16, src, 3);
  EXPECT_EQ((words{3, 7, 0xEEEE}), out.y);
  EXPECT_EQ((words{1, 2, 0xEEEE}), out.uv);
  EXPECT_EQ((words{4, 8, 0xEEEE}), out.a);
}

// The answers fit luma 4096 + 56064·v, chroma 32768 + 57344·v and alpha 65535·v, truncated and
// clamped to 0..65535: for 0.5, 4096 + 28032 = 32128, 32768 + 28672 = 61440, and 32767.5 truncates
// to 32767; chroma at 1.0 would be 90112 and clamps to 65535.
TEST(full_chroma, vuyaf32_scales_truncates_and_saturates) {
  struct answer {
    float value;
    uint16_t luma, chroma, alpha;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const answer answers[] = {
      {0.0f, 4096, 32768, 0},      {0.5f, 32128, 61440, 32767}, {1.0f, 60160, 65535, 65535},
      {-0.5f, 0, 4096, 0},         {1.1f, 65535, 65535, 65535},  // Y 1.1 saturates, not wraps
      {nan, 0, 0, 0},              {-1e30f, 0, 0, 0},            {1e30f, 65535, 65535, 65535},
  };
  for (const answer& t : answers) {
    SCOPED_TRACE(t.value);
    // 18 pixels: vector steps and the scalar rest; every channel of every pixel holds the value.
    const std::vector<float> src(4 * 18, t.value);
    const pa16_rows out = pa16(px::convert_vuyaf32_to_pa16, src, 18);
    EXPECT_EQ(words(18, t.luma), out.y);
    EXPECT_EQ(words(18, t.chroma), out.uv);
    EXPECT_EQ(words(18, t.alpha), out.a);
  }
  // U -0.5 and V 0.0 land in their own places of the pair.
  const std::vector<float> pair{0.0f, -0.5f, 0.0f, 1.0f, 0.3f, 0.3f, 0.0f, 1.0f};
  // The left pixel is V 0.0, U -0.5, Y 0.0, A 1.0, so the chroma words come out U first (4096)
  // then V (32768); the right pixel's 0.3 chroma is discarded.
  EXPECT_EQ((words{4096, 32768}), pa16(px::convert_vuyaf32_to_pa16, pair, 2).uv);
}

// The answers are the sample shifted left by 6 for 10-bit or 4 for 12-bit, keeping 16 bits: 1023
// << 6 = 65472, while 1024 << 6 = 65536 loses its only set bit and gives 0; likewise 0xFFFF gives
// 65520 at 12 bits.
TEST(full_chroma, i444_samples_move_to_the_top_bits) {
  struct answer {
    uint16_t word, p10, p12;
  };
  for (const answer& t : {answer{1023, 65472, 0x3FF0}, answer{1024, 0, 0x4000},
                          answer{4095, 65472, 65520}, answer{0xFFFF, 65472, 65520}}) {
    SCOPED_TRACE(t.word);
    // The same plane serves as Y, U and V, so both outputs must hold the shifted value.
    const words plane(20, t.word);
    const auto* p = reinterpret_cast<const uint8_t*>(plane.data());
    for (bool twelve : {false, true}) {
      words y(20), uv(20);
      (twelve ? px::convert_i444p12_to_p216 : px::convert_i444p10_to_p216)(
          p, 0, p, 0, p, 0, reinterpret_cast<uint8_t*>(y.data()), 0,
          reinterpret_cast<uint8_t*>(uv.data()), 0, 20, 1);
      EXPECT_EQ(words(20, twelve ? t.p12 : t.p10), y);
      EXPECT_EQ(words(20, twelve ? t.p12 : t.p10), uv);
    }
  }
  // Chroma from the even columns only: U0, V0, U2, V2.
  const words y(4), u{10, 11, 12, 13}, v{20, 21, 22, 23};
  words dy(4), uv(4);
  px::convert_i444p10_to_p216(reinterpret_cast<const uint8_t*>(y.data()), 8,
                              reinterpret_cast<const uint8_t*>(u.data()), 8,
                              reinterpret_cast<const uint8_t*>(v.data()), 8,
                              reinterpret_cast<uint8_t*>(dy.data()), 8,
                              reinterpret_cast<uint8_t*>(uv.data()), 8, 4, 1);
  // Odd-column chroma 11, 13, 21 and 23 is dropped, and each kept value is shifted by 6: 10
  // becomes 640.
  EXPECT_EQ((words{10 << 6, 20 << 6, 12 << 6, 22 << 6}), uv);
}

// Width 33 inside a 40-byte stride leaves 7 bytes a row outside the picture that must not be
// summed, giving 255 · 33 · 5 = 42075; a zero width or height sums nothing.
TEST(full_chroma, plane_difference_sum_counts_only_the_picture) {
  const std::vector<uint8_t> white(40 * 5, 255), black(40 * 5, 0);
  EXPECT_EQ(0, px::sum_abs_diff_plane8(white.data(), 40, white.data(), 40, 40, 5));
  EXPECT_EQ(255 * 40 * 5, px::sum_abs_diff_plane8(white.data(), 40, black.data(), 40, 40, 5));
  EXPECT_EQ(255 * 33 * 5, px::sum_abs_diff_plane8(white.data(), 40, black.data(), 40, 33, 5));
  EXPECT_EQ(0, px::sum_abs_diff_plane8(white.data(), 40, black.data(), 40, 33, 0));
  EXPECT_EQ(0, px::sum_abs_diff_plane8(white.data(), 40, black.data(), 40, 0, 5));
}

}  // namespace
