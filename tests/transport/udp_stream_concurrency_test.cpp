// A UDP stream end to end between two network namespaces: the sender finds its paths through
// probes, the link loses one datagram of every group, and the receiver rebuilds every message.
#include <gtest/gtest.h>

#include "support/network_namespace.h"
#include "support/simd_check.h"
#include "support/udp_relay.h"
#include "support/udp_streams.h"
#include "transport/udp_receive.h"
#include "transport/udp_send.h"

namespace {

using namespace ZAV_multicast;
using udp_send = ZAV_multicast::send;
using zav::test::bytes;

TEST(udp_stream, every_message_survives_one_loss_per_group) {
  if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
  zav::test::two_machines machines(93);
  const auto& a = machines.a;
  const auto& b = machines.b;
  constexpr uint32_t stream_id = 77;

  zav::test::waiting_destination destination;
  auto receiver = b.within([&] {
    return std::make_unique<receive>(
        receive::config_unicast_type{asio::ip::address_v4::any(), 0, stream_id, {}}, destination);
  });
  ASSERT_FALSE(receiver->failed());
  auto relay = std::make_unique<zav::test::dropping_relay>(b, "10.93.1.2", receiver->port(), 5);

  udp_send::config_unicast_type config;
  config.address = asio::ip::make_address("10.93.1.2");
  config.port = relay->port();
  config.stream_id = stream_id;
  auto sender = a.within([&] { return std::make_unique<udp_send>(config); });
  ASSERT_FALSE(sender->failed());
  ASSERT_TRUE(sender->parity_enabled());

  // Each probe socket hears the echoes through the relay and opens a path to it.
  EXPECT_TRUE(zav::test::eventually([&] { return sender->data_paths().size() == 2; }));

  std::mt19937_64 rng(9);
  packetize packetizer;
  std::vector<bytes> sent;
  for (size_t i = 0; i < 120; ++i) {
    sent.push_back(zav::test::random_bytes(std::uniform_int_distribution<size_t>(12, 120000)(rng), rng));
    const auto& results = packetizer([&](size_t m, size_t part) -> udp_span {
      return m == 0 && part == 0 ? udp_span{sent.back().data(), sent.back().size()} : udp_span{};
    });
    zav::test::send_and_wait(*sender, results[0], {1, 50});
    ASSERT_TRUE(destination.wait_for(i + 1)) << "message " << i << " lost";
  }
  EXPECT_EQ(sent, destination.messages());
  EXPECT_GT(relay->dropped(), 0u);

  sender.reset();
  relay.reset();
  receiver.reset();
}

}  // namespace
