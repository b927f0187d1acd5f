/*
 * Tests plugin_detection and the process-wide handler. They cover which plug-ins and sources a
 * JSON list in a test home yields, and how a secure process limits itself to trusted files and
 * directories. They also check that each library file loads once and that an elevated process
 * reads only the effective user's list. Further tests cover add_plugin's rules, the detection's
 * lifetime across handlers, finding the built-in through the library search path, and decoding of
 * encoded addresses. plugin_home supplies the home, list and detections, and the test plug-ins are
 * told apart through their panels and identity strings.
 */
#include "plugins/plugin_detection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "plugin_fixture.h"
#include "plugins/plugin_handler.h"
#include "plugins/plugin_list.h"
#include "support/child_process.h"

namespace zav::test {
namespace {

using names = std::vector<std::string>;

// Configured sources as get_sources lists them (no plug-in lists any in these tests).
std::vector<std::string> listed_names(plugins::plugin_detection& detection) {
  // find runs before get_sources so the configured sources are gathered. release_sources is called
  // only when a list came back.
  detection.find();
  uint32_t count = 0;
  const plugin_source_t* sources = detection.get_sources(&count);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(sources[i].name);
  if (sources) detection.release_sources();
  return out;
}

// With no list, the default detection holds only the built-in, which detection(false) leaves out.
TEST(PluginDetection, WithoutAListOnlyTheBuiltinIsTried) {
  plugin_home home;
  EXPECT_EQ(home.detection()->plugin_names(), names{"ZAV-QJ-1"});
  EXPECT_EQ(home.detection(false)->plugin_names(), names{});
}

TEST(PluginDetection, ListRulesDecideWhichPluginsAndSourcesLoad) {
  const std::string a = ZAV_TEST_PLUGIN_A, b = ZAV_TEST_PLUGIN_B;
  const std::string source = R"("s": {"Name": "Cam", "IP": "rtsp://10.0.0.1/"})";
  struct row {
    const char* what;
    std::string list;
    names plugins;
    std::vector<std::string> sources;
  };
  // Each row gives list text, then expected plug-in names in order, then expected source names.
  // The built-in comes after listed plug-ins unless a listed name equals it ignoring case. A wrong
  // version member or a missing Plugins member drops the whole list, sources included. Only a
  // boolean false disables a plug-in or source; the text "false" does not. A source needs an IP.
  const row rows[] = {
      {"two plug-ins then the built-in",
       plugin_list_text(plugin_member("A", a) + "," + plugin_member("B", b), source),
       {"A", "B", "ZAV-QJ-1"},
       {"Cam"}},
      {"no minor version",
       R"({"ZAV_MAJOR_VERSION": 1, "Plugins": {)" + plugin_member("A", a) + R"(}, "Sources": {)" +
           source + "}}",
       {"ZAV-QJ-1"},
       {}},
      {"a version that is a text", R"({"ZAV_MAJOR_VERSION": 1, "ZAV_MINOR_VERSION": "0", "Plugins": {)" +
                                       plugin_member("A", a) + "}}",
       {"ZAV-QJ-1"},
       {}},
      {"no Plugins member", R"({"ZAV_MAJOR_VERSION": 1, "ZAV_MINOR_VERSION": 0, "Sources": {)" +
                                source + "}}",
       {"ZAV-QJ-1"},
       {}},
      {"Enabled as the text false stays enabled",
       plugin_list_text(plugin_member("A", a, R"(, "Enabled": "false")")), {"A", "ZAV-QJ-1"}, {}},
      {"Enabled false skips", plugin_list_text(plugin_member("A", a, R"(, "Enabled": false)")),
       {"ZAV-QJ-1"}, {}},
      {"no dylib, or one that is no text",
       plugin_list_text(R"("A": {"Enabled": true}, "B": {"dylib": 7})"), {"ZAV-QJ-1"}, {}},
      {"the built-in's name in lower case suppresses the built-in",
       plugin_list_text(plugin_member("zav-qj-1", a)), {"zav-qj-1"}, {}},
      {"names differing in case both load",
       plugin_list_text(plugin_member("x", a) + "," + plugin_member("X", b)), {"x", "X", "ZAV-QJ-1"},
       {}},
      {"refusing and empty entry points", plugin_list_text(
           plugin_member("R", ZAV_TEST_PLUGIN_REFUSING) + "," + plugin_member("E", ZAV_TEST_PLUGIN_EMPTY)),
       {"ZAV-QJ-1"}, {}},
      {"a library that does not open", plugin_list_text(plugin_member("N", "/nonexistent/x.so")),
       {"ZAV-QJ-1"}, {}},
      {"malformed JSON", "{\"ZAV_MAJOR_VERSION\": 1,", {"ZAV-QJ-1"}, {}},
      {"text after the root", plugin_list_text(plugin_member("A", a)) + " x", {"ZAV-QJ-1"}, {}},
      {"a root that is no object", "[1, 2]", {"ZAV-QJ-1"}, {}},
      {"values that are no objects",
       plugin_list_text(R"("A": 3, "B": "lib.so")", R"("s": 5, "t": {"Name": 1, "IP": "x"})"),
       {"ZAV-QJ-1"},
       {}},
      {"a source disabled, one without IP, one enabled by text",
       plugin_list_text("", R"("a": {"Name": "A", "IP": "x://a", "Enabled": false}, "b": {"Name": "B"},)"
                            R"( "c": {"Name": "C", "IP": "x://c", "Enabled": "false"})"),
       {"ZAV-QJ-1"},
       {"C"}},
  };
  // Each row gets a fresh home and detection, so no loaded plug-in carries into the next row.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    plugin_home home;
    home.write_list(r.list);
    auto detection = home.detection();
    EXPECT_EQ(detection->plugin_names(), r.plugins);
    EXPECT_EQ(listed_names(*detection), r.sources);
  }
  // A refused plug-in's library is closed again.
  EXPECT_FALSE(library_loaded(ZAV_TEST_PLUGIN_REFUSING));
  // The entry point that returned true with an empty pointer leaves its library closed as well.
  EXPECT_FALSE(library_loaded(ZAV_TEST_PLUGIN_EMPTY));
}

TEST(PluginDetection, AnElevatedProcessUsesOnlyTrustedFilesInTrustedDirectories) {
  namespace fs = std::filesystem;
  // The tests below need a directory the helper can make trusted; missing() names what is lacking,
  // and the test is skipped then.
  const trusted_dir trusted;
  if (!trusted.missing().empty()) GTEST_SKIP() << trusted.missing();
  // The built-in is copied into the trusted tree as well, so in every row it stays the one plug-in
  // a secure process accepts.
  const std::string builtin = trusted.copy(ZAV_TEST_PLUGIN_BUILTIN, "builtin/libzavqj.so");
  struct layout {
    std::string home, lib_dir, library, list;
  };
  // Bits are added to a path's existing permissions without clearing any.
  const auto add = [](const std::string& path, fs::perms perms) {
    fs::permissions(path, perms, fs::perm_options::add);
  };
  struct row {
    const char* what;
    bool secure;
    std::function<void(const layout&)> change;
    names expected;
  };
  const names all{"A", "ZAV-QJ-1"}, builtin_only{"ZAV-QJ-1"};
  // Each change loosens one permission or ownership after the list is written. A secure process
  // then falls back to the built-in alone, while the last row, not secure, still loads A.
  const row rows[] = {
      {"trusted list and library", true, [](const layout&) {}, all},
      {"world-writable list", true, [&](const layout& l) { add(l.list, fs::perms::others_write); },
       builtin_only},
      {"group-writable library", true,
       [&](const layout& l) { add(l.library, fs::perms::group_write); }, builtin_only},
      {"library in a group-writable directory", true,
       [&](const layout& l) { add(l.lib_dir, fs::perms::group_write); }, builtin_only},
      {"library in a world-writable sticky directory", true,
       [&](const layout& l) { add(l.lib_dir, fs::perms::others_all | fs::perms::sticky_bit); },
       builtin_only},
      {"library in another user's directory", true,
       [](const layout& l) { ASSERT_EQ(::chown(l.lib_dir.c_str(), 4242, 0), 0); }, builtin_only},
      {"list below a world-writable directory", true,
       [&](const layout& l) { add(l.home + "/.zav", fs::perms::others_all); }, builtin_only},
      {"a trusted link to a library in a directory everyone may write", true,
       [&](const layout& l) {
         // The library's path becomes a symlink to a copy in a world-writable sticky directory
         // (mode 01777). The link sits in the trusted directory, but the expected result is the
         // built-in alone, so the link's target is judged too.
         const std::string scratch = l.home + "/scratch";
         fs::create_directory(scratch);
         fs::permissions(scratch, fs::perms(01777));
         fs::copy_file(l.library, scratch + "/libcopy.so");
         fs::remove(l.library);
         fs::create_symlink(scratch + "/libcopy.so", l.library);
       },
       builtin_only},
      {"a plain process takes what others may write", false,
       [&](const layout& l) {
         add(l.list, fs::perms::others_write);
         add(l.lib_dir, fs::perms::others_all);
       },
       all},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    plugin_home home(trusted.path());
    home.sources().secure = r.secure;
    home.set_builtin(builtin);
    // The library is placed under the home inside the trusted tree, at home/lib/libcopy.so.
    const std::string relative = fs::relative(home.home().path(), trusted.path()).string();
    layout l{home.home().path(), home.home().path() + "/lib",
             trusted.copy(ZAV_TEST_PLUGIN_A, relative + "/lib/libcopy.so"), home.list_path()};
    home.write_list(plugin_list_text(plugin_member("A", l.library)));
    // The change runs after the list is written, so the list itself exists when permissions are
    // loosened.
    r.change(l);
    EXPECT_EQ(home.detection()->plugin_names(), r.expected);
  }
}

// Every plug-in runs the library of its own file, however many there are, whichever descriptor
// numbers they were opened at and whatever the process loaded before.
TEST(PluginDetection, AnElevatedProcessLoadsEachLibraryFromItsOwnFile) {
  const trusted_dir trusted;
  if (!trusted.missing().empty()) GTEST_SKIP() << trusted.missing();
  const std::string builtin = trusted.copy(ZAV_TEST_PLUGIN_BUILTIN, "builtin/libzavqj.so");
  // Trusted copies of the series, and a second name (a hard link) of the first.
  std::vector<std::string> copies(test_plugin_series + 1);
  for (int i = 1; i <= test_plugin_series; ++i)
    copies[i] = trusted.copy(series_plugin(i), "lib/" + std::to_string(i) + ".so");
  const std::string link = trusted.path() + "/lib/link-1.so";
  // The hard link is a second name for the first copy's file.
  std::filesystem::create_hard_link(copies[1], link);
  // Maps a listed path to the identity its library reports. The link counts as copies[1], and the
  // number is the copy's index: copies[7] gives "zav_test_plugin_07".
  const auto identity = [&](const std::string& file) {
    const auto at = std::find(copies.begin(), copies.end(), file == link ? copies[1] : file);
    char text[32];
    std::snprintf(text, sizeof text, "zav_test_plugin_%02d", static_cast<int>(at - copies.begin()));
    return std::string(text);
  };

  using listing = std::vector<std::pair<std::string, std::string>>;  // plug-in name, library
  // twenty_twice names each file under two plug-ins, Pn and Qn.
  listing twenty, twenty_twice;
  for (int i = 1; i <= test_plugin_series; ++i) {
    twenty.emplace_back("P" + std::to_string(i), copies[i]);
    twenty_twice.emplace_back("P" + std::to_string(i), copies[i]);
    twenty_twice.emplace_back("Q" + std::to_string(i), copies[i]);
  }
  struct row {
    const char* what;
    listing listed;
    // Loaded by the host by its path before the row and kept loaded through the rows after it;
    // the plug-in "H" names it and must run the host's library.
    int host_loads = 0;
  };
  const row rows[] = {
      {"twenty plug-ins", twenty},
      {"a file listed twice, then another",
       {{"T1", copies[1]}, {"T1 again", copies[1]}, {"B", copies[2]}}},
      {"every file listed twice", twenty_twice},
      {"a library the host loaded by its path",
       {{"T1", copies[1]}, {"T1 again", copies[1]}, {"H", copies[3]}, {"B", copies[2]}},
       3},
      {"twenty again while the host holds one", twenty},
      {"a second name of a file", {{"L", link}, {"T1", copies[1]}, {"B", copies[2]}}},
  };
  // The handle outlives single rows. Row 4 loads copies[3] through dlopen, and the handle is
  // dlclosed on reset or at the end of the test.
  std::unique_ptr<void, int (*)(void*)> host(nullptr, dlclose);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.host_loads) host.reset(dlopen(copies[r.host_loads].c_str(), RTLD_LAZY));
    plugin_home home(trusted.path());
    home.sources().secure = true;
    home.set_builtin(builtin);
    std::string members;
    names expected_names, expected_identities;
    for (const auto& [name, file] : r.listed) {
      members += (members.empty() ? "" : ",") + plugin_member(name, file);
      expected_names.push_back(name);
      expected_identities.push_back(identity(file));
    }
    // The built-in comes last, and its library reports "zavqj".
    expected_names.push_back("ZAV-QJ-1");
    expected_identities.push_back("zavqj");
    home.write_list(plugin_list_text(members));
    const std::shared_ptr<plugins::plugin_detection> detection = home.detection();
    EXPECT_EQ(detection->plugin_names(), expected_names);
    names identities;
    for (const std::string& name : expected_names)
      identities.push_back(identity_of(*detection, name.c_str()));
    EXPECT_EQ(identities, expected_identities);
    // One library per file: each plug-in shares its panel with the first one that names the same
    // file, and with no other.
    const auto first_alike = [&](const std::function<bool(std::size_t, std::size_t)>& alike) {
      std::vector<std::size_t> first;
      for (std::size_t i = 0; i < r.listed.size(); ++i) {
        std::size_t j = 0;
        while (!alike(i, j)) ++j;
        first.push_back(j);
      }
      return first;
    };
    std::vector<test_plugin_control*> panels;
    for (const auto& entry : r.listed) panels.push_back(panel_of(*detection, entry.first.c_str()));
    EXPECT_EQ(first_alike([&](std::size_t i, std::size_t j) {
                return i == j || (panels[i] && panels[i] == panels[j]);
              }),
              first_alike([&](std::size_t i, std::size_t j) {
                return identity(r.listed[i].second) == identity(r.listed[j].second);
              }));
    // H's panel must be the one the host's own dlopen reaches. The detection therefore used the
    // library already in the process for that file instead of a second instance.
    if (r.host_loads) {
      ASSERT_NE(host, nullptr);
      const auto entry =
          reinterpret_cast<zav_plugin_entry_point>(dlsym(host.get(), zav_plugin_entry_name));
      std::shared_ptr<ZAV_plugin_interface_v2> plugin;
      ASSERT_TRUE(entry && entry(&plugin) && plugin);
      EXPECT_EQ(panel_of(*detection, "H"), plugin->get(test_plugin_control_key));
    }
  }
}

// Checks which user's list a plain process and an elevated process read.
TEST(PluginDetection, AnElevatedProcessReadsOnlyTheEffectiveUsersList) {
  // The real user's and the sudo user's list is read by a plain process...
  plugin_home home;
  scoped_temp_dir other;
  other.write_file(".zav/zav-plugins.v1.json", plugin_list_text(plugin_member("A", ZAV_TEST_PLUGIN_A)));
  // homes maps a uid to its home. The list lies only in uid 1001's home, which is both the real
  // uid and SUDO_UID, and the plain process reads it.
  home.sources().homes = {{1001, other.path()}};
  home.sources().effective_uid = 1000;
  home.sources().real_uid = 1001;
  home.sources().variables["SUDO_UID"] = "1001";
  EXPECT_EQ(home.detection()->plugin_names(), (names{"A", "ZAV-QJ-1"}));

  // ...and not by an elevated one, also when everything is trusted: the list would load there
  // as the effective user's.
  const trusted_dir trusted;
  if (!trusted.missing().empty()) GTEST_SKIP() << trusted.missing();
  plugin_home elevated(trusted.path());
  elevated.set_builtin(trusted.copy(ZAV_TEST_PLUGIN_BUILTIN, "builtin/libzavqj.so"));
  const std::string library = trusted.copy(ZAV_TEST_PLUGIN_A, "lib/liba.so");
  elevated.write_list(plugin_list_text(plugin_member("A", library)));
  fake_config_sources& sources = elevated.sources();
  sources.secure = true;
  sources.effective_uid = 1000;
  sources.real_uid = 1001;
  sources.variables["SUDO_UID"] = "1001";
  // With the list in the real user's home, the secure process ignores it. Mapping the same home to
  // the effective uid 1000 makes it load.
  sources.homes = {{1001, elevated.home().path()}};
  EXPECT_EQ(elevated.detection()->plugin_names(), names{"ZAV-QJ-1"});
  sources.homes = {{1000, elevated.home().path()}};
  EXPECT_EQ(elevated.detection()->plugin_names(), (names{"A", "ZAV-QJ-1"}));
}

TEST(PluginDetection, AddPluginRefusesInvalidAndTakenNamesAndFetchesWhatIsInUse) {
  plugin_home home;
  auto detection = home.detection();
  detection->find();
  detection->recv();
  // In a plain home the built-in is a test plug-in, so this is its control panel, used below to
  // recognise forwarded lookups.
  test_plugin_control* builtin = panel_of(*detection, "ZAV-QJ-1");
  ASSERT_NE(builtin, nullptr);

  struct refusing final : ZAV_plugin_interface_v2 {
    bool valid() override { return false; }
    recv_interface* recv() override { return nullptr; }
    send_interface* send() override { return nullptr; }
    find_interface* find() override { return nullptr; }
    void* get(const void*) override { return nullptr; }
  };
  // A plug-in whose valid() is false is refused.
  EXPECT_FALSE(detection->add_plugin("new", std::make_shared<refusing>()));

  // A plug-in offered twice under names that differ in case: the second is refused. The same
  // object under a new name joins, and is asked for the services already in use.
  struct forwarding final : ZAV_plugin_interface_v2 {
    // get forwards to the detection's built-in, so this plug-in's panel is the built-in's. The
    // counters show which services the detection asks for when the plug-in joins.
    explicit forwarding(ZAV_plugin_interface_v2_ex& d) : inner(d) {}
    ZAV_plugin_interface_v2_ex& inner;
    std::atomic<int> finds{0}, recvs{0}, sends{0};
    bool valid() override { return true; }
    recv_interface* recv() override { ++recvs; return nullptr; }
    send_interface* send() override { ++sends; return nullptr; }
    find_interface* find() override { ++finds; return nullptr; }
    void* get(const void* key) override { return inner.get_by_name("ZAV-QJ-1", key); }
  };
  auto added = std::make_shared<forwarding>(*detection);
  // The name equals the built-in's ignoring case, so the plug-in is refused.
  EXPECT_FALSE(detection->add_plugin("zav-qj-1", added));
  EXPECT_TRUE(detection->add_plugin("Extra", added));
  // find and recv were already in use, so the joining plug-in is asked for each once. send was
  // never used, so it is not asked.
  EXPECT_EQ(added->finds.load(), 1);
  EXPECT_EQ(added->recvs.load(), 1);
  EXPECT_EQ(added->sends.load(), 0);
  EXPECT_EQ(detection->plugin_names(), (names{"ZAV-QJ-1", "Extra"}));
  // Lookup ignores case: "extra" finds "Extra". A null name gives the built-in's panel, an unknown
  // name gives nullptr, and so does a null name in a detection without plug-ins.
  EXPECT_EQ(panel_of(*detection, "extra"), builtin);
  EXPECT_EQ(panel_of(*detection, nullptr), builtin);
  EXPECT_EQ(panel_of(*detection, "nobody"), nullptr);
  EXPECT_EQ(home.detection(false)->get_by_name(nullptr, test_plugin_control_key), nullptr);
}

// The process's detection lives while a handler does: the last one unloads, a new one reloads.
TEST(PluginDetection, TheLastHandlerUnloadsAndANewOneReloads) {
  plugin_home home;
  home.write_list(plugin_list_text(plugin_member("A", ZAV_TEST_PLUGIN_A)));
  // Handlers made after this call use this home's environment, not the process's.
  plugins::plugin_detection::set_process_environment(home.environment());
  {
    auto first = std::make_unique<plugins::zav_plugin_handler>();
    auto second = std::make_unique<plugins::zav_plugin_handler>();
    EXPECT_EQ(first->get_by_name("A", test_plugin_control_key),
              second->get_by_name("A", test_plugin_control_key));
    // A is still loaded after the first reset because the second handler keeps the detection
    // alive. The second reset unloads both A and the built-in.
    first.reset();
    EXPECT_TRUE(library_loaded(ZAV_TEST_PLUGIN_A));
    second.reset();
    EXPECT_FALSE(library_loaded(ZAV_TEST_PLUGIN_A));
    EXPECT_FALSE(library_loaded(ZAV_TEST_PLUGIN_BUILTIN));
  }
  // The list is rewritten while no handler exists, so the next handler's new detection reads it
  // and loads B instead of A. The lookup "b" finds B ignoring case.
  home.write_list(plugin_list_text(plugin_member("B", ZAV_TEST_PLUGIN_B)));
  {
    plugins::zav_plugin_handler handler;
    EXPECT_TRUE(library_loaded(ZAV_TEST_PLUGIN_B));
    EXPECT_FALSE(library_loaded(ZAV_TEST_PLUGIN_A));
    EXPECT_NE(handler.get_by_name("b", test_plugin_control_key), nullptr);
  }
  // The process environment goes back to the default for later tests.
  plugins::plugin_detection::set_process_environment(std::nullopt);
}

// Run in a child whose library search path holds the test-built "libzavqj.so": the process's
// own environment finds it by file name.
TEST(PluginDetection, DISABLED_BuiltinIsFoundThroughTheLibrarySearch) {
  // This runs only in the child started below, where the library search path holds the built-in.
  plugins::zav_plugin_handler handler;
  EXPECT_NE(handler.get_by_name("ZAV-QJ-1", test_plugin_control_key), nullptr);
}

TEST(PluginDetection, BuiltinIsFoundThroughTheLibrarySearch) {
  // The child runs only the disabled test, with LD_LIBRARY_PATH set; an exit status of 0 means it
  // passed.
  EXPECT_EQ(run_test_in_child("PluginDetection.DISABLED_BuiltinIsFoundThroughTheLibrarySearch",
                              {{"LD_LIBRARY_PATH", ZAV_TEST_PLUGIN_BUILTIN_DIR}}),
            0);
}

TEST(PluginList, EncodedAddressesDecodeForComparisonOnly) {
  struct row {
    const char* ip;
    std::optional<std::string> expected;
  };
  // A plain address comes back unchanged. With the encoded scheme, the decoded payload is
  // returned; an empty or undecodable payload gives nullopt.
  const row rows[] = {
      {"rtsp://camera/x", "rtsp://camera/x"},
      // "RTSP://camera-1/x" in Base64; the scheme compares without regard to case.
      {"zav-qj-crypto-v1://UlRTUDovL2NhbWVyYS0xL3g=", "RTSP://camera-1/x"},
      // Bytes after a NUL are dropped.
      {"ZAV-QJ-CRYPTO-V1://YWIAY2Q=", "ab"},
      {"ZAV-QJ-CRYPTO-V1://", std::nullopt},
      {"ZAV-QJ-CRYPTO-V1://!!!", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ip);
    EXPECT_EQ(plugins::comparison_address(r.ip), r.expected);
  }
}

}  // namespace
}  // namespace zav::test
