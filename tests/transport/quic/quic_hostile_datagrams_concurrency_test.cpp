// Datagrams that are not the peer's packets, at both ends of a running QUIC stream: empty ones,
// random ones, truncated and replayed copies of real packets, from other ports and from the
// peer's own, alone or in runs that arrive coalesced. The stream goes on, and neither end starts
// answering the sender of a copy.
#include <gtest/gtest.h>

#include <random>

#include "quic_peers.h"

namespace {

using namespace zav::test::quic;
using zav::test::bytes;

class quic_hostile_datagrams : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.started);
    ASSERT_TRUE(stream.is_open());
    ASSERT_TRUE(stream.open([] {}, [](const uint8_t*, uint32_t length) { return length; }));
  }

  // Sends `count` messages of 3000 bytes and waits until every one was acknowledged and arrived.
  void exchange(int count) {
    completions done;
    const uint64_t before = received();
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(send_text(stream, std::string(3000, char('a' + i % 26)), done.callback()));
    }
    ASSERT_TRUE(done.wait_count(count));
    EXPECT_EQ(count, done.succeeded());
    EXPECT_TRUE(peer.wait_total(before + uint64_t(count) * 3000));
  }

  // The packets the relay passed so far, by direction.
  std::pair<std::vector<bytes>, std::vector<bytes>> real_packets() {
    std::vector<bytes> from_client, from_server;
    for (const auto& d : path.seen()) (d.from_client ? from_client : from_server).push_back(d.data);
    return {from_client, from_server};
  }

  uint64_t received() {
    std::lock_guard lock(peer.mutex);
    return peer.total;
  }

  receiver peer;
  relay path{peer.port};
  vlm_quic::library_handle client_library = make_library();
  vlm_quic::connection_manager_type manager{client_library};
  vlm_quic::stream_type stream{manager, options_to(path.port())};
};

TEST_F(quic_hostile_datagrams, an_empty_datagram_at_either_end_is_dropped) {
  exchange(2);
  zav::test::plain_udp_socket stranger("127.0.0.1");
  stranger.send_to({}, "127.0.0.1", peer.port);  // at the server's listening port
  path.to_client({});                            // at the client, from the port it talks to
  path.to_server({});                            // at the server, from the client's path
  exchange(3);
}

TEST_F(quic_hostile_datagrams, random_truncated_and_replayed_datagrams_leave_the_stream_going) {
  exchange(4);
  const auto [from_client, from_server] = real_packets();
  ASSERT_FALSE(from_client.empty());
  ASSERT_FALSE(from_server.empty());

  std::mt19937 random(47);
  auto noise = [&](size_t n) {
    bytes b(n);
    for (auto& v : b) v = uint8_t(random());
    return b;
  };
  // What an attacker makes of real packets: cut short, the same again, the connection id kept
  // with the rest replaced.
  auto forgeries = [&](const std::vector<bytes>& real) {
    std::vector<bytes> out = {noise(1), noise(40), noise(1200)};
    for (const bytes& packet : real) {
      out.push_back(packet);
      if (packet.size() > 1) out.emplace_back(packet.begin(), packet.end() - 1);
      out.emplace_back(packet.begin(), packet.begin() + long(packet.size() / 2));
      bytes altered = packet;
      for (size_t i = std::min<size_t>(20, altered.size()); i < altered.size(); ++i)
        altered[i] = uint8_t(random());
      out.push_back(altered);
    }
    return out;
  };
  zav::test::plain_udp_socket attacker("127.0.0.1");
  const uint16_t client_port = path.client().second;
  for (const bytes& d : forgeries(from_client)) {
    attacker.send_to(d, "127.0.0.1", peer.port);  // another port than the client's path
    path.to_server(d);                            // the client's own path
  }
  for (const bytes& d : forgeries(from_server)) {
    attacker.send_to(d, "127.0.0.1", client_port);
    path.to_client(d);
  }
  exchange(6);
  // Neither end took the attacker's port for its peer's.
  EXPECT_FALSE(attacker.receive(300).has_value());
}

// Copies of the client's packets that reach the server ahead of the real ones, from another port
// (anyone who sees a packet can send one: its connection id travels in clear), unchanged or altered
// after the header, one for every other packet while the stream runs. The server must neither
// answer the copier (a path validation, or what it sends redirected) nor lose its client.
TEST_F(quic_hostile_datagrams, copies_racing_ahead_from_another_port_neither_redirect_nor_stall) {
  exchange(2);
  zav::test::plain_udp_socket copier("127.0.0.1");
  std::atomic<int> seen{0}, copied{0};
  path.before_server([&](const bytes& packet) {
    if (seen++ % 2 != 0) return;
    copier.send_to(packet, "127.0.0.1", peer.port);
    bytes altered = packet;
    for (size_t i = 25; i < altered.size(); ++i) altered[i] ^= 0x5A;
    copier.send_to(altered, "127.0.0.1", peer.port);
    ++copied;
  });
  for (int round = 0; round < 10; ++round) exchange(5);
  path.before_server(nullptr);
  EXPECT_GE(copied.load(), 5);
  EXPECT_FALSE(copier.receive(300).has_value());
  {
    std::lock_guard lock(peer.mutex);
    EXPECT_EQ(0, peer.closed_streams);
    EXPECT_EQ(1u, peer.streams.size());
  }
}

// Runs of datagrams that arrive coalesced in one buffer are cut at their size, and each part is
// judged on its own: replays with a short last part, parts of one byte, noise.
TEST_F(quic_hostile_datagrams, coalesced_runs_of_replayed_short_and_tiny_datagrams_are_each_dropped) {
  exchange(4);
  const auto [from_client, from_server] = real_packets();
  std::mt19937 random(48);
  // Batches of (bytes, datagram size) made from a real packet of a side (one that fits thrice).
  auto batches = [&](const std::vector<bytes>& real) {
    bytes packet;
    for (const bytes& p : real)
      if (p.size() <= 16000 && p.size() > packet.size()) packet = p;
    std::vector<std::pair<bytes, uint16_t>> out;
    if (packet.size() > 1) {
      bytes replays;
      for (int i = 0; i < 3; ++i) replays.insert(replays.end(), packet.begin(), packet.end());
      replays.insert(replays.end(), packet.begin(), packet.begin() + long(packet.size() / 2));
      out.emplace_back(replays, uint16_t(packet.size()));
      bytes one_over = packet;
      one_over.push_back(packet.front());  // a last part of one byte
      out.emplace_back(one_over, uint16_t(packet.size()));
    }
    bytes noise(507);
    for (auto& v : noise) v = uint8_t(random());
    out.emplace_back(noise, 100);
    out.emplace_back(bytes(40, 0x40), 1);  // forty datagrams of one byte
    return out;
  };
  zav::test::plain_udp_socket attacker("127.0.0.1");
  const uint16_t client_port = path.client().second;
  for (const auto& [data, segment] : batches(from_client)) {
    if (!attacker.send_segmented(data, segment, "127.0.0.1", peer.port))
      GTEST_SKIP() << "no UDP segmentation here";
    ASSERT_TRUE(path.to_server_segmented(data, segment));
  }
  for (const auto& [data, segment] : batches(from_server)) {
    ASSERT_TRUE(attacker.send_segmented(data, segment, "127.0.0.1", client_port));
    ASSERT_TRUE(path.to_client_segmented(data, segment));
  }
  exchange(6);
  EXPECT_FALSE(attacker.receive(300).has_value());
}

}  // namespace
