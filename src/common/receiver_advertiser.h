// The object behind the exported receive-advertiser functions: it publishes an application's
// receive handles on every configured discovery server, so that listeners elsewhere can list
// them, subscribe to their monitored properties and tell them which source to show ("connect").
// It holds one per-server receiver advertiser for each distinct server (fixed at creation), one
// endpoint record per added receive handle, the control handler that carries out "connect", and
// attaches each handle's monitor to the per-server advertisers when monitoring is allowed.
//
// Life: create (null without a usable server); add and delete receive handles from application
// threads; remove_all_receivers, then delete. A record is built once, at the add; a later change
// of the handle's name or streams reaches the servers through a delete and a new add.
//
// Any client of a discovery server can send "connect" to a receiver published with
// allow_controlling, and read every property of one published with allow_monitoring.
//
// Locks: adds, deletes and remove_all run one at a time (handle_publisher.h); `input_ids_lock_`
// guards the input ids and is never held while a per-server advertiser, a monitor or a receive
// handle is called. A "connect" runs on a per-server advertiser's pool with that
// advertiser's handler lock held.
#pragma once

#include <asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/advertisable.h"
#include "common/handle_publisher.h"
#include "tdns/control_request.h"
#include "tdns/endpoint_advertisers.h"
#include "tdns/endpoint_details.h"

namespace zav::common::receiver {

namespace tDNS = Processing::ZAV::tDNS;

// The record of one published receive handle; it carries out the handle's control requests.
class added_receiver;

class advertiser
    : public handle_publisher<tDNS::Receiver::advertiser, i_advertisable, added_receiver> {
 public:
  using server_advertiser = tDNS::Receiver::advertiser;

  // Null when no item of the server list (or of "zav.networks.discovery") is usable.
  static advertiser* create(const char* server_url, const char* config_json);
  explicit advertiser(std::vector<std::unique_ptr<server_advertiser>> servers);
  explicit advertiser(const asio::ip::tcp::endpoint& server);
  // Deletes the per-server advertisers, last first (call remove_all_receivers before).
  ~advertiser();

  // False when the handle is already published here, or monitoring is asked for while its
  // monitor already reports to an advertiser.
  bool add_receiver(i_advertisable* receiver, bool allow_controlling, bool allow_monitoring,
                    const char* input_name);
  // False for a handle that is not published here.
  bool del_receiver(i_advertisable* receiver);
  void remove_all_receivers();

  // The one command a receiver accepts: "connect" with the string argument "source-name".
  static const std::vector<tDNS::Common::Control::control_command>& control_capabilities();

 private:
  static void unpublish(server_advertiser& server, added_receiver& record);
  tDNS::uuid input_id_for(const std::string& input_name);

  std::mutex input_ids_lock_;
  std::map<std::string, tDNS::uuid> input_ids_;  // lower-cased input name -> input id
};

}  // namespace zav::common::receiver
