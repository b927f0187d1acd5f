// Keyframe supervision and quality advice of a send handle's compressed streams, on a clock the
// test moves: requests answered in time or late, the "q_change_slow" capability that receivers
// are told, the in-process queries and the rate controller's recommendation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "wire/frame_messages.h"
#include "video_receiver_fixture.h"

namespace {

using zav::reference::make_fourcc;

std::atomic<int64_t> fake_now{0};
int64_t fake_clock() { return fake_now.load(); }
void at_ms(int64_t ms) { fake_now = ms * 1'000'000; }

class keyframe_supervision : public zav::test::video_receiver_fixture {
 protected:
  zavlib_send_context* h = nullptr;
  std::unique_ptr<zav::test::receiver_peer> peer;

  void SetUp() override {
    const ZAVlib_send_create_t settings{"supervised", nullptr, false, false};
    h = zavlib_send_context::create(&settings, nullptr, false);
    ASSERT_TRUE(h);
    h->set_keyframe_clock(&fake_clock);
    at_ms(0);
  }

  // A receiver of the full stream. Once compressed frames have been sent, taking video makes it
  // ask for a keyframe; Kestrel frames answer that without counting as keyframes seen.
  void connect_receiver() {
    std::vector<uint8_t> packet(100, 90);
    const ZAVlib_video_frame_v2_t kestrel{64, 36, ZAVLIB_FOURCC('K', 'S', 'Q', '2'), 30000, 1001,
                                          0, 1, 0, packet.data(), 100, nullptr, 0};
    ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &kestrel);
    peer = connect(h->get_port(), "high");
    ASSERT_TRUE(video_receivers(h, 1));
    ASSERT_TRUE(zav::test::eventually([&] { return h->is_keyframe_requested(nullptr); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &kestrel);
    ASSERT_FALSE(h->is_keyframe_requested(nullptr));
  }
  void TearDown() override {
    peer.reset();
    zavlib_send_context::destroy(h);
  }

  // One H.264 packet of the full stream ("H264") or the proxy stream ("h264").
  void send_h264(bool full, bool key) {
    std::vector<uint8_t> packet(64, 0);
    std::memcpy(&packet[4], "H264", 4);
    packet[32] = key ? 1 : 0;
    const ZAVlib_video_frame_v2_t frame{
        64,           36, full ? ZAVLIB_FOURCC('H', '2', '6', '4') : ZAVLIB_FOURCC('h', '2', '6', '4'),
        30000,        1001, 0, ZAVLIB_FRAME_FORMAT_PROGRESSIVE, 0,
        packet.data(), static_cast<int32_t>(packet.size()), nullptr, 0};
    ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);
  }

  // The "q_change_slow" values receivers were told, in order, up to now.
  std::vector<std::string> announcements() {
    ZAVlib_metadata_frame_t marker{0, 0, const_cast<char*>("<marker/>")};
    ZAVlib_send_send_metadata(reinterpret_cast<ZAVlib_send_instance_t>(h), &marker);
    std::vector<std::string> values;
    for (;;) {
      auto m = peer->read();
      if (!m) {
        ADD_FAILURE() << "no marker";
        return values;
      }
      if (m->type != 2) continue;
      const std::string text = m->text();
      if (text == "<marker/>") return values;
      const size_t at = text.find("q_change_slow=\"");
      if (text.starts_with("<zav_capabilities") && at != std::string::npos)
        values.push_back(text.substr(at + 15, text.find('"', at + 15) - at - 15));
    }
  }
};

TEST_F(keyframe_supervision, late_keyframes_announce_slow_once_and_a_timely_one_clears_it) {
  connect_receiver();
  // The very first request, before any keyframe was seen, is never late.
  h->on_keyframe_request(1);
  at_ms(500);
  send_h264(true, true);
  EXPECT_FALSE(h->is_keyframe_requested(nullptr));

  // 80 ms: in time, nothing said.
  at_ms(1000);
  h->on_keyframe_request(1);
  EXPECT_TRUE(h->is_keyframe_requested(nullptr));
  at_ms(1080);
  send_h264(true, true);
  EXPECT_FALSE(h->is_keyframe_requested(nullptr));
  EXPECT_EQ(std::vector<std::string>{}, announcements());

  // 120 ms: the first frame after the limit announces it, keyframe or not; once.
  at_ms(2000);
  h->on_keyframe_request(1);
  at_ms(2100);
  send_h264(true, false);  // exactly the limit is in time
  at_ms(2120);
  send_h264(true, false);
  send_h264(true, true);
  EXPECT_FALSE(h->is_keyframe_requested(nullptr));
  // A second request repeated while one is pending keeps the first one's time.
  at_ms(3000);
  h->on_keyframe_request(1);
  at_ms(3090);
  h->on_keyframe_request(1);
  at_ms(3150);
  send_h264(true, true);
  EXPECT_EQ(std::vector<std::string>{"true"}, announcements());

  // A later request answered within 100 ms clears it.
  at_ms(4000);
  h->on_keyframe_request(1);
  at_ms(4050);
  send_h264(true, true);
  EXPECT_EQ(std::vector<std::string>{"false"}, announcements());

  // The proxy stream allows 150 ms: 140 in time, 160 late.
  at_ms(5000);
  h->on_keyframe_request(0);
  at_ms(5140);
  send_h264(false, true);
  EXPECT_EQ(std::vector<std::string>{}, announcements());
  at_ms(6000);
  h->on_keyframe_request(0);
  at_ms(6160);
  send_h264(false, true);
  EXPECT_EQ(std::vector<std::string>{"true"}, announcements());
}

TEST_F(keyframe_supervision, queries_follow_requests_and_kestrel_frames_clear_them_quietly) {
  const ZAVlib_video_frame_v2_t full{64, 36, ZAVLIB_FOURCC('K', 'S', 'Q', '2'), 30000, 1001, 0, 1,
                                     0, nullptr, 0, nullptr, 0};
  ZAVlib_video_frame_v2_t proxy = full;
  proxy.fourcc = ZAVLIB_FOURCC('h', 'e', 'v', 'c') | 0x80808080u;  // protected proxy stream
  ZAVlib_video_frame_v2_t other = full;
  other.fourcc = ZAVLIB_FOURCC('U', 'Y', 'V', 'Y');

  EXPECT_FALSE(h->wait_for_keyframe_request(0, nullptr));
  h->on_keyframe_request(0);
  EXPECT_TRUE(h->is_keyframe_requested(&proxy));
  EXPECT_FALSE(h->is_keyframe_requested(&full));
  EXPECT_FALSE(h->is_keyframe_requested(&other));
  EXPECT_FALSE(h->wait_for_keyframe_request(0, &full));
  EXPECT_FALSE(h->wait_for_keyframe_request(0xFFFFFFFFu, &other));
  // The signal is lowered by the wait; the request stays pending.
  EXPECT_TRUE(h->wait_for_keyframe_request(0xFFFFFFFFu, &proxy));
  EXPECT_FALSE(h->wait_for_keyframe_request(0, &proxy));
  EXPECT_TRUE(h->is_keyframe_requested(&proxy));

  // A request of both streams: a waiter on another thread wakes.
  std::thread waiter([&] { EXPECT_TRUE(h->wait_for_keyframe_request(20000, nullptr)); });
  h->on_keyframe_request(2);
  waiter.join();
  EXPECT_TRUE(h->is_keyframe_requested(&full));

  // A Kestrel frame answers the full stream's request without a state change.
  ZAVlib_tally_t tally;
  h->get_tally(&tally, 0);
  std::vector<uint8_t> packet(200, 0x11);
  packet[0] = 190;
  ZAVlib_video_frame_v2_t kestrel = full;
  kestrel.data = packet.data();
  kestrel.stride_or_size = static_cast<int32_t>(packet.size());
  ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &kestrel);
  EXPECT_FALSE(h->is_keyframe_requested(&full));
  EXPECT_TRUE(h->is_keyframe_requested(&proxy));
  EXPECT_FALSE(h->get_tally(&tally, 0));
}

TEST_F(keyframe_supervision, quality_advice_and_target_sizes) {
  const ZAVlib_video_frame_v2_t ksq2{1920, 1080, ZAVLIB_FOURCC('K', 'S', 'Q', '2'), 30000, 1001, 0,
                                     1, 0, nullptr, 0, nullptr, 0};
  ZAVlib_video_frame_v2_t h264 = ksq2;
  h264.fourcc = ZAVLIB_FOURCC('H', '2', '6', '4');
  // The sender reports its encoders' options as it starts; receivers may take them away.
  bool short_dc = true;
  EXPECT_EQ(98, h->get_compressed_quality(&ksq2));
  h->on_codec_options(false, true);
  EXPECT_EQ(98, h->get_compressed_quality(&ksq2, true, &short_dc));
  EXPECT_FALSE(short_dc);
  EXPECT_EQ(-1, h->get_compressed_quality(&h264));
  EXPECT_EQ(-1, h->get_compressed_quality(nullptr));
  h->on_codec_options(true, true);
  EXPECT_EQ(198, h->get_compressed_quality(&ksq2, true, &short_dc));
  EXPECT_TRUE(short_dc);
  EXPECT_EQ(98, h->get_compressed_quality(&ksq2));

  // 30000/1001 counts as 30 whole frames per second.
  const uint32_t code = make_fourcc("KSQ2");
  const int32_t bits = Processing::ZAV::Codecs::kestrel_auto_bitrate(1920, 1080, 30, code);
  EXPECT_EQ(bits, zavlib_send_context::compressed_target_bitrate(nullptr, &ksq2));
  EXPECT_EQ(bits / 240, zavlib_send_context::compressed_target_frame_bytes(nullptr, &ksq2));
  ZAVlib_video_frame_v2_t field = ksq2;
  field.height = 540;
  field.field_mode = ZAVLIB_FRAME_FORMAT_FIELD_1;
  EXPECT_EQ(bits, zavlib_send_context::compressed_target_bitrate(nullptr, &field));
  ZAVlib_video_frame_v2_t no_rate = ksq2;
  no_rate.rate_denominator = 0;
  EXPECT_EQ(Processing::ZAV::Codecs::kestrel_auto_bitrate(1920, 1080, 0, code),
            zavlib_send_context::compressed_target_frame_bytes(nullptr, &no_rate));

  // Frames far above the target pull the recommendation down.
  std::vector<uint8_t> packet(size_t(bits / 30 / 8) * 4, 0);
  packet[0] = 198;  // quality 98 with the options bit
  ZAVlib_video_frame_v2_t big = ksq2;
  big.data = packet.data();
  big.stride_or_size = static_cast<int32_t>(packet.size());
  for (int i = 0; i < 8; ++i)
    ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &big);
  EXPECT_LT(h->get_compressed_quality(&ksq2), 98);
  ZAVlib_video_frame_v2_t proxy = ksq2;
  proxy.fourcc = ZAVLIB_FOURCC('k', 's', 'q', '2');
  EXPECT_EQ(98, h->get_compressed_quality(&proxy));
}

}  // namespace
