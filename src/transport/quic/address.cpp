/*
 * Reads and writes the fields of the 28-byte socket-address image at fixed offsets, turning the
 * port between host and network order. Parsing, resolution and assignment rebuild the whole image,
 * but carry the earlier port over when the input names none. The connection options hand out one
 * shared default record.
 */
#include "transport/quic/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vlm_quic {

namespace {

constexpr size_t port_offset = 2;
constexpr size_t ipv4_offset = 4;
constexpr size_t ipv6_offset = 8;

// The decimal port after the colon, as strtol reads it; none outside 0..65535 (the text is not
// cut to 16 bits, so 65537 is refused rather than read as 1).
bool read_port(const std::string& text, uint16_t& port) {
  // errno is cleared so that an out-of-range result (ERANGE) shows. strtol stops at the first
  // character that is not a digit.
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

address_type::address_type(const address_type& host, uint16_t port) : address_type(host) {
  set_port(port);
}

uint16_t address_type::port() const {
  uint16_t network;
  std::memcpy(&network, bytes_ + port_offset, 2);
  return ntohs(network);
}

void address_type::set_port(uint16_t port) {
  const uint16_t network = htons(port);
  std::memcpy(bytes_ + port_offset, &network, 2);
}

void address_type::assign(const sockaddr* address, socklen_t length) {
  // The port is read before the image is zeroed, so input too short to hold a port field (under 4
  // bytes) keeps the old port. Longer input is cut to 28 bytes.
  const uint16_t keep = port();
  std::memset(bytes_, 0, size);
  std::memcpy(bytes_, address, std::min<socklen_t>(length, size));
  if (length < static_cast<socklen_t>(port_offset + 2)) set_port(keep);
}

bool address_type::parse(std::string_view view) {
  const std::string text(view);
  // Read before take() zeroes the image, for the forms that name no port.
  const uint16_t keep = port();
  uint8_t host[16];
  auto take = [&](uint16_t family, uint16_t new_port) {
    std::memset(bytes_, 0, size);
    data()->sa_family = family;
    if (family == AF_INET) std::memcpy(bytes_ + ipv4_offset, host, 4);
    if (family == AF_INET6) std::memcpy(bytes_ + ipv6_offset, host, 16);
    set_port(new_port);
    return true;
  };
  if (text == "*") return take(AF_UNSPEC, keep);
  if (text.empty() || text[0] != '[') {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
      if (inet_pton(AF_INET, text.c_str(), host) == 1) return take(AF_INET, keep);
    } else if (text.find(':', colon + 1) == std::string::npos && colon <= 15) {
      uint16_t new_port = 0;
      if (inet_pton(AF_INET, text.substr(0, colon).c_str(), host) == 1) {
        // An IPv4 host with an unreadable port fails here rather than being tried as IPv6.
        if (!read_port(text.substr(colon + 1), new_port)) return false;
        return take(AF_INET, new_port);
      }
    }
    if (inet_pton(AF_INET6, text.c_str(), host) == 1) return take(AF_INET6, keep);
    return false;
  }
  // In the bracketed form, the host between the brackets may be at most 63 characters. For
  // "[::1]:443", close is 4, the host is "::1" and the port text is "443".
  const size_t close = text.find("]:");
  if (close == std::string::npos || close - 1 > 63) return false;
  uint16_t new_port = 0;
  if (inet_pton(AF_INET6, text.substr(1, close - 1).c_str(), host) != 1) return false;
  if (!read_port(text.substr(close + 2), new_port)) return false;
  return take(AF_INET6, new_port);
}

std::string address_type::host_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  const bool v4 = is_ipv4();
  const void* host = bytes_ + (v4 ? ipv4_offset : ipv6_offset);
  if (!inet_ntop(v4 ? AF_INET : AF_INET6, host, text, sizeof text)) return {};
  return text;
}

std::string address_type::to_string() const {
  std::string host = host_text();
  if (host.empty() || port() == 0) return host;
  if (!is_ipv4()) host = "[" + host + "]";
  return host + ":" + std::to_string(port());
}

bool address_type::resolve(const std::string& host_name) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host_name.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  // assign() copies the result's port field, which is zero because no service is asked for, so the
  // kept port is written back after it.
  const uint16_t keep = port();
  assign(result->ai_addr, result->ai_addrlen);
  set_port(keep);
  freeaddrinfo(result);
  return true;
}

bool address_type::is_valid() const {
  return family() == AF_UNSPEC || family() == AF_INET || family() == AF_INET6;
}

bool address_type::is_any() const {
  if (family() == AF_UNSPEC) return true;
  if (family() == AF_INET) {
    static const uint8_t zero[4] = {};
    return std::memcmp(bytes_ + ipv4_offset, zero, 4) == 0;
  }
  // Any family other than IPv4 compares the 16 bytes at offset 8.
  static const uint8_t zero[16] = {};
  return std::memcmp(bytes_ + ipv6_offset, zero, 16) == 0;
}

// Compares the family bytes and everything after the port, including the IPv6 flow information and
// scope.
bool address_type::equal_ignoring_port(const address_type& other) const {
  return std::memcmp(bytes_, other.bytes_, port_offset) == 0 &&
         std::memcmp(bytes_ + port_offset + 2, other.bytes_ + port_offset + 2,
                     size - port_offset - 2) == 0;
}

bool address_type::same_host(const address_type& other) const {
  return family() == other.family() && equal_ignoring_port(other);
}

// Compares the whole image, port included.
bool address_type::operator==(const address_type& other) const {
  return std::memcmp(bytes_, other.bytes_, size) == 0;
}

void address_type::assign_host(const address_type& other) {
  const uint16_t keep = port();
  // Flow information and scope come from other as well; only the port is restored.
  std::memcpy(bytes_, other.bytes_, size);
  set_port(keep);
}

// A function-local static, built on the first call and shared by every caller.
const connection_options_type& connection_options_type::defaults() {
  static const connection_options_type record;
  return record;
}

}  // namespace vlm_quic
