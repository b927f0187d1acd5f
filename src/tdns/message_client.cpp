/*
 * Messages queued by send_message or send_messages wait in a deque guarded by queue_mutex_. A
 * dispatch thread, started when the connection manager reports a compatible server, drains that
 * deque in order through send_now. stop_msg_dispatching and a last error both end the loop.
 * dispatching_ tells start_msg_dispatching and flush whether that thread is still serving. The
 * destructor stops before it joins, so the join never waits on a loop that is blocked for work.
 */
#include "tdns/message_client.h"

#include <algorithm>

#include "tdns/message_encoding.h"

namespace Processing::ZAV::tDNS::Common {

message_client::message_client(const asio::ip::tcp::endpoint& server,
                               const connection_timing& timing)
    : connection_manager(server, this, timing) {}

message_client::~message_client() {
  disconnect();
  stop_msg_dispatching();
  join_dispatch_thread();
}

void message_client::on_connection_failed() {
  set_last_error(
      is_compatible()
          ? "We weren't able to check for compatibility with the server, probably due to timeout"
          : "The discovery server we connected to is incompatible with this receiver client");
  stop_msg_dispatching();
}

void message_client::on_compatible() {
  start_msg_dispatching();
}

std::shared_ptr<std::string> message_client::encode(const std::string& text) {
  return Details::encode_message(text);
}

std::string message_client::decode(const std::string& text) {
  return Details::decode_message(text);
}

bool message_client::is_running() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return running_ && !has_last_error();
}

void message_client::send_message(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Checked under the loop's own lock, so nothing is queued after the stop's end marker.
    if (has_last_error() || !running_) return;
    queue_.push_back(std::make_shared<std::string>(text));
  }
  queue_cv_.notify_all();
}

void message_client::send_messages(const std::vector<std::string>& texts) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (has_last_error() || !running_) return;
    // The whole batch goes in under one lock, so other senders cannot interleave with it, and one
    // notify wakes the loop for all of it.
    for (const std::string& text : texts) queue_.push_back(std::make_shared<std::string>(text));
  }
  queue_cv_.notify_all();
}

bool message_client::send_now(const std::string& text) {
  // The dispatch loop calls this while it holds queue_mutex_, so this path must not take
  // queue_mutex_ itself.
  if (has_last_error() || client_connection_failed()) return false;
  return send_through_client(text, false);
}

void message_client::start_msg_dispatching() {
  // thread_mutex_ keeps a start from racing join_dispatch_thread or another start over
  // dispatch_thread_.
  std::lock_guard<std::mutex> thread_lock(thread_mutex_);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    running_ = true;
    // End markers of an earlier stop would end the new thread at once.
    queue_.erase(std::remove(queue_.begin(), queue_.end(), nullptr), queue_.end());
    // Example: a stop followed at once by a start, before the thread woke. The end marker is
    // erased and running_ is true again, so the same thread keeps serving.
    if (dispatching_) {
      queue_cv_.notify_all();
      return;  // the running thread carries on
    }
  }
  // A thread that has set dispatching_ false may still be exiting. Assigning over a joinable
  // std::thread calls std::terminate, so it is joined first.
  if (dispatch_thread_.joinable()) dispatch_thread_.join();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    dispatching_ = true;
  }
  try {
    dispatch_thread_ = std::thread([this] { dispatch_loop(); });
  } catch (const std::exception&) {
    // If thread creation threw, the flag is rolled back so flush does not wait on a thread that
    // does not exist, and a later start tries again.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    dispatching_ = false;
  }
  queue_cv_.notify_all();
}

void message_client::stop_msg_dispatching() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    running_ = false;
    queue_.clear();
    queue_.push_back(nullptr);
  }
  queue_cv_.notify_all();
}

void message_client::drop_pending() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  queue_.clear();
}

void message_client::join_dispatch_thread() {
  std::lock_guard<std::mutex> thread_lock(thread_mutex_);
  if (dispatch_thread_.joinable()) dispatch_thread_.join();
}

// The queue is polled every 2 ms, because queue_cv_ is notified only on pushes. Empty end markers
// do not count, and nothing counts while no thread dispatches. Example: with a 100 ms timeout and
// the queue empty after 30 ms, about 70 ms remain for the client writes. Past the deadline, max
// clamps the remainder to zero.
bool message_client::flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      const bool waiting = dispatching_ && std::any_of(queue_.begin(), queue_.end(),
                                                       [](const auto& text) { return text; });
      if (!waiting) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return wait_for_client_writes(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
}

void message_client::dispatch_loop() {
  // The lock is held through every send, so senders block while a message is being written.
  // Messages wait until has_client() is true.
  std::unique_lock<std::mutex> lock(queue_mutex_);
  for (;;) {
    queue_cv_.wait(lock, [this] {
      return (has_client() && !queue_.empty()) || has_last_error() || !running_;
    });
    if (has_last_error() || !running_) break;
    while (!queue_.empty()) {
      // The marker is left in the queue: start_msg_dispatching erases it, and stop_msg_dispatching
      // clears it.
      if (!queue_.front()) {
        dispatching_ = false;
        return;
      }
      send_now(*queue_.front());  // a refused message is dropped, not retried
      queue_.pop_front();
    }
  }
  dispatching_ = false;
}

}  // namespace Processing::ZAV::tDNS::Common
