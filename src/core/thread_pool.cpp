/*
 * Workers share one state object under one mutex. enqueue appends a task and starts a worker when
 * none is idle and the maximum allows. Each worker takes tasks from the front of the queue and
 * runs them unlocked. stop marks the state, takes the threads and the queue out, and joins the
 * threads. The idle count rises when a worker starts or finishes a task and falls when it takes
 * one.
 */
#include "core/thread_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/task_failure.h"

namespace Utilities::Thread {

thread_pool::thread_pool(uint64_t threads, uint64_t max_threads)
    : max_threads_(std::max<uint64_t>({max_threads, threads, 1})) {
  std::lock_guard lock(state_->mutex);
  for (uint64_t i = 0; i < threads; ++i) start_worker();
}

thread_pool::~thread_pool() {
  stop_if_running();
  std::vector<std::thread> remaining;
  {
    std::lock_guard lock(state_->mutex);
    remaining.swap(state_->threads);
  }
  for (auto& t : remaining) {
    if (t.joinable()) t.join();
  }
}

void thread_pool::start_worker() {
  try {
    // std::thread keeps its own copy of the shared_ptr, so the state lives until the last worker
    // returns, even after the pool object is gone.
    state_->threads.emplace_back(&thread_pool::worker_loop, state_);
    state_->idle.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::system_error&) {
    // No thread to be had now: the task waits for a worker that exists, and the next task tries
    // again.
  }
}

bool thread_pool::enqueue(std::unique_ptr<task> t) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->tasks.push_back(std::move(t));
    if (state_->idle.load(std::memory_order_relaxed) <= 0 &&
        state_->threads.size() < max_threads_) {
      start_worker();
    }
  }
  state_->wakeup.notify_one();
  return true;
}

void thread_pool::worker_loop(const std::shared_ptr<state>& shared) {
  state& s = *shared;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wakeup.wait(lock, [&s] { return !s.running || !s.tasks.empty(); });
    if (!s.running) return;
    std::unique_ptr<task> t = std::move(s.tasks.front());
    s.tasks.pop_front();
    s.idle.fetch_sub(1, std::memory_order_relaxed);
    // The lock is released while the task runs so that other workers and enqueue can proceed. The
    // task is destroyed before the worker counts itself idle again, so its bound arguments are
    // released first.
    lock.unlock();
    try {
      t->run();
    } catch (...) {
      report_task_failure("thread_pool", std::current_exception());
    }
    t.reset();
    s.idle.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
  }
}

void thread_pool::stop() {
  std::vector<std::thread> workers;
  std::deque<std::unique_ptr<task>> discarded;
  {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    state_->stopping = true;
    workers.swap(state_->threads);
    discarded.swap(state_->tasks);
  }
  state_->wakeup.notify_all();
  for (auto& t : workers) {
    // A thread cannot join itself, so when stop runs inside one of the pool's tasks, that worker
    // is detached; it still holds the state and returns at its next wakeup check. Discarded tasks
    // are destroyed after the joins, outside the lock.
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
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

uint64_t thread_pool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace Utilities::Thread
