// Two locks that the wrapper's connections and streams share.
//
// owner_mutex_type serialises opening, closing and every event that calls user code; it is
// recursive, and its depth tells a close whether it runs inside one of the object's own callbacks.
//
// handle_holder_type keeps the engine object of a connection or a stream. Readers take a counted
// copy (a snapshot) under the holder's mutex and call the engine outside it; the engine object is
// closed by whichever thread lets go of the last snapshot. The owner of the holder counts handles
// whose close has not yet finished (live), so that it can wait for the close before it goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vlm_quic::details {

class owner_mutex_type {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++depth_;
  }
  void unlock() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // How many holds the calling thread has (0 when another thread or nobody holds it).
  unsigned held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() ? depth_ : 0;
  }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  unsigned depth_ = 0;  // written only by the holder
};

// Counts engine handles that are still open and lets their owner wait until none is.
class release_signal_type {
 public:
  void opened() {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  // Notified under the lock: a waiter may destroy this object as soon as it sees the count drop.
  void closed() {
    std::lock_guard lock(mutex_);
    --live_;
    released_.notify_all();
  }
  void wait_all_closed() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return live_ == 0; });
  }
  bool any_open() {
    std::lock_guard lock(mutex_);
    return live_ != 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  unsigned live_ = 0;
};

template <class T>
class handle_holder_type {
 public:
  std::shared_ptr<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return handle_;
  }
  void reset(std::shared_ptr<T> handle) {
    std::shared_ptr<T> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(handle_, std::move(handle));
    }
    // The previous handle is let go of outside the lock: its close may wait for the engine.
  }
  void clear() { reset(nullptr); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> handle_;
};

// A shared handle on an engine object whose last release lets go of it through the engine's
// release (which never waits, so that whichever thread drops the last snapshot, whatever locks it
// holds, cannot stall the worker); signal is told once the engine calls nobody back any more.
template <class T>
std::shared_ptr<T> make_engine_handle(std::shared_ptr<T> object, release_signal_type& signal) {
  signal.opened();
  T* raw = object.get();
  return std::shared_ptr<T>(raw, [object = std::move(object), &signal](T*) mutable {
    object->release([&signal] { signal.closed(); });
    object.reset();
  });
}

}  // namespace vlm_quic::details
