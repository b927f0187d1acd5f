// The UDP sender on real sockets, in network namespaces made by the tests: the loopback
// shortcut, probes from every adapter, the paths that echoes open, the hand-over queue and the
// copying send call. The far side is played by plain sockets.
#include "transport/udp_send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "support/network_namespace.h"
#include "support/simd_check.h"
#include "support/udp_streams.h"

namespace {

using namespace ZAV_multicast;
using udp_send = ZAV_multicast::send;
using namespace std::chrono_literals;
using zav::test::bytes;
using zav::test::plain_udp_socket;

constexpr uint32_t stream_id = 0x0BADCAFE;

// Keeps the packetized form of a message alive with its bytes.
struct packetized {
  bytes data;
  std::shared_ptr<udp_send::send_message_t> message;

  explicit packetized(bytes d) : data(std::move(d)) {
    packetize packetizer;
    message = packetizer([this](size_t i, size_t j) -> udp_span {
      return i == 0 && j == 0 ? udp_span{data.data(), data.size()} : udp_span{};
    })[0];
  }
};

// Everything a plain socket receives until it has been quiet for a while.
std::vector<plain_udp_socket::datagram> drain(const plain_udp_socket& socket, int quiet_ms = 300) {
  std::vector<plain_udp_socket::datagram> out;
  while (auto d = socket.receive(quiet_ms)) out.push_back(std::move(*d));
  return out;
}

TEST(send_buffer_sizing, grows_at_once_and_shrinks_slowly) {
  send_buffer_sizing sizing;
  sizing.update(100000);
  EXPECT_EQ(150000u, sizing.high);
  EXPECT_EQ(75000u, sizing.low);
  for (int i = 0; i < 119; ++i) sizing.update(60000);
  EXPECT_EQ(150000u, sizing.high);
  sizing.update(60000);
  EXPECT_EQ(90000u, sizing.high);
  EXPECT_EQ(45000u, sizing.low);
  sizing.update(200000);
  EXPECT_EQ(300000u, sizing.high);
  // A share at or above the low mark resets the count of small ones.
  for (int i = 0; i < 119; ++i) sizing.update(1000);
  sizing.update(225000);
  for (int i = 0; i < 119; ++i) sizing.update(1000);
  EXPECT_EQ(300000u, sizing.high);
}

// Machine "a" sends, machine "b" receives; two links between them.
class udp_send_test : public zav::test::two_machines_test {
 protected:
  udp_send_test() : two_machines_test(91) {}

  std::unique_ptr<udp_send> sender_in(const zav::test::network_namespace& ns, const std::string& address,
                                  uint16_t port) {
    udp_send::config_unicast_type config;
    config.address = asio::ip::make_address(address);
    config.port = port;
    config.stream_id = stream_id;
    return ns.within([&] { return std::make_unique<udp_send>(config); });
  }
  std::unique_ptr<plain_udp_socket> socket_in(const zav::test::network_namespace& ns,
                                              const std::string& address = "0.0.0.0") {
    return ns.within([&] { return std::make_unique<plain_udp_socket>(address); });
  }

  std::mt19937_64 rng{31};
};

TEST_F(udp_send_test, own_address_goes_to_loopback_without_parity) {
  auto far = socket_in(*b);
  auto sender = sender_in(*b, "10.91.2.2", far->port());
  ASSERT_FALSE(sender->failed());
  EXPECT_EQ("127.0.0.1", sender->destination().address().to_string());
  EXPECT_FALSE(sender->parity_enabled());
  EXPECT_EQ(0u, sender->probe_socket_count());
  ASSERT_EQ(1u, sender->data_paths().size());

  packetized message(zav::test::random_bytes(21601, rng));
  std::atomic<int> done{0};
  (*sender)(message.message, {1, 25}, [&](bool ok) { done += ok ? 1 : 100; });
  (*sender)(message.message, {1, 25}, [&](bool ok) { done += ok ? 1 : 100; });
  const auto datagrams = drain(*far);
  EXPECT_EQ(2, done);
  // 15 datagrams per group, numbered as if parity were there.
  ASSERT_EQ(60u, datagrams.size());
  std::vector<uint16_t> sequences;
  for (const auto& d : datagrams) {
    EXPECT_EQ("127.0.0.1", d.address);
    sequences.push_back(udp_sequence_of(d.data.data()));
  }
  std::sort(sequences.begin(), sequences.end());
  std::vector<uint16_t> expected;
  for (uint16_t group = 0; group < 64; group += 16)
    for (uint16_t k = 0; k < 15; ++k) expected.push_back(group + k);
  EXPECT_EQ(expected, sequences);
}

TEST_F(udp_send_test, probes_find_paths_and_groups_alternate) {
  auto far = socket_in(*b, "10.91.1.2");
  auto sender = sender_in(*a, "10.91.1.2", far->port());
  ASSERT_FALSE(sender->failed());
  EXPECT_TRUE(sender->parity_enabled());
  EXPECT_EQ(2u, sender->probe_socket_count());

  // Two probes from the first probe port of each adapter.
  std::map<std::string, int> probes;
  for (const auto& d : drain(*far)) {
    EXPECT_TRUE(is_probe_of(d.data.data(), d.data.size(), stream_id));
    EXPECT_EQ(udp_send::first_probe_port, d.port);
    ++probes[d.address];
  }
  EXPECT_EQ((std::map<std::string, int>{{"10.91.1.1", 2}, {"10.91.2.1", 2}}), probes);

  // Before any echo the default socket sends, to the configured destination.
  packetized small(zav::test::random_bytes(100, rng));
  ASSERT_TRUE(zav::test::send_and_wait(*sender, small.message));
  auto datagrams = drain(*far);
  ASSERT_EQ(16u, datagrams.size());
  EXPECT_NE(udp_send::first_probe_port, datagrams[0].port);
  EXPECT_TRUE(sender->data_paths().empty());

  // Echoes from two receiver sockets to one probe socket open two paths; a repeated echo, an
  // echo of another stream and an echo from outside this machine's networks open none.
  auto second = socket_in(*b, "10.91.1.2");
  bytes echo(7);
  make_probe(echo.data(), stream_id);
  far->send_to(echo, "10.91.1.1", udp_send::first_probe_port);
  second->send_to(echo, "10.91.1.1", udp_send::first_probe_port);
  ASSERT_TRUE(zav::test::eventually([&] { return sender->data_paths().size() == 2; }));
  far->send_to(echo, "10.91.1.1", udp_send::first_probe_port);
  bytes foreign(7);
  make_probe(foreign.data(), stream_id + 1);
  far->send_to(foreign, "10.91.1.1", udp_send::first_probe_port);
  // The outsider is reachable from the sender (a route to it exists), so only the source check
  // keeps its echo from opening a path.
  b->run("ip addr add 10.99.0.5/32 dev lo");
  a->run("ip route add 10.99.0.0/24 via 10.91.1.2");
  auto outsider = socket_in(*b, "10.99.0.5");
  outsider->send_to(echo, "10.91.1.1", udp_send::first_probe_port);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(2u, sender->data_paths().size());
  for (const auto& [local, peer] : sender->data_paths()) {
    EXPECT_EQ("10.91.1.1", local.address().to_string());
    EXPECT_EQ("10.91.1.2", peer.address().to_string());
  }

  // A three-group message: its groups alternate between the two paths.
  packetized large(zav::test::random_bytes(3 * 21600, rng));
  ASSERT_TRUE(zav::test::send_and_wait(*sender, large.message));
  std::map<uint16_t, std::set<int>> receivers_of_group;
  for (const auto& d : drain(*far)) receivers_of_group[udp_sequence_of(d.data.data()) & ~0xF].insert(0);
  for (const auto& d : drain(*second)) receivers_of_group[udp_sequence_of(d.data.data()) & ~0xF].insert(1);
  ASSERT_EQ(3u, receivers_of_group.size());
  std::vector<int> order;
  for (const auto& [group, sockets] : receivers_of_group) {
    ASSERT_EQ(1u, sockets.size()) << "group " << group << " was split";
    order.push_back(*sockets.begin());
  }
  EXPECT_NE(order[0], order[1]);
  EXPECT_EQ(order[0], order[2]);

  // Echoes from many ports cannot open paths without end.
  std::vector<std::unique_ptr<plain_udp_socket>> crowd;
  for (int i = 0; i < 20; ++i) {
    crowd.push_back(socket_in(*b, "10.91.1.2"));
    crowd.back()->send_to(echo, "10.91.1.1", udp_send::first_probe_port);
  }
  ASSERT_TRUE(zav::test::eventually([&] { return sender->data_paths().size() == udp_send::max_data_paths; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(udp_send::max_data_paths, sender->data_paths().size());
}

TEST_F(udp_send_test, multicast_hops) {
  udp_send::config_multicast_type config;
  config.address = asio::ip::make_address("239.255.3.3");
  config.port = 5000;
  config.stream_id = stream_id;
  zav::test::network_namespace m(true);  // the group is routed
  for (const auto& [hops, expected] : {std::pair{0, 1}, {255, 255}, {7, 7}}) {
    config.hops = hops;
    auto sender = m.within([&] { return std::make_unique<udp_send>(config); });
    ASSERT_FALSE(sender->failed());
    EXPECT_EQ(expected, sender->multicast_hops()) << hops;
  }
  config.hops = 256;
  try {
    m.within([&] { return std::make_unique<udp_send>(config); });
    FAIL() << "hops 256 accepted";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ("multicast hops value out of range", error.what());
  }
}

TEST_F(udp_send_test, queue_blocks_at_four_and_destruction_sends_what_waits) {
  auto far = socket_in(*b);
  auto sender = sender_in(*b, "127.0.0.1", far->port());
  ASSERT_FALSE(sender->failed());
  packetized message(zav::test::random_bytes(1000, rng));

  // The first completion (on the sending thread) holds the thread; four more messages wait.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<int> completed;
  auto completion = [&](int i) {
    return [&, i](bool ok) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return open || i != 0; });
      if (ok) completed.push_back(i);
    };
  };
  for (int i = 0; i < 5; ++i) (*sender)(message.message, {1, 25}, completion(i));
  std::atomic<bool> sixth_queued{false};
  std::thread sixth([&] {
    (*sender)(message.message, {1, 25}, completion(5));
    sixth_queued = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sixth_queued);

  // Destroying now sends everything queued first, in order, with every completion.
  std::thread destroyer([&] {
    sixth.join();
    sender.reset();
  });
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  destroyer.join();
  EXPECT_TRUE(sixth_queued);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), completed);
  EXPECT_EQ(6u * 15, drain(*far).size());

  // An object that never sent is destroyed without a thread to join.
  sender_in(*b, "127.0.0.1", far->port()).reset();
}

TEST_F(udp_send_test, copying_send) {
  struct vector_source : udp_send::buffer_source_t {
    bytes data;
    size_t at = 0;
    size_t announced;
    bool done_called = false;
    vector_source(bytes d, size_t a) : data(std::move(d)), announced(a) {}
    size_t total_size() override { return announced; }
    size_t read(uint8_t* out, size_t maximum) override {
      const size_t n = std::min({maximum, data.size() - at, size_t{333}});
      std::memcpy(out, data.data() + at, n);
      at += n;
      return n;
    }
    void done() override { done_called = true; }
  };
  auto far = socket_in(*b);
  auto sender = sender_in(*b, "127.0.0.1", far->port());
  zav::test::waiting_destination unused;

  const bytes data = zav::test::random_bytes(5000, rng);
  vector_source source(data, data.size());
  std::atomic<int> result{-1};
  EXPECT_TRUE((*sender)(source, {1, 25}, [&](bool ok) { result = ok; }));
  EXPECT_TRUE(source.done_called);
  const auto datagrams = drain(*far);
  EXPECT_EQ(1, result);
  bytes received;
  for (const auto& d : datagrams) received.insert(received.end(), d.data.begin() + 7, d.data.end());
  EXPECT_EQ(data, received);

  // A source that runs dry before its announced size is refused.
  vector_source short_source(bytes(100, 1), 200);
  EXPECT_FALSE((*sender)(short_source, {1, 25}, [&](bool ok) { result = ok; }));
  EXPECT_EQ(0, result);
  EXPECT_TRUE(drain(*far, 100).empty());
}

}  // namespace
