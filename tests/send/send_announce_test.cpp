// How a send handle makes itself known: with discovery servers configured, one announcer per
// distinct server and no mDNS publication; the connection-state queries of the handle.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "receiver_peer.h"
#include "send/send_context.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"
#include "support/test_env.h"
#include "tdns/endpoint_details.h"

namespace {

using namespace std::chrono_literals;
using zav::test::fake_discovery_server;

// Destroys through the context's own destroy, so a handle goes down even when an assertion ends a
// test early.
struct handle_deleter {
  void operator()(zavlib_send_context* c) const { zavlib_send_context::destroy(c); }
};
using handle_ptr = std::unique_ptr<zavlib_send_context, handle_deleter>;

class send_announce : public ::testing::Test {
 protected:
  // Every handle has the groups "red,blue". An empty json passes null, so the default
  // configuration is used.
  handle_ptr create(const char* name, const std::string& json = "") {
    ZAVlib_send_create_t settings{name, "red,blue", true, true};
    return handle_ptr(zavlib_send_context::create(&settings, json.empty() ? nullptr : json.c_str(),
                                                  false));
  }

  // temp is built first, then TMPDIR points at it for the test's lifetime, so anything placed in
  // the temporary directory stays inside this test's own directory.
  zav::test::scoped_temp_dir temp;
  zav::test::scoped_env tmpdir{"TMPDIR", temp.path()};
};

TEST_F(send_announce, each_distinct_discovery_server_gets_the_source_once_and_no_withdrawal) {
  fake_discovery_server first, second;
  const std::string one = "127.0.0.1:" + std::to_string(first.port());
  const std::string two = "127.0.0.1:" + std::to_string(second.port());
  // The discovery list names one twice; that duplicate is dropped, leaving two announcers.
  handle_ptr h = create("announced", R"({"zav.machinename": "studio", "zav.send.metadata": "<m/>",)"
                                     R"( "zav.networks.discovery": ")" +
                                         two + "," + one + "," + one + R"("})");
  ASSERT_TRUE(h);
  EXPECT_EQ(nullptr, h->get_sender()->mdns_publisher()) << "discovery servers replace mDNS";
  EXPECT_EQ(2u, h->get_sender()->announcer_count());

  // The name is the machine name in capitals followed by the handle name in parentheses. The
  // address is "any", and the groups and metadata come from the settings and the JSON.
  Processing::ZAV::tDNS::Source::source_details expected;
  expected.set_name("STUDIO (announced)");
  expected.set_address(asio::ip::address_v4::any());
  expected.set_port(h->get_port());
  expected.groups() = {"red", "blue"};
  expected.set_metadata("<m/>");
  for (fake_discovery_server* server : {&first, &second}) {
    ASSERT_TRUE(server->wait_for_messages(1));
  }
  std::this_thread::sleep_for(300ms);  // nothing more comes
  for (fake_discovery_server* server : {&first, &second}) {
    EXPECT_EQ(1u, server->connections_accepted());
    const auto messages = server->messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(expected.to_xml(), messages[0].raw) << "unencoded, and no probe before it";
  }

  // Destruction closes each server connection without sending a removal message.
  h.reset();
  for (fake_discovery_server* server : {&first, &second}) {
    EXPECT_TRUE(server->wait_for_open_connections(0));
    EXPECT_EQ(1u, server->messages().size()) << "no <remove_source>";
  }
}

// ---------------------------------------------------------------------------------------------
// connection-state queries

TEST_F(send_announce, connection_state_waits_for_a_change_and_reports_counts_and_tally) {
  handle_ptr h = create("state");
  ASSERT_TRUE(h);
  send_connection_state_t state;
  EXPECT_TRUE(h->get_connection_state(&state, 0)) << "a new record has not seen the counter";
  EXPECT_FALSE(h->get_connection_state(&state, 0)) << "timeout 0 does not wait";
  EXPECT_EQ(0, state.connections);

  std::unique_ptr<zav::test::receiver_peer> peer;
  // The peer connects 50 ms later, while the wait below, bounded at 1000 ms, is already blocked;
  // that connection is the change that wakes it.
  std::thread connect([&] {
    std::this_thread::sleep_for(50ms);
    peer = std::make_unique<zav::test::receiver_peer>(h->get_port());
  });
  EXPECT_TRUE(h->get_connection_state(&state, 1000));
  connect.join();
  // The count can lag behind the wake-up, so it is polled until it reads 1.
  EXPECT_TRUE(zav::test::eventually([&] {
    h->get_connection_state(&state, 0);
    return state.connections == 1;
  }));
  ASSERT_TRUE(peer->send_metadata("<zav_tally on_program=\"true\" on_preview=\"false\"/>"));
  EXPECT_TRUE(zav::test::eventually([&] {
    h->get_connection_state(&state, 100);
    return state.on_program;
  }));
  EXPECT_FALSE(state.on_preview);

  // The summary keeps a counter of its own: get_tally's reading does not take its change away.
  ZAVlib_tally_t tally;
  h->get_tally(&tally, 0);
  bool proxy = true, full = true, audio = true;
  // The wait has no bound but returns at once, since the summary has a change it has not yet seen.
  // Running it asynchronously turns a hang into a failure after 10 s.
  auto summary = std::async(std::launch::async, [&] {
    return h->get_connection_state_summary(&proxy, &full, &audio, 0xFFFFFFFFu);
  });
  ASSERT_EQ(std::future_status::ready, summary.wait_for(10s));
  EXPECT_EQ(1, summary.get());
  EXPECT_FALSE(proxy || full || audio) << "the receiver asked for no stream";
  // Null outputs are allowed; the connection count is still returned.
  EXPECT_EQ(1, h->get_connection_state_summary(nullptr, nullptr, nullptr, 0));
}

TEST_F(send_announce, a_null_record_wakes_every_waiter) {
  handle_ptr h = create("wake");
  ASSERT_TRUE(h);
  send_connection_state_t state;
  // Both counters are read up front, so the two waiters below have nothing pending and block.
  h->get_connection_state(&state, 0);
  h->get_connection_state_summary(nullptr, nullptr, nullptr, 0);
  auto waiter = std::async(std::launch::async, [&] {
    // The waiter works on a copy of the record that has already seen the counter.
    send_connection_state_t mine = state;
    return h->get_connection_state(&mine, 0xFFFFFFFFu);
  });
  auto summary = std::async(std::launch::async, [&] {
    return h->get_connection_state_summary(nullptr, nullptr, nullptr, 0xFFFFFFFFu);
  });
  std::this_thread::sleep_for(100ms);
  // A null record wakes both waiters and returns true. The summary then reports its count, which
  // is 0 because nothing is connected.
  EXPECT_TRUE(h->get_connection_state(nullptr, 0));
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(10s));
  EXPECT_TRUE(waiter.get());
  ASSERT_EQ(std::future_status::ready, summary.wait_for(10s));
  EXPECT_EQ(0, summary.get());
}

}  // namespace
