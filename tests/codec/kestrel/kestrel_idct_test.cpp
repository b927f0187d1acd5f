#include "codec/kestrel/kestrel_idct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/kestrel/kestrel_writers.h"
#include "support/simd_check.h"

namespace {

using namespace Processing::ZAV::Codecs;

using transform_fn = void (*)(int16_t*, uint16_t, const int16_t*);

struct depth_case {
  const char* name;
  bool eight;
  transform_fn scalar;
};
const depth_case depths[] = {{"8-bit", true, kestrel_idct8_scalar},
                             {"16-bit", false, kestrel_idct16_scalar}};

// Coefficient blocks of three kinds: realistic decoder input, full-range noise (every clamp and
// wrap in both directions), and sparse blocks with few rows set.
void fill_block(int16_t* block, int kind, std::mt19937_64& rng) {
  for (int i = 0; i < 64; ++i) {
    switch (kind) {
      case 0: block[i] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048); break;
      case 1: block[i] = static_cast<int16_t>(rng()); break;
      default: block[i] = (rng() % 8 == 0) ? static_cast<int16_t>(rng() % 81) - 40 : 0; break;
    }
  }
  // Realistic DCs, and DCs on both sides of -2048..2047 (beyond it the vector kernels hand a
  // block to the scalar twin).
  if (kind == 0) block[0] = static_cast<int16_t>(static_cast<int>(rng() % 4200) - 2100);
  if (kind == 2) block[0] = static_cast<int16_t>(rng() % 2048);
}

// Row masks: any rows, rows 0-3 only (the transforms' shorter path, taken by vectors whose blocks
// all have it), or rows 0-1 only; the rows outside the mask are cleared, as the mask promises.
uint16_t random_mask(int16_t* block, std::mt19937_64& rng) {
  uint16_t mask = 0;
  switch (rng() % 3) {
    case 0: mask = static_cast<uint16_t>(rng() & 0xFF); break;
    case 1: mask = static_cast<uint16_t>(rng() & 0x0F); break;
    default: mask = static_cast<uint16_t>(rng() & 0x03); break;
  }
  for (unsigned row = 0; row < 8; ++row) {
    if ((mask >> row) & 1u) continue;
    for (unsigned c = row == 0 ? 1 : 0; c < 8; ++c) block[kestrel_coefficient_index(row, c)] = 0;
  }
  return mask;
}

TEST(kestrel_idct, vector_kernels_match_scalar_twins) {
  std::mt19937_64 rng(11);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (const auto& depth : depths) {
      for (unsigned count : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 11u, 16u, 23u}) {
        for (size_t offset = 0; offset < 16; offset += 2) {
          std::vector<zav::test::guarded_buffer> got, want;
          std::vector<int16_t*> blocks;
          std::vector<uint16_t> masks;
          int16_t table[64];
          for (auto& t : table) t = static_cast<int16_t>(rng() % 3 ? rng() % 8300 : rng());
          table[0] = 16;
          for (unsigned b = 0; b < count; ++b) {
            got.emplace_back(128, offset);
            auto* block = reinterpret_cast<int16_t*>(got.back().data());
            fill_block(block, static_cast<int>(rng() % 3), rng);
            masks.push_back(random_mask(block, rng));
            want.emplace_back(128, offset);
            std::memcpy(want.back().data(), block, 128);
          }
          for (auto& g : got) blocks.push_back(reinterpret_cast<int16_t*>(g.data()));
          // The kernel as the decoder resolves it, which must follow the target.
          kestrel_idct_kernel(depth.eight)(count, blocks.data(), masks.data(), table);
          for (unsigned b = 0; b < count; ++b) {
            depth.scalar(reinterpret_cast<int16_t*>(want[b].data()), masks[b], table);
            ASSERT_EQ(0, std::memcmp(got[b].data(), want[b].data(), 128))
                << target << " " << depth.name << " offset " << offset << " block " << b;
            ASSERT_TRUE(got[b].canaries_intact()) << target << " " << depth.name;
          }
        }
      }
    }
  });
}

// A whole macroblock of 8-bit 4:2:2 into UYVY in one step: coded and flat slots mixed (none to
// all eight coded, given in the decoder's order or shuffled), flat blocks filled or only marked
// (stale cells behind the first sample), odd strides and offsets; beside the lines nothing is
// written, and the blocks stay as they were.
TEST(kestrel_idct, uyvy422_kernel_matches_scalar_twin) {
  std::mt19937_64 rng(35);
  bool ran = false;
  zav::test::for_each_simd_target([&](const std::string& target) {
    const kestrel_idct_uyvy422_fn kernel = kestrel_idct8_uyvy422_kernel();
    if (!kernel) return;
    ran = true;
    for (int trial = 0; trial < 300; ++trial) {
      alignas(16) int16_t blocks[8][64];
      int16_t* coded[8];
      uint16_t masks[8];
      unsigned count = 0;
      const unsigned coded_odds = static_cast<unsigned>(trial % 5);  // of 4: 0 none .. 4 all
      const bool beyond = trial % 25 == 24;  // a DC the vectors must refuse
      for (int slot : {0, 2, 1, 3, 4, 6, 5, 7}) {
        if (rng() % 4 < coded_odds) {
          fill_block(blocks[slot], beyond && count == 0 ? 1 : static_cast<int>(rng() % 2) * 2,
                     rng);
          // A DC beyond -2048..2047 in the first coded block of some trials, within it elsewhere.
          blocks[slot][0] = beyond && count == 0
                                ? int16_t{2600}
                                : static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048);
          masks[count] = random_mask(blocks[slot], rng);
          coded[count++] = blocks[slot];
        } else if (trial % 3 == 0) {
          kestrel_dc_fill8(blocks[slot], static_cast<unsigned>(rng() % 2048));
        } else {
          // As the decoder leaves a flat block: the first sample set, the other cells stale.
          for (auto& cell : blocks[slot]) cell = static_cast<int16_t>(rng());
          kestrel_dc_mark8(blocks[slot], static_cast<unsigned>(rng() % 2048));
        }
      }
      if (trial % 2) {
        for (unsigned i = count; i > 1; --i) {
          const unsigned j = static_cast<unsigned>(rng() % i);
          std::swap(coded[i - 1], coded[j]);
          std::swap(masks[i - 1], masks[j]);
        }
      }
      int16_t table[64];
      for (auto& t : table) t = static_cast<int16_t>(rng() % 3 ? rng() % 8300 : rng());
      table[0] = 16;
      const ptrdiff_t stride = 32 + static_cast<ptrdiff_t>(rng() % 9);
      const size_t offset = rng() % 16;
      zav::test::guarded_buffer got(static_cast<size_t>(15 * stride + 32), offset);
      got.fill_random(rng);
      std::vector<uint8_t> want(got.data(), got.data() + got.size());
      int16_t before[8][64];
      std::memcpy(before, blocks, sizeof before);

      const bool done = kernel(blocks, count, coded, masks, table, got.data(), stride);
      ASSERT_EQ(0, std::memcmp(before, blocks, sizeof before)) << target << " trial " << trial;
      const bool twin =
          kestrel_idct8_uyvy422_scalar(blocks, count, coded, masks, table, want.data(), stride);
      ASSERT_EQ(twin, done) << target << " trial " << trial;
      ASSERT_EQ(!(beyond && count > 0), done) << target << " trial " << trial;
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size()))
          << target << " trial " << trial << " count " << count << " stride " << stride;
      ASSERT_TRUE(got.canaries_intact()) << target << " trial " << trial;
    }
  });
  // This processor's vectors may have no such kernel; the twin then stands alone.
  if (!ran) GTEST_SKIP() << "no target here has the one-step kernel";
}

// The twin agrees with the separate steps the decoder takes otherwise: the transform of the coded
// blocks in place, then the 4:2:2 UYVY writer.
TEST(kestrel_idct, uyvy422_twin_equals_transform_then_writer) {
  std::mt19937_64 rng(36);
  for (int trial = 0; trial < 50; ++trial) {
    alignas(16) int16_t blocks[16][64] = {};
    int16_t* coded[8];
    uint16_t masks[8];
    unsigned count = 0;
    for (int slot = 0; slot < 8; ++slot) {
      if (rng() % 3) {
        fill_block(blocks[slot], static_cast<int>(rng() % 2) * 2, rng);
        blocks[slot][0] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048);
        masks[count] = random_mask(blocks[slot], rng);
        coded[count++] = blocks[slot];
      } else {
        kestrel_dc_fill8(blocks[slot], static_cast<unsigned>(rng() % 2048));
      }
    }
    int16_t table[64];
    for (auto& t : table) t = static_cast<int16_t>(rng() % 8300);
    table[0] = 16;
    constexpr int32_t stride = 40;
    std::vector<uint8_t> one(16 * stride, 0x33), two(16 * stride, 0x33);
    ASSERT_TRUE(kestrel_idct8_uyvy422_scalar(blocks, count, coded, masks, table, one.data(),
                                             stride));
    kestrel_idct8_blocks(count, coded, masks, table);
    uint8_t* const planes[3] = {two.data(), nullptr, nullptr};
    const int32_t strides[3] = {stride, 0, 0};
    kestrel_pixel_writer(2, 0)(blocks, planes, strides, 16, 16);
    ASSERT_EQ(one, two) << "trial " << trial;
  }
}

TEST(kestrel_idct, flat_blocks_reconstruct_their_dc) {
  int16_t table[64];
  for (auto& t : table) t = 100;
  table[0] = 16;
  alignas(16) int16_t block[64] = {};
  for (uint16_t mask : {0, 1}) {  // the row-0 shortcut and the full row agree
    std::memset(block, 0, sizeof block);
    block[0] = 1020;
    kestrel_idct8(block, mask, table);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    for (int row = 0; row < 8; ++row) {
      const int want = row == 0 ? 128 : (row == 3 || row == 4) ? 127 : 128;
      for (int c = 0; c < 8; ++c) {
        ASSERT_EQ(want, bytes[(row / 2) * 32 + (row % 2) * 8 + c]) << row << " mask " << mask;
      }
    }
    std::memset(block, 0, sizeof block);
    block[0] = 1020;
    kestrel_idct16(block, mask, table);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(1020, block[i]) << i;
  }

  kestrel_dc_fill8(block, 1020);
  EXPECT_EQ(127, reinterpret_cast<const uint8_t*>(block)[0]);
  kestrel_dc_fill8(block, 2047);
  EXPECT_EQ(255, reinterpret_cast<const uint8_t*>(block)[96 + 15]);
  kestrel_dc_fill16(block, 2047);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(2047, block[i]);
}

// The AC decoder marks every row its scan passed, also rows that received nothing: a row marked
// but empty must transform as if unmarked, also row 0 with a DC beyond -2048..2047 (where the
// row-0 shortcut and the full row differ) and at every target.
TEST(kestrel_idct, rows_marked_without_coefficients_change_nothing) {
  int16_t table[64];
  for (int i = 0; i < 64; ++i) table[i] = static_cast<int16_t>(16 + 37 * i);
  table[0] = 16;
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (const auto& depth : depths) {
      for (int16_t dc : {int16_t{1020}, int16_t{-2048}, int16_t{2600}, int16_t{-3000}}) {
        alignas(16) int16_t coded[64] = {};
        coded[0] = dc;
        coded[kestrel_coefficient_index(1, 0)] = 9;
        coded[kestrel_coefficient_index(2, 3)] = -4;
        alignas(16) int16_t want[64];
        std::memcpy(want, coded, sizeof want);
        depth.scalar(want, 0b110, table);
        for (uint16_t mask : {0b110, 0b111, 0x0F, 0xFF}) {
          alignas(16) int16_t got[64], twin[64];
          std::memcpy(got, coded, sizeof got);
          std::memcpy(twin, coded, sizeof twin);
          int16_t* blocks[1] = {got};
          kestrel_idct_kernel(depth.eight)(1, blocks, &mask, table);
          depth.scalar(twin, mask, table);
          ASSERT_EQ(0, std::memcmp(want, got, sizeof got))
              << target << " " << depth.name << " dc " << dc << " mask " << mask;
          ASSERT_EQ(0, std::memcmp(want, twin, sizeof twin))
              << depth.name << " dc " << dc << " mask " << mask;
        }
      }
    }
  });
}

TEST(kestrel_idct, clamps_and_leaves_the_gaps_of_the_8_bit_layout_alone) {
  int16_t table[64];
  for (auto& t : table) t = 16;
  // A DC within -2048..2047 (the vectors) and one beyond (the scalar twin).
  for (int16_t dc : {int16_t{-400}, int16_t{2600}}) {
    alignas(16) int16_t block[64] = {};
    block[0] = dc;
    alignas(16) int16_t block16[64];
    std::memcpy(block16, block, sizeof block);
    kestrel_idct8(block, 0, table);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    for (int row = 0; row < 8; ++row) {
      EXPECT_EQ(dc < 0 ? 0 : 255, bytes[(row / 2) * 32 + (row % 2) * 8]) << dc;
    }
    kestrel_idct16(block16, 0, table);
    EXPECT_EQ(dc < 0 ? 0 : 2047, block16[0]);
    EXPECT_EQ(dc < 0 ? 0 : 2047, block16[63]);

    // Every row coded, and a pattern in the cells that the 8-bit layout leaves as gaps: the
    // kernel must not write into them.
    for (int q = 0; q < 4; ++q) std::memset(block + 16 * q + 8, 0x5A, 16);
    block[0] = dc;
    kestrel_idct8(block, 0xFF, table);
    for (int q = 0; q < 4; ++q) {
      for (int i = 16; i < 32; ++i) ASSERT_EQ(0x5A, bytes[32 * q + i]) << "gap byte written";
    }
  }
}

}  // namespace
