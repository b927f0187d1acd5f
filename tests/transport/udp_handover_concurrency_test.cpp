// The hand-over pieces of the UDP transport: the sequence ring and the semaphore in front of it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "transport/light_semaphore.h"
#include "core/sequence_ring.h"

namespace {

using namespace ZAV_multicast;
using namespace std::chrono_literals;
using Processing::ZAV::Plugins::Lib::memory::sequence_ring;

TEST(sequence_ring, holds_exactly_its_capacity_in_order) {
  sequence_ring<std::unique_ptr<int>, 4> ring;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.push(std::make_unique<int>(i)));
  auto extra = std::make_unique<int>(4);
  EXPECT_FALSE(ring.push(std::move(extra)));
  ASSERT_TRUE(extra);  // a refused item stays with the caller
  std::unique_ptr<int> out;
  // Many turns around the ring keep the order.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(i, *out);
    ASSERT_TRUE(ring.push(std::make_unique<int>(i + 4)));
  }
  int left = 0;
  while (ring.pop(out)) ++left;
  EXPECT_EQ(4, left);
  EXPECT_FALSE(ring.pop(out));
}

TEST(sequence_ring, producers_and_a_consumer_with_semaphores) {
  // The sender's queue: producers wait for a free slot, the consumer for a queued item.
  sequence_ring<int, 4> ring;
  light_semaphore free_slots(4), queued(0);
  constexpr int producers = 4, per_producer = 5000;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        free_slots.wait();
        int item = p * per_producer + i + 1;
        ASSERT_TRUE(ring.push(std::move(item)));
        queued.post();
      }
    });
  }
  std::vector<int> last(producers, 0);
  for (int n = 0; n < producers * per_producer; ++n) {
    queued.wait();
    int item = 0;
    ring.pop_claimed(item);
    free_slots.post();
    const int p = (item - 1) / per_producer;
    EXPECT_GT(item, last[p]);  // each producer's items stay in order
    last[p] = item;
  }
  for (auto& t : threads) t.join();
}

TEST(light_semaphore, timed_wait) {
  light_semaphore semaphore(0);
  EXPECT_FALSE(semaphore.wait_for(20ms));
  semaphore.post();
  EXPECT_TRUE(semaphore.wait_for(20ms));
  // A post while a thread waits wakes it; the count stays exact after time-outs.
  std::thread poster([&] {
    std::this_thread::sleep_for(30ms);
    semaphore.post();
  });
  EXPECT_TRUE(semaphore.wait_for(5s));
  poster.join();
  EXPECT_FALSE(semaphore.wait_for(10ms));
  semaphore.post();
  semaphore.post();
  semaphore.wait();
  EXPECT_TRUE(semaphore.wait_for(10ms));
  EXPECT_FALSE(semaphore.wait_for(10ms));
}

}  // namespace
