// What the process counts of the messages its senders' connections hold waiting, while two
// threads push messages that every receiver shares and receivers hang up or fall behind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/monitor.h"
#include "send/connection.h"
#include "send/server.h"
#include "support/eventually.h"
#include "paced_streams.h"
#include "receiver_peer.h"
#include "recording_owner.h"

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
    EXPECT_GT(connection::process_backlog_bytes(), 0u);  // the readers are behind
    readers.clear();
    peers.clear();
    EXPECT_TRUE(zav::test::eventually([&] { return s.connection_count() == 0; }));
  }
  EXPECT_EQ(0u, connection::process_backlog_bytes());
}

}  // namespace
