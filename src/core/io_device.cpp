#include "core/io_device.h"

#include "core/task_failure.h"
#include "core/thread_attributes.h"

namespace ZAV_multicast::details::device {

namespace {

// Runs the context until it is stopped. A handler that lets an exception escape does not take
// the thread down with it: the exception is reported and the thread goes on running the context,
// so the owner's other handlers keep their thread.
void io_thread_main(const std::shared_ptr<asio::io_context>& context, int priority) {
  Utilities::Thread::set_thread_priority(priority);
  Utilities::Thread::set_thread_name("zav:io");
  while (!context->stopped()) {
    try {
      context->run();
    } catch (...) {
      Utilities::Thread::report_task_failure("zav:io", std::current_exception());
    }
  }
}

}  // namespace

instance::instance(unsigned thread_count, int priority)
    : context_(std::make_shared<asio::io_context>()), work_(asio::make_work_guard(*context_)) {
  threads_.reserve(thread_count);
  try {
    for (unsigned i = 0; i < thread_count; ++i) {
      threads_.emplace_back([context = context_, priority] { io_thread_main(context, priority); });
    }
  } catch (...) {
    stop();
    throw;
  }
}

instance::~instance() {
  stop();
  context_.reset();
}

void instance::stop() {
  // Whether there is anything to stop is the device's own state (its threads), not the
  // context's: whoever stopped the context directly still leaves threads to join here.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context_->stop();
    work_.reset();
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace ZAV_multicast::details::device
