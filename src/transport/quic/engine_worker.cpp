#include "transport/quic/engine_worker.h"

#include <asio/post.hpp>

#include <condition_variable>

#include "core/thread_attributes.h"

namespace vlm_quic::engine {

worker::worker() : guard_(asio::make_work_guard(context_)) {
  std::mutex started_mutex;
  std::condition_variable started;
  bool ready = false;
  thread_ = std::thread([&] {
    Utilities::Thread::set_thread_name("quic_worker");
    {
      // Notified under the lock: the constructor's condition variable is gone once it returns.
      std::lock_guard lock(started_mutex);
      thread_id_ = std::this_thread::get_id();
      ready = true;
      started.notify_all();
    }
    context_.run();
  });
  std::unique_lock lock(started_mutex);
  started.wait(lock, [&] { return ready; });
}

worker::~worker() { stop(); }

bool worker::run(const std::function<void()>& f) {
  if (on_worker()) {
    f();
    return true;
  }
  std::mutex done_mutex;
  std::condition_variable done_signal;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    asio::post(context_, [&] {
      f();
      std::lock_guard done_lock(done_mutex);
      done = true;
      done_signal.notify_all();
    });
  }
  std::unique_lock lock(done_mutex);
  done_signal.wait(lock, [&] { return done; });
  return true;
}

void worker::dispatch(std::function<void()> f) {
  if (!on_worker()) {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      asio::post(context_, std::move(f));
      return;
    }
  }
  f();
}

void worker::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  guard_.reset();
  // Work already handed over by run still runs (its caller waits for it); the loop then ends
  // once nothing else is queued, or at the explicit stop below.
  asio::post(context_, [this] { context_.stop(); });
  if (thread_.joinable()) {
    if (on_worker())
      thread_.detach();
    else
      thread_.join();
  }
}

}  // namespace vlm_quic::engine
