/*
 * Tests how a root config_store finds its file and environment settings through
 * fake_config_sources, so no test touches the real process environment except the last.
 * candidate_paths builds an ordered list of file locations and load takes the first candidate that
 * exists, even if it then fails to parse. Loading flattens nested JSON objects into dotted keys
 * and checks each value against its key's type. Variables named like keys then override the file.
 * Each case writes its files into fresh scoped_temp_dir directories and reads the result back, so
 * many expectations are plain defaults such as "info" for zav.log.level or 1 for the multicast
 * TTL.
 */
#include "core/config_sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base64_text.h"
#include "core/config_store.h"
#include "core/config_values.h"
#include "support/fake_config_sources.h"
#include "support/test_env.h"

namespace {

using Processing::ZAV::Config::config_store;
using zav::test::fake_config_sources;
using zav::test::scoped_env;
using zav::test::scoped_temp_dir;

// Joined onto ZAV_CONFIG_DIR as is, and under a home directory after a ".zav/" subdirectory.
constexpr const char* file_name = "zav-config.v1.json";

// The "every source" case shows the order: ZAV_CONFIG_DIR, the effective user's home, the real
// user's home, then the SUDO_UID user's home. Duplicates are kept, runs of trailing slashes are
// collapsed, and an empty directory or home adds nothing. A SUDO_UID that is not all digits or
// does not fit is ignored rather than read as 0, so "abc" does not add /root. When real and
// effective users match, their home appears once. With secure set, only the effective user's home
// is tried, and ZAV_CONFIG_DIR and SUDO_UID are ignored.
TEST(config_sources, candidate_paths) {
  const struct {
    const char* name;
    fake_config_sources sources;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing", {}, {}},
      {"config dir with two trailing slashes",
       {.variables = {{"ZAV_CONFIG_DIR", "/etc/zav//"}}},
       {"/etc/zav/zav-config.v1.json"}},
      {"config dir set but empty", {.variables = {{"ZAV_CONFIG_DIR", ""}}}, {}},
      {"config dir /", {.variables = {{"ZAV_CONFIG_DIR", "/"}}}, {"/zav-config.v1.json"}},
      {"home /", {.homes = {{1000, "/"}}}, {"/.zav/zav-config.v1.json"}},
      {"every source, duplicates kept",
       {.variables = {{"ZAV_CONFIG_DIR", "/c"}, {"SUDO_UID", "1000"}},
        .homes = {{0, "/root/"}, {1000, "/home/u"}},
        .effective_uid = 0,
        .real_uid = 1000},
       {"/c/zav-config.v1.json", "/root/.zav/zav-config.v1.json", "/home/u/.zav/zav-config.v1.json",
        "/home/u/.zav/zav-config.v1.json"}},
      {"same real and effective user",
       {.variables = {{"SUDO_UID", "1001"}}, .homes = {{1000, "/home/u"}, {1001, "/home/s"}}},
       {"/home/u/.zav/zav-config.v1.json", "/home/s/.zav/zav-config.v1.json"}},
      {"SUDO_UID without digits or out of range",
       {.variables = {{"SUDO_UID", "abc"}}, .homes = {{1000, "/home/u"}, {0, "/root"}}},
       {"/home/u/.zav/zav-config.v1.json"}},
      {"SUDO_UID too large",
       {.variables = {{"SUDO_UID", "99999999999"}}, .homes = {{1000, "/home/u"}}},
       {"/home/u/.zav/zav-config.v1.json"}},
      {"user without home", {.homes = {{1000, ""}}}, {}},
      {"elevated rights: only the effective user's home",
       {.variables = {{"ZAV_CONFIG_DIR", "/c"}, {"SUDO_UID", "1001"}},
        .homes = {{0, "/root"}, {1000, "/home/u"}, {1001, "/home/s"}},
        .effective_uid = 0,
        .real_uid = 1000,
        .secure = true},
       {"/root/.zav/zav-config.v1.json"}},
  };
  // get() hands candidate_paths the fake view of variables and users, so each case is independent
  // of the machine running it.
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, config_store::candidate_paths(c.sources.get())) << c.name;
}

// The home file always says "error", so "error" appears only when the first candidate is absent.
// Every first file that exists but fails gives the default "info", not the home file's value: a
// failed file is not passed over for the next candidate.
TEST(config_sources, first_file_that_opens_wins) {
  const std::string good = R"({"zav.log.level": "debug"})";
  // Valid JSON padded with spaces to one byte past max_file_size, so only the size cap can reject
  // it.
  std::string oversized(config_store::max_file_size + 1, ' ');
  oversized.replace(0, good.size(), good);
  std::string deep_json;
  // 400000 unclosed brackets; loading must return, not crash, and fall back to the defaults.
  for (int i = 0; i < 200000; ++i) deep_json += "{\"a\":[";

  const struct {
    const char* name;
    std::optional<std::string> first;  // nullopt: no file
    const char* expected_level;
  } cases[] = {
      {"no first file", std::nullopt, "error"},         {"good first file", good, "debug"},
      {"syntax error", "{\"zav.log.level\": ", "info"}, {"empty file", "", "info"},
      {"trailing text", good + " {}", "info"},          {"root not an object", "[1, 2]", "info"},
      {"larger than the cap", oversized, "info"},       {"deeply nested", deep_json, "info"},
  };
  for (const auto& c : cases) {
    scoped_temp_dir first, home;
    // With no first file, ZAV_CONFIG_DIR still names an existing but empty directory, which is how
    // the home candidate is reached.
    if (c.first) first.write_file(file_name, *c.first);
    home.write_file(std::string(".zav/") + file_name, R"({"zav.log.level": "error"})");
    fake_config_sources sources{.variables = {{"ZAV_CONFIG_DIR", first.path()}},
                                .homes = {{1000, home.path()}}};
    EXPECT_EQ(c.expected_level, sources.load()->get_string("zav.log.level")) << c.name;
  }
}

// Both candidates exist under the file's name but cannot be read as a file; the home file holds
// "error", so a result of "info" shows each one was taken as the chosen candidate and the home
// file never read.
TEST(config_sources, unreadable_candidates) {
  scoped_temp_dir first, home;
  home.write_file(std::string(".zav/") + file_name, R"({"zav.log.level": "error"})");
  fake_config_sources sources{.variables = {{"ZAV_CONFIG_DIR", first.path()}},
                              .homes = {{1000, home.path()}}};

  // A directory under the file's name opens but gives nothing, like a file that does not parse.
  ASSERT_EQ(0, mkdir((first.path() + "/" + file_name).c_str(), 0700));
  EXPECT_EQ("info", sources.load()->get_string("zav.log.level"));
  ASSERT_EQ(0, rmdir((first.path() + "/" + file_name).c_str()));

  // A FIFO must not stall loading.
  ASSERT_EQ(0, mkfifo((first.path() + "/" + file_name).c_str(), 0600));
  EXPECT_EQ("info", sources.load()->get_string("zav.log.level"));
}

// Nested objects and dotted names join into one key, and key names are lower-cased but values are
// not, so "DEBUG" and "off" fail validation and leave "info". A value of the wrong JSON type keeps
// the default: the string "false" for a boolean, and 4.0, 3000000000 or "4" for the integer TTL.
// An array becomes comma-joined text with empty and non-string items dropped and an item holding a
// comma quoted. Later entries replace earlier ones in document order, flat or nested, but an empty
// string does not replace. Discovery entries with a bad port lose the port, and those without a
// host are dropped.
TEST(config_sources, flattening) {
  const struct {
    const char* json;
    const char* key;
    const char* expected;
  } cases[] = {
      {R"({"zav": {"tcp": {"send": {"enable": false}}}})", "zav.tcp.send.enable", "false"},
      {R"({"zav": {"tcp": {"send": {"enable": "false"}}}})", "zav.tcp.send.enable", "true"},
      {R"({"zav.tcp": {"send.enable": false}})", "zav.tcp.send.enable", "false"},
      {R"({"ZAV.Log.Level": "debug"})", "zav.log.level", "debug"},
      {R"({"zav.log.level": "DEBUG"})", "zav.log.level", "info"},
      {R"({"zav.log.level": "off"})", "zav.log.level", "info"},
      {R"({"zav.multicast.send.ttl": 4})", "zav.multicast.send.ttl", "4"},
      {R"({"zav.multicast.send.ttl": -4})", "zav.multicast.send.ttl", "-4"},
      {R"({"zav.multicast.send.ttl": 4.0})", "zav.multicast.send.ttl", "1"},
      {R"({"zav.multicast.send.ttl": 3000000000})", "zav.multicast.send.ttl", "1"},
      {R"({"zav.multicast.send.ttl": "4"})", "zav.multicast.send.ttl", "1"},
      {R"({"zav.log.dir": 4})", "zav.log.dir", ""},
      {R"({"zav.groups.send": ["a", "", "b,c", 5]})", "zav.groups.send", "a,\"b,c\""},
      {R"({"zav.groups.send": [""]})", "zav.groups.send", ""},
      {R"({"zav.groups.send": "x, y"})", "zav.groups.send", "x, y"},
      {R"({"zav.log.dir": ["a"]})", "zav.log.dir", ""},
      {R"({"zav.machinename": "  studio 1  "})", "zav.machinename", "studio 1"},
      {R"({"zav.machinename": "   "})", "zav.machinename", ""},
      {R"({"zav.log.dir": null, "zav.log.level": {}})", "zav.log.dir", ""},
      {R"({"zav.log.dir": "/a", "zav": {"log": {"dir": "/b"}}})", "zav.log.dir", "/b"},
      {R"({"zav": {"log": {"dir": "/b"}}, "zav.log.dir": "/a"})", "zav.log.dir", "/a"},
      {R"({"zav": {"log.dir": "/b", "log": {"dir": "/e"}}})", "zav.log.dir", "/e"},
      {R"({"zav.log.dir": "/a", "zav.log.dir": "/c"})", "zav.log.dir", "/c"},
      {R"({"zav.log.dir": "/a", "zav.log.dir": ""})", "zav.log.dir", "/a"},
      {R"({"zav.no.such.key": "x", "zav.log.dir": "/d"})", "zav.log.dir", "/d"},
      {R"({"zav.networks.discovery": "10.0.0.5:5959, 10.0.0.6:abc, :80"})",
       "zav.networks.discovery", "10.0.0.5:5959,10.0.0.6"},
      {R"({"zav.networks.apps": "text"})", "zav.networks.apps", ""},
  };
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    dir.write_file(file_name, c.json);
    fake_config_sources sources{.variables = {{"ZAV_CONFIG_DIR", dir.path()}}};
    // The JSON text labels each failure, since the same key recurs across cases.
    EXPECT_EQ(c.expected, sources.load()->get_string(c.key)) << c.json;
  }
}

// Nesting far deeper than any key: the file still loads (in time linear in its size, where every
// level once copied its whole key), the chain gives nothing and the keys beside it hold.
TEST(config_sources, deep_nesting_below_every_key) {
  // The chain builds the key "zav" followed by 200000 ".log" parts, which matches no known key and
  // is dropped.
  constexpr int depth = 200'000;
  // One key sits before the chain and one after its 200000 closing braces, proving parsing resumes
  // correctly on both sides.
  std::string json = R"({"zav.log.dir": "/a", "zav": )";
  for (int i = 0; i < depth; ++i) json += R"({"log": )";
  json += R"("x")";
  json.append(depth, '}');
  json += R"(, "zav.log.level": "debug"})";
  scoped_temp_dir dir;
  dir.write_file(file_name, json);
  fake_config_sources sources{.variables = {{"ZAV_CONFIG_DIR", dir.path()}}};
  const auto store = sources.load();
  EXPECT_EQ("/a", store->get_string("zav.log.dir"));
  EXPECT_EQ("debug", store->get_string("zav.log.level"));
}

// Each app's path and args are base64 in the file and decoded on load; key names are lower-cased
// and unknown or empty keys dropped. An entry is dropped when its name is empty or missing, its
// path is missing or names no existing file, or enable is false, as boolean or as the string
// "false". Only enable true is kept, as "true". Args that are not valid base64 are kept as
// written. Non-object items and objects without the needed keys are skipped, and a repeated "name"
// takes its last value.
TEST(config_sources, apps_list) {
  using Processing::ZAV::Config::config_object_list;
  scoped_temp_dir dir;
  // write_file returns the full path of the created file; that path must exist for an entry to
  // survive.
  const std::string tool = dir.write_file("tool", "");
  const auto base64 = [](const std::string& text) {
    return base64_encode_bytes(reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<int32_t>(text.size()));
  };
  // @MISSING@ encodes a path next to the tool that is never created.
  const std::map<std::string, std::string> placeholders = {
      {"@TOOL@", base64(tool)}, {"@MISSING@", base64(tool + ".missing")}, {"@ARGS@", base64("-v")}};
  const struct {
    const char* apps;
    config_object_list expected;
  } cases[] = {
      {R"([{"Name": "a", "PATH": "@TOOL@", "Args": "@ARGS@", "x": 5, "": "e", "enable": true}])",
       {{{"name", "a"}, {"path", tool}, {"args", "-v"}, {"enable", "true"}}}},
      {R"([{"name": "a", "path": "@TOOL@", "enable": "false"}])", {}},
      {R"([{"name": "a", "path": "@TOOL@", "enable": false}])", {}},
      {R"([{"name": "", "path": "@TOOL@"}])", {}},
      {R"([{"name": "a"}])", {}},
      {R"([{"name": "a", "path": "@MISSING@"}, {"name": "b", "path": "@TOOL@"}])",
       {{{"name", "b"}, {"path", tool}}}},
      {R"([{"name": "a", "path": "@TOOL@", "args": "!!"}])",
       {{{"name", "a"}, {"path", tool}, {"args", "!!"}}}},
      {R"([1, "x", {}, {"n": 5}, {"name": "a", "name": "c", "path": "@TOOL@"}])",
       {{{"name", "c"}, {"path", tool}}}},
  };
  for (const auto& c : cases) {
    std::string apps = c.apps;
    // Each placeholder is replaced until none is left; base64 text has no '@', so a replacement
    // never brings a placeholder back and the loop ends.
    for (const auto& [placeholder, value] : placeholders)
      for (std::size_t at; (at = apps.find(placeholder)) != std::string::npos;)
        apps.replace(at, placeholder.size(), value);
    scoped_temp_dir config;
    config.write_file(file_name, R"({"zav.networks.apps": )" + apps + "}");
    fake_config_sources sources{.variables = {{"ZAV_CONFIG_DIR", config.path()}}};
    EXPECT_EQ(c.expected, sources.load()->get_object_list("zav.networks.apps")) << c.apps;
  }
}

// Integers take the leading digits ("12abc" gives 12); text with no digits or out of range leaves
// the file's 3. Booleans and log levels must be exact lower-case names, else the file's value
// stays. An empty variable does not override "/file". Variable names are matched exactly, so upper
// case is ignored. Only zav.machinename is trimmed; other values, including lists and quotes, are
// kept as given.
TEST(config_sources, environment_overrides) {
  const struct {
    const char* variable;
    const char* value;
    const char* key;  // read back; the file sets it to `file_value` where the file has it
    const char* expected;
  } cases[] = {
      {"zav.multicast.send.ttl", "12abc", "zav.multicast.send.ttl", "12"},
      {"zav.multicast.send.ttl", "7x", "zav.multicast.send.ttl", "7"},
      {"zav.multicast.send.ttl", "abc", "zav.multicast.send.ttl", "3"},
      {"zav.multicast.send.ttl", "99999999999", "zav.multicast.send.ttl", "3"},
      {"zav.tcp.send.enable", "TRUE", "zav.tcp.send.enable", "false"},
      {"zav.tcp.send.enable", "true", "zav.tcp.send.enable", "true"},
      {"zav.unicast.send.enable", "false", "zav.unicast.send.enable", "false"},
      {"zav.log.level", "DEBUG", "zav.log.level", "error"},
      {"zav.log.level", "trace", "zav.log.level", "trace"},
      {"zav.log.dir", "", "zav.log.dir", "/file"},
      {"zav.log.dir", "/env \"quoted\"", "zav.log.dir", "/env \"quoted\""},
      {"zav.machinename", "  cam  ", "zav.machinename", "cam"},
      {"zav.groups.send", "a, b", "zav.groups.send", "a, b"},
      {"ZAV.LOG.DIR", "/upper", "zav.log.dir", "/file"},
      {"zav.codec.h264.passthrough", "false", "zav.codec.h264.passthrough", "false"},
  };
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    dir.write_file(file_name, R"({"zav.multicast.send.ttl": 3, "zav.tcp.send.enable": false,
                                  "zav.log.level": "error", "zav.log.dir": "/file"})");
    fake_config_sources sources{
        .variables = {{"ZAV_CONFIG_DIR", dir.path()}, {c.variable, c.value}}};
    EXPECT_EQ(c.expected, sources.load()->get_string(c.key)) << c.variable << "=" << c.value;
  }
}

// Passthrough keys read through get_own_bool see neither the root's file nor its variables. h264
// stays true despite the file, h265 stays true despite the variable, and new_format_passthrough
// stays false despite the file. The handle's own JSON is the only thing that changes one.
TEST(config_sources, passthrough_keys_ignore_file_and_environment) {
  scoped_temp_dir dir;
  dir.write_file(file_name, R"({"zav.codec.h264.passthrough": false,
                                "zav.codec.ksq.new_format_passthrough": true})");
  fake_config_sources sources{
      .variables = {{"ZAV_CONFIG_DIR", dir.path()}, {"zav.codec.h265.passthrough", "false"}}};
  const auto root = sources.load();
  // A handle is a store built from its own JSON text with the root as parent; the loop checks root
  // and handle give the same own-answers.
  const config_store handle(R"({"zav.codec.opus.passthrough": false})", *root);
  for (const config_store* store : {static_cast<const config_store*>(root.get()), &handle}) {
    EXPECT_TRUE(config_store::get_own_bool(store, "zav.codec.h264.passthrough"));
    EXPECT_TRUE(config_store::get_own_bool(store, "zav.codec.h265.passthrough"));
    EXPECT_FALSE(config_store::get_own_bool(store, "zav.codec.ksq.new_format_passthrough"));
  }
  EXPECT_FALSE(config_store::get_own_bool(&handle, "zav.codec.opus.passthrough"));
}

// Under secure, no variable is read: the file from the effective user's home sets zav.log.dir, and
// zav.log.enable keeps its default false.
TEST(config_sources, elevated_process_takes_no_variables) {
  scoped_temp_dir home;
  home.write_file(std::string(".zav/") + file_name, R"({"zav.log.dir": "/root-owned"})");
  fake_config_sources sources{
      .variables = {{"zav.log.dir", "/attacker"}, {"zav.log.enable", "true"}},
      .homes = {{0, home.path()}},
      .effective_uid = 0,
      .secure = true};
  const auto root = sources.load();
  EXPECT_EQ("/root-owned", root->get_string("zav.log.dir"));
  EXPECT_FALSE(root->get_bool("zav.log.enable"));
  // Flipping secure on the same sources and loading again lets the same variable override the
  // file, so secure alone made the difference.
  sources.secure = false;
  EXPECT_EQ("/attacker", sources.load()->get_string("zav.log.dir"));
}

// The only test on real process sources: scoped_env sets variables for its scope, and load_global
// reads them into a fresh store. The TTL comes from the file, and the variable's level beats the
// file's.
TEST(config_sources, process_sources) {
  scoped_temp_dir dir;
  dir.write_file(file_name, R"({"zav.multicast.send.ttl": 5, "zav.log.level": "error"})");
  scoped_env config_dir("ZAV_CONFIG_DIR", dir.path());
  scoped_env level("zav.log.level", "debug");
  config_store root;
  root.load_global();
  EXPECT_EQ(5, root.get_int("zav.multicast.send.ttl"));
  EXPECT_EQ("debug", root.get_string("zav.log.level"));
  // With no argument, candidate_paths reads the process sources; ZAV_CONFIG_DIR comes first,
  // joined with one '/'.
  EXPECT_EQ(dir.path() + "/" + file_name, config_store::candidate_paths().front());
}

}  // namespace
