// The library's own sender and receiver on loopback: pictures sent by a send handle come out of a
// receive handle's capture, and the receiver's tally reaches the sender.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "recv/receiver_wrapper.h"
#include "support/eventually.h"
#include "support/loopback_link.h"
#include "zav.h"

namespace {

TEST(sender_to_receiver, pictures_and_tally_cross_a_loopback_connection) {
  zav::test::loopback_link link("recv e2e", "e2e");
  ASSERT_TRUE(link.made());
  ZAVlib_send_instance_t sender = link.sender();
  ZAVlib_recv_instance_t receiver = link.receiver();
  EXPECT_EQ(1, ZAVlib_send_get_no_connections(sender, 5000));

  const int w = 128, h = 72;
  std::vector<uint8_t> picture(size_t(w) * 2 * h);
  for (size_t i = 0; i < picture.size(); i += 2) {
    picture[i] = 128;
    picture[i + 1] = 150;
  }
  ZAVlib_video_frame_v2_t frame = zav::test::progressive_uyvy(w, h, picture.data());
  frame.metadata = "<frame-text/>";

  ZAVlib_video_frame_v2_t got{};
  int32_t result = ZAVLIB_FRAME_TYPE_NONE;
  for (int i = 0; i < 100 && result != ZAVLIB_FRAME_TYPE_VIDEO; ++i) {
    ZAVlib_send_send_video_v2(sender, &frame);
    result = ZAVlib_recv_capture_v3(receiver, &got, nullptr, nullptr, 50);
  }
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_VIDEO, result);
  EXPECT_EQ(ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), got.fourcc);
  EXPECT_EQ(w, got.width);
  EXPECT_EQ(h, got.height);
  EXPECT_EQ(30000, got.rate_numerator);
  EXPECT_NEAR(150, got.data[2 * w * (h / 2) + 1], 4);
  ASSERT_NE(nullptr, got.metadata);
  EXPECT_STREQ("<frame-text/>", got.metadata);
  ZAVlib_recv_free_video_v2(receiver, &got);
  // A second free, and texts the handle never handed out, are ignored (the sanitizer would see a
  // double or foreign delete).
  ZAVlib_recv_free_video_v2(receiver, &got);
  char foreign[] = "<not-handed-out/>";
  ZAVlib_video_frame_v2_t stranger{};
  stranger.metadata = foreign;
  ZAVlib_recv_free_video_v2(receiver, &stranger);
  ZAVlib_audio_frame_v3_t stranger_audio{};
  stranger_audio.metadata = foreign;
  ZAVlib_recv_free_audio_v3(receiver, &stranger_audio);
  ZAVlib_metadata_frame_t stranger_text{0, 0, foreign};
  ZAVlib_recv_free_metadata(receiver, &stranger_text);
  ZAVlib_recv_free_string(receiver, foreign);
  EXPECT_STREQ("<not-handed-out/>", foreign);

  reinterpret_cast<zav::reference::recv::receiver_wrapper*>(receiver)->set_tally(true, false);
  ZAVlib_tally_t tally{};
  EXPECT_TRUE(zav::test::eventually([&] {
    ZAVlib_send_get_tally(sender, &tally, 100);
    return tally.on_program && !tally.on_preview;
  }));

  link.destroy_receiver();
  EXPECT_TRUE(
      zav::test::eventually([&] { return ZAVlib_send_get_no_connections(sender, 0) == 0; }));
}

}  // namespace
