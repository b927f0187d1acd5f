// The advertiser side of monitoring. It remembers which monitor properties each advertised
// endpoint offers, which listeners subscribed to which of them, the last value of every property
// and everything it has sent; it turns each batch of changed values into one monitor events
// document addressed to the listeners concerned, and its sender thread sends the queued documents
// to the discovery server in passes at least 500 ms apart.
//
// Calling order: construct; start() once the advertiser dispatches; the table operations from
// any thread at any time (documents queued before start wait); stop() or the destructor.
//
// Properties marked autosub go to the listener "*" without any subscription. Listener ids are the
// texts that the requests carry. A reconnection clears nothing: the advertiser then asks for
// resend_sent_events, which sends again every value routed so far.
//
// Bounds: the server decides how many listeners subscribe and how often, so what it can make the
// handler hold is capped (monitor_limits). Every (listener, endpoint, property) ever subscribed is
// a subscription until it is evicted: unsubscribing or removing the listener ends its routing but
// keeps the values already sent for the next resend. Past max_subscriptions or
// max_subscription_bytes the oldest subscriptions go, routing and sent values alike (a listener
// that subscribes again counts as new). When the documents waiting for the next pass would pass
// max_pending_bytes, they are replaced by the accumulated document, which already holds the
// newest of every value they carry (listeners may get some values again, as after a
// reconnection). Each of the two is logged once per handler.
//
// Lock: one mutex guards every table, the queue and the accumulated document; the sender thread
// holds it while it writes and sends a pass, so send must not call back into the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tdns/endpoint_details.h"
#include "tdns/monitor_events.h"
#include "tdns/monitor_request.h"
#include "tdns/uuid.h"

namespace Processing::ZAV::tDNS::Common::Monitor {

using property_changes = std::vector<std::pair<std::string, std::string>>;

// Sends one document at once on the server connection; false when it could not.
using document_sender = std::function<bool(const std::string&)>;

struct monitor_limits {
  // Subscriptions per handler, which is per server connection.
  size_t max_subscriptions = 4096;
  // Listener-id and property-name text of those subscriptions.
  size_t max_subscription_bytes = 2 * 1024 * 1024;
  // The documents waiting for the next sending pass, as an estimate of their text.
  size_t max_pending_bytes = 4 * 1024 * 1024;
};

// An estimate of the document's text, a little above its real size.
size_t estimated_bytes(const monitor_events& events);

struct monitor_event_timing {
  // The pause after each sending pass.
  std::chrono::milliseconds pause{500};
  // Replaces the pause's wait (tests count and hold the passes); empty: a wait that stop() ends.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class monitor_event_handler {
 public:
  monitor_event_handler(document_sender send, endpoint_kind kind,
                        monitor_event_timing timing = {}, monitor_limits limits = {});
  ~monitor_event_handler();
  monitor_event_handler(const monitor_event_handler&) = delete;
  monitor_event_handler& operator=(const monitor_event_handler&) = delete;

  // Starts the sender thread; a second call while it runs is ignored.
  void start();
  // Ends the sender thread after the pass in progress; queued documents are dropped.
  void stop();

  // Records the endpoint's offered properties (rows with autosub apart).
  void add_endpoint(const endpoint_details& details);
  // Forgets what the endpoint offers; its subscriptions and values stay.
  void remove_endpoint(const uuid& id);
  // Names the endpoint does not offer are skipped; a new subscriber gets the current values of
  // what it subscribed to at once.
  void subscribe(const monitor_request& request);
  void unsubscribe(const monitor_request& request);
  void remove_listener(const std::string& listener_id);
  // Stores the values and queues one document for the listeners concerned (none: nothing sent).
  void queue_changes(const uuid& endpoint, const property_changes& changes);
  // Queues the accumulated document of everything routed so far.
  void resend_sent_events();

  // For tests: the subscribed listeners of one property of one endpoint; the subscriptions held
  // (evicted ones apart); the estimate of the documents waiting.
  std::set<std::string> subscribers(const std::string& name, const uuid& endpoint);
  size_t subscription_count();
  size_t pending_bytes();

 private:
  using listener_set = std::set<std::string>;

  struct subscription_key {
    std::string listener;
    uuid endpoint;
    std::string name;
    bool operator<(const subscription_key& other) const;
  };
  struct queued_document {
    std::shared_ptr<monitor_events> document;  // empty: ends the thread
    size_t bytes = 0;
  };

  // Records the subscription as the newest; false when it alone is past the byte cap.
  bool record_subscription(const subscription_key& key);
  void evict_oldest_locked();

  std::shared_ptr<monitor_events> route_changes(const uuid& endpoint,
                                                const property_changes& changes);
  void queue_locked(std::shared_ptr<monitor_events> document);
  void unsubscribe_locked(const std::string& name, const uuid& endpoint,
                          const std::string& listener);
  void send_loop();

  std::deque<queued_document> send_queue_;
  std::map<std::string, std::map<uuid, listener_set, uuid_order>> subscriptions_;
  std::map<std::string, std::map<uuid, std::set<std::string>, uuid_order>>
      listener_subscriptions_;
  std::map<std::string, std::set<uuid, uuid_order>> auto_subscribed_;
  std::map<uuid, std::vector<monitor_property>, uuid_order> subscribable_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  const document_sender send_;
  const endpoint_kind kind_;
  const monitor_event_timing timing_;
  std::shared_ptr<monitor_events> sent_events_;
  std::map<uuid, std::map<std::string, std::string>, uuid_order> last_values_;

  const monitor_limits limits_;
  // Every subscription held, oldest first, and where each one stands in that order.
  std::list<subscription_key> subscription_order_;
  std::map<subscription_key, std::list<subscription_key>::iterator> subscription_index_;
  size_t subscription_bytes_ = 0;
  size_t pending_bytes_ = 0;
  bool evictions_logged_ = false;
  bool budget_logged_ = false;
};

}  // namespace Processing::ZAV::tDNS::Common::Monitor
