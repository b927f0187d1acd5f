/*
 * Keeps, under one mutex, the properties each endpoint offers, the subscriptions by property and
 * by listener, the last values, and the accumulated sent document. Subscriptions also sit in an
 * age-ordered list with an index and a byte total, and the oldest are evicted past the limits. A
 * batch of changes is routed into one document, which is also merged into sent_events_.
 * queue_locked appends it to the send queue within a byte budget. The sender thread drains the
 * whole queue in each pass, then pauses.
 */
#include "tdns/monitor_event_handler.h"

#include <algorithm>

#include "core/logger.h"
#include "tdns/advertiser.h"

namespace Processing::ZAV::tDNS::Common::Monitor {

namespace {

const std::string auto_listener = "*";

// What one subscription counts for: its texts, and beyond them the endpoint id and the tables'
// nodes.
size_t subscription_bytes(const std::string& listener, const std::string& name) {
  // Example: listener "L1" and property "temp" count 2 + 4 + 64 = 70 bytes.
  return listener.size() + name.size() + 64;
}

// Erases name under listener and endpoint in a listener -> endpoint -> names-or-values table,
// with the entries it empties.
template <typename Table>
void erase_nested(Table& table, const std::string& listener, const uuid& endpoint,
                  const std::string& name) {
  const auto by_listener = table.find(listener);
  if (by_listener == table.end()) return;
  const auto by_endpoint = by_listener->second.find(endpoint);
  if (by_endpoint != by_listener->second.end()) {
    by_endpoint->second.erase(name);
    // Emptied inner maps are erased, so the tables hold no empty nodes and a find answers whether
    // anything is left.
    if (by_endpoint->second.empty()) by_listener->second.erase(by_endpoint);
  }
  if (by_listener->second.empty()) table.erase(by_listener);
}

}  // namespace

size_t estimated_bytes(const monitor_events& events) {
  // Example: one listener "A", one endpoint and one property "x" = "1" give 64 + 33 + 64 + 42 =
  // 203.
  size_t bytes = 64;
  for (const auto& [listener, endpoints] : events.events) {
    bytes += 32 + listener.size();
    for (const auto& [id, properties] : endpoints) {
      bytes += 64;
      for (const auto& [name, value] : properties) bytes += 40 + name.size() + value.size();
    }
  }
  return bytes;
}

bool monitor_event_handler::subscription_key::operator<(const subscription_key& other) const {
  // The order is lexicographic by listener, then endpoint under uuid_order, then name. This strict
  // ordering lets the key index subscription_index_.
  if (listener != other.listener) return listener < other.listener;
  if (endpoint != other.endpoint) return uuid_order{}(endpoint, other.endpoint);
  return name < other.name;
}

monitor_event_handler::monitor_event_handler(document_sender send, endpoint_kind kind,
                                             monitor_event_timing timing, monitor_limits limits)
    : send_(std::move(send)),
      kind_(kind),
      timing_(std::move(timing)),
      sent_events_(std::make_shared<monitor_events>(kind)),
      limits_(limits) {}

monitor_event_handler::~monitor_event_handler() {
  // The thread uses the members, so stop joins it before any of them is destroyed.
  stop();
}

void monitor_event_handler::start() {
  std::lock_guard lock(mutex_);
  // After stop, running_ stays false, so a handler that was stopped never starts again.
  if (thread_.joinable() || !running_) return;
  thread_ = std::thread([this] { send_loop(); });
}

void monitor_event_handler::stop() {
  // The thread is moved out under the lock and joined outside it. The sender needs the mutex to
  // finish its pass, so joining while holding it would deadlock.
  running_ = false;
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    send_queue_.clear();
    // The empty document is the end marker. pending_bytes_ is reset because the queue it measured
    // was just cleared.
    send_queue_.push_back({});
    pending_bytes_ = 0;
    thread = std::move(thread_);
  }
  wakeup_.notify_all();
  if (thread.joinable()) thread.join();
}

void monitor_event_handler::add_endpoint(const endpoint_details& details) {
  std::lock_guard lock(mutex_);
  std::vector<monitor_property> offered;
  for (const monitor_property& row : details.monitor_capabilities()) {
    // Autosub rows are grouped by property name, across endpoints. All other rows become what the
    // endpoint offers for subscription.
    if (row.autosub)
      auto_subscribed_[row.name].insert(details.id());
    else
      offered.push_back(row);
  }
  if (!offered.empty()) subscribable_[details.id()] = std::move(offered);
}

void monitor_event_handler::remove_endpoint(const uuid& id) {
  std::lock_guard lock(mutex_);
  subscribable_.erase(id);
  for (auto at = auto_subscribed_.begin(); at != auto_subscribed_.end();) {
    at->second.erase(id);
    // erase returns the next entry, which keeps the iteration valid while emptied names are
    // removed.
    at = at->second.empty() ? auto_subscribed_.erase(at) : std::next(at);
  }
}

void monitor_event_handler::subscribe(const monitor_request& request) {
  std::lock_guard lock(mutex_);
  const auto offered = subscribable_.find(request.id);
  if (offered == subscribable_.end()) return;
  std::vector<std::string> accepted;
  for (const std::string& name : request.property_names) {
    const bool offers = std::any_of(offered->second.begin(), offered->second.end(),
                                    [&](const monitor_property& row) { return row.name == name; });
    // Recording may evict older subscriptions, including ones accepted earlier in this same
    // request.
    if (!offers || !record_subscription({request.listener_id, request.id, name})) continue;
    subscriptions_[name][request.id].insert(request.listener_id);
    listener_subscriptions_[request.listener_id][request.id].insert(name);
    accepted.push_back(name);
  }
  const auto values = last_values_.find(request.id);
  if (accepted.empty() || values == last_values_.end()) return;
  property_changes current;
  for (const std::string& name : accepted) {
    const auto value = values->second.find(name);
    if (value != values->second.end()) current.emplace_back(name, value->second);
  }
  // The current values go through the ordinary routing. Every listener of those names therefore
  // receives them, not only the new subscriber.
  if (!current.empty()) queue_locked(route_changes(request.id, current));
}

bool monitor_event_handler::record_subscription(const subscription_key& key) {
  const size_t bytes = subscription_bytes(key.listener, key.name);
  // The flag makes the warning appear once per handler, however often the cap is reached.
  const auto note_cap = [this] {
    if (!evictions_logged_)
      advertiser_log().log(Config::log_level::warning,
                           "monitor: past %zu subscriptions or %zu bytes of them, the oldest go "
                           "(one larger than that is refused)",
                           limits_.max_subscriptions, limits_.max_subscription_bytes);
    evictions_logged_ = true;
  };
  if (bytes > limits_.max_subscription_bytes) {
    note_cap();
    return false;
  }
  const auto known = subscription_index_.find(key);
  if (known != subscription_index_.end()) {
    // Subscribing again moves the existing entry to the newest end. Its byte count stays as it
    // was.
    subscription_order_.splice(subscription_order_.end(), subscription_order_, known->second);
    return true;
  }
  subscription_order_.push_back(key);
  subscription_index_.emplace(key, std::prev(subscription_order_.end()));
  subscription_bytes_ += bytes;
  // The new entry is never evicted here. Its own size is at most the byte cap (checked above), and
  // the max with 1 keeps one entry even with a zero count limit.
  while (subscription_order_.size() > std::max<size_t>(limits_.max_subscriptions, 1) ||
         subscription_bytes_ > limits_.max_subscription_bytes) {
    note_cap();
    evict_oldest_locked();
  }
  return true;
}

void monitor_event_handler::evict_oldest_locked() {
  // The key is copied, because the front reference dangles after pop_front.
  const subscription_key key = subscription_order_.front();
  subscription_order_.pop_front();
  subscription_index_.erase(key);
  subscription_bytes_ -= subscription_bytes(key.listener, key.name);
  unsubscribe_locked(key.name, key.endpoint, key.listener);
  erase_nested(listener_subscriptions_, key.listener, key.endpoint, key.name);
  // Dropping the sent values means later resends stop carrying them.
  erase_nested(sent_events_->events, key.listener, key.endpoint, key.name);
}

void monitor_event_handler::unsubscribe_locked(const std::string& name, const uuid& endpoint,
                                               const std::string& listener) {
  const auto by_name = subscriptions_.find(name);
  if (by_name == subscriptions_.end()) return;
  const auto by_endpoint = by_name->second.find(endpoint);
  if (by_endpoint == by_name->second.end()) return;
  by_endpoint->second.erase(listener);
  if (by_endpoint->second.empty()) by_name->second.erase(by_endpoint);
  if (by_name->second.empty()) subscriptions_.erase(by_name);
}

void monitor_event_handler::unsubscribe(const monitor_request& request) {
  std::lock_guard lock(mutex_);
  for (const std::string& name : request.property_names)
    unsubscribe_locked(name, request.id, request.listener_id);
}

void monitor_event_handler::remove_listener(const std::string& listener_id) {
  std::lock_guard lock(mutex_);
  const auto listener = listener_subscriptions_.find(listener_id);
  if (listener == listener_subscriptions_.end()) return;
  for (const auto& [endpoint, names] : listener->second)
    for (const std::string& name : names) unsubscribe_locked(name, endpoint, listener_id);
  listener_subscriptions_.erase(listener);
}

std::shared_ptr<monitor_events> monitor_event_handler::route_changes(
    const uuid& endpoint, const property_changes& changes) {
  auto routed = std::make_shared<monitor_events>(kind_);
  for (const auto& [name, value] : changes) {
    monitor_events part(kind_);
    // Each change becomes a part merged into both the accumulated document and this batch's
    // result.
    const monitor_events::endpoint_map entry{{endpoint, {{name, value}}}};
    // A name that is autosubscribed goes to "*" only, and subscriptions are not consulted for it.
    if (auto_subscribed_.count(name) != 0) {
      part.merge(auto_listener, entry);
    } else {
      const auto by_name = subscriptions_.find(name);
      // A change that no one receives is left out of sent_events_ as well.
      if (by_name == subscriptions_.end()) continue;
      const auto by_endpoint = by_name->second.find(endpoint);
      if (by_endpoint == by_name->second.end()) continue;
      for (const std::string& listener : by_endpoint->second) part.merge(listener, entry);
    }
    sent_events_->merge_all(part);
    routed->merge_all(part);
  }
  return routed;
}

void monitor_event_handler::queue_locked(std::shared_ptr<monitor_events> document) {
  // Empty documents and anything queued after stop are dropped.
  if (!document || document->events.empty() || !running_) return;
  size_t bytes = estimated_bytes(*document);
  if (pending_bytes_ + bytes > limits_.max_pending_bytes) {
    // Every routed value is in the accumulated document too: one reference to it stands for
    // all that waits.
    if (!budget_logged_)
      advertiser_log().log(Config::log_level::warning,
                           "monitor: past %zu bytes waiting, the waiting documents are replaced "
                           "by one of every value sent",
                           limits_.max_pending_bytes);
    budget_logged_ = true;
    send_queue_.clear();
    // The queue now holds a pointer to sent_events_ itself, so merges made before the pass are
    // sent with it. Its estimate alone may exceed the cap.
    document = sent_events_;
    bytes = estimated_bytes(*document);
    pending_bytes_ = 0;
  }
  send_queue_.push_back({std::move(document), bytes});
  pending_bytes_ += bytes;
  wakeup_.notify_all();
}

void monitor_event_handler::queue_changes(const uuid& endpoint, const property_changes& changes) {
  std::lock_guard lock(mutex_);
  // Values are stored even with no subscribers, so that a later subscribe can send them at once.
  auto& values = last_values_[endpoint];
  for (const auto& [name, value] : changes) values[name] = value;
  queue_locked(route_changes(endpoint, changes));
}

void monitor_event_handler::resend_sent_events() {
  std::lock_guard lock(mutex_);
  // Queued by pointer, so the pass sends the accumulated state as it stands at send time.
  queue_locked(sent_events_);
}

std::set<std::string> monitor_event_handler::subscribers(const std::string& name,
                                                         const uuid& endpoint) {
  std::lock_guard lock(mutex_);
  const auto by_name = subscriptions_.find(name);
  if (by_name == subscriptions_.end()) return {};
  const auto by_endpoint = by_name->second.find(endpoint);
  // A copy is returned, so the caller holds no reference into the table after the lock is
  // released.
  return by_endpoint == by_name->second.end() ? std::set<std::string>() : by_endpoint->second;
}

size_t monitor_event_handler::subscription_count() {
  std::lock_guard lock(mutex_);
  return subscription_order_.size();
}

size_t monitor_event_handler::pending_bytes() {
  std::lock_guard lock(mutex_);
  return pending_bytes_;
}

void monitor_event_handler::send_loop() {
  while (running_) {
    {
      std::unique_lock lock(mutex_);
      wakeup_.wait(lock, [this] { return !send_queue_.empty() || !running_; });
      if (!running_) return;
      while (!send_queue_.empty()) {
        const queued_document& front = send_queue_.front();
        // Returning without popping leaves the marker in place. stop had already cleared
        // everything before it.
        if (!front.document) return;  // the end marker stays
        // send_'s result is ignored. A document that could not be sent is not queued again.
        send_(front.document->to_xml());  // a document that cannot go is dropped
        // The estimate stored at queue time is subtracted, so pending_bytes_ matches what is still
        // waiting.
        pending_bytes_ -= front.bytes;
        send_queue_.pop_front();
      }
    }
    // Checked again after releasing the lock, so a stop during the pass skips the pause.
    if (!running_) return;
    if (timing_.sleep) {
      timing_.sleep(timing_.pause);
    } else {
      std::unique_lock lock(mutex_);
      // The predicate ignores pushes from queue_locked. New documents wait out the whole pause,
      // and only stop ends it early. The test hook above cannot be interrupted.
      wakeup_.wait_for(lock, timing_.pause, [this] { return !running_.load(); });
    }
  }
}

}  // namespace Processing::ZAV::tDNS::Common::Monitor
