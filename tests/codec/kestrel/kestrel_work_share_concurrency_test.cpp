// Work sharing in lanes: each thread takes its own lane's pieces in order, then the last pieces of
// the fullest other lane; every piece of a run is taken exactly once, whatever the threads do at
// the same time, and a thread of an ended run takes nothing from the next.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "codec/kestrel/kestrel_work_share.h"

namespace {

using Processing::ZAV::Codecs::kestrel_work_share;

std::vector<int32_t> take_all(kestrel_work_share& share, uint32_t generation, int lane) {
  std::vector<int32_t> taken;
  for (int32_t k; (k = share.take(generation, lane)) >= 0;) taken.push_back(k);
  return taken;
}

TEST(kestrel_work_share, own_lane_in_order_then_the_fullest_lane_from_its_end) {
  kestrel_work_share share;
  // Ten pieces in four lanes: 0-1, 2-4, 5-6, 7-9.
  const uint32_t g = share.open(10, 4);
  EXPECT_EQ(share.take(g, 1), 2);
  EXPECT_EQ(share.take(g, 1), 3);
  EXPECT_EQ(share.take(g, 1), 4);
  EXPECT_EQ(share.take(g, 1), 9);  // lane 3 had three left
  EXPECT_EQ(share.take(g, 3), 7);  // lane 3 still starts at its front
  EXPECT_EQ(share.take(g, 1), 1);  // lanes 0 and 2 had two left: the first of them
  EXPECT_EQ(take_all(share, g, 0), std::vector<int32_t>({0, 6, 5, 8}));
  EXPECT_EQ(share.take(g, 2), -1);
  EXPECT_EQ(share.take(g, 7), -1);

  // Lanes given by the caller, one of them empty; a thread without a lane only takes the others'.
  const uint32_t first[] = {0, 0, 3, 4};
  const uint32_t h = share.open(3, first);
  EXPECT_NE(h, g);
  EXPECT_EQ(share.take(h, 0), 2);
  EXPECT_EQ(share.take(h, -1), 1);
  EXPECT_EQ(share.take(h, 1), 0);
  EXPECT_EQ(take_all(share, h, 2), std::vector<int32_t>({3}));

  // One lane: the others take from its end.
  const uint32_t one = share.open(4, 1);
  EXPECT_EQ(share.take(one, 2), 3);
  EXPECT_EQ(share.take(one, 0), 0);
  EXPECT_EQ(take_all(share, one, 3), std::vector<int32_t>({2, 1}));
}

TEST(kestrel_work_share, a_thread_of_an_ended_run_takes_nothing_from_the_next) {
  kestrel_work_share share;
  const uint32_t old = share.open(8, 4);
  EXPECT_EQ(take_all(share, old, 0).size(), 8u);
  const uint32_t next = share.open(8, 4);
  EXPECT_EQ(share.take(old, 0), -1);
  EXPECT_EQ(share.take(old, 2), -1);
  EXPECT_EQ(take_all(share, next, 2).size(), 8u);
}

// Four threads on many runs of random sizes and lanes, with a fifth that still holds the run
// before: each piece is taken once, the wait returns only when all are done, and nothing is
// taken for an ended run.
TEST(kestrel_work_share, every_piece_once_with_threads_taking_at_once) {
  constexpr int threads = 4, runs = 400;
  kestrel_work_share share;
  std::vector<std::atomic<int>> hits(300);
  std::atomic<uint32_t> open_generation{0};
  std::atomic<int> stale_takes{0};
  std::atomic<bool> stop{false};
  std::mt19937 random(35);

  std::vector<std::thread> pool;
  for (int t = 0; t < threads - 1; ++t) {
    pool.emplace_back([&, t] {
      uint32_t seen = 0;
      while (!stop.load(std::memory_order_acquire)) {
        const uint32_t g = open_generation.load(std::memory_order_acquire);
        if (g == seen) {
          std::this_thread::yield();
          continue;
        }
        seen = g;
        for (int32_t k; (k = share.take(g, t)) >= 0;) {
          hits[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
          share.finish();
        }
      }
    });
  }
  // Keeps trying the first run once it is over.
  uint32_t first_run = 0;
  std::atomic<bool> first_over{false};
  std::thread late([&] {
    while (!first_over.load(std::memory_order_acquire)) std::this_thread::yield();
    while (!stop.load(std::memory_order_acquire)) {
      if (share.take(first_run, 1) >= 0) stale_takes.fetch_add(1);
      std::this_thread::yield();
    }
  });

  for (int run = 0; run < runs; ++run) {
    const uint32_t count = std::uniform_int_distribution<uint32_t>(1, 300)(random);
    const int lanes = std::uniform_int_distribution<int>(1, 4)(random);
    for (auto& h : hits) h.store(0, std::memory_order_relaxed);
    const uint32_t g = share.open(count, lanes);
    if (run == 0) first_run = g;
    open_generation.store(g, std::memory_order_release);
    for (int32_t k; (k = share.take(g, threads - 1)) >= 0;) {
      hits[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
      share.finish();
    }
    share.wait();
    if (run == 0) first_over.store(true, std::memory_order_release);
    for (uint32_t k = 0; k < hits.size(); ++k)
      ASSERT_EQ(hits[k].load(std::memory_order_relaxed), k < count ? 1 : 0)
          << "run " << run << " piece " << k << " of " << count;
  }
  stop.store(true, std::memory_order_release);
  for (auto& t : pool) t.join();
  late.join();
  EXPECT_EQ(stale_takes.load(), 0);
}

}  // namespace
