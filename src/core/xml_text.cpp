/*
 * Backs the XML text helpers: is_valid_xml runs a non-destructive parse_xml_bounded, so the size
 * and depth limits apply and the text stays unchanged, and it maps any rapidxml::parse_error to
 * false. Escaping and unescaping are single passes over a string_view in two local helpers; the
 * pointer overloads of both turn null into an empty string.
 */
#include "core/xml_text.h"

#include <cstring>
#include <string_view>

#include "core/xml_parse.h"

namespace {

std::string escape(std::string_view text) {
  std::string out;
  // The output is never shorter than the input, so the input length is a lower bound for it.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  struct reference {
    std::string_view name;  // after the "&"
    char character;
  };
  // Each name ends in ';', so "&lt" without one matches nothing and is copied as it stands.
  static constexpr reference references[] = {
      {"quot;", '"'}, {"apos;", '\''}, {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      const std::string_view rest = text.substr(i + 1);
      const reference* match = nullptr;
      for (const reference& r : references)
        if (rest.starts_with(r.name)) {
          match = &r;
          break;
        }
      if (match) {
        out += match->character;
        // Together with the loop's ++i this passes the whole reference: in "&lt;x", i moves from
        // '&' to 'x'.
        i += match->name.size();
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

bool is_valid_xml(const char* text) {
  if (!text) return false;
  try {
    // The document keeps its first pool block on the stack; only large documents reach the heap.
    rapidxml::xml_document<char> doc;
    parse_xml_bounded<rapidxml::parse_non_destructive>(doc, text);
    return true;
  } catch (const rapidxml::parse_error&) {
    return false;
  }
}

bool is_valid_xml(const std::string& text) {
  return is_valid_xml(text.c_str());
}

std::string xml_escape(const char* text) {
  return text ? escape(text) : std::string();
}
std::string xml_escape(const std::string& text) {
  return escape(text);
}

std::string xml_unescape(const char* text) {
  return text ? unescape(text) : std::string();
}
std::string xml_unescape(const std::string& text) {
  return unescape(text);
}
