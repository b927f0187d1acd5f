// A program that exits while its handles of every family still run: the threads of its send,
// receive and find handles, of its listeners and of its advertisers go on working while the
// process destroys its static objects, and none of them may touch one that is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"
#include "support/loopback_link.h"
#include "support/test_env.h"
#include "zav.h"
#include "zav_advertiser.h"
#include "zav_listener.h"

namespace {

using namespace std::chrono_literals;

TEST(exit_with_open_handles, nothing_reads_a_destroyed_object) {
  zav::test::scoped_temp_dir home;
  EXPECT_EQ(0, zav::test::run_test_in_child("exit_with_open_handles_child.DISABLED_exit",
                                            {{"HOME", home.path()}, {"TMPDIR", home.path()}}));
}

// What the child leaves running, reachable so that LeakSanitizer does not count it.
void* volatile left_open[8];

TEST(exit_with_open_handles_child, DISABLED_exit) {
  // Registered before the library makes its statics, so it runs after they are destroyed: long
  // enough for the periodic work of every thread (statistics, monitor events, reconnects).
  std::atexit([] { std::this_thread::sleep_for(6s); });

  auto* server = new zav::test::fake_discovery_server;
  auto* link = new zav::test::loopback_link("exit test", "exit test");
  left_open[0] = server;
  left_open[1] = link;
  ASSERT_TRUE(link->made());
  const std::string server_url = "127.0.0.1:" + std::to_string(server->port());
  const ZAVlib_find_settings_t find_settings = {true, nullptr, nullptr};
  ZAVlib_find_instance_t finder = ZAVlib_find_create_v2(&find_settings);
  ASSERT_NE(nullptr, finder);
  const ZAVlib_recv_listener_create_t recv_listener_settings = {server_url.c_str()};
  ZAVlib_recv_listener_instance_t recv_listener =
      ZAVlib_recv_listener_create(&recv_listener_settings);
  ASSERT_NE(nullptr, recv_listener);
  const ZAVlib_send_listener_create_t send_listener_settings = {server_url.c_str()};
  ZAVlib_send_listener_instance_t send_listener =
      ZAVlib_send_listener_create(&send_listener_settings);
  ASSERT_NE(nullptr, send_listener);
  const ZAVlib_recv_advertiser_create_t recv_advertiser_settings = {server_url.c_str()};
  ZAVlib_recv_advertiser_instance_t recv_advertiser =
      ZAVlib_recv_advertiser_create(&recv_advertiser_settings);
  ASSERT_NE(nullptr, recv_advertiser);
  EXPECT_TRUE(
      ZAVlib_recv_advertiser_add_receiver(recv_advertiser, link->receiver(), true, true, "in"));
  const ZAVlib_send_advertiser_create_t send_advertiser_settings = {server_url.c_str()};
  ZAVlib_send_advertiser_instance_t send_advertiser =
      ZAVlib_send_advertiser_create(&send_advertiser_settings);
  ASSERT_NE(nullptr, send_advertiser);
  EXPECT_TRUE(ZAVlib_send_advertiser_add_sender(send_advertiser, link->sender(), true));
  void* const handles[] = {finder, recv_listener, send_listener, recv_advertiser, send_advertiser};
  for (size_t i = 0; i < std::size(handles); ++i) left_open[i + 2] = handles[i];
  ASSERT_TRUE(zav::test::eventually([&] {
    return ZAVlib_recv_listener_is_connected(recv_listener) &&
           ZAVlib_send_listener_is_connected(send_listener);
  }, 30s));

  // An application thread keeps sending while the process exits, as a capture thread would; the
  // receiver's threads keep decoding what arrives.
  auto* picture = new std::vector<uint8_t>(64 * 2 * 36, 128);
  left_open[7] = picture;
  ZAVlib_send_instance_t sender = link->sender();
  std::thread([sender, picture] {
    const ZAVlib_video_frame_v2_t frame = zav::test::progressive_uyvy(64, 36, picture->data());
    for (;;) {
      ZAVlib_send_send_video_v2(sender, &frame);
      std::this_thread::sleep_for(20ms);
    }
  }).detach();
  ASSERT_TRUE(zav::test::eventually([&] {
    ZAVlib_recv_queue_t queue{};
    ZAVlib_recv_get_queue(link->receiver(), &queue);
    return queue.video_frames > 0;
  }, 30s));
  // The test program's main returns next, which is exit() with all of them open.
}

}  // namespace
