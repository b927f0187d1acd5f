// The announcement a publisher makes, without a daemon: instance names and the TXT record.
#include <gtest/gtest.h>

#include "core/fnv1a.h"
#include "core/strings.h"
#include "discovery/mdns_publisher.h"
#include "mdns_daemon.h"

namespace zav::reference::mdns {
namespace {

namespace strings = Processing::ZAV::Plugins::Lib::strings;

// The client waits for a daemon that never comes (mdns_daemon.h keeps it off the machine's bus).
class PublisherWithoutDaemon : public testing::Test {};

// A DNS label holds at most 63 bytes. A name of 63 bytes is used as the instance name unchanged.
// One more byte switches to "ZAV_" followed by the 64-bit FNV-1a hash of the whole name as 16
// uppercase hex digits.
TEST_F(PublisherWithoutDaemon, InstanceNameFitsOneLabelOrIsHashed) {
  const std::string fits(63, 'a');
  EXPECT_EQ(instance_name_for(fits), fits);
  const std::string longer(64, 'a');
  const std::string hashed = instance_name_for(longer);
  EXPECT_EQ(hashed, strings::format_string("ZAV_%016llX",
                                           static_cast<unsigned long long>(strings::fnv1a_64_cstr(
                                               longer.c_str(), strings::fnv1a_64_offset_basis))));
  // The hashed form is always 4 + 16 = 20 characters, however long the input was.
  EXPECT_EQ(hashed.size(), 20u);
}

TEST_F(PublisherWithoutDaemon, TxtRecordEntriesInOrder) {
  struct txt_case {
    const char* what;
    std::string full_name;
    uint32_t discovery_port;
    std::string groups;
    bool routing;
    publisher::extra_entries extra;
    std::vector<std::string> expected;
  };
  const std::string long_name(64, 'b');
  // Entries come in a fixed order: groups, n=, discovery=, routing, extras. Empty groups become
  // public, and other groups are kept verbatim. n= appears only for a hashed name, and discovery=
  // only for a nonzero port. Extras drop an empty key, keep the last value of a repeated key, come
  // out ordered by key, and an empty value gives a bare key.
  const txt_case cases[] = {
      {"plain", "STUDIO (cam)", 0, "", false, {}, {"groups=public"}},
      {"groups kept as given", "S (c)", 0, "a, B", false, {}, {"groups=a, B"}},
      {"long name", long_name, 5960, "public", false, {}, {"groups=public", "n=" + long_name, "discovery=5960"}},
      {"routing and extras",
       "S (c)",
       5960,
       "",
       true,
       {{"z", "1"}, {"a", ""}, {"", "dropped"}, {"z", "2"}},
       {"groups=public", "discovery=5960", "routing", "a", "z=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = publisher::create(c.full_name, "_zav._tcp", 5961, c.discovery_port, c.groups,
                                     c.routing, c.extra);
    EXPECT_EQ(p->txt_entries(), c.expected);
    // The announced name stays the full name even when the instance name is the hash.
    EXPECT_EQ(p->announced_name(), c.full_name);
  }
}

}  // namespace
}  // namespace zav::reference::mdns
