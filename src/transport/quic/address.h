// The two value types of the QUIC wrapper that describe where a connection goes:
// `address_type`, the 28-byte socket address that the engine takes and returns (text parsing,
// text forms, comparisons, name resolution), and `connection_options_type`, the per-connection
// settings that decide how a connection is opened and whether an existing one can be shared.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vlm_quic {

// Laid out as the platform's IPv4 and IPv6 socket addresses: family (0 any, 2 IPv4, 10 IPv6) at
// 0, port in network order at 2, the IPv4 address or the IPv6 flow information at 4, the IPv6
// address at 8 and its scope at 24. A new address is all zero.
class address_type {
 public:
  address_type() = default;
  // A copy of host with the given host-order port.
  address_type(const address_type& host, uint16_t port);

  // "*" (any address, port kept), "a.b.c.d" (port kept), "a.b.c.d:port", a bare IPv6 text (port
  // kept) or "[ipv6]:port". A port above 65535, a zone suffix, a bracketed text without a port
  // and host names are refused; false leaves the address unchanged.
  bool parse(std::string_view text);
  // The host as inet_ntop writes it, then ":port" when the port is not 0 (IPv6 in brackets). A
  // family other than IPv4 is written as IPv6. Empty when inet_ntop fails.
  std::string to_string() const;
  // The host alone, by the same rules; the zero address gives "::".
  std::string host_text() const;
  // Looks the name up (datagram, any family) and takes the first result's address, keeping the
  // port. False when the lookup fails.
  bool resolve(const std::string& host_name);

  uint16_t port() const;
  void set_port(uint16_t port);
  uint16_t family() const { return reinterpret_cast<const sockaddr*>(bytes_)->sa_family; }

  bool is_valid() const;
  bool is_ipv4() const { return family() == AF_INET; }
  bool is_ipv6() const { return family() == AF_INET6; }
  bool is_any() const;
  bool equal_ignoring_port(const address_type& other) const;
  bool same_host(const address_type& other) const;
  bool operator==(const address_type& other) const;
  bool operator!=(const address_type& other) const { return !(*this == other); }
  // Takes other's family and host, keeps this port.
  void assign_host(const address_type& other);

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(bytes_); }
  sockaddr* data() { return reinterpret_cast<sockaddr*>(bytes_); }
  static constexpr socklen_t size = 28;
  // The length of the platform record for this family (16 for IPv4, 28 otherwise).
  socklen_t length() const { return is_ipv4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  void assign(const sockaddr* address, socklen_t length);

 private:
  alignas(8) uint8_t bytes_[28] = {};
};

static_assert(sizeof(sockaddr_in6) == address_type::size);

class connection_options_type {
 public:
  const address_type& remote_address() const { return remote_address_; }
  address_type& remote_address() { return remote_address_; }
  void set_remote_address(const address_type& a) { remote_address_ = a; }
  const address_type& local_address() const { return local_address_; }
  address_type& local_address() { return local_address_; }
  void set_local_address(const address_type& a) { local_address_ = a; }
  // Accepted for compatibility and ignored: 1-RTT packets always keep their integrity tags.
  bool encrypt() const { return encrypt_; }
  void set_encrypt(bool v) { encrypt_ = v; }
  bool send_buffering() const { return send_buffering_; }
  void set_send_buffering(bool v) { send_buffering_ = v; }
  // 0 first in, first out; 1 round robin.
  uint8_t scheduling() const { return scheduling_; }
  void set_scheduling(uint8_t v) { scheduling_ = v; }
  // Milliseconds; 0 keeps the engine's default.
  uint32_t disconnect_timeout() const { return disconnect_timeout_; }
  void set_disconnect_timeout(uint32_t v) { disconnect_timeout_ = v; }
  // Filled in when the connection connects.
  const std::string& negotiated_alpn() const { return negotiated_alpn_; }
  std::string set_negotiated_alpn(const std::string& v) {
    negotiated_alpn_ = v;
    return negotiated_alpn_;
  }

  // The record that empty connection and stream handles return.
  static const connection_options_type& defaults();

 private:
  address_type remote_address_;
  address_type local_address_;
  bool encrypt_ = true;
  bool send_buffering_ = false;
  uint8_t scheduling_ = 0;
  uint32_t disconnect_timeout_ = 0;
  std::string negotiated_alpn_;
};

}  // namespace vlm_quic
