// The FFmpeg loader: Debian's libraries set both ready flags; in a process of its own whose
// library names lead nowhere, the FFmpeg codecs refuse every stream and the rest decodes as
// before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codec/codec_factory.h"
#include "codec/codec_holder.h"
#include "codec/ffmpeg_dynamic_loading.h"
#include "codec/ffmpeg_video_decoder.h"
#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_stream_encoder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "codec/kestrel_decompress_port.h"
#include "codec_test_frames.h"
#include "recv/recv_test_messages.h"
#include "recv/video_decoder.h"
#include "support/child_process.h"

namespace {

using namespace Processing::ZAV::Codecs;
namespace details = Processing::ZAV::Codecs::details;

std::shared_ptr<codec_interface::video> video_codec(const char (&code)[5], uint64_t flags) {
  std::vector<uint8_t> payload = zav::test::long_gop_payload(make_fourcc(code), 0, true, 64);
  return make_video_codec(zav::test::video_frame(code, 64, 36), payload.data(), payload.size(),
                          flags, {});
}

std::shared_ptr<codec_interface::audio> aac_codec() {
  std::vector<uint8_t> payload = zav::test::long_gop_payload(aac_fourcc, 0, true, 64);
  audio_desc_t in;
  in.set_defaults();
  in.fourcc = aac_fourcc;
  return make_audio_codec(in, payload.data(), payload.size(), codec_flag_allow_ffmpeg);
}

template <typename T>
bool is(const std::shared_ptr<codec_interface::video>& c) {
  return dynamic_cast<T*>(c.get()) != nullptr;
}

TEST(ffmpeg_loader, debians_libraries_set_both_flags_and_the_codecs_follow_the_flags) {
  details::ffmpeg_load_libraries();
  ASSERT_TRUE(details::ffmpeg_avcodec_ready());
  ASSERT_TRUE(details::ffmpeg_avutil_ready());
  // The names carry the majors of the headers: no library of another major is opened.
  const auto names = details::default_ffmpeg_library_names();
  EXPECT_EQ("libavcodec-zav.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
            std::string(names.avcodec[0]));
  EXPECT_EQ("libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
            std::string(names.avcodec[1]));
  EXPECT_EQ("libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR),
            std::string(names.avutil[1]));
  EXPECT_FALSE(details::set_ffmpeg_library_names_before_loading(names));  // too late

  struct row {
    char code[5];
    uint64_t flags;
    bool ffmpeg;
  };
  const row rows[] = {
      {"H264", codec_flag_allow_ffmpeg, true},
      {"HEVC", codec_flag_allow_ffmpeg, true},
      {"VP90", codec_flag_allow_ffmpeg, true},
      {"H264", 0, false},   // without the permission bit
      {"H264", 8, false},   // a bit of no meaning is retried as 0
      {"M2V1", codec_flag_allow_ffmpeg, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.code) + " flags " + std::to_string(r.flags));
    EXPECT_EQ(r.ffmpeg, is<details::video_codec_impl::ffmpeg>(video_codec(r.code, r.flags)));
  }
  // Protected codes are not decoded.
  std::vector<uint8_t> payload = zav::test::long_gop_payload(make_fourcc("H264"), 0, true, 64);
  video_desc_t in = zav::test::video_frame("H264", 64, 36);
  in.fourcc = protected_fourcc(in.fourcc);
  EXPECT_TRUE(details::video_codec_impl::ffmpeg(in, payload.data(), payload.size(), 4).failed);
  EXPECT_NE(nullptr, aac_codec());
}

// The child tests: names that lead to no file (the seam), given before anything loads.
std::vector<const char*> missing_names = {"/nonexistent/libavcodec-zav.so.0",
                                          "/nonexistent/libavutil-zav.so.0"};

// A Kestrel frame of 64 x 16, as a sender makes it.
std::vector<uint8_t> kestrel_frame() {
  std::vector<uint8_t> uyvy(64 * 2 * 16, 128);
  kestrel_stream_encoder encoder;
  const float q = 1.0f;
  encoder.configure(0, false, 64, 16, 30000, 1001, 0, 3, kestrel_fourcc_ksq2, &q);
  std::vector<uint8_t> out(kestrel_max_compressed_size(64, 16, false));
  const int32_t n =
      encoder.encode_uyvy(uyvy.data(), 128, nullptr, 0, 0, out.data(), int32_t(out.size()));
  out.resize(size_t(n > 0 ? n : 0));
  return out;
}

TEST(ffmpeg_loader_child, DISABLED_without_the_libraries) {
  const std::string which = std::getenv("ZAV_TEST_MISSING") ? std::getenv("ZAV_TEST_MISSING") : "";
  details::ffmpeg_library_names names = details::default_ffmpeg_library_names();
  if (which == "both" || which == "avcodec") names.avcodec = {missing_names[0], nullptr};
  if (which == "both" || which == "avutil") names.avutil = {missing_names[1], nullptr};
  ASSERT_TRUE(details::set_ffmpeg_library_names_before_loading(names));
  details::ffmpeg_load_libraries();
  EXPECT_EQ(which == "avutil", details::ffmpeg_avcodec_ready());
  EXPECT_EQ(which == "avcodec", details::ffmpeg_avutil_ready());

  // Every FFmpeg codec refuses; Kestrel decodes as before.
  EXPECT_EQ(nullptr, video_codec("H264", codec_flag_allow_ffmpeg));
  EXPECT_EQ(nullptr, aac_codec());
  std::vector<uint8_t> frame = kestrel_frame();
  ASSERT_FALSE(frame.empty());
  EXPECT_TRUE(is<details::video_codec_impl::kestrel::decompress_port>(
      make_video_codec(zav::test::video_frame("KSQ2", 64, 16), frame.data(), frame.size(),
                       codec_flag_allow_ffmpeg, {})));

  // The receiver shows its placeholder for H.264, with the frame's own times and text.
  zav::reference::recv::video_decoder decoder(codec_flag_allow_ffmpeg, {});
  std::vector<uint8_t> payload = zav::test::long_gop_payload(make_fourcc("H264"), 0, true, 64);
  video_desc_t in = zav::test::video_frame("H264", 64, 36);
  in.timecode = 4242;
  in.metadata = "<frame/>";
  video_desc_t out{};
  ASSERT_TRUE(decoder.process_frame(out, in, payload.data(), payload.size()));
  EXPECT_TRUE(decoder.showing_placeholder());
  EXPECT_EQ(4242, out.timecode);
  EXPECT_STREQ("<frame/>", out.metadata);
}

TEST(ffmpeg_loader, without_the_libraries_ffmpeg_codecs_refuse_and_the_rest_decodes) {
  for (const char* which : {"both", "avutil", "avcodec"}) {
    SCOPED_TRACE(which);
    EXPECT_EQ(0, zav::test::run_test_in_child("ffmpeg_loader_child.DISABLED_without_the_libraries",
                                              {{"ZAV_TEST_MISSING", which}}));
  }
}

}  // namespace
