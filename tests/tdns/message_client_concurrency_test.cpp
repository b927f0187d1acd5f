/*
 * Drives probe_client against a fake discovery server through the message client's connect, probe
 * and dispatch paths. Each connection opens with an unencoded probe, and every later message
 * travels encoded. Messages queued before the probe wait and then go out in order. Each probe
 * answer ends the connect run as either compatible or failed, with a fixed last_error text. The
 * client's counters track each outcome, and the tests poll them: compatible, failed, lost and
 * reconnected.
 */
#include "tdns/message_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <string>
#include <vector>

#include "probe_client.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"

namespace {

using namespace std::chrono_literals;
using zav::test::eventually;
using zav::test::fake_discovery_server;
using zav::test::probe_client;
using answer = fake_discovery_server::probe_answer;

// Expected last_error when the server stays silent or drops the connection during the probe.
const std::string timeout_text =
    "We weren't able to check for compatibility with the server, probably due to timeout";
// Expected last_error when the server answers in the old protocol or without a listener id.
const std::string incompatible_text =
    "The discovery server we connected to is incompatible with receiver listener";

// The manager's connect run has ended (compatible or failed).
bool settled(probe_client& c) {
  // A run has settled once either counter is above zero; eventually keeps polling the condition.
  return eventually([&] { return c.compatible + c.failed > 0; });
}

TEST(message_client, queued_messages_follow_the_probe_encoded) {
  fake_discovery_server server;
  // With false, the probe is the advertiser query that messages[0] shows.
  probe_client c(server.endpoint(), false);
  c.send_messages({"<first/>", "<second/>"});  // before the probe: they wait
  c.client_async_connect();
  c.client_async_connect();  // a second run while one connects does nothing
  ASSERT_TRUE(settled(c));
  EXPECT_EQ(1, c.compatible);
  EXPECT_TRUE(c.is_compatible());
  c.send_message("<third/>");
  // The probe plus the three queued or sent messages.
  ASSERT_TRUE(server.wait_for_messages(4));
  const auto messages = server.messages();
  EXPECT_EQ("<query/><source/><advertiser/>", messages[0].raw);  // the probe travels unencoded
  EXPECT_TRUE(messages[0].probe);
  EXPECT_EQ("<first/>", messages[1].decoded);
  // Raw and decoded differ, so messages after the probe really are encoded.
  EXPECT_NE(messages[1].raw, messages[1].decoded);
  EXPECT_EQ("<second/>", messages[2].decoded);
  EXPECT_EQ("<third/>", messages[3].decoded);
  // Two connect calls still produced a single probe.
  EXPECT_EQ(1u, server.probes());
  EXPECT_FALSE(c.has_last_error());
  EXPECT_TRUE(c.is_running());

  // Server messages arrive decoded, in order.
  server.send_text("<hello/>");
  server.send_text("<again/>");
  ASSERT_TRUE(eventually([&] { return c.received().size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"<hello/>", "<again/>"}), c.received());
}

TEST(message_client, probe_outcomes) {
  struct row {
    answer server_answer;
    bool listener;
    bool compatible;
    std::string error;
  };
  // Each row gives the probe answer, whether the client probes as a listener, and the expected
  // outcome and error text.
  const row rows[] = {
      {answer::compatible, true, true, ""},
      {answer::silent, false, false, timeout_text},
      {answer::old_protocol, false, false, incompatible_text},
      {answer::no_listener_id, true, false, incompatible_text},
      {answer::drop_connection, false, false, timeout_text},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.server_answer));
    fake_discovery_server server;
    server.set_probe_answer(r.server_answer);
    probe_client c(server.endpoint(), r.listener);
    c.client_async_connect();
    ASSERT_TRUE(settled(c));
    // The connect thread stores its own text right after reporting the failure.
    EXPECT_TRUE(eventually([&] { return c.last_error() == r.error; })) << c.last_error();
    std::this_thread::sleep_for(50ms);  // nothing further is reported
    EXPECT_EQ(r.compatible ? 1 : 0, c.compatible.load());
    EXPECT_EQ(r.compatible ? 0 : 1, c.failed.load());
    EXPECT_EQ(r.compatible, c.has_client());  // a failed run destroys its client
    EXPECT_EQ(r.compatible, c.is_running());
    if (!r.compatible) {
      c.send_message("<dropped/>");
      EXPECT_FALSE(c.send_now("<dropped/>"));
      // After a failure, no connection stays open and nothing but the probe reached the server.
      EXPECT_TRUE(server.wait_for_open_connections(0));
      EXPECT_TRUE(server.non_probe_messages().empty());
    }
  }
}

TEST(message_client, stop_while_waiting_for_the_first_connection) {
  fake_discovery_server server;
  // With the server stopped, the first connection cannot succeed, so the connect run keeps
  // waiting.
  server.stop();
  probe_client c(server.endpoint(), false);
  c.client_async_connect();
  ASSERT_TRUE(eventually([&] { return c.has_client(); }));
  // Stopping while the run waits aborts it: one failure, with the text "Connection was aborted".
  c.stop();
  ASSERT_TRUE(settled(c));
  EXPECT_TRUE(eventually([&] { return c.last_error() == "Connection was aborted"; }))
      << c.last_error();
  EXPECT_EQ(1, c.failed);
  EXPECT_TRUE(c.has_client());  // kept until disconnect
  c.client_async_connect();     // stopped for good
  c.disconnect();
  EXPECT_FALSE(c.has_client());
  // The count is unchanged, so the connect after stop started no new run.
  EXPECT_EQ(1, c.failed);
}

TEST(message_client, a_restart_reconnects_without_a_new_probe) {
  fake_discovery_server server;
  probe_client c(server.endpoint(), false);
  c.client_async_connect();
  ASSERT_TRUE(settled(c));
  ASSERT_EQ(1, c.compatible);
  server.stop();
  // A stopped server makes the client count the lost connection; a restart brings a reconnection.
  ASSERT_TRUE(eventually([&] { return c.lost >= 1; }));
  server.start();
  ASSERT_TRUE(eventually([&] { return c.reconnected == 1; }));
  c.send_message("<back/>");
  ASSERT_TRUE(server.wait_for_messages(2));
  EXPECT_EQ("<back/>", server.messages().back().decoded);
  // The probe count and compatible both stay at one, so reconnecting skips the probe.
  EXPECT_EQ(1u, server.probes());
  EXPECT_EQ(1, c.compatible);
}

TEST(message_client, stopped_dispatching_drops_texts_until_started_again) {
  fake_discovery_server server;
  probe_client c(server.endpoint(), false);
  // With no client yet, send_now fails at once.
  EXPECT_FALSE(c.send_now("<no client/>"));
  c.client_async_connect();
  ASSERT_TRUE(settled(c));
  c.stop_msg_dispatching();
  EXPECT_FALSE(c.is_running());
  c.send_message("<dropped/>");
  c.start_msg_dispatching();
  c.start_msg_dispatching();  // a second start keeps the running thread
  c.send_message("<kept/>");
  EXPECT_TRUE(c.send_now("<now/>"));
  ASSERT_TRUE(server.wait_for_messages(3));
  std::vector<std::string> decoded;
  for (const auto& m : server.non_probe_messages()) decoded.push_back(m.decoded);
  // Sorted because send_now can reach the server before the queued <kept/>, and <dropped/> must be
  // absent.
  std::sort(decoded.begin(), decoded.end());
  EXPECT_EQ((std::vector<std::string>{"<kept/>", "<now/>"}), decoded);
}

}  // namespace
