// Byte-level pieces of URL handling: the character classes that decide which bytes each URL
// component may hold, percent-coding, and the textual forms of IP addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Processing::ZAV::Plugins::Lib::URL {

// Class bits of one byte. A component is valid when every byte shares a bit with its mask.
enum url_char_class : uint8_t {
  url_plain = 0x01,  // unreserved and sub-delimiters: letters, digits, -._~!$&'()*+,;=
  url_at = 0x02,
  url_colon = 0x04,
  url_slash = 0x08,
  url_question = 0x10,
  url_percent = 0x20,
};

uint8_t url_classes(unsigned char c);
bool url_all_in(std::string_view text, uint8_t mask);

bool is_hex_digit(unsigned char c);
// Digits, A-F, a-f, ':' and '.'.
bool is_ipv6_literal_char(unsigned char c);
bool all_ipv6_literal_chars(std::string_view text);

std::string lower_ascii(std::string_view text);

// The texts joined, for messages. (GCC 12 at -O3 reports false -Wrestrict warnings on chains of
// std::string operator+ that begin with a literal.)
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// A letter, then letters, digits, '+', '-' and '.'.
bool is_valid_scheme(std::string_view text);
// "0", or a digit 1 to 9 followed by digits, of value at most 65535.
bool is_valid_port(std::string_view text);
// Four decimal numbers joined by '.', each "0" or without leading zeros, each at most 255.
bool is_dotted_quad(std::string_view text);

// Removes "." and ".." segments from a path, and empty segments as well (a//b gives a/b).
// A final "." keeps the trailing '/'; a final ".." leaves none (/a/b/.. gives /a).
std::string remove_dot_segments(std::string_view path);

// Replaces every "%hh" with its byte; `query` also reads '+' as a space. A decoded byte is never
// looked at again. Empty when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text, bool query);
// Appends `text`, writing every byte outside `mask` as '%' and two upper-case hex digits.
void append_escaped(std::string& out, std::string_view text, uint8_t mask);

// Reads an IPv6 address written as in RFC 4291 (groups of 1 to 4 hex digits, at most one "::"
// that stands for at least one zero group, an optional dotted-quad tail). Accepts exactly what
// inet_pton accepts for AF_INET6. `ipv4_tail`, when given, receives the dotted-quad tail as it
// was written (empty when there is none).
bool parse_ipv6(std::string_view text, uint8_t out[16], std::string_view* ipv4_tail = nullptr);
// The address as RFC 5952 text (lower case, no leading zeros, the first longest run of two or
// more zero groups written "::"). With a dotted-quad tail (as parse_ipv6 gives it), the first six
// groups are written that way and the tail follows as it was written, so that a literal keeps the
// form its writer chose: 1:2:3:4:0:0:1.2.3.4 gives 1:2:3:4::1.2.3.4, ::ffff:102:304 stays hex.
// For the texts inet_ntop writes, the result is the same text.
std::string format_ipv6(const uint8_t address[16], std::string_view ipv4_tail = {});

}  // namespace Processing::ZAV::Plugins::Lib::URL
