// Single values pulled out of a discovery-server message without a full reader: the listener
// identity in the server's answers and the identities listed in removal messages. The lookups
// never throw; a message they cannot read gives their empty result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tdns/protocol_xml.h"
#include "tdns/uuid.h"

namespace Processing::ZAV::tDNS {

// A private copy of a message parsed in place: the nodes point into the copy, so the two live
// and move together. Throws rapidxml::parse_error for malformed text.
struct xml_parsed_text {
  explicit xml_parsed_text(const std::string& text);
  std::vector<char> text;  // terminated; its buffer does not move when the record does
  std::shared_ptr<xml::document> document;
};

// Pre-order search of the subtree rooted at start (start itself first, then each child's
// subtree); siblings of start are not searched. Null when not found or start is null.
xml::node* xml_find_element(xml::node* start, const char* name);

// The text of the first element called name under the message's first top-level node, when it
// is exactly 63 characters long (the form of a listener identity); "" otherwise.
std::string xml_element_text(const char* name, const char* xml);

// The identity in the first element called name under the message's first top-level node;
// zero when it is absent or not a version-4 identity.
uuid xml_element_uuid(const char* name, const char* xml);

// Appends, in pre-order, the identity of every element called name in start's subtree (zero
// for a text that is not a version-4 identity).
void xml_collect_uuids(xml::node* start, const char* name, std::vector<uuid>& out);
std::vector<uuid> xml_element_uuids(const char* name, const char* xml);

}  // namespace Processing::ZAV::tDNS
