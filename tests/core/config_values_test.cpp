/*
 * Tests the free helpers that split list text and split on one character, normalise discovery
 * addresses, check log level names, build the machine name and answer the RUDP probe. Most tests
 * are case tables.
 */
#include "core/config_values.h"

#include <gtest/gtest.h>

#include "core/config_validators.h"
#include "core/platform.h"
#include "support/fake_config_sources.h"

namespace {

namespace Config = Processing::ZAV::Config;
using strings = std::vector<std::string>;

// Commas separate items; leading whitespace is trimmed but trailing kept, and empty items are
// dropped. Double quotes group text containing commas, and an unclosed quote runs to the end. A
// quote inside an item is literal, but a closing quote ends the item, so "a"b,c gives a, b, c.
TEST(config_values, split_list) {
  const struct {
    const char* text;
    strings expected;
  } cases[] = {
      {"", {}},
      {"\"\"", {}},
      {" , ,, ", {}},
      {"a, b ,\"c,d\"", {"a", "b ", "c,d"}},
      {"  a  b  ", {"a  b  "}},
      {"a\"b,c", {"a\"b", "c"}},
      {"\"open, quote", {"open, quote"}},
      {"\"\",x", {"x"}},
      {"\"a\"b,c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, Config::split_list_cstr(c.text)) << c.text;
    EXPECT_EQ(c.expected, Config::split_list_string(c.text)) << c.text;
  }
  // The second argument caps the count: "a,b" with 1 keeps only "a".
  EXPECT_EQ(strings({"a"}), Config::split_list("a,b", 1));
  EXPECT_EQ(strings(), Config::split_list_cstr(nullptr));
}

// Unlike split_list, empty items and whitespace are kept; empty input gives nothing while ","
// gives two empty items.
TEST(config_values, split_on_char) {
  const struct {
    const char* text;
    strings expected;
  } cases[] = {
      {"", {}},        {"a,,b", {"a", "", "b"}},  {"a,", {"a", ""}},
      {",", {"", ""}}, {" a , b", {" a ", " b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, Config::split_on_char(c.text, ',')) << c.text;
}

// Hosts the resolver cannot map are dropped. A port outside 1 to 65535 or without digits drops the
// port but keeps the host. Spaces before the digits are skipped and trailing text ignored.
TEST(config_values, discovery_normalisation) {
  const auto resolve = [](const std::string& host) {
    return host == "server.studio" ? std::string("10.1.2.3") : std::string();
  };
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"10.0.0.5:5959, 10.0.0.6:abc, :80", "10.0.0.5:5959,10.0.0.6"},
      {"server.studio:5960,unknown.studio:5959", "10.1.2.3:5960"},
      {"10.0.0.1:0,10.0.0.2:65536,10.0.0.3:65535,10.0.0.4:-1",
       "10.0.0.1,10.0.0.2,10.0.0.3:65535,10.0.0.4"},
      {"10.0.0.1: 80x", "10.0.0.1:80"},
      {"\"10.0.0.1:1\",,", "10.0.0.1:1"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, Config::normalise_discovery_text(c.text, resolve)) << c.text;

  std::string value = "localhost:5959, 10.0.0.9";
  // The in-place form edits the value with the real resolver, turning localhost into 127.0.0.1.
  EXPECT_TRUE(Config::normalise_discovery_list(value, nullptr));
  EXPECT_EQ("127.0.0.1:5959,10.0.0.9", value);
}

TEST(config_values, log_level_names) {
  Config::config_object_list list;
  for (const char* level : {"trace", "debug", "info", "warning", "error", "critical"}) {
    std::string value = level;
    EXPECT_TRUE(Config::validate_log_level(value, nullptr)) << level;
    EXPECT_FALSE(Config::validate_log_level(value, &list)) << level;
  }
  // Case and surrounding spaces are not forgiven, and "off" is not a level.
  for (const char* level : {"off", "print", "Info", "DEBUG", "", " info"}) {
    std::string value = level;
    EXPECT_FALSE(Config::validate_log_level(value, nullptr)) << level;
  }
}

// The configured name is trimmed, upper-cased in ASCII only, so the bytes of Ü pass unchanged, and
// loses its parentheses. With nothing configured, the host name gets the same treatment.
TEST(config_values, machine_name) {
  const struct {
    const char* configured;
    std::string expected;
  } cases[] = {
      {"  studio 1  ", "STUDIO 1"},
      {"cam(2)", "CAM2"},
      {"Übertragung-a",
       "\xC3\x9C"
       "BERTRAGUNG-A"},
  };
  for (const auto& c : cases) {
    zav::test::fake_config_sources sources{.variables = {{"zav.machinename", c.configured}}};
    EXPECT_EQ(c.expected, Config::machine_name(sources.load().get())) << c.configured;
  }
  std::string host = host_name_upper();
  std::erase_if(host, [](char c) { return c == '(' || c == ')'; });
  EXPECT_EQ(host, Config::machine_name(zav::test::fake_config_sources{}.load().get()));
}

// Any key other than the two RUDP keys, even an empty one, answers true without probing.
TEST(config_values, rudp_probe_only_for_rudp_keys) {
  EXPECT_TRUE(Config::rudp_supported("zav.tcp.send.enable"));
  EXPECT_TRUE(Config::rudp_supported(""));
  // The answer for the two keys depends on the kernel; it must be the same for both.
  EXPECT_EQ(Config::rudp_supported("zav.rudp.send.enable"),
            Config::rudp_supported("zav.rudp.recv.enable"));
}

}  // namespace
