// The few XML texts the sender writes itself: one element with attributes, and a copy of a
// document with one attribute of its root set. Attribute values are escaped; nothing is indented.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zav::reference::send {

using xml_attributes = std::vector<std::pair<std::string, std::string>>;

// "<name a=\"v\" .../>".
std::string xml_element(const std::string& name, const xml_attributes& attributes);

// The document printed again with attribute `name` of its root set to `value` (appended after the
// others when absent); empty when the text does not parse.
std::string set_root_attribute(const std::string& text, const char* name, const char* value);

}  // namespace zav::reference::send
