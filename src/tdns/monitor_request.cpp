/*
 * Turns a monitor_request into a one-line monitor_request document and reads one back; a request
 * of kind endpoint_kind_none stands both for nothing to write and for unreadable input.
 */
#include "tdns/monitor_request.h"

#include <exception>

#include "tdns/protocol_xml.h"

namespace Processing::ZAV::tDNS::Common::Monitor {

std::string write_monitor_request(const monitor_request& request) {
  if (request.kind == endpoint_kind_none) return {};
  xml::document doc;
  xml::node* root = xml::append_element(doc, &doc, "monitor_request");
  xml::append_attribute(doc, root, "unsubscribe", request.unsubscribe ? "true" : "false");
  // Any kind other than receiver is written as source_id.
  xml::append_element(doc, root,
                      request.kind == endpoint_kind_receiver ? "receiver_id" : "source_id",
                      uuid_to_string(request.id));
  xml::append_element(doc, root, "listener_id", request.listener_id);
  // monitor_capabilities is written even when no property is named.
  xml::node* properties = xml::append_element(doc, root, "monitor_capabilities");
  for (const std::string& name : request.property_names) {
    xml::append_attribute(doc, xml::append_element(doc, properties, "property"), "name", name);
  }
  return xml::print_line(doc);
}

monitor_request read_monitor_request(char* text) {
  monitor_request request(endpoint_kind_none);
  if (text == nullptr) return request;
  try {
    xml::document doc;
    xml::parse_in_place(doc, text);
    const xml::node* root = xml::first_top_element(doc, "monitor_request");
    if (root == nullptr) return request;
    const xml::node* id = xml::first_element(root, "receiver_id");
    endpoint_kind kind = endpoint_kind_receiver;
    // A receiver_id wins when both id elements are present.
    if (id == nullptr) {
      id = xml::first_element(root, "source_id");
      kind = endpoint_kind_source;
    }
    if (id == nullptr) return request;
    monitor_request read(kind);
    read.id = uuid_from_string(xml::text_of(id));
    // A missing attribute gives empty text and so false; any value starting with "true", in any
    // case, gives true.
    read.unsubscribe = xml::starts_with_nocase(
        xml::value_of(xml::first_attribute(root, "unsubscribe")), "true", 4);
    read.listener_id = xml::text_of(xml::first_element(root, "listener_id"));
    // properties may be null: first_element then returns null and no name is read.
    const xml::node* properties = xml::first_element(root, "monitor_capabilities");
    // From the first "property" on, every later sibling counts whatever its name.
    for (const xml::node* property = xml::first_element(properties, "property");
         property != nullptr; property = property->next_sibling()) {
      // Data and other non-element siblings are skipped, and empty or missing names are not added.
      if (property->type() != rapidxml::node_element) continue;
      std::string name = xml::value_of(xml::first_attribute(property, "name"));
      if (!name.empty()) read.property_names.push_back(std::move(name));
    }
    return read;
  } catch (const std::exception&) {
    // Any exception gives back the empty request of kind endpoint_kind_none, not a partly read
    // one.
    return request;
  }
}

}  // namespace Processing::ZAV::tDNS::Common::Monitor
