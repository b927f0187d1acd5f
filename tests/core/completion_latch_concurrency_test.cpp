#include "core/completion_latch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Utilities::Thread::completion_latch;
using namespace std::chrono_literals;

TEST(completion_latch, wait_at_zero_returns_true_for_any_timeout) {
  completion_latch latch;
  for (int64_t timeout : {0, 1, 100, 60'000, -5}) EXPECT_TRUE(latch.wait(timeout)) << timeout;
}

TEST(completion_latch, timeout_expires_while_counted) {
  completion_latch latch(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(latch.wait(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(1, latch.count());
}

TEST(completion_latch, count_down_to_zero_wakes_every_waiter) {
  completion_latch latch(2);
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&latch, &woken, i] {
      if (latch.wait(i == 0 ? 0 : 60'000)) ++woken;
    });
  }
  std::this_thread::sleep_for(10ms);
  latch.count_down();
  latch.count_down();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, woken.load());
}

TEST(completion_latch, guards_count_each_handler_once) {
  completion_latch latch;
  {
    latch.add();  // the owner starts an operation; its handler's guard takes the count over
    completion_latch::guard a(latch);
    EXPECT_EQ(1, latch.count());
    completion_latch::guard b(a);  // a copy is one more handler
    EXPECT_EQ(2, latch.count());
    completion_latch::guard c(std::move(a));  // a move hands the duty on
    EXPECT_EQ(2, latch.count());
    std::thread([g = std::move(b)] {}).join();  // ends on another thread
    EXPECT_EQ(1, latch.count());
    completion_latch::guard d;
    d = c;
    EXPECT_EQ(2, latch.count());
  }
  EXPECT_EQ(0, latch.count());
  EXPECT_TRUE(latch.wait(1));
}

// The owner's pattern: add when an operation starts, the handler takes a guard first thing, and
// the owner waits, without a time limit, until every handler has ended.
TEST(completion_latch, owner_waits_for_handlers_that_took_guards) {
  completion_latch latch;
  std::vector<std::thread> handlers;
  for (int i = 0; i < 4; ++i) {
    latch.add();
    handlers.emplace_back([&latch] {
      completion_latch::guard g(latch);
      std::this_thread::sleep_for(5ms);
    });
  }
  EXPECT_TRUE(latch.wait());
  EXPECT_EQ(0, latch.count());
  for (auto& t : handlers) t.join();
}

}  // namespace
