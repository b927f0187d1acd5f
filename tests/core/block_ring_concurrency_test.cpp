#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/block_pool.h"
#include "core/sequence_ring.h"

namespace {

using Processing::ZAV::Plugins::Lib::memory::block_pool;
using Processing::ZAV::Plugins::Lib::memory::block_ring;

// Items carry their producer in the high half and a running number (from 1) in the low half.
uintptr_t tag(uint64_t producer, uint64_t n) {
  return (producer << 32) | n;
}

TEST(block_ring, eight_threads_lose_and_duplicate_nothing) {
  constexpr int threads = 8;
  constexpr uint64_t per_thread = 1'000'000;
  block_ring ring;
  ring.init(0xFFFFFFFFu - 5000);  // the positions wrap during the run
  std::vector<std::vector<uintptr_t>> popped(threads);

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = popped[t];
      mine.reserve(per_thread + 1024);
      for (uint64_t n = 1; n <= per_thread; ++n) {
        void* const item = reinterpret_cast<void*>(tag(t, n));
        for (int attempts = 1; !ring.push(item); ++attempts) {
          if (void* p = ring.pop()) mine.push_back(reinterpret_cast<uintptr_t>(p));
          // A slot held by a pre-empted thread stalls the ring until that thread runs again.
          if (attempts % 64 == 0) std::this_thread::yield();
        }
        if (void* p = ring.pop()) mine.push_back(reinterpret_cast<uintptr_t>(p));
      }
    });
  }
  for (auto& w : workers) w.join();
  while (void* p = ring.pop()) popped[0].push_back(reinterpret_cast<uintptr_t>(p));

  // Every item exactly once; and each consumer sees each producer's items in push order.
  std::vector<uint8_t> seen(threads * per_thread, 0);
  size_t total = 0;
  for (const auto& mine : popped) {
    std::vector<uint64_t> last(threads, 0);
    for (uintptr_t v : mine) {
      const uint64_t producer = v >> 32, n = v & 0xFFFFFFFFu;
      ASSERT_LT(producer, uint64_t{threads});
      ASSERT_TRUE(n >= 1 && n <= per_thread);
      ASSERT_EQ(0, seen[producer * per_thread + n - 1]++) << "duplicate " << producer << ":" << n;
      ASSERT_GT(n, last[producer]) << "out of order";
      last[producer] = n;
    }
    total += mine.size();
  }
  EXPECT_EQ(threads * per_thread, total);
}

TEST(block_pool, blocks_move_between_threads_intact) {
  constexpr int threads = 8;
  constexpr int rounds = 20000;
  block_pool pool;
  block_ring handover;  // blocks allocated on one thread and released on another

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < rounds; ++i) {
        const size_t size = 16 + rng() % 2000;
        auto* p = static_cast<uint8_t*>(pool.allocate(size, 8));
        // A block handed out twice at once would show a foreign pattern.
        std::memset(p, t, size);
        std::memcpy(p, &size, sizeof size);
        if (!handover.push(p)) {
          // The hand-over ring is full: release one that another thread allocated.
          if (void* other = handover.pop()) {
            auto* o = static_cast<uint8_t*>(other);
            size_t other_size;
            std::memcpy(&other_size, o, sizeof other_size);
            const uint8_t fill = o[other_size - 1];
            ASSERT_TRUE(std::all_of(o + sizeof other_size, o + other_size,
                                    [fill](uint8_t b) { return b == fill; }));
            pool.release(other);
          }
          pool.release(p);
        }
        if (i % 64 == 0) pool.clear();  // clear may run while others use the pool
      }
    });
  }
  for (auto& w : workers) w.join();
  while (void* p = handover.pop()) pool.release(p);
  EXPECT_EQ(pool.system_blocks(), int64_t{pool.cached_blocks()});
  pool.clear();
  EXPECT_EQ(0, pool.system_blocks());
}

}  // namespace
