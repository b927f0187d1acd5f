/*
 * Exercises thread_pool under concurrency: growth when every worker is busy, the cap on the thread
 * count, stop() discarding queued work, reporting of throwing tasks, many producers at once and a
 * task that deletes its own pool. Tasks block on a shared_future gate opened by a promise, so a
 * test can keep workers busy while it checks the pool; completion_latch and promises tell the test
 * when tasks have run.
 */
#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/completion_latch.h"

namespace {

using namespace Utilities::Thread;
using namespace std::chrono_literals;

TEST(thread_pool, grows_when_every_worker_is_busy) {
  thread_pool pool(2, 10);
  EXPECT_EQ(2u, pool.thread_count());
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  completion_latch started(2);
  for (int i = 0; i < 2; ++i) {
    pool.execute([&started, gate] {
      started.count_down();
      gate.wait();
    });
  }
  // Once the latch is done both workers sit at the gate, so the third task can only run on a new
  // thread.
  ASSERT_TRUE(started.wait(0));

  std::promise<void> third;
  pool.execute([&third] { third.set_value(); });
  EXPECT_EQ(std::future_status::ready, third.get_future().wait_for(30s));
  EXPECT_EQ(3u, pool.thread_count());
  open.set_value();
}

TEST(thread_pool, never_more_than_max_threads) {
  struct row {
    uint64_t threads, max, expected_max;
  };
  // A maximum below the start count is raised to it; a pool always has room for one thread.
  const row rows[] = {{1, 3, 3}, {0, 2, 2}, {4, 2, 4}, {0, 0, 1}};
  for (const row& r : rows) {
    thread_pool pool(r.threads, r.max);
    EXPECT_EQ(r.expected_max, pool.max_threads());
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> done{0};
    completion_latch finished(40);
    for (int i = 0; i < 40; ++i) {
      pool.execute([&, gate] {
        gate.wait();
        ++done;
        finished.count_down();
      });
      // The count is checked after each submission while the gate still holds every task, so the
      // cap must hold at every step and not only at the end.
      ASSERT_LE(pool.thread_count(), r.expected_max);
    }
    open.set_value();
    ASSERT_TRUE(finished.wait(0));
    EXPECT_EQ(40, done.load());
    EXPECT_LE(pool.thread_count(), r.expected_max);
  }
}

TEST(thread_pool, stop_discards_queued_tasks_and_refuses_new_ones) {
  thread_pool pool(1, 1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> running;
  std::atomic<int> ran{0};
  pool.execute([&running, gate] {
    running.set_value();
    gate.wait();
  });
  running.get_future().wait();
  for (int i = 0; i < 5; ++i) pool.execute([&ran] { ++ran; });

  // stop() runs on another thread so this one can see running() turn false and only then open the
  // gate; the five queued tasks are thus discarded while the first still holds the only worker.
  std::thread stopper([&pool] { pool.stop(); });
  while (pool.running()) std::this_thread::sleep_for(1ms);
  open.set_value();  // the running task finishes; the five queued never start
  stopper.join();
  EXPECT_EQ(0, ran.load());
  // After stop, execute returns false and drops the task, and stop_if_running on a stopped pool
  // runs nothing either.
  EXPECT_FALSE(pool.execute([&ran] { ++ran; }));
  pool.stop_if_running();
  EXPECT_EQ(0, ran.load());
}

TEST(thread_pool, throwing_task_is_reported_and_the_worker_goes_on) {
  thread_pool pool(1, 1);
  std::promise<std::string> after;
  testing::internal::CaptureStderr();
  pool.execute([] { throw std::runtime_error("bad control request"); });
  pool.execute([] { throw 42; });
  pool.execute([&after](const std::string& text) { after.set_value(text); }, std::string("next"));
  auto result = after.get_future();
  // The third task running shows the single worker went on after both throws.
  ASSERT_EQ(std::future_status::ready, result.wait_for(30s));
  pool.stop();
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ("next", result.get());
  EXPECT_NE(std::string::npos, report.find("bad control request")) << report;
  EXPECT_NE(std::string::npos, report.find("not a std::exception")) << report;
}

TEST(thread_pool, runs_every_task_once_under_load) {
  thread_pool pool(2, 8);
  constexpr int tasks = 20000;
  std::atomic<int> sum{0};
  completion_latch done(tasks);
  // Four producers submit 5000 tasks each at once, each adding 1, so a lost or repeated task moves
  // the sum away from 20000.
  std::thread producers[4];
  for (auto& p : producers) {
    p = std::thread([&] {
      for (int i = 0; i < tasks / 4; ++i) {
        pool.execute(
            [&sum, &done](int v) {
              sum += v;
              done.count_down();
            },
            1);
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(done.wait(0));
  EXPECT_EQ(tasks, sum.load());
  EXPECT_LE(pool.thread_count(), 8u);
}

// An owner released by the last task it ran: the pool goes away under its own worker, which
// must end cleanly once the task returns.
TEST(thread_pool, task_that_destroys_its_pool_ends_cleanly) {
  auto* pool = new thread_pool(2, 2);
  std::promise<void> queued, destroyed;
  std::shared_future<void> execute_returned = queued.get_future().share();
  // The task waits until execute has returned, so the owner's thread is done with the pool before
  // its own worker deletes it.
  pool->execute([pool, execute_returned, &destroyed] {
    execute_returned.wait();  // the owner no longer uses the pool
    delete pool;
    destroyed.set_value();
  });
  queued.set_value();
  destroyed.get_future().wait();
  // The worker that ran the task is detached and ends by itself; give it time to do so while the
  // sanitizers watch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
