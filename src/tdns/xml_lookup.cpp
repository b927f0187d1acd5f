/*
 * Finds values in XML text by element name: each lookup parses its own copy of the text, searches
 * it depth-first and turns the match into text or identities. Any parse failure gives an empty
 * result instead of an exception.
 */
#include "tdns/xml_lookup.h"

#include <cstring>
#include <exception>

namespace Processing::ZAV::tDNS {

// Copies the text up to its first zero byte plus the terminator, so parsing in place never changes
// the caller's string; the parsed nodes point into this copy.
xml_parsed_text::xml_parsed_text(const std::string& source)
    : text(source.c_str(), source.c_str() + std::strlen(source.c_str()) + 1),
      document(std::make_shared<xml::document>()) {
  xml::parse_in_place(*document, text.data());
}

xml::node* xml_find_element(xml::node* start, const char* name) {
  if (start == nullptr) return nullptr;
  const size_t length = std::strlen(name);
  // start itself is checked before its children, and the children in document order, so the first
  // match in preorder is returned.
  if (start->name_size() == length && std::memcmp(start->name(), name, length) == 0) return start;
  for (xml::node* child = start->first_node(); child != nullptr; child = child->next_sibling()) {
    if (xml::node* found = xml_find_element(child, name)) return found;
  }
  return nullptr;
}

std::string xml_element_text(const char* name, const char* xml) {
  if (xml == nullptr) return {};
  try {
    const xml_parsed_text parsed(xml);
    const xml::node* found = xml_find_element(parsed.document->first_node(), name);
    // Only a text of exactly 63 characters, the length random_id_text makes, is returned; any
    // other length gives empty.
    if (found == nullptr || found->value_size() != 63) return {};
    return xml::text_of(found);
  } catch (const std::exception&) {
    return {};
  }
}

uuid xml_element_uuid(const char* name, const char* xml) {
  if (xml == nullptr) return {};
  try {
    const xml_parsed_text parsed(xml);
    const xml::node* found = xml_find_element(parsed.document->first_node(), name);
    // The identity is read from the element's first child node, which must exist and have text.
    if (found == nullptr || found->first_node() == nullptr ||
        found->first_node()->value_size() == 0)
      return {};
    return uuid_from_string(xml::text_of(found->first_node()));
  } catch (const std::exception&) {
    return {};
  }
}

void xml_collect_uuids(xml::node* start, const char* name, std::vector<uuid>& out) {
  if (start == nullptr) return;
  const size_t length = std::strlen(name);
  if (start->type() == rapidxml::node_element && start->name_size() == length &&
      std::memcmp(start->name(), name, length) == 0) {
    // Text that is not a valid identity is added as the zero value, so the list keeps one entry
    // per matching element.
    out.push_back(uuid_from_string(xml::text_of(start)));
  }
  for (xml::node* child = start->first_node(); child != nullptr; child = child->next_sibling()) {
    xml_collect_uuids(child, name, out);
  }
}

std::vector<uuid> xml_element_uuids(const char* name, const char* xml) {
  std::vector<uuid> out;
  if (xml == nullptr) return out;
  try {
    const xml_parsed_text parsed(xml);
    xml_collect_uuids(parsed.document->first_node(), name, out);
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

}  // namespace Processing::ZAV::tDNS
