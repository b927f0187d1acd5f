// The find family as applications see it, with configured applications as the sources (no mDNS
// daemon runs here: the finder's client waits for one in vain).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "discovery/find_instance.h"
#include "mdns_daemon.h"
#include "zav.h"

namespace zav::reference {
namespace {

// Lets std::unique_ptr call ZAVlib_find_destroy when a handle leaves scope.
struct find_deleter {
  void operator()(void* handle) const { ZAVlib_find_destroy(handle); }
};
using find_handle = std::unique_ptr<void, find_deleter>;

// A handle whose own settings are `json`; the path "/" (Base64 "Lw==") exists everywhere.
find_handle create_with(const std::string& json, const ZAVlib_find_settings_t* settings = nullptr) {
  // Reads the JSON text as the handle's own configuration, with optional finder settings.
  return find_handle(find_create_with_config(json.c_str(), settings));
}

// The extra text goes in front of the applications key, so it must end with ", ". For example,
// {"a"} gives {"zav.machinename": "studio", "zav.networks.apps": [{"name": "a", "path": "Lw=="}]}.
std::string apps_json(const std::vector<std::string>& names, const std::string& extra = "") {
  std::string json = "{\"zav.machinename\": \"studio\", " + extra + "\"zav.networks.apps\": [";
  for (std::size_t i = 0; i < names.size(); ++i) {
    json += (i ? ", " : "") + std::string("{\"name\": \"") + names[i] + "\", \"path\": \"Lw==\"}";
  }
  return json + "]}";
}

// Copies only the first count names, so the terminating entry is never read.
std::vector<std::string> names_of(const ZAVlib_source_t* sources, uint32_t count) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) names.push_back(sources[i].name);
  return names;
}

TEST(FindApi, NullHandles) {
  ZAVlib_find_destroy(nullptr);
  EXPECT_FALSE(ZAVlib_find_wait_for_sources(nullptr, 0));
  // Count starts at 7 so the check shows the call wrote 0 into it.
  uint32_t count = 7;
  EXPECT_EQ(ZAVlib_find_get_current_sources(nullptr, &count), nullptr);
  EXPECT_EQ(count, 0u);
  count = 7;
  EXPECT_EQ(ZAVlib_find_get_sources(nullptr, &count, 0), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(FindApi, NoSourcesIsATerminatedEmptyArray) {
  for (int version = 0; version < 3; ++version) {
    SCOPED_TRACE(version);
    const ZAVlib_find_settings_v1_t v1{true, nullptr};
    // Three ways to create a finder: the old entry point with no settings, the old one with
    // version-1 settings, and the newer one with no settings.
    find_handle find(version == 0   ? ZAVlib_find_create(nullptr)
                     : version == 1 ? ZAVlib_find_create(&v1)
                                    : ZAVlib_find_create2(nullptr));
    ASSERT_NE(find, nullptr);
    uint32_t count = 7;
    const ZAVlib_source_t* sources = ZAVlib_find_get_current_sources(find.get(), &count);
    ASSERT_NE(sources, nullptr);
    EXPECT_EQ(count, 0u);
    // Even an empty result is an array whose terminating entry has a null name and url.
    EXPECT_EQ(sources[0].name, nullptr);
    EXPECT_EQ(sources[0].url, nullptr);
    // The count pointer may be null.
    EXPECT_NE(ZAVlib_find_get_sources(find.get(), nullptr, 0), nullptr) << "timeout 0 only looks";
  }
}

TEST(FindApi, WaitReportsAChangeOnceAndGetKeepsTheLastArray) {
  const auto find = create_with(apps_json({"cam"}));
  ASSERT_NE(find, nullptr);
  // Loading the applications is the first change: a get that waits returns at once.
  uint32_t count = 0;
  const ZAVlib_source_t* sources = ZAVlib_find_get_sources(find.get(), &count, 0xFFFFFFFFu);
  ASSERT_NE(sources, nullptr);
  ASSERT_EQ(count, 1u);
  // The get that waited also consumed the pending change, so a later wait sees none.
  EXPECT_FALSE(ZAVlib_find_wait_for_sources(find.get(), 0)) << "the get cleared the change";

  // A fresh handle shows that a wait alone also clears the change: true once, then false.
  const auto second = create_with(apps_json({"cam"}));
  EXPECT_TRUE(ZAVlib_find_wait_for_sources(second.get(), 0));
  EXPECT_FALSE(ZAVlib_find_wait_for_sources(second.get(), 0));

  count = 7;
  // On a timeout the get returns nullptr and zeroes count, but the array from the earlier get
  // stays readable.
  EXPECT_EQ(ZAVlib_find_get_sources(find.get(), &count, 20), nullptr) << "no change within 20 ms";
  EXPECT_EQ(count, 0u);
  // The name is the upper-cased machine name followed by the application name in parentheses; the
  // url is "zav-app:" and that name with the space encoded as %20.
  EXPECT_STREQ(sources[0].name, "STUDIO (cam)") << "the earlier array is still valid";
  EXPECT_STREQ(sources[0].url, "zav-app:STUDIO%20(cam)");
}

TEST(FindApi, ApplicationsInNaturalOrder) {
  // The empty name is dropped, the duplicate kept, and the order is numeric within the names (1b,
  // 2, 10) regardless of case.
  const auto find = create_with(apps_json({"Cam 10", "cam 2", "cam 2", "", "cam 1b"}));
  uint32_t count = 0;
  const ZAVlib_source_t* sources = ZAVlib_find_get_current_sources(find.get(), &count);
  EXPECT_EQ(names_of(sources, count),
            (std::vector<std::string>{"STUDIO (cam 1b)", "STUDIO (cam 2)", "STUDIO (cam 2)",
                                      "STUDIO (Cam 10)"}))
      << "two applications of one name are both listed";
  EXPECT_EQ(sources[count].name, nullptr);
}

TEST(FindApi, ApplicationsOnlyForFindersSharingASendGroup) {
  // A finder in the group "red" sees no applications and is told of no change.
  const ZAVlib_find_settings_t red{true, "red", nullptr};
  const auto find = create_with(apps_json({"cam"}), &red);
  uint32_t count = 7;
  ZAVlib_find_get_current_sources(find.get(), &count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(ZAVlib_find_wait_for_sources(find.get(), 0));
}

TEST(FindApi, NameFilterIsAWholeMatch) {
  struct filter_case {
    const char* pattern;
    std::vector<std::string> listed;
  };
  // The doubled backslashes survive the C++ string and are undone by JSON, leaving the regex
  // STUDIO \(cam\), whose parentheses match literally.
  const filter_case cases[] = {
      {"STUDIO \\\\(cam\\\\)", {"STUDIO (cam)"}},
      {"cam", {}},                                    // contained, not whole
      {"STUDIO.*", {"STUDIO (cam two)", "STUDIO (cam)"}},
      {"[", {"STUDIO (cam two)", "STUDIO (cam)"}},    // does not compile: no filter
      {"", {"STUDIO (cam two)", "STUDIO (cam)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto find = create_with(
        apps_json({"cam", "cam two"}, std::string("\"zav.sourcefilter.regex\": \"") + c.pattern + "\", "));
    ASSERT_NE(find, nullptr);
    uint32_t count = 0;
    const ZAVlib_source_t* sources = ZAVlib_find_get_current_sources(find.get(), &count);
    EXPECT_EQ(names_of(sources, count), c.listed);
  }
}

TEST(FindApi, LongNamesNeverMatchAFilter) {
  std::vector<mdns::service_record> records(2);
  records[0].name = std::string(max_filtered_name_length, 'a');
  records[1].name = std::string(max_filtered_name_length + 1, 'a');
  records[0].address = records[1].address = "10.0.0.1:5961";
  const source_name_filter any("a*");
  // The array ends with a terminating entry, so one match gives a size of 2.
  const auto filtered = source_array(records, any);
  ASSERT_EQ(filtered.size(), 2u);
  // The name points at the record's own string rather than a copy, so the records must outlive the
  // array.
  EXPECT_EQ(filtered[0].name, records[0].name.c_str());
  EXPECT_STREQ(filtered[0].url, "10.0.0.1:5961") << "an empty url hands out the address";
  // A name one character past max_filtered_name_length never matches, so the terminator follows
  // directly.
  EXPECT_EQ(filtered[1].name, nullptr);
  const source_name_filter off("");
  // With an empty filter, both long names are listed and the terminator follows.
  EXPECT_EQ(source_array(records, off).size(), 3u);
}

}  // namespace
}  // namespace zav::reference
