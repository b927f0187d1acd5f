// The UDP receiver on real sockets, in network namespaces made by the tests: socket set-up per
// adapter, probe echoes, the drop rules of its ring and the re-anchoring after a silence.
#include "transport/udp_receive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

#include "support/network_namespace.h"
#include "support/simd_check.h"
#include "support/udp_streams.h"
#include "transport/udp_send.h"

namespace {

using namespace ZAV_multicast;
using udp_send = ZAV_multicast::send;
using namespace std::chrono_literals;
using zav::test::bytes;
using zav::test::plain_udp_socket;

constexpr uint32_t stream_id = 0x00C0FFEE;

// Diagnostic texts from the receiver's threads.
struct report_log {
  std::mutex mutex;
  std::vector<std::string> texts;

  receive::report_type hook() {
    return [this](const char* text) {
      std::lock_guard lock(mutex);
      texts.emplace_back(text);
    };
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
  }
  bool wait_for(const std::string& text) {
    return zav::test::eventually([&] { return count(text) != 0; });
  }
};

// Machine "b" has two adapters, each linked to machine "a".
class udp_receive_test : public zav::test::two_machines_test {
 protected:
  udp_receive_test() : two_machines_test(91) {}

  std::unique_ptr<receive> unicast_receiver(uint16_t port,
                                            std::vector<udp_send::subnet_t> filter = {},
                                            std::vector<asio::ip::address> senders = {}) {
    return b->within([&] {
      return std::make_unique<receive>(
          receive::config_unicast_type{asio::ip::address_v4::any(), port, stream_id, filter, senders},
          destination, reports.hook());
    });
  }
  std::unique_ptr<plain_udp_socket> socket_in_b(const std::string& address = "127.0.0.1") {
    return b->within([&] { return std::make_unique<plain_udp_socket>(address); });
  }
  void send_all(const plain_udp_socket& from, const std::vector<bytes>& datagrams, uint16_t port) {
    for (const bytes& d : datagrams) from.send_to(d, "127.0.0.1", port);
  }

  zav::test::waiting_destination destination;
  report_log reports;
  std::mt19937_64 rng{21};
};

TEST_F(udp_receive_test, binds_loopback_then_each_adapter_on_one_port) {
  auto receiver = unicast_receiver(0);
  ASSERT_FALSE(receiver->failed());
  const auto endpoints = receiver->local_endpoints();
  ASSERT_EQ(3u, endpoints.size());
  EXPECT_EQ("127.0.0.1", endpoints[0].address().to_string());
  EXPECT_EQ("10.91.1.2", endpoints[1].address().to_string());
  EXPECT_EQ("10.91.2.2", endpoints[2].address().to_string());
  EXPECT_NE(0, receiver->port());
  for (const auto& endpoint : endpoints) EXPECT_EQ(receiver->port(), endpoint.port());

  // One adapter left by the filter: a single wildcard socket.
  const udp_send::subnet_t second{asio::ip::make_address("10.91.2.0"), asio::ip::make_address("255.255.255.0")};
  auto filtered = unicast_receiver(0, {second});
  ASSERT_FALSE(filtered->failed());
  ASSERT_EQ(1u, filtered->local_endpoints().size());
  EXPECT_EQ("0.0.0.0", filtered->local_endpoints()[0].address().to_string());

  // The first entry's port taken: the set-up fails without trying the others.
  auto taken = socket_in_b("127.0.0.1");
  EXPECT_TRUE(unicast_receiver(taken->port())->failed());
}

TEST_F(udp_receive_test, probes_are_echoed_from_every_socket) {
  auto receiver = unicast_receiver(0);
  ASSERT_FALSE(receiver->failed());
  auto prober = a->within([] { return std::make_unique<plain_udp_socket>("10.91.1.1"); });

  bytes probe(7);
  make_probe(probe.data(), stream_id);
  prober->send_to(probe, "10.91.1.2", receiver->port());
  std::vector<std::string> sources;
  while (auto echo = prober->receive(500)) {
    EXPECT_EQ(probe, echo->data);
    EXPECT_EQ(receiver->port(), echo->port);
    sources.push_back(echo->address);
  }
  // The loopback socket cannot reach another machine; each adapter's socket answers once.
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ((std::vector<std::string>{"10.91.1.2", "10.91.2.2"}), sources);

  // Another stream's probe gets no answer.
  make_probe(probe.data(), stream_id + 1);
  prober->send_to(probe, "10.91.1.2", receiver->port());
  EXPECT_FALSE(prober->receive(300));

  // A flood of probes is answered at a bounded rate.
  std::this_thread::sleep_for(1s);
  make_probe(probe.data(), stream_id);
  for (int i = 0; i < 200; ++i) prober->send_to(probe, "10.91.1.2", receiver->port());
  size_t echoes = 0;
  while (prober->receive(300)) ++echoes;
  EXPECT_GE(echoes, 2u * receive::echo_rounds_per_second);
  EXPECT_LE(echoes, 2u * 2 * receive::echo_rounds_per_second);
}

TEST_F(udp_receive_test, malformed_datagrams_do_not_stop_the_stream) {
  auto receiver = unicast_receiver(0);
  auto sender = socket_in_b();
  // Flags above the probe flag (once the decoding thread's stop marker), a datagram shorter
  // than a header, and another stream's datagram.
  bytes unknown_flags(7);
  udp_packet_header{0, 0xFF, stream_id}.write(unknown_flags.data());
  sender->send_to(unknown_flags, "127.0.0.1", receiver->port());
  sender->send_to({1, 2, 3}, "127.0.0.1", receiver->port());
  bytes foreign(20, 0);
  udp_packet_header{0, 0, stream_id + 1}.write(foreign.data());
  sender->send_to(foreign, "127.0.0.1", receiver->port());

  const bytes message = zav::test::random_bytes(5000, rng);
  uint16_t counter = 0;
  send_all(*sender, zav::test::udp_datagrams_of(message, counter, stream_id, true), receiver->port());
  ASSERT_TRUE(destination.wait_for(1));
  EXPECT_EQ(message, destination.messages()[0]);
}

// The receiver's UDP socket bound to this address and port, found among the process's
// descriptors; -1 when there is none.
int udp_socket_bound_to(const std::string& address, uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    int type = 0;
    socklen_t type_length = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM)
      continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    if (address == text) return fd;
  }
  return -1;
}

// Receive errors pass: two ICMP "port unreachable" reports on one socket (as many as it keeps
// receives outstanding) do not silence it.
TEST_F(udp_receive_test, receive_errors_do_not_silence_a_socket) {
  auto receiver = unicast_receiver(0);
  ASSERT_FALSE(receiver->failed());
  const int fd = udp_socket_bound_to("127.0.0.1", receiver->port());
  ASSERT_GE(fd, 0);
  const int on = 1;
  ASSERT_EQ(0, setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on));  // report ICMP errors
  const uint16_t closed_port = socket_in_b()->port();                    // closed again here
  sockaddr_in nobody{};
  nobody.sin_family = AF_INET;
  nobody.sin_port = htons(closed_port);
  nobody.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t errors = 1; errors <= 2; ++errors) {
    const uint8_t byte = 0;
    ASSERT_EQ(1, sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&nobody), sizeof nobody));
    ASSERT_TRUE(zav::test::eventually([&] { return reports.count("Socket receive error.") >= errors; }));
  }
  auto sender = socket_in_b();
  const bytes message = zav::test::random_bytes(5000, rng);
  uint16_t counter = 0;
  send_all(*sender, zav::test::udp_datagrams_of(message, counter, stream_id, true), receiver->port());
  ASSERT_TRUE(destination.wait_for(1));
  EXPECT_EQ(message, destination.messages()[0]);
}

// While the decoding thread is blocked, the ring fills (1024 datagrams) and the socket is held
// back: what comes next waits in the socket's buffer instead of being dropped, and arrives once the
// decoding thread moves on.
TEST_F(udp_receive_test, a_full_ring_holds_the_socket_back_and_shutdown_waits_for_room) {
  auto receiver = unicast_receiver(0);
  auto sender = socket_in_b();
  uint16_t counter = 0;
  std::vector<bytes> sent;
  const auto send_messages_of_15 = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      sent.push_back(zav::test::random_bytes(100, rng));
      send_all(*sender, zav::test::udp_datagrams_of(sent.back(), counter, stream_id, false),
               receiver->port());
    }
  };
  destination.hold();
  send_messages_of_15(1);
  ASSERT_TRUE(destination.wait_held());
  send_messages_of_15(80);  // 1200 datagrams
  std::this_thread::sleep_for(300ms);
  destination.release();
  ASSERT_TRUE(destination.wait_for(sent.size()));
  EXPECT_EQ(sent, destination.messages());
  EXPECT_EQ(0u, reports.count("Receiving messages to fast."));

  // Destruction needs room for its stop marker: it waits until the decoding thread moves on.
  destination.hold();
  send_messages_of_15(1);
  ASSERT_TRUE(destination.wait_held());
  send_messages_of_15(80);
  std::this_thread::sleep_for(300ms);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    receiver.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(destroyed);
  destination.release();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

TEST_F(udp_receive_test, silence_reanchors_the_window) {
  auto receiver = unicast_receiver(0);
  auto sender = socket_in_b();
  uint16_t counter = 40000;
  send_all(*sender, zav::test::udp_datagrams_of(bytes(100, 1), counter, stream_id, true), receiver->port());
  ASSERT_TRUE(destination.wait_for(1));

  // After the silence the stream resumes at 4000; the window restarts at 3888, so a message at
  // 3984 that arrives late is still delivered.
  std::this_thread::sleep_for(receive::silence_limit + 200ms);
  const bytes late = zav::test::random_bytes(300, rng), next = zav::test::random_bytes(300, rng);
  counter = 3984;
  const auto late_datagrams = zav::test::udp_datagrams_of(late, counter, stream_id, true);
  const auto next_datagrams = zav::test::udp_datagrams_of(next, counter, stream_id, true);
  sender->send_to(next_datagrams[0], "127.0.0.1", receiver->port());
  send_all(*sender, late_datagrams, receiver->port());
  send_all(*sender, {next_datagrams.begin() + 1, next_datagrams.end()}, receiver->port());
  ASSERT_TRUE(destination.wait_for(3));
  const auto messages = destination.messages();
  EXPECT_EQ(late, messages[1]);
  EXPECT_EQ(next, messages[2]);
}

// Sends `count` random messages through `sender` and returns them. Each message waits until
// `paced` has the one before: a stream comes frame by frame, and a burst of whole frames can
// overflow the kernel's queues on the way.
std::unique_ptr<receive> member(const zav::test::network_namespace& ns, const asio::ip::address& group,
                                uint16_t port, zav::test::waiting_destination& destination) {
  return ns.within([&] {
    return std::make_unique<receive>(receive::config_multicast_type{group, port, stream_id}, destination);
  });
}

// Each message is sent once every destination in `paced` has the ones before it, so that a slow
// member (a loaded machine, a sanitizer build) never meets a burst that overflows its buffers.
std::vector<bytes> send_messages(udp_send& sender, size_t count, std::mt19937_64& rng,
                                 std::initializer_list<zav::test::waiting_destination*> paced) {
  std::vector<bytes> sent;
  packetize packetizer;
  for (size_t i = 0; i < count; ++i) {
    sent.push_back(zav::test::random_bytes(std::uniform_int_distribution<size_t>(12, 60000)(rng), rng));
    const auto& results = packetizer([&](size_t message, size_t part) -> udp_span {
      return message == 0 && part == 0 ? udp_span{sent.back().data(), sent.back().size()} : udp_span{};
    });
    zav::test::send_and_wait(sender, results[0], {1, 30});
    for (auto* destination : paced) {
      if (!destination->wait_for(i + 1)) return sent;
    }
  }
  return sent;
}

TEST_F(udp_receive_test, multicast_reaches_every_member) {
  const auto group = asio::ip::make_address("239.255.10.1");
  udp_send::config_multicast_type config;
  config.address = group;
  config.stream_id = stream_id;
  config.hops = 1;

  // A machine without adapters: the group is routed to its loopback interface, and the sender
  // sends no parity.
  {
    zav::test::network_namespace m(true);
    zav::test::waiting_destination first_destination, second_destination;
    auto first = member(m, group, 0, first_destination);
    ASSERT_FALSE(first->failed());
    auto second = member(m, group, first->port(), second_destination);
    ASSERT_FALSE(second->failed());
    config.port = first->port();
    auto sender = m.within([&] { return std::make_unique<udp_send>(config); });
    ASSERT_FALSE(sender->failed());
    EXPECT_FALSE(sender->parity_enabled());
    const auto sent = send_messages(*sender, 10, rng, {&first_destination, &second_destination});
    ASSERT_TRUE(first_destination.wait_for(sent.size()));
    ASSERT_TRUE(second_destination.wait_for(sent.size()));
    EXPECT_EQ(sent, first_destination.messages());
    EXPECT_EQ(sent, second_destination.messages());
    // An IPv6 group cannot be joined by the receiver's IPv4 sockets.
    EXPECT_TRUE(member(m, asio::ip::make_address("ff15::1"), 0, first_destination)->failed());
  }

  // Two machines on one link, the group routed onto it: a member on the sending machine and one
  // on the other, with parity.
  zav::test::network_namespace m, peer;
  const auto [m_end, peer_end] = zav::test::connect_namespaces(m, "10.92.0.1/24", peer, "10.92.0.2/24");
  m.run("ip route add 239.0.0.0/8 dev " + m_end);
  peer.run("ip route add 239.0.0.0/8 dev " + peer_end);
  zav::test::waiting_destination local_destination, remote_destination;
  auto local = member(m, group, 0, local_destination);
  ASSERT_FALSE(local->failed());
  auto remote = member(peer, group, local->port(), remote_destination);
  ASSERT_FALSE(remote->failed());
  config.port = local->port();
  auto sender = m.within([&] { return std::make_unique<udp_send>(config); });
  ASSERT_FALSE(sender->failed());
  EXPECT_TRUE(sender->parity_enabled());
  const auto sent = send_messages(*sender, 20, rng, {&local_destination, &remote_destination});
  ASSERT_TRUE(local_destination.wait_for(sent.size()));
  ASSERT_TRUE(remote_destination.wait_for(sent.size()));
  EXPECT_EQ(sent, local_destination.messages());
  EXPECT_EQ(sent, remote_destination.messages());
}

// A host that knows the stream id and port but is not the sender: its datagrams, sent first with
// the real sequence numbers or sprayed while the real sender streams, and its probes are dropped.
// A sender on the receiving machine itself is heard on 127.0.0.1 whatever address it was known by.
TEST_F(udp_receive_test, only_the_known_sender_is_heard) {
  struct row {
    const char* known;   // the sender's address the receiver is given
    bool local;          // both ends on machine b, over loopback
    const char* real;    // where the sender's datagrams come from
    const char* rogue;   // another host
    const char* target;  // the receiver's address they are sent to
  };
  for (const row& r : {row{"10.91.1.1", false, "10.91.1.1", "10.91.2.1", "10.91.1.2"},
                       row{"10.91.1.2", true, "127.0.0.1", "127.0.0.2", "127.0.0.1"}}) {
    SCOPED_TRACE(r.known);
    zav::test::waiting_destination heard;
    auto receiver = b->within([&] {
      return std::make_unique<receive>(
          receive::config_unicast_type{asio::ip::address_v4::any(), 0, stream_id, {},
                                       {asio::ip::make_address(r.known)}},
          heard);
    });
    ASSERT_FALSE(receiver->failed());
    const zav::test::network_namespace& host = r.local ? *b : *a;
    auto real = host.within([&] { return std::make_unique<plain_udp_socket>(r.real); });
    auto rogue = host.within([&] { return std::make_unique<plain_udp_socket>(r.rogue); });

    bytes probe(7);
    make_probe(probe.data(), stream_id);
    rogue->send_to(probe, r.target, receiver->port());
    EXPECT_FALSE(rogue->receive(300));

    // The forged message comes first with the numbers the real one uses.
    const bytes message = zav::test::random_bytes(5000, rng), forged = zav::test::random_bytes(5000, rng);
    uint16_t counter = 160, forged_counter = 160;
    for (const bytes& d : zav::test::udp_datagrams_of(forged, forged_counter, stream_id, true)) {
      rogue->send_to(d, r.target, receiver->port());
    }
    for (const bytes& d : zav::test::udp_datagrams_of(message, counter, stream_id, true)) {
      real->send_to(d, r.target, receiver->port());
    }
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(message, heard.messages()[0]);
  }

  // The real sender streams while the other host sprays datagrams of every kind.
  zav::test::waiting_destination heard;
  auto receiver = b->within([&] {
    return std::make_unique<receive>(
        receive::config_unicast_type{asio::ip::address_v4::any(), 0, stream_id, {},
                                     {asio::ip::make_address("10.91.1.1")}},
        heard);
  });
  udp_send::config_unicast_type config;
  config.address = asio::ip::make_address("10.91.1.2");
  config.port = receiver->port();
  config.stream_id = stream_id;
  auto sender = a->within([&] { return std::make_unique<udp_send>(config); });
  ASSERT_FALSE(sender->failed());
  auto rogue = a->within([] { return std::make_unique<plain_udp_socket>("10.91.2.1"); });
  std::atomic<bool> stop{false};
  std::thread spray([&] {
    std::mt19937_64 noise(5);
    while (!stop) {
      bytes d = zav::test::random_bytes(7 + noise() % 1448, noise);
      udp_packet_header{static_cast<uint16_t>(noise()), static_cast<uint8_t>(noise() % 4), stream_id}
          .write(d.data());
      rogue->send_to(d, "10.91.1.2", receiver->port());
      std::this_thread::sleep_for(50us);
    }
  });
  const auto sent = send_messages(*sender, 20, rng, {&heard});
  stop = true;
  spray.join();
  ASSERT_TRUE(heard.wait_for(sent.size()));
  EXPECT_EQ(sent, heard.messages());
}

}  // namespace
