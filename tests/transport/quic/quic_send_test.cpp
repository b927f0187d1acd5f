// The QUIC send transport's two pieces that need no peer: the records that packetizing makes from
// a frame's messages, and the addresses a transport dials from and to.
#include <gtest/gtest.h>

#include <endian.h>

#include "core/network_adapters.h"
#include "quic_transport_peers.h"

namespace {

using namespace zav::test::quic;
using ZAV_quic::send_type;
namespace network = Processing::ZAV::Plugins::Lib::network;

// A getter over messages given as lists of parts.
send_type::packetize_type::getter_type getter_of(const std::vector<std::vector<std::string>>& m) {
  // The lambda holds m by reference, so the lists must outlive every call. A message or part past
  // the end gives {nullptr, 0}, while an empty string part still has a non-null pointer and counts
  // as a part.
  return [&m](uint64_t message, uint64_t part) -> std::pair<const void*, uint64_t> {
    if (message >= m.size() || part >= m[message].size()) return {nullptr, 0};
    return {m[message][part].data(), m[message][part].size()};
  };
}

TEST(quic_send_packetize, records_point_at_the_parts_after_their_length) {
  const std::vector<std::vector<std::string>> messages = {
      {"header-12byt", "type", "payload"}, {"h", "", "the rest"}};
  send_type::packetize_type packetize;
  // Records point into the callers' parts and at each record's own prefix, as the pointer checks
  // below show.
  const auto& records = packetize(getter_of(messages));
  ASSERT_EQ(2u, records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = *records[i];
    // There are four entries: the 4-byte prefix, then three parts. For the first message the
    // prefix holds 12 + 4 + 7 = 23, little-endian.
    ASSERT_EQ(4u, r.count);
    EXPECT_EQ(&r.prefix, r.pointers[0]);
    EXPECT_EQ(4u, r.lengths[0]);
    uint32_t sum = 0;
    for (size_t p = 0; p < 3; ++p) {
      EXPECT_EQ(messages[i][p].data(), r.pointers[p + 1]);
      EXPECT_EQ(messages[i][p].size(), r.lengths[p + 1]);
      sum += static_cast<uint32_t>(messages[i][p].size());
    }
    EXPECT_EQ(sum, le32toh(r.prefix));
  }
  // A new run replaces the records; an empty frame has none.
  const std::vector<std::vector<std::string>> none;
  // A run on the same packetize with no messages returns an empty list, so earlier records are not
  // kept.
  EXPECT_TRUE(packetize(getter_of(none)).empty());
}

TEST(quic_send_packetize, a_message_of_more_than_15_parts_cannot_be_sent) {
  std::vector<std::vector<std::string>> messages(3);
  messages[0] = std::vector<std::string>(15, "x");
  messages[1] = std::vector<std::string>(16, "y");
  messages[2] = {"z"};
  send_type::packetize_type packetize;
  // Fifteen one-byte parts fit in 16 entries with a prefix of 15. The 16-part message gets count
  // 0, and the message after it is still packetized into 2 entries.
  const auto& records = packetize(getter_of(messages));
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(16u, records[0]->count);
  EXPECT_EQ(15u, le32toh(records[0]->prefix));
  EXPECT_EQ(0u, records[1]->count);
  EXPECT_EQ(2u, records[2]->count);
}

TEST(quic_send_addresses, where_a_transport_dials_from_and_to) {
  const auto adapters = network::enumerate_adapters(false);
  send_type::config_unicast_type config;
  config.port = 6001;
  vlm_quic::address_type remote, local;

  struct row {
    const char* name;
    const char* receiver;
    std::vector<send_type::subnet_t> subnets;
    const char* remote;  // null: not reachable
    bool local_unspecified;
  };
  std::vector<row> rows = {
      {"a loopback receiver", "127.0.0.5", {}, "127.0.0.1:6001", true},
      {"an IPv6 loopback receiver", "::1", {}, "127.0.0.1:6001", true},
      {"subnets that match no adapter",
       "192.0.2.7",
       {{asio::ip::make_address("198.51.100.0"), asio::ip::make_address("255.255.255.0")}},
       "192.0.2.7:6001",
       true},
      {"a scoped IPv6 receiver", "fe80::1%1", {}, nullptr, true},
  };
  if (!adapters.empty()) {
    // static keeps the string alive after this block, because the row holds only its c_str
    // pointer.
    static const std::string own = adapters.front().address.to_string();
    rows.push_back({"a receiver at an address of this machine", own.c_str(), {}, "127.0.0.1:6001",
                    true});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    config.address = asio::ip::make_address(r.receiver);
    config.subnets = r.subnets;
    ASSERT_EQ(r.remote != nullptr, send_type::choose_addresses(config, remote, local));
    if (!r.remote) continue;
    EXPECT_EQ(r.remote, remote.to_string());
    EXPECT_EQ(r.local_unspecified, local.is_any());
    EXPECT_TRUE(local.is_ipv4());
    // Every reachable row dials from an IPv4 local address with port 0.
    EXPECT_EQ(0, local.port());
  }
  // Without subnets, a remote receiver is dialled from one of the machine's adapters.
  if (!adapters.empty()) {
    config.address = asio::ip::make_address("192.0.2.7");
    config.subnets.clear();
    // With no subnets, the local address must be one of the enumerated adapters', compared as host
    // text.
    ASSERT_TRUE(send_type::choose_addresses(config, remote, local));
    EXPECT_TRUE(std::any_of(adapters.begin(), adapters.end(), [&](const auto& a) {
      return a.address.to_string() == local.host_text();
    }));
  }
}

}  // namespace
