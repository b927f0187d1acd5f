// The composing side of the URL parser: text from components, setters and query editing.
#include <arpa/inet.h>

#include <cstring>

#include "core/url_parser.h"
#include "core/url_text.h"

namespace Processing::ZAV::Plugins::Lib::URL {
namespace {

// User info keeps plain bytes and ':' literal; '@' and '/' are escaped so that they cannot end it
// early.
constexpr uint8_t user_info_escape_mask = url_plain | url_colon;
// Paths keep '@', ':' and '/' literal. '?', '#' and '%' are escaped, so a path byte never starts
// the query and a literal '%' is written as %25.
constexpr uint8_t path_escape_mask = url_plain | url_at | url_colon | url_slash;
constexpr uint8_t query_escape_mask = path_escape_mask | url_question;  // also the fragment's

// The setters check these limits on the raw text before ensure_parsed, so an over-long value is
// refused without parsing the held text.
constexpr size_t max_user_info_length = 256;
constexpr size_t max_host_length = 253;
constexpr size_t max_path_length = 8000;
constexpr size_t max_fragment_length = 256;
// 39 is eight groups of four hex digits plus seven colons, 8 * 4 + 7.
constexpr size_t max_ipv6_text_length = 39;

// The text follows the message in quotes: refuse("Invalid port", "x1") gives Invalid port 'x1'.
[[noreturn]] void refuse(std::string_view what, std::string_view text) {
  throw parser::parse_error(concat(what, " '", text, "'"));
}

// Compares against the stored lower-case scheme only, so any other scheme keeps every port; ftp
// with 80 writes :80.
bool is_default_port(std::string_view scheme, std::string_view port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

// '&' and ';' separate entries and '=' ends a key, so they are escaped although they are
// otherwise allowed; '+' is escaped because a '+' reads back as a space.
void append_query_text(std::string& out, std::string_view text, bool is_key) {
  for (char c : text) {
    switch (c) {
      case ' ':
        out += '+';
        break;
      case '+':
        out += "%2B";
        break;
      case '&':
        out += "%26";
        break;
      case ';':
        out += "%3B";
        break;
      case '=':
        if (is_key) {
          out += "%3D";
          break;
        }
        [[fallthrough]];
      default:
        // Other bytes pass through the shared escaper one at a time: non-ASCII bytes and '#'
        // become %XX, while '/', '?', ':' and '=' in a value stay literal.
        append_escaped(out, std::string_view(&c, 1), query_escape_mask);
    }
  }
}

const std::string no_text;

}  // namespace

// Throws build_error for a combination that would not read back the same way, and build turns that
// throw into an empty text.
std::string parser::compose() const {
  const components& c = parts_;
  std::string out;
  if (!c.scheme.empty()) out.append(c.scheme).append(":");
  if (!c.host.empty()) {
    out += "//";
    if (!c.user_info.empty()) {
      append_escaped(out, c.user_info, user_info_escape_mask);
      out += '@';
    }
    // Version 0 (a name) and version 4 go out bare and version 6 goes in brackets. Any other value
    // is written as an IPvFuture literal: version 7 with host 1.a gives [v7.1.a].
    if (c.ip_version == 0 || c.ip_version == 4) {
      out += c.host;
    } else if (c.ip_version == 6) {
      out.append("[").append(c.host).append("]");
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      out += "[v";
      out += digits[static_cast<uint8_t>(c.ip_version) & 15];
      out.append(".").append(c.host).append("]");
    }
    if (!c.port.empty() && !is_default_port(c.scheme, c.port)) out.append(":").append(c.port);
    if (!c.path.empty()) {
      if (c.path[0] != '/') throw build_error("Path must start with '/' when host is not empty");
      append_escaped(out, c.path, path_escape_mask);
    }
  } else {
    if (!c.user_info.empty()) throw build_error("User info defined, but host is empty");
    if (!c.port.empty()) throw build_error("Port defined, but host is empty");
    if (!c.path.empty()) {
      // A ':' in the first segment would read back as the end of a scheme.
      if (c.path.substr(0, c.path.find('/')).find(':') != std::string::npos)
        throw build_error("The first segment of the relative path can't contain ':'");
      append_escaped(out, c.path, path_escape_mask);
    }
  }
  for (size_t i = 0; i < c.query.size(); ++i) {
    const auto& [key, value] = c.query[i];
    if (key.empty())
      throw build_error(i == 0 ? "First query entry has no key" : "A query entry has no key");
    out += i == 0 ? '?' : '&';
    // Key a b with value x=y&z is written a+b=x=y%26z, because '=' is escaped only in keys. An
    // empty value writes the key alone.
    append_query_text(out, key, true);
    if (!value.empty()) {
      out += '=';
      append_query_text(out, value, false);
    }
  }
  if (!c.fragment.empty()) {
    out += '#';
    append_escaped(out, c.fragment, query_escape_mask);
  }
  return out;
}

void parser::build() {
  ensure_parsed();
  // A held text that does not parse stays as it is: composing from the components it never
  // produced would replace it by an unrelated text and make the failure disappear.
  if (!parsed_) return;
  try {
    uri_ = compose();
  } catch (const build_error&) {
    uri_.clear();
  }
  empty_ = false;
}

// When empty_ is set, the held text is returned untouched. Otherwise it is composed again on every
// call, and a text that did not parse reads back as an empty string.
const std::string& parser::uri() {
  if (empty_) return uri_;
  build();
  return parsed_ ? uri_ : no_text;
}

// Marks a change only when the value differs, so setting the same text again leaves empty_ as it
// was.
parser& parser::store(std::string& component, std::string_view value) {
  if (value != component) {
    component = value;
    empty_ = false;
  }
  return *this;
}

parser& parser::set_scheme(std::string_view text) {
  if (!is_valid_scheme(text)) refuse("Invalid scheme", text);
  ensure_parsed();
  std::string scheme = lower_ascii(text);
  if (scheme != parts_.scheme) {
    // Port 443 is cleared when the scheme becomes https, which matches what set_port does when the
    // scheme is set first.
    if (is_default_port(scheme, parts_.port)) parts_.port.clear();
    parts_.scheme = std::move(scheme);
    empty_ = false;
  }
  return *this;
}

parser& parser::set_user_info(std::string_view text) {
  if (text.size() > max_user_info_length) refuse("User info is longer than 256 characters", text);
  ensure_parsed();
  return store(parts_.user_info, text);
}

parser& parser::set_host(std::string_view text, uint8_t hint) {
  if (text.size() > max_host_length) refuse("Host is longer than 253 characters", text);
  std::string host;
  int8_t version = -1;
  uint8_t address[16];
  if (text.empty()) {
    version = -1;
  } else if (text.size() >= 7 && text.find_first_not_of("0123456789.") == std::string_view::npos) {
    if (!is_dotted_quad(text)) refuse("Invalid IPv4 address", text);
    host = text;
    version = 4;
  } else if (hint != 0 && hint != 4 && hint != 6) {
    // The version is written back as one hexadecimal digit, so only 1 to 15 can round-trip.
    if (hint > 15 || text.size() < 2 || !all_ipv6_literal_chars(text))
      refuse("Invalid IPvFuture address", text);
    host = text;
    version = static_cast<int8_t>(hint);
  } else if (text.size() >= 2 && all_ipv6_literal_chars(text)) {
    std::string_view tail;
    if (text.size() > max_ipv6_text_length || !parse_ipv6(text, address, &tail))
      refuse("Invalid IPv6 address", text);
    // Stored in canonical form, so 2001:DB8:0:0:0:0:0:1 is kept as 2001:db8::1 and two spellings
    // of one address compare equal below.
    host = format_ipv6(address, tail);
    version = 6;
  } else {
    if (!url_all_in(text, url_plain)) refuse("Invalid host", text);
    host = keep_host_case_ ? std::string(text) : lower_ascii(text);
    version = 0;
  }
  // Parsing comes after validation, so a refused host leaves the components untouched.
  ensure_parsed();
  if (host != parts_.host || version != parts_.ip_version) {
    parts_.host = std::move(host);
    parts_.ip_version = version;
    empty_ = false;
  }
  return *this;
}

// inet_ntop reads the four bytes in memory order, so the address is taken in network byte order.
// Its text is at least 7 characters long and takes the IPv4 branch.
parser& parser::set_host_address(uint32_t address) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, text, sizeof text);
  return set_host(text, 4);
}

parser& parser::set_port(std::string_view text) {
  if (!text.empty() && !is_valid_port(text)) refuse("Invalid port", text);
  ensure_parsed();
  // A port that is the current scheme's default is stored empty, so setting 80 under http clears
  // the port.
  return store(parts_.port, is_default_port(parts_.scheme, text) ? std::string_view{} : text);
}

parser& parser::set_path(std::string_view text) {
  if (text.size() > max_path_length) refuse("Path is longer than 8000 characters", text);
  ensure_parsed();
  // The limit applies to the text as given, and the path is stored normalised: /a/./b/../c is kept
  // as /a/c.
  return store(parts_.path, remove_dot_segments(text));
}

parser& parser::set_fragment(std::string_view text) {
  if (text.size() > max_fragment_length) refuse("Fragment is longer than 256 characters", text);
  ensure_parsed();
  return store(parts_.fragment, text);
}

// Marked changed unconditionally, because the caller can edit the list through the returned
// reference.
parser::query_list& parser::query_mutable() {
  ensure_parsed();
  empty_ = false;
  return parts_.query;
}

const parser::query_pair& parser::query_at(size_t index) {
  ensure_parsed();
  if (index >= parts_.query.size())
    throw std::out_of_range(concat("Invalid parser query index (", std::to_string(index), ")"));
  return parts_.query[index];
}

parser::query_pair& parser::query_at_mutable(size_t index) {
  // Called for its ensure_parsed and bounds check; an index past the end throws out_of_range
  // before anything is marked.
  query_at(index);
  empty_ = false;
  return parts_.query[index];
}

parser& parser::add_query_key(std::string key) {
  return add_query(std::move(key), {});
}

parser& parser::add_query(std::string key, std::string value) {
  return add_query_pair({std::move(key), std::move(value)});
}

parser& parser::add_query_pair(query_pair pair) {
  ensure_parsed();
  parts_.query.push_back(std::move(pair));
  empty_ = false;
  return *this;
}

parser& parser::set_query(const query_list& pairs) {
  ensure_parsed();
  if (pairs != parts_.query) {
    parts_.query = pairs;
    empty_ = false;
  }
  return *this;
}

parser& parser::clear_query() {
  ensure_parsed();
  parts_.query.clear();
  empty_ = false;
  return *this;
}

std::ostream& parser::to_debug_string(std::ostream& out) {
  ensure_parsed();
  if (!empty_) build();
  const components& c = parts_;
  out << "parser:{parser(" << uri_ << ")";
  if (!c.scheme.empty()) out << " scheme(" << c.scheme << ")";
  if (!c.user_info.empty()) out << " user_info(" << c.user_info << ")";
  // -1 is what set_host stores for an empty host.
  if (c.ip_version != -1) out << " host(" << c.host << ") IPv(" << int(c.ip_version) << ")";
  if (!c.port.empty()) out << " port(" << c.port << ")";
  if (!c.path.empty()) out << " path(" << c.path << ")";
  if (!c.query.empty()) {
    out << " query(";
    for (size_t i = 0; i < c.query.size(); ++i) {
      out << (i ? " " : "") << "<key(" << c.query[i].first << ") val(" << c.query[i].second << ")>";
    }
    out << ")";
  }
  if (!c.fragment.empty()) out << "fragment(" << c.fragment << ") ";
  return out << "}";
}

}  // namespace Processing::ZAV::Plugins::Lib::URL
