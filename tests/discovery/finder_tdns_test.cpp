// The finder's discovery-server path against a fake discovery server on loopback: sources arrive,
// change and leave; finders share one connection per server; a server that goes away and comes
// back; messages a server should never send.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "discovery/finder.h"
#include "discovery/finder_tdns.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"

namespace zav::reference::mdns {
namespace {

using namespace std::chrono_literals;
using test::fake_discovery_server;
namespace Config = Processing::ZAV::Config;

std::string source_xml(const std::string& name, const std::string& address, int port,
                       const std::vector<std::string>& groups = {"public"},
                       const std::string& metadata = "") {
  std::string xml = "<source><name>" + name + "</name><address>" + address +
                    "</address><port>" + std::to_string(port) + "</port>";
  if (!metadata.empty()) xml += "<metadata>" + metadata + "</metadata>";
  if (!groups.empty()) {
    xml += "<groups>";
    for (const auto& group : groups) xml += "<group>" + group + "</group>";
    xml += "</groups>";
  }
  return xml + "</source>";
}

// An empty vector gives "<sources></sources>", which the tests use to clear the list.
std::string sources_xml(const std::vector<std::string>& sources) {
  std::string xml = "<sources>";
  for (const auto& source : sources) xml += source;
  return xml + "</sources>";
}

std::vector<std::string> names_of(const std::vector<service_record>& records) {
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.name + "@" + record.address);
  return names;
}

class FinderDiscoveryServers : public ::testing::Test {
 protected:
  // The timing is set through a static call and so holds for the whole process. A 100 ms reconnect
  // delay lets the server that stops and starts again be queried within the test's waits. TearDown
  // passes a default timing so that later tests see the normal values.
  void SetUp() override {
    Processing::ZAV::tDNS::Details::client_timing timing;
    timing.reconnect_delay = 100ms;
    timing.connect_timeout = 2s;
    finder::tdns::set_query_timing(timing);
  }
  void TearDown() override { finder::tdns::set_query_timing({}); }

  // A finder of the servers' sources only; its own store names the servers.
  static std::unique_ptr<finder> make_finder(const std::string& servers, bool show_local = true,
                                             const std::string& groups = "") {
    // The servers are given as one comma-separated string under zav.networks.discovery, so a list
    // such as "a,b" names two servers.
    const Config::config_store store(("{\"zav.networks.discovery\": \"" + servers + "\"}").c_str());
    finder_settings settings;
    settings.groups = groups;
    // With peers, plugins and applications off, every listed source comes from the named discovery
    // servers.
    settings.use_peer_discovery = false;
    settings.use_plugins = false;
    settings.use_applications = false;
    settings.show_local = show_local;
    return std::make_unique<finder>(&store, settings);
  }

  static std::string at(const fake_discovery_server& server) {
    return "127.0.0.1:" + std::to_string(server.port());
  }

  // Sends a message and waits until the finder reports the change and lists `expected`.
  static void expect_listed(fake_discovery_server& server, finder& f, const std::string& text,
                            const std::vector<std::string>& expected) {
    // Polls for up to 10 s for the exact list, then expects the change flag to be set without any
    // waiting. This proves that the flag is raised along with the list and is not lost before the
    // reader looks.
    server.send_text(text, true);
    EXPECT_TRUE(test::eventually([&] { return names_of(f.get_sources()) == expected; }, 10s))
        << text;
    EXPECT_TRUE(f.wait_for_change(0)) << "a changed list comes with the change flag";
  }
};

TEST_F(FinderDiscoveryServers, SourcesArriveChangeAndLeaveWithTheirFlag) {
  fake_discovery_server server;
  server.set_probe_answer(fake_discovery_server::probe_answer::silent);
  const auto f = make_finder(at(server));
  ASSERT_TRUE(server.wait_for_connections(1));
  ASSERT_TRUE(server.wait_for_messages(1));
  // The first message the finder sends is the query, as plain text.
  EXPECT_EQ(server.messages()[0].raw, "<query/>") << "the query is sent unencoded";

  // Of the four sources sent, only A and B are listed, and A comes before B although it was sent
  // second. The source in group "red" and the IPv6 source "::1" are dropped. B's group "Public"
  // still matches the default "public".
  expect_listed(server, *f,
                sources_xml({source_xml("B (cam)", "10.1.2.3", 5961, {"Public"}, "meta"),
                             source_xml("A (cam)", "127.0.0.1", 5962),
                             source_xml("red (cam)", "10.1.2.4", 5961, {"red"}),
                             source_xml("v6 (cam)", "::1", 5961)}),
                {"A (cam)@127.0.0.1:5962", "B (cam)@10.1.2.3:5961"});
  // listed[1] is B. Its url repeats the address, its metadata and group spelling are kept as sent,
  // and type and full_name stay empty for server sources.
  const auto listed = f->get_sources();
  EXPECT_EQ(listed[1].url, listed[1].address);
  EXPECT_EQ(listed[1].metadata, "meta");
  EXPECT_EQ(listed[1].groups, std::vector<std::string>{"Public"});
  EXPECT_TRUE(listed[1].type.empty());
  EXPECT_TRUE(listed[1].full_name.empty());

  // Adding a source under a name already listed replaces that entry, giving A's new address and
  // port, rather than listing A twice.
  expect_listed(server, *f,
                "<add_source>" + source_xml("A (cam)", "10.1.2.5", 5970) + "</add_source>",
                {"A (cam)@10.1.2.5:5970", "B (cam)@10.1.2.3:5961"});
  expect_listed(server, *f,
                "<remove_source>" + source_xml("B (cam)", "0.0.0.0", 0) + "</remove_source>",
                {"A (cam)@10.1.2.5:5970"});
  expect_listed(server, *f, "<sources></sources>", {});

  // A message that changes nothing the finder lists raises no change.
  server.send_text("<remove_source><source><name>nobody</name></source></remove_source>", true);
  // 300 ms without a wake-up shows that removing an unknown name raised no change.
  EXPECT_FALSE(f->wait_for_change(300));
}

TEST_F(FinderDiscoveryServers, LocalityAndGroupFilters) {
  fake_discovery_server server;
  server.set_probe_answer(fake_discovery_server::probe_answer::silent);
  const auto remote_only = make_finder(at(server), false);
  const auto red = make_finder(at(server), true, "red");
  ASSERT_TRUE(server.wait_for_connections(1));
  ASSERT_TRUE(server.wait_for_messages(1));
  server.send_text(sources_xml({source_xml("local (cam)", "127.0.0.1", 5961),
                                source_xml("remote (cam)", "10.1.2.3", 5961, {"public", "RED"})}),
                   true);
  EXPECT_TRUE(test::eventually(
      [&] { return names_of(remote_only->get_sources()) == std::vector<std::string>{"remote (cam)@10.1.2.3:5961"}; }));
  EXPECT_TRUE(test::eventually(
      [&] { return names_of(red->get_sources()) == std::vector<std::string>{"remote (cam)@10.1.2.3:5961"}; }));
}

TEST_F(FinderDiscoveryServers, OneConnectionPerServerWhileAFinderNamesIt) {
  fake_discovery_server server;
  server.set_probe_answer(fake_discovery_server::probe_answer::silent);
  // The same endpoint is named twice within one finder, and once more by a second finder.
  const std::string twice = at(server) + "," + at(server);
  auto first = make_finder(twice);
  auto second = make_finder(at(server));
  ASSERT_TRUE(server.wait_for_connections(1));
  ASSERT_TRUE(server.wait_for_messages(1));
  server.send_text(sources_xml({source_xml("A (cam)", "10.1.2.3", 5961)}), true);
  ASSERT_TRUE(test::eventually([&] { return second->get_sources().size() == 1; }));

  // A finder made on a populated context lists its sources and reports them at once.
  auto third = make_finder(at(server));
  // A finder that joins a connection which already has sources reports a change at once, without
  // the server sending anything new.
  EXPECT_TRUE(third->wait_for_change(0));
  EXPECT_EQ(third->get_sources().size(), 1u);
  // The pause gives any extra connection time to arrive before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.connections_accepted(), 1u) << "one endpoint listed twice, three finders";

  // Once every finder is gone, so is the connection; the next finder makes a new one.
  first.reset();
  second.reset();
  EXPECT_EQ(server.open_connections(), 1u);
  third.reset();
  EXPECT_TRUE(server.wait_for_open_connections(0));
  const auto fourth = make_finder(at(server));
  EXPECT_TRUE(server.wait_for_connections(2));
}

// Equal name, address and port are listed once, whether repeated by one server or by two. The same
// name at port 5962 is kept as a separate entry.
TEST_F(FinderDiscoveryServers, ASourceReportedTwiceIsListedOnce) {
  fake_discovery_server one, two;
  one.set_probe_answer(fake_discovery_server::probe_answer::silent);
  two.set_probe_answer(fake_discovery_server::probe_answer::silent);
  const auto f = make_finder(at(one) + "," + at(two));
  ASSERT_TRUE(one.wait_for_messages(1));
  ASSERT_TRUE(two.wait_for_messages(1));
  one.send_text(sources_xml({source_xml("A (cam)", "10.1.2.3", 5961),
                             source_xml("A (cam)", "10.1.2.3", 5961)}),
                true);
  two.send_text(sources_xml({source_xml("A (cam)", "10.1.2.3", 5961),
                             source_xml("A (cam)", "10.1.2.3", 5962)}),
                true);
  EXPECT_TRUE(test::eventually([&] {
    return names_of(f->get_sources()) ==
           std::vector<std::string>{"A (cam)@10.1.2.3:5961", "A (cam)@10.1.2.3:5962"};
  }));
}

TEST_F(FinderDiscoveryServers, AServerThatGoesAwayAndComesBack) {
  fake_discovery_server server;
  server.set_probe_answer(fake_discovery_server::probe_answer::silent);
  const auto f = make_finder(at(server));
  ASSERT_TRUE(server.wait_for_messages(1));
  expect_listed(server, *f, sources_xml({source_xml("A (cam)", "10.1.2.3", 5961)}),
                {"A (cam)@10.1.2.3:5961"});

  // While the server is stopped the finder keeps its last list. After the server restarts, the
  // finder's second message is a fresh query.
  server.stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f->get_sources().size(), 1u) << "the last list stands while the server is away";
  server.start();
  ASSERT_TRUE(server.wait_for_messages(2)) << "asks again once it is back";
  EXPECT_EQ(server.messages()[1].raw, "<query/>");
  expect_listed(server, *f, sources_xml({source_xml("B (cam)", "10.1.2.3", 5962)}),
                {"B (cam)@10.1.2.3:5962"});
}

TEST_F(FinderDiscoveryServers, MessagesThatMakeNoSenseChangeNothing) {
  fake_discovery_server server;
  server.set_probe_answer(fake_discovery_server::probe_answer::silent);
  const auto f = make_finder(at(server));
  ASSERT_TRUE(server.wait_for_messages(1));
  const std::vector<std::string> kept = {"A (cam)@10.1.2.3:5961"};
  expect_listed(server, *f, sources_xml({source_xml("A (cam)", "10.1.2.3", 5961)}), kept);

  // Covers an invalid address, port 99999, a truncated tag, binary bytes, an empty message, a port
  // of "abc", a source with no name, an empty removal and an unknown element. The first message's
  // valid B is never listed, so a list with one bad source is dropped as a whole.
  const char* const garbage[] = {
      "<sources><source><name>B</name><address>10.1.2.3</address><port>1</port></source>"
      "<source><name>C</name><address>not an address</address></source></sources>",
      "<sources><source><name>B</name><port>99999</port></source></sources>",
      "<sources", "<sources><source>", "\x01\x02\xff binary", "",
      "<add_source><source><name>B</name><port>abc</port></source></add_source>",
      "<add_source><source><address>10.1.2.3</address></source></add_source>",
      "<remove_source/>", "<compatible/>",
  };
  for (const char* text : garbage) {
    SCOPED_TRACE(text);
    server.send_text(text, true);
  }
  // A last good message shows that every one before it has been handled.
  expect_listed(server, *f,
                "<add_source>" + source_xml("Z (cam)", "10.1.2.9", 5961) + "</add_source>",
                {"A (cam)@10.1.2.3:5961", "Z (cam)@10.1.2.9:5961"});
}

TEST_F(FinderDiscoveryServers, AListAfterThousandsOfAdditionsShowsWithoutDelay) {
  fake_discovery_server server;
  server.set_probe_answer(fake_discovery_server::probe_answer::silent);
  const auto f = make_finder(at(server));
  ASSERT_TRUE(server.wait_for_messages(1));
  // A server that sends its sources one by one: each message only marks the view stale, so
  // reading the list later costs one merge, not one per message.
  std::string burst;
  for (int i = 0; i < 5000; ++i) {
    // Built in steps: g++ 12 at -O3 warns falsely on a literal plus a string.
    std::string name = "S";
    name += std::to_string(i);
    name += " (cam)";
    std::string address = "10.1.";
    address += std::to_string(i / 250);
    address += '.';
    address += std::to_string(i % 250 + 1);
    burst += "<add_source>";
    burst += source_xml(name, address, 5961);
    burst += "</add_source>";
    burst += '\0';
  }
  server.send_bytes(burst);
  // The final full list replaces all 5000 additions, so only Z should remain.
  server.send_text(sources_xml({source_xml("Z (cam)", "10.1.2.3", 5961)}), true);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::eventually(
      [&] { return names_of(f->get_sources()) == std::vector<std::string>{"Z (cam)@10.1.2.3:5961"}; },
      10s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  // The elapsed time is only recorded in the test output; the limit the test enforces is the 10 s
  // wait above.
  RecordProperty("list_current_after_ms", static_cast<int>(took.count()));
}

TEST_F(FinderDiscoveryServers, UnusableServerNamesMakeNoConnection) {
  const auto f = make_finder("0.0.0.0:5959,127.0.0.1:0,,");
  EXPECT_TRUE(f->get_sources().empty());
  EXPECT_FALSE(f->wait_for_change(0));
}

// Destroying the finder while it is connected must return in under 5 s and close the server's
// connection.
TEST_F(FinderDiscoveryServers, DestroyWhileConnectedIsPrompt) {
  fake_discovery_server server;
  server.set_probe_answer(fake_discovery_server::probe_answer::silent);
  auto f = make_finder(at(server));
  ASSERT_TRUE(server.wait_for_messages(1));
  server.send_text(sources_xml({source_xml("A (cam)", "10.1.2.3", 5961)}), true);
  ASSERT_TRUE(test::eventually([&] { return f->get_sources().size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  f.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no wait for a reconnect delay";
  EXPECT_TRUE(server.wait_for_open_connections(0));
}

}  // namespace
}  // namespace zav::reference::mdns
