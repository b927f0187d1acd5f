// The receive and send advertisers against the tests' discovery server: which servers they use,
// the records they publish for real handles, "connect" requests, the add and delete rules, and
// what they send on destruction and after a dropped connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/advertiser_api.h"
#include "common/advertiser_endpoints.h"
#include "common/monitor.h"
#include "common/receiver_advertiser.h"
#include "common/sender_advertiser.h"
#include "recv/receiver_wrapper.h"
#include "send/send_context.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"
#include "support/test_env.h"
#include "core/address_text.h"
#include "tdns/control_request.h"
#include "tdns/endpoint_xml.h"
#include "zav.h"

namespace {

namespace tDNS = Processing::ZAV::tDNS;
using namespace std::chrono_literals;
using zav::test::fake_discovery_server;

// A receive handle as the advertiser sees it, recording the connects it is asked for.
class fake_receiver final : public zav::common::receiver::i_advertisable {
 public:
  // The name pointer is stored as given, not copied, so whatever a caller passes must outlive the
  // fake; the default is a string literal and lasts for the whole run.
  explicit fake_receiver(const char* name = "HOST (fake)") : name_(name) {}
  const char* get_name() override { return name_; }
  zav::common::receiver::monitor* get_monitor() override { return &monitor_; }
  // Every stream is reported enabled, whatever the test asked the advertiser for, so a fake never
  // limits what its record can list.
  void get_enabled_streams(bool* video, bool* audio, bool* metadata) override {
    *video = *audio = *metadata = true;
  }
  // Null arguments become nullopt rather than empty strings, so the connect test can tell a null
  // source name from an empty one; the lock is needed because the advertiser calls this from its
  // own threads while the test reads the list.
  void connect_by_name(const char* name, const char* url) override {
    std::lock_guard lock(mutex_);
    connects_.emplace_back(name ? std::optional<std::string>(name) : std::nullopt,
                           url ? std::optional<std::string>(url) : std::nullopt);
  }
  using connect_call = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // Returns a copy taken under the lock, so callers can scan it while further connects keep
  // arriving.
  std::vector<connect_call> connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }

 private:
  const char* name_;
  // Each fake owns its monitor; the monitoring tests read has_advertisers on it to see which
  // advertiser holds the claim.
  zav::common::receiver::monitor monitor_;
  std::mutex mutex_;
  std::vector<connect_call> connects_;
};

// Per-server advertisers that reconnect within 100 ms.
std::vector<std::unique_ptr<tDNS::Receiver::advertiser>> quick_receiver_servers(
    const fake_discovery_server& server) {
  // Timing stays at its defaults except the reconnect delay, so a dropped connection is retried
  // after 100 ms instead of waiting out the normal delay.
  tDNS::Common::advertiser_timing timing;
  timing.connection.client.reconnect_delay = 100ms;
  std::vector<std::unique_ptr<tDNS::Receiver::advertiser>> servers;
  // One advertiser for the one fake server, which is the list shape the receiver advertiser
  // constructor takes in the drop test.
  servers.push_back(std::make_unique<tDNS::Receiver::advertiser>(server.endpoint(), timing));
  return servers;
}

// The decoded messages that are not probes, once at least `count` arrived.
std::vector<std::string> texts(fake_discovery_server& server, size_t count) {
  // On timeout the expectation fails with the counts, but the function still returns whatever
  // arrived; callers index with at(), which throws out_of_range when too few came and so fails the
  // test there.
  EXPECT_TRUE(zav::test::eventually([&] { return server.non_probe_messages().size() >= count; }))
      << "got " << server.non_probe_messages().size() << " of " << count;
  std::vector<std::string> out;
  // Every non-probe message since the server started is returned, not only the last count, so
  // indices run across the whole exchange: texts(server, 2).at(1) is the second message overall.
  for (const auto& m : server.non_probe_messages()) out.push_back(m.decoded);
  return out;
}

// Parses one published receiver record; callers check for null only where a test needs the record
// to be readable before using it.
std::shared_ptr<tDNS::Receiver::receiver_details> receiver_record(const std::string& text) {
  return tDNS::Receiver::read_receiver(text, false);
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The next search starts one past the last hit, so overlapping matches count: "aa" in "aaa"
  // gives 2.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Duplicates collapse, a bare host gets port 5959, spaces around items are dropped, and the result
// comes back sorted with IPv4 before IPv6 rather than in list order.
TEST(advertiser_servers, the_list_gives_distinct_usable_endpoints_in_order) {
  struct row {
    const char* list;
    std::vector<std::string> expected;
  };
  // The third row lists "::1:7000" first yet expects "[::1]:7000" last; the fourth drops an
  // any-address, port 0 and an unresolvable name, leaving nothing.
  const std::vector<row> rows = {
      {"127.0.0.1:7000,127.0.0.1:7000", {"127.0.0.1:7000"}},
      {"127.0.0.1", {"127.0.0.1:5959"}},
      {"::1:7000, 127.0.0.2:7000,127.0.0.1:7001,127.0.0.1:7000",
       {"127.0.0.1:7000", "127.0.0.1:7001", "127.0.0.2:7000", "[::1]:7000"}},
      {"0.0.0.0:7000,127.0.0.1:0,no-such-host.invalid", {}},
      {",,", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.list);
    std::vector<std::string> got;
    for (const auto& e : zav::common::advertiser_server_endpoints(r.list, nullptr))
      got.push_back(tDNS::endpoint_to_string(e));
    EXPECT_EQ(r.expected, got);
  }
  // An empty list reads the configuration; a given one ignores it.
  const char* json = R"({"zav": {"networks": {"discovery": "127.0.0.3:7100"}}})";
  // With an empty list the configuration's discovery entry supplies the single endpoint.
  EXPECT_EQ(1u, zav::common::advertiser_server_endpoints("", json).size());
  EXPECT_EQ("127.0.0.1:5959",
            tDNS::endpoint_to_string(
                *zav::common::advertiser_server_endpoints("127.0.0.1", json).begin()));
  // Both create functions return null when the list yields no usable endpoint, instead of an
  // advertiser with nothing to connect to.
  EXPECT_EQ(nullptr, zav::common::receiver::advertiser::create("0.0.0.0", nullptr));
  EXPECT_EQ(nullptr, zav::common::sender::advertiser::create("127.0.0.1:0", nullptr));
}

TEST(receive_advertiser, a_server_named_twice_gets_one_connection_and_a_full_record) {
  zav::test::scoped_temp_dir dir;
  // The real receive and send handles run with TMPDIR pointed at a per-test directory for as long
  // as this scope lasts.
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  fake_discovery_server server;
  // The same endpoint is named twice; the advertiser must open only one connection to it.
  const std::string url = "127.0.0.1:" + std::to_string(server.port()) + ",127.0.0.1:" +
                          std::to_string(server.port());
  const ZAVlib_recv_advertiser_create_t settings = {url.c_str()};
  ZAVlib_recv_advertiser_instance_t advertiser = ZAVlib_recv_advertiser_create(&settings);
  ASSERT_NE(nullptr, advertiser);
  const ZAVlib_recv_create_v3_t recv_settings = {{nullptr, nullptr}, 100, 100, true, "adv"};
  ZAVlib_recv_instance_t receiver = ZAVlib_recv_create_v3(&recv_settings);
  ASSERT_NE(nullptr, receiver);
  EXPECT_TRUE(ZAVlib_recv_advertiser_add_receiver(advertiser, receiver, true, true, "Input 1"));
  // A handle already added is refused even with different flags; null advertiser or null receiver
  // handles are refused too.
  EXPECT_FALSE(ZAVlib_recv_advertiser_add_receiver(advertiser, receiver, true, false, "Input 1"));
  EXPECT_FALSE(ZAVlib_recv_advertiser_add_receiver(nullptr, receiver, true, true, nullptr));
  EXPECT_FALSE(ZAVlib_recv_advertiser_add_receiver(advertiser, nullptr, true, true, nullptr));

  const std::string record = texts(server, 1).at(0);
  EXPECT_EQ(1u, server.connections_accepted());
  // Exactly one probe was sent, and its raw text announces a receiver advertiser.
  EXPECT_EQ(1u, server.probes());
  EXPECT_NE(std::string::npos, server.messages().at(0).raw.find("<receiver/><advertiser/>"));
  EXPECT_NE(std::string::npos, record.find("<type>audio|video|metadata</type>")) << record;
  EXPECT_NE(std::string::npos, record.find("<input_name>Input 1</input_name>"));
  EXPECT_NE(std::string::npos,
            record.find(R"(<command name="connect"><arg type="string" name="source-name"/>)"));
  // The record lists 19 monitor properties and none of them is subscribed automatically.
  EXPECT_EQ(19u, count_of(record, R"(autosub="false")"));
  EXPECT_EQ(0u, count_of(record, R"(autosub="true")"));
  const auto details = receiver_record(record);
  ASSERT_NE(nullptr, details);
  EXPECT_TRUE(tDNS::uuid_is_valid_v4(details->id()));
  EXPECT_TRUE(tDNS::uuid_is_valid_v4(details->input_id()));

  // Destroying the advertiser withdraws the receiver before the connection closes.
  ZAVlib_recv_advertiser_destroy(advertiser);
  // After destroy, the message following the record withdraws it by the id taken from the record.
  const auto after = texts(server, 2);
  EXPECT_EQ("<remove_receiver><receiver_id>" + tDNS::uuid_to_string(details->id()) +
                "</receiver_id></remove_receiver>",
            after.at(1));
  // The receive handle's monitor is free for another advertiser again.
  EXPECT_FALSE(reinterpret_cast<zav::reference::recv::receiver_wrapper*>(receiver)
                   ->get_monitor()
                   ->has_advertisers());
  // The receive handle is destroyed only after the advertiser that published it.
  ZAVlib_recv_destroy(receiver);
}

TEST(send_advertiser, a_send_handle_is_published_with_its_port_and_26_properties) {
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  fake_discovery_server server;
  const std::string url = "127.0.0.1:" + std::to_string(server.port());
  const ZAVlib_send_advertiser_create_t settings = {url.c_str()};
  ZAVlib_send_advertiser_instance_t advertiser = ZAVlib_send_advertiser_create(&settings);
  ASSERT_NE(nullptr, advertiser);
  const ZAVlib_send_create_t send_settings = {"advertised", nullptr, false, false};
  ZAVlib_send_instance_t sender = ZAVlib_send_create(&send_settings);
  ASSERT_NE(nullptr, sender);
  // A second add of the same send handle is refused.
  EXPECT_TRUE(ZAVlib_send_advertiser_add_sender(advertiser, sender, true));
  EXPECT_FALSE(ZAVlib_send_advertiser_add_sender(advertiser, sender, true));

  const std::string record = texts(server, 1).at(0);
  const auto details = tDNS::Source::read_source(record, false);
  ASSERT_NE(nullptr, details);
  EXPECT_EQ(ZAVlib_send_get_source_name(sender)->name, details->name());
  // The published port is the one the send context actually uses.
  EXPECT_EQ(reinterpret_cast<zavlib_send_context*>(sender)->get_port(), details->port());
  // A send handle publishes 26 monitor properties and no control commands.
  EXPECT_EQ(26u, details->monitor_capabilities().size());
  EXPECT_TRUE(details->control_capabilities().empty());

  // Delete succeeds once and sends remove_source; a second delete of the same handle returns
  // false.
  EXPECT_TRUE(ZAVlib_send_advertiser_del_sender(advertiser, sender));
  EXPECT_FALSE(ZAVlib_send_advertiser_del_sender(advertiser, sender));
  EXPECT_EQ("<remove_source><source_id>" + tDNS::uuid_to_string(details->id()) +
                "</source_id></remove_source>",
            texts(server, 2).at(1));
  // The advertiser is destroyed before the send handle it advertised.
  ZAVlib_send_advertiser_destroy(advertiser);
  ZAVlib_send_destroy(sender);
}

TEST(receive_advertiser, input_names_that_differ_in_case_share_an_input_id) {
  fake_discovery_server server;
  zav::common::receiver::advertiser advertiser(server.endpoint());
  fake_receiver a, b, c, d;
  EXPECT_TRUE(advertiser.add_receiver(&a, false, false, "Camera"));
  EXPECT_TRUE(advertiser.add_receiver(&b, false, false, "CAMERA"));
  EXPECT_TRUE(advertiser.add_receiver(&c, false, false, nullptr));
  EXPECT_TRUE(advertiser.add_receiver(&d, false, false, nullptr));
  std::vector<tDNS::uuid> inputs;
  // Relies on the records arriving in the order the fakes were added.
  for (const std::string& text : texts(server, 4)) inputs.push_back(receiver_record(text)->input_id());
  EXPECT_EQ(inputs[0], inputs[1]);
  // Two nameless inputs each get their own input id, and neither matches the named one.
  EXPECT_NE(inputs[2], inputs[3]);
  EXPECT_NE(inputs[0], inputs[2]);
  // Deleted and added again under another spelling: still the same input.
  EXPECT_TRUE(advertiser.del_receiver(&a));
  EXPECT_FALSE(advertiser.del_receiver(&a));
  EXPECT_TRUE(advertiser.add_receiver(&a, false, false, "camera"));
  // Index 4 is the removal of a, so index 5 is its new record, which reuses the input id that
  // "Camera" received.
  EXPECT_EQ(inputs[0], receiver_record(texts(server, 6).at(5))->input_id());
  advertiser.remove_all_receivers();
}

TEST(receive_advertiser, connect_requests_reach_the_receiver_by_exact_command_name) {
  fake_discovery_server server;
  zav::common::receiver::advertiser advertiser(server.endpoint());
  fake_receiver receiver;
  fake_receiver other;
  // Only this receiver is added as controllable, so only it may take connect requests.
  ASSERT_TRUE(advertiser.add_receiver(&receiver, true, false, nullptr));
  ASSERT_TRUE(advertiser.add_receiver(&other, false, false, nullptr));  // not controllable
  const auto records = texts(server, 2);
  const tDNS::uuid id = receiver_record(records[0])->id();
  const tDNS::uuid other_id = receiver_record(records[1])->id();

  // Builds a receiver control request with a single string argument, serialized the way a listener
  // would send it.
  auto request = [](const tDNS::uuid& target, const char* command, const char* argument,
                    const char* value) {
    tDNS::Common::Control::control_request r(tDNS::endpoint_kind_receiver);
    r.id = target;
    r.command = command;
    r.args.push_back({argument, "string", value});
    return tDNS::Common::Control::write_control_request(r);
  };
  using call = fake_receiver::connect_call;
  struct row {
    const char* what;
    std::string text;
    std::optional<call> expected;  // none: nothing happens
  };
  // An empty source name reaches the receiver as a null name; command names match
  // case-sensitively, the argument must be called source-name, and requests for uncontrollable or
  // unknown ids or unreadable text are dropped.
  const std::vector<row> rows = {
      {"a source name", request(id, "connect", "source-name", "X"), call{"X", std::nullopt}},
      {"an empty name", request(id, "connect", "source-name", ""),
       call{std::nullopt, std::nullopt}},
      {"the command in other letter case", request(id, "Connect", "source-name", "Y"), {}},
      {"no source-name argument", request(id, "connect", "source", "Y"), {}},
      {"a receiver without control", request(other_id, "connect", "source-name", "Y"), {}},
      {"an unknown id", request(tDNS::uuid_generate_v4(), "connect", "source-name", "Y"), {}},
      {"unreadable", "<control_receiver><receiver_id>", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Only connects recorded after this point belong to the current row.
    const size_t before = receiver.connects().size();
    server.send_text(r.text);
    // A known request after it marks when the server's messages up to here were handled.
    server.send_text(request(id, "connect", "source-name", "mark"));
    const call mark{"mark", std::nullopt};
    ASSERT_TRUE(zav::test::eventually([&] {
      const auto calls = receiver.connects();
      // The search begins at before so a mark left by an earlier row is not taken for this one.
      return std::find(calls.begin() + long(before), calls.end(), mark) != calls.end();
    }));
    // The pool may run the two requests in either order.
    std::this_thread::sleep_for(100ms);
    auto calls = receiver.connects();
    std::vector<call> added(calls.begin() + long(before), calls.end());
    // The mark's own call is removed so that only the row's effect remains to compare.
    added.erase(std::remove(added.begin(), added.end(), mark), added.end());
    if (r.expected)
      EXPECT_EQ(std::vector<call>{*r.expected}, added);
    else
      EXPECT_TRUE(added.empty());
  }
  // The uncontrollable receiver got nothing, including the row that targeted it directly.
  EXPECT_TRUE(other.connects().empty());
  advertiser.remove_all_receivers();
}

TEST(receive_advertiser, monitoring_goes_through_one_advertiser_at_a_time) {
  fake_discovery_server server;
  zav::common::receiver::advertiser first(server.endpoint());
  zav::common::receiver::advertiser second(server.endpoint());
  fake_receiver receiver;
  EXPECT_TRUE(first.add_receiver(&receiver, false, true, nullptr));
  // Only one advertiser can hold a handle's monitor; the second is refused while the first has it,
  // but may still publish it without monitoring.
  EXPECT_FALSE(second.add_receiver(&receiver, false, true, nullptr));
  EXPECT_TRUE(second.add_receiver(&receiver, false, false, nullptr));
  EXPECT_TRUE(first.del_receiver(&receiver));
  EXPECT_TRUE(second.del_receiver(&receiver));
  // Once the first advertiser has let the handle go, the second can take the monitor.
  EXPECT_TRUE(second.add_receiver(&receiver, false, true, nullptr));
  second.remove_all_receivers();
  first.remove_all_receivers();
}

TEST(receive_advertiser, an_add_refused_for_a_published_handle_gives_its_monitor_claim_back) {
  fake_discovery_server server;
  zav::common::receiver::advertiser first(server.endpoint());
  fake_receiver receiver;
  EXPECT_TRUE(first.add_receiver(&receiver, false, false, nullptr));
  // Refused because this advertiser already publishes the handle; the claim on the monitor that
  // this add asked for must not remain.
  EXPECT_FALSE(first.add_receiver(&receiver, false, true, nullptr));  // published here already
  EXPECT_FALSE(receiver.get_monitor()->has_advertisers());
  zav::common::receiver::advertiser second(server.endpoint());
  EXPECT_TRUE(second.add_receiver(&receiver, false, true, nullptr));
  second.remove_all_receivers();
  // Removing everything from the second advertiser releases its monitor claim again.
  EXPECT_FALSE(receiver.get_monitor()->has_advertisers());
  first.remove_all_receivers();
}

TEST(receive_advertiser, a_dropped_connection_republishes_everything_in_id_order) {
  fake_discovery_server server;
  zav::common::receiver::advertiser advertiser(quick_receiver_servers(server));
  fake_receiver a, b, c;
  // Three receivers are published before the drop, so three records must come back afterwards.
  for (fake_receiver* r : {&a, &b, &c}) ASSERT_TRUE(advertiser.add_receiver(r, false, true, nullptr));
  std::vector<std::string> records = texts(server, 3);
  // The drop must hit the established connection, not one still being opened.
  ASSERT_TRUE(zav::test::eventually([&] { return server.open_connections() == 1; }));
  server.drop_connections();
  const auto all = texts(server, 7);
  // Index 3 is the first message on the new connection; indices 4 to 6 are the republished
  // records.
  EXPECT_EQ("<reconnect/><advertiser/><receiver/>", all.at(3));
  // Sorting the original records by receiver id gives the order the republished ones must follow.
  std::sort(records.begin(), records.end(), [](const std::string& x, const std::string& y) {
    return tDNS::uuid_less(receiver_record(x)->id(), receiver_record(y)->id());
  });
  EXPECT_EQ(records, std::vector<std::string>(all.begin() + 4, all.begin() + 7));
  EXPECT_EQ(2u, server.connections_accepted());
  advertiser.remove_all_receivers();
}

}  // namespace
