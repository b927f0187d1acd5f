// The discovery servers an advertiser publishes on: the create call's comma-separated list, or
// "zav.networks.discovery" when that is null or empty; each item "host[:port]" with the port
// 5959 by default. Items that give no usable address (0.0.0.0, port 0, a name that does not
// resolve) are skipped and duplicates dropped; IPv4 endpoints come before IPv6 ones, each in
// address order, then by port.
#pragma once

#include <asio/ip/tcp.hpp>

#include <set>

namespace zav::common {

struct endpoint_order {
  bool operator()(const asio::ip::tcp::endpoint& a, const asio::ip::tcp::endpoint& b) const;
};

using server_endpoint_set = std::set<asio::ip::tcp::endpoint, endpoint_order>;

// `config_json` (may be null): the settings the configured list is read through.
server_endpoint_set advertiser_server_endpoints(const char* server_url, const char* config_json);

}  // namespace zav::common
