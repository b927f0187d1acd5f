// The object behind the exported send-advertiser functions: it publishes an application's send
// handles as sources on every configured discovery server, so that listeners elsewhere can list
// them and subscribe to their monitored properties. The twin of the receive advertiser without
// control requests and input ids: one per-server source advertiser for each distinct server,
// one source record per added send handle, and the handle's monitor attached to the per-server
// advertisers when monitoring is allowed.
//
// Life and locks as the receive advertiser's (handle_publisher.h).
#pragma once

#include <asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/advertisable.h"
#include "common/handle_publisher.h"
#include "tdns/endpoint_advertisers.h"
#include "tdns/endpoint_details.h"

namespace zav::common::sender {

namespace tDNS = Processing::ZAV::tDNS;

// The record of one published send handle.
struct added_sender {
  tDNS::Source::source_details details;
  bool allow_monitoring;
};

class advertiser
    : public handle_publisher<tDNS::Source::advertiser, i_advertisable, added_sender> {
 public:
  using server_advertiser = tDNS::Source::advertiser;

  // Null when no item of the server list (or of "zav.networks.discovery") is usable.
  static advertiser* create(const char* server_url, const char* config_json);
  explicit advertiser(std::vector<std::unique_ptr<server_advertiser>> servers);
  explicit advertiser(const asio::ip::tcp::endpoint& server);
  // Deletes the per-server advertisers, last first (call remove_all_senders before).
  ~advertiser();

  // False when the handle is already published here, or monitoring is asked for while its
  // monitor already reports to an advertiser.
  bool add_sender(i_advertisable* sender, bool allow_monitoring);
  // False for a handle that is not published here.
  bool del_sender(i_advertisable* sender);
  void remove_all_senders();

 private:
  static void unpublish(server_advertiser& server, const added_sender& record);
};

}  // namespace zav::common::sender
