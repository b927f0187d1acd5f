#include "codec/kestrel/kestrel_idct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/kestrel/kestrel_tables.h"
#include "support/simd_check.h"

namespace {

using namespace Processing::ZAV::Codecs;

using transform_fn = void (*)(int16_t*, uint16_t, const int16_t*);
using blocks_fn = void (*)(unsigned, int16_t* const*, const uint16_t*, const int16_t*);

struct depth_case {
  const char* name;
  blocks_fn vector;
  transform_fn scalar;
};
const depth_case depths[] = {{"8-bit", kestrel_idct8_blocks, kestrel_idct8_scalar},
                             {"16-bit", kestrel_idct16_blocks, kestrel_idct16_scalar}};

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
  if (kind != 1) block[0] = static_cast<int16_t>(rng() % 2048);
}

TEST(kestrel_idct, vector_kernels_match_scalar_twins) {
  std::mt19937_64 rng(11);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (const auto& depth : depths) {
      for (unsigned count : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u}) {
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
            want.emplace_back(128, offset);
            std::memcpy(want.back().data(), block, 128);
            masks.push_back(static_cast<uint16_t>(rng() & 0xFF));
          }
          for (auto& g : got) blocks.push_back(reinterpret_cast<int16_t*>(g.data()));
          depth.vector(count, blocks.data(), masks.data(), table);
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

// Scan order to raster order with the rows found: blocks from empty to full (the DC alone, one
// coefficient in one row, sparse, every lane), row masks that already hold bits.
TEST(kestrel_idct, unzigzag_kernel_matches_scalar_twin) {
  std::mt19937_64 rng(12);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (unsigned count : {0u, 1u, 3u, 4u, 7u, 16u}) {
      for (size_t offset = 0; offset < 16; offset += 2) {
        std::vector<zav::test::guarded_buffer> got, want;
        std::vector<int16_t*> blocks;
        std::vector<uint16_t> got_masks, want_masks;
        for (unsigned b = 0; b < count; ++b) {
          got.emplace_back(128, offset);
          auto* block = reinterpret_cast<int16_t*>(got.back().data());
          std::memset(block, 0, 128);
          switch (rng() % 4) {
            case 0: block[0] = static_cast<int16_t>(rng()); break;
            case 1: block[rng() % 64] = static_cast<int16_t>(rng() % 2 ? -1 : 1); break;
            case 2: fill_block(block, 2, rng); break;
            default: fill_block(block, 1, rng); break;
          }
          want.emplace_back(128, offset);
          std::memcpy(want.back().data(), block, 128);
          got_masks.push_back(static_cast<uint16_t>(rng() % 4 == 0 ? 1u << (rng() % 8) : 0));
        }
        for (auto& g : got) blocks.push_back(reinterpret_cast<int16_t*>(g.data()));
        want_masks = got_masks;
        kestrel_unzigzag_blocks(count, blocks.data(), got_masks.data());
        for (unsigned b = 0; b < count; ++b) {
          kestrel_unzigzag_scalar(reinterpret_cast<int16_t*>(want[b].data()), &want_masks[b]);
          ASSERT_EQ(0, std::memcmp(got[b].data(), want[b].data(), 128))
              << target << " offset " << offset << " block " << b;
          ASSERT_EQ(want_masks[b], got_masks[b]) << target << " block " << b;
          ASSERT_TRUE(got[b].canaries_intact()) << target;
        }
      }
    }
  });
}

// The transforms of blocks in scan order against their definition: the scalar scan twin, then
// the scalar transform with the rows found plus those the caller adds.
TEST(kestrel_idct, scan_order_kernels_match_scalar_twins) {
  std::mt19937_64 rng(13);
  using scan_fn = void (*)(unsigned, int16_t* const*, uint16_t*, const int16_t*);
  const std::pair<scan_fn, transform_fn> kernels[] = {
      {kestrel_idct8_scan_blocks, kestrel_idct8_scalar},
      {kestrel_idct16_scan_blocks, kestrel_idct16_scalar}};
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (const auto& [vector, scalar] : kernels) {
      for (unsigned count : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 16u}) {
        std::vector<zav::test::guarded_buffer> got, want;
        std::vector<int16_t*> blocks;
        std::vector<uint16_t> zero_rows, want_masks;
        int16_t table[64];
        for (auto& t : table) t = static_cast<int16_t>(rng() % 3 ? rng() % 8300 : rng());
        table[0] = 16;
        for (unsigned b = 0; b < count; ++b) {
          got.emplace_back(128, 2 * (rng() % 8));
          auto* block = reinterpret_cast<int16_t*>(got.back().data());
          const int kind = static_cast<int>(rng() % 4);
          if (kind == 3) {  // the DC alone
            std::memset(block, 0, 128);
            block[0] = static_cast<int16_t>(rng());
          } else {
            fill_block(block, kind, rng);
          }
          want.emplace_back(128, 0);
          std::memcpy(want.back().data(), block, 128);
          zero_rows.push_back(static_cast<uint16_t>(rng() % 3 == 0 ? rng() & 0xFF : 0));
        }
        for (auto& g : got) blocks.push_back(reinterpret_cast<int16_t*>(g.data()));
        want_masks = zero_rows;
        vector(count, blocks.data(), zero_rows.data(), table);
        for (unsigned b = 0; b < count; ++b) {
          auto* expected = reinterpret_cast<int16_t*>(want[b].data());
          kestrel_unzigzag_scalar(expected, &want_masks[b]);
          scalar(expected, want_masks[b], table);
          // The 8-bit layout leaves half of the block as it was: compare the bytes it writes.
          for (int i = 0; i < 128; ++i) {
            if (scalar == kestrel_idct8_scalar && i % 32 >= 16) continue;
            ASSERT_EQ(want[b].data()[i], got[b].data()[i])
                << target << " count " << count << " block " << b << " byte " << i;
          }
          ASSERT_TRUE(got[b].canaries_intact()) << target;
        }
      }
    }
  });
}

// The scalar twin on its own: the scan's inverse, and every row found from its coefficients.
TEST(kestrel_idct, unzigzag_puts_scan_positions_in_place_and_finds_rows) {
  int16_t block[64];
  for (int p = 0; p < 64; ++p) block[p] = static_cast<int16_t>(100 + p);
  uint16_t mask = 0;
  kestrel_unzigzag_scalar(block, &mask);
  for (int p = 0; p < 64; ++p) EXPECT_EQ(100 + p, block[kestrel_zigzag_scan[p]]) << p;
  EXPECT_EQ(0xFF, mask);
  // The DC does not count for row 0; the last position sets row 7; bits already set stay.
  struct row_case {
    int position;
    uint16_t before, after;
  };
  for (const row_case& c : {row_case{0, 0, 0}, row_case{1, 0, 1}, row_case{63, 0, 0x80},
                            row_case{2, 0, 2}, row_case{0, 0x10, 0x10}, row_case{5, 4, 5}}) {
    std::memset(block, 0, sizeof block);
    block[c.position] = -3;
    mask = c.before;
    kestrel_unzigzag_scalar(block, &mask);
    EXPECT_EQ(c.after, mask) << c.position;
    EXPECT_EQ(-3, block[kestrel_zigzag_scan[c.position]]) << c.position;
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

TEST(kestrel_idct, clamps_and_leaves_the_gaps_of_the_8_bit_layout_alone) {
  int16_t table[64];
  for (auto& t : table) t = 16;
  for (int16_t dc : {int16_t{-400}, int16_t{2600}}) {
    // With every mask bit clear only the DC is read, so the other coefficients can carry a
    // pattern that shows whether the 8-bit kernel wrote into the gaps of its layout.
    alignas(16) int16_t block[64];
    std::memset(block, 0x5A, sizeof block);
    block[0] = dc;
    alignas(16) int16_t block16[64];
    std::memcpy(block16, block, sizeof block);
    kestrel_idct8(block, 0, table);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    for (int row = 0; row < 8; ++row) {
      EXPECT_EQ(dc < 0 ? 0 : 255, bytes[(row / 2) * 32 + (row % 2) * 8]) << dc;
    }
    for (int q = 0; q < 4; ++q) {
      for (int i = 16; i < 32; ++i) ASSERT_EQ(0x5A, bytes[32 * q + i]) << "gap byte written";
    }
    kestrel_idct16(block16, 0, table);
    EXPECT_EQ(dc < 0 ? 0 : 2047, block16[0]);
    EXPECT_EQ(dc < 0 ? 0 : 2047, block16[63]);
  }
}

}  // namespace
