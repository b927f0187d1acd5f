/*
 * Classifies each byte through a 256-entry table built at compile time, and builds the rest on it:
 * scheme, port and dotted-quad checks, percent decoding and escaping, IPv6 text reading and
 * writing, and path normalisation. Each byte carries one class bit, and url_all_in and
 * append_escaped test that bit against a caller's mask, so the same table decides both whether a
 * component is valid and which bytes get escaped. read_dotted_quad serves both the IPv4 check and
 * the dotted tail of an IPv6 address. parse_ipv6 hands that tail's text back so that format_ipv6
 * can write it out unchanged.
 */
#include "core/url_text.h"

#include <array>
#include <cstdio>
#include <vector>

namespace Processing::ZAV::Plugins::Lib::URL {
namespace {

// Bytes left at 0 share no bit with any mask, so url_all_in rejects them and append_escaped writes
// them as %XX. These include space, '#', '[', ']', control bytes and every byte from 0x80 up. '%'
// has a bit of its own, so it is escaped unless a mask names it.
constexpr std::array<uint8_t, 256> make_class_table() {
  std::array<uint8_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = url_plain;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = url_plain;
  for (int c = '0'; c <= '9'; ++c) table[c] = url_plain;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=")) table[c] = url_plain;
  table['@'] = url_at;
  table[':'] = url_colon;
  table['/'] = url_slash;
  table['?'] = url_question;
  table['%'] = url_percent;
  return table;
}

constexpr std::array<uint8_t, 256> class_table = make_class_table();

// Only reached after is_hex_digit has passed, so anything that is not a digit or a to f is an
// upper-case letter.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// A decimal number without leading zeros ("0" itself allowed) of value at most `max`, however
// many digits it has.
bool is_bounded_decimal(std::string_view text, unsigned max) {
  // Stops as soon as the value passes max, so no run of digits can overflow. For 65536 the last
  // step gives 65536 > 65535 and fails, and 007 fails on its leading zero.
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
  unsigned value = 0;
  for (unsigned char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
    if (value > max) return false;
  }
  return true;
}

// The first three numbers end at the next '.', and the fourth runs to the end of the text. So
// 1.2.3.4.5 fails, because its last number is 4.5. Each number is converted only after
// is_bounded_decimal has passed.
bool read_dotted_quad(std::string_view text, uint8_t out[4]) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view number = text.substr(0, dot);
    if (!is_bounded_decimal(number, 255)) return false;
    unsigned value = 0;
    for (unsigned char c : number) value = value * 10 + (c - '0');
    out[part] = static_cast<uint8_t>(value);
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return true;
}

}  // namespace

uint8_t url_classes(unsigned char c) {
  return class_table[c];
}

// Empty text passes.
bool url_all_in(std::string_view text, uint8_t mask) {
  for (unsigned char c : text) {
    if (!(class_table[c] & mask)) return false;
  }
  return true;
}

bool is_hex_digit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ipv6_literal_char(unsigned char c) {
  return is_hex_digit(c) || c == ':' || c == '.';
}

bool all_ipv6_literal_chars(std::string_view text) {
  for (unsigned char c : text) {
    if (!is_ipv6_literal_char(c)) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool is_valid_scheme(std::string_view text) {
  if (text.empty()) return false;
  const auto letter = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!letter(text[0])) return false;
  for (unsigned char c : text.substr(1)) {
    if (!letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_valid_port(std::string_view text) {
  return is_bounded_decimal(text, 65535);
}

bool is_dotted_quad(std::string_view text) {
  uint8_t ignored[4];
  return read_dotted_quad(text, ignored);
}

std::optional<std::string> percent_decode(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c == '%') {
      // With query set, a%2Bb+c decodes to a+b c, while a trailing %4 gives nullopt because fewer
      // than three bytes remain.
      if (text.size() - i < 3 || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2]))
        return std::nullopt;
      out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else if (query && c == '+') {
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void append_escaped(std::string& out, std::string_view text, uint8_t mask) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (class_table[c] & mask) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, so a space becomes %20.
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

// Groups are collected left to right and the place of "::" is noted; afterwards the groups behind
// it move to the end and the gap is zeroed. For 1::2:3 the words are 1, 2, 3 with compression 1
// and moved 2, which gives 1:0:0:0:0:0:2:3.
bool parse_ipv6(std::string_view text, uint8_t out[16], std::string_view* ipv4_tail) {
  if (ipv4_tail) *ipv4_tail = {};
  uint16_t words[8] = {};
  int count = 0;
  int compression = -1;  // index in `words` where the "::" stands
  size_t i = 0;
  if (text.empty()) return false;
  // A leading ':' is only valid as the start of "::".
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return false;
    compression = 0;
    i = 2;
  }
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && is_hex_digit(text[end])) ++end;
    if (end < text.size() && text[end] == '.') {
      // The dotted quad is the last two groups and runs to the end of the text.
      uint8_t quad[4];
      // The tail fills two groups, so at most six groups may come before it.
      if (count > 6 || !read_dotted_quad(text.substr(i), quad)) return false;
      if (ipv4_tail) *ipv4_tail = text.substr(i);
      words[count++] = static_cast<uint16_t>(quad[0] << 8 | quad[1]);
      words[count++] = static_cast<uint16_t>(quad[2] << 8 | quad[3]);
      i = text.size();
      break;
    }
    // Refuses an empty group, more than four hex digits, or a ninth group.
    if (end == i || end - i > 4 || count == 8) return false;
    uint16_t value = 0;
    for (size_t k = i; k < end; ++k) value = static_cast<uint16_t>(value << 4 | hex_value(text[k]));
    words[count++] = value;
    if (end == text.size()) break;
    if (text[end] != ':') return false;
    if (end + 1 < text.size() && text[end + 1] == ':') {
      if (compression >= 0) return false;
      compression = count;
      i = end + 2;
    } else {
      i = end + 1;
      if (i == text.size()) return false;  // a single trailing ':'
    }
  }
  if (compression >= 0) {
    if (count == 8) return false;  // "::" must stand for at least one group
    const int moved = count - compression;
    // Groups are copied from the last one backwards, so none is overwritten before it has moved.
    for (int k = 0; k < moved; ++k) words[7 - k] = words[count - 1 - k];
    for (int k = compression; k < 8 - moved; ++k) words[k] = 0;
  } else if (count != 8) {
    return false;
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(words[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(words[k]);
  }
  return true;
}

std::string format_ipv6(const uint8_t address[16], std::string_view ipv4_tail) {
  uint16_t words[8];
  for (int k = 0; k < 8; ++k)
    words[k] = static_cast<uint16_t>(address[2 * k] << 8 | address[2 * k + 1]);
  const int groups = ipv4_tail.empty() ? 8 : 6;  // written in hexadecimal

  int best_base = -1, best_length = 0;
  // Finds the first longest zero run among the hexadecimal groups; a later run of equal length
  // loses because the test is strictly greater. So 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1.
  for (int k = 0; k < groups;) {
    if (words[k] != 0) {
      ++k;
      continue;
    }
    int end = k;
    while (end < groups && words[end] == 0) ++end;
    if (end - k > best_length) {
      best_base = k;
      best_length = end - k;
    }
    k = end;
  }
  // A single zero group is written as 0, never as "::".
  if (best_length < 2) best_base = -1;

  std::string out;
  char buffer[8];
  for (int k = 0; k < groups; ++k) {
    if (best_base >= 0 && k >= best_base && k < best_base + best_length) {
      // The run's first group writes one ':', which together with the ':' before the next group
      // forms "::".
      if (k == best_base) out += ':';
      continue;
    }
    if (k != 0) out += ':';
    std::snprintf(buffer, sizeof buffer, "%x", words[k]);
    out += buffer;
  }
  const bool ends_compressed = best_base >= 0 && best_base + best_length == groups;
  // A run that reaches the last group has no following group to supply the second ':', so 1
  // followed by seven zero groups gives 1:: and all zeros give ::.
  if (ends_compressed) out += ':';
  if (!ipv4_tail.empty()) {
    // After a run that ends at the sixth group, the tail follows the "::" directly, as in
    // ::1.2.3.4.
    if (!ends_compressed) out += ':';
    out += ipv4_tail;
  }
  return out;
}

// Empty segments and "." go; ".." takes back the last kept segment. A final "." keeps the
// trailing '/', a final ".." does not.
std::string remove_dot_segments(std::string_view path) {
  if (path.empty()) return {};
  // For /a/b/../c/. the leading empty segment is dropped, .. takes back b, and the final . adds an
  // empty segment, which gives /a/c/.
  std::vector<std::string_view> kept;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment =
        path.substr(start, last ? std::string_view::npos : slash - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (last && segment == ".") {
      kept.emplace_back();
    } else if (last || (!segment.empty() && segment != ".")) {
      kept.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  // The leading '/' is restored from the input, because the empty first segment was dropped.
  std::string out = path[0] == '/' ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

}  // namespace Processing::ZAV::Plugins::Lib::URL
