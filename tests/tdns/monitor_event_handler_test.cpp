// The advertiser side of monitoring: who gets which values, in how many documents, and how often
// the sender thread may send.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "tdns/endpoint_details.h"
#include "tdns/monitor_event_handler.h"
#include "tdns/monitor_events.h"

namespace {

using namespace Processing::ZAV::tDNS;
using namespace Processing::ZAV::tDNS::Common::Monitor;
using namespace std::chrono_literals;

// Records the documents the handler sends.
struct document_log {
  // The sender may run on the handler's sender thread, so every access to documents holds this
  // mutex.
  std::mutex mutex;
  std::vector<std::string> documents;
  document_sender sender() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      documents.push_back(text);
      // Returning true reports the send as successful.
      return true;
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return documents.size();
  }
  // Copies the text into a NUL-terminated buffer because read_monitor_events takes a char pointer;
  // a null result means the document was unreadable.
  std::shared_ptr<monitor_events> parsed(size_t i) {
    std::lock_guard lock(mutex);
    std::vector<char> text(documents.at(i).begin(), documents.at(i).end());
    text.push_back('\0');
    return read_monitor_events(text.data());
  }
};

// Receiver details with a fresh random id and the given property rows as its capabilities.
Receiver::receiver_details endpoint_offering(const std::vector<monitor_property>& rows) {
  Receiver::receiver_details details;
  details.set_id(uuid_generate_v4());
  details.set_name("R");
  details.monitor_capabilities() = rows;
  return details;
}

monitor_request request(const uuid& id, const std::string& listener,
                        std::vector<std::string> names, bool unsubscribe = false) {
  monitor_request r(endpoint_kind_receiver);
  r.id = id;
  r.listener_id = listener;
  r.property_names = std::move(names);
  r.unsubscribe = unsubscribe;
  return r;
}

// The third field is true only for sdk-version. The tests below show such a property going to "*"
// and never taken by a subscription.
const std::vector<monitor_property> rows = {{"connection-state", "string", false},
                                            {"video-codec", "string", false},
                                            {"sdk-version", "string", true}};

// Both listeners want connection-state, so one change yields a single document holding one element
// per listener.
TEST(monitor_event_handler, two_subscribers_get_one_document_with_two_listener_elements) {
  document_log log;
  monitor_event_handler handler(log.sender(), endpoint_kind_receiver);
  const auto details = endpoint_offering(rows);
  handler.add_endpoint(details);
  handler.start();
  handler.subscribe(request(details.id(), "L1", {"connection-state"}));
  handler.subscribe(request(details.id(), "L2", {"connection-state", "video-codec"}));
  handler.queue_changes(details.id(), {{"connection-state", "connected"}});
  // eventually polls until the condition holds or it gives up, because sending happens on another
  // thread.
  ASSERT_TRUE(zav::test::eventually([&] { return log.size() == 1; }));
  const auto events = log.parsed(0);
  ASSERT_NE(nullptr, events);
  EXPECT_EQ(endpoint_kind_receiver, events->kind);
  ASSERT_EQ(2u, events->events.size());
  for (const char* listener : {"L1", "L2"})
    EXPECT_EQ("connected", events->events[listener][details.id()]["connection-state"]);
}

// Values queued while nobody listens are kept as current values. A later subscription triggers a
// document carrying only the properties that listener asked for.
TEST(monitor_event_handler, a_new_subscriber_gets_the_current_values_at_once) {
  document_log log;
  monitor_event_handler handler(log.sender(), endpoint_kind_receiver);
  const auto details = endpoint_offering(rows);
  handler.add_endpoint(details);
  handler.start();
  // Nobody listens: stored, not sent.
  handler.queue_changes(details.id(), {{"video-codec", "ksq2"}, {"connection-state", "connected"}});
  handler.subscribe(request(details.id(), "L1", {"video-codec"}));
  ASSERT_TRUE(zav::test::eventually([&] { return log.size() == 1; }));
  const auto events = log.parsed(0);
  ASSERT_NE(nullptr, events);
  // connection-state is absent even though it has a stored value, because L1 did not ask for it.
  const monitor_events::listener_map expected = {{"L1", {{details.id(), {{"video-codec", "ksq2"}}}}}};
  EXPECT_EQ(expected, events->events);

  // An auto-subscribed property goes to "*" without a subscription, and never to L1.
  handler.subscribe(request(details.id(), "L1", {"sdk-version"}));
  handler.queue_changes(details.id(), {{"sdk-version", "6.3.2.0"}});
  ASSERT_TRUE(zav::test::eventually([&] { return log.size() == 2; }));
  const auto autosub = log.parsed(1);
  ASSERT_NE(nullptr, autosub);
  EXPECT_EQ(1u, autosub->events.count("*"));
  EXPECT_EQ(0u, autosub->events.count("L1"));
}

// The handler's sleep is replaced by a gate. Each pause records its length, wakes the test and
// blocks until the test opens the gate. Resetting open lets exactly one pause through per opening.
TEST(monitor_event_handler, passes_are_at_least_the_pause_apart_and_the_queue_waits) {
  document_log log;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::vector<std::chrono::milliseconds> pauses;
  monitor_event_timing timing;
  timing.sleep = [&](std::chrono::milliseconds pause) {
    std::unique_lock lock(gate_mutex);
    pauses.push_back(pause);
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
    open = false;
  };
  monitor_event_handler handler(log.sender(), endpoint_kind_receiver, timing);
  const auto details = endpoint_offering(rows);
  handler.add_endpoint(details);
  // Subscribing before start() lets the first change go out in the first pass.
  handler.subscribe(request(details.id(), "L1", {"connection-state"}));
  handler.start();
  handler.queue_changes(details.id(), {{"connection-state", "connected"}});
  ASSERT_TRUE(zav::test::eventually([&] { return log.size() == 1; }));
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return pauses.size() == 1; }));
    // 500 ms is the pause the default timing asks for between passes.
    EXPECT_EQ(500ms, pauses[0]);
  }
  // Two changes while the thread pauses: nothing leaves until the pause is over, then both, as
  // two documents of one pass.
  handler.queue_changes(details.id(), {{"connection-state", "disconnected"}});
  handler.queue_changes(details.id(), {{"connection-state", "connected"}});
  // Gives the sender thread time to act wrongly; the log still holding one document shows the
  // queue waits for the pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(1u, log.size());
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  // The two queued changes are not collapsed: each becomes its own document, in queue order.
  ASSERT_TRUE(zav::test::eventually([&] { return log.size() == 3; }));
  EXPECT_EQ("disconnected", log.parsed(1)->events["L1"][details.id()]["connection-state"]);
  EXPECT_EQ("connected", log.parsed(2)->events["L1"][details.id()]["connection-state"]);
  {
    std::lock_guard lock(gate_mutex);
    open = true;  // lets the pass after this one end when stop() comes
  }
  gate_cv.notify_all();
  handler.stop();
}

// Each request below either names something not offered or cannot be read, so none of them may add
// a subscriber.
TEST(monitor_event_handler, requests_that_name_nothing_offered_change_nothing) {
  document_log log;
  monitor_event_handler handler(log.sender(), endpoint_kind_receiver);
  const auto details = endpoint_offering(rows);
  handler.add_endpoint(details);
  const uuid unknown = uuid_generate_v4();
  struct row {
    const char* what;
    monitor_request r;
  };
  const std::vector<row> requests = {
      {"unknown endpoint", request(unknown, "L1", {"connection-state"})},
      {"name not offered", request(details.id(), "L1", {"audio-codec"})},
      {"case differs", request(details.id(), "L1", {"Connection-State"})},
      {"auto-subscribed", request(details.id(), "L1", {"sdk-version"})},
      {"unreadable request", monitor_request(endpoint_kind_none)},
  };
  for (const row& r : requests) {
    SCOPED_TRACE(r.what);
    handler.subscribe(r.r);
    // subscribers(name, id) returns the set of listener ids for one property of one endpoint.
    EXPECT_TRUE(handler.subscribers("connection-state", details.id()).empty());
    EXPECT_TRUE(handler.subscribers("sdk-version", details.id()).empty());
  }
  // Unsubscribing or removing what was never subscribed is harmless.
  handler.unsubscribe(request(details.id(), "L9", {"connection-state"}, true));
  handler.remove_listener("L9");

  handler.subscribe(request(details.id(), "L1", {"connection-state"}));
  handler.subscribe(request(details.id(), "L2", {"connection-state"}));
  // Unsubscribing L1 leaves L2's subscription to the same property untouched.
  handler.unsubscribe(request(details.id(), "L1", {"connection-state"}, true));
  EXPECT_EQ(std::set<std::string>{"L2"}, handler.subscribers("connection-state", details.id()));
  // remove_listener drops the listener's remaining subscriptions.
  handler.remove_listener("L2");
  EXPECT_TRUE(handler.subscribers("connection-state", details.id()).empty());
}

}  // namespace

namespace bounds {

// A handler with small caps whose sender thread has not started: what it holds can be read.
struct bounded_handler {
  // log is declared before handler, so it is already built when the initializer hands log.sender()
  // to the handler. details is set before the constructor body uses it.
  document_log log;
  monitor_event_handler handler;
  Receiver::receiver_details details = endpoint_offering(rows);
  explicit bounded_handler(monitor_limits limits)
      : handler(log.sender(), endpoint_kind_receiver, {}, limits) {
    handler.add_endpoint(details);
    // The value is queued before anyone subscribes, so each subscriber receives it when it
    // subscribes.
    handler.queue_changes(details.id(), {{"connection-state", "connected"}});
  }
  void subscribe(const std::string& listener) {
    handler.subscribe(request(details.id(), listener, {"connection-state"}));
  }
  // The accumulated document, as a reconnection sends it (the only one when it is sent alone).
  std::shared_ptr<monitor_events> resent() {
    // Starts sending, then waits for pending_bytes to reach 0 so earlier documents are out of the
    // way. The document taken afterwards is the resent one.
    handler.start();
    EXPECT_TRUE(zav::test::eventually([&] { return handler.pending_bytes() == 0; }));
    const size_t before = log.size();
    handler.resend_sent_events();
    EXPECT_TRUE(zav::test::eventually([&] { return log.size() > before; }));
    return log.parsed(log.size() - 1);
  }
};

// Collects the listener ids that appear in a document.
std::set<std::string> listeners_of(const monitor_events& events) {
  std::set<std::string> listeners;
  for (const auto& [listener, endpoints] : events.events) listeners.insert(listener);
  return listeners;
}

// With a cap of 3, L1 and L2 are evicted first. A repeated L1 becomes the newest entry, so L2 is
// evicted instead of it. A 400-character id makes one subscription costly in bytes: adding it can
// evict several older ones, or, when it exceeds the byte cap alone, it is refused and the others
// stay.
TEST(monitor_event_handler, past_the_caps_the_oldest_subscriptions_go_with_their_sent_values) {
  struct row {
    const char* what;
    monitor_limits limits;
    std::vector<std::string> listeners;
    std::set<std::string> kept;
  };
  const std::string long_id(400, 'x');
  const std::vector<row> cases = {
      {"count", {.max_subscriptions = 3}, {"L1", "L2", "L3", "L4", "L5"}, {"L3", "L4", "L5"}},
      {"a listener subscribing again is the newest",
       {.max_subscriptions = 3},
       {"L1", "L2", "L3", "L1", "L4"},
       {"L3", "L1", "L4"}},
      {"bytes", {.max_subscription_bytes = 700}, {"L1", long_id, "L2", "L3"}, {long_id, "L2", "L3"}},
      {"bytes evict several", {.max_subscription_bytes = 600}, {"L1", "L2", "L3", long_id}, {"L3", long_id}},
      {"one alone past the bytes is refused",
       {.max_subscription_bytes = 300},
       {"L1", long_id, "L2"},
       {"L1", "L2"}},
  };
  for (const row& c : cases) {
    SCOPED_TRACE(c.what);
    bounded_handler h(c.limits);
    for (const std::string& listener : c.listeners) h.subscribe(listener);
    EXPECT_EQ(c.kept, h.handler.subscribers("connection-state", h.details.id()));
    EXPECT_EQ(c.kept.size(), h.handler.subscription_count());
    const auto resent = h.resent();
    ASSERT_NE(nullptr, resent);
    EXPECT_EQ(c.kept, listeners_of(*resent)) << "evicted listeners' values are not resent";
  }
}

// Removed listeners still count against the cap of 8 and keep their sent values. After 1000
// rounds, only the newest eight (L992 to L999) remain.
TEST(monitor_event_handler, removed_listeners_count_until_evicted_so_churn_stays_bounded) {
  bounded_handler h({.max_subscriptions = 8});
  for (int i = 0; i < 1000; ++i) {
    const std::string listener = "L" + std::to_string(i);
    h.subscribe(listener);
    h.handler.remove_listener(listener);
  }
  EXPECT_EQ(8u, h.handler.subscription_count());
  const auto resent = h.resent();
  ASSERT_NE(nullptr, resent);
  EXPECT_EQ(8u, resent->events.size()) << "removed listeners keep their values until evicted";
  EXPECT_EQ(1u, resent->events.count("L999"));
}

// Five hundred changes, each with a 100-byte codec value, for two listeners. Waiting documents are
// merged to stay within 4096 bytes, so fewer than 40 are sent, and the last one carries the newest
// state.
TEST(monitor_event_handler, waiting_documents_past_the_budget_become_one_of_the_newest_values) {
  bounded_handler h({.max_pending_bytes = 4096});
  h.subscribe("L1");
  h.subscribe("L2");
  for (int i = 0; i < 500; ++i)
    h.handler.queue_changes(h.details.id(), {{"connection-state", "state " + std::to_string(i)},
                                             {"video-codec", std::string(100, 'v')}});
  EXPECT_LE(h.handler.pending_bytes(), 4096u);
  h.handler.start();
  ASSERT_TRUE(zav::test::eventually([&] { return h.handler.pending_bytes() == 0; }));
  ASSERT_GT(h.log.size(), 0u);
  EXPECT_LT(h.log.size(), 40u) << "the waiting documents were merged, not all sent";
  const auto last = h.log.parsed(h.log.size() - 1);
  ASSERT_NE(nullptr, last);
  for (const char* listener : {"L1", "L2"})
    EXPECT_EQ("state 499", last->events[listener][h.details.id()]["connection-state"]);
}

}  // namespace bounds
