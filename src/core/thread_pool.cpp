#include "core/thread_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/task_failure.h"

namespace Utilities::Thread {

thread_pool::thread_pool(uint64_t threads, uint64_t max_threads)
    : max_threads_(std::max<uint64_t>({max_threads, threads, 1})) {
  std::lock_guard lock(mutex_);
  for (uint64_t i = 0; i < threads; ++i) start_worker();
}

thread_pool::~thread_pool() {
  stop_if_running();
  std::vector<std::thread> remaining;
  {
    std::lock_guard lock(mutex_);
    remaining.swap(threads_);
  }
  for (auto& t : remaining) {
    if (t.joinable()) t.join();
  }
}

void thread_pool::start_worker() {
  try {
    threads_.emplace_back(&thread_pool::worker_loop, this);
    idle_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::system_error&) {
    // No thread to be had now: the task waits for a worker that exists, and the next task tries
    // again.
  }
}

bool thread_pool::enqueue(std::unique_ptr<task> t) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(t));
    if (idle_.load(std::memory_order_relaxed) <= 0 && threads_.size() < max_threads_) {
      start_worker();
    }
  }
  wakeup_.notify_one();
  return true;
}

void thread_pool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wakeup_.wait(lock, [this] { return !running_ || !tasks_.empty(); });
    if (!running_) return;
    std::unique_ptr<task> t = std::move(tasks_.front());
    tasks_.pop_front();
    idle_.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    try {
      t->run();
    } catch (...) {
      report_task_failure("thread_pool", std::current_exception());
    }
    t.reset();
    idle_.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
  }
}

void thread_pool::stop() {
  std::vector<std::thread> workers;
  std::deque<std::unique_ptr<task>> discarded;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stopping_ = true;
    workers.swap(threads_);
    discarded.swap(tasks_);
  }
  wakeup_.notify_all();
  for (auto& t : workers) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
      t.join();
    else if (t.joinable())
      t.detach();
  }
}

void thread_pool::stop_if_running() {
  if (running()) stop();
}

bool thread_pool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

uint64_t thread_pool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace Utilities::Thread
