// Text form of a socket address as the discovery code and the negotiation texts write it.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace Processing::ZAV::tDNS {

// "a.b.c.d:port" for IPv4; "[v6text]:port" for IPv6, with "%scope" inside the brackets when the
// scope id is not 0 (the interface name for link-local addresses when it has one, else the
// number). Raises std::system_error when the address cannot be written.
std::string address_to_string(const asio::ip::address& address, uint16_t port);

}  // namespace Processing::ZAV::tDNS
