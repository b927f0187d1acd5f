// Monitor properties and the requests that subscribe a listener to them: an endpoint declares the
// named, typed values it exposes; a listener names some of them to subscribe or unsubscribe, and
// the server forwards the request to the endpoint's advertiser.
#pragma once

#include <string>
#include <vector>

#include "tdns/control_request.h"
#include "tdns/uuid.h"

namespace Processing::ZAV::tDNS::Common::Monitor {

// One property an endpoint exposes. autosub: its changes go to every listener unasked.
struct monitor_property {
  monitor_property() = default;
  monitor_property(const std::string& property_name, const std::string& property_type,
                   bool auto_subscribed)
      : name(property_name), type(property_type), autosub(auto_subscribed) {}

  std::string name;
  std::string type;
  std::string value;
  bool autosub = false;
  bool operator==(const monitor_property&) const = default;
};

struct monitor_request {
  // The endpoint's id is left zero; the caller assigns it before writing.
  explicit monitor_request(endpoint_kind request_kind) : kind(request_kind) {}

  // Always true: a request read from unreadable text names no properties, so it changes nothing.
  bool valid() const { return true; }

  bool unsubscribe = false;
  std::string listener_id;
  uuid id{};
  std::vector<std::string> property_names;
  endpoint_kind kind;
  bool operator==(const monitor_request&) const = default;
};

// One line beginning "<monitor_request"; empty for kind 3.
std::string write_monitor_request(const monitor_request& request);

// Reads the terminated text in place (it may be changed). Never throws: unreadable text gives
// a request of kind 3 without names.
monitor_request read_monitor_request(char* text);

}  // namespace Processing::ZAV::tDNS::Common::Monitor
