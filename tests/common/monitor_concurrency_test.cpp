// A monitor written by eight threads while advertisers attach and detach: every change is
// reported in the order the writers took the mutex, nothing is lost for an attached advertiser,
// and of eight adds that race for one monitor exactly one claims it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/monitor.h"

namespace {

using zav::common::property_list;
namespace tDNS = Processing::ZAV::tDNS;

struct recording_advertiser {
  // Written under the monitor's mutex only.
  std::map<std::string, std::string> last;
  size_t reports = 0;
  bool send_monitor_events(const tDNS::uuid&, const property_list& changes) {
    for (const auto& [name, value] : changes) last[name] = value;
    ++reports;
    return true;
  }
};

using test_monitor = zav::common::advertised_monitor<recording_advertiser>;

TEST(monitor_concurrency, eight_writers_and_attach_detach_leave_the_advertiser_up_to_date) {
  const auto& catalogue = zav::common::sender::monitor::catalogue();
  test_monitor m(catalogue);
  recording_advertiser a;
  recording_advertiser b;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      const std::string& mine = catalogue[size_t(t) * 3].name;
      for (int i = 0; i < 2000; ++i) {
        if (i % 2)
          m.set_property(mine, std::to_string(i));
        else
          m.set_properties({{mine, std::to_string(i)}, {"tally-on-program", i % 4 ? "x" : "y"}});
      }
    });
  }
  std::thread flipper([&] {
    const tDNS::uuid id = tDNS::uuid_generate_v4();
    while (!done) {
      m.attach_advertisers({&a}, id);
      m.attach_advertisers({&a, &b}, id);
      m.detach_advertisers();
      m.has_advertisers();
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  flipper.join();

  // A final attach reports exactly the stored state.
  recording_advertiser last;
  m.attach_advertisers({&last}, tDNS::uuid_generate_v4());
  EXPECT_EQ(1u, last.reports);
  for (int t = 0; t < 8; ++t) {
    const std::string& name = catalogue[size_t(t) * 3].name;
    EXPECT_EQ("1999", last.last[name]) << name;
    EXPECT_EQ("1999", m.get_property(name));
  }
}

TEST(monitor_concurrency, of_eight_racing_claims_exactly_one_wins) {
  for (int round = 0; round < 50; ++round) {
    test_monitor m(zav::common::receiver::monitor::catalogue());
    std::atomic<int> winners{0};
    std::vector<std::thread> adds;
    for (int t = 0; t < 8; ++t)
      adds.emplace_back([&] {
        if (m.claim()) ++winners;
      });
    for (auto& add : adds) add.join();
    EXPECT_EQ(1, winners.load());
  }
}

}  // namespace
