// One URI held both as text and as its components (RFC 3986 generic syntax, with the query split
// into key/value pairs). Either side can be the source: a parser created from a text parses it on
// first use; a parser whose components are set composes its text when read.
//
// A parser is used by one thread at a time: even reading a component may parse and records the
// outcome in error().
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Processing::ZAV::Plugins::Lib::URL {

class parser {
 public:
  class parse_error : public std::invalid_argument {
   public:
    using std::invalid_argument::invalid_argument;
  };
  class build_error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  using query_pair = std::pair<std::string, std::string>;
  using query_list = std::vector<query_pair>;

  // Holds no URI; the start for composing one from components.
  parser();
  // Holds `text`, parsed on first use.
  explicit parser(std::string text);

  // Copies and moves take the URI and its components but neither error() nor keep_host_case():
  // a new parser starts without them and an assigned-to parser keeps its own.
  parser(const parser& other);
  parser(parser&& other) noexcept;
  parser& operator=(const parser& other);
  parser& operator=(parser&& other) noexcept;

  // Replaces the held text; the components are parsed from it on next use.
  void set_uri(std::string text);

  // Parses the held text into the components. Throws parse_error and then changes nothing.
  void parse();

  // Every operation below parses first when the components are not current. A parse failure does
  // not throw from them: its message goes to error() and the operation works on the components
  // as they stand. When the components are current, error() is cleared.
  bool valid();
  const std::string& scheme();
  const std::string& user_info();
  const std::string& host();
  const std::string& port();
  const std::string& path();
  const query_list& query();
  const std::string& fragment();
  // -1 no authority, 0 registered name or empty host, 4 IPv4, 6 IPv6, other values the version
  // of an IPvFuture literal.
  int8_t ip_version();

  // Message of the last parse failure met by the operations above; empty when none.
  const std::string& error() const { return error_; }
  bool is_parsed() const { return parsed_; }
  bool is_empty() const { return empty_; }

  // A registered-name host keeps its letter case when set (default: lower-cased).
  bool keep_host_case() const { return keep_host_case_; }
  void set_keep_host_case(bool keep) { keep_host_case_ = keep; }

  // Composes the text from the components. Never throws: components that cannot be written
  // give the empty text, and so does a held text that does not parse (which is kept, so that
  // valid() and error() go on reporting it).
  void build();
  // The text, composed from the components unless the parser holds no URI.
  const std::string& uri();

  // Setters check their argument first and throw parse_error for one they refuse (nothing
  // changes); they store components unescaped. They return the parser so that calls chain.
  parser& set_scheme(std::string_view text);
  parser& set_user_info(std::string_view text);
  // `hint` 0, 4 or 6 lets the text decide the kind of host; 1 to 15 otherwise marks an IPvFuture
  // literal of that version.
  parser& set_host(std::string_view text, uint8_t hint = 0);
  // An IPv4 address in network byte order.
  parser& set_host_address(uint32_t address);
  parser& set_port(std::string_view text);
  parser& set_path(std::string_view text);
  parser& set_fragment(std::string_view text);

  query_list& query_mutable();
  // Throws std::out_of_range for an index at or beyond the count.
  const query_pair& query_at(size_t index);
  query_pair& query_at_mutable(size_t index);
  parser& add_query_key(std::string key);
  parser& add_query(std::string key, std::string value);
  parser& add_query_pair(query_pair pair);
  parser& set_query(const query_list& pairs);
  parser& clear_query();

  // A one-line description of the URI and its components, for logs.
  std::ostream& to_debug_string(std::ostream& out);

 private:
  struct components {
    std::string scheme;
    std::string user_info;
    std::string host;
    std::string port;
    std::string path;
    query_list query;
    std::string fragment;
    int8_t ip_version = -1;
  };

  void ensure_parsed();
  components parse_text(const std::string& text) const;
  void take_over(const parser& other);
  void take_over(parser&& other);
  std::string compose() const;
  // Replaces a component when the value differs; a change means the parser holds a URI.
  parser& store(std::string& component, std::string_view value);

  std::string error_;
  components parts_;
  std::string uri_;
  bool parsed_ = true;
  bool empty_ = true;
  bool keep_host_case_ = false;
};

}  // namespace Processing::ZAV::Plugins::Lib::URL
