// The few rapidxml operations that every discovery-server document uses: bounded parsing of
// outside text, exact-name lookups of child elements and attributes, building elements whose
// texts live in the document's pool, and printing on one line.
#pragma once

#include <cstddef>
#include <string>

#include "core/xml_parse.h"

namespace Processing::ZAV::tDNS::xml {

using document = rapidxml::xml_document<char>;
using node = rapidxml::xml_node<char>;
using attribute = rapidxml::xml_attribute<char>;

// Parses the terminated text in place with the default flags (a UTF-8 byte-order mark is
// skipped) within the limits of outside XML. Throws rapidxml::parse_error.
void parse_in_place(document& doc, char* text);

// True when text begins with the first n characters of prefix, ignoring ASCII letter case.
bool starts_with_nocase(const char* text, const char* prefix, size_t n);
bool starts_with_nocase(const std::string& text, const char* prefix, size_t n);

// The first child element named exactly name; null when there is none or parent is null.
node* first_element(const node* parent, const char* name);
// The first element among the document's top-level nodes named exactly name.
node* first_top_element(const document& doc, const char* name);
// The first top-level element, whatever its name.
node* first_top_element(const document& doc);
attribute* first_attribute(const node* element, const char* name);

// The element's own text (its first data), empty when it has none.
std::string text_of(const node* element);
std::string value_of(const attribute* a);

// A new element (text copied into the pool, cut at a zero byte; no text when empty) appended
// as the parent's last child; returns it.
node* append_element(document& doc, node* parent, const char* name, const std::string& text = {});
void append_attribute(document& doc, node* element, const char* name, const std::string& value);

// The document on one line: no indentation, no line breaks, no declaration.
std::string print_line(const document& doc);

}  // namespace Processing::ZAV::tDNS::xml
