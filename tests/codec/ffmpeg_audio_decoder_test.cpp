// The AAC decoder on a stream the ffmpeg tool makes at test time: every sample equals the tool's
// own decode, and each decoded frame keeps its own frame's times.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/codec_holder.h"
#include "codec/ffmpeg_audio_decoder.h"
#include "ffmpeg_streams.h"

namespace {

using namespace Processing::ZAV::Codecs;
using namespace zav::test;

// Builds the input description for one coded packet. The timecode is 1000 + pts and the timestamp
// is 500000 + pts, so each decoded frame shows which packet it came from. For example, pts 2048
// gives timecode 3048 and timestamp 502048. The 1024 samples are the length of one AAC-LC frame.
audio_desc_t aac_frame(const coded_packet& p) {
  audio_desc_t d;
  d.set_defaults();
  d.fourcc = aac_fourcc;
  d.samples = 1024;
  d.timecode = 1000 + p.pts;
  d.timestamp = 500000 + p.pts;
  return d;
}

TEST(aac_decoder, decodes_every_sample_as_libavcodec_does_with_each_frames_own_times) {
  ZAV_MAKE_FFMPEG_FIXTURE(f, aac_stereo(0.15));
  audio_codec_holder_t holder;
  holder.init(codec_flag_allow_ffmpeg);
  std::vector<float> interleaved;
  for (size_t k = 0; k < f.packets.size(); ++k) {
    SCOPED_TRACE(k);
    const coded_packet& p = f.packets[k];
    // The packet's index is used as the sequence number. Every payload carries the 48 kHz stereo
    // AAC-LC configuration and is marked as a keyframe.
    std::vector<uint8_t> payload = long_gop_payload(aac_fourcc, uint16_t(k), true, p.data, p.pts,
                                                    p.dts, aac_lc_48k_stereo_config());
    audio_desc_t out{};
    ASSERT_TRUE(holder.process_frame(out, aac_frame(p), payload.data(), payload.size()));
    // Confirms the holder chose the FFmpeg implementation, so the sample comparison below tests
    // that codec and not another one.
    ASSERT_NE(nullptr, dynamic_cast<details::audio_codec_impl::ffmpeg*>(holder.codec().get()));
    // Drains every frame the packet produced. The loop ends only when output_frame leaves
    // out.samples at 0.
    while (out.samples > 0) {
      EXPECT_EQ(make_fourcc("FLTp"), out.fourcc);
      EXPECT_EQ(2, out.channels);
      EXPECT_EQ(1000 + p.pts, out.timecode);
      EXPECT_EQ(500000 + p.pts, out.timestamp);
      const int32_t n = out.samples;
      // The decoded layout is planar float: the left plane of n floats, then the right plane. The
      // stride passed below is one plane's bytes; for n = 1024 that is 4096 bytes, and the right
      // plane starts at index 1024.
      std::vector<float> planes(size_t(2) * n);
      audio_desc_t requested = out;
      ASSERT_TRUE(holder.output_frame(out, requested, reinterpret_cast<uint8_t*>(planes.data()),
                                      n * 4));
      // Interleaves left and right samples, because the reference holds the tool's decode as
      // interleaved float bytes.
      for (int32_t s = 0; s < n; ++s) {
        interleaved.push_back(planes[size_t(s)]);
        interleaved.push_back(planes[size_t(n + s)]);
      }
    }
  }
  // The sizes are compared in bytes first, so memcmp never reads past the shorter buffer.
  ASSERT_EQ(f.reference.size(), interleaved.size() * sizeof(float));
  EXPECT_EQ(0, std::memcmp(f.reference.data(), interleaved.data(), f.reference.size()));
}

TEST(aac_decoder, refuses_other_codes_requests_and_damaged_payloads) {
  audio_desc_t in;
  in.set_defaults();
  in.fourcc = protected_fourcc(aac_fourcc);
  // A decoder built for the protected AAC code reports failure on construction.
  EXPECT_TRUE(details::audio_codec_impl::ffmpeg(in, nullptr, 0, 4).failed);
  in.fourcc = aac_fourcc;
  details::audio_codec_impl::ffmpeg decoder(in, nullptr, 0, 0);  // the flags are not looked at
  ASSERT_FALSE(decoder.failed);
  auto truncated = long_gop_payload(aac_fourcc, 0, true, 100);
  // Cuts the payload 10 bytes short of what long_gop_payload built.
  truncated.resize(90);
  std::vector<std::vector<uint8_t>> damaged = {truncated, std::vector<uint8_t>(20, 0),
                                               long_gop_payload(aac_fourcc, 0, true, 0)};
  for (auto& payload : damaged) {
    audio_desc_t out;
    out.set_defaults();
    EXPECT_FALSE(decoder.process_frame(out, in, payload.data(), payload.size()));
    // A refused payload leaves out.fourcc at 0, so a caller sees no decoded frame.
    EXPECT_EQ(0u, out.fourcc);
  }
  // Nothing decoded: nothing to deliver.
  std::vector<float> planes(2048);
  audio_desc_t out;
  in.fourcc = make_fourcc("FLTp");
  in.samples = 1024;
  EXPECT_FALSE(decoder.output_frame(out, in, reinterpret_cast<uint8_t*>(planes.data()), 4096));
}

}  // namespace
