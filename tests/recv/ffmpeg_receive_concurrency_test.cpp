// H.264, colour-over-alpha H.264 and AAC from a sender's end on loopback to a receive handle,
// decoded through FFmpeg: the application captures UYVY, BGRA and FLTp frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../codec/ffmpeg_streams.h"
#include "recv_test_messages.h"
#include "sender_peer.h"
#include "support/test_env.h"
#include "zav.h"

namespace {

using namespace zav::test;
using namespace std::chrono;

constexpr int w = fixture_width;
constexpr int h = fixture_height;

// Sends every packet of a video fixture as the frames of one stream.
void send_video(sender_peer& peer, const ffmpeg_fixture& f, uint32_t code, uint32_t inner) {
  for (size_t k = 0; k < f.packets.size(); ++k) {
    const coded_packet& p = f.packets[k];
    video_fields v;
    v.fourcc = code;
    v.width = w;
    v.height = h;
    v.rate_numerator = 25;
    v.rate_denominator = 1;
    v.timecode = 1000 + p.pts;
    v.timestamp = 500000 + 10 * p.pts;
    v.metadata = fixture_text(p.pts);
    ASSERT_TRUE(peer.send(*video_message(
        7, v, long_gop_payload(inner, uint16_t(k), p.keyframe, p.data, p.pts, p.dts))));
  }
}

// Captures video frames of one layout until `count` came or capture_wait_ms passed without one;
// the frames are checked by `check` and freed. Frames of other layouts (the rest of an earlier
// stream) are passed over.
// Only a receiver that lost a frame waits this long: the first frame of a stream waits for its
// decoder to be loaded and opened, which a busy machine may take seconds over.
constexpr uint32_t capture_wait_ms = 20000;

template <typename Check>
int capture_video(ZAVlib_recv_instance_t handle, uint32_t fourcc, int count, const Check& check) {
  int got = 0;
  while (got < count) {
    ZAVlib_video_frame_v2_t v{};
    const ZAVlib_frame_type_t type = ZAVlib_recv_capture_v3(handle, &v, nullptr, nullptr, capture_wait_ms);
    if (type == ZAVLIB_FRAME_TYPE_NONE) break;
    if (type != ZAVLIB_FRAME_TYPE_VIDEO) continue;
    if (v.fourcc == fourcc) check(v, got++);
    ZAVlib_recv_free_video_v2(handle, &v);
  }
  return got;
}

TEST(ffmpeg_receive, h264_alpha_and_aac_reach_the_application_decoded) {
  if (!ffmpeg_cli_available()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  const ffmpeg_fixture h264 = make_ffmpeg_fixture(h264_with_b_frames(8));
  ASSERT_TRUE(h264.error.empty()) << h264.error;
  const ffmpeg_fixture alpha = make_ffmpeg_fixture(a264_lossless(4));
  ASSERT_TRUE(alpha.error.empty()) << alpha.error;
  const ffmpeg_fixture aac = make_ffmpeg_fixture(aac_stereo(0.1));
  ASSERT_TRUE(aac.error.empty()) << aac.error;

  scoped_temp_dir dir;
  scoped_env tmpdir("TMPDIR", dir.path());
  sender_peer peer;
  const std::string url = peer.url();
  const ZAVlib_recv_create_v3_t settings = {
      {"STUDIO (Source)", url.c_str()}, ZAVLIB_RECV_COLOR_FORMAT_UYVY_BGRA, 100, true, "Cam"};
  ZAVlib_recv_instance_t handle = ZAVlib_recv_create_v3(&settings);
  ASSERT_NE(nullptr, handle);
  ASSERT_TRUE(peer.wait_for_texts(4));

  // H.264 with B-frames: UYVY pictures in presentation order, each with its own frame's
  // timecode and metadata; the first equals the tool's decode.
  send_video(peer, h264, ZAVLIB_FOURCC('H', '2', '6', '4'), ZAVLIB_FOURCC('H', '2', '6', '4'));
  const uint32_t uyvy = ZAVLIB_FOURCC('U', 'Y', 'V', 'Y');
  const int pictures = capture_video(handle, uyvy, 5, [&](const ZAVlib_video_frame_v2_t& v, int k) {
    ASSERT_EQ(w, v.width);
    ASSERT_EQ(h, v.height);
    EXPECT_EQ(1000 + k, v.timecode);
    EXPECT_EQ(fixture_text(k), v.metadata ? std::string(v.metadata) : "");
    if (k == 0) {
      ASSERT_EQ(2 * w, v.stride_or_size);
      const std::vector<uint8_t> expected = uyvy_of_i420(h264.reference.data(), w, h);
      EXPECT_TRUE(expected == std::vector<uint8_t>(v.data, v.data + expected.size()));
    }
  });
  EXPECT_EQ(5, pictures);

  // Colour over alpha: BGRA, with the alpha of the lower half.
  send_video(peer, alpha, ZAVLIB_FOURCC('A', '2', '6', '4'), ZAVLIB_FOURCC('H', '2', '6', '4'));
  const uint32_t bgra = ZAVLIB_FOURCC('B', 'G', 'R', 'A');
  const int with_alpha = capture_video(handle, bgra, 2, [&](const ZAVlib_video_frame_v2_t& v,
                                                             int k) {
    ASSERT_EQ(w, v.width);
    ASSERT_EQ(h, v.height);
    if (k == 0) {
      const uint8_t* alpha_luma = alpha.reference.data() + size_t(w) * h;
      for (int y = 0; y < h; y += 7)
        for (int x = 0; x < w; x += 5)
          EXPECT_EQ(alpha_luma[y * w + x], v.data[y * v.stride_or_size + 4 * x + 3]);
    }
  });
  EXPECT_EQ(2, with_alpha);

  // AAC: planar float, every sample as the tool decodes it.
  for (size_t k = 0; k < aac.packets.size(); ++k) {
    const coded_packet& p = aac.packets[k];
    audio_fields a;
    a.fourcc = 0xFF;
    a.samples = 1024;
    a.channels = 2;
    a.sample_rate = 48000;
    a.timecode = 1000 + p.pts;
    ASSERT_TRUE(peer.send(*audio_message(
        5, a, long_gop_payload(0xFF, uint16_t(k), true, p.data, p.pts, p.dts,
                               aac_lc_48k_stereo_config()))));
  }
  std::vector<float> interleaved;
  for (size_t k = 0; k < aac.packets.size(); ++k) {
    ZAVlib_audio_frame_v3_t a{};
    ZAVlib_frame_type_t type;
    do {
      type = ZAVlib_recv_capture_v3(handle, nullptr, &a, nullptr, capture_wait_ms);
    } while (type != ZAVLIB_FRAME_TYPE_AUDIO && type != ZAVLIB_FRAME_TYPE_NONE);
    ASSERT_EQ(ZAVLIB_FRAME_TYPE_AUDIO, type) << "audio frame " << k;
    EXPECT_EQ(ZAVLIB_FOURCC('F', 'L', 'T', 'p'), a.fourcc);
    ASSERT_EQ(2, a.channel_count);
    EXPECT_EQ(1000 + aac.packets[k].pts, a.timecode);
    const auto* left = reinterpret_cast<const float*>(a.data);
    const auto* right = reinterpret_cast<const float*>(a.data + a.stride_or_size);
    for (int s = 0; s < a.sample_count; ++s) {
      interleaved.push_back(left[s]);
      interleaved.push_back(right[s]);
    }
    ZAVlib_recv_free_audio_v3(handle, &a);
  }
  ASSERT_EQ(aac.reference.size(), interleaved.size() * sizeof(float));
  EXPECT_EQ(0, std::memcmp(aac.reference.data(), interleaved.data(), aac.reference.size()));
  ZAVlib_recv_destroy(handle);
}

}  // namespace
