/*
 * Checks the XOR kernel two ways. For each SIMD target the support code offers, xor_into must
 * leave the same bytes as xor_into_scalar for sizes from 0 to 4099 and every source offset from 0
 * to 15, without touching the guard bytes around the destination. XOR with the same key twice must
 * also give back the input.
 */
#include "transport/xor_bytes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/simd_check.h"

namespace {

TEST(xor_bytes, vector_kernels_match_scalar_twin) {
  std::mt19937_64 rng(1);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 63u, 255u, 1457u, 4099u}) {
      for (size_t offset = 0; offset < 16; ++offset) {
        zav::test::guarded_buffer dst(size, offset), expected(size, offset);
        dst.fill_random(rng);
        std::memcpy(expected.data(), dst.data(), size);
        // The source is offset bytes longer, so src + offset still has size readable bytes.
        const auto src = zav::test::random_bytes(size + offset, rng);

        ZAV_multicast::xor_into(dst.data(), src.data() + offset, size);
        ZAV_multicast::xor_into_scalar(expected.data(), src.data() + offset, size);

        ASSERT_EQ(0, std::memcmp(dst.data(), expected.data(), size))
            << target << " size " << size << " offset " << offset;
        ASSERT_TRUE(dst.canaries_intact()) << target << " size " << size;
      }
    }
  });
}

TEST(xor_bytes, xor_twice_restores_input) {
  std::mt19937_64 rng(2);
  auto data = zav::test::random_bytes(1000, rng);
  const auto original = data;
  const auto key = zav::test::random_bytes(1000, rng);
  ZAV_multicast::xor_into(data.data(), key.data(), data.size());
  EXPECT_NE(original, data);
  ZAV_multicast::xor_into(data.data(), key.data(), data.size());
  EXPECT_EQ(original, data);
}

}  // namespace
