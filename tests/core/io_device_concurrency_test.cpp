#include "core/io_device.h"

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include "support/thread_check.h"

namespace {

using ZAV_multicast::details::device::instance;

// Threads of this process that carry the device's thread name.
int io_thread_count() { return zav::test::threads_named("zav:io"); }

// The count once it has come back to `expected`: a joined thread leaves the process's thread list
// a little after the join returns.
int settled_io_thread_count(int expected) { return zav::test::settled_threads_named("zav:io", expected); }

// Waits (bounded) until the condition holds; for states that other threads reach on their own.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

TEST(io_device, named_threads_run_handlers_until_stop) {
  const int before = io_thread_count();
  instance device(2, 0);
  ASSERT_TRUE(eventually([&] { return io_thread_count() == before + 2; }));

  // Both threads run handlers: two handlers that each wait for the other can only finish together.
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  std::promise<void> both;
  for (int i = 0; i < 2; ++i) {
    asio::post(device.get_io_context(), [&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (++arrived == 2) {
        cv.notify_all();
        both.set_value();
      }
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 2; });
    });
  }
  ASSERT_EQ(std::future_status::ready, both.get_future().wait_for(std::chrono::seconds(30)));

  device.stop();
  EXPECT_EQ(before, settled_io_thread_count(before));  // stop joined them
  device.stop();  // a second stop returns at once
  EXPECT_TRUE(device.get_io_context().stopped());
}

TEST(io_device, handler_posted_after_stop_never_runs_and_is_released) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  {
    instance device(1, -50);
    device.stop();
    asio::post(device.get_io_context(), [&ran, token] { ran = true; });
    EXPECT_EQ(2, token.use_count());
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(1, token.use_count());  // destroyed with the context, not leaked
}

TEST(io_device, destruction_waits_for_the_running_handler) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  {
    instance device(2, 0);
    asio::post(device.get_io_context(), [&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
}

TEST(io_device, a_throwing_handler_does_not_stop_the_thread) {
  instance device(1, 0);
  asio::post(device.get_io_context(), [] { throw std::runtime_error("handler failure"); });
  std::promise<void> later;
  asio::post(device.get_io_context(), [&] { later.set_value(); });
  EXPECT_EQ(std::future_status::ready, later.get_future().wait_for(std::chrono::seconds(30)));
}

TEST(io_device, owner_released_inside_its_own_handler) {
  const int before = io_thread_count();
  std::promise<void> posted, released;
  {
    auto device = std::make_shared<instance>(2, 0);
    auto& context = device->get_io_context();
    // The handler holds the last reference: the device is destroyed on one of its own threads.
    // It waits until post() has returned here, since no context may go while a post into it runs.
    asio::post(context, [device = std::move(device), posted = posted.get_future(), &released]() mutable {
      posted.wait();
      device.reset();
      released.set_value();
    });
  }
  posted.set_value();
  ASSERT_EQ(std::future_status::ready, released.get_future().wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return io_thread_count() == before; }));
}

// Something stopped the context behind the device's back: its threads have ended on their own,
// and stopping or destroying the device must still join them rather than end the process.
TEST(io_device, context_stopped_directly_still_joins_the_threads) {
  const int before = io_thread_count();
  {
    instance device(2, 0);
    device.get_io_context().stop();
    ASSERT_TRUE(eventually([&] { return io_thread_count() == before; }));
  }  // destroyed without an explicit stop
  {
    instance device(2, 0);
    device.get_io_context().stop();
    device.stop();
    device.stop();
  }
  EXPECT_EQ(before, settled_io_thread_count(before));
}

TEST(io_device, stop_called_from_two_threads) {
  for (int round = 0; round < 20; ++round) {
    instance device(2, 0);
    std::thread other([&] { device.stop(); });
    device.stop();
    other.join();
  }
}

}  // namespace
