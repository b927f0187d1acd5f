// One of the QUIC engine's threads: an io_context run by a thread named "quic_worker". Every
// socket, timer and connection state of the objects given to it lives on it; other threads hand
// it work with run, which waits for the work to finish.
#pragma once

// asio before any standard header, as in the file that compiles asio: asio picks its allocator
// from what the standard headers already defined, and every file must pick the same one.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vlm_quic::engine {

class worker {
 public:
  // Starts the thread; raises std::system_error when it cannot.
  worker();
  ~worker();
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  asio::io_context& context() { return context_; }
  bool on_worker() const { return std::this_thread::get_id() == thread_id_; }

  // Runs f on the worker and waits for it; at once when called on the worker. False (f not run)
  // once the worker has stopped.
  bool run(const std::function<void()>& f);

  // Runs f on the worker without waiting for it: at once when called on the worker or once the
  // worker has stopped, else queued behind what was handed over before.
  void dispatch(std::function<void()> f);

  // Stops the loop and joins the thread; handlers not yet run are dropped. Idempotent.
  void stop();

 private:
  asio::io_context context_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::mutex mutex_;  // guards stopped_ against run and stop
  bool stopped_ = false;
};

}  // namespace vlm_quic::engine
