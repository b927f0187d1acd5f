#include "core/worker_thread.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/futex_word.h"
#include "core/task_failure.h"

namespace Utilities::Thread {

struct worker_thread {
  std::string name;
  // Held to start, stop and post (uncontended unless two threads drive the worker); waiting
  // takes no lock.
  std::mutex lifecycle;
  bool started = false;
  std::thread thread;
  // Bumped by every post and by stop: the thread waits for it to change.
  std::atomic<uint32_t> posted{0};
  // idle, busy (a job is posted or running), or busy with a waiter asleep on this word.
  std::atomic<uint32_t> state{idle};
  std::atomic<bool> stop{false};
  // Written by the poster that took the worker from idle, before it bumps `posted`.
  worker_thread_job_fn job = nullptr;
  void* first = nullptr;
  void* second = nullptr;

  static constexpr uint32_t idle = 0, busy = 1, busy_awaited = 2;
};

namespace {

void run_job(worker_thread* worker, worker_thread_job_fn job, void* first, void* second) {
  try {
    job(worker, first, second);
  } catch (...) {
    report_task_failure(worker->name.empty() ? "a worker thread" : worker->name.c_str(),
                        std::current_exception());
  }
}

// `seen` is the post count when the thread was started.
void worker_thread_main(worker_thread* worker, uint32_t seen) {
  // The platform call itself, without tracing: a name it refuses leaves the inherited one.
  if (!worker->name.empty()) pthread_setname_np(pthread_self(), worker->name.c_str());
  for (;;) {
    seen = futex_wait_change(worker->posted, seen);
    if (worker->stop.load(std::memory_order_acquire)) return;
    run_job(worker, worker->job, worker->first, worker->second);
    worker->job = nullptr;
    worker->first = worker->second = nullptr;
    if (worker->state.exchange(worker_thread::idle, std::memory_order_acq_rel) ==
        worker_thread::busy_awaited)
      futex_wake_all(worker->state);
  }
}

// Returns once the worker is idle: spins briefly, then sleeps on the state word.
void wait_idle(worker_thread* worker) {
  for (int i = 0; i < futex_spin_polls; ++i) {
    if (worker->state.load(std::memory_order_acquire) == worker_thread::idle) return;
    cpu_relax();
  }
  for (;;) {
    uint32_t s = worker->state.load(std::memory_order_acquire);
    if (s == worker_thread::idle) return;
    if (s == worker_thread::busy &&
        !worker->state.compare_exchange_strong(s, worker_thread::busy_awaited,
                                               std::memory_order_acq_rel))
      continue;
    futex_sleep(worker->state, worker_thread::busy_awaited);
  }
}

}  // namespace

worker_thread* worker_thread_create(bool start_now, const char* name) {
  worker_thread* worker = nullptr;
  try {
    worker = new worker_thread;
    if (name) worker->name = name;
  } catch (const std::bad_alloc&) {
    delete worker;
    return nullptr;
  }
  if (start_now) worker_thread_start(worker);
  return worker;
}

namespace {

// With the lifecycle lock held.
bool start_locked(worker_thread* worker) {
  if (!worker->started) {
    worker->stop.store(false, std::memory_order_relaxed);
    try {
      worker->thread =
          std::thread(worker_thread_main, worker, worker->posted.load(std::memory_order_relaxed));
      worker->started = true;
    } catch (const std::system_error&) {
      worker->started = false;
    }
  }
  return worker->started;
}

}  // namespace

bool worker_thread_start(worker_thread* worker) {
  if (!worker) return false;
  std::lock_guard lock(worker->lifecycle);
  return start_locked(worker);
}

void worker_thread_post(worker_thread* worker, worker_thread_job_fn job, void* first,
                        void* second) {
  if (!worker || !job) return;
  // The lock keeps a stop from slipping in between the job and its hand-over; it is free unless
  // another thread starts or stops the worker.
  std::lock_guard lock(worker->lifecycle);
  if (!start_locked(worker)) return;
  wait_idle(worker);
  worker->state.store(worker_thread::busy, std::memory_order_relaxed);
  worker->job = job;
  worker->first = first;
  worker->second = second;
  worker->posted.fetch_add(1, std::memory_order_release);
  futex_wake_all(worker->posted);
}

void worker_thread_wait(worker_thread* worker) {
  if (!worker) return;
  wait_idle(worker);
}

void worker_thread_stop(worker_thread* worker) {
  if (!worker) return;
  std::lock_guard lock(worker->lifecycle);
  wait_idle(worker);
  if (!worker->started) return;
  worker->stop.store(true, std::memory_order_release);
  worker->posted.fetch_add(1, std::memory_order_release);
  futex_wake_all(worker->posted);
  worker->thread.join();
  worker->started = false;
  worker->stop.store(false, std::memory_order_relaxed);
}

void worker_thread_destroy(worker_thread* worker) {
  if (!worker) return;
  worker_thread_stop(worker);
  delete worker;
}

}  // namespace Utilities::Thread
