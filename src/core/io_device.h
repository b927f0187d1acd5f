// The event loop that each asio-based transport object and each discovery-server client owns:
// an io_context kept alive by a work guard and run by a fixed number of "zav:io" threads at a
// chosen priority. Not shared: the owner's sockets and timers use this device's context, and the
// owner stops the device before its sockets go.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ZAV_multicast::details::device {

class instance {
 public:
  // Starts thread_count threads at priority (-100..100). Raises std::system_error when a thread
  // cannot be started; the threads already started are stopped and joined first.
  instance(unsigned thread_count, int priority);
  // Stops the device, then frees the context's services; handlers that never ran are destroyed
  // without running.
  ~instance();
  instance(const instance&) = delete;
  instance& operator=(const instance&) = delete;

  asio::io_context& get_io_context() { return *context_; }

  // Stops the context, drops the work guard and joins every thread; the device is not
  // restarted. A handler that is running finishes first; queued handlers never run. A second
  // call returns at once. The threads are joined even when the context was stopped directly. Called from one of the device's own threads (the owner released
  // inside a handler), that thread is left to end by itself after its handler returns instead of
  // joining itself.
  void stop();

 private:
  // Shared with the threads, so that a thread left to end by itself never outlives the context.
  std::shared_ptr<asio::io_context> context_;
  std::mutex mutex_;  // guards threads_ and work_ between concurrent stops
  std::vector<std::thread> threads_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

}  // namespace ZAV_multicast::details::device
