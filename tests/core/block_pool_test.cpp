#include "core/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

using Processing::ZAV::Plugins::Lib::memory::allocator;
using Processing::ZAV::Plugins::Lib::memory::block_pool;

// Releases `count` blocks of `size` bytes into the pool (after taking them all at once).
void cache_blocks(block_pool& pool, size_t size, int count) {
  std::vector<void*> blocks;
  for (int i = 0; i < count; ++i) blocks.push_back(pool.allocate(size, 8));
  for (void* b : blocks) pool.release(b);
}

TEST(block_pool, block_layout) {
  block_pool pool;
  void* p = pool.allocate(100, 8);
  EXPECT_EQ(127u, block_pool::capacity_of(p));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
  std::memset(p, 0xEE, 100);  // the whole payload is usable
  pool.release(p);

  for (size_t alignment : {1u, 2u, 16u, 64u, 4096u}) {
    void* q = pool.allocate(33, alignment);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(q) % alignment) << alignment;
    EXPECT_EQ(33u + 8 + alignment + 11, block_pool::capacity_of(q));
    std::memset(q, 0xEE, 33);
    pool.release(q);
  }
  EXPECT_EQ(27u, block_pool::block_size(0, 8));
  EXPECT_EQ(8219u, block_pool::block_size(8192, 8));
}

TEST(block_pool, reuses_blocks_within_twice_the_need) {
  // A 127-byte block serves needs of 64 to 127 bytes: payloads of 37 to 100 bytes.
  struct row {
    size_t size;
    bool reused;
  };
  const row rows[] = {{100, true}, {37, true}, {70, true}, {36, false}, {101, false}, {0, false}};
  for (const row& r : rows) {
    block_pool pool;
    cache_blocks(pool, 100, 1);
    ASSERT_EQ(1u, pool.cached_blocks());
    void* p = pool.allocate(r.size, 8);
    EXPECT_EQ(r.reused, block_pool::capacity_of(p) == 127) << r.size;
    // A misfit met on the way is freed, not put back.
    EXPECT_EQ(0u, pool.cached_blocks()) << r.size;
    EXPECT_EQ(1, pool.system_blocks()) << r.size;
    pool.release(p);
  }
}

TEST(block_pool, large_blocks_are_aligned_mappings_reused_like_any_other) {
  constexpr size_t huge = size_t{1} << 21;
  // Needs from just under 2 MiB (an ordinary heap block) to a 1080p picture and past 4 MiB.
  for (size_t size : {huge - 28, huge - 27, size_t{3840} * 1080, 2 * huge + 1}) {
    for (size_t alignment : {8u, 4096u}) {
      block_pool pool;
      void* p = pool.allocate(size, alignment);
      const size_t need = block_pool::block_size(size, alignment);
      EXPECT_EQ(need, block_pool::capacity_of(p)) << size;
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignment) << size;
      // A mapping starts on a 2 MiB boundary: the payload sits just past the block's header.
      const bool mapped = reinterpret_cast<uintptr_t>(p) % huge == std::max<size_t>(16, alignment);
      EXPECT_EQ(need >= huge, mapped) << size << " " << alignment;
      std::memset(p, 0x5A, size);  // the whole payload is there
      pool.release(p);
      void* q = pool.allocate(size, alignment);
      EXPECT_EQ(p, q) << size;
      EXPECT_EQ(0x5A, static_cast<unsigned char*>(q)[size - 1]) << size;
      pool.release(q);
      EXPECT_EQ(1, pool.system_blocks());
      pool.clear();
      EXPECT_EQ(0, pool.system_blocks());
    }
  }
}

TEST(block_pool, sheds_misfits_while_searching) {
  block_pool pool;
  // Cached in this order: 300-byte capacity (need 281), then 200 (need 181).
  void* big = pool.allocate(273, 8);
  void* mid = pool.allocate(173, 8);
  pool.release(big);
  pool.release(mid);
  ASSERT_EQ(2, pool.system_blocks());
  void* p = pool.allocate(100, 8);  // need 127: 300 is too big and freed, 200 is reused
  EXPECT_EQ(200u, block_pool::capacity_of(p));
  EXPECT_EQ(1, pool.system_blocks());
  pool.release(p);
}

TEST(block_pool, every_256th_release_frees) {
  block_pool pool;
  // Two batches of 200: the 256th release overall frees its block although the ring has room.
  cache_blocks(pool, 64, 200);
  EXPECT_EQ(200u, pool.cached_blocks());
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(pool.allocate(64, 8));
  EXPECT_EQ(0u, pool.cached_blocks());
  for (int i = 0; i < 55; ++i) pool.release(blocks[i]);
  EXPECT_EQ(55u, pool.cached_blocks());
  pool.release(blocks[55]);  // release 256
  EXPECT_EQ(55u, pool.cached_blocks());
  EXPECT_EQ(199, pool.system_blocks());
  for (int i = 56; i < 200; ++i) pool.release(blocks[i]);
  EXPECT_EQ(199u, pool.cached_blocks());
  EXPECT_EQ(199, pool.system_blocks());
}

TEST(block_pool, full_ring_frees_and_clear_empties) {
  block_pool pool;
  cache_blocks(pool, 16, 255);       // 255 releases, none of them the 256th
  void* a = pool.allocate(1000, 8);  // pops and frees every misfit on its way
  EXPECT_EQ(0u, pool.cached_blocks());
  EXPECT_EQ(1, pool.system_blocks());
  pool.release(a);  // release 256: freed
  EXPECT_EQ(0, pool.system_blocks());

  cache_blocks(pool, 16, 257);  // releases 257..513; the 512th frees
  EXPECT_EQ(256u, pool.cached_blocks());
  EXPECT_EQ(256, pool.system_blocks());  // one freed by count, none by a full ring yet
  void* extra = pool.allocate(4000, 8);  // a misfit for none: ring emptied, all freed
  EXPECT_EQ(1, pool.system_blocks());
  cache_blocks(pool, 16, 257);  // releases 514..770; the 768th frees, the ring fills
  EXPECT_EQ(257, pool.system_blocks());
  pool.release(extra);  // the ring is full: freed
  EXPECT_EQ(256u, pool.cached_blocks());
  EXPECT_EQ(256, pool.system_blocks());

  pool.clear();
  EXPECT_EQ(0u, pool.cached_blocks());
  EXPECT_EQ(0, pool.system_blocks());
  void* fresh = pool.allocate(16, 8);  // the pool stays usable
  EXPECT_EQ(1, pool.system_blocks());
  pool.release(fresh);
}

TEST(block_pool, refuses_bad_requests) {
  block_pool pool;
  pool.release(nullptr);  // ignored, and not counted: 255 more releases still cache
  cache_blocks(pool, 8, 255);
  EXPECT_EQ(255u, pool.cached_blocks());

  EXPECT_THROW(pool.allocate(SIZE_MAX - 10, 8), std::bad_alloc);
  EXPECT_THROW(pool.allocate(SIZE_MAX - 27, 8), std::bad_alloc);
  EXPECT_THROW(pool.allocate(16, 0), std::invalid_argument);
  EXPECT_THROW(pool.allocate(16, 24), std::invalid_argument);
  EXPECT_EQ(255u, pool.cached_blocks());
}

TEST(block_pool, last_user_clears_and_drained_pool_frees) {
  block_pool pool;
  pool.add_user();
  pool.add_user();
  cache_blocks(pool, 32, 3);
  pool.remove_user();
  EXPECT_EQ(3u, pool.cached_blocks());
  pool.remove_user();
  EXPECT_EQ(0u, pool.cached_blocks());
  EXPECT_EQ(0, pool.system_blocks());

  void* late = pool.allocate(32, 8);
  pool.drain();
  pool.release(late);  // after the drain: freed, not cached
  EXPECT_EQ(0u, pool.cached_blocks());
  EXPECT_EQ(0, pool.system_blocks());
}

TEST(block_pool, allocator_holds_shared_objects) {
  block_pool pool;
  struct record {
    int64_t a = 1;
    double b = 2;
  };
  {
    auto shared = std::allocate_shared<record>(allocator<record>(&pool));
    EXPECT_EQ(1, shared->a);
    EXPECT_EQ(1, pool.system_blocks());
  }
  EXPECT_EQ(1u, pool.cached_blocks());
  auto again = std::allocate_shared<record>(allocator<record>(&pool));
  EXPECT_EQ(0u, pool.cached_blocks());  // the block came back
  EXPECT_EQ(1, pool.system_blocks());
  EXPECT_THROW(allocator<record>(&pool).allocate(SIZE_MAX / 8), std::bad_alloc);
}

}  // namespace
