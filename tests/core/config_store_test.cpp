/*
 * Tests config_store's key table, its agreement with docs/configuration.md, how text reads as
 * integer and boolean, and the order in which a lookup consults a handle's JSON, the root's
 * variables, the root's file and the defaults. loaded_root builds a root from an optional JSON
 * file and a variable map through fake_config_sources. Handles are stores built from JSON text
 * with a root as parent. The static accessors take a store pointer, and the get_own_ and
 * get_default_ variants narrow which layers they read.
 */
#include "core/config_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/base64_text.h"
#include "support/fake_config_sources.h"
#include "support/test_env.h"

namespace {

using Processing::ZAV::Config::config_defaults;
using Processing::ZAV::Config::config_entry_t;
using Processing::ZAV::Config::config_kind;
using Processing::ZAV::Config::config_store;
using zav::test::fake_config_sources;
using zav::test::scoped_temp_dir;

// A root store whose file (in its own temp dir, through ZAV_CONFIG_DIR) and variables are given.
struct loaded_root {
  // Keeps the directory alive as long as the root, since ZAV_CONFIG_DIR points into it.
  scoped_temp_dir dir;
  fake_config_sources sources;
  std::unique_ptr<config_store> root;

  loaded_root(const std::string& file_json, std::map<std::string, std::string> variables = {}) {
    // An empty string writes no file, so the root has only defaults and variables.
    if (!file_json.empty()) dir.write_file("zav-config.v1.json", file_json);
    sources.variables = std::move(variables);
    // Set after the move, so a caller's own ZAV_CONFIG_DIR entry is overwritten.
    sources.variables["ZAV_CONFIG_DIR"] = dir.path();
    root = sources.load();
  }
};

// Keys must be lower case because loading lower-cases file keys before matching. Defaults carry
// list_index -1, list keys hold text, and only zav.machinename trims.
TEST(config_store, key_table) {
  for (const auto& [key, entry] : config_defaults()) {
    EXPECT_EQ(std::string::npos, key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ")) << key;
    EXPECT_EQ(-1, entry.list_index) << key;
    if (entry.is_list) {
      EXPECT_EQ(config_kind::string, entry.kind) << key;
    }
    EXPECT_EQ(key == "zav.machinename", entry.trim != 0) << key;
  }
}

// The configuration document's key table is the users' reference: every key in it, with its type and default, and
// nothing else.
TEST(config_store, configuration_document_lists_every_key) {
  // The source tree as the build names it: __FILE__ may be relative to the build directory
  // (a compiler cache rewrites paths so), which the test does not run in.
  const std::filesystem::path source_dir = ZAV_TEST_SOURCE_DIR;
  std::ifstream readme(source_dir / "docs" / "configuration.md");
  ASSERT_TRUE(readme) << source_dir;
  std::set<std::string> documented;
  for (std::string line; std::getline(readme, line);) {
    // Only table rows whose first cell starts with `zav. are read.
    if (!line.starts_with("| `zav.")) continue;
    std::vector<std::string> cells;
    // Cells end at " |"; start skips the bar and substr skips the space after it. For "| `zav.a` |
    // bool | true |" the cells are "`zav.a`", "bool" and "true".
    for (std::size_t start = 1, bar; (bar = line.find(" |", start)) != std::string::npos;
         start = bar + 2)
      cells.push_back(line.substr(start + 1, bar - start - 1));
    ASSERT_GE(cells.size(), 3u) << line;
    // Strips the backticks around the key.
    const std::string key = cells[0].substr(1, cells[0].size() - 2);
    documented.insert(key);
    const auto found = config_defaults().find(key);
    ASSERT_NE(found, config_defaults().end()) << key;
    const config_entry_t& entry = found->second;
    // Maps the document's type names to a kind and a list flag; "list" is text that splits on
    // commas.
    const std::map<std::string, std::pair<config_kind, bool>> types = {
        {"bool", {config_kind::boolean, false}},
        {"int", {config_kind::integer, false}},
        {"string", {config_kind::string, false}},
        {"list", {config_kind::string, true}},
        {"list of objects", {config_kind::object_list, false}}};
    ASSERT_TRUE(types.count(cells[1])) << line;
    EXPECT_EQ(types.at(cells[1]).first, entry.kind) << key;
    EXPECT_EQ(types.at(cells[1]).second, entry.is_list != 0) << key;
    // Both "" and none in the document mean an empty default.
    const std::string expected_default =
        cells[2] == "\"\"" || cells[2] == "none" ? std::string() : cells[2];
    EXPECT_EQ(expected_default, entry.value) << key;
  }
  // With every documented key found above, equal sizes mean no default is left undocumented.
  EXPECT_EQ(config_defaults().size(), documented.size());
  EXPECT_GE(documented.size(), 41u);
}

// Reading any key as text yields its table default. A key known nowhere reads as "", 0 and true,
// since a boolean is false only for the exact text "false".
TEST(config_store, defaults_without_file_or_variables) {
  loaded_root empty("");
  const config_store* root = empty.root.get();
  EXPECT_TRUE(root->is_loaded());
  for (const auto& [key, entry] : config_defaults())
    EXPECT_EQ(entry.value, config_store::get_string(root, key)) << key;
  EXPECT_TRUE(config_store::get_bool(root, "zav.tcp.send.enable"));
  EXPECT_FALSE(config_store::get_bool(root, "zav.multicast.send.enable"));
  EXPECT_EQ(1, config_store::get_int(root, "zav.multicast.send.ttl"));
  EXPECT_EQ(100, config_store::get_int(root, "zav.codec.ksq.quality"));
  EXPECT_EQ("info", config_store::get_string(root, "zav.log.level"));
  EXPECT_TRUE(config_store::get_object_list(root, "zav.networks.apps").empty());

  // A key known nowhere.
  EXPECT_EQ("", config_store::get_string(root, "zav.no.such.key"));
  EXPECT_EQ(0, config_store::get_int(root, "zav.no.such.key"));
  EXPECT_TRUE(config_store::get_bool(root, "zav.no.such.key"));
  EXPECT_TRUE(config_store::get_object_list(root, "zav.no.such.key").empty());
}

// zav.log.dir is a string key, so the handle keeps each text unchanged for get_int and get_bool to
// read. Integers allow leading whitespace, a sign and trailing text, and give 0 outside int32;
// -2147483648 still fits. A boolean is false only for exactly "false".
TEST(config_store, reads_text_as_integer_and_boolean) {
  const struct {
    const char* text;
    int32_t as_int;
    bool as_bool;
  } cases[] = {
      {"12abc", 12, true},
      {" 7", 7, true},
      {"abc", 0, true},
      {"99999999999", 0, true},
      {"-2147483648", INT32_MIN, true},
      {"2147483648", 0, true},
      {"+5", 5, true},
      {"FALSE", 0, true},
      {"false", 0, false},
      {" false", 0, true},
      {"0", 0, true},
      {"no", 0, true},
  };
  loaded_root empty("");
  for (const auto& c : cases) {
    const std::string json = std::string("{\"zav.log.dir\": \"") + c.text + "\"}";
    const config_store handle(json.c_str(), *empty.root);
    EXPECT_EQ(c.as_int, handle.get_int("zav.log.dir")) << c.text;
    EXPECT_EQ(c.as_bool, handle.get_bool("zav.log.dir")) << c.text;
  }
}

TEST(config_store, lookup_order) {
  loaded_root sources(R"({"zav.log.level": "error", "zav.log.dir": "/file", "zav.groups.send": "f",
                          "zav.codec.h264.passthrough": false, "zav.multicast.send.netprefix": "10.1.0.0"})",
                      {{"zav.log.level", "warning"}, {"zav.codec.h264.passthrough", "false"}});
  const config_store* root = sources.root.get();
  const config_store handle(R"({"zav.log.level": "debug", "zav.codec.aac.passthrough": false})",
                            *root);
  // A null JSON handle is not loaded and passes every lookup to its root.
  const config_store empty_handle(nullptr, *root);
  // Text that does not parse still marks the handle loaded, but it holds no settings.
  const config_store broken_handle("{not json", *root);

  // Handle settings, then variables, then the file, then the defaults.
  EXPECT_EQ("debug", handle.get_string("zav.log.level"));
  EXPECT_EQ("warning", config_store::get_string(root, "zav.log.level"));
  EXPECT_EQ("/file", handle.get_string("zav.log.dir"));
  // Neither the handle nor the root has zav.codec.ksq.mode, so the default "auto" answers.
  EXPECT_EQ("auto", handle.get_string("zav.codec.ksq.mode"));
  for (const config_store* fallthrough : {&empty_handle, &broken_handle}) {
    EXPECT_EQ("warning", fallthrough->get_string("zav.log.level"));
    EXPECT_EQ("f", fallthrough->get_string("zav.groups.send"));
  }
  EXPECT_FALSE(empty_handle.is_loaded());
  EXPECT_TRUE(broken_handle.is_loaded());

  // The own-store accessors see the handle's settings and the defaults only.
  EXPECT_FALSE(config_store::get_bool(root, "zav.codec.h264.passthrough"));
  // The own accessors skip the root's file and variables, so h264 is true on both stores while the
  // handle's own aac false holds.
  EXPECT_TRUE(config_store::get_own_bool(&handle, "zav.codec.h264.passthrough"));
  EXPECT_TRUE(config_store::get_own_bool(root, "zav.codec.h264.passthrough"));
  EXPECT_FALSE(config_store::get_own_bool(&handle, "zav.codec.aac.passthrough"));
  // The root's own view of the level is its default "info", despite the file's "error" and the
  // variable's "warning".
  EXPECT_EQ("info", config_store::get_own_string(root, "zav.log.level"));
  EXPECT_EQ("debug", config_store::get_own_string(&handle, "zav.log.level"));
  EXPECT_EQ(1, config_store::get_own_int(&handle, "zav.multicast.send.ttl"));

  // The default alone, whatever the file says.
  EXPECT_EQ("10.1.0.0", config_store::get_string(root, "zav.multicast.send.netprefix"));
  EXPECT_EQ("239.255.0.0", config_store::get_default_string(root, "zav.multicast.send.netprefix"));
  EXPECT_EQ("255.255.0.0", config_store::get_default_string(nullptr, "zav.multicast.send.netmask"));
}

// The variable "[]" does not empty the file's list, so object lists come from a handle's JSON or
// the root's file. A handle without the key falls through to the file, and one with the key uses
// its own.
TEST(config_store, object_lists_come_from_handle_or_file) {
  scoped_temp_dir apps;
  const std::string tool = apps.write_file("tool", "");
  const auto base64 = [](const std::string& text) {
    return base64_encode_bytes(reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<int32_t>(text.size()));
  };
  // The nested form with "Name" capitalised still yields the key "name".
  const std::string file = R"({"zav": {"networks": {"apps": [{"Name": "file-app", "path": ")" +
                           base64(tool) + R"("}]}}})";
  loaded_root sources(file, {{"zav.networks.apps", "[]"}});
  const config_store* root = sources.root.get();
  const config_store without_key(R"({"zav.log.level": "debug"})", *root);
  const std::string handle_json =
      R"({"zav.networks.apps": [{"name": "own", "path": ")" + base64(tool) + R"("}]})";
  const config_store with_key(handle_json.c_str(), *root);

  ASSERT_EQ(1u, config_store::get_object_list(root, "zav.networks.apps").size());
  const auto& from_file = without_key.get_object_list("zav.networks.apps");
  ASSERT_EQ(1u, from_file.size());
  EXPECT_EQ("file-app", from_file[0].at("name"));
  EXPECT_EQ(tool, from_file[0].at("path"));
  const auto& own = with_key.get_object_list("zav.networks.apps");
  ASSERT_EQ(1u, own.size());
  EXPECT_EQ("own", own[0].at("name"));

  loaded_root nothing("");
  EXPECT_TRUE(config_store::get_object_list(nothing.root.get(), "zav.networks.apps").empty());
}

}  // namespace
