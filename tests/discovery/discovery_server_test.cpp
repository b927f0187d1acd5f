// The peer discovery server on loopback, read by plain sockets: the documents it serves on
// connect and after every registration, clients that send garbage or stop reading, a port that
// is taken, teardown with clients connected, the bounds on clients and a thread that cannot
// start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "discovery/discovery_server.h"
#include "core/logger.h"
#include "document_reader.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/fake_discovery_server.h"
#include "support/tcp_streams.h"
#include "support/test_env.h"
#include "support/thread_check.h"

namespace zav::reference::mdns {
namespace {

using namespace std::chrono_literals;

using test::document_reader;

std::string service(const std::string& name, int port, const std::string& extra = "",
                    const std::string& groups = "public") {
  return "<service name=\"" + name + "\" port=\"" + std::to_string(port) + "\"" + extra +
         "><groups><group>" + groups + "</group></groups></service>";
}

std::string document(const std::string& services) {
  return "<zav><services>" + services + "</services></zav>";
}

std::unique_ptr<discovery_server> make_server() {
  return std::make_unique<discovery_server>(asio::ip::make_address_v4("127.0.0.1"), 0);
}

TEST(PeerDiscoveryServer, ServesTheDocumentOnConnectAndAfterEveryRegistration) {
  auto server = make_server();
  ASSERT_TRUE(server->serving());
  document_reader first(server->get_port());
  EXPECT_FALSE(first.next(200ms)) << "no document before the first change";

  EXPECT_EQ(server->register_service("A (cam)", 5961, {"public"}, false, false), 0);
  EXPECT_EQ(first.next(), document(service("A (cam)", 5961)));
  EXPECT_EQ(server->register_service("B & <co>", 5962, {"public"}, true, false), 1);
  const std::string both =
      document(service("A (cam)", 5961) + service("B &amp; &lt;co&gt;", 5962, " routing=\"true\""));
  EXPECT_EQ(first.next(), both);

  server->unregister_service(7);
  EXPECT_FALSE(first.next(300ms)) << "an unknown number changes nothing";
  document_reader second(server->get_port());
  EXPECT_EQ(second.next(), both) << "a new client gets the current document at once";

  server->unregister_service(0);
  const std::string only_b =
      document(service("B &amp; &lt;co&gt;", 5962, " routing=\"true\""));
  EXPECT_EQ(first.next(), only_b);
  EXPECT_EQ(second.next(), only_b);
  server->unregister_service(1);
  EXPECT_EQ(first.next(), document("")) << "an empty list is still a document";
}

TEST(PeerDiscoveryServer, WhatAClientSendsIsReadAndNeverAnswered) {
  auto server = make_server();
  document_reader talker(server->get_port());
  talker.write(std::string(64 * 1024, '\xA5'));
  talker.write(std::string("<zav/>\0<query/>", 15));
  EXPECT_FALSE(talker.next(300ms));
  server->register_service("A (cam)", 5961, {}, false, true);
  EXPECT_EQ(talker.next(), document("<service name=\"A (cam)\" port=\"5961\" routing_server=\"true\"/>"))
      << "no groups element without groups";
}

TEST(PeerDiscoveryServer, AClientThatStopsReadingIsLetGo) {
  auto server = make_server();
  test::raw_tcp_peer stalled;
  stalled.shrink_receive_buffer();
  stalled.connect("127.0.0.1", server->get_port());
  document_reader reader(server->get_port());
  // Documents of megabytes fill every buffer between the server and the stalled client.
  const std::string big(2 << 20, 'x');
  for (int i = 0; i < 6; ++i) {
    const int32_t number = server->register_service(big, 6000, {"public"}, false, false);
    ASSERT_TRUE(reader.next()) << i;
    server->unregister_service(number);
    ASSERT_TRUE(reader.next()) << i;
  }
  // Its send thread gives up after a second; only then does the test read.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(stalled.closed_by_peer(15s)) << "the connection ends with the write";
  server->register_service("A (cam)", 5961, {"public"}, false, false);
  const auto last = reader.next();
  ASSERT_TRUE(last);
  EXPECT_NE(last->find("A (cam)"), std::string::npos) << "the reading client is still served";
}

TEST(PeerDiscoveryServer, APortInUseServesNothingButKeepsRegistrations) {
  test::fake_discovery_server holder;  // listens without port sharing
  discovery_server server(asio::ip::make_address_v4("127.0.0.1"), holder.port());
  EXPECT_FALSE(server.serving());
  EXPECT_EQ(server.get_port(), holder.port());
  EXPECT_EQ(server.register_service("A (cam)", 5961, {}, false, false), 0);
  EXPECT_EQ(server.register_service("B (cam)", 5962, {}, false, false), 1);
  server.unregister_service(0);
}

TEST(PeerDiscoveryServer, DestroyWithClientsConnectedIsPrompt) {
  auto server = make_server();
  document_reader reader(server->get_port());
  test::raw_tcp_peer quiet("127.0.0.1", server->get_port());
  server->register_service("A (cam)", 5961, {"public"}, false, false);
  ASSERT_TRUE(reader.next());
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(quiet.closed_by_peer(5s));
  EXPECT_FALSE(reader.next(2s));
}

std::string loopback(int a, int b, int c) {
  return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// Idle clients never keep a newcomer out: each one is served at once, the longest-idle client of
// its full address or of the fullest address makes room, and the caps hold throughout.
TEST(PeerDiscoveryServer, ANewcomerIsAlwaysServedAndTheFullestAddressMakesRoom) {
  auto server = make_server();
  server->register_service("A (cam)", 5961, {"public"}, false, false);
  using reader_list = std::vector<std::unique_ptr<document_reader>>;
  const auto join = [&](reader_list& list, const std::string& source) {
    list.push_back(std::make_unique<document_reader>(server->get_port(), source));
    return list.back()->next(5s).has_value();
  };
  // The server closes a client in the round that serves the newcomer replacing it.
  const auto count_closed = [](reader_list& list, size_t from, size_t to) {
    std::this_thread::sleep_for(200ms);
    size_t closed = 0;
    for (size_t i = from; i < to; ++i) closed += list[i]->closed_within(0ms);
    return closed;
  };
  const size_t per_address = discovery_server::max_clients_per_address;
  const size_t total = discovery_server::max_clients;

  // One address past its cap: every newcomer is served, the oldest ones go.
  reader_list same;
  for (size_t i = 0; i < per_address + 4; ++i) ASSERT_TRUE(join(same, "127.0.0.1")) << i;
  EXPECT_EQ(4u, count_closed(same, 0, 4));
  EXPECT_EQ(0u, count_closed(same, 4, same.size()));

  // A lone client, then addresses that fill the server and keep coming: the lone one stays.
  reader_list lone;
  ASSERT_TRUE(join(lone, "127.2.0.1"));
  reader_list crowd;
  for (size_t i = 0; i < total + 40; ++i)
    ASSERT_TRUE(join(crowd, loopback(3, 0, static_cast<int>(i % 30 + 1)))) << i;
  EXPECT_EQ(0u, count_closed(lone, 0, 1)) << "an address holding one client keeps it";
  const size_t open_same = same.size() - count_closed(same, 0, same.size());
  const size_t open_crowd = crowd.size() - count_closed(crowd, 0, crowd.size());
  EXPECT_LT(open_same, per_address) << "the fullest address made room first";
  EXPECT_EQ(total, 1 + open_same + open_crowd) << "the server stays full, never fuller";
  EXPECT_EQ(1, test::threads_named("disc:accept"));
  EXPECT_EQ(1, test::threads_named("disc:find"));
  EXPECT_EQ(0, test::threads_named("disc:send") + test::threads_named("disc:recv"));

  // The kept clients are served on.
  server->register_service("B (cam)", 5962, {"public"}, false, false);
  EXPECT_TRUE(lone.front()->next_listing({"B (cam)"}));
  EXPECT_TRUE(crowd.back()->next_listing({"B (cam)"}));
}

// Clients let go for newcomers are logged as a count, a line at most every ten seconds: the
// count of those let go after the last line is logged when the server stops (in a child process,
// which reads the logging settings fresh and writes its log out when it ends).
TEST(PeerDiscoveryServer, EveryClientLetGoIsCountedInTheLog) {
  test::scoped_temp_dir dir;
  ASSERT_EQ(test::run_test_in_child("PeerDiscoveryServerChild.DISABLED_LetsFiveGo",
                                    {{"zav.log.enable", "true"},
                                     {"zav.log.level", "info"},
                                     {"zav.log.dir", dir.path()}}),
            0);
  std::string text;
  for (const auto& file : std::filesystem::directory_iterator(dir.path()))
    text += test::read_text(file.path().string());
  size_t let_go = 0, lines = 0;
  const std::string what = " let go since the last note";
  for (const std::string& line : test::lines_of(text)) {
    const size_t at = line.find(what);
    if (at == std::string::npos) continue;
    const size_t number = line.rfind(' ', at - 1) + 1;
    let_go += std::stoul(line.substr(number, at - number));
    ++lines;
  }
  EXPECT_EQ(5u, let_go) << text;
  EXPECT_EQ(2u, lines) << "the first at once, the rest when the server stopped\n" << text;
}

TEST(PeerDiscoveryServerChild, DISABLED_LetsFiveGo) {
  auto server = make_server();
  server->register_service("A (cam)", 5961, {"public"}, false, false);
  std::vector<std::unique_ptr<document_reader>> readers;
  for (size_t i = 0; i < discovery_server::max_clients_per_address + 5; ++i) {
    readers.push_back(std::make_unique<document_reader>(server->get_port(), "127.0.0.1"));
    ASSERT_TRUE(readers.back()->next(5s)) << i;
  }
  server.reset();
}

TEST(PeerDiscoveryServer, AThreadThatCannotStartLeavesNothingRunningOrOpen) {
  make_server().reset();  // whatever a first server opens once per process stays out of the count
  for (int failing : {0, 1}) {
    SCOPED_TRACE(failing);
    const size_t descriptors = test::open_descriptors();
    int calls = 0;
    const discovery_server::thread_starter starter = [&](const char* name,
                                                         std::function<void()> body) {
      if (calls++ == failing)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return discovery_server::start_thread(name, std::move(body));
    };
    EXPECT_THROW(discovery_server(asio::ip::make_address_v4("127.0.0.1"), 0, starter),
                 std::system_error);
    EXPECT_EQ(0, test::settled_threads_named("disc:accept", 0));
    EXPECT_EQ(0, test::settled_threads_named("disc:find", 0));
    EXPECT_EQ(descriptors, test::open_descriptors());
  }
}

}  // namespace
}  // namespace zav::reference::mdns
