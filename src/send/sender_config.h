// The sender's settings, read once from a handle's configuration store when the sender is created
// and condensed into plain records; nothing reads the store afterwards.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "core/network_adapters.h"

namespace Processing::ZAV::Config {
class config_store;
}

namespace zav::reference::send {

struct config_type {
  std::string machine_name;  // "zav.machinename" as stored (not yet upper-cased)
  std::string metadata;      // "zav.send.metadata"
  bool tcp_enable = false;
  bool tcp_congestion_control = false;
  bool unicast_enable = false;
  bool unicast_congestion_control = false;
  bool rudp_enable = false;
  bool multicast_enable = false;
  bool multicast_congestion_control = false;
  int32_t multicast_ttl = 0;
  // The multicast network: prefix AND mask, and the mask; IPv4 always.
  asio::ip::address multicast_prefix = asio::ip::address_v4();
  asio::ip::address multicast_mask = asio::ip::address_v4();
  // Discovery servers, sorted by address then port; duplicates kept.
  std::vector<asio::ip::tcp::endpoint> discovery_servers;
  std::vector<Processing::ZAV::Plugins::Lib::network::subnet_t> allowed_adapters;
};

struct embedded_config_type {
  bool always_copy = false;
  uint32_t max_copy_size = 0;
  bool keyframe_requests_as_metadata = false;
};

// Everything sender creation reads, in its reading order. `groups` is the application's text
// (may be null); the result's groups text is it, or "zav.groups.send" when it is null or empty.
// A routing sender reads no transport key and offers no data transport.
struct sender_settings {
  std::string groups;
  config_type config;
  embedded_config_type embedded;
  Processing::ZAV::Codecs::kestrel_codec_settings_t codec;
};
sender_settings read_sender_settings(const Processing::ZAV::Config::config_store* store,
                                     const char* groups, bool routing,
                                     bool keyframe_requests_as_metadata);

// The multicast network of a prefix text and a mask text: used only when both are IPv4, the
// prefix is a multicast address and the mask is contiguous with 4 to 30 leading one-bits (so
// every group drawn from it is multicast and three distinct groups exist); false otherwise.
bool parse_multicast_network(const std::string& prefix_text, const std::string& mask_text,
                             asio::ip::address& prefix, asio::ip::address& mask);

// A discovery-server item "host[:port]" (IPv4 or IPv6 literal, "[v6]:port", or a name resolved
// to IPv4); 0.0.0.0 port 0 when it cannot be read.
asio::ip::tcp::endpoint parse_server_endpoint(const std::string& text, uint16_t default_port);

}  // namespace zav::reference::send
