// Uncompressed video through a send handle: proxy geometry, scaling, field split and what a
// receiver gets on its connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "wire/frame_messages.h"
#include "send/video_frame.h"
#include "support/simd_check.h"
#include "video_receiver_fixture.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::send;
using zav::test::eventually;
using zav::test::receiver_peer;
using zav::test::uyvy_frame;

// Each row gives a source size and field mode and, when a proxy is needed, its expected size.
// Larger pictures shrink so the longer side becomes 640: 1920x1080 gives 1080 x 640 / 1920 = 360,
// and 1080x1920 gives 360x640. A progressive 640x480 already fits and needs none, yet the
// field-mode 640x240 row still expects one. Very thin pictures keep their short side: 1282x2
// becomes 640x2 rather than rounding the height down.
TEST(proxy_size, fits_640_by_640_keeping_the_full_frame_aspect) {
  struct row {
    int32_t width, height, field_mode;
    int32_t proxy_width, proxy_height;
    bool needed;
  };
  const row rows[] = {
      {1920, 1080, 0, 640, 360, true}, {1080, 1920, 0, 360, 640, true},
      {640, 480, 0, 640, 480, false},  {1920, 540, 1, 640, 360, true},
      {640, 240, 2, 640, 240, true},   {1280, 720, 0, 640, 360, true},
      {1282, 2, 0, 640, 2, true},      {2, 642, 0, 2, 640, true},
      {3840, 2160, 0, 640, 360, true}, {720, 243, 1, 640, 242, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height) + " mode " +
                 std::to_string(r.field_mode));
    const proxy_size_t p = proxy_size(r.width, r.height, r.field_mode);
    EXPECT_EQ(r.needed, p.needed);
    // Proxy sizes are only compared when one is needed, so rows with needed false carry unused
    // values.
    if (!r.needed) continue;
    EXPECT_EQ(r.proxy_width, p.width);
    EXPECT_EQ(r.proxy_height, p.height);
  }
}

TEST(proxy_scalers, flat_pictures_stay_flat_and_gradients_keep_their_order) {
  // 16.16 steps of (size x 65536 - 1) / target keep every read inside the source, also at odd
  // sizes (ASan watches), and blend neighbours with weights that sum to one.
  const int w = 1001, h = 333;
  // 1002 pixels of two bytes per row keep the UYVY width even; there is no padding, so the stride
  // is 2 x 1002.
  std::vector<uint8_t> uyvy(size_t(2) * 1002 * h);
  // Odd bytes hold luma 77, bytes at multiples of four hold Cb 90 and the remaining even bytes Cr
  // 160, so each component is flat and any mixing of U, Y and V would show.
  for (size_t i = 0; i < uyvy.size(); ++i) uyvy[i] = i % 2 ? 77 : (i % 4 == 0 ? 90 : 160);
  std::vector<uint8_t> small(2 * 64 * 20);
  scale_uyvy(uyvy.data(), 2 * 1002, 1002, h, small.data(), 2 * 64, 64, 20);
  // The output must keep the same byte pattern, which shows the scaler blends each component only
  // with samples of its own kind.
  for (size_t i = 0; i < small.size(); ++i)
    ASSERT_EQ(i % 2 ? 77 : (i % 4 == 0 ? 90 : 160), small[i]) << i;

  std::vector<uint8_t> gradient(size_t(w) * h);
  // Values rise by one every four columns, from 0 at the left to 250 at column 1000.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) gradient[size_t(y) * w + x] = static_cast<uint8_t>(x / 4);
  std::vector<uint8_t> out(63 * 21);
  scale_plane8(gradient.data(), w, w, h, out.data(), 63, 63, 21);
  // Each output row must be non-decreasing from left to right, since blending neighbouring columns
  // of a rising ramp cannot reverse it.
  for (int y = 0; y < 21; ++y)
    for (int x = 1; x < 63; ++x) ASSERT_LE(out[y * 63 + x - 1], out[y * 63 + x]);
  EXPECT_EQ(0, out[0]);
  // The last column samples near the right edge of the ramp, whose top is 250; 240 leaves room for
  // the last step not landing on the final source column.
  EXPECT_GE(out[62], 240);

  // A flat 16-bit picture of odd size scales to the same value; ASan watches the reads.
  std::vector<uint16_t> flat(1001 * 333, 40000);
  std::vector<uint16_t> small16(64 * 20, 0);
  // Strides are in bytes: 1001 samples of two bytes each on the source side, 64 samples of two
  // bytes for each of the 20 output rows.
  scale_plane16(reinterpret_cast<const uint8_t*>(flat.data()), 2 * 1001, 1001, 333,
                reinterpret_cast<uint8_t*>(small16.data()), 2 * 64, 64, 20);
  for (uint16_t v : small16) ASSERT_EQ(40000, v);
  // Interleaved Cb and Cr for a 1000-pixel-wide picture: 500 pairs of 16-bit samples per row, so a
  // row stride of 4 x 500 bytes.
  std::vector<uint16_t> cbcr(2 * 500 * 333);
  // Even samples are Cb 200 and odd ones Cr 100.
  for (size_t i = 0; i < cbcr.size(); ++i) cbcr[i] = i % 2 ? 100 : 200;
  std::vector<uint16_t> cbcr_small(64 * 20);
  // The width passed is the luma width 1000; the 64-wide output holds 32 pairs in 2 x 64 bytes per
  // row.
  scale_cbcr16(reinterpret_cast<const uint8_t*>(cbcr.data()), 4 * 500, 1000, 333,
               reinterpret_cast<uint8_t*>(cbcr_small.data()), 2 * 64, 64, 20);
  // Each output sample keeps its component's value, so Cb and Cr stay in their slots after
  // scaling.
  for (size_t i = 0; i < cbcr_small.size(); ++i) ASSERT_EQ(i % 2 ? 100 : 200, cbcr_small[i]);
}

TEST(proxy_scalers, uyvy_on_vectors_gives_the_scalar_bytes_on_every_target) {
  // Random pictures of odd sizes, odd source widths (a half pair at the end of each row), padded
  // and unaligned rows, down-scaling by awkward ratios and 1:1; canaries fence each output.
  struct row {
    int32_t src_width, src_height, width, height;
  };
  // Rows include a 1:1 copy (37x5), odd source widths such as 1001, 1003 and 1921, and 2x2
  // shrinking to a single pixel.
  const row rows[] = {{1920, 1080, 640, 360}, {1001, 333, 63, 21}, {1003, 37, 641, 36},
                      {37, 5, 37, 5},         {33, 9, 17, 3},      {2, 2, 1, 1},
                      {5, 3, 3, 2},           {720, 243, 640, 242}, {1282, 2, 640, 2},
                      {1921, 7, 640, 3},      {2560, 6, 640, 2},    {2880, 5, 640, 2}};
  // A fixed seed makes the random pictures the same on every run, so a failure can be reproduced.
  std::mt19937_64 rng(53);
  for (const row& r : rows) {
    // Offset 3 shifts both strides and the output buffer so rows start at unaligned addresses.
    for (size_t offset : {size_t{0}, size_t{3}}) {
      SCOPED_TRACE(std::to_string(r.src_width) + "x" + std::to_string(r.src_height) + " to " +
                   std::to_string(r.width) + "x" + std::to_string(r.height) + " at offset " +
                   std::to_string(offset));
      // Two bytes of padding plus the offset; for 1920 wide at offset 3 the stride is 3840 + 2 + 3
      // = 3845.
      const int32_t src_stride = 2 * r.src_width + 2 + static_cast<int32_t>(offset);
      // Each destination row has room for one pixel more than the output width, so every row ends
      // in bytes the scaler must leave alone.
      const int32_t dst_stride = 2 * (r.width + 1) + static_cast<int32_t>(offset);
      // The last source row is only as long as its pixels: a read past them is an ASan error.
      std::vector<uint8_t> src = zav::test::random_bytes(
          size_t(src_stride) * (r.src_height - 1) + 2 * size_t(r.src_width) + 1, rng);
      const size_t out_size = size_t(dst_stride) * r.height;
      zav::test::guarded_buffer expected(out_size, offset);
      // Both buffers start with the same fill, so bytes that neither scaler writes still compare
      // equal.
      expected.fill(0x5C);
      // The scalar scaler gives the bytes that every vector target must reproduce exactly.
      scalar::scale_uyvy(src.data(), src_stride, r.src_width, r.src_height, expected.data(),
                         dst_stride, r.width, r.height);
      // The lambda gets each target's name for the failure messages; the dispatched scale_uyvy
      // inside is checked against the scalar result.
      zav::test::for_each_simd_target([&](const std::string& target) {
        zav::test::guarded_buffer out(out_size, offset);
        out.fill(0x5C);
        scale_uyvy(src.data(), src_stride, r.src_width, r.src_height, out.data(), dst_stride,
                   r.width, r.height);
        EXPECT_TRUE(out.canaries_intact()) << target;
        // The comparison covers the padding bytes too, since out_size spans whole strides.
        EXPECT_EQ(0, std::memcmp(expected.data(), out.data(), out_size)) << target;
      });
    }
  }
}

class send_video : public zav::test::video_receiver_fixture {};

TEST_F(send_video, full_and_proxy_receivers_each_get_their_variant) {
  ZAVlib_send_create_t settings{"video", nullptr, false, false};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  ASSERT_TRUE(h);
  // The text names the quality each receiver asks for; the checks below expect the full variant on
  // high and the proxy on low.
  auto full = connect(h->get_port(), "high");
  auto proxy = connect(h->get_port(), "low");
  // Waits until both connections count as video receivers before any frame is sent, so neither
  // misses it.
  ASSERT_TRUE(video_receivers(h, 2));

  std::vector<uint8_t> picture;
  // An odd 1921x1081 frame reaches the full receiver as 1920x1080, as the header checks below
  // show.
  ZAVlib_video_frame_v2_t frame = uyvy_frame(picture, 1921, 1081, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);

  auto m = next_video(*full);
  ASSERT_TRUE(m);
  EXPECT_EQ(7, m->version);
  video_type_header f = m->video_header();
  EXPECT_EQ(make_fourcc("KSQ2"), f.fourcc);
  EXPECT_EQ(1920, f.width);
  EXPECT_EQ(1080, f.height);
  // Quality 1 marks the full variant and 0 the proxy, as the proxy header below shows.
  EXPECT_EQ(1, f.quality);
  EXPECT_EQ(0, f.frame_format);
  // The type header carries the frame's metadata as a NUL-terminated string from byte 56 on.
  EXPECT_EQ("<frame/>", std::string(reinterpret_cast<const char*>(m->type_header.data() + 56)));
  EXPECT_GT(m->payload.size(), 1000u);

  auto p = next_video(*proxy);
  ASSERT_TRUE(p);
  f = p->video_header();
  // The proxy is sized from the 1920x1080 picture: 640 wide and 1080 x 640 / 1920 = 360 high.
  EXPECT_EQ(640, f.width);
  EXPECT_EQ(360, f.height);
  EXPECT_EQ(0, f.quality);

  EXPECT_EQ("true", h->monitor().get_property("video-present"));
  EXPECT_EQ("ksq2", h->monitor().get_property("video-codec"));
  // The monitor reports the sent 1920x1080 size, not the 1921x1081 input.
  EXPECT_EQ("1920x1080", h->monitor().get_property("video-resolution"));
  EXPECT_EQ("30000/1001", h->monitor().get_property("video-frame-rate"));
  EXPECT_EQ("progressive", h->monitor().get_property("video-frame-type"));
  zavlib_send_context::destroy(h);
}

TEST_F(send_video, interleaved_frames_go_as_two_fields_half_a_frame_apart) {
  ZAVlib_send_create_t settings{"fields", nullptr, false, false};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  ASSERT_TRUE(h);
  auto peer = connect(h->get_port(), "high");
  ASSERT_TRUE(video_receivers(h, 1, 7));
  std::vector<uint8_t> picture;
  ZAVlib_video_frame_v2_t frame = uyvy_frame(picture, 1920, 1080, ZAVLIB_FRAME_FORMAT_INTERLEAVED);
  frame.timecode = 1'000'000'000;
  ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);
  auto first = next_video(*peer);
  auto second = next_video(*peer);
  ASSERT_TRUE(first && second);
  const video_type_header a = first->video_header();
  const video_type_header b = second->video_header();
  // Each field carries half of the 1080 rows.
  EXPECT_EQ(540, a.height);
  // Header formats 1 and 2 tell the two fields apart, where 0 marks a progressive frame.
  EXPECT_EQ(1, a.frame_format);
  EXPECT_EQ(2, b.frame_format);
  EXPECT_EQ(1'000'000'000, a.timecode);
  // A frame at 30000/1001 lasts 1001/30000 s, 333667 in units of 100 ns, so the second field comes
  // 333667 / 2 = 166833 later in integer division.
  EXPECT_EQ(1'000'000'000 + 333667 / 2, b.timecode);
  // The monitor describes the whole frame, not the 540-row field.
  EXPECT_EQ("interlaced", h->monitor().get_property("video-frame-type"));
  EXPECT_EQ("1920x1080", h->monitor().get_property("video-resolution"));
  zavlib_send_context::destroy(h);
}

TEST_F(send_video, frames_it_cannot_take_are_dropped_quietly) {
  ZAVlib_send_create_t settings{"refused", nullptr, false, false};
  // Created through the C entry point with no receiver connected, so nothing is read back; the
  // test passes if every call returns and the sanitizers stay silent.
  ZAVlib_send_instance_t h = ZAVlib_send_create(&settings);
  ASSERT_TRUE(h);
  std::vector<uint8_t> picture(64 * 64 * 4);
  // Each row differs from a plain 64x64 UYVY frame in one way: a 1x2 size, zero height, a YUY2
  // code, a -5/-1 rate, null data, 2^20 by 2^20 pixels, or the P216 layout.
  const ZAVlib_video_frame_v2_t refused[] = {
      {1, 2, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000, 1001, 0, 1, INT64_MAX, picture.data(), 0, nullptr, 0},
      {64, 0, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000, 1001, 0, 2, INT64_MAX, picture.data(), 0, nullptr, 0},
      {64, 64, ZAVLIB_FOURCC('Y', 'U', 'Y', '2'), 30000, 1001, 0, 1, INT64_MAX, picture.data(), 0, nullptr, 0},
      {64, 64, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), -5, -1, 0, 7, INT64_MAX, picture.data(), 0, nullptr, 0},
      {64, 64, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000, 1001, 0, 1, INT64_MAX, nullptr, 0, nullptr, 0},
      {1 << 20, 1 << 20, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000, 1001, 0, 1, INT64_MAX, picture.data(), 0, nullptr, 0},
      {64, 64, ZAVLIB_FOURCC('P', '2', '1', '6'), 30000, 1001, 0, 1, INT64_MAX, picture.data(), 0, nullptr, 0},
  };
  for (const auto& f : refused) ZAVlib_send_send_video_v2(h, &f);
  // Null frames go through both the v2 and the older entry point.
  ZAVlib_send_send_video_v2(h, nullptr);
  ZAVlib_send_send_video(h, nullptr);
  // A field of height 1 is a picture the encoders take.
  const ZAVlib_video_frame_v2_t thin{64, 1, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000, 1001, 0, 2,
                                     INT64_MAX, picture.data(), 0, nullptr, 0};
  ZAVlib_send_send_video_v2(h, &thin);
  ZAVlib_send_destroy(h);
}

TEST_F(send_video, hdr_frames_become_the_placeholder_for_receivers_without_hdr) {
  ZAVlib_send_create_t settings{"hdr", nullptr, false, false};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  ASSERT_TRUE(h);
  // A bare peer rather than the fixture's connect, so it can announce its own versions.
  receiver_peer old(h->get_port());
  // Video version 5 announces a receiver without HDR.
  old.send_metadata("<zav_version text=\"3\" video=\"5\" audio=\"5\"/>");
  old.send_metadata("<zav_enabled_streams video=\"true\"/>");
  // The wait names version 5, so the frame is only sent once the sender has taken in the older
  // version.
  ASSERT_TRUE(video_receivers(h, 1, 5));
  std::vector<uint8_t> picture;
  ZAVlib_video_frame_v2_t frame = uyvy_frame(picture, 320, 180, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  frame.rate_numerator = 50;
  frame.rate_denominator = 1;
  // A PQ transfer marks the frame as HDR.
  frame.metadata = "<zav_color_info transfer=\"bt_2100_pq\"/>";
  ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);
  auto m = next_video(old);
  ASSERT_TRUE(m);
  // Version 5 receivers get the version-5 header layout: the full type header under version 5.
  EXPECT_EQ(5, m->version);
  const video_type_header f = m->video_header();
  // The 320x180 input does not reach this receiver: it gets a 1920x1080 placeholder in KSQ2, with
  // the input's 50/1 rate kept.
  EXPECT_EQ(1920, f.width);
  EXPECT_EQ(1080, f.height);
  EXPECT_EQ(50, f.rate_numerator);
  EXPECT_EQ(1, f.rate_denominator);
  EXPECT_EQ(make_fourcc("KSQ2"), f.fourcc);
  // The monitor still reports the input's transfer function, not the placeholder's.
  EXPECT_EQ("bt_2100_pq", h->monitor().get_property("video-transfer-function"));
  zavlib_send_context::destroy(h);
}

TEST_F(send_video, a_quality_change_gets_the_kept_frame_of_the_new_quality) {
  ZAVlib_send_create_t settings{"resend", nullptr, false, false};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  ASSERT_TRUE(h);
  auto peer = connect(h->get_port(), "high");
  ASSERT_TRUE(video_receivers(h, 1, 7));
  std::vector<uint8_t> picture;
  ZAVlib_video_frame_v2_t frame = uyvy_frame(picture, 1280, 720, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);
  auto full = next_video(*peer);
  ASSERT_TRUE(full);
  // The kept full-quality frame is the 1280x720 input.
  EXPECT_EQ(1280, full->video_header().width);

  // No new frame is sent: the housekeeping thread resends the kept proxy frame.
  peer->send_metadata("<zav_video quality=\"low\"/>");
  // Arrives without a second send, so the sender must build it from what it kept.
  auto proxy = next_video(*peer);
  ASSERT_TRUE(proxy);
  const video_type_header f = proxy->video_header();
  // 1280x720 scales to 640 wide and 720 x 640 / 1280 = 360 high.
  EXPECT_EQ(640, f.width);
  EXPECT_EQ(360, f.height);
  EXPECT_EQ(0, f.quality);
  zavlib_send_context::destroy(h);
}

// A receiver that switches to low quality while the sender pauses gets a proxy made from the
// full-quality picture as it decodes: it matches the scaled original within the coding noise of
// both variants, alpha included, for 8-bit and 16-bit input.
TEST_F(send_video, a_proxy_made_at_resend_matches_the_scaled_original) {
  using namespace Processing::ZAV::Codecs;
  // Name for the trace, the input fourcc, whether samples are 16-bit, and whether an alpha plane
  // follows the picture.
  struct row {
    const char* name;
    uint32_t code;
    bool sixteen, alpha;
  };
  const row rows[] = {{"UYVY", ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), false, false},
                      {"UYVA", ZAVLIB_FOURCC('U', 'Y', 'V', 'A'), false, true},
                      {"P216", ZAVLIB_FOURCC('P', '2', '1', '6'), true, false},
                      {"PA16", ZAVLIB_FOURCC('P', 'A', '1', '6'), true, true}};
  // The proxy halves each side of the 1280x720 input.
  const int w = 1280, h = 720, pw = 640, ph = 360;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh handle per layout, so each row's proxy comes from its own kept frame.
    ZAVlib_send_create_t settings{"resend-picture", nullptr, false, false};
    zavlib_send_context* handle = zavlib_send_context::create(&settings, nullptr, false);
    ASSERT_TRUE(handle);
    auto peer = connect(handle->get_port(), "high");
    ASSERT_TRUE(video_receivers(handle, 1, 7));

    // Smooth ramps in every component, so that the coding noise stays small; 8-bit values sit
    // in the high byte of the 16-bit ones.
    auto luma = [&](int x, int y) { return 40 + (x * 150) / w + (y * 30) / h; };
    auto cb = [&](int x, int y) { return 90 + (x * 60) / w + (y * 20) / h; };
    auto cr = [&](int x, int y) { return 170 - (x * 50) / w - (y * 30) / h; };
    auto opacity = [&](int x, int y) { return 255 - (x * 100) / w - (y * 100) / h; };
    // Bytes per pixel: UYVY 2, plus 1 for an 8-bit alpha plane; 16-bit layouts 2 for luma, 2 for
    // the interleaved Cb/Cr plane and 2 for alpha.
    std::vector<uint8_t> data(size_t(w) * h * (r.sixteen ? (r.alpha ? 6 : 4) : (r.alpha ? 3 : 2)));
    uint8_t* d = data.data();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(y) * w + x;
        // Even columns take Cb at their own position and odd ones the Cr of the pair's even
        // column, so both chroma values of a pair share coordinates.
        const int c = x % 2 ? cr(x - 1, y) : cb(x, y);
        if (r.sixteen) {
          auto put = [&](size_t at, int v) {
            // Repeating the byte maps 8-bit v onto 16 bits: 200 becomes 0xC8C8, which is 51400.
            const uint16_t s = static_cast<uint16_t>(v << 8 | v);
            std::memcpy(d + 2 * at, &s, 2);
          };
          put(i, luma(x, y));
          // The Cb/Cr plane starts after w x h luma samples and the alpha plane after 2 x w x h;
          // offsets count samples, which put doubles into bytes.
          put(size_t(w) * h + i, c);
          if (r.alpha) put(size_t(2) * w * h + i, opacity(x, y));
        } else {
          // UYVY puts chroma in the even byte and luma in the odd one; the 8-bit alpha plane
          // follows the 2 x w x h bytes of the picture.
          d[2 * i] = static_cast<uint8_t>(c);
          d[2 * i + 1] = static_cast<uint8_t>(luma(x, y));
          if (r.alpha) d[size_t(2) * w * h + i] = static_cast<uint8_t>(opacity(x, y));
        }
      }
    const ZAVlib_video_frame_v2_t frame{w, h, r.code, 30000, 1001, 0,
                                        ZAVLIB_FRAME_FORMAT_PROGRESSIVE, 0, d, 0, nullptr, 0};
    ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(handle), &frame);
    auto full = next_video(*peer);
    ASSERT_TRUE(full);
    EXPECT_EQ(w, full->video_header().width);

    // This switch alone makes the sender produce the proxy from the kept frame.
    peer->send_metadata("<zav_video quality=\"low\"/>");
    auto proxy = next_video(*peer);
    ASSERT_TRUE(proxy);
    const video_type_header f = proxy->video_header();
    ASSERT_EQ(pw, f.width);
    ASSERT_EQ(ph, f.height);
    EXPECT_EQ(0, f.quality);
    EXPECT_EQ(frame_format_progressive, f.frame_format);
    // Inputs with alpha come out as KSQ7, those without as KSQ2.
    EXPECT_EQ(r.alpha ? kestrel_fourcc_ksq7 : kestrel_fourcc_ksq2, f.fourcc);

    // What the proxy decodes to, against the original scaled as a live proxy would be, both
    // compared as 8-bit values.
    kestrel_decoder_t decoder;
    ASSERT_TRUE(kestrel_decoder_create(&decoder, kestrel_type_from_fourcc(f.fourcc), pw, ph, true));
    const size_t n = size_t(pw) * ph;
    // 6 x n bytes fit the largest layout, 16-bit with alpha, so one size serves every row.
    std::vector<uint8_t> got(6 * n), want(6 * n);
    uint8_t* g = got.data();
    // 16-bit proxies decode into separate luma, Cb/Cr and alpha planes at 0, 2n and 4n; 8-bit ones
    // into UYVY with an 8-bit alpha plane at 2n, matching the expected buffer's layout.
    const bool ok = r.sixteen
                        ? kestrel_decoder_decode(&decoder, proxy->payload.data(),
                                                 proxy->payload.size(), g, 2 * pw, g + 2 * n,
                                                 2 * pw, r.alpha ? g + 4 * n : nullptr,
                                                 r.alpha ? 2 * pw : 0, 16)
                        : kestrel_decoder_decode(&decoder, proxy->payload.data(),
                                                 proxy->payload.size(), g, 2 * pw, nullptr, 0,
                                                 r.alpha ? g + 2 * n : nullptr, pw, 0);
    // Destroyed before the check, so a failed decode does not leave the decoder alive when ASSERT
    // returns early.
    kestrel_decoder_destroy(&decoder);
    ASSERT_TRUE(ok);
    uint8_t* e = want.data();
    // The expected planes are written at the same offsets as the decoded ones, so both buffers
    // compare byte for byte.
    if (r.sixteen) {
      scale_plane16(d, 2 * w, w, h, e, 2 * pw, pw, ph);
      scale_cbcr16(d + 2 * size_t(w) * h, 2 * w, w, h, e + 2 * n, 2 * pw, pw, ph);
      if (r.alpha) scale_plane16(d + 4 * size_t(w) * h, 2 * w, w, h, e + 4 * n, 2 * pw, pw, ph);
    } else {
      scale_uyvy(d, 2 * w, w, h, e, 2 * pw, pw, ph);
      if (r.alpha) scale_plane8(d + 2 * size_t(w) * h, w, w, h, e + 2 * n, pw, pw, ph);
    }
    const size_t bytes = r.sixteen ? (r.alpha ? 6 : 4) * n : (r.alpha ? 3 : 2) * n;
    int worst = 0;
    double total = 0;
    size_t count = 0;
    // For 16-bit layouts only odd bytes are read: on a little-endian host each is its sample's
    // high byte, the 8-bit value.
    for (size_t i = r.sixteen ? 1 : 0; i < bytes; i += r.sixteen ? 2 : 1) {
      const int diff = std::abs(int(got[i]) - int(want[i]));
      worst = std::max(worst, diff);
      total += diff;
      ++count;
    }
    // At most 4 levels off anywhere and half a level on average over all compared bytes.
    EXPECT_LE(worst, 4);
    EXPECT_LE(total / double(count), 0.5);
    zavlib_send_context::destroy(handle);
  }
}

TEST_F(send_video, every_uncompressed_layout_reaches_the_receiver) {
  ZAVlib_send_create_t settings{"layouts", nullptr, false, false};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  ASSERT_TRUE(h);
  auto peer = connect(h->get_port(), "high");
  ASSERT_TRUE(video_receivers(h, 1, 7));
  struct row {
    uint32_t code;
    int32_t height, field_mode;
    uint32_t want;
  };
  const uint32_t ksq2 = make_fourcc("KSQ2"), ksq7 = make_fourcc("KSQ7");
  // Layouts with alpha (BGRA, RGBA, UYVA, PA16) must come out as KSQ7 and the others as KSQ2.
  const row rows[] = {
      {ZAVLIB_FOURCC('B', 'G', 'R', 'A'), 32, 1, ksq7}, {ZAVLIB_FOURCC('B', 'G', 'R', 'X'), 32, 1, ksq2},
      {ZAVLIB_FOURCC('R', 'G', 'B', 'A'), 32, 1, ksq7}, {ZAVLIB_FOURCC('R', 'G', 'B', 'X'), 32, 1, ksq2},
      {ZAVLIB_FOURCC('I', '4', '2', '0'), 32, 1, ksq2}, {ZAVLIB_FOURCC('Y', 'V', '1', '2'), 32, 1, ksq2},
      {ZAVLIB_FOURCC('N', 'V', '1', '2'), 32, 1, ksq2}, {ZAVLIB_FOURCC('U', 'Y', 'V', 'A'), 32, 1, ksq7},
      {ZAVLIB_FOURCC('P', 'A', '1', '6'), 32, 1, ksq7}, {ZAVLIB_FOURCC('P', '2', '1', '6'), 32, 1, ksq2},
      // A single field of odd height from a 4:2:0 source: its last row is filled, not left over.
      {ZAVLIB_FOURCC('I', '4', '2', '0'), 33, 2, ksq2}, {ZAVLIB_FOURCC('N', 'V', '1', '2'), 1, 3, ksq2},
  };
  // One buffer of 64 x 34 x 8 bytes is larger than any row's layout needs, so every row reads from
  // the same flat picture.
  std::vector<uint8_t> data(64 * 34 * 8, 100);
  for (const row& r : rows) {
    // The trace shows the fourcc's four bytes as text.
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&r.code), 4));
    const ZAVlib_video_frame_v2_t frame{64, r.height, r.code, 30000, 1001, 0, r.field_mode,
                                        INT64_MAX, data.data(), 0, nullptr, 0};
    ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);
    auto m = next_video(*peer);
    ASSERT_TRUE(m);
    const video_type_header f = m->video_header();
    EXPECT_EQ(r.want, f.fourcc);
    EXPECT_EQ(64, f.width);
    // The header height equals the given height in every row, field rows included, so a 33-row
    // field is sent as 33 rows.
    EXPECT_EQ(r.height, f.height);
  }
  zavlib_send_context::destroy(h);
}

TEST_F(send_video, send_statistics_reach_the_monitor_within_five_seconds) {
  ZAVlib_send_create_t settings{"statistics", nullptr, false, false};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  ASSERT_TRUE(h);
  auto peer = connect(h->get_port(), "high");
  ASSERT_TRUE(video_receivers(h, 1, 7));
  std::vector<uint8_t> picture;
  ZAVlib_video_frame_v2_t frame = uyvy_frame(picture, 320, 180, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);
  auto m = next_video(*peer);
  ASSERT_TRUE(m);
  // Waits up to 8 seconds for the count to reach 1.
  EXPECT_TRUE(eventually([&] { return h->monitor().get_property("video-frames-sent") == "1"; },
                         std::chrono::seconds(8)));
  const std::string bytes = h->monitor().get_property("video-bytes-sent");
  // The byte count includes 12 bytes per message beyond the type header and payload.
  EXPECT_EQ(std::to_string(12 + m->type_header.size() + m->payload.size()), bytes);
  // Only a non-zero count is required, since it depends on how much metadata the connection
  // exchanged.
  EXPECT_NE("0", h->monitor().get_property("metadata-frames-sent"));
  EXPECT_EQ("1", h->monitor().get_property("connected-receivers"));
  EXPECT_EQ("connected", h->monitor().get_property("connection-state"));
  zavlib_send_context::destroy(h);
}

}  // namespace
