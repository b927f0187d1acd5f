/*
 * Exercises block_ring on one thread as a 256-slot FIFO of pointers. Pop on an empty ring returns
 * null, and a 257th push fails until something is popped. Order must survive when init sets the
 * starting position near 2^32 and the positions wrap.
 */
#include "core/sequence_ring.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Processing::ZAV::Plugins::Lib::memory::block_ring;

void* item(uintptr_t n) {
  return reinterpret_cast<void*>(n);
}

TEST(block_ring, holds_256_items) {
  block_ring ring;
  EXPECT_EQ(nullptr, ring.pop());
  for (uintptr_t i = 1; i <= 256; ++i) ASSERT_TRUE(ring.push(item(i))) << i;
  EXPECT_FALSE(ring.push(item(257)));
  EXPECT_EQ(256u, ring.size());
  EXPECT_EQ(item(1), ring.pop());
  EXPECT_TRUE(ring.push(item(257)));
  EXPECT_FALSE(ring.push(item(258)));
  for (uintptr_t i = 2; i <= 257; ++i) ASSERT_EQ(item(i), ring.pop());
  EXPECT_EQ(nullptr, ring.pop());
  EXPECT_TRUE(ring.push(item(1)));
  EXPECT_EQ(item(1), ring.pop());
  EXPECT_EQ(nullptr, ring.pop());
}

TEST(block_ring, fifo_across_the_position_wrap) {
  // Positions start just below 2^32 and wrap while the ring is full and while it drains.
  for (uint32_t start : {0xFFFFFFFFu - 300, 0xFFFFFFFFu - 255, 0xFFFFFFFFu}) {
    block_ring ring;
    ring.init(start);
    uintptr_t next_in = 1, next_out = 1;
    for (int round = 0; round < 4; ++round) {
      while (ring.push(item(next_in))) ++next_in;
      EXPECT_EQ(256u, ring.size());
      // Each round refills to 256 and takes out 100, so the wrap is crossed both while the ring is
      // full and while 156 items remain.
      for (int i = 0; i < 100; ++i) ASSERT_EQ(item(next_out++), ring.pop()) << start;
    }
    while (void* p = ring.pop()) ASSERT_EQ(item(next_out++), p);
    EXPECT_EQ(next_in, next_out);
  }
}

}  // namespace
