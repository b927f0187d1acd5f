/*
 * Checks how a receive handle turns its create record and JSON settings into state. A
 * colour-format code picks the output layouts, bit-depth and field handling, and the pass-through
 * classes and mask. Bandwidth picks the enabled streams, the quality request and the name suffix.
 * Other tests cover the source-name change reporting and the allocators that the exported free
 * calls give buffers back to. Each test builds its handle through `make` or the exported create
 * calls and reads the results back through the wrapper's accessors.
 */
#include "recv/receiver_wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/test_env.h"
#include "zav.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::recv;

// Every test claims its receiver names below a TMPDIR of its own.
class receive_handle : public testing::Test {
 protected:
  // Members are built in declaration order, so `dir` exists before `tmpdir` reads its path. They
  // are destroyed in reverse, so TMPDIR is restored before the directory goes.
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
};

// Deletes the wrapper directly rather than through ZAVlib_recv_destroy, so the tests can hold
// typed handles and reach their accessors.
struct handle_deleter {
  void operator()(receiver_wrapper* h) const { delete h; }
};
using handle_ptr = std::unique_ptr<receiver_wrapper, handle_deleter>;

// The handle has no source to connect to and allows fields. A null `json` leaves the settings at
// their defaults.
handle_ptr make(int32_t color_format, int32_t bandwidth = 100, const char* json = nullptr,
                const char* receiver_name = nullptr) {
  const ZAVlib_recv_create_v3_t s = {
      {nullptr, nullptr}, color_format, bandwidth, true, receiver_name};
  return handle_ptr(receiver_wrapper::create(&s, json));
}

TEST_F(receive_handle, refuses_colour_formats_outside_the_table) {
  // The gaps between the table's codes (4, 5, 99, 102, 299, 306, 316) and codes beyond either end
  // must all fail, both through the wrapper and through the exported v3 call.
  for (int32_t code : {306, 4, 102, -1, 5, 99, 299, 316, 1000}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(nullptr, make(code));
    const ZAVlib_recv_create_v3_t s = {{nullptr, nullptr}, code, 100, true, nullptr};
    EXPECT_EQ(nullptr, ZAVlib_recv_create_v3(&s));
  }
}

TEST_F(receive_handle, colour_format_codes_give_layouts_classes_and_pass_through_masks) {
  struct row {
    int32_t code;
    int32_t no_alpha, alpha;
    bool keep_depth, fields;
    int32_t video_class, audio_class;
    uint32_t mask;
  };
  // Rows differing only in audio class show how the mask grows. 302 and 304 share video class 3,
  // but audio class 3 adds 0x20 (0x03 becomes 0x23). 307 and 308 share video class 5, but audio
  // class 5 adds 0x60 (0x1F becomes 0x7F).
  const row rows[] = {
      {0, 2, 1, false, false, 0, 0, 0x00},  {1, 0, 1, false, false, 0, 0, 0x00},
      {2, 4, 3, false, false, 0, 0, 0x00},  {3, 0, 3, false, false, 0, 0, 0x00},
      {100, 0, 0, false, true, 0, 0, 0x00}, {101, 8, 8, true, true, 0, 0, 0x00},
      {300, 0, 0, false, true, 1, 0, 0x01}, {301, 0, 0, false, true, 2, 0, 0x01},
      {302, 0, 0, false, true, 3, 0, 0x03}, {303, 0, 0, false, true, 4, 0, 0x0B},
      {304, 0, 0, false, true, 3, 3, 0x23}, {305, 0, 0, false, true, 4, 4, 0x2B},
      {307, 0, 0, false, true, 5, 0, 0x1F}, {308, 0, 0, false, true, 5, 5, 0x7F},
      {309, 8, 8, true, true, 2, 0, 0x01},  {310, 8, 8, true, true, 3, 0, 0x03},
      {311, 8, 8, true, true, 4, 0, 0x0B},  {312, 8, 8, true, true, 5, 0, 0x1F},
      {313, 0, 0, false, true, 6, 0, 0x9F}, {314, 8, 8, true, true, 6, 0, 0x9F},
      {315, 0, 0, false, true, 6, 6, 0xFF},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    handle_ptr h = make(r.code);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(r.no_alpha, h->layout_no_alpha());
    EXPECT_EQ(r.alpha, h->layout_alpha());
    EXPECT_EQ(r.keep_depth, h->keep_decoder_depth());
    EXPECT_EQ(r.fields, h->fields_separately());
    EXPECT_EQ(r.video_class, h->settings().video_passthrough_class);
    EXPECT_EQ(r.audio_class, h->settings().audio_passthrough_class);
    EXPECT_EQ(r.mask, h->settings().passthrough_mask);
  }
}

TEST_F(receive_handle, codec_pass_through_keys_come_from_the_handles_own_settings) {
  handle_ptr h = make(315, 100, R"({"zav.codec.h265.passthrough": false})");
  ASSERT_NE(nullptr, h);
  // Code 315 alone gives 0xFF. Switching that one key off is expected to clear exactly the bits
  // 0x18, giving 0xE7.
  EXPECT_EQ(0xFFu & ~0x18u, h->settings().passthrough_mask);
  // The environment does not change them.
  zav::test::scoped_env env("zav.codec.ksq.passthrough", "false");
  // With null settings the mask comes from the class pair alone, so the environment variable set
  // above leaves it at the full 0xFF.
  EXPECT_EQ(0xFFu, passthrough_mask_for(6, 6, nullptr));
}

TEST_F(receive_handle, null_settings_build_an_idle_uyvy_handle_at_the_highest_quality) {
  ZAVlib_recv_instance_t instance = ZAVlib_recv_create_v3(nullptr);
  ASSERT_NE(nullptr, instance);
  auto* h = reinterpret_cast<receiver_wrapper*>(instance);
  EXPECT_EQ(colorspace_uyvy, h->layout_no_alpha());
  EXPECT_EQ(colorspace_bgra, h->layout_alpha());
  EXPECT_FALSE(h->progressive_only());
  // The request text carries quality_timestamp 0 while the counter reads 1; the test pins both
  // values as they are.
  EXPECT_EQ("<zav_video quality=\"high\" quality_timestamp=\"0\"/>", h->settings().quality_text);
  EXPECT_EQ(1u, h->settings().quality_timestamp);
  EXPECT_TRUE(h->source_name().empty());
  // At the highest bandwidth, video, audio and metadata are all enabled.
  bool v, a, m;
  h->get_enabled_streams(v, a, m);
  EXPECT_TRUE(v && a && m);
  ZAVlib_recv_destroy(instance);
  // A null instance must be accepted without effect.
  ZAVlib_recv_destroy(nullptr);

  // The older create calls take the same defaults and fill in what their records lack.
  const ZAVlib_recv_create_t v1 = {{"", ""}, 0};
  ZAVlib_recv_instance_t older = ZAVlib_recv_create(&v1);
  ASSERT_NE(nullptr, older);
  EXPECT_EQ(colorspace_bgrx, reinterpret_cast<receiver_wrapper*>(older)->layout_no_alpha());
  ZAVlib_recv_destroy(older);
  // The fields are colour 100, bandwidth 0 and no fields allowed. The last gives a
  // progressive-only handle, and bandwidth 0 gives the low-quality request, as in the bandwidth
  // table.
  const ZAVlib_recv_create_v2_t v2 = {{nullptr, nullptr}, 100, 0, false};
  older = ZAVlib_recv_create2(&v2);
  ASSERT_NE(nullptr, older);
  EXPECT_TRUE(reinterpret_cast<receiver_wrapper*>(older)->progressive_only());
  EXPECT_TRUE(reinterpret_cast<receiver_wrapper*>(older)->settings().quality_low);
  ZAVlib_recv_destroy(older);
}

TEST_F(receive_handle, bandwidth_decides_streams_quality_request_and_name_suffix) {
  struct row {
    int32_t bandwidth;
    bool video, audio;
    const char* quality_text;
    const char* claimed;
  };
  // A negative bandwidth keeps only metadata and suffixes " M"; 10 keeps audio and suffixes " A".
  // Only 0 and up enable video, with a low or high quality request.
  const row rows[] = {
      {-10, false, false, "", "Cam M"},
      {10, false, true, "", "Cam A"},
      {0, true, true, "<zav_video quality=\"low\" quality_timestamp=\"0\"/>", "Cam"},
      {50, true, true, "<zav_video quality=\"high\" quality_timestamp=\"0\"/>", "Cam"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.bandwidth);
    handle_ptr h = make(1, r.bandwidth, R"({"zav.machinename": "studio"})", "Cam");
    ASSERT_NE(nullptr, h);
    bool v, a, m;
    h->get_enabled_streams(v, a, m);
    EXPECT_EQ(r.video, v);
    EXPECT_EQ(r.audio, a);
    EXPECT_TRUE(m);
    EXPECT_EQ(r.quality_text, h->settings().quality_text);
    // Quality control is on exactly when there is a request text to send.
    EXPECT_EQ(r.quality_text[0] != 0, h->settings().quality_control);
    // The machine name is upper-cased and wraps the receiver name with its suffix.
    EXPECT_EQ(std::string("STUDIO (") + r.claimed + ")", h->full_name());
    EXPECT_EQ(std::string("zavr|") + r.claimed, h->logger()->name());
  }
}

TEST_F(receive_handle, configured_applications_are_named_after_the_machine) {
  handle_ptr h = make(1, 100, R"({"zav.machinename": "studio",
      "zav.networks.apps": [{"name": "Editor", "path": "L2Jpbi9zaA=="}]})");
  ASSERT_NE(nullptr, h);
  const auto& apps = h->settings().apps;
  // The entry is dropped when its path does not exist on this machine, so an empty list skips the
  // test rather than failing it.
  if (apps.empty()) GTEST_SKIP() << "the configured path does not exist here";
  EXPECT_EQ("STUDIO (Editor)", apps[0].at("name"));
}

TEST_F(receive_handle, source_name_changes_are_counted_and_reported_once) {
  handle_ptr h = make(1);
  ASSERT_NE(nullptr, h);
  const char* name = nullptr;
  // Nothing has changed yet, so with a zero timeout the call reports false and leaves `name` null.
  EXPECT_FALSE(h->get_source_name(&name, 0));
  EXPECT_EQ(nullptr, name);

  h->connect_by_name("STUDIO (Cam)", nullptr);
  // Through the exported call, whose text the exported free takes back.
  EXPECT_TRUE(ZAVlib_recv_get_source_name(reinterpret_cast<ZAVlib_recv_instance_t>(h.get()), &name, 0));
  ASSERT_NE(nullptr, name);
  EXPECT_STREQ("STUDIO (Cam)", name);
  ZAVlib_recv_free_string(reinterpret_cast<ZAVlib_recv_instance_t>(h.get()), name);
  // The change was already reported, so this returns false yet still hands out the current name,
  // which the wrapper's own free_text must take back.
  EXPECT_FALSE(h->get_source_name(&name, 20));
  EXPECT_STREQ("STUDIO (Cam)", name);
  receiver_wrapper::free_text(name);

  // The same name again changes nothing; disconnecting reports a change with no name.
  h->connect_by_name("STUDIO (Cam)", "");
  EXPECT_FALSE(h->get_source_name(nullptr, 0));
  // Disconnecting reports a change whose name is null.
  h->connect(nullptr);
  EXPECT_TRUE(h->get_source_name(&name, 0));
  EXPECT_EQ(nullptr, name);
  EXPECT_TRUE(h->source_name().empty());
}

TEST_F(receive_handle, frees_give_buffers_back_and_destruction_releases_the_rest) {
  handle_ptr h = make(1);
  ASSERT_NE(nullptr, h);
  auto instance = reinterpret_cast<ZAVlib_recv_instance_t>(h.get());
  auto& video = h->settings().video_allocator;
  auto& audio = h->settings().audio_allocator;

  ZAVlib_video_frame_v2_t v2{};
  v2.width = 64;
  v2.height = 8;
  v2.fourcc = ZAVLIB_FOURCC('U', 'Y', 'V', 'Y');
  ASSERT_TRUE(video.allocate(&v2));
  // Texts the handle did not hand out are not deleted by its frees (see the end-to-end test for
  // the texts it does hand out).
  char text_a[] = "<a>";
  v2.metadata = text_a;
  // A second buffer with no text, freed below through the v1 call. Its stride of 128 is 64 UYVY
  // pixels times 2 bytes.
  ZAVlib_video_frame_v2_t v1_source = v2;
  v1_source.metadata = nullptr;
  ASSERT_TRUE(video.allocate(&v1_source));
  EXPECT_EQ(2u, video.outstanding_count());
  ZAVlib_recv_free_video_v2(instance, &v2);
  const ZAVlib_video_frame_t v1 = {64, 8, v1_source.fourcc, 0, 0, 0, 0, 0, v1_source.data, 128};
  ZAVlib_recv_free_video(instance, &v1);
  EXPECT_EQ(0u, video.outstanding_count());

  ZAVlib_audio_frame_v3_t a3{};
  a3.fourcc = ZAVLIB_FOURCC('F', 'L', 'T', 'p');
  a3.sample_rate = 48000;
  a3.channel_count = 2;
  a3.sample_count = 480;
  ASSERT_TRUE(audio.allocate(&a3));
  // The v2 audio record points at the v3 buffer, seen as floats, and carries the foreign text so
  // the free must leave it alone.
  ZAVlib_audio_frame_v2_t a2 = {48000,
                                2,
                                480,
                                0,
                                const_cast<float*>(reinterpret_cast<const float*>(a3.data)),
                                a3.stride_or_size,
                                text_a,
                                0};
  ZAVlib_recv_free_audio_v2(instance, &a2);
  EXPECT_EQ(0u, audio.outstanding_count());

  // A frame with no buffer and a foreign text frees nothing; a NULL handle or frame does nothing.
  ZAVlib_video_frame_v2_t empty{};
  empty.metadata = text_a;
  ZAVlib_recv_free_video_v2(instance, &empty);
  ZAVlib_recv_free_video_v2(nullptr, &empty);
  ZAVlib_recv_free_video_v2(instance, nullptr);
  ZAVlib_metadata_frame_t meta = {4, 0, text_a};
  ZAVlib_recv_free_metadata(instance, &meta);
  // The foreign text still reads "<a>" after every free above.
  EXPECT_STREQ("<a>", text_a);

  // Buffers still out when the handle goes are released with it (ASan sees a leak otherwise).
  ASSERT_TRUE(video.allocate(&v2));
  ASSERT_TRUE(audio.allocate(&a3));
  h.reset();
}

}  // namespace
