/*
 * Tests the URL parser in both directions. Text from the constructor or set_uri is parsed lazily
 * on the first read into scheme, user info, host with its IP version, port, normalised path,
 * decoded query pairs and fragment, while setters and query editors change components that uri()
 * composes back into escaped text. A failed parse is recorded in error() instead of being thrown
 * on reads, though parse() throws parse_error, and setters throw on bad arguments without changing
 * anything. Table rows pin exact components and messages, and two seeded random runs check that
 * composed text parses back to the same components.
 */
#include "core/url_parser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Processing::ZAV::Plugins::Lib::URL::parser;
using pairs = parser::query_list;

// ip_version is -1 without an authority, 0 for a registered name or an empty host after '//', 4 or
// 6 for IP literals, and the version digit for other IPvFuture literals.
struct parsed_row {
  std::string text;
  std::string scheme, user_info, host;
  int ip_version;
  std::string port, path;
  pairs query;
  std::string fragment;
};

// Every component is compared for each row, so a row also states which components must stay empty;
// valid() runs first and triggers the parse, and any error is printed beside the text.
void expect_components(parser& p, const parsed_row& r) {
  EXPECT_TRUE(p.valid()) << r.text << ": " << p.error();
  EXPECT_EQ(r.scheme, p.scheme()) << r.text;
  EXPECT_EQ(r.user_info, p.user_info()) << r.text;
  EXPECT_EQ(r.host, p.host()) << r.text;
  EXPECT_EQ(r.ip_version, p.ip_version()) << r.text;
  EXPECT_EQ(r.port, p.port()) << r.text;
  EXPECT_EQ(r.path, p.path()) << r.text;
  EXPECT_EQ(r.query, p.query()) << r.text;
  EXPECT_EQ(r.fragment, p.fragment()) << r.text;
}

TEST(url_parser, parses_components) {
  const parsed_row rows[] = {
      {"", "", "", "", -1, "", "", {}, ""},
      {"zav://Example.COM:5960/a/./b/../d?x=1&y=a+b#f",
       "zav",
       "",
       "example.com",
       0,
       "5960",
       "/a/d",
       {{"x", "1"}, {"y", "a b"}},
       "f"},
      {"host:80", "host", "", "", -1, "", "80", {}, ""},
      {"//h/p", "", "", "h", 0, "", "/p", {}, ""},
      {"a/b:x", "", "", "", -1, "", "a/b:x", {}, ""},
      {"?q", "", "", "", -1, "", "", {{"q", ""}}, ""},
      {"zav://", "zav", "", "", 0, "", "", {}, ""},
      {"zav:", "zav", "", "", -1, "", "", {}, ""},
      {"HTTP+x.y-z:rest", "http+x.y-z", "", "", -1, "", "rest", {}, ""},
      {"s://u:p@h", "s", "u:p", "h", 0, "", "", {}, ""},
      {"s://@h", "s", "", "h", 0, "", "", {}, ""},
      {"s://u%40x@h", "s", "u@x", "h", 0, "", "", {}, ""},
      {"s://h_x.y~", "s", "", "h_x.y~", 0, "", "", {}, ""},
      {"s://[::1]:80/x", "s", "", "::1", 6, "80", "/x", {}, ""},
      {"s://[::1]x/p", "s", "", "::1", 6, "", "/p", {}, ""},
      {"s://[vA.a:b]", "s", "", "a:b", 10, "", "", {}, ""},
      {"s://[vA.]", "s", "", "", 10, "", "", {}, ""},
      {"s://[v0.AB]", "s", "", "ab", 0, "", "", {}, ""},
      {"s://[v6.::2]", "s", "", "::2", 6, "", "", {}, ""},
      {"s://999.999.999.999", "s", "", "999.999.999.999", 4, "", "", {}, ""},
      {"s://1.2.3", "s", "", "1.2.3", 0, "", "", {}, ""},
      {"s://10.0.0.1:7", "s", "", "10.0.0.1", 4, "7", "", {}, ""},
      {"s://:5", "s", "", "", 0, "5", "", {}, ""},
      {"s://h:0", "s", "", "h", 0, "0", "", {}, ""},
      {"s://h:65535", "s", "", "h", 0, "65535", "", {}, ""},
      {"s://h/a%2Fb", "s", "", "h", 0, "", "/a/b", {}, ""},
      {"s://h/%7e", "s", "", "h", 0, "", "/~", {}, ""},
      {"s://h/%25", "s", "", "h", 0, "", "/%", {}, ""},
      {"/a/b/.", "", "", "", -1, "", "/a/b/", {}, ""},
      {"/a/b/..", "", "", "", -1, "", "/a", {}, ""},
      {"/..", "", "", "", -1, "", "/", {}, ""},
      {"a//b", "", "", "", -1, "", "a/b", {}, ""},
      {".", "", "", "", -1, "", "", {}, ""},
      {"/a/../../b/./c/", "", "", "", -1, "", "/b/c/", {}, ""},
      {"?a=b=d", "", "", "", -1, "", "", {{"a", "b=d"}}, ""},
      {"?a;b", "", "", "", -1, "", "", {{"a", ""}, {"b", ""}}, ""},
      {"?a=1&", "", "", "", -1, "", "", {{"a", "1"}, {"", ""}}, ""},
      {"?a=1&&b=2", "", "", "", -1, "", "", {{"a", "1"}, {"", ""}, {"b", "2"}}, ""},
      {"?", "", "", "", -1, "", "", {}, ""},
      {"?k=%2B+%20", "", "", "", -1, "", "", {{"k", "+  "}}, ""},
      {"#", "", "", "", -1, "", "", {}, ""},
      {"#a?b/c", "", "", "", -1, "", "", {}, "a?b/c"},
      {"s:/p#x%23y", "s", "", "", -1, "", "/p", {}, "x#y"},
  };
  // In the query '+' decodes to a space and ';' separates like '&', the first '=' splits key from
  // value, an empty entry between separators is kept as an empty pair, and a lone '?' gives none.
  // Decoded %2F in a path becomes a plain '/'.
  for (const auto& r : rows) {
    // Each parser starts unparsed; the first read inside expect_components parses it.
    parser p(r.text);
    expect_components(p, r);
  }
}

TEST(url_parser, accepts_exactly_8000_bytes) {
  parser ok("/" + std::string(7999, 'a'));
  EXPECT_TRUE(ok.valid());
  EXPECT_EQ(7999u + 1, ok.path().size());
  // The limit covers the whole text: '/' plus 7999 bytes is exactly 8000 and passes, one byte more
  // fails.
  parser too_long("/" + std::string(8000, 'a'));
  EXPECT_FALSE(too_long.valid());
  EXPECT_EQ("URI is longer than 8000 characters", too_long.error());
}

TEST(url_parser, refuses_malformed_text_with_exact_messages) {
  const std::pair<std::string, std::string> rows[] = {
      {"127.0.0.1:80", "Scheme in '127.0.0.1:80' is invalid"},
      {":x", "Scheme in ':x' is invalid"},
      {"s_x:y", "Scheme in 's_x:y' is invalid"},
      {"s://a b@h", "User info in 's://a b@h' is invalid"},
      {"s://a@b@d", "Host address in 's://a@b@d' is invalid"},
      {"s://[::1", "Missing ] in 's://[::1'"},
      {"s://[::1/]", "Missing ] in 's://[::1/]'"},
      {"s://[vAB.x]", "Host address in 's://[vAB.x]' is invalid"},
      {"s://[v.x]", "Host address in 's://[v.x]' is invalid"},
      {"s://[v1.a/b]", "Missing ] in 's://[v1.a/b]'"},
      {"s://[v1.a b]", "Host address in 's://[v1.a b]' is invalid"},
      {"s://[v6.xy]", "IPv6 [xy] is invalid"},
      {"s://[:]", "Host address in 's://[:]' is invalid"},
      {"s://[::g]", "Host address in 's://[::g]' is invalid"},
      {"s://[" + std::string(255, '1') + "]",
       "Host address in 's://[" + std::string(255, '1') + "]' is invalid"},
      {"s://[1:2:3:4:5:6:7:8:9]", "IPv6 [1:2:3:4:5:6:7:8:9] is invalid"},
      {"s://[12345::]", "IPv6 [12345::] is invalid"},
      {"s://[1::2::3]", "IPv6 [1::2::3] is invalid"},
      {"s://[1.2.3.4]", "IPv6 [1.2.3.4] is invalid"},
      {"s://[::1.2.3]", "IPv6 [::1.2.3] is invalid"},
      {"s://[1:2:3:4:5:6::1.2.3.4]", "IPv6 [1:2:3:4:5:6::1.2.3.4] is invalid"},
      {"s://h{x", "Host address in 's://h{x' is invalid"},
      {"s://h:", "Port '' in 's://h:' is invalid"},
      {"s://h:08", "Port '08' in 's://h:08' is invalid"},
      {"s://h:65536", "Port '65536' in 's://h:65536' is invalid"},
      {"s://h:123456789012", "Port '123456789012' in 's://h:123456789012' is invalid"},
      {"s://h:8a", "Port '8a' in 's://h:8a' is invalid"},
      {"s://[::1]:", "Port '' in 's://[::1]:' is invalid"},
      {"s://h/a b", "Path '/a b' in 's://h/a b' is invalid"},
      {"s://h/a?k y=1", "Query key 'k y' in 's://h/a?k y=1' is invalid"},
      {"s://h/a?k=a b", "Query value 'a b' in 's://h/a?k=a b' is invalid"},
      {"s://h/a#x y", "Fragment 'x y' in 's://h/a#x y' is invalid"},
      {"s://h/a#x#y", "Fragment 'x#y' in 's://h/a#x#y' is invalid"},
      {"s://h/a%", "Invalid percent encoding"},
      {"s://h/a%2", "Invalid percent encoding"},
      {"s://h/%zz", "Invalid percent encoding"},
      {"s://h/%2z", "Invalid percent encoding"},
      {"?k=%G0", "Invalid percent encoding"},
      {"s://h%41", "Host address in 's://h%41' is invalid"},
      // The first failing check in text order decides.
      {"s://h:x/a b", "Port 'x' in 's://h:x/a b' is invalid"},
      {"s://h/%zz?a b", "Invalid percent encoding"},
      {"s://h/%zz#a b", "Fragment 'a b' in 's://h/%zz#a b' is invalid"},
  };
  // Each failing text also makes parse() throw parse_error, while valid() and error() only record
  // the failure.
  for (const auto& [text, message] : rows) {
    parser p(text);
    EXPECT_FALSE(p.valid()) << text;
    EXPECT_EQ(message, p.error()) << text;
    EXPECT_THROW(p.parse(), parser::parse_error) << text;
  }
}

TEST(url_parser, lazy_parse_records_failures_and_keeps_previous_components) {
  parser p("s://h/p");
  // Construction only stores the text; the first component read parses it.
  EXPECT_FALSE(p.is_parsed());
  EXPECT_FALSE(p.is_empty());
  EXPECT_EQ("h", p.host());
  EXPECT_TRUE(p.is_parsed());

  // set_uri marks the parser unparsed, and the next read fails on port 99999 while keeping the
  // components from the earlier parse.
  p.set_uri("s://h:99999/q");
  EXPECT_EQ("/p", p.path()) << "a failed parse leaves the components as they were";
  EXPECT_EQ("Port '99999' in 's://h:99999/q' is invalid", p.error());
  EXPECT_FALSE(p.is_parsed());
  EXPECT_FALSE(p.valid()) << "every later read parses again";

  // Reading the text of an unparsable parser neither loses the text nor hides the failure.
  EXPECT_EQ("", p.uri());
  EXPECT_FALSE(p.valid());
  EXPECT_EQ("Port '99999' in 's://h:99999/q' is invalid", p.error());

  // A successful parse clears the recorded error.
  p.set_uri("s://h:9/q");
  EXPECT_EQ("9", p.port());
  EXPECT_EQ("", p.error());

  parser empty_text{std::string()};
  // is_empty() is false while any text, even an empty one, waits to be parsed, and true once the
  // parse finds no components.
  EXPECT_FALSE(empty_text.is_empty());
  EXPECT_TRUE(empty_text.valid());
  EXPECT_TRUE(empty_text.is_empty());
  EXPECT_EQ(-1, empty_text.ip_version());
}

TEST(url_parser, direct_parse_replaces_components_set_since) {
  parser p("s://h/p");
  EXPECT_EQ("h", p.host());
  p.set_host("other");
  // parse() reparses the stored text, replacing the host set since the last parse.
  p.parse();
  EXPECT_EQ("h", p.host());
}

TEST(url_parser, keep_host_case_keeps_registered_names) {
  parser p("s://Host");
  p.set_keep_host_case(true);
  EXPECT_EQ("Host", p.host());
  parser ipv6("s://[ABCD::1]");
  ipv6.set_keep_host_case(true);
  // Only registered names keep their case; an IPv6 literal is lower-cased anyway.
  EXPECT_EQ("abcd::1", ipv6.host());
}

TEST(url_parser, copies_and_moves_take_the_uri_but_not_error_or_host_case) {
  parser source("s://h/p?k=v");
  source.set_keep_host_case(true);
  EXPECT_EQ("/p", source.path());
  source.set_path("/changed");

  parser copy(source);
  EXPECT_FALSE(copy.keep_host_case());
  // The copy composes the edited path, so it takes the current components rather than only the
  // original text, but starts with keep_host_case false.
  EXPECT_EQ("s://h/changed?k=v", copy.uri());

  parser bad("s://h:x");
  EXPECT_FALSE(bad.valid());
  parser bad_copy(bad);
  EXPECT_EQ("", bad_copy.error()) << "a copy starts without an error";
  // The copy holds the same bad text, so reading it fails again.
  EXPECT_FALSE(bad_copy.valid());

  // An assigned-to parser keeps its own error and host-case flag, and drops its old components.
  parser target("s://old/x");
  target.set_keep_host_case(true);
  EXPECT_EQ("old", target.host());
  target = bad;
  EXPECT_TRUE(target.keep_host_case());
  EXPECT_FALSE(target.valid());
  // host() is empty rather than "old": the failed parse after assignment has no earlier components
  // to keep.
  EXPECT_EQ("", target.host());

  parser moved(std::move(copy));
  EXPECT_EQ("s://h/changed?k=v", moved.uri());
  parser assigned;
  assigned = std::move(moved);
  // A moved-to parser composes the same text and yields the same components.
  EXPECT_EQ("/changed", assigned.path());
}

TEST(url_parser, builds_normalised_text) {
  // uri() lower-cases scheme and host, drops an empty authority, drops 80 for http and 443 for
  // https only, shortens IPv6 groups, decodes escapes that are not needed, keeps '%25', and writes
  // ';' as '&'. An empty result means the components cannot be written: an empty query key, ':' in
  // a relative first segment, or user info or port without a host.
  const std::pair<std::string, std::string> rows[] = {
      {"S://Host:80/./a", "s://host:80/a"},
      {"zav://", "zav:"},
      {"file:///x", "file:/x"},
      {"http://h:80/p", "http://h/p"},
      {"https://h:443", "https://h"},
      {"http://h:443", "http://h:443"},
      {"s://[2001:DB8::0:1]:9", "s://[2001:db8::1]:9"},
      {"s://[vA.a:b]/x", "s://[va.a:b]/x"},
      {"s://u%3Ap%25@h", "s://u:p%25@h"},
      {"s://h?a=1&&b=2", ""},
      {"?=1", ""},
      {"s://h?a;b=c", "s://h?a&b=c"},
      {"s://h/p?k=v#f", "s://h/p?k=v#f"},
      {"zav-app:Studio%201", "zav-app:Studio%201"},
      {"./a:b", ""},
      {"s://u@", ""},
      {"s://:5", ""},
      {"", ""},
  };
  for (const auto& [text, built] : rows) {
    parser p(text);
    // Every row parses; only composing may yield empty text.
    EXPECT_TRUE(p.valid()) << text << ": " << p.error();
    EXPECT_EQ(built, p.uri()) << text;
  }
}

TEST(url_parser, build_refuses_components_that_cannot_be_written) {
  struct row {
    const char* what;
    std::function<void(parser&)> set;
    std::string message;
  };
  const row rows[] = {
      {"user info without host", [](parser& p) { p.set_user_info("u"); },
       "User info defined, but host is empty"},
      {"port without host", [](parser& p) { p.set_port("5"); }, "Port defined, but host is empty"},
      {"colon in first relative segment", [](parser& p) { p.set_scheme("s").set_path("a:b/c"); },
       "The first segment of the relative path can't contain ':'"},
      {"relative path under host", [](parser& p) { p.set_host("h").set_path("a"); },
       "Path must start with '/' when host is not empty"},
      {"first key empty", [](parser& p) { p.add_query("", "1"); }, "First query entry has no key"},
      {"later key empty", [](parser& p) { p.add_query("a", "1").add_query_key(""); },
       "A query entry has no key"},
  };
  for (const auto& r : rows) {
    parser p;
    r.set(p);
    // Neither result shows the builder's failure: uri() is empty and error() stays empty, as it
    // reports parse failures only.
    EXPECT_EQ("", p.uri()) << r.what;
    EXPECT_EQ("", p.error()) << r.what << ": build errors stay inside";
  }
  // The messages themselves, through the exception type the builder uses.
  static_assert(std::is_base_of_v<std::runtime_error, parser::build_error>);
  // Catching runtime_error catches build_error, and invalid_argument catches parse_error.
  static_assert(std::is_base_of_v<std::invalid_argument, parser::parse_error>);
}

TEST(url_parser, escapes_each_component_by_its_rules) {
  struct row {
    std::function<void(parser&)> set;
    std::string built;
  };
  // In the query a space becomes '+', '=' is escaped in a key but kept in a value, and '&', '+',
  // ';' and '#' are escaped; an empty value leaves a bare key. The path keeps sub-delimiters, '@'
  // and ':' but escapes space, '%', '?', '#' and high bytes in upper-case hex. The fragment keeps
  // '/' and '?', and user info escapes '@' and '/' but keeps ':'.
  const row rows[] = {
      {[](parser& p) { p.set_scheme("zav-app").set_path("Studio 1"); }, "zav-app:Studio%201"},
      {[](parser& p) { p.add_query("a b", "x=y&z"); }, "?a+b=x=y%26z"},
      {[](parser& p) { p.add_query("k=", "+"); }, "?k%3D=%2B"},
      {[](parser& p) { p.add_query("k;", "v;#"); }, "?k%3B=v%3B%23"},
      {[](parser& p) { p.add_query("k", ""); }, "?k"},
      {[](parser& p) { p.set_path("/a b/%"); }, "/a%20b/%25"},
      {[](parser& p) { p.set_path("/\xe9?#"); }, "/%E9%3F%23"},
      {[](parser& p) { p.set_path("/@:!$&'()*+,;=-._~"); }, "/@:!$&'()*+,;=-._~"},
      {[](parser& p) { p.set_fragment("a#b /?"); }, "#a%23b%20/?"},
      {[](parser& p) { p.set_host("h").set_user_info("a@b:c/"); }, "//a%40b:c%2F@h"},
  };
  for (const auto& r : rows) {
    parser p;
    r.set(p);
    EXPECT_EQ(r.built, p.uri());
  }
}

TEST(url_parser, setters_store_checked_values) {
  parser p;
  p.set_scheme("http");
  p.set_host("h");
  // A port equal to the scheme's default is stored as empty, as with 80 under http.
  p.set_port("80");
  EXPECT_EQ("", p.port());
  p.set_port("8080");
  EXPECT_EQ("8080", p.port());
  p.set_port("");
  EXPECT_EQ("", p.port());

  parser q("ftp://h:80/");
  // Switching the scheme lower-cases it and drops a port that becomes the default, here ftp's 80
  // under http; a later 443 under https is dropped as well.
  q.set_scheme("HTTP");
  EXPECT_EQ("http", q.scheme());
  EXPECT_EQ("", q.port());
  q.set_scheme("https").set_port("443");
  EXPECT_EQ("", q.port());

  struct host_row {
    std::string text;
    uint8_t hint;
    std::string host;
    int ip_version;
    std::string built;
  };
  // The second value hints the IP version: 0 lets the text decide, 6 keeps a mapped address as
  // IPv6, 4 on a name leaves it a name, and 12 makes an IPvFuture literal written as [vc.]; an
  // empty host gives -1 and no authority.
  const host_row hosts[] = {
      {"10.0.0.1", 0, "10.0.0.1", 4, "//10.0.0.1"},
      {"FE80::1", 0, "fe80::1", 6, "//[fe80::1]"},
      {"::ffff:1.2.3.4", 6, "::ffff:1.2.3.4", 6, "//[::ffff:1.2.3.4]"},
      {"Example.org", 0, "example.org", 0, "//example.org"},
      {"Example.org", 4, "example.org", 0, "//example.org"},
      {"abcd::", 12, "abcd::", 12, "//[vc.abcd::]"},
      {"x", 0, "x", 0, "//x"},
      {"", 0, "", -1, ""},
  };
  for (const auto& r : hosts) {
    parser h("s://old");
    h.set_host(r.text, r.hint);
    EXPECT_EQ(r.host, h.host()) << r.text;
    EXPECT_EQ(r.ip_version, h.ip_version()) << r.text;
    EXPECT_EQ("s:" + r.built, h.uri()) << r.text;
  }

  parser a;
  // set_host_address takes the address in network byte order, so the host-order value goes through
  // htonl.
  a.set_host_address(htonl(0xc0a80102));
  EXPECT_EQ("192.168.1.2", a.host());
  EXPECT_EQ(4, a.ip_version());

  parser path;
  // set_path removes dot segments and accepts exactly 8000 bytes; one more is refused below.
  path.set_path("/a/./b/../c");
  EXPECT_EQ("/a/c", path.path());
  path.set_path(std::string(8000, 'a'));
  EXPECT_EQ(8000u, path.path().size());
}

TEST(url_parser, setters_refuse_bad_arguments_and_change_nothing) {
  // Each length is one past its limit: 253 for a host, 256 for user info and fragment, 8000 for a
  // path.
  const std::string long_host(254, 'a'), long_info(257, 'u'), long_path(8001, 'p');
  struct row {
    std::function<void(parser&)> set;
    std::string message;
  };
  // set_host judges "cafe" and "1.2.3" as IPv6 and refuses them, unlike the parser, which reads
  // "1.2.3" as a name; a hint of 12 or 16 demands IPvFuture text.
  const row rows[] = {
      {[](parser& p) { p.set_scheme("1x"); }, "Invalid scheme '1x'"},
      {[](parser& p) { p.set_scheme(""); }, "Invalid scheme ''"},
      {[&](parser& p) { p.set_user_info(long_info); },
       "User info is longer than 256 characters '" + long_info + "'"},
      {[&](parser& p) { p.set_host(long_host); },
       "Host is longer than 253 characters '" + long_host + "'"},
      {[](parser& p) { p.set_host("256.1.1.1"); }, "Invalid IPv4 address '256.1.1.1'"},
      {[](parser& p) { p.set_host("1.2.3.04"); }, "Invalid IPv4 address '1.2.3.04'"},
      {[](parser& p) { p.set_host("1.2.3.4.5"); }, "Invalid IPv4 address '1.2.3.4.5'"},
      {[](parser& p) { p.set_host("cafe"); }, "Invalid IPv6 address 'cafe'"},
      {[](parser& p) { p.set_host("1.2.3"); }, "Invalid IPv6 address '1.2.3'"},
      {[](parser& p) { p.set_host("1:2:3:4:5:6:7:8:9"); },
       "Invalid IPv6 address '1:2:3:4:5:6:7:8:9'"},
      {[](parser& p) { p.set_host("0000:0000:0000:0000:0000:ffff:255.255.255.255"); },
       "Invalid IPv6 address '0000:0000:0000:0000:0000:ffff:255.255.255.255'"},
      {[](parser& p) { p.set_host("x", 12); }, "Invalid IPvFuture address 'x'"},
      {[](parser& p) { p.set_host("a:b", 16); }, "Invalid IPvFuture address 'a:b'"},
      {[](parser& p) { p.set_host("a b"); }, "Invalid host 'a b'"},
      {[](parser& p) { p.set_port("08"); }, "Invalid port '08'"},
      {[](parser& p) { p.set_port("65536"); }, "Invalid port '65536'"},
      {[&](parser& p) { p.set_path(long_path); },
       "Path is longer than 8000 characters '" + long_path + "'"},
      {[&](parser& p) { p.set_fragment(long_info); },
       "Fragment is longer than 256 characters '" + long_info + "'"},
  };
  for (const auto& r : rows) {
    parser p("s://h:1/p#f");
    try {
      r.set(p);
      ADD_FAILURE() << "accepted: " << r.message;
    } catch (const parser::parse_error& e) {
      EXPECT_EQ(r.message, e.what());
    }
    // The refused setter threw parse_error with its message and left the composed text as it was.
    EXPECT_EQ("s://h:1/p#f", p.uri()) << r.message;
  }
}

TEST(url_parser, edits_the_query) {
  parser p("s://h?a=1");
  EXPECT_EQ(1u, p.query().size());
  // The adders chain and append in order; a key without a value is written with no '='.
  p.add_query_key("k").add_query("x", "y").add_query_pair({"m", "n"});
  EXPECT_EQ("s://h?a=1&k&x=y&m=n", p.uri());

  // query_at_mutable edits the entry in place, and the composed text follows.
  p.query_at_mutable(0).second = "2";
  EXPECT_EQ("x", p.query_at(2).first);
  p.query_mutable().pop_back();
  EXPECT_EQ("s://h?a=2&k&x=y", p.uri());

  try {
    // After pop_back three entries remain, so index 3 is past the end and query_at throws
    // out_of_range naming it.
    p.query_at(3);
    ADD_FAILURE() << "index past the end accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("Invalid parser query index (3)", e.what());
  }
  EXPECT_THROW(p.query_at_mutable(3), std::out_of_range);

  p.clear_query();
  EXPECT_EQ("s://h", p.uri());

  // Setting an equal list leaves an empty parser empty; a different one does not.
  parser e;
  e.set_query({});
  EXPECT_TRUE(e.is_empty());
  e.set_query({{"a", ""}});
  EXPECT_FALSE(e.is_empty());
  EXPECT_EQ("?a", e.uri());

  // Escaped query text reads back as written.
  parser written;
  // Key and value hold every query separator plus '%' and '#', all escaped on output, so parsing
  // the text back yields the same pair.
  written.add_query("a b+c=&;", "x=y&z;+ %#");
  parser read(written.uri());
  EXPECT_EQ(written.query(), read.query());
}

TEST(url_parser, debug_form_lists_the_components) {
  // Empty components are left out, a parsed host prints with its IPv field, and each query pair
  // prints as <key() val()>.
  const std::pair<std::string, std::string> rows[] = {
      {"s://h/p?k=v#f",
       "parser:{parser(s://h/p?k=v#f) scheme(s) host(h) IPv(0) path(/p) query(<key(k) val(v)>)"
       "fragment(f) }"},
      {"s://u@[::1]:5?a&b=c",
       "parser:{parser(s://u@[::1]:5?a&b=c) scheme(s) user_info(u) host(::1) IPv(6) port(5) "
       "query(<key(a) val()> <key(b) val(c)>)}"},
      {"", "parser:{parser()}"},
  };
  for (const auto& [text, debug] : rows) {
    parser p(text);
    std::ostringstream out;
    p.to_debug_string(out);
    EXPECT_EQ(debug, out.str());
  }
}

// Random texts assembled from URL-shaped pieces and stray bytes: parsing never crashes, and a
// text that parses composes to one that parses back to the same components.
TEST(url_parser, random_texts_parse_and_round_trip) {
  // Fixed seeds make every run see the same texts, so a failure can be reproduced.
  std::mt19937 rng(11);
  const std::vector<std::string> schemes = {"", "s:", "zav:", "http:", "https:", "9x:", "a+b:"};
  const std::vector<std::string> authorities = {
      "",          "//",        "//h",        "//H.Ex",          "//u:p@h",
      "//@h",      "//%41@h",   "//[::1]",    "//[FE80::0:1]:9", "//[vA.x:y]",
      "//[v6.::]", "//[v0.AB]", "//[v4.1:2]", "//1.2.3.4",       "//1.2.3.4:80",
      "//h:443",   "//h:",      "//[::1",     "//h:65536",       "//a b"};
  const std::vector<std::string> paths = {"",        "/",      "/a",     "/a/../b", "a:b",
                                          "/%2Fx",   "/%zz",   "/a b",   "/./.",    "x/y",
                                          "/%41%42", "/a//b/", "/+&=;@:"};
  const std::vector<std::string> queries = {"",          "?",   "?a",    "?a=1&b", "?a=b=c;d",
                                            "?+%2B=%20", "?=1", "?a&&b", "?a=%",   "?k?=v/"};
  const std::vector<std::string> fragments = {"", "#", "#f", "#a%23b", "#a#b", "#?/"};
  const std::string noise = "%:/?#[]@ !+&=;.v0aZ";
  const auto any = [&](const std::vector<std::string>& v) {
    // Picks one element uniformly from the list.
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  std::uniform_int_distribution<int> coin(0, 4);
  std::uniform_int_distribution<size_t> where(0, 40), what(0, noise.size() - 1);

  int round_tripped = 0;
  for (int n = 0; n < 50000; ++n) {
    std::string text = any(schemes) + any(authorities) + any(paths) + any(queries) + any(fragments);
    // One text in five gets a noise character inserted at a position from 0 to 40, capped at the
    // text's end.
    if (coin(rng) == 0) text.insert(std::min(where(rng), text.size()), 1, noise[what(rng)]);
    parser p(text);
    // An invalid text must still carry a message.
    if (!p.valid()) {
      ASSERT_FALSE(p.error().empty()) << text;
      continue;
    }
    // IPvFuture literals of versions 0 and 4 are written without brackets; a tail holding ':'
    // then reads back as a port.
    if (text.find("[v0.") != std::string::npos || text.find("[v4.") != std::string::npos) continue;
    const std::string built = p.uri();
    if (built.empty()) continue;  // components that cannot be written (empty key, ...)
    parser q(built);
    ASSERT_TRUE(q.valid()) << text << " -> " << built << ": " << q.error();
    EXPECT_EQ(p.scheme(), q.scheme()) << text << " -> " << built;
    EXPECT_EQ(p.user_info(), q.user_info()) << text << " -> " << built;
    EXPECT_EQ(p.host(), q.host()) << text << " -> " << built;
    // An empty authority is not written (zav:// gives zav:), and neither is a default port.
    const int expected_version = p.host().empty() ? q.ip_version() : p.ip_version();
    EXPECT_EQ(expected_version, q.ip_version()) << text << " -> " << built;
    const bool default_port =
        (p.scheme() == "http" && p.port() == "80") || (p.scheme() == "https" && p.port() == "443");
    EXPECT_EQ(default_port ? "" : p.port(), q.port()) << text << " -> " << built;
    EXPECT_EQ(p.path(), q.path()) << text << " -> " << built;
    EXPECT_EQ(p.query(), q.query()) << text << " -> " << built;
    EXPECT_EQ(p.fragment(), q.fragment()) << text << " -> " << built;
    // Composing is stable: the text built from the reparsed components is the same string.
    EXPECT_EQ(built, q.uri()) << text;
    ++round_tripped;
  }
  // At least a tenth of the 50000 texts must complete the round trip, so the filters above cannot
  // skip them all.
  EXPECT_GT(round_tripped, 5000);
}

// Components set with arbitrary bytes are escaped on the way out and decoded on the way in.
TEST(url_parser, escaped_components_round_trip) {
  std::mt19937 rng(12);
  // Bytes start at 1, so no component holds a NUL, and each random text has 1 to 12 bytes.
  std::uniform_int_distribution<int> byte(1, 255), length(1, 12);
  const auto random_text = [&] {
    std::string t;
    for (int i = length(rng); i > 0; --i) t += static_cast<char>(byte(rng));
    return t;
  };
  for (int n = 0; n < 5000; ++n) {
    parser p;
    std::string path = "/";  // appended: g++ 12 at -O3 warns falsely about "/" + a temporary
    path += random_text();
    // The path begins with '/' because a host is set, and scheme and host stay fixed so only the
    // escaped components vary.
    p.set_scheme("s").set_host("h").set_user_info(random_text()).set_path(path);
    p.set_fragment(random_text()).add_query(random_text(), random_text());
    // Random bytes include every separator and high bytes, so each component's escaping must
    // decode back exactly.
    parser q(p.uri());
    ASSERT_TRUE(q.valid()) << p.uri() << ": " << q.error();
    EXPECT_EQ(p.user_info(), q.user_info());
    EXPECT_EQ(p.path(), q.path());
    EXPECT_EQ(p.query(), q.query());
    EXPECT_EQ(p.fragment(), q.fragment());
  }
}

}  // namespace
