/*
 * Turns a configuration store into the sender's settings record, and parses the two text forms
 * that need checking: a multicast network given as prefix and mask, and discovery-server items of
 * the form host[:port]. read_sender_settings reads the keys in a fixed order. It reads transport
 * keys only for a non-routing sender, and congestion-control and multicast keys only for
 * transports it found enabled. Server items go through parse_server_endpoint, which can fall back
 * to an IPv4 name lookup, and the usable endpoints are then sorted with endpoint_before.
 */
#include "send/sender_config.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "core/address_helpers.h"
#include "core/config_store.h"
#include "core/config_values.h"

namespace zav::reference::send {

namespace {

using Processing::ZAV::Config::config_store;
namespace network = Processing::ZAV::Plugins::Lib::network;

bool parse_address(const std::string& text, asio::ip::address& out) {
  asio::error_code error;
  out = asio::ip::make_address(text, error);
  return !error;
}

asio::ip::address resolve_ipv4(const std::string& host) {
  asio::ip::address address;
  if (parse_address(host, address)) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return asio::ip::address_v4();
  uint32_t raw;
  // The four address bytes of the first result lie in network order; swapping them gives the
  // integer form address_v4 takes, with the first octet as the high byte, on a little-endian host.
  std::memcpy(&raw, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, 4);
  freeaddrinfo(found);
  return asio::ip::address_v4(__builtin_bswap32(raw));
}

// Orders endpoints by address (IPv4 before IPv6, IPv4 by value, IPv6 by bytes then scope), then
// port.
bool endpoint_before(const asio::ip::tcp::endpoint& a, const asio::ip::tcp::endpoint& b) {
  const auto& x = a.address();
  const auto& y = b.address();
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) {
    const uint32_t p = x.to_v4().to_uint(), q = y.to_v4().to_uint();
    if (p != q) return p < q;
  } else {
    const auto p = x.to_v6(), q = y.to_v6();
    if (p.to_bytes() != q.to_bytes()) return p.to_bytes() < q.to_bytes();
    if (p.scope_id() != q.scope_id()) return p.scope_id() < q.scope_id();
  }
  return a.port() < b.port();
}

}  // namespace

bool parse_multicast_network(const std::string& prefix_text, const std::string& mask_text,
                             asio::ip::address& prefix, asio::ip::address& mask) {
  asio::ip::address p, m;
  if (!parse_address(prefix_text, p) || !parse_address(mask_text, m)) return false;
  if (!p.is_v4() || !m.is_v4()) return false;
  const uint32_t pv = p.to_v4().to_uint();
  const uint32_t mv = m.to_v4().to_uint();
  if ((pv >> 28) != 0xE) return false;
  const int ones = std::countl_one(mv);
  if (ones == 32 || mv != (ones == 0 ? 0u : ~uint32_t{0} << (32 - ones))) return false;
  if (ones < 4 || ones > 30) return false;
  prefix = asio::ip::address_v4(pv & mv);
  mask = m;
  return true;
}

asio::ip::tcp::endpoint parse_server_endpoint(const std::string& text, uint16_t default_port) {
  const asio::ip::tcp::endpoint unusable(asio::ip::address_v4(), 0);
  std::string host = text;
  std::string port_text;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return unusable;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return unusable;
      port_text = host.substr(close + 2);
      has_port = true;
    }
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    const size_t colon = host.rfind(':');
    port_text = host.substr(colon + 1);
    host.resize(colon);
    has_port = true;
  }
  long port = default_port;
  if (has_port) {
    char* end = nullptr;
    const long value = std::strtol(port_text.c_str(), &end, 10);
    // strtol stops at the first non-digit, so "7000x" reads 7000; a port text with no leading
    // digits, such as "" from "[::1]:", keeps the default.
    if (end != port_text.c_str()) port = value;
  }
  if (port <= 0 || port > 65535 || host.empty()) return unusable;
  asio::ip::address address;
  if (!parse_address(host, address)) address = resolve_ipv4(host);
  if (address.is_unspecified()) return unusable;
  return {address, static_cast<uint16_t>(port)};
}

sender_settings read_sender_settings(const config_store* store, const char* groups, bool routing,
                                     bool keyframe_requests_as_metadata) {
  sender_settings s;
  config_type& c = s.config;

  // 1. Groups text.
  const std::string& configured_groups = config_store::get_string(store, "zav.groups.send");
  s.groups = (!groups || !*groups) ? configured_groups : std::string(groups);

  // 2. Machine name and the enable flags.
  c.machine_name = config_store::get_string(store, "zav.machinename");
  // A routing sender leaves every enable flag false, which also skips the congestion-control and
  // multicast reads below.
  if (!routing) {
    c.tcp_enable = config_store::get_bool(store, "zav.tcp.send.enable");
    c.unicast_enable = config_store::get_bool(store, "zav.unicast.send.enable");
    c.rudp_enable = config_store::get_bool(store, "zav.rudp.send.enable") &&
                    Processing::ZAV::Config::rudp_supported("zav.rudp.send.enable");
    c.multicast_enable = config_store::get_bool(store, "zav.multicast.send.enable");
  }

  // 3. Metadata and the congestion-control flags of the enabled transports.
  c.metadata = config_store::get_string(store, "zav.send.metadata");
  if (c.tcp_enable)
    c.tcp_congestion_control = config_store::get_bool(store, "zav.tcp.send.congestion_control");
  if (c.unicast_enable)
    c.unicast_congestion_control =
        config_store::get_bool(store, "zav.unicast.send.congestion_control");
  if (c.multicast_enable)
    c.multicast_congestion_control =
        config_store::get_bool(store, "zav.multicast.send.congestion_control");

  // 4. Multicast network and hop limit.
  if (c.multicast_enable) {
    if (!parse_multicast_network(config_store::get_string(store, "zav.multicast.send.netprefix"),
                                 config_store::get_string(store, "zav.multicast.send.netmask"),
                                 c.multicast_prefix, c.multicast_mask)) {
      parse_multicast_network(
          config_store::get_default_string(store, "zav.multicast.send.netprefix"),
          config_store::get_default_string(store, "zav.multicast.send.netmask"),
          c.multicast_prefix, c.multicast_mask);
    }
    c.multicast_ttl = config_store::get_int(store, "zav.multicast.send.ttl");
  }

  // 5. Discovery servers.
  const std::string& servers = config_store::get_string(store, "zav.networks.discovery");
  if (!servers.empty()) {
    for (const std::string& item : Processing::ZAV::Config::split_list_string(servers)) {
      asio::ip::tcp::endpoint endpoint = parse_server_endpoint(item, 5959);
      if (network::is_usable_endpoint(endpoint)) c.discovery_servers.push_back(endpoint);
    }
    // stable_sort keeps equal endpoints, such as an item listed twice, in their listed order.
    std::stable_sort(c.discovery_servers.begin(), c.discovery_servers.end(), endpoint_before);
  }

  // 6. Allowed adapters.
  c.allowed_adapters = network::filter_local_subnets(
      network::parse_subnet_list(config_store::get_string(store, "zav.adapters.allowed")));

  // 7. Embedded-send and codec settings.
  const int32_t max_copy = config_store::get_int(store, "zav.embedded.send.max_copy_size");
  // A negative configured size is clamped to 0 before the unsigned conversion, so it cannot wrap
  // to a huge value.
  s.embedded.max_copy_size = max_copy < 0 ? 0u : static_cast<uint32_t>(max_copy);
  s.embedded.always_copy = config_store::get_bool(store, "zav.embedded.send.always_copy");
  s.embedded.keyframe_requests_as_metadata = keyframe_requests_as_metadata;
  Processing::ZAV::Codecs::kestrel_read_codec_settings(s.codec, store);
  return s;
}

}  // namespace zav::reference::send
