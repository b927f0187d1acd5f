/*
 * Runs the connection life cycle of one discovery server. client_async_connect starts a connect
 * thread that makes a client, waits for its connection, sends the probe, waits for set_compatible,
 * and then reports through on_compatible, on_connection_failed or on_stopped. state_mutex_ guards
 * the connect flags and the probe answer, while client_mutex_ guards the client pointer so sends
 * and accessors never see it half-replaced. stop() is final and aborts the client; disconnect()
 * also joins the thread and destroys the client. A failed connection or probe drops its client, so
 * retry_connect can start again.
 */
#include "tdns/connection_manager.h"

#include <algorithm>
#include <exception>

namespace Processing::ZAV::tDNS::Common {

connection_manager::connection_manager(const asio::ip::tcp::endpoint& server,
                                       Details::msg_encoder* encoder,
                                       const connection_timing& timing)
    : server_(server), encoder_(encoder), timing_(timing) {}

// After a derived destructor has disconnected, this call finds nothing left: the thread is no
// longer joinable and take_client gives null.
connection_manager::~connection_manager() {
  disconnect();
}

void connection_manager::client_async_connect() {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (client_ || connecting_ || stopping_) return;
    connecting_ = true;
    // Moved out under the lock, so only this call joins the earlier thread.
    previous = std::move(connect_thread_);
  }
  // Joined outside the lock, since the earlier thread takes state_mutex_ itself.
  if (previous.joinable()) previous.join();
  std::lock_guard<std::mutex> lock(state_mutex_);
  // stop() may have run during the join.
  if (stopping_) {
    connecting_ = false;
    return;
  }
  try {
    connect_thread_ = std::thread([this] { connect_thread_body(); });
  } catch (const std::exception&) {
    connecting_ = false;
    set_last_error("Unable to start the connect thread");
  }
}

// Callers hold state_mutex_, so the lock order holds; has_client_ is cleared together with the
// pointer.
std::unique_ptr<Details::client> connection_manager::take_client() {
  std::lock_guard<std::mutex> lock(client_mutex_);
  has_client_ = false;
  return std::move(client_);
}

void connection_manager::connect_thread_body() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  // stop() may have come between the thread's start and this lock.
  if (stopping_) return;
  std::unique_ptr<Details::client> fresh;
  try {
    fresh = std::make_unique<Details::client>(
        server_, [this](const char* text) { handle_server_message(text); }, this, timing_.client);
  } catch (const std::exception&) {
  }
  if (!fresh) {
    connecting_ = false;
    // Copied before unlocking, since the reports run without the state lock.
    const bool stopping = stopping_;
    lock.unlock();
    if (!stopping) {
      on_connection_failed();
      set_last_error("Unable to instantiate TCP client");
    } else {
      on_stopped();
      set_last_error("Connection was prematurely stopped");
    }
    return;
  }
  // Set before the client is published, so texts sent with raw false are encoded from the first.
  if (encoder_ != nullptr) fresh->set_encoder(encoder_);
  std::unique_ptr<Details::client> replaced;
  {
    std::lock_guard<std::mutex> client_lock(client_mutex_);
    replaced = std::move(client_);
    client_ = std::move(fresh);
    has_client_ = true;
  }
  // An earlier client is destroyed without the state lock, since its I/O thread may call back into
  // this manager.
  if (replaced) {
    lock.unlock();
    replaced.reset();
    lock.lock();
  }
  Details::client* current = client_.get();
  // If stop() ran during construction, its abort found no client; aborting here ends the wait
  // below at once.
  if (stopping_) current->abort();  // stop() ran while the client was being made
  // Releases state_mutex_ while waiting, so set_compatible and stop() can proceed.
  current->wait_for_connection(lock);

  // Destroys the client without the state lock: its I/O thread may be waiting for that lock.
  auto drop_client = [this, &lock] {
    auto dropped = take_client();
    lock.unlock();
    dropped.reset();
    lock.lock();
  };

  if (stopping_) {
    on_connection_failed();
    set_last_error("Connection was aborted");
  } else if (!current->connection_failed()) {
    // Success needs a compatible answer and a client still present and connected after the probe.
    if (check_compatibility(lock) && client_ && !client_->connection_failed()) {
      on_compatible();
    } else {
      drop_client();
      on_connection_failed();
      set_last_error(
          compat_state_ == compat_incompatible
              ? "The discovery server we connected to is incompatible with receiver listener"
              : "We weren't able to check for compatibility with the server, probably due to "
                "timeout");
    }
  } else {
    drop_client();
    on_connection_failed();
    set_last_error("Internal TCP client error connecting to the server");
  }
  // Cleared only after the reports, so retry_connect refuses until this thread is done.
  connecting_ = false;
}

bool connection_manager::check_compatibility(std::unique_lock<std::mutex>& lock) {
  // Sent raw, so the probe bypasses the encoder.
  if (!client_ || !client_->send("<query/>" + identity(), true)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timing_.probe_timeout;
  auto answered_or_stopped = [this] { return compat_state_ != compat_unanswered || stopping_; };
  while (!answered_or_stopped()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Waits toward the deadline in probe_slice pieces, each ending early on an answer or a stop;
    // with the defaults, about six 5 s waits cover the 30 s time-out.
    state_cv_.wait_until(lock, std::min(deadline, now + timing_.probe_slice), answered_or_stopped);
  }
  return compat_state_ == compat_compatible;
}

void connection_manager::set_compatible(bool compatible) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Written under state_mutex_, so the probe wait cannot miss it between its check and its wait.
    compat_state_ = compatible ? compat_compatible : compat_incompatible;
  }
  state_cv_.notify_all();
}

bool connection_manager::is_compatible() const {
  return compat_state_ == compat_compatible;
}

void connection_manager::set_last_error(const std::string& text) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  // An empty text clears the error flag.
  has_error_ = !text.empty();
  last_error_ = text;
}

bool connection_manager::has_last_error() const {
  return has_error_;
}

std::string connection_manager::last_error() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_error_;
}

Details::client* connection_manager::client() {
  std::lock_guard<std::mutex> lock(client_mutex_);
  return client_.get();
}

bool connection_manager::send_through_client(const std::string& text, bool raw) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  // Holding client_mutex_ keeps the client from being destroyed during the send.
  return client_ && client_->send(text, raw);
}

bool connection_manager::wait_for_client_writes(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  // No client counts as nothing left to write.
  return !client_ || client_->wait_for_writes(timeout);
}

bool connection_manager::client_connection_failed() {
  std::lock_guard<std::mutex> lock(client_mutex_);
  // No client counts as a failed connection.
  return !client_ || client_->connection_failed();
}

bool connection_manager::retry_connect() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (client_ || connecting_ || stopping_) return false;
    // A new attempt needs a new probe answer.
    compat_state_ = compat_unanswered;
  }
  set_last_error("");
  client_async_connect();
  return true;
}

void connection_manager::stop() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    connecting_ = false;
    stopping_ = true;
    std::lock_guard<std::mutex> client_lock(client_mutex_);
    // Aborting ends the client's wait_for_connection and makes later sends fail.
    if (client_) client_->abort();
  }
  // Wakes a running probe wait so the connect thread sees stopping_.
  state_cv_.notify_all();
}

void connection_manager::disconnect() {
  stop();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    thread = std::move(connect_thread_);
  }
  // Joined without the state lock, which the connect thread needs to finish.
  if (thread.joinable()) thread.join();
  std::unique_ptr<Details::client> dropped;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    dropped = take_client();
  }
  // Destroyed after the lock is released, since the client's threads may call into this manager.
  dropped.reset();
}

}  // namespace Processing::ZAV::tDNS::Common
