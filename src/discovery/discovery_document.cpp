/*
 * Writes and reads the service documents that peer discovery exchanges. build_service_document
 * lists the registered services, then the found ones on ports not yet listed, as <service>
 * elements under <zav><services>, with optional routing flags and <groups>. parse_service_document
 * accepts that tree or a bare <zav_service_list>, turns each usable <service> into a
 * service_record at the peer's address, passes them through sort_service_records, and returns
 * nullopt when the text is empty, does not start with '<' or fails to parse.
 */
#include "discovery/discovery_document.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/xml_parse.h"
#include "core/xml_text.h"
#include "discovery/discovery_groups.h"

namespace zav::reference::mdns {

namespace {

void append_service(std::string& out, const service_record& record) {
  out += "<service name=\"" + xml_escape(record.name) + "\" port=\"" +
         std::to_string(record.port) + "\"";
  if (record.routing) out += " routing=\"true\"";
  if (record.routing_server) out += " routing_server=\"true\"";
  // A record without groups is closed as an empty element.
  if (record.groups.empty()) {
    out += "/>";
    return;
  }
  out += "><groups>";
  for (const auto& group : record.groups) out += "<group>" + xml_escape(group) + "</group>";
  out += "</groups></service>";
}

// Present and a leading part of "true" (an empty value included), as peers have always read it.
bool flag_attribute(const rapidxml::xml_node<>* node, const char* name) {
  const rapidxml::xml_attribute<>* a = node->first_attribute(name);
  // Example: "tr" and "" count as true; "True" and "truex" do not.
  return a && a->value_size() <= 4 && std::strncmp(a->value(), "true", a->value_size()) == 0;
}

}  // namespace

std::string build_service_document(const std::vector<service_record>& registered,
                                   const std::vector<service_record>& found) {
  std::string out = "<zav><services>";
  // Only registered ports are recorded, so found records that share a port with each other are all
  // kept.
  std::set<uint16_t> ports;
  for (const auto& record : registered) {
    append_service(out, record);
    ports.insert(record.port);
  }
  for (const auto& record : found) {
    if (!ports.count(record.port)) append_service(out, record);
  }
  return out + "</services></zav>";
}

std::optional<std::vector<service_record>> parse_service_document(
    const std::string& text, uint32_t peer_ipv4, bool group_filter,
    const std::vector<std::string>& wanted_groups) {
  if (text.empty() || text[0] != '<') return std::nullopt;
  // The default flags parse in place, so the text is copied with a terminator; the copy is
  // declared before doc and outlives it.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  rapidxml::xml_document<> doc;
  try {
    parse_xml_bounded(doc, buffer.data());
  } catch (const rapidxml::parse_error&) {
    return std::nullopt;
  }

  std::vector<service_record> records;
  const rapidxml::xml_node<>* services = nullptr;
  // A zav root without services lists nothing; zav_service_list is tried only when no zav root
  // exists.
  if (const auto* root = doc.first_node("zav")) {
    services = root->first_node("services");
  } else {
    services = doc.first_node("zav_service_list");
  }
  for (const auto* service = services ? services->first_node("service") : nullptr; service;
       service = service->next_sibling("service")) {
    std::vector<std::string> groups;
    if (const auto* list = service->first_node("groups")) {
      for (const auto* group = list->first_node("group"); group; group = group->next_sibling("group")) {
        if (group->value_size() > 0) groups.emplace_back(group->value(), group->value_size());
      }
    }
    // Records are filtered on groups before the name and port are checked.
    if (group_filter && !groups_overlap(wanted_groups, groups)) continue;
    const std::string name = xml_attribute_text(service, "name");
    const std::string port_text = xml_attribute_text(service, "port");
    if (name.empty() || port_text.empty()) continue;
    // Leading blanks and a sign are read, trailing characters ignored; the low 16 bits count. A
    // text without a number, or one past a 32-bit signed integer, names no port: skipped.
    char* end = nullptr;
    errno = 0;
    const long long port = std::strtoll(port_text.c_str(), &end, 10);
    // Example: "70000" becomes port 4464 and "-1" becomes 65535, while "abc" and "99999999999" are
    // skipped.
    if (end == port_text.c_str() || errno == ERANGE || port < INT32_MIN || port > INT32_MAX) continue;
    service_record record;
    record.name = name;
    record.type = "_zav._tcp";
    record.full_name = name + "._zav._tcp";
    record.ipv4 = peer_ipv4;
    record.port = static_cast<uint16_t>(port);
    record.address = address_text(peer_ipv4, record.port);
    record.url = record.address;
    record.groups = std::move(groups);
    record.routing = flag_attribute(service, "routing");
    record.routing_server = flag_attribute(service, "routing_server");
    records.push_back(std::move(record));
  }
  sort_service_records(records);
  return records;
}

}  // namespace zav::reference::mdns
