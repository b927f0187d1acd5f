/*
 * Turns the discovery server list into the set of endpoints an advertiser publishes on.
 * `advertiser_server_endpoints` splits the text, resolves each item, and keeps it only if `usable`
 * accepts it. `endpoint_order` sorts the set, and equal endpoints collapse into one.
 */
#include "common/advertiser_endpoints.h"

#include <string>
#include <tuple>

#include "core/config_store.h"
#include "core/config_values.h"
#include "core/address_text.h"

namespace zav::common {

namespace {

bool usable(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.port() == 0) return false;
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) return address.to_v4().to_uint() != 0;
  const auto bytes = address.to_v6().to_bytes();
  for (unsigned char byte : bytes)
    if (byte != 0) return true;
  return false;
}

}  // namespace

bool endpoint_order::operator()(const asio::ip::tcp::endpoint& a,
                                const asio::ip::tcp::endpoint& b) const {
  const asio::ip::address x = a.address();
  const asio::ip::address y = b.address();
  // Mixed families: the IPv4 endpoint is the smaller, so every IPv4 server comes first.
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) {
    return std::make_tuple(x.to_v4().to_uint(), a.port()) <
           std::make_tuple(y.to_v4().to_uint(), b.port());
  }
  const auto v = x.to_v6();
  const auto w = y.to_v6();
  // The scope id is part of the key, so one link-local address on two interfaces stays as two
  // servers.
  return std::make_tuple(v.to_bytes(), v.scope_id(), a.port()) <
         std::make_tuple(w.to_bytes(), w.scope_id(), b.port());
}

server_endpoint_set advertiser_server_endpoints(const char* server_url, const char* config_json) {
  namespace cfg = Processing::ZAV::Config;
  std::string list;
  // Only a null or empty argument falls back to the configured list; a given list that yields no
  // usable item is not replaced by it.
  if (server_url != nullptr && *server_url != '\0') {
    list = server_url;
  } else {
    const cfg::config_store store(config_json);
    list = cfg::config_store::get_string(&store, "zav.networks.discovery");
  }
  server_endpoint_set endpoints;
  for (const std::string& item : cfg::split_list_string(list)) {
    const asio::ip::tcp::endpoint endpoint = Processing::ZAV::tDNS::parse_endpoint(item, 5959);
    if (usable(endpoint)) endpoints.insert(endpoint);
  }
  return endpoints;
}

}  // namespace zav::common
