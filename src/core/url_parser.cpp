/*
 * Parses one URI text into components on demand. Each accessor calls ensure_parsed, which runs
 * parse on a text not yet parsed and records any parse_error as error(). parse_text splits the
 * text by its delimiters, checks each raw part against a url_text character mask, and only then
 * percent-decodes and normalises. Every failure throws before parse assigns parts_, so a failed
 * parse keeps the earlier components and flags.
 */
#include "core/url_parser.h"

#include <algorithm>

#include "core/url_text.h"

namespace Processing::ZAV::Plugins::Lib::URL {
namespace {

// parse_text refuses a longer text before any other check; one of exactly 8000 characters is still
// parsed.
constexpr size_t max_uri_length = 8000;

// These masks check the raw text before decoding. The query and fragment add '?' to the path's
// set, user info adds ':' and '%' to the plain set, and an IPvFuture tail adds only ':'.
constexpr uint8_t path_mask = url_plain | url_at | url_colon | url_slash | url_percent;
constexpr uint8_t query_mask = path_mask | url_question;  // also the fragment's
constexpr uint8_t user_info_mask = url_plain | url_colon | url_percent;
constexpr uint8_t future_tail_mask = url_plain | url_colon;

[[noreturn]] void fail(const std::string& message) {
  throw parser::parse_error(message);
}

// A decode failure becomes a parse_error, so ensure_parsed records it like a syntax error.
std::string decode(std::string_view text, bool query) {
  auto decoded = percent_decode(text, query);
  if (!decoded) fail("Invalid percent encoding");
  return std::move(*decoded);
}

// This runs on the already decoded host, so the length and character checks from parse_text are
// repeated on the decoded text before it is parsed into 16 bytes.
std::string normalise_ipv6(std::string_view literal) {
  uint8_t address[16];
  std::string_view tail;
  if (literal.size() < 2 || literal.size() > 254 || !all_ipv6_literal_chars(literal) ||
      !parse_ipv6(literal, address, &tail))
    fail(concat("IPv6 [", literal, "] is invalid"));
  return format_ipv6(address, tail);
}

// Entries are separated by ';' or '&'; every entry gives a pair, an empty one too.
parser::query_list split_query(std::string_view query, const std::string& text) {
  // Example: "a=1;b&c=" gives ("a","1"), ("b","") and ("c",""). A trailing separator, as in "a;",
  // adds a final ("","") pair. `text` is the whole URI and is used only in messages.
  parser::query_list pairs;
  if (query.empty()) return pairs;
  size_t pos = 0;
  for (;;) {
    const size_t key_end = query.find_first_of("=;&", pos);
    const std::string_view key = query.substr(
        pos, key_end == std::string_view::npos ? std::string_view::npos : key_end - pos);
    if (!url_all_in(key, query_mask))
      fail(concat("Query key '", key, "' in '", text, "' is invalid"));
    std::string_view value;
    size_t entry_end = key_end;
    // Only an '=' that directly ends the key starts a value; a key ended by ';' or '&' gets an
    // empty value.
    if (key_end != std::string_view::npos && query[key_end] == '=') {
      entry_end = query.find_first_of(";&", key_end + 1);
      value =
          query.substr(key_end + 1, entry_end == std::string_view::npos ? std::string_view::npos
                                                                        : entry_end - key_end - 1);
      if (!url_all_in(value, query_mask))
        fail(concat("Query value '", value, "' in '", text, "' is invalid"));
    }
    pairs.emplace_back(decode(key, true), decode(value, true));
    if (entry_end == std::string_view::npos) break;
    pos = entry_end + 1;
  }
  return pairs;
}

}  // namespace

parser::parser() = default;

parser::parser(std::string text) : uri_(std::move(text)), parsed_(false), empty_(false) {}

parser::parser(const parser& other) {
  take_over(other);
}

parser::parser(parser&& other) noexcept {
  take_over(std::move(other));
}

parser& parser::operator=(const parser& other) {
  if (this != &other) take_over(other);
  return *this;
}

parser& parser::operator=(parser&& other) noexcept {
  if (this != &other) take_over(std::move(other));
  return *this;
}

// An unparsed source has no components worth having: the target starts without any, as a fresh
// parser would, so a later parse failure cannot show the target's old URI.
void parser::take_over(const parser& other) {
  parts_ = other.parsed_ ? other.parts_ : components{};
  uri_ = other.uri_;
  parsed_ = other.parsed_;
  empty_ = other.empty_;
}

void parser::take_over(parser&& other) {
  parts_ = other.parsed_ ? std::move(other.parts_) : components{};
  uri_ = std::move(other.uri_);
  parsed_ = other.parsed_;
  empty_ = other.empty_;
  // The source is left as a default-constructed parser is: no URI, parsed and empty.
  other.parts_ = components{};
  other.uri_.clear();
  other.parsed_ = true;
  other.empty_ = true;
}

void parser::set_uri(std::string text) {
  uri_ = std::move(text);
  parsed_ = false;
  empty_ = false;
}

// A failed parse leaves parsed_ false, so each later accessor call parses the same text again and
// records the message again.
void parser::ensure_parsed() {
  if (parsed_) {
    error_.clear();
    return;
  }
  try {
    parse();
    error_.clear();
  } catch (const parse_error& e) {
    error_ = e.what();
  }
}

void parser::parse() {
  // An empty text is valid and resets every component to its default, ip_version -1 included.
  if (uri_.empty()) {
    parts_ = components{};
    empty_ = true;
    parsed_ = true;
    return;
  }
  parts_ = parse_text(uri_);
  empty_ = false;
  parsed_ = true;
}

parser::components parser::parse_text(const std::string& text) const {
  const std::string_view t = text;
  if (t.size() > max_uri_length) fail("URI is longer than 8000 characters");

  components out;
  std::string_view scheme, user_info, host, path, query, fragment;
  size_t pos = 0;  // where the authority or the path starts
  bool has_authority = false;
  // A scheme exists only when ':' comes before any '/', '?' or '#'. In "a/b:c" the '/' comes
  // first, so the whole text is a path.
  const size_t first = t.find_first_of(":/?#");
  if (first != std::string_view::npos && t[first] == ':') {
    scheme = t.substr(0, first);
    if (!is_valid_scheme(scheme)) fail(concat("Scheme in '", t, "' is invalid"));
    pos = first + 1;
  }
  if (t.compare(pos, 2, "//") == 0) {
    has_authority = true;
    pos += 2;
  }

  if (has_authority) {
    const size_t end = std::min(t.find_first_of("/?#", pos), t.size());
    std::string_view authority = t.substr(pos, end - pos);
    pos = end;
    out.ip_version = 0;
    const size_t at = authority.find('@');
    if (at != std::string_view::npos) {
      user_info = authority.substr(0, at);
      if (!url_all_in(user_info, user_info_mask)) fail(concat("User info in '", t, "' is invalid"));
      authority.remove_prefix(at + 1);
    }
    std::string_view rest;  // what follows the host: a ':' and the port, or nothing
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) fail(concat("Missing ] in '", t, "'"));
      const std::string_view literal = authority.substr(1, close - 1);
      if (!literal.empty() && literal[0] == 'v') {
        if (literal.size() < 3 || !is_hex_digit(literal[1]) || literal[2] != '.' ||
            !url_all_in(literal.substr(3), future_tail_mask))
          fail(concat("Host address in '", t, "' is invalid"));
        // Example: "[vA.x]" gives version ('A' | 0x20) - 'a' + 10 = 10 and host "x". Only a
        // lower-case 'v' marks such a literal.
        const unsigned char digit = literal[1];
        out.ip_version =
            static_cast<int8_t>(digit <= '9' ? digit - '0' : (digit | 0x20) - 'a' + 10);
        host = literal.substr(3);
      } else {
        // Only the length and characters are checked here; normalise_ipv6 parses the address after
        // decoding.
        if (literal.size() < 2 || literal.size() > 254 || !all_ipv6_literal_chars(literal))
          fail(concat("Host address in '", t, "' is invalid"));
        out.ip_version = 6;
        host = literal;
      }
      // Bytes between the ']' and the end of the authority are ignored unless a port follows.
      rest = authority.substr(close + 1);
      if (rest.empty() || rest[0] != ':') rest = {};
    } else {
      const size_t colon = authority.find(':');
      host = authority.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
      const bool ipv4 = host.size() >= 7 && host.size() <= 254 &&
                        host.find_first_not_of("0123456789.") == std::string_view::npos;
      if (ipv4) {
        out.ip_version = 4;
      } else if (!url_all_in(host, url_plain)) {
        fail(concat("Host address in '", t, "' is invalid"));
      }
    }
    if (!rest.empty()) {
      const std::string_view port = rest.substr(1);
      if (!is_valid_port(port)) fail(concat("Port '", port, "' in '", t, "' is invalid"));
      out.port = port;
    }
  }

  // With an authority, pos stops at the authority's end, so a text that ends there has an empty
  // path.
  if (pos < t.size()) {
    const size_t path_end = std::min(t.find_first_of("?#", pos), t.size());
    path = t.substr(pos, path_end - pos);
    if (!url_all_in(path, path_mask)) fail(concat("Path '", path, "' in '", t, "' is invalid"));
    pos = path_end;
    if (pos < t.size() && t[pos] == '?') {
      // The query is checked and decoded pair by pair in split_query.
      const size_t query_end = std::min(t.find('#', pos), t.size());
      query = t.substr(pos + 1, query_end - pos - 1);
      pos = query_end;
    }
    if (pos < t.size()) {
      fragment = t.substr(pos + 1);
      if (!url_all_in(fragment, query_mask))
        fail(concat("Fragment '", fragment, "' in '", t, "' is invalid"));
    }
  }

  out.scheme = lower_ascii(scheme);
  out.user_info = decode(user_info, false);
  out.host = decode(host, false);
  // Only a registered name (version 0) is lower-cased. IPv6 is normalised on the next line, and an
  // IPvFuture tail keeps its case.
  if (out.ip_version == 0 && !keep_host_case_) out.host = lower_ascii(out.host);
  if (out.ip_version == 6) out.host = normalise_ipv6(out.host);
  out.path = remove_dot_segments(decode(path, false));
  out.query = split_query(query, text);
  out.fragment = decode(fragment, false);
  return out;
}

// After a failure, this and every accessor below return the components held before the failed
// parse.
bool parser::valid() {
  ensure_parsed();
  return error_.empty();
}

const std::string& parser::scheme() {
  ensure_parsed();
  return parts_.scheme;
}

const std::string& parser::user_info() {
  ensure_parsed();
  return parts_.user_info;
}

const std::string& parser::host() {
  ensure_parsed();
  return parts_.host;
}

const std::string& parser::port() {
  ensure_parsed();
  return parts_.port;
}

const std::string& parser::path() {
  ensure_parsed();
  return parts_.path;
}

const parser::query_list& parser::query() {
  ensure_parsed();
  return parts_.query;
}

const std::string& parser::fragment() {
  ensure_parsed();
  return parts_.fragment;
}

int8_t parser::ip_version() {
  ensure_parsed();
  return parts_.ip_version;
}

}  // namespace Processing::ZAV::Plugins::Lib::URL
