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
// Lock: one mutex guards every table, the queue and the accumulated document; the sender thread
// holds it while it writes and sends a pass, so send must not call back into the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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

struct monitor_event_timing {
  // The pause after each sending pass.
  std::chrono::milliseconds pause{500};
  // Replaces the pause's wait (tests count and hold the passes); empty: a wait that stop() ends.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class monitor_event_handler {
 public:
  monitor_event_handler(document_sender send, endpoint_kind kind,
                        monitor_event_timing timing = {});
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

  // For tests: the subscribed listeners of one property of one endpoint.
  std::set<std::string> subscribers(const std::string& name, const uuid& endpoint);

 private:
  using listener_set = std::set<std::string>;

  std::shared_ptr<monitor_events> route_changes(const uuid& endpoint,
                                                const property_changes& changes);
  void queue_locked(std::shared_ptr<monitor_events> document);
  void unsubscribe_locked(const std::string& name, const uuid& endpoint,
                          const std::string& listener);
  void send_loop();

  std::deque<std::shared_ptr<monitor_events>> send_queue_;  // an empty pointer ends the thread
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
};

}  // namespace Processing::ZAV::tDNS::Common::Monitor
