#include "core/xml_parse.h"

#include <cstring>

// The nesting count walks the text with rapidxml's own grammar (the same character classes, the
// same ways of skipping comments, CDATA, processing instructions, DOCTYPE and attribute values),
// but without recursion. Where rapidxml would stop with an error the walk stops too: nothing after
// that point can make rapidxml recurse. Where the walk goes on past a point at which rapidxml
// stops, it can only refuse a text that rapidxml refuses as well.

namespace {

using rapidxml::parse_declaration_node;

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool is_name_char(char c) {
  return c != '\0' && !is_space(c) && c != '/' && c != '>' && c != '?';
}

bool is_attribute_name_char(char c) {
  return c != '\0' && !is_space(c) && c != '/' && c != '<' && c != '>' && c != '=' && c != '?' &&
         c != '!';
}

void skip_spaces(const char*& p) {
  while (is_space(*p)) ++p;
}

// Moves p past the next occurrence of end; false when the text ends first.
bool skip_past(const char*& p, const char* end) {
  const char* found = std::strstr(p, end);
  if (!found) return false;
  p = found + std::strlen(end);
  return true;
}

// name="value" pairs up to the end of a start tag or declaration; false where rapidxml fails.
bool skip_attributes(const char*& p) {
  while (is_attribute_name_char(*p)) {
    while (is_attribute_name_char(*p)) ++p;
    skip_spaces(p);
    if (*p != '=') return false;
    ++p;
    skip_spaces(p);
    const char quote = *p;
    if (quote != '\'' && quote != '"') return false;
    ++p;
    while (*p != '\0' && *p != quote) ++p;
    if (*p != quote) return false;
    ++p;
    skip_spaces(p);
  }
  return true;
}

enum class node_end { closed, opened, stop };

// One node after its "<": a start tag leaves an element open, everything else is skipped whole.
node_end skip_node(const char*& p, int flags) {
  if (*p == '?') {
    ++p;
    const bool declaration = (p[0] == 'x' || p[0] == 'X') && (p[1] == 'm' || p[1] == 'M') &&
                             (p[2] == 'l' || p[2] == 'L') && is_space(p[3]);
    if (declaration && (flags & parse_declaration_node)) {
      p += 4;
      skip_spaces(p);
      if (!skip_attributes(p) || p[0] != '?' || p[1] != '>') return node_end::stop;
      p += 2;
      return node_end::closed;
    }
    return skip_past(p, "?>") ? node_end::closed : node_end::stop;
  }
  if (*p == '!') {
    if (p[1] == '-' && p[2] == '-') {
      p += 3;
      return skip_past(p, "-->") ? node_end::closed : node_end::stop;
    }
    if (std::strncmp(p + 1, "[CDATA[", 7) == 0) {
      p += 8;
      return skip_past(p, "]]>") ? node_end::closed : node_end::stop;
    }
    if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && is_space(p[8])) {
      p += 9;
      while (*p != '>') {
        if (*p == '\0') return node_end::stop;
        if (*p++ != '[') continue;
        for (int brackets = 1; brackets > 0; ++p) {
          if (*p == '\0') return node_end::stop;
          if (*p == '[') ++brackets;
          if (*p == ']') --brackets;
        }
      }
      ++p;
      return node_end::closed;
    }
    ++p;
    return skip_past(p, ">") ? node_end::closed : node_end::stop;
  }
  const char* name = p;
  while (is_name_char(*p)) ++p;
  if (p == name) return node_end::stop;
  skip_spaces(p);
  if (!skip_attributes(p)) return node_end::stop;
  if (*p == '>') {
    ++p;
    return node_end::opened;
  }
  if (p[0] == '/' && p[1] == '>') {
    p += 2;
    return node_end::closed;
  }
  return node_end::stop;
}

// False when elements open deeper than max_depth before rapidxml would stop.
bool nesting_within(const char* p, int flags, std::size_t max_depth) {
  if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF)
    p += 3;
  std::size_t depth = 0;
  for (;;) {
    if (depth == 0) {
      skip_spaces(p);
      if (*p != '<') return true;  // the end, or text outside any element
    } else {
      while (*p != '\0' && *p != '<') ++p;
      if (*p == '\0') return true;
      if (p[1] == '/') {
        p += 2;
        while (is_name_char(*p)) ++p;
        skip_spaces(p);
        if (*p != '>') return true;
        ++p;
        --depth;
        continue;
      }
    }
    ++p;
    switch (skip_node(p, flags)) {
      case node_end::opened:
        if (++depth > max_depth) return false;
        break;
      case node_end::closed:
        break;
      case node_end::stop:
        return true;
    }
  }
}

}  // namespace

void check_xml_limits(const char* text, int flags, const xml_limits& limits) {
  if (!text) throw rapidxml::parse_error("no text", nullptr);
  // strnlen stops one byte past the limit, so a huge text is not measured to its end.
  if (strnlen(text, limits.max_size + 1) > limits.max_size)
    throw rapidxml::parse_error("document too large", const_cast<char*>(text));
  if (!nesting_within(text, flags, limits.max_depth))
    throw rapidxml::parse_error("elements nested too deeply", const_cast<char*>(text));
}
