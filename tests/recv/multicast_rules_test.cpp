// When a receiver may take its sender's multicast groups, and when two offered groups are the
// same stream.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/address_helpers.h"
#include "core/config_store.h"
#include "recv/connection.h"
#include "recv/sender_metadata_state.h"
#include "support/test_env.h"

namespace {

using namespace zav::reference::recv;
namespace net = Processing::ZAV::Plugins::Lib::network;
namespace cfg = Processing::ZAV::Config;

// Returns the address in network byte order, the same form the tests pass elsewhere as
// htonl(INADDR_LOOPBACK); text that inet_pton cannot parse leaves the address at zero.
uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(multicast_rules, a_sender_is_received_by_multicast_only_from_another_machine_nearby) {
  net::network_adapter_t adapter;
  adapter.address = asio::ip::make_address("10.1.2.3");
  adapter.netmask = asio::ip::make_address("255.255.255.0");
  const std::vector<net::network_adapter_t> adapters = {adapter};
  struct row {
    const char* name;
    const char* sender;
    const char* json;
    bool allowed;
  };
  const row rows[] = {
      {"in an adapter's subnet", "10.1.2.77", "{}", true},
      {"switched off", "10.1.2.77", R"({"zav.multicast.recv.enable": false})", false},
      {"loopback", "127.0.0.1", "{}", false},
      {"elsewhere in 127/8", "127.4.5.6", R"({"zav.multicast.recv.subnets": "127.0.0.0/8"})",
       false},
      {"this machine's own address", "10.1.2.3", "{}", false},
      {"outside every subnet", "172.16.0.1", "{}", false},
      {"in a configured subnet", "192.168.7.9", R"({"zav.multicast.recv.subnets": "192.168.0.0/16"})",
       true},
      {"second entry of the list", "192.168.7.9",
       R"({"zav.multicast.recv.subnets": "172.16.0.0/12,192.168.7.0/24"})", true},
      {"outside the configured subnets", "192.168.7.9",
       R"({"zav.multicast.recv.subnets": "192.168.8.0/24"})", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const cfg::config_store store(r.json);
    // The connection is never dialled: only its address enters multicast_allowed, so the callback
    // does nothing and the last argument is 0.
    connection c([](zav::reference::wire_message*) {}, ipv4(r.sender), 5961, 0);
    EXPECT_EQ(r.allowed, c.multicast_allowed(&store, adapters));
  }
}

TEST(multicast_rules, endpoints_are_the_same_stream_when_address_port_and_id_agree) {
  // Fills in every field the comparison may look at, with id_text kept in step with the numeric
  // id.
  const auto endpoint = [](const char* address, uint32_t port, uint32_t id) {
    net::stream_endpoint_t e;
    e.address = asio::ip::make_address(address);
    e.port = port;
    e.stream_id = id;
    e.id_text = std::to_string(id);
    return e;
  };
  const net::stream_endpoint_t base = endpoint("239.255.1.2", 7000, 9);
  struct row {
    const char* name;
    net::stream_endpoint_t other;
    bool same;
  };
  // Each row changes exactly one thing from base; the default-constructed endpoint is the
  // unspecified case.
  const row rows[] = {
      {"identical", endpoint("239.255.1.2", 7000, 9), true},
      {"other group", endpoint("239.255.1.3", 7000, 9), false},
      {"other port", endpoint("239.255.1.2", 7001, 9), false},
      {"other id", endpoint("239.255.1.2", 7000, 10), false},
      {"other family", endpoint("::ffff:239.255.1.2", 7000, 9), false},
      {"unspecified", net::stream_endpoint_t{}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Both argument orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(r.same, same_stream_endpoint(base, r.other));
    EXPECT_EQ(r.same, same_stream_endpoint(r.other, base));
  }
  // IPv6 groups differ by their scope too.
  net::stream_endpoint_t a = endpoint("ff02::1", 7000, 9), b = a;
  // The two addresses differ only in their scope suffix, %1 against %2.
  a.address = asio::ip::make_address("ff02::1%1");
  b.address = asio::ip::make_address("ff02::1%2");
  EXPECT_FALSE(same_stream_endpoint(a, b));
  b.address = a.address;
  EXPECT_TRUE(same_stream_endpoint(a, b));
}

}  // namespace
