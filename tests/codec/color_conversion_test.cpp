// The colour conversion of decoded pictures: which targets each source layout makes, and where
// the planes of a target go.
#include <gtest/gtest.h>

#include <vector>

#include "codec/color_conversion.h"
#include "codec_test_frames.h"

namespace {

using namespace Processing::ZAV::Codecs;
using Processing::ZAV::Codecs::details::decoded_picture;

// An 8-bit picture of w x h with every plane at full size (enough for any source layout),
// filled with distinct values per plane.
struct source {
  explicit source(int w, int h, int bytes_per_sample = 1) {
    for (int i = 0; i < 4; ++i) {
      planes[i].assign(size_t(w) * h * 2 * bytes_per_sample, uint8_t(40 + 50 * i));
      picture.plane[i] = planes[i].data();
      picture.stride[i] = w * bytes_per_sample;
    }
  }
  std::vector<uint8_t> planes[4];
  decoded_picture picture;
};

TEST(color_conversion, refuses_targets_a_source_cannot_make_and_writes_nothing) {
  const auto c = details::make_color_conversion();
  source s(16, 8);
  using op = bool (details::color_conversion::*)(const decoded_picture&, const video_desc_t&,
                                                 uint8_t*, int64_t);
  struct row {
    const char* name;
    op convert;
    char target[5];
    int64_t stride;
  };
  const row rows[] = {
      {"P216 from 4:2:2", &details::color_conversion::from_yuv422p, "P216", 64},
      {"NV12 from 4:2:2", &details::color_conversion::from_yuv422p, "NV12", 64},
      {"P216 from 4:2:2 with alpha", &details::color_conversion::from_yuva422p, "P216", 64},
      {"NV12 from 4:2:2 with alpha", &details::color_conversion::from_yuva422p, "NV12", 64},
      {"P216 from 8-bit 4:2:0", &details::color_conversion::from_i420, "P216", 64},
      {"an unknown layout", &details::color_conversion::from_i420, "V210", 64},
      {"a stride short of a line", &details::color_conversion::from_i420, "UYVY", 31},
      {"RGBA in a UYVY stride", &details::color_conversion::from_nv12, "RGBA", 32},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> dst(64 * 8 * 3, 0xEE);
    EXPECT_FALSE(((*c).*r.convert)(s.picture, zav::test::video_frame(r.target, 16, 8), dst.data(),
                                   r.stride));
    EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xEE), dst);
  }
}

TEST(color_conversion, the_alpha_plane_follows_the_picture_at_half_the_stride) {
  const auto c = details::make_color_conversion();
  const int w = 16, h = 8;
  source s(w, h);
  for (const int64_t stride : {int64_t{2 * w}, int64_t{2 * w + 5}}) {
    SCOPED_TRACE(stride);
    const int64_t alpha_stride = stride / 2;  // 16, then (37 - 1) / 2 = 18
    // UYVA from NV12 (no alpha of its own): opaque; from 4:2:2 with alpha: plane 3.
    for (const bool own_alpha : {false, true}) {
      std::vector<uint8_t> dst(size_t(stride * h + alpha_stride * h), 0xEE);
      const video_desc_t target = zav::test::video_frame("UYVA", w, h);
      ASSERT_TRUE(own_alpha ? c->from_yuva422p(s.picture, target, dst.data(), stride)
                            : c->from_nv12(s.picture, target, dst.data(), stride));
      const uint8_t expected = own_alpha ? s.planes[3][0] : 255;
      for (int r = 0; r < h; ++r) {
        const uint8_t* row = dst.data() + stride * h + alpha_stride * r;
        EXPECT_EQ(std::vector<uint8_t>(size_t(w), expected), std::vector<uint8_t>(row, row + w));
        // What lies between the rows of the alpha plane is not written.
        if (alpha_stride > w) {
          EXPECT_EQ(0xEE, row[w]);
        }
      }
      // The colour picture: luma from plane 0.
      EXPECT_EQ(s.planes[0][0], dst[1]);
    }
  }
}

}  // namespace
