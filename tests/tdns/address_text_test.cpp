/*
 * Checks the text address_to_string writes for an address and port. IPv4 is written as dotted text
 * and IPv6 in brackets. The scope suffix after % names the interface for link-local unicast and
 * multicast addresses, but gives the bare number for a global address or an index with no
 * interface behind it.
 */
#include "tdns/address_text.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace {

using Processing::ZAV::tDNS::address_to_string;

// Sets the scope id separately, since the rows give it as a number rather than in the text.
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

}  // namespace
