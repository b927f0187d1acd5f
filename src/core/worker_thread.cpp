#include "core/worker_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "core/task_failure.h"

namespace Utilities::Thread {

struct worker_thread {
  std::string name;
  bool started = false;
  std::thread thread;
  std::mutex mutex;
  // One condition for both directions (job posted, job finished, stop); every change wakes all
  // waiters, which stays correct whoever waits.
  std::condition_variable wakeup;
  worker_thread_job_fn job = nullptr;
  void* first = nullptr;
  void* second = nullptr;
  bool idle = true;
  bool stop = false;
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

void worker_thread_main(worker_thread* worker) {
  // The platform call itself, without tracing: a name it refuses leaves the inherited one.
  if (!worker->name.empty()) pthread_setname_np(pthread_self(), worker->name.c_str());

  std::unique_lock lock(worker->mutex);
  for (;;) {
    if (worker->stop) return;
    if (worker->job) {
      const worker_thread_job_fn job = worker->job;
      void* const first = worker->first;
      void* const second = worker->second;
      lock.unlock();
      run_job(worker, job, first, second);
      lock.lock();
      worker->job = nullptr;
      worker->first = worker->second = nullptr;
      worker->idle = true;
      worker->wakeup.notify_all();
      continue;
    }
    worker->wakeup.wait(lock);
  }
}

void wait_idle(worker_thread* worker, std::unique_lock<std::mutex>& lock) {
  worker->wakeup.wait(lock, [worker] { return worker->idle; });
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

bool worker_thread_start(worker_thread* worker) {
  if (!worker) return false;
  std::lock_guard lock(worker->mutex);
  if (!worker->started) {
    worker->job = nullptr;
    worker->first = worker->second = nullptr;
    worker->idle = true;
    worker->stop = false;
    try {
      worker->thread = std::thread(worker_thread_main, worker);
      worker->started = true;
    } catch (const std::system_error&) {
      worker->started = false;
    }
  }
  return worker->started;
}

void worker_thread_post(worker_thread* worker, worker_thread_job_fn job, void* first,
                        void* second) {
  if (!worker || !job) return;
  if (!worker_thread_start(worker)) return;
  {
    std::unique_lock lock(worker->mutex);
    wait_idle(worker, lock);
    worker->first = first;
    worker->second = second;
    worker->idle = false;
    worker->job = job;
  }
  worker->wakeup.notify_all();
}

void worker_thread_wait(worker_thread* worker) {
  if (!worker) return;
  std::unique_lock lock(worker->mutex);
  wait_idle(worker, lock);
}

void worker_thread_stop(worker_thread* worker) {
  if (!worker) return;
  std::unique_lock lock(worker->mutex);
  wait_idle(worker, lock);
  if (!worker->started) return;
  worker->stop = true;
  lock.unlock();
  worker->wakeup.notify_all();
  worker->thread.join();
  lock.lock();
  worker->started = false;
  worker->stop = false;
}

void worker_thread_destroy(worker_thread* worker) {
  if (!worker) return;
  worker_thread_stop(worker);
  delete worker;
}

}  // namespace Utilities::Thread
