// Text form of a socket address as the discovery code and the negotiation texts write it.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace Processing::ZAV::tDNS {

// "a.b.c.d:port" for IPv4; "[v6text]:port" for IPv6, with "%scope" inside the brackets when the
// scope id is not 0 (the interface name for link-local addresses when it has one, else the
// number). Raises std::system_error when the address cannot be written.
// The address alone: dotted IPv4, or the IPv6 text with "%scope" as above (no brackets).
std::string address_text(const asio::ip::address& address);
std::string address_to_string(const asio::ip::address& address, uint16_t port);
std::string endpoint_to_string(const asio::ip::tcp::endpoint& endpoint);

// A discovery-server address from configuration text: "host[:port]", the port after the last
// ':' (so an IPv6 literal needs one, and brackets are not accepted). The host is an IPv6 literal
// with an optional "%interface" or "%scope", a dotted IPv4 address, or a name resolved to its
// first IPv4 address. A port text without leading digits gives default_port; a port outside
// 1..65535 and every other failure give the empty endpoint (0.0.0.0, port 0). Never throws.
asio::ip::tcp::endpoint parse_endpoint(const std::string& text, uint16_t default_port);

}  // namespace Processing::ZAV::tDNS
