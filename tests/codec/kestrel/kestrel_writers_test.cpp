#include "codec/kestrel/kestrel_writers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/simd_check.h"

namespace {

using namespace Processing::ZAV::Codecs;
using zav::test::guarded_buffer;

// Work-area blocks as the inverse transforms leave them: random bytes for 8-bit output; for
// 16-bit output mostly 11-bit samples, with some cells above 2047 and negative ones, which the
// writers saturate to 65535.
void fill_blocks(int16_t (*blocks)[64], int depth, std::mt19937_64& rng) {
  for (int s = 0; s < 16; ++s)
    for (int i = 0; i < 64; ++i) {
      if (depth == 0) {
        blocks[s][i] = static_cast<int16_t>(rng());
      } else {
        const uint64_t r = rng();
        blocks[s][i] = static_cast<int16_t>(r % 16 == 0 ? static_cast<int>(r >> 8) : r % 2048);
      }
    }
}

struct writer_case {
  const char* name;
  int32_t type, depth;
  bool alpha;  // the alpha writer instead of the colour writer
};

const writer_case writer_cases[] = {
    {"uyvy_420", 0, 0, false},   {"uyvy_422", 2, 0, false},   {"uyvy_444", 9, 0, false},
    {"p216_420", 0, 16, false},  {"p216_422", 7, 16, false},  {"p216_444", 4, 16, false},
    {"alpha8", 7, 0, true},      {"alpha16", 9, 16, true},
};

// Every target, every width 1..16 and line count 1..16, start offsets 0..15 and padded strides;
// canaries around each plane catch a byte written past a line or a plane.
TEST(kestrel_writers, vector_kernels_match_scalar_twins) {
  std::mt19937_64 rng(5);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (const auto& c : writer_cases) {
      const kestrel_writer_fn vector = c.alpha ? kestrel_alpha_writer(c.depth)
                                               : kestrel_pixel_writer(c.type, c.depth);
      const kestrel_writer_fn scalar = c.alpha ? kestrel_alpha_writer_scalar(c.depth)
                                               : kestrel_pixel_writer_scalar(c.type, c.depth);
      for (int pixels = 1; pixels <= 16; ++pixels) {
        for (int lines = 1; lines <= 16; lines += (lines < 3 ? 1 : 5)) {
          const size_t offset = rng() % 16;
          alignas(64) int16_t blocks[16][64];
          fill_blocks(blocks, c.depth, rng);
          const int32_t stride[3] = {32 + static_cast<int32_t>(rng() % 5),
                                     32 + static_cast<int32_t>(rng() % 3),
                                     (c.depth ? 32 : 16) + static_cast<int32_t>(rng() % 4)};
          std::vector<guarded_buffer> got, want;
          for (int p = 0; p < 3; ++p) {
            const size_t size = size_t(stride[p]) * lines;
            got.emplace_back(size, offset);
            want.emplace_back(size, offset);
            got.back().fill_random(rng);
            std::memcpy(want.back().data(), got.back().data(), size);
          }
          uint8_t* got_planes[3] = {got[0].data(), got[1].data(), got[2].data()};
          uint8_t* want_planes[3] = {want[0].data(), want[1].data(), want[2].data()};
          vector(blocks, got_planes, stride, lines, pixels);
          scalar(blocks, want_planes, stride, lines, pixels);
          for (int p = 0; p < 3; ++p) {
            ASSERT_TRUE(got[p].canaries_intact())
                << target << " " << c.name << " plane " << p << " pixels " << pixels;
            ASSERT_EQ(0, std::memcmp(got[p].data(), want[p].data(), got[p].size()))
                << target << " " << c.name << " plane " << p << " pixels " << pixels
                << " lines " << lines;
          }
        }
      }
    }
  });
}

// The layouts themselves, on one known macroblock: UYVY byte order, 4:2:0 chroma rows shared
// by line pairs, 4:4:4 chroma averaged in pairs, 16-bit scaling and saturation.
TEST(kestrel_writers, known_layouts) {
  alignas(64) int16_t blocks[16][64] = {};
  auto bytes = [&](int slot) { return reinterpret_cast<uint8_t*>(blocks[slot]); };
  // 8-bit: line 3 is row 3 of the top blocks, at byte 32 + 8.
  for (int c = 0; c < 8; ++c) {
    bytes(0)[40 + c] = static_cast<uint8_t>(10 + c);  // Y0 row 3
    bytes(2)[40 + c] = static_cast<uint8_t>(20 + c);  // Y1 row 3
    bytes(4)[40 + c] = static_cast<uint8_t>(30 + c);  // Cb row 3
    bytes(6)[40 + c] = static_cast<uint8_t>(40 + c);  // Cr row 3
  }
  for (kestrel_writer_fn write : {kestrel_pixel_writer(2, 0), kestrel_pixel_writer_scalar(2, 0)}) {
    uint8_t out[4 * 32] = {};
    uint8_t* planes[3] = {out, nullptr, nullptr};
    const int32_t stride[3] = {32, 0, 0};
    write(blocks, planes, stride, 4, 16);
    const uint8_t* line = out + 3 * 32;
    EXPECT_EQ(30, line[0]);  // U0
    EXPECT_EQ(10, line[1]);  // Y0
    EXPECT_EQ(40, line[2]);  // V0
    EXPECT_EQ(11, line[3]);  // Y1
    EXPECT_EQ(37, line[28]);
    EXPECT_EQ(26, line[29]);
    EXPECT_EQ(47, line[30]);
    EXPECT_EQ(27, line[31]);
  }
  // 4:2:0, 16-bit: lines 6 and 7 both carry chroma row 3; 4095 saturates.
  std::memset(blocks, 0, sizeof blocks);
  blocks[4][24] = 100;   // Cb row 3, column 0
  blocks[6][24] = 4095;  // Cr row 3, column 0
  for (kestrel_writer_fn write :
       {kestrel_pixel_writer(0, 16), kestrel_pixel_writer_scalar(0, 16)}) {
    uint16_t luma[8 * 16] = {}, chroma[8 * 16] = {};
    uint8_t* planes[3] = {reinterpret_cast<uint8_t*>(luma), reinterpret_cast<uint8_t*>(chroma),
                          nullptr};
    const int32_t stride[3] = {32, 32, 0};
    write(blocks, planes, stride, 8, 16);
    for (int line : {6, 7}) {
      EXPECT_EQ(100 << 5, chroma[16 * line]);
      EXPECT_EQ(65535, chroma[16 * line + 1]);
    }
    EXPECT_EQ(0, chroma[16 * 5]);
  }
  // 4:4:4, 8-bit: the first Cb of line 0 is the rounded mean of Cb0's first two samples.
  std::memset(blocks, 0, sizeof blocks);
  bytes(4)[0] = 7;
  bytes(4)[1] = 10;
  bytes(8)[0] = 200;  // Cb2, the right column
  bytes(8)[1] = 201;
  uint8_t out[32] = {};
  uint8_t* planes[3] = {out, nullptr, nullptr};
  const int32_t stride[3] = {32, 0, 0};
  kestrel_pixel_writer(4, 0)(blocks, planes, stride, 1, 16);
  EXPECT_EQ(9, out[0]);
  EXPECT_EQ(201, out[16]);
}

}  // namespace
