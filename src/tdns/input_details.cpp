/*
 * Converts a receiver input record to and from indented XML text. write_input builds an "input"
 * tree in an xml::document and prints it with the local indenter; read_input parses the text and
 * reads the input id and member ids back. Both catch any std::exception and return an empty value
 * instead.
 */
#include "tdns/input_details.h"

#include <exception>

#include "tdns/protocol_xml.h"
#include "tdns/xml_lookup.h"

namespace Processing::ZAV::tDNS::Receiver {

namespace {

// Elements only, each on its own line: text-only elements on one line, empty ones as an opening
// tag followed at once by the closing tag. Texts here are identities, which need no escaping.
void print_indented(const xml::node* element, int level, std::string& out) {
  // Four spaces per level, so level 0 has no indent and level 2 has eight spaces.
  const std::string indent(static_cast<size_t>(level) * 4, ' ');
  const std::string name(element->name(), element->name_size());
  out += indent + "<" + name + ">";
  // Only the first child's type decides the layout. For example, "receiver_ids" at level 1 prints
  // "    <receiver_ids>", one line per member at eight spaces, and then "    </receiver_ids>".
  if (element->first_node() != nullptr && element->first_node()->type() == rapidxml::node_element) {
    out += "\r\n";
    for (const xml::node* child = element->first_node(); child != nullptr;
         child = child->next_sibling()) {
      print_indented(child, level + 1, out);
    }
    out += indent;
  } else {
    out += xml::text_of(element);
  }
  out += "</" + name + ">\r\n";
}

}  // namespace

std::string write_input(const input_details& input) {
  try {
    xml::document doc;
    xml::node* root = xml::append_element(doc, &doc, "input");
    // An id that is not a valid version-4 id is left out, so read_input finds no "input_id" in the
    // output.
    if (uuid_is_valid_v4(input.input_id))
      xml::append_element(doc, root, "input_id", uuid_to_string(input.input_id));
    if (!input.receiver_ids.empty()) {
      xml::node* members = xml::append_element(doc, root, "receiver_ids");
      for (const uuid& id : input.receiver_ids)
        xml::append_element(doc, members, "receiver_id", uuid_to_string(id));
    }
    std::string text;
    print_indented(root, 0, text);
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

input_details read_input(const std::string& text) {
  try {
    // root and every node read below belong to parsed.document, so they are used only while parsed
    // is alive.
    const xml_parsed_text parsed(text);
    const xml::node* root = xml::first_top_element(*parsed.document, "input");
    if (root == nullptr) return {};
    input_details input;
    // If uuid_from_string throws on this text, the catch below returns the empty record, not a
    // partial one.
    input.input_id = uuid_from_string(xml::text_of(xml::first_element(root, "input_id")));
    const xml::node* members = xml::first_element(root, "receiver_ids");
    for (const xml::node* member = xml::first_element(members, "receiver_id"); member != nullptr;
         member = member->next_sibling("receiver_id")) {
      // The members go into a set ordered by uuid_order, so repeated ids become one entry and
      // their order in the text is not kept.
      input.receiver_ids.insert(uuid_from_string(xml::text_of(member)));
    }
    return input;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace Processing::ZAV::tDNS::Receiver
