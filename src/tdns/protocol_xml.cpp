/*
 * Thin helpers over rapidxml: they parse outside text in place, find child elements and attributes
 * by exact name, copy new names and texts into the document's pool when building, and print
 * without indentation.
 */
#include "tdns/protocol_xml.h"

#include <cctype>
#include <cstring>
#include <iterator>

#include <rapidxml/rapidxml_print.hpp>

namespace Processing::ZAV::tDNS::xml {

void parse_in_place(document& doc, char* text) {
  parse_xml_bounded<rapidxml::parse_default>(doc, text);
}

// Precondition: prefix has at least n characters. A zero byte in text before n characters ends the
// match as false, e.g. ("src", "source", 6) fails at index 3 while ("Source", "source", 6) passes.
bool starts_with_nocase(const char* text, const char* prefix, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\0' || std::tolower(static_cast<unsigned char>(text[i])) !=
                               std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool starts_with_nocase(const std::string& text, const char* prefix, size_t n) {
  // The size check rejects shorter text before any character is compared.
  return text.size() >= n && starts_with_nocase(text.c_str(), prefix, n);
}

namespace {

node* next_named_element(node* candidate, const char* name) {
  const size_t length = std::strlen(name);
  for (; candidate != nullptr; candidate = candidate->next_sibling()) {
    // Comparing size and bytes means "listeners" does not match "listener" and names need no
    // terminator; data and comment nodes are passed over.
    if (candidate->type() == rapidxml::node_element && candidate->name_size() == length &&
        std::memcmp(candidate->name(), name, length) == 0) {
      return candidate;
    }
  }
  return nullptr;
}

}  // namespace

node* first_element(const node* parent, const char* name) {
  return parent == nullptr ? nullptr : next_named_element(parent->first_node(), name);
}

node* first_top_element(const document& doc, const char* name) {
  return next_named_element(doc.first_node(), name);
}

node* first_top_element(const document& doc) {
  for (node* candidate = doc.first_node(); candidate != nullptr;
       candidate = candidate->next_sibling()) {
    if (candidate->type() == rapidxml::node_element) return candidate;
  }
  return nullptr;
}

attribute* first_attribute(const node* element, const char* name) {
  if (element == nullptr) return nullptr;
  const size_t length = std::strlen(name);
  for (attribute* a = element->first_attribute(); a != nullptr; a = a->next_attribute()) {
    if (a->name_size() == length && std::memcmp(a->name(), name, length) == 0) return a;
  }
  return nullptr;
}

std::string text_of(const node* element) {
  return element == nullptr ? std::string() : std::string(element->value(), element->value_size());
}

std::string value_of(const attribute* a) {
  return a == nullptr ? std::string() : std::string(a->value(), a->value_size());
}

node* append_element(document& doc, node* parent, const char* name, const std::string& text) {
  // allocate_string copies name and text into the document's pool, so the node stays valid after
  // the caller's strings go; the parent must not be null, and the document itself serves as parent
  // for a top-level element.
  node* element = doc.allocate_node(rapidxml::node_element, doc.allocate_string(name));
  if (!text.empty()) element->value(doc.allocate_string(text.c_str()));
  parent->append_node(element);
  return element;
}

void append_attribute(document& doc, node* element, const char* name, const std::string& value) {
  element->append_attribute(
      doc.allocate_attribute(doc.allocate_string(name), doc.allocate_string(value.c_str())));
}

std::string print_line(const document& doc) {
  std::string text;
  rapidxml::print(std::back_inserter(text), doc, rapidxml::print_no_indenting);
  return text;
}

}  // namespace Processing::ZAV::tDNS::xml
