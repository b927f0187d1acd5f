// Many receivers coming and going while the owner changes what every receiver is told.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "receiver_peer.h"
#include "recording_owner.h"
#include "send/server.h"
#include "support/eventually.h"

namespace {

using zav::reference::send::server;
using zav::test::eventually;
using zav::test::receiver_peer;

TEST(server_concurrency, receivers_come_and_go_while_the_owner_changes_the_elements) {
  zav::common::sender::monitor monitor;
  zav::test::recording_owner owner;
  auto s = std::make_unique<server>(&monitor,
                                    Processing::ZAV::Config::get_logger("zavs|concurrency"),
                                    &owner, true, "cam", "HOST (cam)", "http://%IP%/", false);
  ASSERT_TRUE(s->is_listening());
  const uint16_t port = s->port();

  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  for (int t = 0; t < 6; ++t) {
    receivers.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        receiver_peer peer(port);
        peer.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
        peer.send_metadata(round % 2 ? "<zav_tally on_program=\"true\"/>"
                                     : "<zav_tally on_preview=\"true\"/>");
        peer.send_metadata("<zav_enabled_streams video=\"true\" audio=\"true\"/>");
        peer.send_metadata("<zav_video quality=\"low\" request_keyframe=\"\"/>");
        if (t % 2) peer.read(50);
      }
    });
  }
  std::thread owner_thread([&] {
    for (int i = 0; !stop; ++i) {
      s->set_failover("OTHER (cam)", "10.0.0.1:5961");
      s->add_connection_metadata("<zav_capabilities q_change_slow=\"true\"/>", 0, false, true, true);
      s->update_tally(1, 0, true);
      s->send_tally_echo(nullptr, true);
      s->update_tally(-1, 0, true);
      if (i % 8 == 0) s->clear_connection_metadata(true);
      s->add_connection_metadata("<owner/>", i, false, true, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (std::thread& t : receivers) t.join();
  // The owner stops before the last receiver comes: that receiver reads only its greeting, and
  // elements the owner kept adding would fill its queue and close it as a stalled reader.
  stop = true;
  owner_thread.join();
  // The earlier receivers left without waiting for their greetings: on a loaded machine many of
  // them still wait to be accepted, one after the other, before the last one is, so its greeting
  // may be seconds late. A closed connection still ends the read at once.
  receiver_peer last(port);
  const bool greeted = last.read(60000).has_value();
  EXPECT_TRUE(greeted);
  EXPECT_TRUE(eventually([&] { return s->connection_count() == 1; }, std::chrono::seconds(60)));
  s.reset();  // with one receiver still connected
  EXPECT_EQ(0, owner.last(owner.connection_counts));
  EXPECT_EQ((std::array<int, 3>{0, 0, 0}), owner.last(owner.demands));
}

}  // namespace
