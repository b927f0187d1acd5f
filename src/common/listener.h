// The base of the objects behind the exported listener handles (common/endpoint_listeners.h).
// It is the event handler of one discovery-server listener connection: it keeps the connected
// flag, queues the monitor events of subscribed endpoints for the application (at most 512, the
// oldest dropped first) and keeps the event batches handed out until the application frees them.
// The subclasses own the connection, the list snapshots and the subscription set.
//
// Life: disconnected with an empty queue until the connection reports state 0; any other state
// then drops every subscription and every queued event (a reconnection does not restore them:
// the application subscribes again). Batches still handed out are freed with the listener.
//
// Threads: the three handler operations run on the connection's threads; waiting, keeping and
// freeing batches and subscribing run on the application's threads, possibly several at once.
// The event mutex guards only the queue and the batch mutex only the batches; neither is held
// while the other is taken, and the subclass's lock is never taken under either.
#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tdns/listener.h"
#include "zav_listener.h"

namespace zav::common {

class listener : public Processing::ZAV::tDNS::Common::listener_event_handler {
 public:
  using uuid = Processing::ZAV::tDNS::uuid;

  static constexpr size_t max_queued_events = 512;

  struct event_entry {
    std::string uuid;  // 36-character text
    std::string name;
    std::string value;
  };

  // What one wait hands out: the whole queue at that moment, and the records array built on its
  // texts by the exported get-events calls.
  struct event_batch {
    std::deque<event_entry> entries;
    std::unique_ptr<ZAVlib_listener_event_t[]> records;
  };

  explicit listener(const asio::ip::tcp::endpoint& server);
  virtual ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  void on_monitor_events(
      const Processing::ZAV::tDNS::Common::Monitor::monitor_events* events) override;
  void on_endpoints_changed(uint32_t event, const std::vector<uuid>& ids) override;
  void on_connection_state(uint32_t state) override;

  // True once the list changed since the last snapshot; waits at most timeout_ms.
  virtual bool wait_for_endpoints(uint32_t timeout_ms) = 0;
  virtual void clear_subscriptions() = 0;
  virtual void remove_subscriptions(const std::vector<uuid>& ids) = 0;
  virtual void set_subscription(const uuid& id, bool subscribe) = 0;
  // The queued events, waiting at most timeout_ms (0xFFFFFFFF without limit) for the first;
  // null when none came. Never an empty batch.
  virtual std::unique_ptr<event_batch> wait_for_events(uint32_t timeout_ms);

  bool is_connected() const { return connected_.load(std::memory_order_acquire); }
  const asio::ip::tcp::endpoint& server_endpoint() const { return server_; }

  // A text that is not a version-4 uuid is ignored.
  void subscribe(const char* uuid_text) { change_subscription(uuid_text, true); }
  void unsubscribe(const char* uuid_text) { change_subscription(uuid_text, false); }
  void change_subscription(const char* uuid_text, bool subscribe);

  // Builds the batch's records array (one more record than entries, the last all null), keeps
  // the batch under the array's address and returns the array.
  const ZAVlib_listener_event_t* keep_events(std::unique_ptr<event_batch> batch);
  // Destroys the batch kept under that address, records included; false (and nothing done)
  // for an address that is not kept here.
  bool free_events(const ZAVlib_listener_event_t* records);

 private:
  std::mutex event_mutex_;
  std::condition_variable events_arrived_;
  std::deque<event_entry> queue_;  // under event_mutex_
  std::mutex batch_mutex_;
  std::map<const ZAVlib_listener_event_t*, std::unique_ptr<event_batch>> batches_;  // under it
  const asio::ip::tcp::endpoint server_;
  std::atomic<bool> connected_{false};
};

}  // namespace zav::common
