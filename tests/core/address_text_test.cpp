#include "core/address_text.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace {

using Processing::ZAV::tDNS::address_to_string;
using Processing::ZAV::tDNS::endpoint_to_string;
using Processing::ZAV::tDNS::parse_endpoint;

asio::ip::address v6(const char* text, unsigned long scope) {
  auto address = asio::ip::make_address_v6(text);
  address.scope_id(scope);
  return address;
}

TEST(address_text, ipv4_and_ipv6_forms) {
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(0u, lo);
  const std::pair<asio::ip::address, std::string> rows[] = {
      {asio::ip::make_address("192.168.1.20"), "192.168.1.20:5959"},
      {asio::ip::make_address("0.0.0.0"), "0.0.0.0:5959"},
      {v6("::1", 0), "[::1]:5959"},
      {v6("2001:db8:0:0:1:0:0:1", 0), "[2001:db8::1:0:0:1]:5959"},
      {v6("fe80::1", lo), "[fe80::1%lo]:5959"},
      {v6("ff02::1", lo), "[ff02::1%lo]:5959"},  // link-local multicast names the interface too
      {v6("2001:db8::1", lo), "[2001:db8::1%" + std::to_string(lo) + "]:5959"},  // global: the number
      {v6("fe80::1", 999999), "[fe80::1%999999]:5959"},  // no such interface: the number
  };
  for (const auto& [address, text] : rows) EXPECT_EQ(text, address_to_string(address, 5959));
  EXPECT_EQ("1.2.3.4:0", address_to_string(asio::ip::make_address("1.2.3.4"), 0));
  EXPECT_EQ("1.2.3.4:65535", address_to_string(asio::ip::make_address("1.2.3.4"), 65535));
}

TEST(address_text, parse_endpoint_cases) {
  struct row {
    const char* text;
    std::string expected;  // endpoint_to_string of the result; "0.0.0.0:0" is the empty endpoint
  };
  const row rows[] = {
      {"10.0.0.5", "10.0.0.5:5959"},
      {"10.0.0.5:6000", "10.0.0.5:6000"},
      {"10.0.0.5:abc", "10.0.0.5:5959"},  // no digits: the default port
      {"10.0.0.5:", "10.0.0.5:5959"},
      {"10.0.0.5: 6001x", "10.0.0.5:6001"},  // read as stoi reads: blanks, digits, rest ignored
      {"10.0.0.5:0", "0.0.0.0:0"},
      {"10.0.0.5:-1", "0.0.0.0:0"},
      {"10.0.0.5:70000", "0.0.0.0:0"},
      {"10.0.0.5:99999999999", "0.0.0.0:0"},  // beyond 32 bits: refused too, not defaulted
      {":0", "0.0.0.0:0"},
      {":70000", "0.0.0.0:0"},
      {":5959", "0.0.0.0:0"},  // no host
      {"", "0.0.0.0:0"},
      {"2001:db8::1:2", "[2001:db8::1]:2"},  // the port is always after the last ':'
      {"::1", "0.0.0.0:0"},                  // so ":1" is the port and ":" no address
      {"::1:5959", "[::1]:5959"},
      {"[::1]:5959", "0.0.0.0:0"},  // brackets are not accepted
      {"fe80::1%lo:5959", "[fe80::1%lo]:5959"},
      {"fe80::1%999999:5959", "[fe80::1%999999]:5959"},  // no such interface name: the number
      {"2001:db8::1%7:5959", "[2001:db8::1%7]:5959"},    // global: the scope is a number
      {"localhost:6000", "127.0.0.1:6000"},
      {"no-such-host.invalid", "0.0.0.0:0"},
      {"10.0.0.256", "0.0.0.0:0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.expected, endpoint_to_string(parse_endpoint(r.text, 5959)));
  }
  // IPv4 text written by address_to_string parses back.
  EXPECT_EQ("192.168.1.20:5959", endpoint_to_string(parse_endpoint(
                                     endpoint_to_string(parse_endpoint("192.168.1.20", 5959)), 1)));
}

}  // namespace
