// A growing set of threads that run queued tasks. It starts with a given number of threads and
// adds one whenever a task arrives while every thread is busy, up to its maximum; threads are
// never retired before the pool stops. Tasks start in queue order and may finish in any order.
// A task that throws is reported and its thread takes the next task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Utilities::Thread {

class thread_pool {
 public:
  // Starts `threads` workers; at most `max_threads` ever run (raised to `threads`, and to 1, so
  // that every queued task has a worker to run it).
  thread_pool(uint64_t threads, uint64_t max_threads);
  ~thread_pool();
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  // Binds the callable to copies of the arguments and queues the task. False, and the task
  // dropped, once the pool has stopped.
  template <typename F, typename... Args>
  bool execute(F&& f, Args&&... args) {
    return enqueue(make_task(std::forward<F>(f), std::forward<Args>(args)...));
  }

  // Ends the pool: queued tasks that no worker took are discarded, running ones finish, every
  // worker is joined. A stopped pool accepts nothing and never restarts. Not for the pool's own
  // tasks: a pool cannot join the thread that asks it to stop.
  void stop();
  void stop_if_running();

  bool running() const;
  // Workers started so far.
  uint64_t thread_count() const;
  uint64_t max_threads() const { return max_threads_; }

 private:
  struct task {
    virtual ~task() = default;
    virtual void run() = 0;
  };

  template <typename F, typename... Args>
  static std::unique_ptr<task> make_task(F&& f, Args&&... args) {
    struct bound final : task {
      std::decay_t<F> fn;
      std::tuple<std::decay_t<Args>...> arguments;
      bound(F&& f_, Args&&... a) : fn(std::forward<F>(f_)), arguments(std::forward<Args>(a)...) {}
      void run() override { std::apply(fn, arguments); }
    };
    return std::make_unique<bound>(std::forward<F>(f), std::forward<Args>(args)...);
  }

  bool enqueue(std::unique_ptr<task> t);
  void start_worker();  // under mutex_
  void worker_loop();

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  std::vector<std::thread> threads_;
  std::deque<std::unique_ptr<task>> tasks_;
  bool stopping_ = false;
  bool running_ = true;
  std::atomic<int64_t> idle_{0};
  const uint64_t max_threads_;
};

}  // namespace Utilities::Thread
