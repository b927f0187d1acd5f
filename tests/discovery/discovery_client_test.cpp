// A peer discovery connection against a scripted peer on loopback (documents cut and joined
// across reads, garbage, a peer that vanishes and comes back), and a finder reading a real peer
// discovery server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config_store.h"
#include "discovery/discovery_client.h"
#include "discovery/discovery_server.h"
#include "discovery/finder.h"
#include "discovery/finder_tdns.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"

namespace zav::reference::mdns {
namespace {

using namespace std::chrono_literals;
using test::fake_discovery_server;

// Counts discovery_updated calls; the count is atomic and the tests read it with load while the
// client is still alive.
struct counting_listener : i_discovery_update {
  void discovery_updated() override { changes.fetch_add(1); }
  std::atomic<int> changes{0};
};

// A connection to the scripted peer, with the listener and list lock it reports to.
struct peer_connection {
  // Connects a client to the scripted peer's endpoint, passing on the group filter flag and the
  // accepted groups.
  explicit peer_connection(fake_discovery_server& peer, bool group_filter = false,
                           std::vector<std::string> groups = {"public"})
      : client(listener, list_mutex, peer.endpoint(), group_filter, std::move(groups)) {}

  // Reads the sources under list_mutex, the same mutex the client was built with, and formats each
  // one as name@address.
  std::vector<std::string> listed() {
    std::vector<service_record> records;
    {
      std::lock_guard lock(list_mutex);
      client.append_sources(records);
    }
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.name + "@" + r.address);
    return out;
  }
  std::vector<service_record> records() {
    std::vector<service_record> records;
    std::lock_guard lock(list_mutex);
    client.append_sources(records);
    return records;
  }
  // Polls with eventually, because the client updates its list asynchronously as documents arrive.
  bool lists(const std::vector<std::string>& expected) {
    return test::eventually([&] { return listed() == expected; });
  }

  counting_listener listener;
  std::mutex list_mutex;
  // Declared after listener and list_mutex, so it is built after them and destroyed before the
  // objects it holds references to.
  discovery_client client;
};

// Each document ends in a NUL byte, which is where the client cuts the byte stream.
std::string doc(const std::string& services) {
  return "<zav><services>" + services + "</services></zav>" + std::string(1, '\0');
}

// The extra text goes verbatim inside the start tag, for attributes such as routing.
std::string svc(const std::string& name, const std::string& port, const std::string& extra = "",
                const std::string& group = "public") {
  return "<service name=\"" + name + "\" port=\"" + port + "\"" + extra + "><groups><group>" +
         group + "</group></groups></service>";
}

TEST(PeerDiscoveryClient, ReadsServicesWithThePeersAddress) {
  fake_discovery_server peer;
  peer_connection c(peer, true);
  ASSERT_TRUE(peer.wait_for_connections(1));
  peer.send_bytes(doc(svc("B (cam)", "5961", " routing=\"\" routing_server=\"tr\"") +
                      svc("A (cam)", " +70000tail") + svc("red (cam)", "5963", "", "red") +
                      svc("", "5964") + svc("noport (cam)", "") + svc("text (cam)", "abc") +
                      svc("huge (cam)", "99999999999") + svc("negative (cam)", "-1") +
                      "<service name=\"nogroups\" port=\"5965\"/>"));
  // With the filter on, only "public" services count. " +70000tail" skips the blank and sign,
  // ignores "tail" and wraps 70000 to 70000 - 65536 = 4464, and "-1" wraps to 65535. An empty name
  // or port, "abc", the oversized port, group "red" and a service without groups are dropped. The
  // list comes out ordered by name.
  ASSERT_TRUE(c.lists({"A (cam)@127.0.0.1:4464", "B (cam)@127.0.0.1:5961",
                       "negative (cam)@127.0.0.1:65535"}));
  const auto records = c.records();
  EXPECT_EQ(records[1].type, "_zav._tcp");
  EXPECT_EQ(records[1].full_name, "B (cam)._zav._tcp");
  EXPECT_EQ(records[1].url, records[1].address);
  EXPECT_EQ(records[1].groups, std::vector<std::string>{"public"});
  EXPECT_TRUE(records[1].routing) << "an empty value counts as true";
  EXPECT_TRUE(records[1].routing_server) << "a leading part of \"true\" counts as true";
  EXPECT_FALSE(records[0].routing);
  // One document produced one listener call.
  EXPECT_EQ(c.listener.changes.load(), 1);
}

TEST(PeerDiscoveryClient, DocumentsAreCutAtTheirNulWhateverTheReads) {
  fake_discovery_server peer;
  peer_connection c(peer);
  ASSERT_TRUE(peer.wait_for_connections(1));
  const std::string one = doc(svc("A (cam)", "5961"));
  peer.send_bytes(one.substr(0, 10));
  std::this_thread::sleep_for(50ms);
  peer.send_bytes(one.substr(10, 20));
  std::this_thread::sleep_for(50ms);
  peer.send_bytes(one.substr(30));
  // The document arrives in three separate reads but is listed only once it is complete, and only
  // once.
  ASSERT_TRUE(c.lists({"A (cam)@127.0.0.1:5961"}));
  EXPECT_EQ(c.listener.changes.load(), 1);

  // The same list again, an empty document, garbage, then two documents in one read.
  peer.send_bytes(one + std::string(1, '\0') + "not xml" + std::string(1, '\0') +
                  "<zav><services>" + std::string(1, '\0') + doc(svc("B (cam)", "5962")) +
                  doc(svc("C (cam)", "5963")));
  // In that read, the repeated list, the empty and unparsable pieces and the unfinished
  // "<zav><services>" leave the list as it was. B and C each replace it, which brings the change
  // count from one to three.
  ASSERT_TRUE(c.lists({"C (cam)@127.0.0.1:5963"}));
  EXPECT_EQ(c.listener.changes.load(), 3) << "one change per list that differs";

  peer.send_bytes("<zav_service_list>" + svc("D (cam)", "5964") + "</zav_service_list>" +
                  std::string(1, '\0'));
  ASSERT_TRUE(c.lists({"D (cam)@127.0.0.1:5964"})) << "the older form";
  peer.send_bytes(std::string("<other/>") + '\0');
  ASSERT_TRUE(c.lists({})) << "another root lists nothing";
}

TEST(PeerDiscoveryClient, ALostPeerEmptiesTheListAndIsAskedAgain) {
  fake_discovery_server peer;
  peer_connection c(peer);
  ASSERT_TRUE(peer.wait_for_connections(1));
  // The trailing unfinished document stays buffered; after the reconnect it must not be joined to
  // what the new connection sends.
  peer.send_bytes(doc(svc("A (cam)", "5961")) + "<zav><services><service name=\"X\" port=\"1\"/>");
  ASSERT_TRUE(c.lists({"A (cam)@127.0.0.1:5961"}));

  peer.drop_connections();
  ASSERT_TRUE(c.lists({}));
  // Losing the peer emptied the list, which is the second change.
  EXPECT_EQ(c.listener.changes.load(), 2);
  ASSERT_TRUE(peer.wait_for_connections(2)) << "the first retry comes after half a second";
  peer.send_bytes(doc(svc("B (cam)", "5962")));
  ASSERT_TRUE(c.lists({"B (cam)@127.0.0.1:5962"})) << "nothing of the old connection is kept";

  peer.stop();
  ASSERT_TRUE(c.lists({}));
  // While the peer is stopped, the client's connection attempts are refused and it keeps retrying.
  std::this_thread::sleep_for(1500ms);  // a few refused retries
  peer.start();
  ASSERT_TRUE(peer.wait_for_connections(3, 15s));
  peer.send_bytes(doc(svc("C (cam)", "5963")));
  ASSERT_TRUE(c.lists({"C (cam)@127.0.0.1:5963"}));
}

TEST(PeerDiscoveryClient, ADocumentWithoutEndIsRefused) {
  fake_discovery_server peer;
  peer_connection c(peer);
  ASSERT_TRUE(peer.wait_for_connections(1));
  peer.send_bytes(doc(svc("A (cam)", "5961")));
  ASSERT_TRUE(c.lists({"A (cam)@127.0.0.1:5961"}));
  peer.send_bytes(std::string(discovery_client::max_document_size + 1, '<'));
  // More than max_document_size bytes with no NUL make the client drop the connection, which
  // empties the list, and then reconnect.
  ASSERT_TRUE(c.lists({})) << "the connection is dropped";
  ASSERT_TRUE(peer.wait_for_connections(2));
  peer.send_bytes(doc(svc("A (cam)", "5961")));
  ASSERT_TRUE(c.lists({"A (cam)@127.0.0.1:5961"}));
}

TEST(PeerDiscoveryClient, DestroyIsPromptInEveryState) {
  fake_discovery_server peer;
  // A server that is created and destroyed at once leaves a port that nothing listens on, so a
  // client aimed at it is kept waiting to reconnect.
  const uint16_t closed_port = [] {
    fake_discovery_server gone;
    return gone.port();
  }();
  for (int state = 0; state < 3; ++state) {
    SCOPED_TRACE(state);
    counting_listener listener;
    std::mutex list_mutex;
    // 0: connected and quiet; 1: waiting to reconnect; 2: just created.
    const asio::ip::tcp::endpoint target =
        state == 1 ? asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), closed_port)
                   : peer.endpoint();
    auto client = std::make_unique<discovery_client>(listener, list_mutex, target, false,
                                                     std::vector<std::string>{"public"});
    if (state == 0) {
      ASSERT_TRUE(peer.wait_for_open_connections(1));
    }
    // The pause lets the first connect fail, so destruction happens during the retry wait.
    if (state == 1) std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    // Destruction must finish within two seconds in every state rather than wait out a connect or
    // retry delay.
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // No connection to the peer stays open once all three clients are gone.
  EXPECT_TRUE(peer.wait_for_open_connections(0));
}

TEST(PeerDiscoveryClient, ConnectionsFromTheAddressText) {
  counting_listener listener;
  std::mutex list_mutex;
  struct text_case {
    std::string extra, configured;
    std::vector<uint16_t> ports;
  };
  const text_case cases[] = {
      {"", "", {}},
      {"127.0.0.1:7001,,127.0.0.1,0.0.0.0:7002,127.0.0.1:0,127.0.0.1:7001", "", {7001, 5960, 7001}},
      {"", "127.0.0.1:7003", {7003}},
      {"127.0.0.1:7004", "127.0.0.1:7003", {7004}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + " / " + c.configured);
    const Processing::ZAV::Config::config_store store(
        ("{\"zav.networks.ips\": \"" + c.configured + "\"}").c_str());
    const auto connections = discovery_client::create_connections(listener, list_mutex, &store,
                                                                   c.extra, false, {"public"});
    std::vector<uint16_t> ports;
    for (const auto& connection : connections) ports.push_back(connection->peer().port());
    EXPECT_EQ(ports, c.ports);
  }
}

// A finder that reads a peer discovery server of this process and a discovery server merges
// both, in source order, and reports each arrival and departure.
TEST(PeerDiscoveryClient, AFinderMergesPeersWithDiscoveryServers) {
  // Shortens the reconnect delay for the finder's discovery-server client; it is set before the
  // finder is built and reset to defaults right after.
  Processing::ZAV::tDNS::Details::client_timing timing;
  timing.reconnect_delay = 100ms;
  finder::tdns::set_query_timing(timing);
  fake_discovery_server directory;
  // The directory answers no probes; the test waits only for its first message before sending the
  // source list.
  directory.set_probe_answer(fake_discovery_server::probe_answer::silent);
  // A real peer discovery server on loopback; port 0 takes any free port, which is read back with
  // get_port.
  discovery_server peer(asio::ip::make_address_v4("127.0.0.1"), 0);
  const Processing::ZAV::Config::config_store store(
      ("{\"zav.networks.discovery\": \"127.0.0.1:" + std::to_string(directory.port()) + "\"}")
          .c_str());
  finder_settings settings;
  settings.extra_addresses = "127.0.0.1:" + std::to_string(peer.get_port());
  settings.use_plugins = false;
  settings.use_applications = false;
  finder f(&store, settings);
  finder::tdns::set_query_timing({});

  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& r : f.get_sources()) out.push_back(r.name + "@" + r.address);
    return out;
  };
  const int sender = peer.register_service("M (peer)", 5961, {"public"}, false, false);
  ASSERT_TRUE(test::eventually([&] { return names() == std::vector<std::string>{"M (peer)@127.0.0.1:5961"}; }));
  // Expected true at once with a zero wait, because the arrival has already been reported.
  EXPECT_TRUE(f.wait_for_change(0));

  ASSERT_TRUE(directory.wait_for_messages(1));
  directory.send_text("<sources><source><name>Z (server)</name><address>10.1.2.3</address>"
                      "<port>5961</port><groups><group>public</group></groups></source>"
                      "<source><name>A (server)</name><address>10.1.2.3</address>"
                      "<port>5962</port><groups><group>public</group></groups></source></sources>",
                      true);
  // The directory's two sources and the peer's service come out interleaved by name.
  ASSERT_TRUE(test::eventually([&] {
    return names() == std::vector<std::string>{"A (server)@10.1.2.3:5962", "M (peer)@127.0.0.1:5961",
                                               "Z (server)@10.1.2.3:5961"};
  }));
  EXPECT_TRUE(f.wait_for_change(0));

  // Unregistering removes only the peer's service, and the two directory sources remain.
  peer.unregister_service(sender);
  ASSERT_TRUE(test::eventually([&] {
    return names() == std::vector<std::string>{"A (server)@10.1.2.3:5962", "Z (server)@10.1.2.3:5961"};
  }));
  EXPECT_TRUE(f.wait_for_change(0));
}

}  // namespace
}  // namespace zav::reference::mdns
