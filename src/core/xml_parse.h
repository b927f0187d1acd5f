// Parsing of XML that comes from outside the process (the network, files, applications). rapidxml
// recurses once per element level and trusts its input's size, so a text is measured and its
// nesting counted before rapidxml sees it; a text over either limit fails the way a malformed one
// does, with rapidxml::parse_error. Every parse of outside XML goes through parse_xml_bounded.
#pragma once

#include <cstddef>
#include <string>

#include <rapidxml/rapidxml.hpp>

// The pool sizes are part of rapidxml's class layout, so every translation unit must agree on
// them; the build sets them for the whole library.
#if RAPIDXML_STATIC_POOL_SIZE != 1024 || RAPIDXML_DYNAMIC_POOL_SIZE != 2048
#error "rapidxml must be built with 1024-byte static and 2048-byte dynamic pool blocks"
#endif

struct xml_limits {
  // Bytes before the terminator (a UTF-8 byte-order mark included).
  std::size_t max_size = 16 * 1024 * 1024;
  // Element levels: a document holding one element has depth 1.
  std::size_t max_depth = 64;
};

// Throws rapidxml::parse_error ("document too large" or "elements nested too deeply") when the
// terminated text is over the limits for a parse with the given rapidxml flags; else returns.
void check_xml_limits(const char* text, int flags, const xml_limits& limits = {});

// Checks the limits, then parses the terminated text into doc with rapidxml. Without
// rapidxml::parse_non_destructive among the flags the text is changed in place and must outlive
// the document, as rapidxml requires. Throws rapidxml::parse_error on any failure.
template <int Flags = rapidxml::parse_default>
void parse_xml_bounded(rapidxml::xml_document<char>& doc, char* text,
                       const xml_limits& limits = {}) {
  check_xml_limits(text, Flags, limits);
  doc.parse<Flags>(text);
}

// The same for a text that must not change: only non-destructive parses are allowed on it.
template <int Flags>
void parse_xml_bounded(rapidxml::xml_document<char>& doc, const char* text,
                       const xml_limits& limits = {}) {
  static_assert((Flags & rapidxml::parse_non_destructive) == rapidxml::parse_non_destructive,
                "a const text can only be parsed with rapidxml::parse_non_destructive");
  check_xml_limits(text, Flags, limits);
  doc.parse<Flags>(const_cast<char*>(text));
}

// The text of the element's attribute of that name; empty when it has none.
inline std::string xml_attribute_text(const rapidxml::xml_node<char>* node, const char* name) {
  const rapidxml::xml_attribute<char>* a = node->first_attribute(name);
  return a ? std::string(a->value(), a->value_size()) : std::string();
}
