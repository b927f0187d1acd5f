/*
 * Keeps, per listener id, the changed property values of endpoints keyed by identity, and moves
 * them between that map and a one-line XML document. merge and merge_all fold new entries into the
 * map, and remove_endpoint prunes it. to_xml and to_xml_for_listener print the map through
 * document_root and append_listener_element, while read_monitor_events builds a fresh object by
 * writing its events map directly. The kind chosen at construction decides both the events_type
 * text and the name of every endpoint element.
 */
#include "tdns/monitor_events.h"

#include <exception>

namespace Processing::ZAV::tDNS::Common::Monitor {

namespace {

// Writes the root and its events_type child, hands the root back through the reference and returns
// the type text, which callers reuse as the endpoint element name; an empty type leaves
// events_type without text.
std::string document_root(xml::document& doc, const monitor_events& events, xml::node*& root) {
  root = xml::append_element(doc, &doc, "monitor_events");
  const std::string type = events.events_type();
  xml::append_element(doc, root, "events_type", type);
  return type;
}

}  // namespace

std::string monitor_events::events_type() const {
  if (kind == endpoint_kind_source) return "source";
  if (kind == endpoint_kind_receiver) return "receiver";
  return {};
}

void monitor_events::merge(const std::string& listener_id, const endpoint_map& entries) {
  // try_emplace copies the whole endpoint map only when the listener is new; for a known listener
  // it inserts nothing and the loop below merges instead. Example: {A:{x=1}} merged with {A:{y=2},
  // B:{z=3}} gives {A:{x=1,y=2}, B:{z=3}}.
  auto [listener, inserted] = events.try_emplace(listener_id, entries);
  if (inserted) return;
  for (const auto& [endpoint, properties] : entries) {
    // operator[] adds an empty property map for an endpoint the listener did not have yet.
    property_map& target = listener->second[endpoint];
    for (const auto& [name, value] : properties) target[name] = value;
  }
}

void monitor_events::merge_all(const monitor_events& other) {
  for (const auto& [listener_id, entries] : other.events) merge(listener_id, entries);
}

void monitor_events::remove_endpoint(const uuid& id) {
  for (auto listener = events.begin(); listener != events.end();) {
    listener->second.erase(id);
    // erase returns the next listener, which keeps the iterator valid when an emptied listener is
    // removed.
    listener = listener->second.empty() ? events.erase(listener) : std::next(listener);
  }
}

void append_listener_element(xml::document& doc, xml::node* parent, const std::string& listener_id,
                             const monitor_events::endpoint_map& endpoints,
                             const std::string& endpoint_element) {
  xml::node* listener = xml::append_element(doc, parent, "listener");
  xml::append_attribute(doc, listener, "id", listener_id);
  for (const auto& [id, properties] : endpoints) {
    xml::node* endpoint = xml::append_element(doc, listener, endpoint_element.c_str());
    xml::append_attribute(doc, endpoint, "id", uuid_to_string(id));
    for (const auto& [name, value] : properties) {
      xml::node* property = xml::append_element(doc, endpoint, "property");
      xml::append_attribute(doc, property, "name", name);
      xml::append_attribute(doc, property, "value", value);
    }
  }
}

std::string monitor_events::to_xml() const {
  xml::document doc;
  xml::node* root = nullptr;
  const std::string type = document_root(doc, *this, root);
  for (const auto& [listener_id, endpoints] : events)
    append_listener_element(doc, root, listener_id, endpoints, type);
  return xml::print_line(doc);
}

std::string monitor_events::to_xml_for_listener(const std::string& listener_id) const {
  xml::document doc;
  xml::node* root = nullptr;
  const std::string type = document_root(doc, *this, root);
  const auto found = events.find(listener_id);
  if (found != events.end()) append_listener_element(doc, root, listener_id, found->second, type);
  return xml::print_line(doc);
}

std::shared_ptr<monitor_events> read_monitor_events(char* text) {
  if (text == nullptr) return nullptr;
  try {
    xml::document doc;
    xml::parse_in_place(doc, text);
    const xml::node* root = xml::first_top_element(doc, "monitor_events");
    if (root == nullptr) return nullptr;
    // A document without events_type is read as receiver events.
    endpoint_kind kind = endpoint_kind_receiver;
    if (const xml::node* type = xml::first_element(root, "events_type")) {
      const std::string type_text = xml::text_of(type);
      // Only the first letters are compared, ignoring case, so "Receiver" and "receivers" both
      // count; any other text rejects the whole document.
      if (xml::starts_with_nocase(type_text, "receiver", 8)) {
        kind = endpoint_kind_receiver;
      } else if (xml::starts_with_nocase(type_text, "source", 6)) {
        kind = endpoint_kind_source;
      } else {
        return nullptr;
      }
    }
    auto events = std::make_shared<monitor_events>(kind);
    // Only endpoint elements named after the kind are read; the others are ignored.
    const char* endpoint_name = kind == endpoint_kind_receiver ? "receiver" : "source";
    for (const xml::node* listener = xml::first_element(root, "listener"); listener != nullptr;
         listener = listener->next_sibling("listener")) {
      const xml::attribute* listener_id = xml::first_attribute(listener, "id");
      if (listener_id == nullptr) continue;
      // operator[] joins listener elements that repeat an id into one entry; listeners without an
      // id were skipped above.
      monitor_events::endpoint_map& endpoints = events->events[xml::value_of(listener_id)];
      for (const xml::node* endpoint = xml::first_element(listener, endpoint_name);
           endpoint != nullptr; endpoint = endpoint->next_sibling(endpoint_name)) {
        const xml::attribute* endpoint_id = xml::first_attribute(endpoint, "id");
        if (endpoint_id == nullptr) continue;
        monitor_events::property_map properties;
        for (const xml::node* property = xml::first_element(endpoint, "property");
             property != nullptr; property = property->next_sibling("property")) {
          const xml::attribute* name = xml::first_attribute(property, "name");
          const xml::attribute* value = xml::first_attribute(property, "value");
          // Properties lacking a name or a value are dropped; a repeated name keeps its last
          // value.
          if (name != nullptr && value != nullptr)
            properties[xml::value_of(name)] = xml::value_of(value);
        }
        // Text that is not a valid identity becomes the zero key, and a repeated endpoint id
        // replaces the earlier properties.
        endpoints[uuid_from_string(xml::value_of(endpoint_id))] = std::move(properties);
      }
    }
    return events;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace Processing::ZAV::tDNS::Common::Monitor
