/*
 * Tests the network adapter helpers: enumeration inside private network namespaces, plus pure
 * checks of adapter selection, subnet filtering and local-address tests built from hand-made
 * records. adapter() fills one record, and describe() prints records as text so that an
 * enumeration can be compared with a line built from what the ip tool and if_nametoindex report.
 * Enumerations are compared as sorted lines because their order follows the system.
 */
#include "core/network_adapters.h"

#include <arpa/inet.h>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "core/address_helpers.h"
#include "support/network_namespace.h"

namespace {

using namespace Processing::ZAV::Plugins::Lib::network;

// Parses any address text, IPv6 included, despite the name.
asio::ip::address v4(const char* text) { return asio::ip::make_address(text); }

// Builds a record with a fixed /24 netmask; rates and kind default to the library's values and the
// hardware address to none.
network_adapter_t adapter(const char* address, std::vector<uint8_t> hw = {}, uint64_t rate1 = default_link_rate,
                          uint64_t rate2 = default_link_rate, int32_t kind = default_adapter_kind) {
  network_adapter_t a;
  a.address = v4(address);
  a.netmask = v4("255.255.255.0");
  a.hardware_address = std::move(hw);
  a.first_link_rate = rate1;
  a.second_link_rate = rate2;
  a.kind = kind;
  return a;
}

std::vector<std::string> addresses_of(const std::vector<network_adapter_t>& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) out.push_back(a.address.to_string());
  return out;
}

// Two lowercase hex digits per byte, joined by colons, as in "02:00:00:00:00:01".
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
    if (i) out += ':';
    out += digits;
  }
  return out;
}

// One line per adapter: address, netmask, hardware address, index, rates, kind.
std::string describe(const std::vector<network_adapter_t>& adapters) {
  std::ostringstream out;
  for (const auto& a : adapters) {
    // "-" marks a record without a hardware address.
    out << a.address.to_string() << ' ' << a.netmask.to_string() << ' ' << (a.hardware_address.empty() ? "-" : hex(a.hardware_address))
        << ' ' << a.interface_index << ' ' << a.first_link_rate << ' ' << a.second_link_rate << ' ' << a.kind << '\n';
  }
  return out.str();
}

// The hardware address as the ip tool reports it ("zt0@zt1 UP 7e:1c:92:11:99:6c <...>").
std::string link_mac(const std::string& name) {
  // With -br, the third whitespace-separated field is the hardware address. A failed popen or an
  // empty reply gives an empty string.
  FILE* pipe = ::popen(("ip -br link show " + name).c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  ::pclose(pipe);
  std::istringstream fields(read ? line : "");
  std::string ignored, mac;
  fields >> ignored >> ignored >> mac;
  return mac;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Addresses come in network byte order, so ntohl turns each back before printing; every address is
// followed by a space.
std::string ipv4_list(const std::vector<uint32_t>& addresses) {
  std::string out;
  for (uint32_t a : addresses) out += asio::ip::address_v4(ntohl(a)).to_string() + ' ';
  return out;
}

TEST(network_adapters, fresh_namespace_has_only_the_loopback_record) {
  if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
  const zav::test::network_namespace ns;
  const std::string result = ns.within([] {
    return describe(enumerate_adapters(true)) + "|" + describe(enumerate_adapters(false)) + "|" +
           ipv4_list(local_ipv4_addresses(true)) + "|" + ipv4_list(local_ipv4_addresses(false));
  });
  EXPECT_EQ(describe({loopback_adapter()}) + "||127.0.0.1 |", result);
}

TEST(network_adapters, veth_adapters_show_with_address_mask_hardware_and_index) {
  if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
  const zav::test::network_namespace ns;
  for (const char* command :
       {"ip link add zt0 type veth peer name zt1", "ip link add zt2 type veth peer name zt3",
        "ip addr add 192.0.2.1/24 dev zt0", "ip addr add 198.51.100.7/25 dev zt1",
        "ip addr add 203.0.113.9/24 dev zt2",  // zt2 stays down: not listed
        "ip link set zt0 up", "ip link set zt1 up"}) {
    // Two veth pairs: zt0 and zt1 come up with addresses, while zt2 gets an address but stays
    // down.
    ns.run(command);
  }
  struct seen {
    std::string expected, adapters, kept, addresses;
    bool shared_hardware;
  };
  const seen result = ns.within([] {
    std::ostringstream expected;
    // Expected lines are built from the ip tool's hardware address and the kernel's index; the
    // rates and kind are the values enumeration is expected to give these veth links.
    expected << "192.0.2.1 255.255.255.0 " << link_mac("zt0") << ' ' << if_nametoindex("zt0")
             << " 125000000 125000000 2\n"
             << "198.51.100.7 255.255.255.128 " << link_mac("zt1") << ' ' << if_nametoindex("zt1")
             << " 125000000 125000000 2\n";
    const auto adapters = enumerate_adapters(false);
    const auto local = filter_local_subnets(
        parse_subnet_list("192.0.2.1,203.0.113.9,198.51.100.7/25,192.0.2.2"));
    std::string kept;
    for (const auto& s : local) kept += s.address.to_string() + ' ';
    auto addresses = local_ipv4_addresses(false);
    // Sorted, because local_ipv4_addresses follows enumeration order.
    std::sort(addresses.begin(), addresses.end());
    return seen{expected.str(), describe(adapters), kept, ipv4_list(addresses),
                adapters_share_hardware_address(adapters)};
  });
  // Enumeration order follows the system's lists; compare as sets.
  EXPECT_EQ(sorted_lines(result.expected), sorted_lines(result.adapters));
  for (const auto& line : sorted_lines(result.expected)) {
    std::istringstream fields(line);
    std::string address, mask, mac;
    fields >> address >> mask >> mac;
    // Six bytes printed as xx:xx:...:xx make 17 characters.
    EXPECT_EQ(17u, mac.size()) << line;  // the ip tool did report a hardware address
  }
  // The down link zt2 adds no record.
  EXPECT_EQ(2u, sorted_lines(result.adapters).size());
  EXPECT_EQ("192.0.2.1 198.51.100.7 ", result.kept);  // filter keeps the configured order
  EXPECT_EQ("192.0.2.1 198.51.100.7 ", result.addresses);
  // Each veth end has its own hardware address.
  EXPECT_FALSE(result.shared_hardware);
}

TEST(network_adapters, preferred_adapters_by_link_rate_and_kind) {
  struct rated {
    const char* address;
    uint64_t rate1, rate2;
    int32_t kind;
  };
  struct scenario {
    const char* name;
    std::vector<rated> input;
    std::vector<std::string> expected;
  };
  // An adapter stays when its capped rate times 11 reaches the top rate: with a 10 Gb/s top, 1
  // Gb/s gives 11 Gb/s and stays, while 100 Mb/s gives 1.1 Gb/s and goes.
  const std::vector<scenario> scenarios = {
      {"empty", {}, {}},
      {"equal rates keep all", {{"10.0.0.1", 125000000, 125000000, 2}, {"10.0.0.2", 125000000, 125000000, 2}},
       {"10.0.0.1", "10.0.0.2"}},
      // 10 Gb/s top: 100 Mb/s * 11 falls short, 1 Gb/s * 11 does not.
      {"slow adapter dropped",
       {{"10.0.0.1", 10000000000, 10000000000, 2}, {"10.0.0.2", 1000000000, 1000000000, 2},
        {"10.0.0.3", 100000000, 100000000, 2}},
       {"10.0.0.1", "10.0.0.2"}},
      // The top is taken over kinds other than 1, so a fast kind-1 adapter does not push the rest out.
      {"kind 1 ignored for the top",
       {{"10.0.0.1", 10000000000, 10000000000, 1}, {"10.0.0.2", 100000000, 100000000, 2}},
       {"10.0.0.1", "10.0.0.2"}},
      // Rates are capped at 10 Gb/s before comparing, and scaling a huge rate must not wrap.
      {"huge rates", {{"10.0.0.1", UINT64_MAX, UINT64_MAX, 2}, {"10.0.0.2", 1000000000, 1000000000, 2}},
       {"10.0.0.1", "10.0.0.2"}},
  };
  for (const auto& s : scenarios) {
    std::vector<network_adapter_t> input;
    // Records get no hardware address; only rates and kind vary.
    for (const auto& r : s.input) input.push_back(adapter(r.address, {}, r.rate1, r.rate2, r.kind));
    EXPECT_EQ(s.expected, addresses_of(select_preferred_adapters(input))) << s.name;
  }
}

TEST(network_adapters, shared_hardware_address) {
  const std::vector<uint8_t> mac_a = {2, 0, 0, 0, 0, 1}, mac_b = {2, 0, 0, 0, 0, 2};
  // An empty list has no pair to share anything.
  EXPECT_FALSE(adapters_share_hardware_address({}));
  EXPECT_FALSE(adapters_share_hardware_address({adapter("10.0.0.1", mac_a), adapter("10.0.0.2", mac_b)}));
  EXPECT_TRUE(adapters_share_hardware_address({adapter("10.0.0.1", mac_a), adapter("10.0.0.2", mac_a)}));
  // Two adapters without a hardware address count as the same port.
  EXPECT_TRUE(adapters_share_hardware_address({adapter("10.0.0.1"), adapter("10.0.0.2")}));
  // A loopback entry after the first does not count.
  EXPECT_FALSE(adapters_share_hardware_address({adapter("10.0.0.1"), loopback_adapter()}));
}

TEST(network_adapters, address_and_subnet_tests) {
  const std::vector<network_adapter_t> adapters = {adapter("10.0.0.1"), adapter("192.168.5.5")};
  EXPECT_TRUE(address_on_adapters(v4("192.168.5.5"), adapters));
  EXPECT_FALSE(address_on_adapters(v4("192.168.5.6"), adapters));
  EXPECT_TRUE(address_on_adapters(v4("8.8.8.8"), {adapter("0.0.0.0")}));

  const subnet_t net{v4("192.168.0.0"), v4("255.255.0.0")};
  EXPECT_TRUE(subnet_contains(net, v4("192.168.200.1")));
  EXPECT_FALSE(subnet_contains(net, v4("192.169.0.1")));
  // Subnet tests are IPv4 only: an IPv6 address throws bad_address_cast and does not return false.
  EXPECT_THROW(subnet_contains(net, asio::ip::make_address("::1")), asio::ip::bad_address_cast);

  // An adapter is kept if any subnet holds it, and input order is kept.
  EXPECT_EQ(std::vector<std::string>{"192.168.5.5"}, addresses_of(filter_adapters_by_subnets(adapters, {net})));
  EXPECT_EQ(addresses_of(adapters),
            addresses_of(filter_adapters_by_subnets(adapters, {net, {v4("10.0.0.0"), v4("255.0.0.0")}})));
  // An empty subnet list keeps nothing.
  EXPECT_TRUE(filter_adapters_by_subnets(adapters, {}).empty());
  EXPECT_THROW(filter_adapters_by_subnets({adapter("10.0.0.1")}, {{asio::ip::make_address("::"), v4("0.0.0.0")}}),
               asio::ip::bad_address_cast);
}

TEST(network_adapters, local_addresses_and_usable_endpoints) {
  const std::vector<asio::ip::address> local = {v4("10.0.0.1"), asio::ip::make_address("fe80::1%1")};
  // Any 127.x.x.x address, and ::1 even against an empty list, counts as local.
  EXPECT_TRUE(is_local_address(v4("127.8.9.10"), local));
  EXPECT_TRUE(is_local_address(asio::ip::make_address("::1"), std::vector<asio::ip::address>{}));
  EXPECT_TRUE(is_local_address(v4("10.0.0.1"), local));
  EXPECT_FALSE(is_local_address(v4("10.0.0.2"), local));
  // Link-local IPv6 addresses match only with the same scope id.
  EXPECT_FALSE(is_local_address(asio::ip::make_address("fe80::1%2"), local));  // other scope
  // is_local_ipv4 takes the address in network byte order, hence htonl.
  EXPECT_TRUE(is_local_ipv4(htonl(0x0A000001), local));
  EXPECT_TRUE(is_local_ipv4(htonl(0x0A000001), std::vector<network_adapter_t>{adapter("10.0.0.1")}));
  EXPECT_FALSE(is_local_ipv4(htonl(0x0A000002), std::vector<network_adapter_t>{adapter("10.0.0.1")}));

  using asio::ip::udp;
  EXPECT_TRUE(is_usable_endpoint(udp::endpoint(v4("10.0.0.1"), 5960)));
  // Port 0 and the all-zero IPv6 address make an endpoint unusable.
  EXPECT_FALSE(is_usable_endpoint(udp::endpoint(v4("10.0.0.1"), 0)));
  EXPECT_FALSE(is_usable_endpoint(udp::endpoint(asio::ip::address_v6(), 5960)));
}

}  // namespace
