/*
 * Converts endpoint records to and from their XML elements. write_endpoint_details builds a
 * record's element in a document, which to_xml prints as one line. read_endpoint_details fills a
 * record from an element field by field, keeping its current values for fields that are absent or
 * empty. The one-record and list readers parse the text, find the elements named after the
 * record's kind and pass each to read_endpoint_details. The two stream-type tables map the type
 * bit mask to the bar-separated names of the type element and back.
 */
#include "tdns/endpoint_xml.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <asio/ip/address.hpp>

#include "core/unload_hook.h"
#include "tdns/xml_lookup.h"

namespace Processing::ZAV::tDNS {

namespace Common {

namespace {

// kind() is 1 only for a receiver, so a source's 0 and 2 both count as not a receiver.
bool is_receiver(const endpoint_details& details) {
  return details.kind() == endpoint_kind_receiver;
}

// Names follow the map's ascending bit order. Type 5 gives "audio|metadata", and 0 or a mask with
// only unnamed bits, such as 8, gives "unknown".
std::string type_text(uint32_t type) {
  std::string text;
  for (const auto& [bit, name] : stream_type_names()) {
    if ((type & bit) == 0) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text.empty() ? "unknown" : text;
}

// Splits on '|' and ORs in the bit of each known name; unknown names add nothing. "video|audio"
// gives 2|1 = 3, "video|foo" gives 2 and "unknown" gives 0.
uint32_t type_from_text(const std::string& text) {
  uint32_t type = 0;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    // When no bar remains, the length npos makes substr take the rest of the text.
    const auto found =
        stream_type_bits().find(text.substr(start, bar == std::string::npos ? bar : bar - start));
    if (found != stream_type_bits().end()) type |= found->second;
    if (bar == std::string::npos) return type;
    start = bar + 1;
  }
}

// A port from 0 to 65535 as std::stoi would begin to read it (leading blanks, a sign, digits,
// the rest ignored). A value outside that range is refused rather than cut to 16 bits.
uint16_t port_from_text(const std::string& text) {
  // std::stoi throws std::invalid_argument when no number starts the text, and std::out_of_range
  // past int. "8080x" reads as 8080, while "70000" and "-1" are refused below.
  const int value = std::stoi(text);
  if (value < 0 || value > 65535) throw std::out_of_range("port " + text);
  return static_cast<uint16_t>(value);
}

// Compares the element's name, ignoring letter case, with the first name_size() characters of
// kind_name; an element name longer than kind_name never matches.
bool name_matches_kind(const xml::node* element, const std::string& kind_name) {
  const size_t length = element->name_size();
  if (length > kind_name.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(element->name()[i])) !=
        std::tolower(static_cast<unsigned char>(kind_name[i]))) {
      return false;
    }
  }
  return true;
}

// Commands and properties are read in document order and appended to what the record already
// holds.
void read_capabilities(const xml::node* capabilities, endpoint_details& details) {
  const xml::node* controls = xml::first_element(capabilities, "control_capabilities");
  for (const xml::node* command = xml::first_element(controls, "command"); command != nullptr;
       command = command->next_sibling("command")) {
    const xml::attribute* name = xml::first_attribute(command, "name");
    if (name == nullptr) continue;  // a command without a name cannot be asked for
    Control::control_command read(xml::value_of(name).c_str());
    for (const xml::node* arg = xml::first_element(command, "arg"); arg != nullptr;
         arg = arg->next_sibling("arg")) {
      std::string type = xml::value_of(xml::first_attribute(arg, "type"));
      std::string arg_name = xml::value_of(xml::first_attribute(arg, "name"));
      // An argument needs both a type and a name, and a command is kept only when at least one of
      // its arguments has both.
      if (!type.empty() && !arg_name.empty())
        read.args.push_back({std::move(type), std::move(arg_name)});
    }
    if (!read.args.empty()) details.control_capabilities().push_back(std::move(read));
  }
  const xml::node* monitors = xml::first_element(capabilities, "monitor_capabilities");
  for (const xml::node* property = xml::first_element(monitors, "property"); property != nullptr;
       property = property->next_sibling("property")) {
    Monitor::monitor_property read;
    read.name = xml::value_of(xml::first_attribute(property, "name"));
    read.type = xml::value_of(xml::first_attribute(property, "type"));
    // autosub is true when the attribute starts with "true" in any letter case; an absent
    // attribute or other text gives false.
    read.autosub = xml::starts_with_nocase(xml::value_of(xml::first_attribute(property, "autosub")),
                                           "true", 4);
    // A property without a name or a type is dropped.
    if (!read.name.empty() && !read.type.empty())
      details.monitor_capabilities().push_back(std::move(read));
  }
}

}  // namespace

const std::map<uint32_t, std::string>& stream_type_names() {
  // Never destroyed at exit (an unload frees it), like the other tables discovery threads read.
  static const auto* names = Plugins::Lib::keep_until_unload(
      new std::map<uint32_t, std::string>{{stream_type_audio, "audio"},
                                          {stream_type_video, "video"},
                                          {stream_type_metadata, "metadata"}});
  return *names;
}

// The reverse of stream_type_names, plus "unknown" as 0, so the text written for an empty mask
// reads back as 0.
const std::map<std::string, uint32_t>& stream_type_bits() {
  static const auto* bits = Plugins::Lib::keep_until_unload(
      new std::map<std::string, uint32_t>{{"audio", stream_type_audio},
                                          {"metadata", stream_type_metadata},
                                          {"unknown", 0},
                                          {"video", stream_type_video}});
  return *bits;
}

// The elements come in this order: id, name, receiver fields, metadata, address, port,
// capabilities, groups. Optional parts are left out rather than written empty: either id unless it
// is a valid version-4 uuid, input_name when empty, capabilities when there are no commands or
// properties, and groups when there are none.
void write_endpoint_details(xml::document& doc, const endpoint_details& details,
                            const char* element_name) {
  const bool receiver = is_receiver(details);
  xml::node* top = xml::append_element(doc, &doc, element_name);
  if (uuid_is_valid_v4(details.id())) {
    xml::append_element(doc, top, receiver ? "receiver_id" : "source_id",
                        uuid_to_string(details.id()));
  }
  xml::append_element(doc, top, "name", details.name());
  if (receiver) {
    xml::append_element(doc, top, "type", type_text(details.type()));
    if (uuid_is_valid_v4(details.input_id())) {
      xml::append_element(doc, top, "input_id", uuid_to_string(details.input_id()));
    }
    if (!details.input_name().empty())
      xml::append_element(doc, top, "input_name", details.input_name());
  }
  xml::append_element(doc, top, "metadata", details.metadata());
  xml::append_element(doc, top, "address", details.address().to_string());
  xml::append_element(doc, top, "port", std::to_string(details.port()));
  const auto& controls = details.control_capabilities();
  const auto& monitors = details.monitor_capabilities();
  if (!controls.empty() || !monitors.empty()) {
    xml::node* capabilities = xml::append_element(doc, top, "capabilities");
    if (!controls.empty()) {
      xml::node* list = xml::append_element(doc, capabilities, "control_capabilities");
      for (const auto& command : controls) {
        xml::node* element = xml::append_element(doc, list, "command");
        xml::append_attribute(doc, element, "name", command.name);
        for (const auto& arg : command.args) {
          xml::node* arg_element = xml::append_element(doc, element, "arg");
          xml::append_attribute(doc, arg_element, "type", arg.type);
          xml::append_attribute(doc, arg_element, "name", arg.name);
        }
      }
    }
    if (!monitors.empty()) {
      xml::node* list = xml::append_element(doc, capabilities, "monitor_capabilities");
      for (const auto& property : monitors) {
        xml::node* element = xml::append_element(doc, list, "property");
        xml::append_attribute(doc, element, "name", property.name);
        xml::append_attribute(doc, element, "type", property.type);
        xml::append_attribute(doc, element, "autosub", property.autosub ? "true" : "false");
      }
    }
  }
  if (!details.groups().empty()) {
    xml::node* groups = xml::append_element(doc, top, "groups");
    for (const std::string& group : details.groups())
      xml::append_element(doc, groups, "group", group);
  }
}

// Nothing changes for a null element or record, a node that is not an element, or an element of
// another kind. A bad address (asio's make_address throws) or a bad port throws, and the fields
// set before it stay set.
void read_endpoint_details(const xml::node* element, std::shared_ptr<endpoint_details> details) {
  if (element == nullptr || details == nullptr || element->type() != rapidxml::node_element) return;
  if (!name_matches_kind(element, details->kind_name())) return;
  const bool receiver = is_receiver(*details);
  // The text of the first child of that name, when it has one.
  auto field = [element](const char* name, std::string& text) {
    text = xml::text_of(xml::first_element(element, name));
    return !text.empty();
  };
  std::string text;
  // A missing or empty field leaves the record's current value, so a fresh record keeps its
  // defaults.
  if (field(receiver ? "receiver_id" : "source_id", text)) details->set_id(uuid_from_string(text));
  if (field("name", text)) details->set_name(text);
  if (receiver) {
    if (field("type", text)) details->set_type(type_from_text(text));
    if (field("input_id", text)) details->set_input_id(uuid_from_string(text));
    if (field("input_name", text)) details->set_input_name(text);
  }
  if (field("metadata", text)) details->set_metadata(text);
  if (field("address", text)) details->set_address(asio::ip::make_address(text));
  if (field("port", text)) details->set_port(port_from_text(text));
  if (const xml::node* capabilities = xml::first_element(element, "capabilities")) {
    read_capabilities(capabilities, *details);
  }
  const xml::node* groups = xml::first_element(element, "groups");
  for (const xml::node* group = xml::first_element(groups, "group"); group != nullptr;
       group = group->next_sibling("group")) {
    // Empty group elements are skipped.
    if (group->value_size() != 0) details->groups().push_back(xml::text_of(group));
  }
}

}  // namespace Common

namespace {

// With nested false the top element itself is read; with nested true, its first child named after
// the kind. Any exception, from parsing or from a bad address or port, gives null, while an
// element of the wrong kind gives a record with an empty name, which valid() refuses.
template <typename Details>
std::shared_ptr<Details> read_one(const std::string& text, bool nested) {
  try {
    auto details = std::make_shared<Details>();
    const xml_parsed_text parsed(text);
    const xml::node* top = xml::first_top_element(*parsed.document);
    const xml::node* element = nested ? xml::first_element(top, details->kind_name().c_str()) : top;
    Common::read_endpoint_details(element, details);
    return details;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Unlike read_one, this lets exceptions through. The list is cleared only once a top element
// exists. It is then filled in document order with up to max_records records; children without a
// name are skipped and do not count toward the cap.
template <typename Details>
void read_list(const std::string& text, std::vector<std::shared_ptr<Details>>& list,
               size_t max_records) {
  const xml_parsed_text parsed(text);
  const xml::node* top = xml::first_top_element(*parsed.document);
  if (top == nullptr) return;
  list.clear();
  // A default record is built only to ask for its kind name.
  const std::string kind_name = Details().kind_name();
  for (const xml::node* child = xml::first_element(top, kind_name.c_str());
       child != nullptr && list.size() < max_records; child = child->next_sibling(kind_name.c_str())) {
    if (child->type() != rapidxml::node_element) continue;
    auto details = std::make_shared<Details>();
    Common::read_endpoint_details(child, details);
    if (details->valid()) list.push_back(std::move(details));
  }
}

}  // namespace

namespace Receiver {

// The element name is the kind name, so a receiver prints as <receiver>...</receiver> on one line.
std::string receiver_details::to_xml() const {
  xml::document doc;
  Common::write_endpoint_details(doc, *this, kind_name().c_str());
  return xml::print_line(doc);
}

std::shared_ptr<receiver_details> read_receiver(const std::string& text, bool nested) {
  return read_one<receiver_details>(text, nested);
}

void read_receivers(const std::string& text, std::vector<std::shared_ptr<receiver_details>>& list,
                    size_t max_records) {
  read_list(text, list, max_records);
}

}  // namespace Receiver

namespace Source {

std::string source_details::to_xml() const {
  xml::document doc;
  Common::write_endpoint_details(doc, *this, kind_name().c_str());
  return xml::print_line(doc);
}

std::shared_ptr<source_details> read_source(const std::string& text, bool nested) {
  return read_one<source_details>(text, nested);
}

void read_sources(const std::string& text, std::vector<std::shared_ptr<source_details>>& list,
                  size_t max_records) {
  read_list(text, list, max_records);
}

}  // namespace Source

}  // namespace Processing::ZAV::tDNS
