// What the process counts of the messages its senders' connections hold waiting, while two
// threads push messages that every receiver shares and receivers hang up, fall behind or are let
// go for the process's budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/monitor.h"
#include "core/logger.h"
#include "paced_streams.h"
#include "receiver_peer.h"
#include "recording_owner.h"
#include "send/connection.h"
#include "send/server.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using zav::reference::send::connection;
using zav::reference::send::server;
using zav::test::receiver_peer;

// Half of the receivers read steadily, the others read nothing and hang up halfway, while two
// threads push 64 KB messages that every receiver takes: the count each message holds once goes
// back to nothing once the receivers are gone.
TEST(send_backlog, shared_messages_are_counted_back_to_nothing_as_receivers_hang_up) {
  zav::common::sender::monitor monitor;
  zav::test::recording_owner owner;
  {
    server s(&monitor, Processing::ZAV::Config::get_logger("zavs|backlog test"), &owner, true,
             "cam", "HOST (cam)", nullptr, false, zav::reference::send::server_options{});
    constexpr size_t receiver_count = 8;
    std::vector<std::unique_ptr<receiver_peer>> peers;
    std::vector<std::unique_ptr<zav::test::steady_reader>> readers;
    for (size_t i = 0; i < receiver_count; ++i) {
      peers.push_back(std::make_unique<receiver_peer>(s.port(), "127.0.0.1", 16 << 10));
      peers.back()->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
      if (i % 2 == 0) readers.push_back(std::make_unique<zav::test::steady_reader>(*peers.back(), 1e6));
    }
    ASSERT_TRUE(zav::test::eventually([&] {
      size_t greeted = 0;
      s.for_each_connection([&](connection& c) { greeted += c.greeted() ? 1 : 0; });
      return greeted == receiver_count;
    }));
    std::vector<std::thread> pushing;
    for (int t = 0; t < 2; ++t) {
      pushing.emplace_back([&s] {
        for (int n = 0; n < 100; ++n) {
          zav::test::send_text_metadata(s, 64 << 10);
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    std::this_thread::sleep_for(50ms);
    for (size_t i = 1; i < receiver_count; i += 2) peers[i]->close();
    for (std::thread& t : pushing) t.join();
    EXPECT_GT(connection::process_backlog_bytes(), 0);  // the readers are behind
    readers.clear();
    peers.clear();
    EXPECT_TRUE(zav::test::eventually([&] { return s.connection_count() == 0; }));
  }
  EXPECT_EQ(0, connection::process_backlog_bytes());
}

// Two senders, each with receivers that share its messages, half of them reading steadily and the
// others nothing, while two threads push 64 KB messages to both and the process's budget is 1 MiB:
// the budget lets receivers go while the pushes and the sends go on, the count never dips below
// nothing, and it goes back to nothing once the receivers are gone.
TEST(send_backlog, receivers_are_let_go_for_the_budget_while_messages_come_and_go) {
  namespace cfg = Processing::ZAV::Config;
  zav::test::scoped_temp_dir dir;
  auto log = std::make_shared<cfg::logger>("zavs", cfg::log_settings{true, "warning", dir.path()});
  zav::common::sender::monitor monitor;
  zav::test::recording_owner owner;
  {
    std::unique_ptr<server> senders[2];
    for (auto& s : senders)
      s = std::make_unique<server>(&monitor, log, &owner, true, "cam", "HOST (cam)", nullptr, false,
                                   zav::reference::send::server_options{});
    constexpr size_t receiver_count = 4;  // of each sender
    std::vector<std::unique_ptr<receiver_peer>> peers;
    std::vector<std::unique_ptr<zav::test::steady_reader>> readers;
    for (auto& s : senders) {
      for (size_t i = 0; i < receiver_count; ++i) {
        peers.push_back(std::make_unique<receiver_peer>(s->port(), "127.0.0.1", 16 << 10));
        peers.back()->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
        if (i % 2 == 0)
          readers.push_back(std::make_unique<zav::test::steady_reader>(*peers.back(), 1e6));
      }
    }
    ASSERT_TRUE(zav::test::eventually([&] {
      size_t greeted = 0;
      for (auto& s : senders)
        s->for_each_connection([&](connection& c) { greeted += c.greeted() ? 1 : 0; });
      return greeted == 2 * receiver_count;
    }));
    std::atomic<int64_t> lowest{0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done) {
        lowest = std::min(lowest.load(), connection::process_backlog_bytes());
        std::this_thread::yield();
      }
    });
    {
      zav::test::scoped_backlog_budget budget(1 << 20);
      std::vector<std::thread> pushing;
      for (int t = 0; t < 2; ++t) {
        pushing.emplace_back([&senders] {
          for (int n = 0; n < 100; ++n)
            for (auto& s : senders) zav::test::send_text_metadata(*s, 64 << 10);
        });
      }
      for (std::thread& t : pushing) t.join();
    }
    readers.clear();
    peers.clear();
    for (auto& s : senders)
      EXPECT_TRUE(zav::test::eventually([&] { return s->connection_count() == 0; }));
    done = true;
    watch.join();
    EXPECT_EQ(0, lowest.load());
  }
  EXPECT_EQ(0, connection::process_backlog_bytes());
  log.reset();  // written out
  EXPECT_NE(std::string::npos,
            zav::test::read_text(Processing::ZAV::Config::log_file_path(dir.path()))
                .find(" let go: the process holds more audio and metadata than its budget"));
}

}  // namespace
