// The discovery-server listeners against a fake server on loopback: what each server message
// does to the list, its generation and the handler's reports; the probe's answer; reconnection.
#include "tdns/endpoint_listeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "probe_client.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"
#include "tdns/message_encoding.h"

namespace {

using namespace std::chrono_literals;
namespace tDNS = Processing::ZAV::tDNS;
using zav::test::eventually;
using zav::test::fake_discovery_server;

const std::string id_a = "6f1d2c3b-4a59-4e87-9d6c-5b4a39281706";
const std::string id_b = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
const std::string id_c = "9a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";

std::string receiver_xml(const std::string& id, const std::string& name,
                         const std::string& address = "10.1.2.3") {
  return "<receiver><receiver_id>" + id + "</receiver_id><name>" + name +
         "</name><type>video|audio</type><address>" + address + "</address><port>0</port>" +
         "</receiver>";
}

std::string source_xml(const std::string& id, const std::string& name) {
  return "<source><source_id>" + id + "</source_id><name>" + name +
         "</name><address>10.1.2.3</address><port>5961</port></source>";
}

// Everything the listener reports, in order.
class recording_handler final : public tDNS::Common::listener_event_handler {
 public:
  struct change {
    uint32_t event;
    std::vector<tDNS::uuid> ids;
  };
  void on_monitor_events(const tDNS::Common::Monitor::monitor_events* events) override {
    std::lock_guard<std::mutex> lock(mutex_);
    monitor_events.push_back(events != nullptr);
  }
  void on_endpoints_changed(uint32_t event, const std::vector<tDNS::uuid>& ids) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes.push_back({event, ids});
  }
  void on_connection_state(uint32_t state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states.push_back(state);
  }
  template <typename Fn>
  auto read(Fn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn();
  }
  std::vector<change> changes;
  std::vector<uint32_t> states;
  std::vector<bool> monitor_events;

 private:
  std::mutex mutex_;
};

class receiver_listener : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<tDNS::Receiver::listener>(server_.endpoint(), &handler_,
                                                           zav::test::quick_connection_timing());
    ASSERT_TRUE(eventually([&] { return handler_.read([&] { return !handler_.states.empty(); }); }));
    ASSERT_EQ(handler_.read([&] { return handler_.states; }), std::vector<uint32_t>{0});
  }

  // Sends one server message and waits for the generation it must reach.
  void send(const std::string& text, uint64_t expected_generation) {
    server_.send_text(text);
    EXPECT_EQ(listener_->wait_for_change(expected_generation - 1, 10000), expected_generation)
        << text;
    // The handler hears of the change just after the waiters wake.
    EXPECT_TRUE(eventually([&] { return changes_reported() == expected_generation; }));
  }

  size_t changes_reported() { return handler_.read([&] { return handler_.changes.size(); }); }

  std::vector<std::string> listed_names() {
    tDNS::Common::listener::endpoint_list list;
    listener_->get_receivers(list);
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r->name() + "/" + tDNS::uuid_to_string(r->id()));
    return names;
  }

  recording_handler::change last_change() {
    return handler_.read([&] { return handler_.changes.back(); });
  }

  fake_discovery_server server_;
  recording_handler handler_;
  std::unique_ptr<tDNS::Receiver::listener> listener_;
};

TEST_F(receiver_listener, registers_as_a_receiver_listener_and_keeps_its_id) {
  EXPECT_EQ(server_.messages()[0].raw, "<query/><receiver/><listener/>");
  EXPECT_EQ(listener_->listener_id(), server_.listener_id());
  EXPECT_EQ(listener_->listener_id().size(), 63u);
  listener_->query_receivers();
  ASSERT_TRUE(server_.wait_for_messages(2));
  EXPECT_EQ(server_.messages()[1].decoded, "<query_receivers/>");
}

TEST_F(receiver_listener, records_lists_and_removals) {
  send(receiver_xml(id_a, "A"), 1);
  EXPECT_EQ(last_change().event, 4u);
  EXPECT_EQ(listed_names(), std::vector<std::string>{"A/" + id_a});

  // The same name under a new id replaces the listed entry; the old id still finds the old one.
  send(receiver_xml(id_b, "A", "10.9.9.9"), 2);
  EXPECT_EQ(listed_names(), std::vector<std::string>{"A/" + id_b});
  const auto old = listener_->find_receiver(tDNS::uuid_from_string(id_a));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->address().to_string(), "10.1.2.3");

  // A list merges: what it omits stays, what it names is replaced or added, in document order.
  send("<receivers>" + receiver_xml(id_c, "C") + receiver_xml(id_b, "A") + "</receivers>", 3);
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"C/" + id_c, "A/" + id_b}));
  EXPECT_EQ(last_change().event, 1u);
  EXPECT_EQ(last_change().ids.size(), 2u);
  send("<receivers/>", 4);  // an empty list in its short form is a list too
  EXPECT_EQ(last_change().event, 1u);
  EXPECT_TRUE(last_change().ids.empty());
  EXPECT_EQ(listed_names().size(), 2u);

  // Removing the replaced id drops only its index entry.
  send("<remove_receiver><receiver_id>" + id_a + "</receiver_id></remove_receiver>", 5);
  EXPECT_EQ(last_change().ids, std::vector<tDNS::uuid>{tDNS::uuid_from_string(id_a)});
  EXPECT_EQ(listed_names().size(), 2u);
  EXPECT_FALSE(listener_->find_receiver(tDNS::uuid_from_string(id_a)));

  struct row {
    std::string text;
    std::vector<tDNS::uuid> ids;
  };
  const row rows[] = {
      // Not listed: event 5 with the zero id; not a version-4 id: event 5 with none.
      {"<remove_receiver><receiver_id>" + id_a + "</receiver_id></remove_receiver>", {tDNS::uuid{}}},
      {"<remove_receiver><receiver_id>1234</receiver_id></remove_receiver>", {}},
      {"<remove_receivers><receiver_id>" + id_a + "</receiver_id><receiver_id>" + id_c +
           "</receiver_id><receiver_id>x</receiver_id></remove_receivers>",
       {tDNS::uuid_from_string(id_c)}},
  };
  uint64_t generation = 5;
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    send(r.text, ++generation);
    EXPECT_EQ(last_change().event, 5u);
    EXPECT_EQ(last_change().ids, r.ids);
  }
  EXPECT_EQ(listed_names(), std::vector<std::string>{"A/" + id_b});

  // A record without a name changes nothing but still counts, reported with the zero id.
  send("<receiver><receiver_id>" + id_c + "</receiver_id></receiver>", ++generation);
  EXPECT_EQ(last_change().ids, std::vector<tDNS::uuid>{tDNS::uuid{}});
}

TEST_F(receiver_listener, a_list_with_a_bad_address_or_port_changes_nothing) {
  send(receiver_xml(id_a, "A"), 1);
  const size_t reported = handler_.read([&] { return handler_.changes.size(); });
  server_.send_text("<receivers>" + receiver_xml(id_b, "B") + receiver_xml(id_c, "C", "no.where") +
                    "</receivers>");
  server_.send_text("<receivers>" + receiver_xml(id_b, "B") +
                    "<receiver><name>D</name><port>70000</port></receiver></receivers>");
  // A last good message shows that both were handled.
  send("<remove_receiver><receiver_id>" + id_c + "</receiver_id></remove_receiver>", 2);
  EXPECT_EQ(listed_names(), std::vector<std::string>{"A/" + id_a});
  EXPECT_EQ(handler_.read([&] { return handler_.changes.size(); }), reported + 1);
}

TEST_F(receiver_listener, monitor_events_reach_the_handler_parsed_or_null) {
  server_.send_text("<monitor_events><listener id=\"x\"><receiver id=\"" + id_a +
                    "\"><property name=\"a\" value=\"1\"/></receiver></listener></monitor_events>");
  server_.send_text("<monitor_events><events_type>listener</events_type></monitor_events>");
  ASSERT_TRUE(eventually([&] { return handler_.read([&] { return handler_.monitor_events.size(); }) == 2; }));
  EXPECT_EQ(handler_.read([&] { return handler_.monitor_events; }), (std::vector<bool>{true, false}));
  EXPECT_EQ(listener_->wait_for_change(0, 0), 0u) << "events do not touch the list";
}

TEST_F(receiver_listener, waits_end_with_a_change_or_their_timeout) {
  EXPECT_EQ(listener_->wait_for_change(0, 0), 0u);
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    server_.send_text(receiver_xml(id_a, "A"));
  });
  EXPECT_EQ(listener_->wait_for_change(0, tDNS::Common::listener::wait_forever), 1u);
  later.join();
  server_.send_text(receiver_xml(id_b, "B"));
  server_.send_text(receiver_xml(id_c, "C"));
  EXPECT_TRUE(eventually([&] { return listener_->wait_for_change(2, 0) == 3; }));
  tDNS::Common::listener::endpoint_list list;
  EXPECT_EQ(listener_->get_receivers(list), 3u);
}

TEST_F(receiver_listener, a_reconnection_registers_queries_and_reports_connected) {
  server_.drop_connections();
  ASSERT_TRUE(eventually([&] { return handler_.read([&] { return handler_.states.size(); }) >= 3; }));
  EXPECT_EQ(handler_.read([&] { return handler_.states; }), (std::vector<uint32_t>{0, 1, 0}));
  ASSERT_TRUE(eventually([&] { return server_.non_probe_messages().size() >= 2; }));
  const auto messages = server_.non_probe_messages();
  EXPECT_EQ(messages[0].decoded, "<reconnect/><listener_id>" + server_.listener_id() +
                                     "</listener_id><receiver/>");
  EXPECT_EQ(messages[1].decoded, "<query_receivers/>");
  EXPECT_EQ(server_.probes(), 1u) << "no second probe";
}

TEST_F(receiver_listener, destruction_reports_state_2_last) {
  listener_.reset();
  EXPECT_EQ(handler_.read([&] { return handler_.states.back(); }), 2u);
}

TEST(listener_probe, a_listener_id_of_any_other_length_is_no_listener_id) {
  for (const size_t length : {36u, 62u, 64u}) {
    SCOPED_TRACE(length);
    fake_discovery_server server;
    server.set_listener_id(std::string(length, 'a'));
    recording_handler handler;
    tDNS::Receiver::listener listener(server.endpoint(), &handler,
                                      zav::test::quick_connection_timing());
    ASSERT_TRUE(eventually([&] { return handler.read([&] { return !handler.states.empty(); }); }));
    EXPECT_EQ(handler.read([&] { return handler.states[0]; }), 3u);
    EXPECT_TRUE(listener.base().has_last_error());
    listener.query_receivers();  // stopped: nothing is sent
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server.non_probe_messages().empty());
  }
}

TEST(source_listener, event_codes_and_an_old_server) {
  fake_discovery_server server;
  recording_handler handler;
  tDNS::Source::listener listener(server.endpoint(), &handler,
                                  zav::test::quick_connection_timing());
  ASSERT_TRUE(eventually([&] { return handler.read([&] { return !handler.states.empty(); }); }));
  EXPECT_EQ(server.messages()[0].raw, "<query/><source/><listener/>");
  const std::pair<std::string, uint32_t> rows[] = {
      {source_xml(id_a, "A"), 2},
      {"<sources>" + source_xml(id_b, "B") + "</sources>", 1},
      {"<sources/>", 1},
      {"<remove_source><source_id>" + id_a + "</source_id></remove_source>", 3},
      {"<remove_sources><source_id>" + id_b + "</source_id></remove_sources>", 3},
  };
  uint64_t generation = 0;
  for (const auto& [text, event] : rows) {
    SCOPED_TRACE(text);
    server.send_text(text);
    ASSERT_EQ(listener.wait_for_change(generation, 10000), generation + 1);
    ++generation;
    ASSERT_TRUE(eventually([&] { return handler.read([&] { return handler.changes.size(); }) == generation; }));
    EXPECT_EQ(handler.read([&] { return handler.changes.back().event; }), event);
  }
  tDNS::Common::listener::endpoint_list list;
  listener.get_sources(list);
  EXPECT_TRUE(list.empty());

  // Thousands of records one by one, then a list: each message is one change, none a rebuild.
  std::string burst;
  for (int i = 0; i < 5000; ++i) {
    std::string name = "S";  // built in steps: g++ 12 at -O3 warns falsely on a literal plus a string
    name += std::to_string(i);
    burst += *tDNS::Details::encode_message(
        source_xml(tDNS::uuid_to_string(tDNS::uuid_generate_v4()), name));
    burst += '\0';
  }
  server.send_bytes(burst);
  server.send_text("<sources>" + source_xml(id_c, "S17") + "</sources>");
  EXPECT_EQ(listener.wait_for_change(generation + 5000, 30000), generation + 5001);
  listener.get_sources(list);
  ASSERT_EQ(list.size(), 5000u);
  EXPECT_EQ(tDNS::uuid_to_string(list.back()->id()), id_c) << "replaced by name, moved to the end";

  // Unencoded lists are the older protocol: the server is incompatible from then on.
  server.send_text("<sources></sources>", true);
  ASSERT_TRUE(eventually([&] { return !listener.base().is_compatible(); }));
}

// The i-th id of a numbered series: distinct across series and within one, as random ids of a
// 32-bit seed are not over tens of thousands.
std::string numbered_id(unsigned series, size_t i) {
  char text[64];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012zx", series, i);
  return text;
}

// A receiver list of n records named R0, R1, ... with the ids of one series.
std::string receiver_list(unsigned series, size_t n) {
  std::string list = "<receivers>";
  for (size_t i = 0; i < n; ++i) {
    std::string name = "R";
    name += std::to_string(i);
    list += receiver_xml(numbered_id(series, i), name);
  }
  return list + "</receivers>";
}

// A receiver listener with its own server and handler, under the given caps.
struct bounded_listener {
  explicit bounded_listener(const tDNS::Common::record_limits& limits = {})
      : listener(server.endpoint(), &handler, zav::test::quick_connection_timing(), limits) {}
  bool connected() {
    return eventually([&] { return handler.read([&] { return !handler.states.empty(); }); });
  }
  fake_discovery_server server;
  recording_handler handler;
  tDNS::Receiver::listener listener;
};

TEST(listener_bounds, a_list_of_60000_merges_while_every_reader_keeps_its_time_out) {
  bounded_listener bounded;
  ASSERT_TRUE(bounded.connected());
  fake_discovery_server& server = bounded.server;
  tDNS::Receiver::listener& listener = bounded.listener;

  // The readers the exported calls stand on, timed while lists arrive: waits of 100 ms, copies
  // and look-ups by id.
  std::atomic<bool> done{false};
  std::atomic<int64_t> slowest_ms{0};
  std::thread reader([&] {
    uint64_t seen = 0;
    tDNS::Common::listener::endpoint_list list;
    while (!done.load()) {
      const auto start = std::chrono::steady_clock::now();
      seen = listener.wait_for_change(seen, 100);
      listener.get_receivers(list);
      if (!list.empty()) listener.find_receiver(list.front()->id());
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start).count();
      slowest_ms.store(std::max<int64_t>(slowest_ms.load(), took));
    }
  });
  // Once with new names, again with the same names under new ids, again as the same text.
  const std::string first = receiver_list(1, 60000);
  const std::string second = receiver_list(2, 60000);
  for (const std::string* text : {&first, &second, &second}) server.send_text(*text);
  EXPECT_EQ(listener.wait_for_change(2, 120000), 3u);
  done.store(true);
  reader.join();
  // A merge that searched the list for every record held the readers for many seconds.
  EXPECT_LT(slowest_ms.load(), 5000);

  tDNS::Common::listener::endpoint_list list;
  listener.get_receivers(list);
  ASSERT_EQ(list.size(), 60000u);
  EXPECT_EQ(list.front()->name(), "R0");
  EXPECT_EQ(list.back()->name(), "R59999");
  for (const auto& record : list) ASSERT_EQ(listener.find_receiver(record->id()), record);
}

TEST(listener_bounds, records_past_the_caps_are_refused_and_the_listed_ones_stay) {
  tDNS::Common::record_limits limits;
  limits.max_records = 3;
  bounded_listener bounded(limits);
  ASSERT_TRUE(bounded.connected());
  fake_discovery_server& server = bounded.server;
  recording_handler& handler = bounded.handler;
  tDNS::Receiver::listener& listener = bounded.listener;
  uint64_t generation = 0;
  auto send = [&](const std::string& text) {
    server.send_text(text);
    ASSERT_EQ(listener.wait_for_change(generation, 10000), generation + 1) << text;
    ++generation;
    ASSERT_TRUE(eventually([&] { return handler.read([&] { return handler.changes.size(); }) == generation; }));
  };
  auto listed = [&] {
    tDNS::Common::listener::endpoint_list list;
    listener.get_receivers(list);
    std::string names;
    for (const auto& r : list) names += r->name();
    return names;
  };
  auto last_ids = [&] { return handler.read([&] { return handler.changes.back().ids; }); };
  const std::string id_d = "2a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
  const std::string id_e = "3a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";

  // A list beyond the cap keeps its first records; the ids reported are the records taken.
  send("<receivers>" + receiver_xml(id_a, "A") + receiver_xml(id_b, "B") +
       receiver_xml(id_c, "C") + receiver_xml(id_d, "D") + "</receivers>");
  EXPECT_EQ(listed(), "ABC");
  EXPECT_EQ(last_ids().size(), 3u);
  // A new record is refused and counts like one that did not read; a replacement fits.
  send(receiver_xml(id_d, "D"));
  EXPECT_EQ(last_ids(), std::vector<tDNS::uuid>{tDNS::uuid{}});
  EXPECT_FALSE(listener.find_receiver(tDNS::uuid_from_string(id_d)));
  send(receiver_xml(id_b, "B", "10.9.9.9"));
  EXPECT_EQ(listed(), "ACB");
  // Under a new id the old id would be held too: old ids of replaced records go first.
  send(receiver_xml(id_e, "A"));
  EXPECT_EQ(listed(), "CBA");
  EXPECT_FALSE(listener.find_receiver(tDNS::uuid_from_string(id_a)));
  EXPECT_TRUE(listener.find_receiver(tDNS::uuid_from_string(id_e)));
  // A removal makes room again.
  send("<remove_receiver><receiver_id>" + id_c + "</receiver_id></remove_receiver>");
  send(receiver_xml(id_d, "D"));
  EXPECT_EQ(listed(), "BAD");

  // The byte cap: a record far larger than the others does not fit where small ones do.
  tDNS::Common::record_limits bytes_only;
  bytes_only.max_bytes = 8192;
  bounded_listener small(bytes_only);
  ASSERT_TRUE(small.connected());
  const std::string big = "<receiver><receiver_id>" + id_a + "</receiver_id><name>Big</name>" +
                          "<metadata>" + std::string(10000, 'm') + "</metadata></receiver>";
  small.server.send_text(big);
  small.server.send_text(receiver_xml(id_b, "B"));
  ASSERT_EQ(small.listener.wait_for_change(1, 10000), 2u);
  tDNS::Common::listener::endpoint_list list;
  small.listener.get_receivers(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->name(), "B");
}

TEST(listener_bounds, endless_new_records_stop_at_the_cap) {
  // Names and ids that never repeat, one record per message, as a hostile server sends them.
  tDNS::Common::record_limits limits;
  limits.max_records = 1000;
  bounded_listener bounded(limits);
  ASSERT_TRUE(bounded.connected());
  tDNS::Receiver::listener& listener = bounded.listener;
  std::string burst;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "N";
    name += std::to_string(i);
    burst += *tDNS::Details::encode_message(receiver_xml(numbered_id(1, i), name));
    burst += '\0';
    // Every third record reuses the last name under a new id: its old id is held too.
    if (i % 3 == 0) {
      burst += *tDNS::Details::encode_message(receiver_xml(numbered_id(2, i), name));
      burst += '\0';
    }
  }
  bounded.server.send_bytes(burst);
  EXPECT_EQ(listener.wait_for_change(3999, 60000), 4000u);
  tDNS::Common::listener::endpoint_list list;
  listener.get_receivers(list);
  EXPECT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.back()->name(), "N999");
  tDNS::Common::listener::endpoint_index index;
  listener.get_receiver_index(index);
  EXPECT_LE(index.size(), 1000u);
}

}  // namespace
