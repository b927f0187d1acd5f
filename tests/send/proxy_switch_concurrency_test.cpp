// A receiver switching between the qualities while frames go out: the sender codes the proxy on
// its worker, scales the one kept for a resend on the calling thread, and codes and resends the
// kept frames from its housekeeping thread, all at once. The receiver never gets a frame older
// than one it already had.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "video_receiver_fixture.h"

namespace {

using namespace zav::test;

class proxy_switch : public video_receiver_fixture {};

TEST_F(proxy_switch, a_receiver_switching_quality_while_frames_go_out_gets_either_picture) {
  ZAVlib_send_create_t settings{"switching", nullptr, false, false};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  ASSERT_TRUE(h);
  auto peer = connect(h->get_port(), "high");
  ASSERT_TRUE(video_receivers(h, 1));

  std::mutex lock;
  std::vector<std::pair<int32_t, int32_t>> seen;  // width and quality of each video message
  std::atomic<bool> stop{false};
  std::atomic<int> other_sizes{0};
  std::atomic<int> older{0};
  std::thread reader([&] {
    int64_t last_timecode = 0;
    while (!stop) {
      auto m = peer->read(1000);
      if (m && m->type == 0) {
        const auto f = m->video_header();
        if (f.width != 704 && f.width != 640) ++other_sizes;
        if (f.timecode < last_timecode) ++older;
        last_timecode = f.timecode;
        std::lock_guard guard(lock);
        seen.emplace_back(f.width, f.quality);
      }
    }
  });
  auto saw = [&](int32_t width, int32_t quality) {
    std::lock_guard guard(lock);
    for (const auto& s : seen)
      if (s.first == width && s.second == quality) return true;
    return false;
  };

  std::vector<uint8_t> picture;
  ZAVlib_video_frame_v2_t frame = uyvy_frame(picture, 704, 396, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  for (int i = 0; i < 24; ++i) {
    peer->send_metadata(i % 2 ? "<zav_video quality=\"low\"/>" : "<zav_video quality=\"high\"/>");
    ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);
  }
  // The last frame goes out to high quality alone, so no proxy is coded for it; once the sender
  // pauses, a switch to low quality gets the proxy of that kept frame.
  auto quiet = [&] {
    for (size_t before = SIZE_MAX;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::lock_guard guard(lock);
      if (seen.size() == before) return;
      before = seen.size();
    }
  };
  auto forget = [&] {
    std::lock_guard guard(lock);
    seen.clear();
  };
  peer->send_metadata("<zav_video quality=\"high\"/>");
  quiet();
  forget();
  ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);
  EXPECT_TRUE(eventually([&] { return saw(704, 1); }));
  quiet();
  forget();
  peer->send_metadata("<zav_video quality=\"low\"/>");
  EXPECT_TRUE(eventually([&] { return saw(640, 0); }));
  stop = true;
  reader.join();
  zavlib_send_context::destroy(h);
  EXPECT_EQ(0, other_sizes.load());
  EXPECT_EQ(0, older.load());
}

}  // namespace
