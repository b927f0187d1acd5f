// Address texts, subnet lists and the random choices of ports, multicast groups and stream
// identifiers that the sender, the receiver and the transports share.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_adapters.h"

namespace Processing::ZAV::Plugins::Lib::network {

// The caller-owned generator of every random choice here (multiplier 16807, modulus 2^31 - 1).
using minstd_generator = std::minstd_rand0;

// True for link-local unicast (fe80::/10) and link-local multicast (ffx2::/16) addresses, whose
// scope names an interface (so "%eth0" reads better than "%2").
bool ipv6_scope_is_interface(const uint8_t address[16]);

// One stream's network address as negotiation texts carry it.
struct stream_endpoint_t {
  asio::ip::address address = asio::ip::address_v4();  // 0.0.0.0 when the host is not an address
  uint32_t port = 0;  // 0 when the text carries no valid port
  uint32_t stream_id = 0;
  std::string address_text;  // as tDNS::address_to_string writes it
  std::string id_text;  // stream_id in decimal
};

// A port number written as plain decimal digits, 1 to 65535, and nothing else; 0 for anything
// else (empty, signs, blanks, trailing characters, out of range).
uint16_t parse_port(std::string_view text);

// "host:port" with the host a dotted IPv4 address or a name resolved to its first IPv4 address.
// On success a NUL is written into the text where the last ':' was (the string keeps its length,
// but as C text it ends before the port). The address is in network order.
bool parse_host_port(std::string& text, uint32_t& address, uint16_t& port);

// "host:port" with the host an IPv6 literal (optionally "%interface" or "%scope") or a dotted IPv4
// address. Never fails: what cannot be read is 0.0.0.0 or port 0.
stream_endpoint_t parse_stream_endpoint(const char* text, size_t length, uint32_t stream_id);
stream_endpoint_t parse_stream_endpoint_string(const std::string& text, uint32_t stream_id);

// count distinct ports from 1025..65535 in ascending order. Raises std::length_error when count
// exceeds the ports there are, and std::runtime_error when the draws keep repeating.
std::vector<uint16_t> random_ports(minstd_generator& generator, size_t count);

// count distinct addresses prefix | h, h drawn from 0..~mask, in ascending order. The prefix is
// used as given (host bits set in it stay set). Raises std::length_error when count exceeds the
// host values of the mask, std::runtime_error when the draws keep repeating (a prefix with host
// bits set leaves fewer distinct addresses), asio::ip::bad_address_cast for IPv6 values.
std::vector<asio::ip::address> random_addresses_in_subnet(minstd_generator& generator, size_t count,
                                                          const asio::ip::address& prefix,
                                                          const asio::ip::address& mask);

// A stream identifier unique enough to tell streams and their owners apart: FNV-1a over the kind,
// the variant, one random draw, both texts and the extra bytes, zero-padded to whole words.
uint32_t make_stream_id(minstd_generator& generator, const std::string& a, const std::string& b, uint16_t kind,
                        uint32_t variant, const void* extra, size_t extra_length);

// "a.b.c.d" (mask all ones) or "a.b.c.d/bits" (bits 0..31 set the top bits of the mask, more give
// all ones). Address and mask are returned in network order.
bool parse_cidr(const std::string& text, uint32_t& address, uint32_t& mask);

// Comma-separated parse_cidr items; items that do not parse are skipped. Blanks are not trimmed,
// so "a, b" keeps only a.
std::vector<subnet_t> parse_subnet_list(const std::string& text);

}  // namespace Processing::ZAV::Plugins::Lib::network
