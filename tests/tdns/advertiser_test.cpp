// The advertisers of the discovery-server protocol: the server messages they act on and the ones
// they must ignore, and what they do with a server of the older protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/fake_discovery_server.h"
#include "tdns/endpoint_advertisers.h"
#include "tdns/endpoint_xml.h"
#include "tdns/monitor_events.h"
#include "tdns/monitor_request.h"
#include "tdns/uuid.h"

namespace {

using namespace Processing::ZAV::tDNS;
using namespace std::chrono_literals;
using zav::test::fake_discovery_server;

// Nothing listens here: the advertiser only connects once an endpoint is added.
const asio::ip::tcp::endpoint nowhere(asio::ip::make_address("127.0.0.1"), 9);

std::string subscribe_text(const uuid& id, const std::string& listener, const char* name,
                           const char* opening = nullptr,
                           endpoint_kind kind = endpoint_kind_receiver) {
  Common::Monitor::monitor_request r(kind);
  r.id = id;
  r.listener_id = listener;
  r.property_names = {name};
  std::string text = Common::Monitor::write_monitor_request(r);
  if (opening != nullptr) text.replace(0, 16, opening);
  return text;
}

TEST(endpoint_advertiser, server_messages_change_subscriptions_only_when_they_are_readable) {
  Common::endpoint_advertiser advertiser(nowhere, endpoint_kind_receiver);
  Receiver::receiver_details details;
  details.set_id(uuid_generate_v4());
  details.set_name("R");
  details.monitor_capabilities() = {{"connection-state", "string", false}};
  advertiser.monitor_handler().add_endpoint(details);
  auto& handler = advertiser.monitor_handler();
  const std::string listener = random_id_text();  // 63 characters
  auto deliver = [&](const std::string& text) {
    advertiser.handle_server_message(*advertiser.encode(text));
  };
  auto subscribed = [&] { return handler.subscribers("connection-state", details.id()); };

  struct row {
    const char* what;
    std::string text;
  };
  const std::vector<row> ignored = {
      {"unparsable request", "<monitor_request unsubscribe=\"false\"><receiver_id>"},
      {"unknown id", subscribe_text(uuid_generate_v4(), listener, "connection-state")},
      {"unknown name", subscribe_text(details.id(), listener, "video-codec")},
      {"another element", "<monitor-request" + subscribe_text(details.id(), listener, "connection-state").substr(16)},
      {"garbage", std::string("\x01\xff<<>", 5)},
  };
  for (const row& r : ignored) {
    SCOPED_TRACE(r.what);
    deliver(r.text);
    EXPECT_TRUE(subscribed().empty());
  }
  // An upper-case opening tag reaches the reader, which wants the element's exact name.
  deliver(subscribe_text(details.id(), listener, "connection-state", "<MONITOR_REQUEST"));
  EXPECT_TRUE(subscribed().empty());
  deliver(subscribe_text(details.id(), listener, "connection-state"));
  EXPECT_EQ(std::set<std::string>{listener}, subscribed());

  // "remove_listener" counts only with exactly 63 characters.
  for (const std::string& id : {listener.substr(0, 62), listener + "x", std::string()}) {
    deliver("<remove_listener>" + id + "</remove_listener>");
    EXPECT_EQ(std::set<std::string>{listener}, subscribed()) << id.size();
  }
  deliver("<remove_listener>" + listener + "</remove_listener>");
  EXPECT_TRUE(subscribed().empty());
}

TEST(endpoint_advertiser, a_server_of_the_older_protocol_is_incompatible_until_it_answers_well) {
  fake_discovery_server server;
  server.set_probe_answer(fake_discovery_server::probe_answer::old_protocol);
  Common::advertiser_timing timing;
  timing.first_retry = 200ms;
  Receiver::advertiser advertiser(server.endpoint(), timing);
  Receiver::receiver_details details;
  details.set_name("R");
  advertiser.add_receiver(details);
  EXPECT_TRUE(uuid_is_valid_v4(details.id()));  // the caller's record got its id
  ASSERT_TRUE(zav::test::eventually([&] { return advertiser.has_last_error(); }));
  EXPECT_TRUE(server.non_probe_messages().empty());

  // The advertiser tries again and publishes what it holds once the server is compatible.
  server.set_probe_answer(fake_discovery_server::probe_answer::compatible);
  ASSERT_TRUE(zav::test::eventually([&] { return !server.non_probe_messages().empty(); }));
  EXPECT_GE(server.probes(), 2u);
  const auto published = Receiver::read_receiver(server.non_probe_messages()[0].decoded, false);
  ASSERT_NE(nullptr, published);
  EXPECT_EQ(details.id(), published->id());
  EXPECT_FALSE(advertiser.has_last_error());
}

// A server that sends monitor requests from ever new listeners, for each advertiser: what the
// advertiser keeps stops at the cap (the newest listeners kept), the values still reach them in
// one document, and the advertiser still goes at once.
TEST(endpoint_advertiser, endless_monitor_requests_stop_at_the_subscription_cap) {
  for (const endpoint_kind kind : {endpoint_kind_receiver, endpoint_kind_source}) {
    SCOPED_TRACE(kind);
    fake_discovery_server server;
    auto advertiser = std::make_unique<Common::endpoint_advertiser>(server.endpoint(), kind);
    std::unique_ptr<Common::endpoint_details> record;
    if (kind == endpoint_kind_receiver)
      record = std::make_unique<Receiver::receiver_details>();
    else
      record = std::make_unique<Source::source_details>();
    Common::endpoint_details& details = *record;
    details.set_name("E");
    details.monitor_capabilities() = {{"connection-state", "string", false}};
    advertiser->add_endpoint(details);
    ASSERT_TRUE(server.wait_for_messages(2));  // the probe and the record
    const size_t cap = Common::Monitor::monitor_limits{}.max_subscriptions;
    const size_t sent = cap + 500;
    for (size_t i = 0; i < sent; ++i)
      server.send_text(subscribe_text(details.id(), "L" + std::to_string(i), "connection-state",
                                      nullptr, kind));
    auto& handler = advertiser->monitor_handler();
    const std::string newest = "L" + std::to_string(sent - 1);
    ASSERT_TRUE(zav::test::eventually(
        [&] { return handler.subscribers("connection-state", details.id()).count(newest) == 1; }));
    EXPECT_EQ(cap, handler.subscription_count());
    EXPECT_EQ(0u, handler.subscribers("connection-state", details.id()).count("L0"));

    const size_t before = server.non_probe_messages().size();
    advertiser->send_monitor_events(details.id(), {{"connection-state", "connected"}});
    ASSERT_TRUE(server.wait_for_messages(before + 2));
    const auto events =
        Common::Monitor::read_monitor_events(server.non_probe_messages().back().decoded.data());
    ASSERT_NE(nullptr, events);
    EXPECT_EQ(cap, events->events.size());

    const auto start = std::chrono::steady_clock::now();
    advertiser.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "destroy waits on nothing";
  }
}

}  // namespace
