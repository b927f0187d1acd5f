/*
 * Implements the listener base. Connection threads call the on_ handlers, which fill a bounded
 * event queue and set or clear the connected flag. Application threads drain the queue with
 * `wait_for_events`, turn a drained batch into a C array with `keep_events`, and later pass the
 * same address to `free_events`, which looks the batch up by that address.
 */
#include "common/listener.h"

#include <chrono>

namespace zav::common {

namespace tDNS = Processing::ZAV::tDNS;

listener::listener(const asio::ip::tcp::endpoint& server) : server_(server) {}

listener::~listener() = default;

void listener::on_monitor_events(const tDNS::Common::Monitor::monitor_events* events) {
  if (events == nullptr) return;
  bool appended = false;
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    // Every listener key counts: the server sends only what this listener subscribed to.
    for (const auto& [listener_key, endpoints] : events->events) {
      for (const auto& [id, properties] : endpoints) {
        // An endpoint entry with no properties adds nothing; each property adds one queue entry.
        if (properties.empty()) continue;
        const std::string id_text = tDNS::uuid_to_string(id);
        for (const auto& [name, value] : properties) {
          // With 511 queued and three new properties, the first fills the queue to 512 and the
          // next two each drop the oldest entry.
          if (queue_.size() >= max_queued_events) queue_.pop_front();
          queue_.push_back({id_text, name, value});
          appended = true;
        }
      }
    }
  }
  // Waiters are woken after the mutex is released, and only when something was queued.
  if (appended) events_arrived_.notify_all();
}

void listener::on_endpoints_changed(uint32_t event, const std::vector<uuid>& ids) {
  // Only removal events drop subscriptions, and only the local set changes.
  if (event == tDNS::Common::sources_removed || event == tDNS::Common::receivers_removed) {
    remove_subscriptions(ids);
  }
}

void listener::on_connection_state(uint32_t state) {
  if (state == tDNS::Common::state_connected) {
    connected_.store(true, std::memory_order_release);
    return;
  }
  // The exchange makes only the first non-connected state after a connection clear anything; later
  // failure states while disconnected return here.
  if (!connected_.exchange(false)) return;
  // Called before the event mutex is taken, so the subclass lock is never taken under it.
  clear_subscriptions();
  std::lock_guard<std::mutex> lock(event_mutex_);
  queue_.clear();
}

void listener::change_subscription(const char* uuid_text, bool subscribe) {
  if (uuid_text == nullptr) return;
  const uuid id = tDNS::uuid_from_string(uuid_text);
  if (tDNS::uuid_is_valid_v4(id)) set_subscription(id, subscribe);
}

std::unique_ptr<listener::event_batch> listener::wait_for_events(uint32_t timeout_ms) {
  auto batch = std::make_unique<event_batch>();
  std::unique_lock<std::mutex> lock(event_mutex_);
  // With any finite timeout, 0 included, an empty queue at the deadline gives null.
  if (timeout_ms == tDNS::Common::listener::wait_forever) {
    events_arrived_.wait(lock, [this] { return !queue_.empty(); });
  } else {
    const auto deadline =
        std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!events_arrived_.wait_until(lock, deadline, [this] { return !queue_.empty(); }))
      return nullptr;
  }
  // The swap hands out the whole queue and leaves it empty under the same lock.
  batch->entries.swap(queue_);
  return batch;
}

const ZAVlib_listener_event_t* listener::keep_events(std::unique_ptr<event_batch> batch) {
  if (!batch) return nullptr;
  const size_t n = batch->entries.size();
  // The extra record is value-initialised, so its three pointers are null and it marks the end of
  // the array.
  batch->records = std::make_unique<ZAVlib_listener_event_t[]>(n + 1);
  for (size_t i = 0; i < n; ++i) {
    const event_entry& entry = batch->entries[i];
    batch->records[i] = {entry.uuid.c_str(), entry.name.c_str(), entry.value.c_str()};
  }
  const ZAVlib_listener_event_t* records = batch->records.get();
  std::lock_guard<std::mutex> lock(batch_mutex_);
  batches_[records] = std::move(batch);
  return records;
}

bool listener::free_events(const ZAVlib_listener_event_t* records) {
  if (records == nullptr) return false;
  std::unique_ptr<event_batch> freed;
  {
    std::lock_guard<std::mutex> lock(batch_mutex_);
    const auto found = batches_.find(records);
    if (found == batches_.end()) return false;
    freed = std::move(found->second);
    batches_.erase(found);
  }
  // `freed` goes out of scope here, so the batch is destroyed after the batch mutex is released.
  return true;  // the batch and its records go here, outside the lock
}

}  // namespace zav::common
