#include "codec/kestrel/kestrel_fdct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/kestrel/kestrel_fetch.h"
#include "support/simd_check.h"

namespace {

using namespace Processing::ZAV::Codecs;

struct quant_table {
  int16_t q[64];
  explicit quant_table(int16_t dc, int16_t ac = 32767) {
    q[0] = dc;
    for (int i = 1; i < 64; ++i) q[i] = ac;
  }
};

TEST(kestrel_fdct, vector_kernel_matches_scalar_twin) {
  std::mt19937_64 rng(11);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (int trial = 0; trial < 4000; ++trial) {
      alignas(16) int16_t q[64];
      for (auto& v : q) v = static_cast<int16_t>(rng() % 32768);
      // Mostly the fetch range (0..2047), sometimes anything 16 bits can hold, so that the
      // wrapping of both kernels is compared too.
      const bool wide = trial % 4 == 3;
      int16_t in[64];
      for (auto& v : in)
        v = wide ? static_cast<int16_t>(rng()) : static_cast<int16_t>(rng() % 2048);
      // Odd start offsets: the kernel must not assume alignment.
      zav::test::guarded_buffer vec(128, 2 * (trial % 8));
      auto* block = reinterpret_cast<int16_t*>(vec.data());
      std::memcpy(block, in, 128);
      int16_t expected[64];
      std::memcpy(expected, in, 128);
      kestrel_fdct_quant(block, q);
      kestrel_fdct_quant_portable(expected, q);
      ASSERT_EQ(0, std::memcmp(block, expected, 128)) << target << " trial " << trial;
      ASSERT_TRUE(vec.canaries_intact()) << target;
    }
  });
}

// A block-list kernel's blocks and masks (one more mask slot than blocks, which must stay
// untouched) against the scalar twins' results, and the guard bytes around each block.
void expect_list_result(const std::string& target, const std::vector<int16_t*>& blocks,
                        const std::vector<std::vector<int16_t>>& want,
                        const std::vector<uint64_t>& masks,
                        const std::vector<uint64_t>& want_masks,
                        const std::vector<zav::test::guarded_buffer>& got) {
  const size_t count = blocks.size();
  EXPECT_EQ(0x5A5A5A5A5A5A5A5Aull, masks[count]);
  for (size_t b = 0; b < count; ++b) {
    ASSERT_EQ(0, std::memcmp(blocks[b], want[b].data(), 128))
        << target << " block " << b << " of " << count;
    ASSERT_EQ(want_masks[b], masks[b]) << target << " block " << b << " of " << count;
    ASSERT_TRUE(got[b].canaries_intact()) << target;
  }
}

// The list form transforms and scans several blocks per vector where vectors are wide: every
// count up to 17 (whole vectors and every remainder), blocks scattered at odd offsets, each equal
// to the scalar twins on its own.
TEST(kestrel_fdct, block_list_matches_scalar_twins) {
  std::mt19937_64 rng(13);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (unsigned count = 0; count <= 17; ++count) {
      alignas(16) int16_t q[64];
      for (auto& v : q) v = static_cast<int16_t>(rng() % 32768);
      std::vector<zav::test::guarded_buffer> got;
      std::vector<std::vector<int16_t>> want;
      std::vector<uint64_t> want_masks;
      std::vector<int16_t*> blocks;
      for (unsigned b = 0; b < count; ++b) {
        got.emplace_back(128, 2 * (rng() % 8));
        auto* block = reinterpret_cast<int16_t*>(got.back().data());
        for (int i = 0; i < 64; ++i)
          block[i] = b % 3 == 2 ? static_cast<int16_t>(rng()) : static_cast<int16_t>(rng() % 2048);
        want.emplace_back(block, block + 64);
        kestrel_fdct_quant_portable(want.back().data(), q);
        want_masks.push_back(kestrel_scan_mask_portable(want.back().data()));
      }
      for (auto& g : got) blocks.push_back(reinterpret_cast<int16_t*>(g.data()));
      std::vector<uint64_t> masks(count + 1, 0x5A5A5A5A5A5A5A5Aull);
      kestrel_fdct_quant_scan_blocks(count, blocks.data(), q, masks.data());
      expect_list_result(target, blocks, want, masks, want_masks, got);
    }
  });
}

// The fused fetch and transform of packed 4:2:2 gives what the fetch then the transform give:
// UYVY and YUY2, rows top-down and bottom-up, macroblocks at odd byte offsets, noisy and nearly
// flat pictures (long zero runs), and macroblocks of 0 and 255 that follow each basis function's
// signs (the largest coefficients samples can give, which the row step's rounding must hold). On
// targets without the kernel it must report so and leave the blocks alone; the scalar twin must
// agree everywhere.
TEST(kestrel_fdct, packed422_matches_fetch_then_transform) {
  constexpr int width = 37, height = 35;  // room for a macroblock at several odd offsets
  constexpr int slots[8] = {0, 1, 2, 3, 4, 8, 5, 9};
  std::mt19937_64 rng(19);
  zav::test::for_each_simd_target([&](const std::string& target) {
    const bool fused = kestrel_fdct_has_packed422();
    for (int trial = 0; trial < 24 + 128; ++trial) {
      const bool uyvy = trial % 2 == 0, bottom_up = trial % 3 == 1, flat = trial % 4 == 3;
      const int basis = trial - 24;  // from 24 on: a basis function's signs, then inverted
      const int32_t stride = 2 * width + 2 * (trial % 3) + 1;
      std::vector<uint8_t> bytes(size_t(stride) * height);
      for (auto& v : bytes) v = static_cast<uint8_t>(flat ? 120 + rng() % 3 : rng());
      if (basis >= 0) {
        const int u = basis % 64 % 8, v = basis % 64 / 8;
        for (int r = 0; r < height; ++r)
          for (int i = 0; i < 2 * width; ++i) {
            const bool luma = (i % 2 == 1) == uyvy;
            const int column = luma ? i / 2 % 8 : i / 4 % 8;
            const int row = (bottom_up ? height - 1 - r : r) % 8;  // the macroblock's own rows
            const bool positive = std::cos((2 * column + 1) * u * M_PI / 16) *
                                      std::cos((2 * row + 1) * v * M_PI / 16) >
                                  1e-9;
            bytes[size_t(stride) * r + i] = positive != (basis >= 64) ? 255 : 0;
          }
      }
      kestrel_picture_t pic;
      pic.width = width;
      pic.height = height;
      pic.plane[0] = bottom_up ? bytes.data() + size_t(stride) * (height - 1) : bytes.data();
      pic.stride[0] = bottom_up ? -stride : stride;
      const int32_t x = basis >= 0 ? 0 : static_cast<int32_t>(rng() % (width - 15));
      const int32_t y = basis >= 0 ? 0 : static_cast<int32_t>(rng() % (height - 15));
      alignas(16) int16_t q[64];
      for (auto& v : q) v = static_cast<int16_t>(basis >= 0 ? 32767 : rng() % 32768);

      alignas(64) kestrel_block_t fetched[16];
      (uyvy ? kestrel_fetch_uyvy_portable : kestrel_fetch_yuy2_portable)(fetched, pic, x, y);
      std::vector<int16_t*> want_blocks;
      for (int slot : slots) want_blocks.push_back(fetched[slot]);
      std::vector<uint64_t> want_masks(8);
      kestrel_fdct_quant_scan_coded_portable(8, want_blocks.data(), q, want_masks.data());
      std::vector<std::vector<int16_t>> want;
      for (int16_t* b : want_blocks) want.emplace_back(b, b + 64);

      const uint8_t* src =
          static_cast<const uint8_t*>(pic.plane[0]) + ptrdiff_t(y) * pic.stride[0] + 2 * x;
      for (bool twin : {false, true}) {
        std::vector<zav::test::guarded_buffer> got;
        std::vector<int16_t*> blocks;
        for (int b = 0; b < 8; ++b) {
          got.emplace_back(128, 2 * (rng() % 8));
          got.back().fill(0x33);
          blocks.push_back(reinterpret_cast<int16_t*>(got.back().data()));
        }
        std::vector<uint64_t> masks(9, 0x5A5A5A5A5A5A5A5Aull);
        if (twin) {
          kestrel_fdct_quant_packed422_portable(src, pic.stride[0], uyvy, blocks.data(), q,
                                                masks.data());
        } else if (!fused) {
          EXPECT_FALSE(kestrel_fdct_quant_packed422(src, pic.stride[0], uyvy, blocks.data(), q,
                                                    masks.data()))
              << target;
          for (auto& g : got)
            for (size_t i = 0; i < 128; ++i) ASSERT_EQ(0x33, g.data()[i]) << target;
          continue;
        } else {
          ASSERT_TRUE(kestrel_fdct_quant_packed422(src, pic.stride[0], uyvy, blocks.data(), q,
                                                   masks.data()));
        }
        expect_list_result(target + (twin ? " twin" : "") + " trial " + std::to_string(trial),
                           blocks, want, masks, want_masks, got);
      }
    }
  });
}

// The coder's masks (bit s - 1 for a non-zero scan position s): every count up to 17, blocks at
// odd offsets, against the scalar twin; the zero mask's conversion on a few known masks.
TEST(kestrel_fdct, coded_masks_match_scalar_twin) {
  struct mask_case {
    uint64_t zero, coded;
  };
  const mask_case cases[] = {
      {~uint64_t{0}, 0},                   // all zero
      {0, ~uint64_t{0} >> 1},              // nothing zero: positions 1..63
      {~uint64_t{0} >> 1, 0},              // only the DC (bit 63) not zero
      {~(uint64_t{1} << 62), 1},           // position 1
      {~uint64_t{1}, uint64_t{1} << 62},   // position 63
  };
  for (const auto& c : cases) EXPECT_EQ(c.coded, kestrel_coded_mask(c.zero)) << std::hex << c.zero;

  std::mt19937_64 rng(17);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (unsigned count = 0; count <= 17; ++count) {
      alignas(16) int16_t q[64];
      for (auto& v : q) v = static_cast<int16_t>(rng() % 32768);
      std::vector<zav::test::guarded_buffer> got;
      std::vector<std::vector<int16_t>> want(count);
      std::vector<int16_t*> blocks, want_blocks;
      for (unsigned b = 0; b < count; ++b) {
        got.emplace_back(128, 2 * (rng() % 8));
        auto* block = reinterpret_cast<int16_t*>(got.back().data());
        // Sparse blocks too, so that the masks have runs of zeros.
        const int spread = b % 3 == 0 ? 2048 : 8;
        for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>(1024 + rng() % spread);
        want[b].assign(block, block + 64);
      }
      for (unsigned b = 0; b < count; ++b) {
        blocks.push_back(reinterpret_cast<int16_t*>(got[b].data()));
        want_blocks.push_back(want[b].data());
      }
      std::vector<uint64_t> masks(count + 1, 0x5A5A5A5A5A5A5A5Aull), want_masks(count);
      kestrel_fdct_quant_scan_coded(count, blocks.data(), q, masks.data());
      kestrel_fdct_quant_scan_coded_portable(count, want_blocks.data(), q, want_masks.data());
      expect_list_result(target, blocks, want, masks, want_masks, got);
    }
  });
}

// The coder's form against the plain transform and scan: the DC as it is, every AC level times
// 16 (its 12 low bits on top), and the mask of the non-zero positions, at every target and in the
// twin. Blocks of noise, near-flat blocks and blocks at the sample range's ends.
TEST(kestrel_fdct, coder_form_is_the_scanned_levels_times_16) {
  std::mt19937_64 rng(23);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (int trial = 0; trial < 12; ++trial) {
      constexpr unsigned count = 5;  // a full vector and a rest on every target
      alignas(16) int16_t q[64];
      for (auto& v : q) v = static_cast<int16_t>(trial % 2 ? 32767 : rng() % 32768);
      std::vector<std::vector<int16_t>> plain(count), coded(count), twin(count);
      for (unsigned b = 0; b < count; ++b) {
        plain[b].resize(64);
        for (auto& x : plain[b])
          x = static_cast<int16_t>(trial % 3 == 0   ? 1024 + rng() % 4
                                   : trial % 3 == 1 ? (rng() % 2) * 2047
                                                    : rng() % 2048);
        coded[b] = twin[b] = plain[b];
        kestrel_fdct_quant_portable(plain[b].data(), q);
        kestrel_scan_mask_portable(plain[b].data());
      }
      std::vector<int16_t*> coded_ptrs, twin_ptrs;
      for (unsigned b = 0; b < count; ++b) {
        coded_ptrs.push_back(coded[b].data());
        twin_ptrs.push_back(twin[b].data());
      }
      std::vector<uint64_t> masks(count), twin_masks(count);
      kestrel_fdct_quant_scan_coded(count, coded_ptrs.data(), q, masks.data());
      kestrel_fdct_quant_scan_coded_portable(count, twin_ptrs.data(), q, twin_masks.data());
      for (unsigned b = 0; b < count; ++b) {
        uint64_t want_mask = 0;
        for (int p = 1; p < 64; ++p)
          if (plain[b][p] != 0) want_mask |= uint64_t{1} << (p - 1);
        for (const auto* got : {&coded[b], &twin[b]}) {
          ASSERT_EQ(plain[b][0], (*got)[0]) << target << " trial " << trial;
          for (int p = 1; p < 64; ++p)
            ASSERT_EQ(static_cast<int16_t>(static_cast<uint16_t>(plain[b][p]) << 4), (*got)[p])
                << target << " trial " << trial << " pos " << p;
        }
        EXPECT_EQ(want_mask, masks[b]) << target << " trial " << trial;
        EXPECT_EQ(want_mask, twin_masks[b]) << target << " trial " << trial;
      }
    }
  });
}

TEST(kestrel_fdct, flat_blocks) {
  struct flat_case {
    int16_t sample;  // 8 x the 8-bit value
    int16_t dc_multiplier;
    int16_t dc;
  };
  const flat_case cases[] = {{1024, 32767, 1024}, {1024, 4096, 128}, {2040, 32767, 2040},
                             {0, 32767, 0},       {2047, 32767, 2047}};
  for (auto fn : {kestrel_fdct_quant, kestrel_fdct_quant_portable}) {
    for (const auto& c : cases) {
      int16_t block[64];
      for (auto& v : block) v = c.sample;
      fn(block, quant_table(c.dc_multiplier).q);
      EXPECT_EQ(c.dc, block[0]) << c.sample;
      for (int i = 1; i < 64; ++i) ASSERT_EQ(0, block[i]) << c.sample << " at " << i;
    }
  }
}

// The row step adds its rounder to the 32-bit sum and shifts once, which would wrap a coefficient
// of 2048 to -2048: the blocks of 0 and 2047 that follow each basis function's signs (the
// largest coefficients samples can give) stay within +-2047 in both kernels.
TEST(kestrel_fdct, extreme_blocks_stay_within_coefficient_range) {
  const quant_table unity(32767);
  for (auto fn : {kestrel_fdct_quant, kestrel_fdct_quant_portable}) {
    for (int basis = 0; basis < 64; ++basis) {
      for (const bool inverted : {false, true}) {
        const int u = basis % 8, v = basis / 8;
        int16_t block[64];
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            const bool positive = std::cos((2 * x + 1) * u * M_PI / 16) *
                                      std::cos((2 * y + 1) * v * M_PI / 16) >
                                  1e-9;
            block[8 * y + x] = positive != inverted ? 2047 : 0;
          }
        fn(block, unity.q);
        for (int i = 0; i < 64; ++i)
          ASSERT_LE(std::abs(block[i]), 2047) << "basis " << basis << " coefficient " << i;
      }
    }
  }
}

// The integer transform tracks the exact DCT (orthonormal, divided by 8) within a couple of
// units on natural sample ranges: a wrong constant or sign shows up far beyond that.
TEST(kestrel_fdct, close_to_exact_dct) {
  std::mt19937 rng(3);
  const quant_table unity(32767);
  for (int trial = 0; trial < 500; ++trial) {
    int16_t block[64];
    for (auto& v : block) v = static_cast<int16_t>(8 * (rng() % 256));
    double exact[64];
    for (int v = 0; v < 8; ++v)
      for (int u = 0; u < 8; ++u) {
        double sum = 0;
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            sum += block[8 * y + x] * std::cos((2 * x + 1) * u * M_PI / 16) *
                   std::cos((2 * y + 1) * v * M_PI / 16);
        const double cu = u == 0 ? std::sqrt(0.125) : 0.5, cv = v == 0 ? std::sqrt(0.125) : 0.5;
        exact[8 * v + u] = sum * cu * cv / 8;
      }
    kestrel_fdct_quant(block, unity.q);
    for (int i = 0; i < 64; ++i) ASSERT_NEAR(exact[i], block[i], 2.0) << "coefficient " << i;
  }
}

}  // namespace

namespace {

TEST(kestrel_scan, vector_kernel_matches_scalar_twin) {
  std::mt19937_64 rng(12);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (int trial = 0; trial < 2000; ++trial) {
      zav::test::guarded_buffer vec(128, 2 * (trial % 8));
      auto* block = reinterpret_cast<int16_t*>(vec.data());
      // Sparse blocks, as quantisation leaves them, and dense ones.
      const unsigned keep = 1 + trial % 8;
      for (int i = 0; i < 64; ++i)
        block[i] = rng() % 8 < keep ? static_cast<int16_t>(rng()) : int16_t{0};
      int16_t expected[64];
      std::memcpy(expected, block, 128);
      const uint64_t got = kestrel_scan_mask(block);
      const uint64_t want = kestrel_scan_mask_portable(expected);
      ASSERT_EQ(want, got) << target;
      ASSERT_EQ(0, std::memcmp(block, expected, 128)) << target;
      ASSERT_TRUE(vec.canaries_intact());
    }
  });
}

TEST(kestrel_scan, zigzag_order_and_masks) {
  for (auto fn : {kestrel_scan_mask, kestrel_scan_mask_portable}) {
    int16_t block[64];
    for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>(100 + i);
    EXPECT_EQ(0u, fn(block));
    const int16_t first[10] = {100, 101, 108, 116, 109, 102, 103, 110, 117, 124};
    for (int s = 0; s < 10; ++s) EXPECT_EQ(first[s], block[s]) << s;
    EXPECT_EQ(163, block[63]);
    // DC only: every bit set but bit 63; nothing at all: every bit set.
    int16_t dc_only[64] = {5};
    EXPECT_EQ(~(uint64_t{1} << 63), fn(dc_only));
    int16_t empty[64] = {};
    EXPECT_EQ(~uint64_t{0}, fn(empty));
    // A lone coefficient at raster 63 (scan position 63) clears bit 0.
    int16_t last[64] = {};
    last[63] = -1;
    EXPECT_EQ(~uint64_t{1}, fn(last));
  }
}

}  // namespace
