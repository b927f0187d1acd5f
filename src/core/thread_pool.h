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
  // worker is joined. A stopped pool accepts nothing and never restarts. Called from one of the
  // pool's own tasks (which may even destroy the pool), that task's thread is left to end by
  // itself once the task returns.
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
  void start_worker();  // under the state's mutex

  // What the workers touch. They hold it too, so that a worker whose task stopped or destroyed
  // the pool still finds it when the task returns.
  struct state {
    mutable std::mutex mutex;
    std::condition_variable wakeup;
    std::vector<std::thread> threads;
    std::deque<std::unique_ptr<task>> tasks;
    bool stopping = false;
    bool running = true;
    std::atomic<int64_t> idle{0};
  };
  static void worker_loop(const std::shared_ptr<state>& shared);

  const std::shared_ptr<state> state_ = std::make_shared<state>();
  const uint64_t max_threads_;
};

}  // namespace Utilities::Thread
