// Adds and deletes of one receive handle from several threads, on two advertisers at once: the
// record is never freed while it is filled, a monitor reports through one advertiser at a time,
// and monitor changes written meanwhile do not deadlock with the advertisers' locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/monitor.h"
#include "common/receiver_advertiser.h"
#include "support/fake_discovery_server.h"

namespace {

class fake_receiver final : public zav::common::receiver::i_advertisable {
 public:
  const char* get_name() override { return "HOST (racing)"; }
  zav::common::receiver::monitor* get_monitor() override { return &monitor; }
  void get_enabled_streams(bool* video, bool* audio, bool* metadata) override {
    *video = *audio = *metadata = true;
  }
  void connect_by_name(const char*, const char*) override {}
  zav::common::receiver::monitor monitor;
};

TEST(advertiser_concurrency, racing_adds_and_deletes_keep_one_monitoring_advertiser) {
  zav::test::fake_discovery_server server;
  zav::common::receiver::advertiser first(server.endpoint());
  zav::common::receiver::advertiser second(server.endpoint());
  fake_receiver receiver;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      zav::common::receiver::advertiser& mine = t % 2 ? first : second;
      for (int i = 0; i < 40; ++i) {
        mine.add_receiver(&receiver, true, true, "input");
        mine.del_receiver(&receiver);
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; !done; ++i) receiver.monitor.set_property("audio-channels", std::to_string(i));
  });
  for (auto& t : threads) t.join();
  done = true;
  writer.join();
  first.remove_all_receivers();
  second.remove_all_receivers();
  EXPECT_FALSE(receiver.monitor.has_advertisers());

  // With both advertisers trying at once, exactly one monitors.
  std::atomic<int> monitoring{0};
  std::thread a([&] { monitoring += first.add_receiver(&receiver, false, true, nullptr); });
  std::thread b([&] { monitoring += second.add_receiver(&receiver, false, true, nullptr); });
  a.join();
  b.join();
  EXPECT_EQ(1, monitoring.load());
  first.remove_all_receivers();
  second.remove_all_receivers();
}

}  // namespace
