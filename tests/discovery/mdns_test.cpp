// Announcing and browsing against a private avahi-daemon, checked both ways with the daemon's own
// tools: what the publisher announces as avahi-browse sees it, and what avahi-publish-service
// announces as the finder and the find handle list it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>

#include "core/fnv1a.h"
#include "core/strings.h"
#include "discovery/finder.h"
#include "discovery/mdns_publisher.h"
#include "mdns_daemon.h"
#include "support/eventually.h"
#include "zav.h"

namespace zav::reference::mdns {
namespace {

namespace strings = Processing::ZAV::Plugins::Lib::strings;
using test::eventually;

using test::browsed;

// The search matches the exact, case-sensitive name. The returned pointer points into `records`
// and lives only as long as that vector. Callers here only test it against null.
const service_record* listed(const std::vector<service_record>& records, const std::string& name) {
  auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.name == name; });
  return it == records.end() ? nullptr : &*it;
}

// Waits until the finder lists (or no longer lists) a source of that name.
bool finder_lists(finder& f, const std::string& name, bool present = true) {
  // Polls get_sources() until presence equals `present`, or gives up after 15 seconds. With
  // present=false it waits for the entry to vanish.
  return eventually([&] { return (listed(f.get_sources(), name) != nullptr) == present; },
                    std::chrono::seconds(15));
}

class Mdns : public test::mdns_daemon_test {};

TEST_F(Mdns, BrowseToolSeesTheExactRecord) {
  // 7 + 56 = 63 bytes, the longest name announced unhashed. The one extra byte below forces the
  // hashed instance name.
  const std::string fits = "STUDIO-" + std::string(56, 'x');  // 63 bytes
  const std::string longer = fits + "y";                      // 64 bytes
  const auto plain = publisher::create(fits, "_zav._tcp", 5961, 5960, "", false);
  const auto hashed = publisher::create(longer, "_zav._tcp", 5962, 0, "red,blue", true);

  const auto a = browsed(*daemon, fits);
  ASSERT_TRUE(a) << "avahi-browse never showed " << fits;
  EXPECT_EQ(a->address, "127.0.0.1");
  EXPECT_EQ(a->port, "5961");
  // avahi-browse prints the TXT strings in their order in the record.
  EXPECT_EQ(a->txt, "\"groups=public\" \"discovery=5960\"");

  // Rebuilt exactly as the publisher derives it, so avahi-browse can be searched under the hashed
  // instance name.
  const std::string instance = strings::format_string(
      "ZAV_%016llX", static_cast<unsigned long long>(
                         strings::fnv1a_64_cstr(longer.c_str(), strings::fnv1a_64_offset_basis)));
  const auto b = browsed(*daemon, instance);
  ASSERT_TRUE(b) << "avahi-browse never showed " << instance;
  EXPECT_EQ(b->port, "5962");
  // Discovery port 0 leaves out discovery=. The hash hides the name, so n= carries it, and
  // routing=true adds the bare routing key.
  EXPECT_EQ(b->txt, "\"groups=red,blue\" \"n=" + longer + "\" \"routing\"");
}

TEST_F(Mdns, ToolAnnouncementsAreListed) {
  // Four tool announcements: one in public, one only in red, one with no TXT at all, and one under
  // a hash-style instance that carries its real name in n=.
  const auto cam = daemon->publish({"Tool Cam", "_zav._tcp", "5999", "groups=public"});
  const auto other_group = daemon->publish({"Red Cam", "_zav._tcp", "5998", "groups=red"});
  const auto no_groups = daemon->publish({"Bare Cam", "_zav._tcp", "5997"});
  const std::string long_name = "MACHINE (" + std::string(80, 'z') + ")";
  const auto hashed = daemon->publish({"ZAV_0123456789ABCDEF", "_zav._tcp", "5996",
                                       "groups=public", "n=" + long_name});

  // With nullptr settings the handle applies its group filter, which the checks below expect to
  // hide Red Cam and Bare Cam.
  ZAVlib_find_instance_t find = ZAVlib_find_create_v2(nullptr);
  ASSERT_NE(find, nullptr);
  std::string cam_url;
  bool long_listed = false;
  // The result is not asserted here. The expectations that follow report whichever entry never
  // arrived.
  eventually(
      [&] {
        uint32_t count = 0;
        const ZAVlib_source_t* sources = ZAVlib_find_get_current_sources(find, &count);
        for (uint32_t i = 0; i < count; ++i) {
          if (std::string(sources[i].name) == "Tool Cam") cam_url = sources[i].url;
          if (std::string(sources[i].name) == long_name) long_listed = true;
        }
        return !cam_url.empty() && long_listed;
      },
      std::chrono::seconds(15));
  EXPECT_EQ(cam_url, "127.0.0.1:5999");
  // The listed name is taken from the n= entry, not from the instance name.
  EXPECT_TRUE(long_listed) << "a hashed instance is listed under its n entry";

  // A fresh snapshot, taken after both wanted entries appeared, must still lack the red-only and
  // the group-less sources.
  uint32_t count = 0;
  const ZAVlib_source_t* sources = ZAVlib_find_get_current_sources(find, &count);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_STRNE(sources[i].name, "Red Cam") << "not in the finder's groups";
    EXPECT_STRNE(sources[i].name, "Bare Cam") << "without groups nothing is shared";
  }
  ZAVlib_find_destroy(find);

  // Without the group filter the bare one is listed; every one of them runs on this machine.
  finder_settings unfiltered;
  // Turning the filter off lists Bare Cam too, even though it has no groups entry.
  unfiltered.group_filter = false;
  finder all(nullptr, unfiltered);
  EXPECT_TRUE(finder_lists(all, "Bare Cam"));
  EXPECT_TRUE(finder_lists(all, "Red Cam"));

  finder_settings remote_only;
  remote_only.show_local = false;
  finder remote(nullptr, remote_only);
  finder local(nullptr, finder_settings{});
  // Waiting for the local finder first gives the daemon time to deliver. Without it, the remote
  // check could pass just because nothing had arrived yet.
  ASSERT_TRUE(finder_lists(local, "Tool Cam"));
  EXPECT_EQ(listed(remote.get_sources(), "Tool Cam"), nullptr) << "127.0.0.1 is this machine";
}

TEST_F(Mdns, FoundSourceHidesTheApplicationOfItsName) {
  const auto cam = daemon->publish({"STUDIO (cam)", "_zav._tcp", "5994", "groups=public"});
  // The lookup "studio (CAM)" must find the record announced as "STUDIO (cam)", while "STUDIO
  // (other)" must not.
  const Processing::ZAV::Config::config_store store(
      R"({"zav.machinename": "studio", "zav.networks.apps": [{"name": "CAM", "path": "Lw=="}]})");
  finder f(&store, finder_settings{});
  // The test waits until the address is resolved, not just until the name is listed, because the
  // url checked below comes from it.
  ASSERT_TRUE(eventually([&] { return f.get_sources().size() == 1 && !f.get_sources()[0].address.empty(); },
                         std::chrono::seconds(15)));
  service_record found;
  ASSERT_TRUE(f.find_source_by_name("studio (CAM)", found));
  EXPECT_EQ(found.url, "127.0.0.1:5994");
  EXPECT_EQ(found.type, "_zav._tcp");
  EXPECT_EQ(found.groups, std::vector<std::string>{"public"});
  EXPECT_FALSE(f.find_source_by_name("STUDIO (other)", found));
}

TEST_F(Mdns, FinderDropsEntriesWhenTheToolWithdraws) {
  finder f(nullptr, finder_settings{});
  auto cam = daemon->publish({"Short Lived", "_zav._tcp", "5995", "groups=public"});
  ASSERT_TRUE(finder_lists(f, "Short Lived"));
  // A change is already pending from the listing, so a zero timeout returns true. This consumes
  // it, so the next wait sees only the withdrawal.
  EXPECT_TRUE(f.wait_for_change(0));
  // Dropping the publish handle withdraws the tool's announcement.
  cam.reset();
  EXPECT_TRUE(f.wait_for_change(15000));
  EXPECT_TRUE(finder_lists(f, "Short Lived", false));
}

TEST_F(Mdns, HostRenameAnnouncesAgain) {
  const auto announced = publisher::create("STUDIO (rename)", "_zav._tcp", 5972, 0, "", false);
  ASSERT_TRUE(browsed(*daemon, "STUDIO (rename)"));
  // The daemon registers its new host name: the publisher withdraws and announces again.
  daemon->run("avahi-set-host-name zav-renamed");
  bool on_new_host = eventually(
      [&] {
        const std::string out = daemon->run("avahi-browse -rpt _zav._tcp");
        // avahi-browse -p prints semicolon-separated fields. This matches the resolved line
        // carrying the new host, the address and the port.
        return out.find("zav-renamed.local;127.0.0.1;5972") != std::string::npos;
      },
      std::chrono::seconds(15));
  EXPECT_TRUE(on_new_host) << daemon->run("avahi-browse -rpt _zav._tcp");
}

TEST_F(Mdns, DaemonRestart) {
  const auto announced = publisher::create("STUDIO (restart)", "_zav._tcp", 5971, 0, "", false);
  finder f(nullptr, finder_settings{});
  ASSERT_TRUE(finder_lists(f, "STUDIO (restart)"));
  // Drains every pending change so that the next wait reports only the loss of the daemon.
  while (f.wait_for_change(0)) {
  }

  daemon->stop_avahi();
  EXPECT_TRUE(f.wait_for_change(15000)) << "losing the daemon drops the entries";
  EXPECT_TRUE(f.get_sources().empty());
  // A second change within 500 ms would mean the entries were dropped one at a time.
  EXPECT_FALSE(f.wait_for_change(500)) << "all entries go with one change";

  daemon->start_avahi();
  EXPECT_TRUE(browsed(*daemon, "STUDIO (restart)")) << "the publisher announces again";
  EXPECT_TRUE(finder_lists(f, "STUDIO (restart)")) << "the browser finds it again";
}

}  // namespace
}  // namespace zav::reference::mdns
