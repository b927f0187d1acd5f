/*
 * Tests the kestrel fetch routines, which turn picture planes into a macroblock of 16 blocks of 64
 * int16 samples. `vector_members` pairs each layout's vector full and row fetchers with their
 * portable twins. The first test runs both under every SIMD target on random pictures with odd
 * padding, misaligned starts and bottom-up strides, then compares bytes and checks the guard
 * canaries. The remaining tests check sample scaling, repetition of the last line, mid-level fill
 * of 1024, right-edge columns, NV12 chroma lines, the 4:2:0 chroma averaging step, and which
 * layout, type and flags combinations the selectors accept.
 */
#include "codec/kestrel/kestrel_fetch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/simd_check.h"

namespace {

using namespace Processing::ZAV::Codecs;

// A picture of random samples in the planes a layout needs. The planes start `offset` bytes past
// an aligned address; with `bottom_up` they are stored last line first (negative strides).
struct test_picture {
  std::vector<std::vector<uint8_t>> storage;
  kestrel_picture_t pic;

  // Picks plane shapes for the layout, with width rounded up to whole pixel pairs: width 35 gives
  // 18 pairs, so a UYVY line is 72 bytes. The switch has no default, so an unlisted layout gets no
  // planes.
  test_picture(int32_t layout, int width, int height, std::mt19937_64& rng, size_t offset = 0,
               bool bottom_up = false) {
    pic.width = width;
    pic.height = height;
    const int pairs = (width + 1) / 2;
    struct plane_shape {
      int row_bytes, rows;
    };
    std::vector<plane_shape> shapes;
    switch (layout) {
      case kestrel_layout_uyvy:
      case kestrel_layout_yuy2:
        shapes = {{4 * pairs, height}};
        break;
      case kestrel_layout_uyvy_alpha:
        shapes = {{4 * pairs, height}, {width, height}};
        break;
      case kestrel_layout_p216:
        shapes = {{2 * width, height}, {4 * pairs, height}, {2 * width, height}};
        break;
      case kestrel_layout_nv12:
        // The chroma plane has half as many lines, rounded up: 21 lines give 11.
        shapes = {{width, height}, {2 * pairs, (height + 1) / 2}};
        break;
      case kestrel_layout_nv12_joined:
        // One plane holds luma and chroma lines together: 16 lines give 16 + 8 = 24 rows.
        shapes = {{2 * pairs, height + (height + 1) / 2}};
        break;
      case kestrel_layout_i422:
        shapes = {{width, height}, {pairs, height}, {pairs, height}};
        break;
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
      const int stride = shapes[i].row_bytes + 7;  // odd padding at the end of each line
      // Each buffer holds all lines plus the start offset plus 64 spare bytes. Every byte is
      // random, so padding differs from picture data and any fetcher that reads it shows up as a
      // mismatch.
      storage.emplace_back(static_cast<size_t>(stride) * shapes[i].rows + offset + 64);
      auto& bytes = storage.back();
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      uint8_t* base = bytes.data() + offset;
      if (bottom_up) {
        // A bottom-up plane points at its last line and steps back by the stride: with stride 79
        // and 16 rows it starts 79 * 15 bytes past base.
        pic.plane[i] = base + static_cast<size_t>(stride) * (shapes[i].rows - 1);
        pic.stride[i] = -stride;
      } else {
        pic.plane[i] = base;
        pic.stride[i] = stride;
      }
    }
  }
};

// Holds one layout's four fetchers: the full macroblock fetch and the row fetch, each in a vector
// and a portable form.
struct vector_member {
  const char* name;
  int32_t layout;
  kestrel_fetch_fn full, full_portable, rows, rows_portable;
};

// Token pasting builds the four names: MEMBER(nv12, ...) yields kestrel_fetch_nv12,
// kestrel_fetch_nv12_portable, kestrel_fetch_nv12_rows and kestrel_fetch_nv12_rows_portable.
#define MEMBER(n, layout)                                                                       \
  vector_member {                                                                               \
    #n, layout, kestrel_fetch_##n, kestrel_fetch_##n##_portable, kestrel_fetch_##n##_rows,      \
        kestrel_fetch_##n##_rows_portable                                                       \
  }

// p216_alpha is given the p216 layout, so its picture has three planes.
const vector_member vector_members[] = {
    MEMBER(uyvy, kestrel_layout_uyvy),         MEMBER(yuy2, kestrel_layout_yuy2),
    MEMBER(p216, kestrel_layout_p216),         MEMBER(nv12, kestrel_layout_nv12),
    MEMBER(nv12_joined, kestrel_layout_nv12_joined),
    MEMBER(uyvy_alpha, kestrel_layout_uyvy_alpha), MEMBER(p216_alpha, kestrel_layout_p216),
};
#undef MEMBER

// One macroblock of output: 16 blocks of 64 two-byte samples, 2048 bytes.
constexpr size_t block_bytes = 16 * 64 * 2;

TEST(kestrel_fetch, vector_members_match_scalar_twins) {
  std::mt19937_64 rng(5);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (const auto& m : vector_members) {
      for (int height : {16, 21, 40, 9}) {
        for (size_t offset = 0; offset < 16; offset += 3) {
          const bool bottom_up = offset % 2 == 1;
          // Width is 35, 51 or 67, chosen by offset % 3. Offsets 3, 9 and 15 are odd, so those
          // pictures are stored bottom-up.
          test_picture t(m.layout, 35 + 16 * static_cast<int>(offset % 3), height, rng, offset,
                         bottom_up);
          // Start of the last macroblock row: height 21 gives 16, 40 gives 32, and 9 or 16 give 0.
          const int32_t y = 16 * static_cast<int32_t>((height - 1) / 16);
          for (int32_t x : {0, 16}) {
            for (bool rows : {false, true}) {
              // The full fetch is always called at y 0 and needs 16 lines below y, so among these
              // heights it runs only for height 16. The row fetch runs for every height.
              if (!rows && y + 16 > height) continue;
              // Both outputs start as 0x11, so bytes left untouched compare equal only if both
              // fetchers leave them alone. The canaries catch writes past 2048 bytes.
              zav::test::guarded_buffer got(block_bytes, 0, 0x5A), want(block_bytes, 0, 0x5A);
              got.fill(0x11);
              want.fill(0x11);
              auto* gb = reinterpret_cast<kestrel_block_t*>(got.data());
              auto* wb = reinterpret_cast<kestrel_block_t*>(want.data());
              (rows ? m.rows : m.full)(gb, t.pic, x, rows ? y : 0);
              (rows ? m.rows_portable : m.full_portable)(wb, t.pic, x, rows ? y : 0);
              ASSERT_EQ(0, std::memcmp(got.data(), want.data(), block_bytes))
                  << target << " " << m.name << " height " << height << " x " << x
                  << (rows ? " rows" : " full") << " offset " << offset;
              ASSERT_TRUE(got.canaries_intact()) << target << " " << m.name;
            }
          }
        }
      }
    }
    // The 4:2:0 chroma step.
    for (int trial = 0; trial < 200; ++trial) {
      // Output starts at even offsets from 0 to 14, which keeps int16 alignment but varies vector
      // alignment.
      zav::test::guarded_buffer got(block_bytes, 2 * (trial % 8)), want(block_bytes);
      got.fill_random(rng);
      std::memcpy(want.data(), got.data(), block_bytes);
      kestrel_chroma_422_to_420(reinterpret_cast<kestrel_block_t*>(got.data()));
      kestrel_chroma_422_to_420_portable(reinterpret_cast<kestrel_block_t*>(want.data()));
      ASSERT_EQ(0, std::memcmp(got.data(), want.data(), block_bytes)) << target;
      ASSERT_TRUE(got.canaries_intact());
    }
  });
}

// A UYVY macroblock whose every byte is v, and whose pixel columns >= `columns` hold `edge`.
void fill_uyvy(std::vector<uint8_t>& bytes, kestrel_picture_t& pic, int width, int height,
               uint8_t v) {
  // The line stride is 4 bytes per pixel pair, rounded up: width 32 gives 64 bytes.
  bytes.assign(static_cast<size_t>(4 * ((width + 1) / 2)) * height, v);
  pic.width = width;
  pic.height = height;
  pic.plane[0] = bytes.data();
  pic.stride[0] = 4 * ((width + 1) / 2);
}

// True only when all 64 samples of the block equal v.
bool flat(const kestrel_block_t& b, int16_t v) {
  for (int16_t s : b)
    if (s != v) return false;
  return true;
}

TEST(kestrel_fetch, scaling_and_bottom_rows) {
  std::vector<uint8_t> bytes;
  kestrel_picture_t pic;
  alignas(16) kestrel_block_t b[16];
  // 8-bit 255 becomes 2040; the last row of a 1080-line picture holds 8 lines, so its lower
  // luma and chroma blocks are mid-level.
  fill_uyvy(bytes, pic, 32, 1080, 255);
  for (auto fn : {kestrel_fetch_uyvy_rows, kestrel_fetch_uyvy_rows_portable}) {
    fn(b, pic, 16, 1072);
    for (int slot : {0, 1, 4, 8}) EXPECT_TRUE(flat(b[slot], 2040)) << slot;
    for (int slot : {2, 3, 5, 9}) EXPECT_TRUE(flat(b[slot], 1024)) << slot;
  }
  // Five picture rows: rows 5..7 of the upper blocks repeat row 4.
  std::vector<uint8_t> ramp(64 * 5);
  // Line r is filled with 10 * (r + 1). The stride stays at 64 from fill_uyvy, which matches these
  // 64-byte lines.
  for (int r = 0; r < 5; ++r) std::memset(&ramp[64 * r], 10 * (r + 1), 64);
  pic.plane[0] = ramp.data();
  pic.height = 5;
  kestrel_fetch_uyvy_rows(b, pic, 0, 0);
  for (int r = 0; r < 8; ++r) EXPECT_EQ(8 * 10 * (r < 5 ? r + 1 : 5), b[0][8 * r]) << r;
  EXPECT_TRUE(flat(b[2], 1024));

  // A 16-bit sample of 65535 becomes 2047.
  std::vector<uint16_t> p16(16 * 16, 65535);
  kestrel_picture_t pp;
  pp.width = pp.height = 16;
  pp.plane[0] = pp.plane[1] = pp.plane[2] = p16.data();
  // 16 samples of 2 bytes make a 32-byte stride. All three planes share one buffer.
  pp.stride[0] = pp.stride[1] = pp.stride[2] = 32;
  kestrel_fetch_p216_alpha(b, pp, 0, 0);
  // 65535 >> 5 is 2047, the same scaling that maps 2000 << 5 back to 2000 further down.
  for (int slot : {0, 1, 2, 3, 4, 5, 8, 9, 12, 13, 14, 15}) EXPECT_TRUE(flat(b[slot], 2047));
}

TEST(kestrel_fetch, right_edge_members) {
  // A 21-pixel-wide UYVY picture: the right-edge macroblock has 5 columns (3 pairs, the last
  // one half outside the picture). Luma of pair i is 10 + i, chroma 100 + i.
  std::vector<uint8_t> bytes(44 * 16);
  for (int r = 0; r < 16; ++r)
    for (int i = 0; i < 11; ++i) {
      uint8_t* p = &bytes[44 * r + 4 * i];
      // UYVY order puts chroma in bytes 0 and 2 of a pair and luma in bytes 1 and 3.
      p[0] = p[2] = static_cast<uint8_t>(100 + i);
      p[1] = p[3] = static_cast<uint8_t>(10 + i);
    }
  kestrel_picture_t pic;
  pic.width = 21;
  pic.height = 16;
  pic.plane[0] = bytes.data();
  pic.stride[0] = 44;
  alignas(16) kestrel_block_t b[16];
  // At x 16, pixels 16 to 20 fall in pairs 8, 9 and 10. Luma column i maps to pair (16 + i) / 2,
  // so column 4 gives 20, and columns 6 and 7 repeat pair 10.
  kestrel_fetch_uyvy_width(b, pic, 16, 0);
  // Pairs 8, 9, 10 are present; beyond them the last pair repeats.
  const int16_t luma[8] = {18, 18, 19, 19, 20, 20, 20, 20};
  const int16_t chroma[8] = {108, 109, 110, 110, 110, 110, 110, 110};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(8 * luma[i], b[0][i]) << i;
    EXPECT_EQ(8 * chroma[i], b[4][i]) << i;
    // Checks row 7 of the second chroma block, so repetition holds down to the last row.
    EXPECT_EQ(8 * chroma[i], b[8][56 + i]) << i;
  }
  // Slots 1 and 3 start at column 24, past width 21, so they come out mid-level.
  EXPECT_TRUE(flat(b[1], 1024));
  EXPECT_TRUE(flat(b[3], 1024));

  // Other members fill the columns beyond the picture with mid-level.
  std::vector<uint16_t> p16(32 * 16, 2000 << 5);
  kestrel_picture_t pp;
  pp.width = 21;
  pp.height = 16;
  pp.plane[0] = pp.plane[1] = p16.data();
  pp.stride[0] = pp.stride[1] = 64;
  kestrel_fetch_p216_width(b, pp, 16, 0);
  for (int i = 0; i < 8; ++i) {
    // Five luma columns (pixels 16 to 20) and three chroma pairs (8 to 10) are inside the picture.
    // The rest are 1024, not repeated.
    EXPECT_EQ(i < 5 ? 2000 : 1024, b[0][i]) << i;
    EXPECT_EQ(i < 3 ? 2000 : 1024, b[4][i]) << i;
  }
  EXPECT_TRUE(flat(b[1], 1024));
}

TEST(kestrel_fetch, nv12_chroma_rows) {
  // 18 lines: the last macroblock row has 2 picture lines and one chroma line.
  std::vector<uint8_t> luma(16 * 18, 50), chroma(16 * 9);
  for (int r = 0; r < 9; ++r)
    for (int i = 0; i < 8; ++i) {
      chroma[16 * r + 2 * i] = static_cast<uint8_t>(r);
      chroma[16 * r + 2 * i + 1] = static_cast<uint8_t>(100 + r);
    }
  kestrel_picture_t pic;
  pic.width = 16;
  pic.height = 18;
  pic.plane[0] = luma.data();
  pic.plane[1] = chroma.data();
  pic.stride[0] = pic.stride[1] = 16;
  alignas(16) kestrel_block_t b[16];
  kestrel_fetch_nv12(b, pic, 0, 0);
  for (int r = 0; r < 8; ++r) {
    EXPECT_EQ(8 * r, b[4][8 * r]);
    EXPECT_EQ(8 * (100 + r), b[8][8 * r + 7]);
  }
  kestrel_fetch_nv12_rows(b, pic, 0, 16);
  for (int r = 0; r < 8; ++r) EXPECT_EQ(8 * 8, b[4][8 * r]) << r;
  EXPECT_TRUE(flat(b[2], 1024));
}

// Blocks 4 and 5 stack 16 Cb rows, and blocks 8 and 9 stack 16 Cr rows.
TEST(kestrel_fetch, chroma_step_averages_row_pairs) {
  alignas(16) kestrel_block_t b[16] = {};
  for (int r = 0; r < 8; ++r)
    for (int i = 0; i < 8; ++i) {
      b[4][8 * r + i] = static_cast<int16_t>(r);       // rows 0..7 of Cb
      b[5][8 * r + i] = static_cast<int16_t>(8 + r);   // rows 8..15
      b[8][8 * r + i] = static_cast<int16_t>(2 * r);
      b[9][8 * r + i] = static_cast<int16_t>(2 * (8 + r));
    }
  kestrel_chroma_422_to_420(b);
  for (int r = 0; r < 8; ++r) {
    EXPECT_EQ((4 * r + 1 + 1) >> 1, b[4][8 * r]) << r;  // (2r + 2r + 1 + 1) / 2
    // Each output row is the rounded average of rows 2r and 2r + 1. For Cr at r 3, rows 6 and 7
    // hold 12 and 14, and (12 + 14 + 1) >> 1 = 13.
    EXPECT_EQ(4 * r + 1, b[8][8 * r + 3]) << r;
  }
}

TEST(kestrel_fetch, selection) {
  struct sel_case {
    int32_t layout, type;
    bool fetch, chroma;
  };
  const sel_case cases[] = {
      {0, 0, true, true},    {0, 2, true, false},   {17, 2, true, false}, {17, 0, true, true},
      {16, 0, true, true},   {16, 2, true, false},  {2, 2, true, false},  {257, 0, true, false},
      {8, 0, true, false},   {258, 2, true, false}, {17, 7, true, false}, {16, 7, true, false},
      {0, 7, false, false},  {2, 7, false, false},  {258, 0, false, false},
      {257, 2, false, false}, {0, 4, false, false}, {16, 9, false, false}, {5, 2, false, false},
  };
  // Each case must give the same result under flags 0 and 8. The three fetch selectors must agree,
  // and in these cases the chroma selector is non-null only where fetch is.
  for (const auto& c : cases)
    for (int32_t flags : {0, 8}) {
      EXPECT_EQ(c.fetch, kestrel_select_fetch(c.layout, c.type, flags) != nullptr)
          << c.layout << "/" << c.type;
      EXPECT_EQ(c.fetch, kestrel_select_fetch_rows(c.layout, c.type, flags) != nullptr);
      EXPECT_EQ(c.fetch, kestrel_select_fetch_width(c.layout, c.type, flags) != nullptr);
      EXPECT_EQ(c.chroma, kestrel_select_chroma_420(c.layout, c.type, flags) != nullptr)
          << c.layout << "/" << c.type;
    }
  // For the same layout and type, flags 8 selects the vector fetcher and flags 0 the portable one.
  EXPECT_EQ(kestrel_fetch_uyvy, kestrel_select_fetch(17, 2, 8));
  EXPECT_EQ(kestrel_fetch_uyvy_portable, kestrel_select_fetch(17, 2, 0));
  EXPECT_EQ(kestrel_fetch_uyvy_alpha, kestrel_select_fetch(17, 7, 8));
}

}  // namespace
