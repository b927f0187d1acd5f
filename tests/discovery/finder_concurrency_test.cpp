// Finders and publishers created and destroyed while the daemon delivers their callbacks, and the
// change signal shared by waiting, merging and reporting threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config_store.h"
#include "discovery/discovery_client.h"
#include "discovery/discovery_server.h"
#include "discovery/finder.h"
#include "discovery/finder_tdns.h"
#include "discovery/mdns_publisher.h"
#include "mdns_daemon.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"

// libdbus takes its global connection lock and a connection's own lock in one order when a
// connection opens and in the other when it closes. The connections are never the same one (each
// Avahi client opens its own), so the cycle ThreadSanitizer builds from it cannot close; it is
// libdbus's own and not reported here.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }

namespace zav::reference::mdns {
namespace {

using namespace std::chrono_literals;

// Discovery-server queries made meanwhile retry after 100 ms instead of 10 s.
struct fake_discovery_server_guard {
  fake_discovery_server_guard() {
    Processing::ZAV::tDNS::Details::client_timing timing;
    timing.reconnect_delay = 100ms;
    finder::tdns::set_query_timing(timing);
  }
  ~fake_discovery_server_guard() { finder::tdns::set_query_timing({}); }
};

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


// A finder of the given discovery servers and peers only.
std::unique_ptr<finder> server_finder(const std::string& servers, const std::string& peers = "") {
  const Processing::ZAV::Config::config_store store(
      ("{\"zav.networks.discovery\": \"" + servers + "\"}").c_str());
  finder_settings settings;
  settings.use_peer_discovery = !peers.empty();
  settings.extra_addresses = peers;
  settings.use_plugins = false;
  settings.use_applications = false;
  return std::make_unique<finder>(&store, settings);
}

std::string add_source(int i) {
  return "<add_source><source><name>S" + std::to_string(i) +
         "</name><address>10.1.2.3</address><port>" + std::to_string(6000 + i) +
         "</port><groups><group>public</group></groups></source></add_source>";
}

// Each change is signalled after the list it announces is in place: a waiter that reads the list
// after every wake-up ends with the last one, however the changes and the reads interleave.
TEST(FinderConcurrency, NoChangeOfAServerListIsLost) {
  fake_discovery_server_guard guard;
  test::fake_discovery_server server;
  server.set_probe_answer(test::fake_discovery_server::probe_answer::silent);
  const auto f = server_finder("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(server.wait_for_messages(1));
  constexpr int changes = 60;
  std::size_t seen = 0;
  std::thread waiter([&] {
    while (seen < changes && f->wait_for_change(10000)) seen = f->get_sources().size();
  });
  for (int i = 0; i < changes; ++i) server.send_text(add_source(i), true);
  waiter.join();
  EXPECT_EQ(seen, std::size_t(changes));
}

// Finders come and go on shared contexts while their servers keep sending.
TEST(FinderConcurrency, FindersComeAndGoWhileServersSend) {
  fake_discovery_server_guard guard;
  test::fake_discovery_server one, two;
  const std::string servers =
      "127.0.0.1:" + std::to_string(one.port()) + ",127.0.0.1:" + std::to_string(two.port());
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; !done.load(); ++i) {
      (i % 2 ? one : two).send_text(i % 7 ? add_source(i % 13) : "<sources/>", true);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto steady = server_finder(servers);
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const auto f = server_finder(servers);
        for (int k = 0; k < (i + t) % 4; ++k) {
          f->get_sources();
          f->wait_for_change(3);
        }
      }
    });
  }
  for (auto& t : churn) t.join();
  done.store(true);
  sender.join();
  EXPECT_TRUE(test::eventually([&] { return !steady->get_sources().empty(); }));
}

// Peer clients connect, read and go while senders register and unregister; the server is then
// destroyed with clients still connected.
TEST(PeerDiscoveryConcurrency, ClientsAndRegistrationsChurn) {
  struct counting : i_discovery_update {
    void discovery_updated() override { changes.fetch_add(1); }
    std::atomic<int> changes{0};
  };
  auto server = std::make_unique<discovery_server>(asio::ip::make_address_v4("127.0.0.1"), 0);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server->get_port());
  std::atomic<bool> done{false};
  std::thread registrar([&] {
    for (int i = 0; !done.load(); ++i) {
      std::string name = "S";  // built in steps: g++ 12 warns falsely on a literal plus a string
      name += std::to_string(i % 5);
      const int32_t n = server->register_service(name, 6000 + i % 5, {"public"}, i % 2 == 0, false);
      if (i % 3) server->unregister_service(n);
      std::this_thread::sleep_for(1ms);
    }
  });
  counting staying_listener;
  std::mutex staying_mutex;
  discovery_client staying(staying_listener, staying_mutex, endpoint, false, {"public"});
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        counting listener;
        std::mutex list_mutex;
        discovery_client client(listener, list_mutex, endpoint, t == 0, {"public"});
        std::this_thread::sleep_for(std::chrono::milliseconds((i * 7 + t * 5) % 30));
        std::vector<service_record> records;
        std::lock_guard lock(list_mutex);
        client.append_sources(records);
      }
    });
  }
  for (auto& t : churn) t.join();
  EXPECT_TRUE(test::eventually([&] { return staying_listener.changes.load() > 0; }));
  done.store(true);
  registrar.join();
  server.reset();
  EXPECT_TRUE(test::eventually([&] {
    std::vector<service_record> records;
    std::lock_guard lock(staying_mutex);
    staying.append_sources(records);
    return records.empty();
  })) << "a lost server empties the list";
}

}  // namespace
}  // namespace zav::reference::mdns
