// The exported listener families against a fake discovery server on loopback: creation, the
// receivers and senders arrays, waits, subscriptions, "connect" requests, events, losing the
// server, and a relay between a listener and an advertiser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/listener_instance.h"
#include "support/discovery_relay.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"
#include "tdns/monitor_request.h"
#include "tdns/probe_client.h"
#include "zav_listener.h"

namespace {

using namespace std::chrono_literals;
namespace tDNS = Processing::ZAV::tDNS;
using zav::test::eventually;
using zav::test::fake_discovery_server;

// Fixed ids let the tests build records and compare the listener's strings exactly; the input id
// differs from id_b only in its first character.
const std::string id_a = "6f1d2c3b-4a59-4e87-9d6c-5b4a39281706";
const std::string id_b = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
const std::string input = "2a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";

// A receiver with one connect command and two monitor properties, one of them automatically
// subscribed.
const std::string full_receiver =
    "<receiver><receiver_id>" + id_a + "</receiver_id><name>Full</name>"
    "<type>audio|video|metadata</type><input_id>" + input + "</input_id>"
    "<input_name>Desk</input_name><address>10.1.2.3</address><port>0</port><capabilities>"
    "<control_capabilities><command name=\"connect\"><arg type=\"string\" name=\"source-name\"/>"
    "</command></control_capabilities><monitor_capabilities>"
    "<property name=\"connection-state\" type=\"string\" autosub=\"false\"/>"
    "<property name=\"video-codec\" type=\"string\" autosub=\"true\"/>"
    "</monitor_capabilities></capabilities></receiver>";
// A receiver with an unknown type, no input and no capabilities, used for the empty-array and
// no-connect cases.
const std::string bare_receiver = "<receiver><receiver_id>" + id_b +
                                  "</receiver_id><name>Bare</name><type>unknown</type>"
                                  "<address>::1</address><port>0</port></receiver>";

// The tests build instances through the internal create function so they can pass quick timing,
// then call the exported functions through these casts.
ZAVlib_recv_listener_instance_t as_handle(zav::common::recv_listener_instance* instance) {
  return reinterpret_cast<ZAVlib_recv_listener_instance_t>(instance);
}

ZAVlib_send_listener_instance_t as_handle(zav::common::send_listener_instance* instance) {
  return reinterpret_cast<ZAVlib_send_listener_instance_t>(instance);
}

std::string at(const fake_discovery_server& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

// Short connection timing lets reconnection and connect waits finish quickly in tests.
std::unique_ptr<zav::common::send_listener_instance> send_listener_of(
    const fake_discovery_server& server) {
  const std::string url = at(server);
  const ZAVlib_send_listener_create_t settings{url.c_str()};
  return zav::common::send_listener_instance_create(&settings, nullptr,
                                                    zav::test::quick_connection_timing());
}

TEST(listener_create, takes_the_first_usable_server) {
  // A list holding only blanks and commas leaves no server, so both families refuse to create.
  const ZAVlib_recv_listener_create_t blank{" , "};
  EXPECT_EQ(ZAVlib_recv_listener_create(&blank), nullptr);
  const ZAVlib_send_listener_create_t send_blank{" , "};
  EXPECT_EQ(ZAVlib_send_listener_create(&send_blank), nullptr);

  // The first entry is unusable because of port 0; the second is taken and gets the default port
  // 5959.
  const ZAVlib_recv_listener_create_t second{"10.0.0.1:0,10.0.0.2"};
  auto instance = zav::common::recv_listener_instance_create(&second, nullptr,
                                                             zav::test::quick_connection_timing());
  ASSERT_TRUE(instance);
  EXPECT_STREQ(ZAVlib_recv_listener_get_server_url(as_handle(instance.get())), "10.0.0.2:5959");
  // No server answers at that address, so the listener is not connected.
  EXPECT_FALSE(ZAVlib_recv_listener_is_connected(as_handle(instance.get())));
  const auto start = std::chrono::steady_clock::now();
  instance.reset();
  // Destruction must not block on the connection attempt still running.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "destroy does not wait to connect";

  // No server list: the configuration's.
  fake_discovery_server server;
  // The configuration here uses one dotted key instead of nested objects.
  const std::string config = "{\"zav.networks.discovery\": \"" + at(server) + "\"}";
  auto configured = zav::common::send_listener_instance_create(nullptr, config.c_str());
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->server_url, at(server));
  EXPECT_TRUE(eventually([&] { return ZAVlib_send_listener_is_connected(as_handle(configured.get())); }));

  // Null handles.
  uint32_t count = 7;
  EXPECT_EQ(ZAVlib_recv_listener_get_receivers(nullptr, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(ZAVlib_recv_listener_send_connect(nullptr, id_a.c_str(), "x"));
  EXPECT_EQ(ZAVlib_send_listener_get_events(nullptr, nullptr, 0), nullptr);
  // Null handles are accepted by free and destroy and do nothing.
  ZAVlib_send_listener_free_events(nullptr, nullptr);
  ZAVlib_recv_listener_destroy(nullptr);
}

class recv_listener_api : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = at(server_);
    const ZAVlib_recv_listener_create_t settings{url.c_str()};
    // Ownership is released so the exported destroy in TearDown frees the instance.
    instance_ = zav::common::recv_listener_instance_create(&settings, nullptr,
                                                           zav::test::quick_connection_timing())
                    .release();
    ASSERT_NE(instance_, nullptr);
    handle_ = as_handle(instance_);
    ASSERT_TRUE(eventually([&] { return ZAVlib_recv_listener_is_connected(handle_); }));
    // Message 0 is the probe; the listener's first real message must be a receivers query.
    ASSERT_TRUE(server_.wait_for_messages(2));
    EXPECT_EQ(server_.messages()[1].decoded, "<query_receivers/>") << "queried once";
  }
  void TearDown() override { ZAVlib_recv_listener_destroy(handle_); }

  // The first message after `from` whose decoded text starts with prefix.
  std::string message_from_listener(size_t from, const std::string& prefix) {
    std::string found;
    eventually([&] {
      const auto messages = server_.non_probe_messages();
      for (size_t i = from; i < messages.size(); ++i) {
        if (messages[i].decoded.rfind(prefix, 0) == 0) found = messages[i].decoded;
      }
      return !found.empty();
    });
    return found;
  }

  // The server is declared before the handle fields, so it is destroyed after TearDown has
  // destroyed the listener.
  fake_discovery_server server_;
  zav::common::recv_listener_instance* instance_ = nullptr;
  ZAVlib_recv_listener_instance_t handle_ = nullptr;
};

TEST_F(recv_listener_api, lists_receivers_with_their_streams_commands_and_texts) {
  uint32_t count = 9;
  EXPECT_EQ(ZAVlib_recv_listener_get_receivers(handle_, &count), nullptr);
  EXPECT_EQ(count, 0u);
  // A zero timeout returns at once, and false when the list has not changed.
  EXPECT_FALSE(ZAVlib_recv_listener_wait_for_receivers(handle_, 0));

  server_.send_text("<receivers>" + full_receiver + bare_receiver + "</receivers>");
  ASSERT_TRUE(ZAVlib_recv_listener_wait_for_receivers(handle_, 10000));
  const ZAVlib_receiver_t* r = ZAVlib_recv_listener_get_receivers(handle_, &count);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(r[0].uuid, id_a.c_str());
  EXPECT_STREQ(r[0].name, "Full");
  EXPECT_STREQ(r[0].input_uuid, input.c_str());
  EXPECT_STREQ(r[0].input_name, "Desk");
  EXPECT_STREQ(r[0].address, "10.1.2.3");
  ASSERT_EQ(r[0].num_streams, 3);
  // Three stream entries followed by a zero terminator, so the array is read one past num_streams.
  EXPECT_EQ(std::vector<int>(r[0].streams, r[0].streams + 4), (std::vector<int>{1, 2, 3, 0}));
  ASSERT_EQ(r[0].num_commands, 1);
  EXPECT_EQ(std::vector<int>(r[0].commands, r[0].commands + 2), (std::vector<int>{1, 0}));
  EXPECT_FALSE(r[0].events_subscribed);
  // A missing input gives the all-zero uuid text and an empty name, not null pointers.
  EXPECT_STREQ(r[1].input_uuid, "00000000-0000-0000-0000-000000000000");
  EXPECT_STREQ(r[1].input_name, "");
  EXPECT_STREQ(r[1].address, "::1");
  EXPECT_EQ(r[1].num_streams, 0);
  // An empty stream or command array still holds its terminator.
  EXPECT_EQ(r[1].streams[0], ZAVlib_receiver_type_none);
  EXPECT_EQ(r[1].num_commands, 0);
  EXPECT_EQ(r[1].commands[0], ZAVlib_receiver_command_none);
  const ZAVlib_receiver_t zero{};
  // The array holds one record more than count, and that last record is zeroed so callers can stop
  // on it.
  EXPECT_EQ(std::memcmp(&r[2], &zero, sizeof zero), 0) << "the last record is all zero";

  // The next wait is true only after the list changes again.
  EXPECT_FALSE(ZAVlib_recv_listener_wait_for_receivers(handle_, 100));
  server_.send_text("<remove_receiver><receiver_id>" + id_b + "</receiver_id></remove_receiver>");
  EXPECT_TRUE(ZAVlib_recv_listener_wait_for_receivers(handle_, 10000));
  // The count pointer may be null.
  r = ZAVlib_recv_listener_get_receivers(handle_, nullptr);
  ASSERT_NE(r, nullptr);
  // Only one receiver remains, so index 1 is now the zeroed terminator.
  EXPECT_EQ(r[1].uuid, nullptr);
}

TEST_F(recv_listener_api, subscriptions_and_connect_requests_go_to_the_server) {
  server_.send_text("<receivers>" + full_receiver + bare_receiver + "</receivers>");
  ASSERT_TRUE(ZAVlib_recv_listener_wait_for_receivers(handle_, 10000));
  // Later lookups skip everything sent before this point.
  const size_t before = server_.non_probe_messages().size();

  ZAVlib_recv_listener_subscribe_events(handle_, id_a.c_str());
  const std::string request = message_from_listener(before, "<monitor_request");
  // The reader takes a mutable buffer, so it parses a copy rather than the kept string.
  std::string copy = request;
  const auto read = tDNS::Common::Monitor::read_monitor_request(copy.data());
  EXPECT_EQ(read.kind, tDNS::endpoint_kind_receiver);
  EXPECT_FALSE(read.unsubscribe);
  EXPECT_EQ(tDNS::uuid_to_string(read.id), id_a);
  // The request asks for every monitor property of the receiver, whether or not it subscribes
  // automatically.
  EXPECT_EQ(read.property_names, (std::vector<std::string>{"connection-state", "video-codec"}));

  // No monitor capabilities: nothing is sent, yet the receiver counts as subscribed.
  ZAVlib_recv_listener_subscribe_events(handle_, id_b.c_str());
  // An id that does not parse is ignored without error.
  ZAVlib_recv_listener_subscribe_events(handle_, "not-an-id");
  const ZAVlib_receiver_t* r = ZAVlib_recv_listener_get_receivers(handle_, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r[0].events_subscribed);
  EXPECT_TRUE(r[1].events_subscribed);
  ZAVlib_recv_listener_unsubscribe_events(handle_, id_a.c_str());
  r = ZAVlib_recv_listener_get_receivers(handle_, nullptr);
  EXPECT_FALSE(r[0].events_subscribed);

  // A null source name is accepted and sent as the argument without a value.
  EXPECT_TRUE(ZAVlib_recv_listener_send_connect(handle_, id_a.c_str(), nullptr));
  const std::string control = message_from_listener(before, "<control_receiver>");
  EXPECT_NE(control.find("<receiver_id>" + id_a + "</receiver_id>"), std::string::npos);
  EXPECT_NE(control.find("<command name=\"connect\"><arg name=\"source-name\" type=\"string\"/>"),
            std::string::npos)
      << control;
  // Refused for a receiver lacking the connect command, an id not in the list, unreadable text or
  // null.
  EXPECT_FALSE(ZAVlib_recv_listener_send_connect(handle_, id_b.c_str(), "X")) << "no connect";
  EXPECT_FALSE(ZAVlib_recv_listener_send_connect(handle_, input.c_str(), "X")) << "not listed";
  EXPECT_FALSE(ZAVlib_recv_listener_send_connect(handle_, "junk", "X"));
  EXPECT_FALSE(ZAVlib_recv_listener_send_connect(handle_, nullptr, "X"));
}

TEST_F(recv_listener_api, events_are_handed_out_until_freed) {
  uint32_t count = 5;
  // With no events and a zero timeout the call returns null at once and sets count to 0.
  EXPECT_EQ(ZAVlib_recv_listener_get_events(handle_, &count, 0), nullptr);
  EXPECT_EQ(count, 0u);
  const std::string events = "<monitor_events><events_type>receiver</events_type>"
                             "<listener id=\"" + server_.listener_id() + "\"><receiver id=\"" +
                             id_a + "\"><property name=\"connection-state\" value=\"on\"/>"
                             "<property name=\"video-codec\" value=\"kestrel\"/></receiver>"
                             "</listener></monitor_events>";
  // The events come 200 ms late, so get_events must block and wake when they arrive.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    server_.send_text(events);
  });
  const ZAVlib_listener_event_t* first = ZAVlib_recv_listener_get_events(handle_, &count, 10000);
  later.join();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(first[0].uuid, id_a.c_str());
  EXPECT_STREQ(first[0].name, "connection-state");
  EXPECT_STREQ(first[1].value, "kestrel");
  // Events end with a record whose fields are null.
  EXPECT_EQ(first[2].name, nullptr);

  server_.send_text(events);
  const ZAVlib_listener_event_t* second = ZAVlib_recv_listener_get_events(handle_, &count, 10000);
  ASSERT_NE(second, nullptr);
  server_.send_text(events);
  // This third array is never freed here and stays out until the handle is destroyed.
  ASSERT_NE(ZAVlib_recv_listener_get_events(handle_, &count, 10000), nullptr);

  // Foreign arrays and second frees are ignored; what is still out goes with the handle.
  const ZAVlib_listener_event_t foreign[3] = {};
  // The zeroed foreign array was never handed out, so freeing it does nothing; nor does freeing
  // first a second time.
  ZAVlib_recv_listener_free_events(handle_, foreign);
  ZAVlib_recv_listener_free_events(handle_, first);
  ZAVlib_recv_listener_free_events(handle_, first);
  EXPECT_STREQ(second[0].uuid, id_a.c_str()) << "other arrays stay valid";
  server_.send_text("<receivers>" + full_receiver + "</receivers>");
  ASSERT_TRUE(ZAVlib_recv_listener_wait_for_receivers(handle_, 10000));
  EXPECT_NE(ZAVlib_recv_listener_get_receivers(handle_, nullptr), nullptr);
}

TEST_F(recv_listener_api, a_lost_server_ends_subscriptions_and_events_until_it_is_back) {
  server_.send_text("<receivers>" + full_receiver + "</receivers>");
  ASSERT_TRUE(ZAVlib_recv_listener_wait_for_receivers(handle_, 10000));
  ZAVlib_recv_listener_subscribe_events(handle_, id_a.c_str());
  // Queued even though the listener id here is only "x".
  server_.send_text("<monitor_events><listener id=\"x\"><receiver id=\"" + id_a +
                    "\"><property name=\"a\" value=\"1\"/></receiver></listener></monitor_events>");
  // Messages are handled in order: once the next list change shows, the event is queued.
  server_.send_text(bare_receiver);
  ASSERT_TRUE(ZAVlib_recv_listener_wait_for_receivers(handle_, 10000));
  const size_t connections = server_.connections_accepted();
  server_.drop_connections();
  // Waits until the listener has opened a new connection.
  ASSERT_TRUE(server_.wait_for_connections(connections + 1));
  ASSERT_TRUE(eventually([&] { return ZAVlib_recv_listener_is_connected(handle_); }))
      << "connected again once the reconnection stands";
  // Events queued before the drop were discarded.
  EXPECT_EQ(ZAVlib_recv_listener_get_events(handle_, nullptr, 0), nullptr) << "queue emptied";
  const ZAVlib_receiver_t* r = ZAVlib_recv_listener_get_receivers(handle_, nullptr);
  ASSERT_NE(r, nullptr) << "the list is kept";
  // The list survives the drop, but the subscription flag is cleared.
  EXPECT_FALSE(r[0].events_subscribed);
}

TEST(send_listener_api, lists_senders_with_groups_and_port) {
  fake_discovery_server server;
  auto instance = send_listener_of(server);
  ASSERT_TRUE(instance);
  const auto handle = as_handle(instance.get());
  ASSERT_TRUE(eventually([&] { return ZAVlib_send_listener_is_connected(handle); }));
  // The first source carries escaped metadata and two groups; the second has neither.
  server.send_text("<sources><source><source_id>" + id_a + "</source_id><name>M (cam)</name>"
                   "<metadata>&lt;m/&gt;</metadata><address>10.1.2.3</address><port>5961</port>"
                   "<groups><group>one</group><group>two</group></groups></source>"
                   "<source><source_id>" + id_b + "</source_id><name>N (cam)</name>"
                   "<address>10.1.2.4</address><port>5962</port></source></sources>");
  ASSERT_TRUE(ZAVlib_send_listener_wait_for_senders(handle, 10000));
  uint32_t count = 0;
  const ZAVlib_sender_t* s = ZAVlib_send_listener_get_senders(handle, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(s[0].uuid, id_a.c_str());
  EXPECT_STREQ(s[0].name, "M (cam)");
  // The metadata comes back with its entities decoded.
  EXPECT_STREQ(s[0].metadata, "<m/>");
  EXPECT_STREQ(s[0].address, "10.1.2.3");
  EXPECT_EQ(s[0].port, 5961);
  ASSERT_EQ(s[0].num_groups, 2);
  EXPECT_STREQ(s[0].groups[0], "one");
  EXPECT_STREQ(s[0].groups[1], "two");
  // Groups end with a null pointer; a source without groups gets only that terminator, and missing
  // metadata reads as an empty string.
  EXPECT_EQ(s[0].groups[2], nullptr);
  EXPECT_EQ(s[1].num_groups, 0);
  EXPECT_EQ(s[1].groups[0], nullptr);
  EXPECT_STREQ(s[1].metadata, "");
  EXPECT_EQ(s[2].name, nullptr);
  // No further change, so the wait times out and returns false.
  EXPECT_FALSE(ZAVlib_send_listener_wait_for_senders(handle, 100));
}

// A source advertiser (the tests' probe client) and a send listener meet through the relay.
TEST(send_listener_api, follows_an_advertised_source_through_a_relay) {
  fake_discovery_server server;
  zav::test::discovery_relay relay(server);
  zav::test::probe_client advertiser(server.endpoint(), false);
  // The probe client must be compatible before it may publish its source.
  advertiser.client_async_connect();
  ASSERT_TRUE(eventually([&] { return advertiser.is_compatible(); }));
  advertiser.send_message(
      "<source><source_id>" + id_a + "</source_id><name>R (cam)</name><address>127.0.0.1"
      "</address><port>5961</port><capabilities><monitor_capabilities><property name=\"fps\" "
      "type=\"int\" autosub=\"false\"/></monitor_capabilities></capabilities></source>");
  // The relay holds the source record before any listener exists.
  ASSERT_TRUE(eventually([&] { return relay.records(false) == 1; }));

  // The listener starts after the source was published, so it can only learn of it from its query.
  auto instance = send_listener_of(server);
  ASSERT_TRUE(instance);
  const auto handle = as_handle(instance.get());
  ASSERT_TRUE(ZAVlib_send_listener_wait_for_senders(handle, 10000)) << "listed from the query";
  uint32_t count = 0;
  const ZAVlib_sender_t* s = ZAVlib_send_listener_get_senders(handle, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(s[0].name, "R (cam)");

  ZAVlib_send_listener_subscribe_events(handle, id_a.c_str());
  std::string request;
  // The subscription travels through the relay to the probe client; the last monitor request seen
  // is kept.
  ASSERT_TRUE(eventually([&] {
    for (const auto& text : advertiser.received()) {
      if (text.rfind("<monitor_request", 0) == 0) request = text;
    }
    return !request.empty();
  }));
  auto read = tDNS::Common::Monitor::read_monitor_request(request.data());
  // The listener id is filled in by the server, not by the listener.
  EXPECT_EQ(read.listener_id, server.listener_id()) << "the server names the listener";

  // Events addressed to that listener id come back to the send listener as one property event.
  advertiser.send_message("<monitor_events><events_type>source</events_type><listener id=\"" +
                          read.listener_id + "\"><source id=\"" + id_a +
                          "\"><property name=\"fps\" value=\"50\"/></source></listener>"
                          "</monitor_events>");
  const ZAVlib_listener_event_t* events = ZAVlib_send_listener_get_events(handle, &count, 10000);
  ASSERT_NE(events, nullptr);
  EXPECT_STREQ(events[0].value, "50");

  // The advertiser goes: its source leaves the list.
  advertiser.disconnect();
  ASSERT_TRUE(ZAVlib_send_listener_wait_for_senders(handle, 10000));
  EXPECT_EQ(ZAVlib_send_listener_get_senders(handle, &count), nullptr);
  EXPECT_EQ(count, 0u);
}

}  // namespace
