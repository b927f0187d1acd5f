/*
 * Builds small XML texts: xml_element writes one self-closing element with escaped attribute
 * values, and set_root_attribute parses a document with rapidxml, sets or appends one root
 * attribute and prints the tree again through print_node, without indentation.
 */
#include "send/xml_writer.h"

#include <cstring>

#include "core/xml_parse.h"
#include "core/xml_text.h"

namespace zav::reference::send {

namespace {

std::string text_of(const char* data, size_t size) { return std::string(data, size); }

void print_node(const rapidxml::xml_node<char>* node, std::string& out) {
  switch (node->type()) {
    case rapidxml::node_element: {
      const std::string name = text_of(node->name(), node->name_size());
      out += '<';
      out += name;
      for (auto* a = node->first_attribute(); a; a = a->next_attribute()) {
        out += ' ';
        out += text_of(a->name(), a->name_size());
        out += "=\"";
        out += xml_escape(text_of(a->value(), a->value_size()));
        out += '"';
      }
      // An element without child nodes is written self-closing, so <a></a> comes back as <a/>.
      if (!node->first_node()) {
        out += "/>";
        return;
      }
      out += '>';
      for (auto* child = node->first_node(); child; child = child->next_sibling())
        print_node(child, out);
      out += "</";
      out += name;
      out += '>';
      return;
    }
    case rapidxml::node_data:
    case rapidxml::node_cdata:
      out += xml_escape(text_of(node->value(), node->value_size()));
      return;
    // Other node kinds print nothing, so they drop out of the rewritten text.
    default:
      return;
  }
}

}  // namespace

std::string xml_element(const std::string& name, const xml_attributes& attributes) {
  std::string out = "<" + name;
  for (const auto& [key, value] : attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    out += xml_escape(value);
    out += '"';
  }
  out += "/>";
  return out;
}

std::string set_root_attribute(const std::string& text, const char* name, const char* value) {
  // rapidxml parses in place and writes into its buffer, so it works on a copy and the caller's
  // text stays unchanged.
  std::string copy = text;
  rapidxml::xml_document<char> doc;
  try {
    parse_xml_bounded<rapidxml::parse_default>(doc, copy.data());
  } catch (const std::exception&) {
    return {};
  }
  rapidxml::xml_node<char>* root = doc.first_node();
  if (!root) return {};
  if (auto* a = root->first_attribute(name)) {
    // rapidxml keeps the pointers without copying, so name and value must stay valid until the
    // printing below, which ends before the return.
    a->value(value);
  } else {
    root->append_attribute(doc.allocate_attribute(name, value));
  }
  std::string out;
  for (auto* node = doc.first_node(); node; node = node->next_sibling()) print_node(node, out);
  return out;
}

}  // namespace zav::reference::send
