// The frame synchroniser between threads: its own thread taking frames while application threads
// capture and free, destroy while that thread waits in the receiver, and the library's own sender
// and receiver on loopback underneath it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "fake_receiver.h"
#include "framesync/frame_sync.h"
#include "support/eventually.h"
#include "support/loopback_link.h"
#include "zav.h"

namespace {

using zav::reference::framesync::frame_sync_impl;
using zav::test::fake_receiver;

TEST(frame_sync_threads, captures_on_many_threads_give_every_frame_back_exactly_once) {
  fake_receiver receiver(true);
  auto sync = std::make_unique<frame_sync_impl>(receiver.instance(), fake_receiver::ops());
  std::atomic<bool> done{false};
  std::atomic<int> shown{0};
  std::vector<std::thread> viewers;
  for (int t = 0; t < 3; ++t) {
    viewers.emplace_back([&, t] {
      std::vector<ZAVlib_video_frame_v2_t> out;
      while (!done.load()) {
        ZAVlib_video_frame_v2_t frame;
        sync->capture_video(frame, t);  // progressive, interleaved and field requests at once
        if (frame.data) {
          ++shown;
          out.push_back(frame);
        }
        if (out.size() > 3) {
          sync->free_video(out.front());
          out.erase(out.begin());
        }
      }
      for (const auto& frame : out) sync->free_video(frame);
    });
  }
  EXPECT_TRUE(zav::test::eventually([&] { return shown.load() > 200; }));
  done = true;
  for (auto& viewer : viewers) viewer.join();
  sync.reset();
  EXPECT_GT(receiver.made(), 0u);
  EXPECT_EQ(receiver.made(), receiver.returned_count());
  EXPECT_EQ(1, receiver.max_returns());
}

TEST(frame_sync_threads, audio_taken_in_on_its_thread_comes_out_in_the_callers_format) {
  fake_receiver receiver;
  std::vector<float> samples(2 * 480);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 97) / 97.0f;
  auto sync = std::make_unique<frame_sync_impl>(receiver.instance(), fake_receiver::ops());
  std::atomic<bool> done{false};
  std::thread depth_reader([&] {
    while (!done.load()) EXPECT_GE(sync->audio_queue_depth(), 0);
  });
  int captured = 0;
  for (int i = 0; i < 60; ++i) {
    if (i < 50)
      receiver.queue_audio({48000, 2, 480, int64_t(i) * 100'000, samples.data(), 4 * 480, nullptr, 0});
    ZAVlib_audio_frame_v2_t out;
    sync->capture_audio(out, 44100, 1, 441);
    ASSERT_EQ(44100, out.sample_rate);
    ASSERT_EQ(1, out.channel_count);
    ASSERT_EQ(441, out.sample_count);
    ASSERT_NE(nullptr, out.data);
    captured += out.data[440] != 0.0f;
    sync->release_audio_buffer(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(zav::test::eventually([&] { return receiver.audio_returned() == 50; }));
  done = true;
  depth_reader.join();
  sync.reset();
  EXPECT_GT(captured, 0);  // some captures carried converted samples, not only silence
}

TEST(frame_sync_threads, pictures_from_a_loopback_sender_come_out_at_the_callers_pace) {
  zav::test::loopback_link link("fsync e2e", "fsync");
  ASSERT_TRUE(link.made());
  ZAVlib_send_instance_t sender = link.sender();
  ZAVlib_framesync_instance_t sync = ZAVlib_framesync_create(link.receiver());
  ASSERT_NE(nullptr, sync);
  // Only a broken link keeps the first picture from coming for this long; a busy machine running
  // the sanitizers may take seconds over the connection and the switch-on.
  constexpr uint32_t first_picture_wait_ms = 60000;
  EXPECT_EQ(1, ZAVlib_send_get_no_connections(sender, first_picture_wait_ms));

  const int w = 64, h = 36;
  std::vector<uint8_t> picture(size_t(w) * 2 * h, 128);
  const ZAVlib_video_frame_v2_t frame = zav::test::progressive_uyvy(w, h, picture.data());

  ZAVlib_video_frame_v2_t got{};
  EXPECT_TRUE(zav::test::eventually([&] {
    ZAVlib_send_send_video_v2(sender, &frame);
    ZAVlib_framesync_capture_video(sync, &got, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
    if (got.data) return true;
    ZAVlib_framesync_free_video(sync, &got);
    return false;
  }, std::chrono::milliseconds(first_picture_wait_ms)));
  EXPECT_EQ(w, got.width);
  EXPECT_EQ(h, got.height);
  EXPECT_EQ(ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), got.fourcc);

  // With nothing more sent the same picture comes again.
  ZAVlib_video_frame_v2_t again{};
  ZAVlib_framesync_capture_video(sync, &again, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  EXPECT_NE(nullptr, again.data);
  ZAVlib_framesync_free_video(sync, &again);
  ZAVlib_framesync_free_video(sync, &got);

  // Destroyed while its thread waits in the receiver for a frame that does not come.
  ZAVlib_framesync_destroy(sync);
  link.destroy_receiver();
  link.destroy_sender();
}

}  // namespace
