/*
 * Converts control requests to and from XML text. Writing builds a control_receiver or
 * control_source element holding the target's id, a command name and typed arguments, and prints
 * it as one line. Reading parses the text in place and fills a request from the first matching top
 * element. Reading never throws: missing text, an unknown root or a parse error gives a request of
 * kind none.
 */
#include "tdns/control_request.h"

#include <exception>

#include "tdns/protocol_xml.h"

namespace Processing::ZAV::tDNS::Common::Control {

std::string write_control_request(const control_request& request) {
  // A request of kind none writes as an empty text.
  if (request.kind == endpoint_kind_none) return {};
  const bool receiver = request.kind == endpoint_kind_receiver;
  xml::document doc;
  xml::node* root =
      xml::append_element(doc, &doc, receiver ? "control_receiver" : "control_source");
  xml::append_element(doc, root, receiver ? "receiver_id" : "source_id",
                      uuid_to_string(request.id));
  xml::node* command = xml::append_element(doc, root, "command");
  xml::append_attribute(doc, command, "name", request.command);
  for (const auto& arg : request.args) {
    // Each argument's value becomes the element's text; its name and type become attributes.
    xml::node* element = xml::append_element(doc, command, "arg", arg.value);
    xml::append_attribute(doc, element, "name", arg.name);
    xml::append_attribute(doc, element, "type", arg.type);
  }
  return xml::print_line(doc);
}

control_request read_control_request(char* text) {
  control_request request(endpoint_kind_none);
  // The text is parsed in place and may be changed, so the buffer must be writable.
  if (text == nullptr) return request;
  try {
    xml::document doc;
    xml::parse_in_place(doc, text);
    xml::node* root = xml::first_top_element(doc, "control_receiver");
    // A control_receiver root is preferred when both are present.
    endpoint_kind kind = endpoint_kind_receiver;
    if (root == nullptr) {
      root = xml::first_top_element(doc, "control_source");
      kind = endpoint_kind_source;
    }
    if (root == nullptr) return request;
    control_request read(kind);
    read.id = uuid_from_string(xml::text_of(
        xml::first_element(root, kind == endpoint_kind_receiver ? "receiver_id" : "source_id")));
    const xml::node* command = xml::first_element(root, "command");
    if (command != nullptr) {
      read.command = xml::value_of(xml::first_attribute(command, "name"));
      // From the first "arg" on, every later sibling counts as an argument whatever its name.
      for (const xml::node* arg = xml::first_element(command, "arg"); arg != nullptr;
           arg = arg->next_sibling()) {
        // Non-element siblings such as text are skipped.
        if (arg->type() != rapidxml::node_element) continue;
        const std::string name = xml::value_of(xml::first_attribute(arg, "name"));
        // Arguments without a name are skipped.
        if (name.empty()) continue;
        const xml::attribute* type = xml::first_attribute(arg, "type");
        read.args.push_back(
            {name, type != nullptr ? xml::value_of(type) : "string", xml::text_of(arg)});
      }
    }
    return read;
  } catch (const std::exception&) {
    return request;
  }
}

}  // namespace Processing::ZAV::tDNS::Common::Control
