// The video decoding stage with the Kestrel decoder behind it: layouts, field weaving, the
// placeholder picture and decoder re-creation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_stream_encoder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "recv/receiver_settings.h"
#include "recv/video_decode_stage.h"
#include "recv_test_messages.h"
#include "support/peak_rss.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::recv;
namespace kc = Processing::ZAV::Codecs;
using zav::test::video_fields;

using zav::reference::make_fourcc;

// A flat picture (one luma value, neutral chroma, one alpha value) compressed as one Kestrel
// frame; frame_format 1 or 2 codes a single field of `height` lines.
std::vector<uint8_t> flat_kestrel(int width, int height, uint8_t luma, int frame_format = 0,
                                  int alpha = -1) {
  // The buffer is UYVY, two bytes per pixel. Even bytes hold the neutral chroma 128 and odd bytes
  // hold the luma.
  std::vector<uint8_t> uyvy(size_t(width) * 2 * height);
  for (size_t i = 0; i < uyvy.size(); i += 2) {
    uyvy[i] = 128;
    uyvy[i + 1] = luma;
  }
  // The alpha plane has one byte per pixel. It is passed to the encoder only when `alpha` is 0 or
  // more; a negative `alpha` means no alpha, and KSQ2 is chosen instead of KSQ7.
  std::vector<uint8_t> a(size_t(width) * height, uint8_t(alpha < 0 ? 255 : alpha));
  kc::kestrel_stream_encoder encoder;
  const float quality = 1.0f;
  encoder.configure(0, alpha >= 0, width, height, 30000, 1001, frame_format, 3,
                    alpha >= 0 ? kc::kestrel_fourcc_ksq7 : kc::kestrel_fourcc_ksq2, &quality);
  // The output buffer gets the library's worst-case compressed size for these dimensions.
  std::vector<uint8_t> out(kc::kestrel_max_compressed_size(width, height, alpha >= 0));
  const int32_t n = encoder.encode_uyvy(uyvy.data(), width * 2, alpha >= 0 ? a.data() : nullptr,
                                        width, frame_format, out.data(), int32_t(out.size()));
  // A failed encode (n of 0 or less) yields an empty vector. Tests assert on that before they
  // decode.
  out.resize(size_t(n > 0 ? n : 0));
  return out;
}

// Owns the settings and the stage built on them. The destructor destroys the stage first, then
// checks that the allocator has nothing outstanding, so buffers the stage still held count as
// given back.
struct stage_fixture {
  receiver_settings settings;
  std::unique_ptr<video_decode_stage> stage;
  stage_fixture(int32_t layout_no_alpha, int32_t layout_alpha, bool fields_separately,
                bool keep_depth = false) {
    stage = std::make_unique<video_decode_stage>(settings, layout_no_alpha, layout_alpha,
                                                 keep_depth, fields_separately);
  }
  ~stage_fixture() {
    stage.reset();
    EXPECT_EQ(0u, settings.video_allocator.outstanding_count());
  }
  bool decode(const video_fields& f, const std::vector<uint8_t>& payload,
              ZAVlib_video_frame_v2_t& frame) {
    // The frame is cleared first, so a refused decode leaves null data and metadata to check.
    frame = {};
    return stage->decode_packet(*zav::test::video_message(7, f, payload), frame);
  }
  // Metadata comes as a new[] array and the picture from the settings' allocator. Both are handed
  // back here, and the frame is cleared so it can be reused.
  void free(ZAVlib_video_frame_v2_t& frame) {
    delete[] frame.metadata;
    settings.video_allocator.release(&frame);
    frame = {};
  }
};

// In UYVY the luma of pixel x is byte 2x + 1 of the line, and lines start `stride_or_size` bytes
// apart. The integer average truncates.
int average_luma_of_line(const ZAVlib_video_frame_v2_t& f, int line) {
  const uint8_t* p = f.data + size_t(line) * f.stride_or_size;
  long sum = 0;
  for (int x = 0; x < f.width; ++x) sum += p[2 * x + 1];
  return int(sum / f.width);
}

TEST(video_decoding, kestrel_frames_arrive_in_the_requested_yuv_layouts) {
  const std::vector<uint8_t> frame_bytes = flat_kestrel(66, 32, 120);
  ASSERT_FALSE(frame_bytes.empty());
  video_fields f;
  f.width = 66;
  f.metadata = "<frame n=\"1\"/>";

  stage_fixture uyvy(colorspace_uyvy, colorspace_bgra, true);
  ZAVlib_video_frame_v2_t frame;
  ASSERT_TRUE(uyvy.decode(f, frame_bytes, frame));
  EXPECT_EQ(make_fourcc("UYVY"), frame.fourcc);
  EXPECT_EQ(66, frame.width);
  EXPECT_EQ(32, frame.height);
  // 66 pixels times 2 bytes is 132, and the next multiple of 32 is 160.
  EXPECT_EQ(160, frame.stride_or_size);  // 132 rounded up to 32
  EXPECT_EQ(ZAVLIB_FRAME_FORMAT_PROGRESSIVE, frame.field_mode);
  EXPECT_STREQ("<frame n=\"1\"/>", frame.metadata);
  EXPECT_NEAR(120, average_luma_of_line(frame, 31), 3);
  uyvy.free(frame);
  // One frame per message: the metadata went with the first.
  EXPECT_FALSE(uyvy.stage->next_frame(f.fourcc, frame));

  stage_fixture p216(colorspace_p216, colorspace_p216, true);
  ASSERT_TRUE(p216.decode(f, frame_bytes, frame));
  EXPECT_EQ(make_fourcc("P216"), frame.fourcc);
  EXPECT_EQ(160, frame.stride_or_size);
  const uint16_t* luma16 = reinterpret_cast<const uint16_t*>(frame.data);
  // The 8-bit luma 120 arrives in the high byte of a 16-bit sample: 120 << 8 = 30720, give or take
  // 768.
  EXPECT_NEAR(120 << 8, luma16[10], 3 << 8);
  p216.free(frame);
}

// UYVY output has no conversion to BGRX, so the decode fails. The frame stays empty and the buffer
// taken for it is back with the allocator.
TEST(video_decoding, a_layout_without_a_conversion_is_refused_and_its_buffer_given_back) {
  const std::vector<uint8_t> frame_bytes = flat_kestrel(64, 16, 90);
  stage_fixture bgrx(colorspace_bgrx, colorspace_bgra, true);
  ZAVlib_video_frame_v2_t frame;
  EXPECT_FALSE(bgrx.decode({}, frame_bytes, frame));
  EXPECT_EQ(nullptr, frame.data);
  EXPECT_EQ(nullptr, frame.metadata);
  EXPECT_EQ(0u, bgrx.settings.video_allocator.outstanding_count());
  // A layout code outside the table delivers nothing either.
  stage_fixture odd(5, 5, true);
  EXPECT_FALSE(odd.decode({}, frame_bytes, frame));
}

TEST(video_decoding, two_fields_are_woven_into_one_frame_even_lines_first) {
  const std::vector<uint8_t> first = flat_kestrel(1920, 540, 60, 1);
  const std::vector<uint8_t> second = flat_kestrel(1920, 540, 200, 2);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  video_fields f;
  f.width = 1920;
  f.height = 540;

  stage_fixture woven(colorspace_uyvy, colorspace_uyvy, false);
  ZAVlib_video_frame_v2_t frame;
  // A second field without a first yields nothing.
  f.frame_format = 2;
  // A second field with no first field held before it yields no frame.
  EXPECT_FALSE(woven.decode(f, second, frame));
  f.frame_format = 1;
  f.metadata = "<first/>";
  // The first field is held rather than delivered, together with its metadata.
  EXPECT_FALSE(woven.decode(f, first, frame));
  f.frame_format = 2;
  f.metadata = "<second/>";
  ASSERT_TRUE(woven.decode(f, second, frame));
  EXPECT_EQ(1920, frame.width);
  EXPECT_EQ(1080, frame.height);
  EXPECT_EQ(ZAVLIB_FRAME_FORMAT_INTERLEAVED, frame.field_mode);
  // The woven frame carries the first field's metadata. The second field's metadata is not used.
  EXPECT_STREQ("<first/>", frame.metadata);
  for (int line : {0, 2, 538, 1078}) EXPECT_NEAR(60, average_luma_of_line(frame, line), 3);
  for (int line : {1, 3, 539, 1079}) EXPECT_NEAR(200, average_luma_of_line(frame, line), 3);
  woven.free(frame);

  // Fields delivered separately: the first comes at once, as a field.
  stage_fixture separate(colorspace_uyvy, colorspace_uyvy, true);
  f.frame_format = 1;
  ASSERT_TRUE(separate.decode(f, first, frame));
  EXPECT_EQ(540, frame.height);
  EXPECT_EQ(ZAVLIB_FRAME_FORMAT_FIELD_0, frame.field_mode);
  separate.free(frame);

  // A first field still waiting when the stage goes is given back.
  stage_fixture abandoned(colorspace_uyvy, colorspace_uyvy, false);
  EXPECT_FALSE(abandoned.decode(f, first, frame));
  EXPECT_EQ(1u, abandoned.settings.video_allocator.outstanding_count());
}

// The first field has luma 80 and alpha 255; the second has luma 160 and alpha 0. The weave must
// interleave the alpha lines just as it does the luma lines.
TEST(video_decoding, woven_alpha_fields_keep_their_lines) {
  const int w = 64, h = 16;
  const std::vector<uint8_t> first = flat_kestrel(w, h, 80, 1, 255);
  const std::vector<uint8_t> second = flat_kestrel(w, h, 160, 2, 0);
  ASSERT_FALSE(first.empty());
  video_fields f;
  f.fourcc = make_fourcc("KSQ7");
  f.width = w;
  f.height = h;
  stage_fixture woven(colorspace_uyvy, colorspace_uyvy, false);
  ZAVlib_video_frame_v2_t frame;
  f.frame_format = 1;
  EXPECT_FALSE(woven.decode(f, first, frame));
  f.frame_format = 2;
  ASSERT_TRUE(woven.decode(f, second, frame));
  ASSERT_EQ(make_fourcc("UYVA"), frame.fourcc);
  const int stride = frame.stride_or_size;
  // The alpha plane follows the 2h woven UYVY lines. It has one byte per pixel, so its lines are
  // stride / 2 bytes apart. Column w / 2 is a middle sample.
  const uint8_t* alpha = frame.data + size_t(stride) * 2 * h;
  for (int line = 0; line < 2 * h; ++line) {
    SCOPED_TRACE(line);
    EXPECT_NEAR(line % 2 ? 160 : 80, average_luma_of_line(frame, line), 3);
    EXPECT_NEAR(line % 2 ? 0 : 255, alpha[size_t(line) * (stride / 2) + w / 2], 3);
  }
  woven.free(frame);
}

// H.264 is not decoded here. Each message shows a 1920 x 1080 UYVY placeholder at the stream's own
// rate of 50/1.
TEST(video_decoding, undecodable_streams_show_the_placeholder_at_their_own_rate) {
  stage_fixture s(colorspace_uyvy, colorspace_uyvy, true);
  video_fields f;
  f.fourcc = make_fourcc("H264");
  f.width = 1280;
  f.height = 720;
  f.rate_numerator = 50;
  f.rate_denominator = 1;
  ZAVlib_video_frame_v2_t frame;
  for (uint16_t seq = 0; seq < 2; ++seq) {
    ASSERT_TRUE(s.decode(f, zav::test::long_gop_payload(f.fourcc, seq, seq == 0, 64), frame));
    EXPECT_EQ(make_fourcc("UYVY"), frame.fourcc);
    EXPECT_EQ(1920, frame.width);
    EXPECT_EQ(1080, frame.height);
    EXPECT_EQ(50, frame.rate_numerator);
    EXPECT_TRUE(s.stage->showing_placeholder());
    s.free(frame);
  }
  // A single-field stream shows one placeholder per field.
  f.width = 720;
  f.height = 288;
  f.frame_format = 1;
  // A single-field stream at 50/1 shows its placeholder at twice the rate, 100, because each field
  // yields one.
  ASSERT_TRUE(s.decode(f, zav::test::long_gop_payload(f.fourcc, 5, true, 64), frame));
  EXPECT_EQ(100, frame.rate_numerator);
  s.free(frame);

  // A format a decoder takes ends the placeholder.
  video_fields k;
  k.width = 64;
  k.height = 16;
  ASSERT_TRUE(s.decode(k, flat_kestrel(64, 16, 33), frame));
  EXPECT_FALSE(s.stage->showing_placeholder());
  EXPECT_EQ(64, frame.width);
  EXPECT_NEAR(33, average_luma_of_line(frame, 3), 3);
  s.free(frame);
}

// The header claims 32768 x 32768, which is 1,073,741,824 pixels or 2 GiB as UYVY. The payload is
// a 64 x 16 frame. Each of three decodes either yields nothing or a picture no larger than the
// placeholder, and peak memory must grow by less than 256 MiB.
TEST(video_decoding, huge_announced_pictures_are_skipped_without_memory_and_video_resumes) {
  // A hundred-odd bytes announcing 32768 x 32768: far too few for such a picture, so it is
  // never sized, let alone decoded into gigabytes of scratch; the stream shows the placeholder
  // of an undecodable one instead.
  struct row {
    const char* what;
    int32_t layout;
    int alpha;  // -1: none
  };
  const row rows[] = {{"UYVY", colorspace_uyvy, -1},
                      {"BGRA with alpha", colorspace_bgra, 200},
                      {"P216 with alpha", colorspace_p216, 200}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    stage_fixture s(r.layout, r.layout, false);
    video_fields bomb;
    bomb.fourcc = r.alpha >= 0 ? make_fourcc("KSQ7") : make_fourcc("KSQ2");
    bomb.width = 32768;
    bomb.height = 32768;
    const std::vector<uint8_t> small = flat_kestrel(64, 16, 90, 0, r.alpha);
    ZAVlib_video_frame_v2_t frame;
    const uint64_t before = zav::test::reset_peak_rss();
    for (int i = 0; i < 3; ++i) {
      if (!s.decode(bomb, small, frame)) continue;
      EXPECT_LE(int64_t(frame.width) * frame.height, int64_t{1920} * 1080);  // the placeholder
      s.free(frame);
    }
    EXPECT_LT(zav::test::peak_rss_growth(before), uint64_t{256} << 20);
    // The same FourCC and payload with the true size must decode again, so the refusals left the
    // stage usable.
    video_fields normal = bomb;
    normal.width = 64;
    normal.height = 16;
    ASSERT_TRUE(s.decode(normal, small, frame));
    EXPECT_EQ(64, frame.width);
    s.free(frame);
  }
}

TEST(video_decoding, a_field_stream_rate_too_large_to_double_does_not_overflow) {
  struct row {
    int32_t numerator, denominator;
    int32_t shown_numerator, shown_denominator;
  };
  // Doubling 1073741823 gives 2147483646, which fits. 2113994536 doubled would overflow, so an
  // even denominator of 2 is halved to 1 instead. With the odd denominator 1001 the numerator
  // clamps to INT32_MAX, and a negative numerator clamps to INT32_MIN.
  const row rows[] = {
      {25, 1, 50, 1},
      {1073741823, 3, 2147483646, 3},
      {2113994536, 2, 2113994536, 1},
      {2113994536, 1001, INT32_MAX, 1001},
      {-2113994536, 1, INT32_MIN, 1},
  };
  stage_fixture s(colorspace_uyvy, colorspace_uyvy, true);
  video_fields f;
  f.fourcc = make_fourcc("H264");
  f.width = 720;
  f.height = 288;
  f.frame_format = 1;
  uint16_t seq = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.numerator);
    f.rate_numerator = r.numerator;
    f.rate_denominator = r.denominator;
    ZAVlib_video_frame_v2_t frame;
    // Only the first message is marked a keyframe. Every row must still show the placeholder at
    // its row's rate.
    ASSERT_TRUE(s.decode(f, zav::test::long_gop_payload(f.fourcc, seq, seq == 0, 64), frame));
    ++seq;
    EXPECT_TRUE(s.stage->showing_placeholder());
    EXPECT_EQ(r.shown_numerator, frame.rate_numerator);
    EXPECT_EQ(r.shown_denominator, frame.rate_denominator);
    s.free(frame);
  }
}

// The decoder's serial tells one decoder instance from the next. Flags 4 with no preferences keep
// the first decoder. Adding a gpu preference replaces it, repeating the same pair keeps the new
// one, and flags 0 replace it again.
TEST(video_decoding, decoder_is_rebuilt_only_when_flags_or_preferences_change) {
  stage_fixture s(colorspace_uyvy, colorspace_uyvy, true);
  const std::vector<uint8_t> bytes = flat_kestrel(64, 16, 50);
  video_fields f;
  f.height = 16;
  ZAVlib_video_frame_v2_t frame;
  // The lambda decodes and frees one frame, so each serial read below follows a real decode.
  const auto decode_once = [&] {
    ASSERT_TRUE(s.decode(f, bytes, frame));
    s.free(frame);
  };
  decode_once();
  const uint64_t first = s.stage->decoder()->serial();
  s.stage->set_decoder_preferences(4, {});
  decode_once();
  EXPECT_EQ(first, s.stage->decoder()->serial());
  s.stage->set_decoder_preferences(4, {{"gpu", 1}});
  decode_once();
  const uint64_t second = s.stage->decoder()->serial();
  EXPECT_NE(first, second);
  EXPECT_EQ(1u, s.stage->decoder()->preferences().size());
  s.stage->set_decoder_preferences(4, {{"gpu", 1}});
  decode_once();
  EXPECT_EQ(second, s.stage->decoder()->serial());
  s.stage->set_decoder_preferences(0, {{"gpu", 1}});
  decode_once();
  EXPECT_NE(second, s.stage->decoder()->serial());
  EXPECT_EQ(0u, s.stage->decoder()->codec_flags());
}

}  // namespace
