// The decoding stages on what needs no decoder: header checks, the pass-through classes, the
// stream gate and the timestamp rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/fowt.h"
#include "core/clock.h"
#include "recv/audio_decode_stage.h"
#include "recv/frame_handout.h"
#include "recv/receiver_settings.h"
#include "recv/video_decode_stage.h"
#include "recv_test_messages.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::recv;
using zav::test::audio_fields;
using zav::test::video_fields;

using zav::reference::make_fourcc;
// This wraps protected_fourcc in a constexpr so the table rows below can build protected codes
// where they are initialised.
constexpr uint32_t protect(uint32_t f) { return zav::reference::protected_fourcc(f); }

// The settings are filled in before the stage is made, because the stage is constructed from them.
// free() hands frame data back to settings.video_allocator.
struct video_stage {
  receiver_settings settings;
  std::unique_ptr<video_decode_stage> stage;

  video_stage(int32_t video_class, uint32_t mask, bool fields_separately = true) {
    settings.video_passthrough_class = video_class;
    settings.passthrough_mask = mask;
    stage = std::make_unique<video_decode_stage>(settings, colorspace_uyvy, colorspace_uyvy, false,
                                                 fields_separately);
  }
  ~video_stage() { stage.reset(); }

  // Decodes one message; returns the frame when one came out (and frees it at the end).
  bool decode(const zav::reference::wire_message_ref& m, ZAVlib_video_frame_v2_t& frame) {
    // The frame is cleared first, so a refused packet leaves data and metadata null, which the
    // tests check.
    frame = {};
    return stage->decode_packet(*m, frame);
  }
  // Metadata is released with delete[], and the pixel data goes back through the allocator in the
  // settings.
  void free(ZAVlib_video_frame_v2_t& frame) {
    delete[] frame.metadata;
    settings.video_allocator.release(&frame);
    frame = {};
  }
};

TEST(video_decode_stage, passes_enabled_classes_through_and_names_proxy_streams) {
  struct row {
    const char* what;
    int32_t video_class;
    uint32_t mask;
    uint32_t header_fourcc;
    int32_t quality;
    uint32_t delivered;  // 0: no frame; "UYVY": decoded (the placeholder, without FFmpeg)
  };
  const uint32_t h264 = make_fourcc("H264");
  // In these rows, quality 0 gives a lowercase code on a passed-through frame (H264 becomes h264,
  // AEVC becomes aevc). A code the class or mask doesn't enable goes to the decoder, which here
  // gives the UYVY placeholder. Rows 4 and 5 differ in the 0x80 bit and the quality, and only the
  // row with the 0x80 bit passes the protected code through.
  const row rows[] = {
      {"proxy H.264 becomes h264", 3, 0x03, h264, 0, make_fourcc("h264")},
      {"full-quality H.264 keeps its code", 3, 0x03, h264, 1, h264},
      {"decode-nothing class, H.264 not enabled", 1, 0x01, h264, 1, 0},
      {"protected H.264 needs 0x80", 6, 0x02, protect(h264), 1, make_fourcc("UYVY")},
      {"protected proxy H.264", 6, 0x82, protect(h264), 0, protect(make_fourcc("h264"))},
      {"HEVC with alpha", 5, 0x1F, make_fourcc("AEVC"), 0, make_fourcc("aevc")},
      {"HEVC needs class 4", 3, 0x03, make_fourcc("HEVC"), 1, make_fourcc("UYVY")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    video_stage s(r.video_class, r.mask);
    video_fields f;
    f.fourcc = r.header_fourcc;
    f.quality = r.quality;
    f.frame_format = 1;
    f.metadata = "<m/>";
    // The third argument is true, so the payload is a keyframe and no row should leave the stage
    // asking for one.
    const std::vector<uint8_t> payload = zav::test::long_gop_payload(r.header_fourcc, 7, true, 100);
    ZAVlib_video_frame_v2_t frame;
    const bool got = s.decode(zav::test::video_message(7, f, payload), frame);
    // This must hold in every row, including those that yield no frame.
    EXPECT_FALSE(s.stage->keyframe_needed());
    EXPECT_EQ(r.delivered != 0, got);
    // When no frame comes out, both pointers must still be null, so the frame needs no freeing.
    if (!got) {
      EXPECT_EQ(nullptr, frame.data);
      EXPECT_EQ(nullptr, frame.metadata);
      continue;
    }
    EXPECT_EQ(r.delivered, frame.fourcc);
    // The placeholder is 1920x1080 whatever size the header gives.
    if (frame.fourcc == make_fourcc("UYVY")) {
      EXPECT_TRUE(s.stage->showing_placeholder());
      EXPECT_EQ(1920, frame.width);
      EXPECT_EQ(1080, frame.height);
      s.free(frame);
      continue;
    }
    // A passed-through frame carries the payload bytes unchanged, and stride_or_size is their
    // length. Width, height, timecode and timestamp are not set by this test, so their values come
    // from the video_fields the helpers fill in.
    EXPECT_EQ(int32_t(payload.size()), frame.stride_or_size);
    EXPECT_EQ(0, std::memcmp(frame.data, payload.data(), payload.size()));
    EXPECT_EQ(64, frame.width);
    EXPECT_EQ(32, frame.height);
    // frame_format 1 in the header, with fields_separately on, comes out as FIELD_0.
    EXPECT_EQ(ZAVLIB_FRAME_FORMAT_FIELD_0, frame.field_mode);
    EXPECT_EQ(1234, frame.timecode);
    EXPECT_EQ(5678, frame.timestamp);
    EXPECT_STREQ("<m/>", frame.metadata);
    // Pass-through never creates a decoder.
    EXPECT_FALSE(s.stage->has_decoder());
    s.free(frame);
  }
}

TEST(video_decode_stage,
     kestrel_class_covers_every_ksq_code_and_old_messages_get_the_receive_time) {
  video_stage s(2, 0x01);
  video_fields f;
  f.fourcc = make_fourcc("KSQ7");
  f.quality = 0;
  const std::vector<uint8_t> payload(300, 0x11);
  ZAVlib_video_frame_v2_t frame;
  // This is taken before the decode: a version 2 header carries no timestamp, so the frame is
  // stamped with a receive time no earlier than this.
  const int64_t before = Utilities::Thread::now_100ns();
  ASSERT_TRUE(s.decode(zav::test::video_message(2, f, payload), frame));
  EXPECT_EQ(make_fourcc("ksq7"), frame.fourcc);
  EXPECT_EQ(nullptr, frame.metadata);  // version 2 carries none
  EXPECT_GE(frame.timestamp, before);
  EXPECT_EQ(ZAVLIB_FRAME_FORMAT_PROGRESSIVE, frame.field_mode);
  s.free(frame);

  // The protected Kestrel form also needs 0x80: without it the packet goes to the decoder.
  f.fourcc = protect(make_fourcc("KSQ2"));
  f.quality = 1;
  // Whether a placeholder frame comes out is not checked here. The check is only that the packet
  // reached a decoder.
  if (s.decode(zav::test::video_message(7, f, payload), frame)) {
    EXPECT_EQ(make_fourcc("UYVY"), frame.fourcc);
    s.free(frame);
  }
  EXPECT_TRUE(s.stage->has_decoder());
  // A new stage with class 6 and mask 0x81 passes the protected code through unchanged, even at
  // quality 1.
  video_stage p(6, 0x81);
  ASSERT_TRUE(p.decode(zav::test::video_message(7, f, payload), frame));
  EXPECT_EQ(f.fourcc, frame.fourcc);
  EXPECT_STREQ("", frame.metadata);  // version 3 and later always carry a text
  p.free(frame);
}

// Zero and negative sizes, and a width of 40000, are each refused. None of them sets
// keyframe_needed, since they are header faults and not stream breaks.
TEST(video_decode_stage, refuses_malformed_headers_and_sizes_without_asking_for_a_keyframe) {
  video_stage s(2, 0x01);
  const std::vector<uint8_t> payload(64, 1);
  ZAVlib_video_frame_v2_t frame;
  for (auto [w, h] : {std::pair{0, 32}, {64, 0}, {-64, 32}, {64, -1}, {40000, 32}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    video_fields f;
    f.width = w;
    f.height = h;
    EXPECT_FALSE(s.decode(zav::test::video_message(7, f, payload), frame));
    EXPECT_FALSE(s.stage->keyframe_needed());
    EXPECT_EQ(nullptr, frame.data);
  }
  // A type header shorter than its version's layout.
  auto bytes = zav::test::video_type_header_bytes(7, {});
  bytes.resize(56);
  EXPECT_FALSE(s.decode(zav::test::received_message(0, 7, bytes, payload), frame));
  bytes.resize(47);
  EXPECT_FALSE(s.decode(zav::test::received_message(0, 2, bytes, payload), frame));
  // An audio message is not read as video.
  EXPECT_FALSE(s.decode(zav::test::audio_message(3, {}, payload), frame));
  // No buffer stays checked out from any of the refused packets above.
  EXPECT_EQ(0u, s.settings.video_allocator.outstanding_count());
}

TEST(video_decode_stage, long_gop_stream_without_a_keyframe_asks_for_one) {
  video_stage s(3, 0x03);
  video_fields f;
  f.fourcc = make_fourcc("H264");
  ZAVlib_video_frame_v2_t frame;
  // The first packet is sequence 1 and not a keyframe, so it is refused and the stage asks for a
  // keyframe.
  EXPECT_FALSE(s.decode(
      zav::test::video_message(7, f, zav::test::long_gop_payload(f.fourcc, 1, false, 40)), frame));
  EXPECT_TRUE(s.stage->keyframe_needed());
  // A payload too short for the flags word is no keyframe either.
  EXPECT_FALSE(s.decode(zav::test::video_message(7, f, std::vector<uint8_t>(35, 0xFF)), frame));
  EXPECT_TRUE(s.stage->keyframe_needed());
  // The keyframe at sequence 2 is decoded and clears the request.
  ASSERT_TRUE(s.decode(
      zav::test::video_message(7, f, zav::test::long_gop_payload(f.fourcc, 2, true, 40)), frame));
  EXPECT_FALSE(s.stage->keyframe_needed());
  s.free(frame);
  // A gap in the sequence breaks the stream.
  EXPECT_FALSE(s.decode(
      zav::test::video_message(7, f, zav::test::long_gop_payload(f.fourcc, 9, false, 40)), frame));
  EXPECT_TRUE(s.stage->keyframe_needed());
}

TEST(decode_stages, repeated_timestamps_advance_by_one_frame) {
  receiver_settings settings;
  video_decode_stage video(settings, 0, 0, false, true);
  ZAVlib_video_frame_v2_t v{};
  v.rate_numerator = 30000;
  v.rate_denominator = 1001;
  std::vector<int64_t> got;
  // At 30000/1001 frames per second, one frame lasts 10^7 * 1001 / 30000 = 333666.67 units, which
  // comes out as 333667. Three inputs of 1000 give 1000, 1000 + 333667 and 1000 + 2 * 333667.
  for (int i = 0; i < 3; ++i) {
    v.timestamp = 1000;
    video.fill_timestamp(v);
    got.push_back(v.timestamp);
  }
  EXPECT_EQ((std::vector<int64_t>{1000, 1000 + 333667, 1000 + 2 * 333667}), got);
  // A new value is taken as it is and becomes the reference.
  v.timestamp = 50;
  video.fill_timestamp(v);
  EXPECT_EQ(50, v.timestamp);

  audio_decode_stage audio(settings);
  ZAVlib_audio_frame_v3_t a{};
  a.sample_rate = 48000;
  a.sample_count = 1600;
  got.clear();
  for (int i = 0; i < 3; ++i) {
    a.timestamp = INT64_MAX;  // a sender that asks for the time and never gets it filled in
    audio.fill_timestamp(a);
    got.push_back(a.timestamp);
  }
  // 1600 samples at 48000 Hz last 10^7 * 1600 / 48000 = 333333.33 units, which comes out as
  // 333333. Each call steps the output by that amount, starting as if from zero.
  EXPECT_EQ((std::vector<int64_t>{333333, 666666, 999999}), got);
  // A zero rate numerator or a zero sample rate yields a duration of 0.
  EXPECT_EQ(0, video_frame_duration_100ns(0, 1001));
  EXPECT_EQ(0, audio_frame_duration_100ns(1600, 0));

  // Near the top of the range the sum saturates instead of overflowing.
  int64_t ts = 7, last_in = 7, last_out = INT64_MAX - 1;
  // ts equals last_in, so it counts as a repeat. last_out + 333667 would pass INT64_MAX, so the
  // result clamps there.
  fill_repeated_timestamp(ts, 333667, last_in, last_out);
  EXPECT_EQ(INT64_MAX, ts);
}

// This is the same pattern as video_stage: the settings are set up first and the audio stage is
// built from them.
struct audio_stage {
  receiver_settings settings;
  std::unique_ptr<audio_decode_stage> stage;
  audio_stage(int32_t audio_class, uint32_t mask) {
    settings.audio_passthrough_class = audio_class;
    settings.passthrough_mask = mask;
    stage = std::make_unique<audio_decode_stage>(settings);
  }
  ~audio_stage() { stage.reset(); }
};

TEST(audio_decode_stage, passes_aac_and_opus_through_only_where_the_mask_says) {
  struct row {
    const char* what;
    int32_t audio_class;
    uint32_t mask;
    uint32_t code;
    bool passed;
  };
  // The rows show the mask bits in use: 0x20 enables AAC, 0x40 Opus, and 0x80 is needed on top for
  // a protected code. FLTp goes to the codec under any mask.
  const uint32_t aac = 0x000000FFu, opus = make_fourcc("Opus");
  const row rows[] = {
      {"AAC, decode-all class", 0, 0xFF, aac, false},
      {"AAC with 0x20", 3, 0x23, aac, true},
      {"Opus needs 0x40", 3, 0x23, opus, false},
      {"Opus with 0x40", 5, 0x7F, opus, true},
      {"protected Opus without 0x80", 5, 0x7F, 0xF3F5F0CFu, false},
      {"protected Opus with 0x80", 6, 0xFF, 0xF3F5F0CFu, true},
      {"protected AAC with 0x80", 6, 0xFF, 0x808080FFu, true},
      {"own audio layout is always decoded", 6, 0xFF, make_fourcc("FLTp"), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    audio_stage s(r.audio_class, r.mask);
    audio_fields f;
    f.fourcc = r.code;
    f.samples = 1024;
    f.metadata = "<a/>";
    const std::vector<uint8_t> payload = zav::test::long_gop_payload(r.code, 0, true, 200);
    ZAVlib_audio_frame_v3_t frame{};
    const bool got = s.stage->decode_packet(*zav::test::audio_message(5, f, payload), frame);
    // A codec is created exactly when the row's packet is not passed through.
    EXPECT_EQ(!r.passed, s.stage->has_codec());
    if (!r.passed) {
      // No audio codec is built into this configuration of the tests' build, so decoding
      // yields nothing; what matters is that the packet went to the codec.
      if (got) {
        delete[] frame.metadata;
        s.settings.audio_allocator.release(&frame);
      }
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(r.code, frame.fourcc);
    EXPECT_EQ(int32_t(payload.size()), frame.stride_or_size);
    EXPECT_EQ(0, std::memcmp(frame.data, payload.data(), payload.size()));
    EXPECT_EQ(1024, frame.sample_count);
    // Channels and rate are not set by this test, so they come from audio_fields as the helpers
    // fill it.
    EXPECT_EQ(2, frame.channel_count);
    EXPECT_EQ(48000, frame.sample_rate);
    EXPECT_EQ(5678, frame.timestamp);
    EXPECT_STREQ("<a/>", frame.metadata);
    delete[] frame.metadata;
    EXPECT_TRUE(s.settings.audio_allocator.release(&frame));
  }
}

TEST(audio_decode_stage, refuses_bad_counts_and_reads_old_headers_with_the_receive_time) {
  audio_stage s(3, 0x23);
  const std::vector<uint8_t> payload = zav::test::long_gop_payload(0xFF, 0, true, 20);
  ZAVlib_audio_frame_v3_t frame{};
  for (auto [samples, channels] :
       {std::pair{0, 2}, {1024, 0}, {-1, 2}, {1024, -2}, {1 << 21, 2}, {1024, 5000}}) {
    SCOPED_TRACE(testing::Message() << samples << " x " << channels);
    audio_fields f;
    f.fourcc = 0xFF;
    f.samples = samples;
    f.channels = channels;
    EXPECT_FALSE(s.stage->decode_packet(*zav::test::audio_message(5, f, payload), frame));
  }
  auto bytes = zav::test::audio_type_header_bytes(5, {});
  // 32 bytes is shorter than the version 5 layout, so the header is refused before any field is
  // read.
  bytes.resize(32);
  EXPECT_FALSE(s.stage->decode_packet(*zav::test::received_message(1, 5, bytes, payload), frame));

  audio_fields f;
  f.fourcc = 0xFF;
  const int64_t before = Utilities::Thread::now_100ns();
  // A version 1 header carries neither metadata nor a timestamp, so the frame gets the receive
  // time.
  ASSERT_TRUE(s.stage->decode_packet(*zav::test::audio_message(1, f, payload), frame));
  EXPECT_EQ(nullptr, frame.metadata);
  EXPECT_GE(frame.timestamp, before);
  EXPECT_TRUE(s.settings.audio_allocator.release(&frame));
}

TEST(audio_decode_stage, decoded_size_is_bounded_by_the_payload_that_came) {
  // Each row: a fowt frame of so many channels and samples, all silent or all loud; silent
  // channels cost four bytes of payload whatever their length.
  struct row {
    const char* what;
    int32_t channels, samples;
    bool loud;
    bool decoded;
  };
  const row rows[] = {
      {"stereo, 1600 samples", 2, 1600, true, true},
      {"silent stereo, 1600 samples", 2, 1600, false, true},
      {"silent 16 channels, 48000 samples", 16, 48000, false, true},
      {"1000 silent channels of 500000 samples", 1000, 500000, false, false},
      {"silent 2 channels of 2^20 samples", 2, 1 << 20, false, false},
  };
  audio_stage s(0, 0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Silent rows build their payload directly, so one float is enough to give planes a valid
    // pointer.
    std::vector<float> planes(r.loud ? size_t(r.channels) * size_t(r.samples) : 1, 0.25f);
    std::vector<uint8_t> payload;
    if (r.loud) {
      // The buffer is sized to the encoder's worst case, then cut down to the byte count the
      // encoder returns.
      payload.resize(Processing::ZAV::Codecs::fowt_max_size(r.samples, r.channels));
      payload.resize(Processing::ZAV::Codecs::fowt_encode(planes.data(), 4 * r.samples, r.samples,
                                                          r.channels, payload.data(),
                                                          payload.size()));
    } else {
      payload.assign(4 * size_t(r.channels), 0);  // every peak 0
    }
    audio_fields f;
    f.fourcc = make_fourcc("fowt");
    f.channels = r.channels;
    f.samples = r.samples;
    ZAVlib_audio_frame_v3_t frame{};
    // Per the rows, 16 x 48000 = 768000 silent samples from 64 bytes decode, while 2 x 2^20
    // samples from 8 bytes and 1000 x 500000 from 4000 bytes are refused.
    EXPECT_EQ(r.decoded, s.stage->decode_packet(*zav::test::audio_message(5, f, payload), frame));
    // The test releases a buffer whenever one was handed out, checking data rather than the return
    // value.
    if (frame.data) {
      EXPECT_EQ(r.samples, frame.sample_count);
      EXPECT_TRUE(s.settings.audio_allocator.release(&frame));
    }
  }
}

}  // namespace
