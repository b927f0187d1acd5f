// The library's life in a process. Loaded and unloaded again and again, as a host that opens
// plug-ins on demand does: each cycle gives back everything the library took from the heap, also
// when the cycle initialises the library and uses handles of every kind. Under LeakSanitizer
// whatever an unloaded copy left allocated is reported when the child process ends; without it
// the heap in use is compared across the cycles. And a program that returns from main while its
// handles still run ends cleanly.
#include <dlfcn.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "send/send_context.h"
#include "support/child_process.h"
#include "support/loopback_link.h"
#include "support/test_env.h"
#include "zav.h"

namespace {

// A progressive grey UYVY picture of 64x36 at 30000/1001 over `picture`, which it sizes.
ZAVlib_video_frame_v2_t grey_frame(std::vector<uint8_t>& picture) {
  const int w = 64, h = 36;
  picture.assign(size_t(w) * 2 * h, 128);
  return zav::test::progressive_uyvy(w, h, picture.data());
}

// Twenty load, use and unload cycles after three that let the C and C++ run-times set up what
// they keep for good.
void expect_cycles_leave_nothing(const std::function<void(void*)>& use) {
  const char* path = std::getenv("ZAV_TEST_LIBRARY");
  ASSERT_NE(nullptr, path);
  const auto cycle = [&] {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    use(handle);
    EXPECT_EQ(0, dlclose(handle));
  };
  for (int i = 0; i < 3; ++i) cycle();
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 20; ++i) cycle();
  const size_t after = mallinfo2().uordblks;
  // The sanitizers' allocator reports nothing here; LeakSanitizer judges at exit instead.
  EXPECT_LT(after, before + 20 * 64);
}

#define ZAV_FUNCTION(handle, name) reinterpret_cast<decltype(&name)>(dlsym(handle, #name))

// Initialises the library, then creates, uses and destroys a sender, a receiver connected to it
// with a frame synchroniser on top, a finder and a routing handle, and destroys the library.
void use_every_handle(void* library) {
  const auto initialize = ZAV_FUNCTION(library, ZAVlib_initialize);
  const auto destroy = ZAV_FUNCTION(library, ZAVlib_destroy);
  const auto send_create = ZAV_FUNCTION(library, ZAVlib_send_create);
  const auto send_video = ZAV_FUNCTION(library, ZAVlib_send_send_video_v2);
  const auto connections = ZAV_FUNCTION(library, ZAVlib_send_get_no_connections);
  const auto send_destroy = ZAV_FUNCTION(library, ZAVlib_send_destroy);
  const auto source_name = ZAV_FUNCTION(library, ZAVlib_send_get_source_name);
  const auto recv_create = ZAV_FUNCTION(library, ZAVlib_recv_create_v3);
  const auto recv_capture = ZAV_FUNCTION(library, ZAVlib_recv_capture_v3);
  const auto recv_free = ZAV_FUNCTION(library, ZAVlib_recv_free_video_v2);
  const auto recv_destroy = ZAV_FUNCTION(library, ZAVlib_recv_destroy);
  const auto sync_create = ZAV_FUNCTION(library, ZAVlib_framesync_create);
  const auto sync_capture = ZAV_FUNCTION(library, ZAVlib_framesync_capture_video);
  const auto sync_free = ZAV_FUNCTION(library, ZAVlib_framesync_free_video);
  const auto sync_destroy = ZAV_FUNCTION(library, ZAVlib_framesync_destroy);
  const auto find_create = ZAV_FUNCTION(library, ZAVlib_find_create_v2);
  const auto find_destroy = ZAV_FUNCTION(library, ZAVlib_find_destroy);
  const auto routing_create = ZAV_FUNCTION(library, ZAVlib_routing_create);
  const auto routing_destroy = ZAV_FUNCTION(library, ZAVlib_routing_destroy);
  ASSERT_TRUE(initialize && destroy && send_create && send_video && connections && send_destroy &&
              source_name && recv_create && recv_capture && recv_free && recv_destroy &&
              sync_create && sync_capture && sync_free && sync_destroy && find_create &&
              find_destroy && routing_create && routing_destroy);
  ASSERT_TRUE(initialize());

  const ZAVlib_send_create_t send_settings = {"unload cycle", nullptr, false, false};
  ZAVlib_send_instance_t sender = send_create(&send_settings);
  ASSERT_NE(nullptr, sender);
  const uint16_t port = reinterpret_cast<zavlib_send_context*>(sender)->get_port();
  const std::string url = "127.0.0.1:" + std::to_string(port);
  const ZAVlib_recv_create_v3_t recv_settings = {{source_name(sender)->name, url.c_str()},
                                                 ZAVLIB_RECV_COLOR_FORMAT_UYVY_BGRA,
                                                 ZAVLIB_RECV_BANDWIDTH_HIGHEST,
                                                 true,
                                                 "unload cycle"};
  ZAVlib_recv_instance_t receiver = recv_create(&recv_settings);
  ASSERT_NE(nullptr, receiver);
  EXPECT_EQ(1, connections(sender, 10000));

  std::vector<uint8_t> picture;
  ZAVlib_video_frame_v2_t frame = grey_frame(picture);
  frame.metadata = "<cycle/>";
  ZAVlib_video_frame_v2_t got{};
  int32_t result = ZAVLIB_FRAME_TYPE_NONE;
  for (int i = 0; i < 200 && result != ZAVLIB_FRAME_TYPE_VIDEO; ++i) {
    send_video(sender, &frame);
    result = recv_capture(receiver, &got, nullptr, nullptr, 50);
  }
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_VIDEO, result);
  if (result == ZAVLIB_FRAME_TYPE_VIDEO) recv_free(receiver, &got);

  ZAVlib_framesync_instance_t sync = sync_create(receiver);
  ASSERT_NE(nullptr, sync);
  send_video(sender, &frame);
  ZAVlib_video_frame_v2_t synced{};
  sync_capture(sync, &synced, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  sync_free(sync, &synced);
  sync_destroy(sync);
  recv_destroy(receiver);
  send_destroy(sender);

  const ZAVlib_find_settings_t find_settings = {true, nullptr, nullptr};
  find_destroy(find_create(&find_settings));
  const ZAVlib_routing_create_t routing_settings = {"unload routing", nullptr};
  routing_destroy(routing_create(&routing_settings));
  destroy();
}

TEST(library_unload, cycles_leave_nothing_on_the_heap) {
  if (!std::getenv("ZAV_TEST_LIBRARY"))
    GTEST_SKIP() << "ZAV_TEST_LIBRARY is not set (run the tests through ctest)";
  zav::test::scoped_temp_dir home;
  const zav::test::env_changes environment = {{"HOME", home.path()}, {"TMPDIR", home.path()}};
  EXPECT_EQ(0,
            zav::test::run_test_in_child("library_unload_child.DISABLED_load_only", environment));
  EXPECT_EQ(
      0, zav::test::run_test_in_child("library_unload_child.DISABLED_every_handle", environment));
}

TEST(library_unload_child, DISABLED_load_only) {
  expect_cycles_leave_nothing(
      [](void* library) { EXPECT_NE(nullptr, dlsym(library, "ZAVlib_version")); });
}

TEST(library_unload_child, DISABLED_every_handle) {
  expect_cycles_leave_nothing(use_every_handle);
}

// The child returns from main while its sender, receiver and finder still run: their threads go
// on working while the process destroys its static objects. It holds the exit open for a few
// seconds after the library's function-local statics are gone, long enough for every periodic job
// of the handles' threads (statistics are published every five seconds) to run at least once in
// that state.
TEST(process_exit, handles_never_destroyed_let_the_process_exit_cleanly) {
  zav::test::scoped_temp_dir home;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(0, zav::test::run_test_in_child("process_exit_child.DISABLED_leave_handles_running",
                                            {{"HOME", home.path()}, {"TMPDIR", home.path()}}));
  // Six seconds are the child's own wait; the rest is set-up and a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
}

// Where the child keeps its handles, as an application that still uses them at exit would: they
// stay reachable, so LeakSanitizer does not count them.
void* volatile left_running[3];

TEST(process_exit_child, DISABLED_leave_handles_running) {
  // Registered before the library makes its statics, so it runs after they are destroyed.
  std::atexit([] { std::this_thread::sleep_for(std::chrono::seconds(6)); });

  const ZAVlib_send_create_t send_settings = {"left running", nullptr, false, false};
  ZAVlib_send_instance_t sender = ZAVlib_send_create(&send_settings);
  ASSERT_NE(nullptr, sender);
  const uint16_t port = reinterpret_cast<zavlib_send_context*>(sender)->get_port();
  const std::string url = "127.0.0.1:" + std::to_string(port);
  const ZAVlib_recv_create_v3_t recv_settings = {
      {ZAVlib_send_get_source_name(sender)->name, url.c_str()},
      ZAVLIB_RECV_COLOR_FORMAT_UYVY_BGRA,
      ZAVLIB_RECV_BANDWIDTH_HIGHEST,
      true,
      "left running"};
  ZAVlib_recv_instance_t receiver = ZAVlib_recv_create_v3(&recv_settings);
  ASSERT_NE(nullptr, receiver);
  const ZAVlib_find_settings_t find_settings = {true, nullptr, nullptr};
  ZAVlib_find_instance_t finder = ZAVlib_find_create_v2(&find_settings);
  ASSERT_NE(nullptr, finder);
  left_running[0] = sender;
  left_running[1] = receiver;
  left_running[2] = finder;
  ASSERT_EQ(1, ZAVlib_send_get_no_connections(sender, 10000));

  std::vector<uint8_t> picture;
  const ZAVlib_video_frame_v2_t frame = grey_frame(picture);
  int captured = 0;
  for (int i = 0; i < 400 && captured < 5; ++i) {
    ZAVlib_send_send_video_v2(sender, &frame);
    ZAVlib_video_frame_v2_t got{};
    if (ZAVlib_recv_capture_v3(receiver, &got, nullptr, nullptr, 50) == ZAVLIB_FRAME_TYPE_VIDEO) {
      ++captured;
      ZAVlib_recv_free_video_v2(receiver, &got);
    }
  }
  EXPECT_EQ(5, captured);
  // The frames keep the statistics changing up to the exit.
  ZAVlib_send_send_video_v2(sender, &frame);
}

}  // namespace
