// The peer discovery server on loopback, read by plain sockets: the documents it serves on
// connect and after every registration, clients that send garbage or stop reading, a port that
// is taken, and teardown with clients connected.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "discovery/discovery_server.h"
#include "support/fake_discovery_server.h"
#include "support/tcp_streams.h"

namespace zav::reference::mdns {
namespace {

using namespace std::chrono_literals;

// A loopback client that reads NUL-terminated documents.
class document_reader {
 public:
  explicit document_reader(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
      throw std::runtime_error("connect");
  }
  ~document_reader() { ::close(fd_); }
  document_reader(const document_reader&) = delete;
  document_reader& operator=(const document_reader&) = delete;

  // The next document, or nothing when none ends within the time or the server closes.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t end = pending_.find('\0');
      if (end != std::string::npos) {
        std::string document = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return document;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fds{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fds, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<size_t>(got));
    }
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

 private:
  const int fd_;
  std::string pending_;
};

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

}  // namespace
}  // namespace zav::reference::mdns
