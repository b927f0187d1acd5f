/*
 * Builds the discovery texts for one advertiser kind and routes the server's messages to their
 * handlers. The kind given at construction chooses, once, between receiver and source wording for
 * the probe identity, the registration and the removal message. handle_server_message then matches
 * each decoded message's start against fixed prefixes, ignoring letter case.
 */
#include "tdns/endpoint_advertisers.h"

#include "tdns/protocol_xml.h"

namespace Processing::ZAV::tDNS::Common {

namespace {

bool is_receiver(endpoint_kind kind) {
  return kind == endpoint_kind_receiver;
}

}  // namespace

endpoint_advertiser::endpoint_advertiser(const asio::ip::tcp::endpoint& server,
                                         endpoint_kind kind, const advertiser_timing& timing)
    : advertiser(server, kind, timing),
      kind_(kind),
      identity_(is_receiver(kind) ? "<receiver/><advertiser/>" : "<source/><advertiser/>"),
      registration_(is_receiver(kind) ? "<advertiser/><receiver/>" : "<advertiser/><source/>") {}

// Shutting down here stops the base's work while identity_ and registration_, which it reads by
// reference, still exist.
endpoint_advertiser::~endpoint_advertiser() {
  shutdown();
}

// For a receiver this gives <remove_receiver><receiver_id>id</receiver_id></remove_receiver>;
// every other kind gets the source wording.
std::string endpoint_advertiser::removal_message(const uuid& id) {
  const std::string element = is_receiver(kind_) ? "receiver" : "source";
  return "<remove_" + element + "><" + element + "_id>" + uuid_to_string(id) + "</" + element +
         "_id></remove_" + element + ">";
}

void endpoint_advertiser::handle_server_message(const std::string& text) {
  const std::string decoded = decode(text);
  if (xml::starts_with_nocase(decoded, "<monitor_request", 16)) {
    handle_monitor_request(decoded.c_str());
  } else if (xml::starts_with_nocase(decoded, "<control_receiver>", 18)) {
    // A source advertiser drops control requests without answering.
    if (is_receiver(kind_)) handle_server_control_request(decoded.c_str());
  } else if (xml::starts_with_nocase(decoded, "<remove_listener>", 17)) {
    handle_remove_listener(decoded.c_str());
  } else if (xml::starts_with_nocase(decoded, "<compatible/", 12)) {
    set_compatible(true);
  } else if (xml::starts_with_nocase(text, "<sources>", 9) ||
             xml::starts_with_nocase(text, "<add_source>", 12) ||
             xml::starts_with_nocase(text, "<remove_source>", 15)) {
    // This check reads the raw text, because an older server does not encode its messages.
    set_compatible(false);
  }
}

}  // namespace Processing::ZAV::tDNS::Common
