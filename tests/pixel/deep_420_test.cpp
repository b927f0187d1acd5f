// P016 and I420P10 (4:2:0 pictures of 16-bit words) to BGRA, RGBA, UYVY, NV12 and P216.
#include "pixel/planar/deep_420.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/pixel_harness.h"
#include "support/simd_check.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;
using words = std::vector<uint16_t>;

// Luma of both formats: one 16-bit word, 2 bytes, per pixel.
const plane_layout luma16 = plane_layout::packed("y", 2);
// P016's chroma rows hold whole U, V pairs (an odd width's last pair included).
const plane_layout p016_chroma{"uv", [](int32_t w) { return std::ptrdiff_t{4} * ((w + 1) / 2); },
                               [](int32_t h) { return h / 2; }};
// The layout given to each of I420P10's separate U and V planes.
const plane_layout p10_chroma = plane_layout::subsampled("c", 2, 2, 2);
// NV12 and P216 destinations as their callers lay them out: the chroma plane follows the luma
// plane at height x stride, under the same stride (rows of whole pairs).
const plane_layout nv12_picture{"nv12", [](int32_t w) { return std::ptrdiff_t{2} * ((w + 1) / 2); },
                                [](int32_t h) { return h > 0 ? h + h / 2 : 0; }};
// Rows are whole U, V word pairs of 4 bytes, so width 3 gives 8 bytes; P216's chroma has as many
// rows as its luma, hence 2 x h rows, where NV12 above adds only h / 2 (3 + 1 for height 3).
const plane_layout p216_picture{"p216", [](int32_t w) { return std::ptrdiff_t{4} * ((w + 1) / 2); },
                                [](int32_t h) { return h > 0 ? 2 * h : 0; }};

// Start of the chroma plane inside a one-buffer destination, h rows of the luma stride below the
// luma; the stride is widened to ptrdiff_t before the multiply so a large picture cannot overflow
// int.
uint8_t* below(const plane_set& d, int32_t h) {
  return d.data[0] + std::ptrdiff_t{d.stride[0]} * h;
}

using p016_packed = void (*)(const uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t,
                             int32_t, int32_t);
using p10_packed = void (*)(const uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*,
                            int32_t, uint8_t*, int32_t, int32_t, int32_t);

// Every packed-output conversion, five for P016 and five for I420P10, against its scalar twin
// through the harness.
TEST(deep_420, vector_conversions_match_scalar_twins) {
  struct p016_case {
    const char* name;
    p016_packed vector, scalar;
    // Destination bytes per pixel: 4 for BGRA and RGBA, 2 for UYVY.
    int out_bytes;
  };
  for (const p016_case& t : {
           p016_case{"p016 bgra 2020", px::convert_p016_to_bgra_bt2020,
                     px::scalar::convert_p016_to_bgra_bt2020, 4},
           p016_case{"p016 rgba 2020", px::convert_p016_to_rgba_bt2020,
                     px::scalar::convert_p016_to_rgba_bt2020, 4},
           p016_case{"p016 bgra 709", px::convert_p016_to_bgra_bt709,
                     px::scalar::convert_p016_to_bgra_bt709, 4},
           p016_case{"p016 rgba 709", px::convert_p016_to_rgba_bt709,
                     px::scalar::convert_p016_to_rgba_bt709, 4},
           p016_case{"p016 uyvy", px::convert_p016_to_uyvy, px::scalar::convert_p016_to_uyvy, 2},
       }) {
    SCOPED_TRACE(t.name);
    // Adapts the P016 signature (luma, interleaved chroma, one destination) to the harness
    // callback.
    auto call = [](p016_packed f) {
      return [f](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        f(s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], w, h);
      };
    };
    conversion_check c;
    c.sources = {luma16, p016_chroma};
    c.destinations = {plane_layout::packed("out", t.out_bytes)};
    c.under_test = call(t.vector);
    c.reference = call(t.scalar);
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
  }
  struct p10_case {
    const char* name;
    p10_packed vector, scalar;
    int out_bytes;
  };
  for (const p10_case& t : {
           p10_case{"p10 bgra 2020", px::convert_i420p10_to_bgra_bt2020,
                    px::scalar::convert_i420p10_to_bgra_bt2020, 4},
           p10_case{"p10 rgba 2020", px::convert_i420p10_to_rgba_bt2020,
                    px::scalar::convert_i420p10_to_rgba_bt2020, 4},
           p10_case{"p10 bgra 709", px::convert_i420p10_to_bgra_bt709,
                    px::scalar::convert_i420p10_to_bgra_bt709, 4},
           p10_case{"p10 rgba 709", px::convert_i420p10_to_rgba_bt709,
                    px::scalar::convert_i420p10_to_rgba_bt709, 4},
           p10_case{"p10 uyvy", px::convert_i420p10_to_uyvy, px::scalar::convert_i420p10_to_uyvy,
                    2},
       }) {
    SCOPED_TRACE(t.name);
    // The same adapter for I420P10, which passes U and V as two planes.
    auto call = [](p10_packed f) {
      return [f](const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
        f(s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0],
          d.stride[0], w, h);
      };
    };
    conversion_check c;
    c.sources = {luma16, p10_chroma, p10_chroma};
    c.destinations = {plane_layout::packed("out", t.out_bytes)};
    c.under_test = call(t.vector);
    c.reference = call(t.scalar);
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
  }
}

// Ten-bit words (at most 1023) take the vector kernels' 16-bit path, where random words mostly
// leave it; a word above 1023 sends its step alone to the scalar twin.
TEST(deep_420, rgb_matches_scalar_twins_on_every_target) {
  // Each row is {entry, scalar twin}; the loops below index them with twin 0 and 1.
  const p10_packed pairs[][2] = {
      {px::convert_i420p10_to_bgra_bt2020, px::scalar::convert_i420p10_to_bgra_bt2020},
      {px::convert_i420p10_to_rgba_bt709, px::scalar::convert_i420p10_to_rgba_bt709},
  };
  // P016 gets the same pictures with the words moved to the top (random bits below them) and
  // U, V interleaved.
  const p016_packed p016_pairs[][2] = {
      {px::convert_p016_to_bgra_bt2020, px::scalar::convert_p016_to_bgra_bt2020},
      {px::convert_p016_to_rgba_bt709, px::scalar::convert_p016_to_rgba_bt709},
      {px::convert_p016_to_bgra_bt709, px::scalar::convert_p016_to_bgra_bt709},
  };
  // One I420P10 picture: w x h luma words and (w / 2) x (h / 2) words in each chroma plane.
  struct picture {
    int32_t w, h;
    words y, u, v;
  };
  // Every U, V pair of 8-bit values (words 4x..4x+3) with luma running over 0..255 across rows;
  // then random pictures of odd and vector-spanning widths, clean and with one wide word.
  std::vector<picture> pictures;
  {
    // Luma at row r, column x is 4 x ((x + 3r) & 0xFF) + (x & 3), so its top 8 of 10 bits cycle
    // through 0..255 while the bottom 2 vary; r = 1, x = 5 gives 4 x 8 + 1 = 33.
    picture grid{512, 512, words(512 * 512), words(256 * 256), words(256 * 256)};
    for (int32_t r = 0; r < 512; ++r)
      for (int32_t x = 0; x < 512; ++x)
        grid.y[size_t(r) * 512 + x] = static_cast<uint16_t>(4 * ((x + 3 * r) & 0xFF) + (x & 3));
    // U at row j, column k is 4k + (j & 3) and V is 4j + (k & 3), so the 256 x 256 chroma grid
    // pairs every top byte of U with every top byte of V.
    for (int32_t j = 0; j < 256; ++j)
      for (int32_t k = 0; k < 256; ++k) {
        grid.u[size_t(j) * 256 + k] = static_cast<uint16_t>(4 * k + (j & 3));
        grid.v[size_t(j) * 256 + k] = static_cast<uint16_t>(4 * j + (k & 3));
      }
    pictures.push_back(std::move(grid));
  }
  // A fixed seed makes the random pictures, and where the wide word falls, the same on every run.
  std::mt19937 rng(11);
  // Height 4 gives two chroma rows; an odd width such as 31 leaves w / 2 = 15 chroma words per
  // row.
  for (const int32_t w : {31, 64, 66, 130, 257}) {
    // wide = -1 is the clean picture; 0, 1 and 2 put one wide word in luma, U or V.
    for (int wide = -1; wide < 3; ++wide) {
      picture p{w, 4, words(size_t(w) * 4), words(size_t(w / 2) * 2), words(size_t(w / 2) * 2)};
      for (words* plane : {&p.y, &p.u, &p.v})
        for (auto& s : *plane) s = static_cast<uint16_t>(rng() & 0x3FF);
      // One word above 1023: in luma, U or V, somewhere in the middle of a row.
      if (wide >= 0) {
        words& plane = wide == 0 ? p.y : wide == 1 ? p.u : p.v;
        // 1024 + rng() % 64512 ranges over 1024..65535, every 16-bit value above ten bits.
        plane[rng() % plane.size()] = static_cast<uint16_t>(1024 + rng() % 64512);
      }
      pictures.push_back(std::move(p));
    }
  }
  // All pictures run again for each target name the helper passes in, and the name goes into the
  // trace.
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (const picture& p : pictures) {
      SCOPED_TRACE(testing::Message() << target << " " << p.w << "x" << p.h);
      for (const auto& f : pairs) {
        std::array<bytes, 2> out;
        for (int twin = 0; twin < 2; ++twin) {
          // Both twins start from the same 0xA5 fill, so a byte neither writes still matches and
          // one written by only one twin shows up as a difference.
          out[twin].assign(size_t(4) * p.w * p.h, 0xA5);
          // Strides in bytes: 2 x w for luma, and w / 2 words (p.w / 2 x 2 bytes) for U and V.
          f[twin](reinterpret_cast<const uint8_t*>(p.y.data()), 2 * p.w,
                  reinterpret_cast<const uint8_t*>(p.u.data()), p.w / 2 * 2,
                  reinterpret_cast<const uint8_t*>(p.v.data()), p.w / 2 * 2, out[twin].data(),
                  4 * p.w, p.w, p.h);
        }
        // Vector output is compared with the scalar twin's.
        EXPECT_EQ(out[1], out[0]);
      }
      // Moves a ten-bit word to the top of 16 bits with 6 random low bits, so 0x3FF becomes 0xFFC0
      // plus 0..63; the same rng carries on from the picture generation.
      const auto top = [&](uint16_t w) { return static_cast<uint16_t>(w << 6 | (rng() & 63)); };
      words y16(p.y.size()), uv(2 * p.u.size());
      for (size_t i = 0; i < p.y.size(); ++i) y16[i] = top(p.y[i]);
      // Interleaves U and V into P016's pair rows, whose stride p.w / 2 x 4 bytes holds one pair
      // of words per chroma column.
      for (size_t i = 0; i < p.u.size(); ++i) uv[2 * i] = top(p.u[i]), uv[2 * i + 1] = top(p.v[i]);
      // The P016 twins see the same pictures the I420P10 twins just did, only shifted up and
      // interleaved.
      for (const auto& f : p016_pairs) {
        std::array<bytes, 2> out;
        for (int twin = 0; twin < 2; ++twin) {
          out[twin].assign(size_t(4) * p.w * p.h, 0xA5);
          f[twin](reinterpret_cast<const uint8_t*>(y16.data()), 2 * p.w,
                  reinterpret_cast<const uint8_t*>(uv.data()), p.w / 2 * 4, out[twin].data(),
                  4 * p.w, p.w, p.h);
        }
        EXPECT_EQ(out[1], out[0]);
      }
    }
  });
}

// The NV12 and P216 targets are one buffer each, with below() giving the chroma plane under the
// luma at the shared stride.
TEST(deep_420, semi_planar_destinations_match_scalar_twins) {
  {
    SCOPED_TRACE("p016 nv12");
    // twin_check's callback gets a bool that picks the entry (true) or its scalar twin (false).
    conversion_check c = zav::test::twin_check(
        {luma16, p016_chroma}, {nv12_picture},
        [](bool vector, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
          (vector ? px::convert_p016_to_nv12 : px::scalar::convert_p016_to_nv12)(
              s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], below(d, h),
              d.stride[0], w, h);
        });
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
  }
  {
    SCOPED_TRACE("p016 p216");
    conversion_check c = zav::test::twin_check(
        {luma16, p016_chroma}, {p216_picture},
        [](bool vector, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
          (vector ? px::convert_p016_to_p216 : px::scalar::convert_p016_to_p216)(
              s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0],
              below(d, h), d.stride[0], w, h);
        });
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
  }
  {
    SCOPED_TRACE("p10 nv12");
    conversion_check c = zav::test::twin_check(
        {luma16, p10_chroma, p10_chroma}, {nv12_picture},
        [](bool vector, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
          (vector ? px::convert_i420p10_to_nv12 : px::scalar::convert_i420p10_to_nv12)(
              s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0],
              below(d, h), d.stride[0], w, h);
        });
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
  }
  {
    SCOPED_TRACE("p10 p216");
    conversion_check c = zav::test::twin_check(
        {luma16, p10_chroma, p10_chroma}, {p216_picture},
        [](bool vector, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
          (vector ? px::convert_i420p10_to_p216 : px::scalar::convert_i420p10_to_p216)(
              s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0],
              d.stride[0], below(d, h), d.stride[0], w, h);
        });
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
  }
}

// One (y, u, v) sample with the expected R, G, B from the _bt2020 and from the _bt709 conversions.
struct rgb_answer {
  uint16_t y, u, v;
  std::array<uint8_t, 3> rgb2020, rgb709;
};

// Every source pixel of a 2 x 2 picture set to (y, u, v); returns the BGRA bytes of pixel 3
// after checking that all four pixels agree.
template <class Convert>
std::array<uint8_t, 4> one_block(Convert convert) {
  // A 2 x 2 BGRA picture at stride 8 is 16 bytes, and pixel 3 starts at byte 12.
  bytes out(16, 0);
  convert(out.data());
  // All four pixels share one luma value and the single chroma sample, so they must agree byte for
  // byte.
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(bytes(out.begin(), out.begin() + 4), bytes(out.begin() + 4 * i, out.begin() + 4 * i + 4));
  return {out[12], out[13], out[14], out[15]};
}

// Expected bytes in memory for each output order, with alpha always 255.
std::array<uint8_t, 4> bgra(std::array<uint8_t, 3> rgb) { return {rgb[2], rgb[1], rgb[0], 255}; }
std::array<uint8_t, 4> rgba(std::array<uint8_t, 3> rgb) { return {rgb[0], rgb[1], rgb[2], 255}; }

// Each answer runs with the sample's low byte 0x00 and again with 0xFF; the same bytes both times
// show that only the high byte is used.
TEST(deep_420, p016_to_rgb_known_answers_use_the_high_byte) {
  // Samples as high bytes; every low byte is 0x00 in one run and 0xFF in the other.
  const rgb_answer answers[] = {
      {0x10, 0x80, 0x80, {0, 0, 0}, {0, 0, 0}},
      {0xEB, 0x80, 0x80, {253, 253, 253}, {253, 253, 253}},
      {0x80, 0x80, 0x80, {129, 129, 129}, {129, 129, 129}},
      {0x11, 0x80, 0x80, {1, 1, 1}, {1, 1, 1}},
      {0xFF, 0x80, 0x80, {255, 255, 255}, {255, 255, 255}},
      {0x7E, 0x80, 0x80, {127, 127, 127}, {127, 127, 127}},
      {63, 102, 240, {241, 0, 0}, {255, 0, 0}},
      {145, 54, 34, {0, 224, 0}, {0, 215, 0}},
      {235, 16, 16, {65, 255, 13}, {51, 255, 16}},
      {16, 240, 240, {187, 0, 239}, {201, 0, 236}},
  };
  for (const rgb_answer& a : answers) {
    for (uint16_t low : {0x00, 0xFF}) {
      SCOPED_TRACE(testing::Message() << a.y << "," << a.u << "," << a.v << " low " << low);
      // For example, y 0x10 with low 0xFF is the word 0x10FF.
      const words y(4, static_cast<uint16_t>(a.y << 8 | low));
      const words uv{static_cast<uint16_t>(a.u << 8 | low), static_cast<uint16_t>(a.v << 8 | low)};
      const auto* py = reinterpret_cast<const uint8_t*>(y.data());
      const auto* puv = reinterpret_cast<const uint8_t*>(uv.data());
      auto run = [&](p016_packed f) {
        // 2 x 2 picture: luma stride 4 bytes (two words), one chroma pair at stride 4, destination
        // stride 8.
        return one_block([&](uint8_t* d) { f(py, 4, puv, 4, d, 8, 2, 2); });
      };
      // All four P016 entries are checked; BGRA and RGBA must carry the same three values in
      // opposite orders.
      EXPECT_EQ(bgra(a.rgb2020), run(px::convert_p016_to_bgra_bt2020));
      EXPECT_EQ(rgba(a.rgb2020), run(px::convert_p016_to_rgba_bt2020));
      EXPECT_EQ(bgra(a.rgb709), run(px::convert_p016_to_bgra_bt709));
      EXPECT_EQ(rgba(a.rgb709), run(px::convert_p016_to_rgba_bt709));
    }
  }
  // In memory: R 241, G 0, B 0 is 00 00 F1 FF as BGRA.
  EXPECT_EQ(bgra({241, 0, 0}), (std::array<uint8_t, 4>{0x00, 0x00, 0xF1, 0xFF}));
}

// Ten-bit known answers, including words above 1023 that must reach the colour conversion
// unmasked.
TEST(deep_420, i420p10_to_rgb_known_answers_take_words_above_ten_bits_unmasked) {
  const rgb_answer answers[] = {
      {64, 512, 512, {0, 0, 0}, {0, 0, 0}},
      {65, 512, 512, {0, 0, 0}, {0, 0, 0}},
      {512, 512, 512, {129, 129, 129}, {129, 129, 129}},
      {940, 512, 512, {253, 253, 253}, {253, 253, 253}},
      {943, 512, 512, {253, 253, 253}, {253, 253, 253}},
      {1023, 512, 512, {255, 255, 255}, {255, 255, 255}},
      {1024, 512, 512, {255, 255, 255}, {255, 255, 255}},  // a masked 1024 would give 0
      {65535, 512, 512, {255, 255, 255}, {255, 255, 255}},
      {512, 1024, 512, {129, 105, 255}, {129, 101, 255}},  // U 1024 counts as u = +128
      {512, 0, 512, {129, 153, 0}, {129, 157, 0}},
      {512, 512, 1024, {255, 45, 129}, {255, 61, 129}},
      {252, 408, 960, {241, 0, 0}, {255, 0, 0}},
      {580, 216, 136, {0, 224, 0}, {0, 215, 0}},
      {940, 64, 64, {65, 255, 13}, {51, 255, 16}},
      {64, 960, 960, {187, 0, 239}, {201, 0, 236}},
  };
  for (const rgb_answer& a : answers) {
    SCOPED_TRACE(testing::Message() << a.y << "," << a.u << "," << a.v);
    // Wide enough (40 pixels) for the vector path; the last 2 x 2 block is checked.
    const words y(80, a.y), u(20, a.u), v(20, a.v);
    // Luma rows of 40 words (80 bytes), one chroma row of 20 U and 20 V words (40 bytes), output
    // at 160 bytes per row; every pixel must equal the first, whose bytes are returned.
    auto run = [&](p10_packed f) {
      bytes out(4 * 80, 0);
      f(reinterpret_cast<const uint8_t*>(y.data()), 80, reinterpret_cast<const uint8_t*>(u.data()),
        40, reinterpret_cast<const uint8_t*>(v.data()), 40, out.data(), 160, 40, 2);
      for (std::size_t i = 4; i < out.size(); i += 4)
        EXPECT_EQ(bytes(out.begin(), out.begin() + 4), bytes(out.begin() + i, out.begin() + i + 4));
      return std::array<uint8_t, 4>{out[0], out[1], out[2], out[3]};
    };
    EXPECT_EQ(bgra(a.rgb2020), run(px::convert_i420p10_to_bgra_bt2020));
    EXPECT_EQ(rgba(a.rgb2020), run(px::convert_i420p10_to_rgba_bt2020));
    EXPECT_EQ(bgra(a.rgb709), run(px::convert_i420p10_to_bgra_bt709));
    EXPECT_EQ(rgba(a.rgb709), run(px::convert_i420p10_to_rgba_bt709));
  }
}

// Every plane of a 2 x 2 picture gets the same word, so each output byte or word must equal its
// reduced or placed form.
TEST(deep_420, i420p10_samples_reduce_to_low_byte_and_place_at_the_top) {
  // Luma word pairs through UYVY, NV12 and P216: 8-bit is the low byte of w >> 2, 16-bit is
  // (w & 0x3FF) << 6.
  struct answer {
    uint16_t word;
    uint8_t byte;
    uint16_t placed;
  };
  // Worked: 0x0C3 >> 2 = 0x30 and (0x0C3 & 0x3FF) << 6 = 0x30C0; 0x401 >> 2 = 0x100, whose low
  // byte is 0x00, while 0x401 & 0x3FF = 1 places as 0x0040.
  const answer answers[] = {{0x080, 0x20, 0x2000}, {0x0C3, 0x30, 0x30C0}, {0x3FF, 0xFF, 0xFFC0},
                            {0x7FF, 0xFF, 0xFFC0}, {0xFFFF, 0xFF, 0xFFC0}, {0x400, 0x00, 0x0000},
                            {0x401, 0x00, 0x0040}, {0x200, 0x80, 0x8000}, {0x003, 0x00, 0x00C0}};
  for (const answer& a : answers) {
    SCOPED_TRACE(a.word);
    const words y(4, a.word), u{a.word}, v{a.word};
    const auto* py = reinterpret_cast<const uint8_t*>(y.data());
    const auto* pu = reinterpret_cast<const uint8_t*>(u.data());
    const auto* pv = reinterpret_cast<const uint8_t*>(v.data());
    // NV12 of 2 x 2 is 4 luma bytes, then one U, V pair at offset 4, stride 2.
    bytes uyvy(8), nv12(6);
    px::convert_i420p10_to_uyvy(py, 4, pu, 2, pv, 2, uyvy.data(), 4, 2, 2);
    EXPECT_EQ(bytes(8, a.byte), uyvy);
    px::convert_i420p10_to_nv12(py, 4, pu, 2, pv, 2, nv12.data(), nv12.data() + 4, 2, 2, 2);
    EXPECT_EQ(bytes(6, a.byte), nv12);
    words p216(8);
    auto* pd = reinterpret_cast<uint8_t*>(p216.data());
    // P216 luma at pd with stride 4 bytes and chroma 8 bytes further on; the single 4:2:0 chroma
    // sample must fill both of P216's chroma rows.
    px::convert_i420p10_to_p216(py, 4, pu, 2, pv, 2, pd, 4, pd + 8, 4, 2, 2);
    EXPECT_EQ(words(8, a.placed), p216);  // both chroma rows too
  }
  // UYVY pair U 0x100, V 0x300, luma 0x080, 0x0C3: 40 20 C0 30 in both rows.
  const words y{0x080, 0x0C3, 0x080, 0x0C3}, u{0x100}, v{0x300};
  bytes uyvy(8);
  px::convert_i420p10_to_uyvy(reinterpret_cast<const uint8_t*>(y.data()), 4,
                              reinterpret_cast<const uint8_t*>(u.data()), 2,
                              reinterpret_cast<const uint8_t*>(v.data()), 2, uyvy.data(), 4, 2, 2);
  // Each word shifted right by 2: 0x100 gives 0x40, 0x080 gives 0x20, 0x300 gives 0xC0 and 0x0C3
  // gives 0x30, in U, Y, V, Y order.
  EXPECT_EQ((bytes{0x40, 0x20, 0xC0, 0x30, 0x40, 0x20, 0xC0, 0x30}), uyvy);
  // NV12 chroma: U 0x100, 0x7FF and V 0x300, 0x000 give 40 C0 FF 00.
  const words y4(8, 0), u2{0x100, 0x7FF}, v2{0x300, 0x000};
  // Width 4: 8 luma bytes, then two chroma pairs from offset 8; 0x7FF >> 2 is 0x1FF, whose low
  // byte is 0xFF.
  bytes nv12(12);
  px::convert_i420p10_to_nv12(reinterpret_cast<const uint8_t*>(y4.data()), 8,
                              reinterpret_cast<const uint8_t*>(u2.data()), 4,
                              reinterpret_cast<const uint8_t*>(v2.data()), 4, nv12.data(),
                              nv12.data() + 8, 4, 4, 2);
  EXPECT_EQ((bytes{0x40, 0xC0, 0xFF, 0x00}), bytes(nv12.begin() + 8, nv12.end()));
}

// P016 takes a sample's high byte and I420P10 the low byte of w >> 2; for a word w >> 6 that is
// bits 8..15 of w, the same high byte, so the two UYVY outputs must match whatever the words.
TEST(deep_420, p016_to_uyvy_equals_i420p10_of_the_words_shifted_by_six) {
  const int32_t w = 70, h = 4;
  std::mt19937 rng(7);
  // P016 chroma of 70 x 4 is 35 pairs x 2 rows x 2 words = 140 words.
  words y(w * h), uv(w * h / 2);
  for (auto& s : y) s = static_cast<uint16_t>(rng());
  for (auto& s : uv) s = static_cast<uint16_t>(rng());
  // Splits the pairs into separate U and V planes of 35 x 2 words each, with rows of w bytes.
  words y10(y.size()), u10(uv.size() / 2), v10(uv.size() / 2);
  for (std::size_t i = 0; i < y.size(); ++i) y10[i] = static_cast<uint16_t>(y[i] >> 6);
  for (std::size_t i = 0; i < u10.size(); ++i) {
    u10[i] = static_cast<uint16_t>(uv[2 * i] >> 6);
    v10[i] = static_cast<uint16_t>(uv[2 * i + 1] >> 6);
  }
  bytes from_p016(2 * w * h), from_p10(2 * w * h);
  px::convert_p016_to_uyvy(reinterpret_cast<const uint8_t*>(y.data()), 2 * w,
                           reinterpret_cast<const uint8_t*>(uv.data()), 2 * w, from_p016.data(),
                           2 * w, w, h);
  px::convert_i420p10_to_uyvy(reinterpret_cast<const uint8_t*>(y10.data()), 2 * w,
                              reinterpret_cast<const uint8_t*>(u10.data()), w,
                              reinterpret_cast<const uint8_t*>(v10.data()), w, from_p10.data(),
                              2 * w, w, h);
  EXPECT_EQ(from_p016, from_p10);
}

// Width 3 has two chroma pairs per row, the second covering only pixel 2; the second pair's words
// end in 0xFF, so its output shows that only high bytes reach NV12.
TEST(deep_420, p016_odd_width_writes_the_whole_last_pair_only_where_rows_have_room) {
  // Width 3, height 2: luma 0x1100.., chroma pairs (0x4000, 0xC000) and (0x5000, 0xD000).
  const words y{0x1100, 0x1200, 0x1300, 0x2100, 0x2200, 0x2300};
  const words uv{0x4000, 0xC000, 0x50FF, 0xD0FF};
  const auto* py = reinterpret_cast<const uint8_t*>(y.data());
  const auto* puv = reinterpret_cast<const uint8_t*>(uv.data());
  // Stride 4 with chroma two rows below, at byte 8; the fourth byte of each luma row is never
  // written and stays 0xEE.
  bytes roomy(4 * 3, 0xEE);  // stride 4: room for the second pair
  px::convert_p016_to_nv12(py, 6, puv, 8, roomy.data(), roomy.data() + 8, 4, 3, 2);
  EXPECT_EQ((bytes{0x11, 0x12, 0x13, 0xEE, 0x21, 0x22, 0x23, 0xEE, 0x40, 0xC0, 0x50, 0xD0}), roomy);
  // Stride 3 gives the chroma row only three bytes, so just the first whole pair is written and
  // the last byte stays 0xEE.
  bytes tight(3 * 3, 0xEE);  // stride 3: only the whole first pair
  px::convert_p016_to_nv12(py, 6, puv, 8, tight.data(), tight.data() + 6, 3, 3, 2);
  EXPECT_EQ((bytes{0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x40, 0xC0, 0xEE}), tight);

  // 13 words: luma is 2 rows of 3 words, chroma starts at byte 12 (word 6) with stride 6 bytes,
  // and one spare word ends the buffer; each of the two chroma rows gets the first pair and keeps
  // 0xEEEE in its third word.
  words p216(2 * 3 * 2 + 1, 0xEEEE);  // stride 6 bytes: one pair per chroma row
  auto* pd = reinterpret_cast<uint8_t*>(p216.data());
  px::convert_p016_to_p216(py, 6, puv, 8, pd, 6, pd + 12, 6, 3, 2);
  EXPECT_EQ((words{0x1100, 0x1200, 0x1300, 0x2100, 0x2200, 0x2300, 0x4000, 0xC000, 0xEEEE, 0x4000,
                   0xC000, 0xEEEE, 0xEEEE}),
            p216);
}

// Height 3 gives h / 2 = 1 chroma row; at a source stride of 4 bytes (two words per row) the six
// luma words cover three rows.
TEST(deep_420, p016_to_nv12_converts_every_luma_row_and_passes_alone) {
  const words y(2 * 3, 0x2000), uv{0x4000, 0xC000};
  const auto* py = reinterpret_cast<const uint8_t*>(y.data());
  const auto* puv = reinterpret_cast<const uint8_t*>(uv.data());
  // 6 luma bytes, then 2 chroma bytes at offset 6, destination stride 2.
  bytes out(2 * 3 + 2, 0xEE);  // height 3: three luma rows, one chroma row
  px::convert_p016_to_nv12(py, 4, puv, 4, out.data(), out.data() + 6, 2, 2, 3);
  EXPECT_EQ((bytes{0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x40, 0xC0}), out);
  bytes chroma_only(8, 0xEE);  // a luma stride of 0 still converts the chroma rows
  // The luma bytes stay 0xEE: a zero luma stride leaves the luma rows unwritten rather than
  // repeating row 0.
  px::convert_p016_to_nv12(py, 0, puv, 4, chroma_only.data(), chroma_only.data() + 6, 2, 2, 3);
  EXPECT_EQ((bytes{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x40, 0xC0}), chroma_only);
  bytes luma_only(8, 0xEE);  // and a chroma stride of 0 the luma rows
  px::convert_p016_to_nv12(py, 4, puv, 0, luma_only.data(), luma_only.data() + 6, 2, 2, 3);
  // Likewise the two chroma bytes stay 0xEE when the chroma stride is 0.
  EXPECT_EQ((bytes{0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xEE, 0xEE}), luma_only);
}

}  // namespace
