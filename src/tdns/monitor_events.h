// Monitor events: the changed property values that an advertiser sends, through the discovery
// server, to the listeners that asked for them. One document names, per listener, the endpoints
// whose properties changed and their new values; entries under the listener "*" carry the changes
// of auto-subscribed properties.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tdns/control_request.h"
#include "tdns/protocol_xml.h"
#include "tdns/uuid.h"

namespace Processing::ZAV::tDNS::Common::Monitor {

class monitor_events {
 public:
  using property_map = std::map<std::string, std::string>;
  using endpoint_map = std::map<uuid, property_map, uuid_order>;
  using listener_map = std::map<std::string, endpoint_map>;

  explicit monitor_events(endpoint_kind events_kind) : kind(events_kind) {}
  monitor_events(const monitor_events&) = default;
  monitor_events& operator=(const monitor_events&) = default;
  virtual ~monitor_events() = default;

  // "source" for kind 0, "receiver" for kind 1, empty otherwise.
  virtual std::string events_type() const;

  // Adds the listener's entries: new endpoints are copied whole, properties of known endpoints
  // are inserted or replaced. Nothing is removed.
  void merge(const std::string& listener_id, const endpoint_map& entries);
  void merge_all(const monitor_events& other);
  // Removes the endpoint under every listener, then the listeners left without endpoints.
  void remove_endpoint(const uuid& id);

  // One line beginning "<monitor_events>".
  std::string to_xml() const;
  // The document with the one listener's entries only (just "events_type" when it has none).
  std::string to_xml_for_listener(const std::string& listener_id) const;

  listener_map events;
  endpoint_kind kind;
};

// Appends one "listener" element with its endpoint and property elements under parent.
void append_listener_element(xml::document& doc, xml::node* parent, const std::string& listener_id,
                             const monitor_events::endpoint_map& endpoints,
                             const std::string& endpoint_element);

// Reads the terminated text in place (it may be changed). Never throws: an empty pointer when
// the text holds no readable events.
std::shared_ptr<monitor_events> read_monitor_events(char* text);

}  // namespace Processing::ZAV::tDNS::Common::Monitor
