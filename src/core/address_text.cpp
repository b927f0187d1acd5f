/*
 * Turns socket addresses into text and discovery-server configuration text back into TCP
 * endpoints. Writing goes through inet_ntop, and ipv6_text adds a "%scope" suffix when the scope
 * id is not 0. parse_endpoint splits the text at its last ':', reads the port the way std::stoi
 * would, then tries the host as an IPv6 literal, then as dotted IPv4, then as a name lookup.
 */
#include "core/address_text.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/address_helpers.h"

namespace Processing::ZAV::tDNS {

namespace {

std::string ipv6_text(const asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, bytes.data(), text, sizeof(text)) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "inet_ntop");
  }
  std::string result = text;
  const unsigned long scope = address.scope_id();
  // A scope id of 0 adds no suffix at all.
  if (scope != 0) {
    char name[IF_NAMESIZE];
    result += '%';
    // The number is the fallback when the address is not link-local or the index names no
    // interface: scope 2 on a global address gives "%2".
    if (Plugins::Lib::network::ipv6_scope_is_interface(bytes.data()) && ::if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
      result += name;
    } else {
      result += std::to_string(scope);
    }
  }
  return result;
}

// A port text read as std::stoi reads it: leading white space, an optional sign, the digits up
// to the first other character; nullopt when there are no digits. A value that leaves 32 bits
// comes back as a value out of every port's range, so that it is refused rather than replaced.
std::optional<long long> read_port_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // The check runs after each digit, so the value never grows past INT_MAX * 10 + 9 and cannot
    // overflow. An overflowing negative text also comes back as LLONG_MAX, which is outside the
    // port range either way.
    if (value > INT_MAX) return LLONG_MAX;
  }
  // "-5" comes back as -5, which parse_endpoint refuses because it is below 1.
  return negative ? -value : value;
}

std::optional<asio::ip::address> read_ipv6(const std::string& host) {
  const size_t percent = host.find('%');
  const std::string literal = host.substr(0, percent);
  if (literal.size() >= 64) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  if (::inet_pton(AF_INET6, literal.c_str(), bytes.data()) != 1) return std::nullopt;
  unsigned long scope = 0;
  if (percent != std::string::npos) {
    const std::string suffix = host.substr(percent + 1);
    // For link-local addresses the suffix is first read as an interface name. When that gives 0,
    // strtoul reads it as a number, so "fe80::1%3" gets scope 3. A suffix with no leading digits
    // leaves scope 0.
    if (Plugins::Lib::network::ipv6_scope_is_interface(bytes.data()))
      scope = ::if_nametoindex(suffix.c_str());
    if (scope == 0) scope = std::strtoul(suffix.c_str(), nullptr, 10);
  }
  return asio::ip::address_v6(bytes, static_cast<asio::ip::scope_id_type>(scope));
}

std::optional<asio::ip::address> read_ipv4(const std::string& host) {
  asio::ip::address_v4::bytes_type bytes;
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address> resolve_ipv4(const std::string& host) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* results = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr)
    return std::nullopt;
  std::optional<asio::ip::address> address;
  if (results->ai_family == AF_INET && results->ai_addr != nullptr) {
    asio::ip::address_v4::bytes_type bytes;
    // Only the first result is used. The sin_addr bytes are already in network order, which is the
    // order bytes_type expects.
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr,
                bytes.size());
    address = asio::ip::address_v4(bytes);
  }
  ::freeaddrinfo(results);
  return address;
}

}  // namespace

asio::ip::tcp::endpoint parse_endpoint(const std::string& text, uint16_t default_port) {
  if (text.empty()) return {};
  std::string host = text;
  uint16_t port = default_port;
  // The split is at the last ':', so "::1" without a port becomes host "::" and port 1, and that
  // parses as [::]:1.
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    // A port text with no leading digits keeps default_port: "host:" gives the default port, and
    // "host:80x" gives 80.
    if (const auto number = read_port_number(text.substr(colon + 1))) {
      if (*number < 1 || *number > 65535) return {};
      port = static_cast<uint16_t>(*number);
    }
  }
  // A dotted IPv4 text fails the IPv6 parse and falls through to read_ipv4. The name lookup runs
  // only when both literal forms fail.
  auto address = read_ipv6(host);
  if (!address) address = read_ipv4(host);
  if (!address) address = resolve_ipv4(host);
  if (!address) return {};
  return asio::ip::tcp::endpoint(*address, port);
}

std::string endpoint_to_string(const asio::ip::tcp::endpoint& endpoint) {
  return address_to_string(endpoint.address(), endpoint.port());
}

std::string address_text(const asio::ip::address& address) {
  // Non-IPv4 addresses go through ipv6_text, so the "%scope" suffix appears here without brackets.
  if (!address.is_v4()) return ipv6_text(address.to_v6());
  const auto bytes = address.to_v4().to_bytes();
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, bytes.data(), text, sizeof(text)) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "inet_ntop");
  }
  return text;
}

std::string address_to_string(const asio::ip::address& address, uint16_t port) {
  // IPv6 is bracketed so that the port's ':' stays apart from the colons inside the address.
  if (address.is_v4()) return address_text(address) + ":" + std::to_string(port);
  // Built step by step: GCC 12 at -O3 reports a false -Wrestrict on the chained operator+ form.
  std::string text = "[";
  text += ipv6_text(address.to_v6());
  text += "]:";
  text += std::to_string(port);
  return text;
}

}  // namespace Processing::ZAV::tDNS
