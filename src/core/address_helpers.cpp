/*
 * Parses and makes the network values of the stream layer: ports, host:port texts, stream
 * endpoints with IPv4 or scoped IPv6 hosts, CIDR subnets and subnet lists. It also draws random
 * distinct ports, subnet addresses and hashed stream ids from a caller's minstd generator. The
 * random helpers share distinct_draws, which throws instead of looping forever. parse_host_port
 * and parse_cidr return raw IPv4 values in network byte order, while endpoints and subnet_t hold
 * asio addresses.
 */
#include "core/address_helpers.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/fnv1a.h"
#include "core/address_text.h"

namespace Processing::ZAV::Plugins::Lib::network {

namespace {

// Repeated draws are what fills a set of distinct values; this many tries per wanted value fails
// only when the values are not there (coupon collecting needs about ln(range) tries each).
constexpr uint64_t draws_per_value = 64;

// Accepts only the whole text as an unsigned decimal within uint32_t, with no sign, blanks or
// trailing characters. "80" gives 80, while "80a", "" and "4294967296" give nothing.
std::optional<uint32_t> strict_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}


// IPv6 literal with an optional "%scope".
std::optional<asio::ip::address> parse_ipv6_host(const std::string& host) {
  const size_t percent = host.find('%');
  const std::string literal = host.substr(0, percent);
  if (literal.size() > 63) return std::nullopt;
  in6_addr address;
  if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;

  unsigned long scope = 0;
  if (percent != std::string::npos) {
    const std::string suffix = host.substr(percent + 1);
    // A name is looked up as an interface only for link-local addresses. Otherwise, or when no
    // interface has that name, the suffix must be a plain decimal, and anything else leaves scope
    // 0. "fe80::1%eth0" takes eth0's index, and "2001:db8::1%3" takes 3.
    if (ipv6_scope_is_interface(address.s6_addr)) scope = ::if_nametoindex(suffix.c_str());
    if (scope == 0) scope = strict_decimal(suffix).value_or(0);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), address.s6_addr, bytes.size());
  return asio::ip::address_v6(bytes, scope);
}

std::optional<asio::ip::address> parse_ipv4_host(const std::string& host) {
  in_addr address;
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  // inet_pton yields network order, and ntohl turns it into the host-order value that address_v4
  // takes.
  return asio::ip::address_v4(ntohl(address.s_addr));
}

// Inserts draws until the set holds count values, within a bounded number of draws.
template <typename Value, typename Draw>
std::set<Value> distinct_draws(size_t count, Draw draw) {
  std::set<Value> values;
  // The limit is 64 draws per wanted value plus 64, so 3 ports may take up to 256 draws before the
  // exception.
  const uint64_t limit = draws_per_value * count + draws_per_value;
  for (uint64_t attempt = 0; values.size() < count; ++attempt) {
    if (attempt == limit) throw std::runtime_error("not enough distinct values to draw from");
    values.insert(draw());
  }
  return values;
}

}  // namespace

uint16_t parse_port(std::string_view text) {
  const auto value = strict_decimal(text);
  // 0 means invalid: an empty or non-decimal text, 0 and any value above 65535 all give 0.
  return value && *value >= 1 && *value <= 65535 ? static_cast<uint16_t>(*value) : 0;
}

bool parse_host_port(std::string& text, uint32_t& address, uint16_t& port) {
  // The caller's text may already hold a NUL from an earlier call; only the C text counts.
  const size_t length = std::strlen(text.c_str());
  // The last colon splits host from port, so "a:b:80" has the host "a:b".
  const size_t colon = std::string_view(text.c_str(), length).rfind(':');
  if (colon == std::string_view::npos) return false;
  const uint16_t parsed_port = parse_port(std::string_view(text.c_str() + colon + 1, length - colon - 1));
  // On every false return, address and port are left as they were. After this check, though, the
  // text has already been cut at the colon.
  if (parsed_port == 0) return false;
  text[colon] = '\0';
  const char* host = text.c_str();

  in_addr literal;
  // A dotted literal is used as it is, and any other host is resolved for IPv4, taking the first
  // result. Either way, address is in network byte order.
  if (::inet_pton(AF_INET, host, &literal) == 1) {
    address = literal.s_addr;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &results) != 0 || results == nullptr) return false;
    sockaddr_in first;
    std::memcpy(&first, results->ai_addr, sizeof(first));
    ::freeaddrinfo(results);
    address = first.sin_addr.s_addr;
  }
  port = parsed_port;
  return true;
}

stream_endpoint_t parse_stream_endpoint(const char* text, size_t length, uint32_t stream_id) {
  std::string host = text != nullptr ? std::string(text, length) : std::string();
  std::string port_text;
  // Without a colon, the whole text is the host and the port is 0.
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    port_text = host.substr(colon + 1);
    host.resize(colon);
  }

  stream_endpoint_t endpoint;
  // IPv6 is tried first, then IPv4. A host that is neither keeps the endpoint's default address.
  if (auto v6 = parse_ipv6_host(host)) {
    endpoint.address = *v6;
  } else if (auto v4 = parse_ipv4_host(host)) {
    endpoint.address = *v4;
  }
  endpoint.port = colon != std::string::npos ? parse_port(port_text) : 0;
  endpoint.stream_id = stream_id;
  endpoint.address_text =
      Processing::ZAV::tDNS::address_to_string(endpoint.address, static_cast<uint16_t>(endpoint.port));
  // id_text is the stream id in decimal.
  endpoint.id_text = std::to_string(stream_id);
  return endpoint;
}

stream_endpoint_t parse_stream_endpoint_string(const std::string& text, uint32_t stream_id) {
  return parse_stream_endpoint(text.data(), text.size(), stream_id);
}

std::vector<uint16_t> random_ports(minstd_generator& generator, size_t count) {
  constexpr uint16_t first = 1025, last = 65535;
  // The range 1025 to 65535 holds 64511 ports, and asking for more throws here instead of inside
  // distinct_draws.
  if (count > static_cast<size_t>(last - first + 1)) throw std::length_error("more ports asked for than exist");
  std::uniform_int_distribution<uint32_t> port(first, last);
  const auto ports = distinct_draws<uint16_t>(count, [&] { return static_cast<uint16_t>(port(generator)); });
  // The set's order returns the ports ascending, not in the order they were drawn.
  return std::vector<uint16_t>(ports.begin(), ports.end());
}

std::vector<asio::ip::address> random_addresses_in_subnet(minstd_generator& generator, size_t count,
                                                          const asio::ip::address& prefix,
                                                          const asio::ip::address& mask) {
  const uint32_t prefix_value = prefix.to_v4().to_uint();
  // host_range is the largest host part: a /24 mask gives 255.
  const uint32_t host_range = ~mask.to_v4().to_uint();
  if (count == 0) return {};
  // Testing count - 1 lets count reach host_range + 1, the whole subnet; the zero test above keeps
  // the subtraction from wrapping. A /32 mask allows exactly one address, the prefix itself.
  if (count - 1 > host_range) throw std::length_error("more addresses asked for than the subnet holds");
  std::uniform_int_distribution<uint32_t> host(0, host_range);
  const auto values = distinct_draws<uint32_t>(count, [&] { return prefix_value | host(generator); });
  std::vector<asio::ip::address> addresses;
  addresses.reserve(values.size());
  for (uint32_t value : values) addresses.push_back(asio::ip::address_v4(value));
  return addresses;
}

uint32_t make_stream_id(minstd_generator& generator, const std::string& a, const std::string& b, uint16_t kind,
                        uint32_t variant, const void* extra, size_t extra_length) {
  // A fresh random word is mixed in, so equal inputs give different ids on different calls.
  const uint32_t random = std::uniform_int_distribution<uint32_t>(0, UINT32_MAX)(generator);
  std::vector<uint8_t> input;
  input.reserve(10 + a.size() + b.size() + extra_length + 3);
  // Bytes are hashed in this order: kind as 2 little-endian bytes, variant as 4, the random word
  // as 4, then a, b and the optional extra bytes.
  auto append_le = [&input](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) input.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  append_le(kind, 2);
  append_le(variant, 4);
  append_le(random, 4);
  input.insert(input.end(), a.begin(), a.end());
  input.insert(input.end(), b.begin(), b.end());
  if (extra != nullptr && extra_length != 0) {
    const auto* bytes = static_cast<const uint8_t*>(extra);
    input.insert(input.end(), bytes, bytes + extra_length);
  }
  // Zero-pads to a multiple of 4: 10 header bytes plus a 3-byte text makes 13, padded to 16.
  input.resize((input.size() + 3) / 4 * 4, 0);
  return strings::fnv1a_32(input.data(), input.size(), strings::fnv1a_32_offset_basis);
}

bool parse_cidr(const std::string& text, uint32_t& address, uint32_t& mask) {
  const size_t slash = text.find('/');
  const std::string host = text.substr(0, slash);
  in_addr literal;
  // Only a dotted IPv4 literal is accepted before the slash; no name is looked up.
  if (::inet_pton(AF_INET, host.c_str(), &literal) != 1) return false;

  uint32_t mask_value = 0xFFFFFFFFu;
  if (slash != std::string::npos) {
    // As the standard unsigned conversion reads it: blanks and a sign may lead, anything may
    // trail, a missing or out-of-range number fails.
    const std::string bits_text = text.substr(slash + 1);
    const char* start = bits_text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long bits = std::strtoul(start, &end, 10);
    if (end == start || errno == ERANGE) return false;
    // A /24 gives 0xFFFFFF00. /0 is handled apart because shifting a 32-bit value by 32 is
    // undefined, and 32 or any larger count gives the full mask.
    mask_value = bits == 0 ? 0 : bits < 32 ? 0xFFFFFFFFu << (32 - bits) : 0xFFFFFFFFu;
  }
  address = literal.s_addr;
  // Both outputs are in network byte order, matching the address as inet_pton gives it.
  mask = htonl(mask_value);
  return true;
}

std::vector<subnet_t> parse_subnet_list(const std::string& text) {
  std::vector<subnet_t> subnets;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    uint32_t address = 0, mask = 0;
    if (parse_cidr(text.substr(start, comma - start), address, mask)) {
      // ntohl turns both values back into the host order that address_v4 takes.
      subnets.push_back({asio::ip::address_v4(ntohl(address)), asio::ip::address_v4(ntohl(mask))});
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return subnets;
}

bool ipv6_scope_is_interface(const uint8_t address[16]) {
  // fe80::/10 is link-local unicast. The second test matches multicast with link-local scope,
  // whatever its flag bits.
  const bool link_local_unicast = address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
  const bool link_local_multicast = address[0] == 0xff && (address[1] & 0x0f) == 0x02;
  return link_local_unicast || link_local_multicast;
}

}  // namespace Processing::ZAV::Plugins::Lib::network
