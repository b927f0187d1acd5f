// Finders and publishers created and destroyed while the daemon delivers their callbacks, and the
// change signal shared by waiting, merging and reporting threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "discovery/finder.h"
#include "discovery/mdns_publisher.h"
#include "mdns_daemon.h"
#include "support/eventually.h"

// libdbus takes its global connection lock and a connection's own lock in one order when a
// connection opens and in the other when it closes. The connections are never the same one (each
// Avahi client opens its own), so the cycle ThreadSanitizer builds from it cannot close; it is
// libdbus's own and not reported here.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }

namespace zav::reference::mdns {
namespace {

using namespace std::chrono_literals;

TEST(FinderConcurrency, ChangeSignalWakesWaitersOnce) {
  finder f(nullptr, finder_settings{});
  std::atomic<int> woken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      while (!done.load()) {
        if (f.wait_for_change(20)) woken.fetch_add(1);
      }
    });
  }
  std::thread merger([&] {
    while (!done.load()) EXPECT_TRUE(f.get_sources().empty());
  });
  for (int i = 0; i < 50; ++i) {
    f.discovery_updated();
    EXPECT_TRUE(test::eventually([&] { return woken.load() == i + 1; }, 5s)) << "change " << i;
  }
  done.store(true);
  for (auto& t : waiters) t.join();
  merger.join();
  EXPECT_EQ(woken.load(), 50) << "the first waiter clears the flag for all";
}

class FinderTeardown : public test::mdns_daemon_test {};

TEST_F(FinderTeardown, DuringCallbacks) {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // Publishers come and go, so the finders keep receiving browse and resolve callbacks.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        auto p = publisher::create("CHURN (" + std::to_string(t) + "-" + std::to_string(i % 4) + ")",
                                   "_zav._tcp", 6000 + t, 0, "", false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 7)));
      }
    });
  }
  // Finders are torn down at every stage: before the daemon answered, while entries resolve,
  // while another thread merges or waits.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        finder f(nullptr, finder_settings{});
        std::thread reader([&] {
          for (int k = 0; k < 5; ++k) {
            f.get_sources();
            f.wait_for_change(2);
          }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds((i * 7 + t * 3) % 40));
        reader.join();
      }
    });
  }
  // A long-lived finder must still see the sources afterwards.
  finder steady(nullptr, finder_settings{});
  const auto stays = publisher::create("STEADY (cam)", "_zav._tcp", 6100, 0, "", false);
  std::this_thread::sleep_for(3s);
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& r : steady.get_sources()) {
          if (r.name == "STEADY (cam)") return true;
        }
        return false;
      },
      15s));
}

}  // namespace
}  // namespace zav::reference::mdns
