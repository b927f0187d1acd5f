// The exported conversions between V210 and P216 frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zav.h"

namespace {

using words = std::vector<uint16_t>;
using words32 = std::vector<uint32_t>;

// Packs three 10-bit samples into bits 0-9, 10-19 and 20-29 of a V210 word; bits 30-31 stay zero
// unless a caller ORs them in, as the tests do to see them ignored or kept.
uint32_t v210_word(uint32_t a, uint32_t b, uint32_t c) { return a | b << 10 | c << 20; }

// Only geometry, pixels and stride are set and every other field is zero, so any other field the
// conversion reports must have come from the source record.
ZAVlib_video_frame_v2_t frame(int32_t width, int32_t height, const void* data, int32_t stride) {
  ZAVlib_video_frame_v2_t f{};
  f.width = width;
  f.height = height;
  f.data = static_cast<const uint8_t*>(data);
  f.stride_or_size = stride;
  return f;
}

TEST(util_v210, fields_become_the_top_ten_bits_of_p216_samples) {
  // One group: Cb0 Y0 Cr0 = 512; Y1 Cb2 Y2 = 1, 2, 3; Cr2 Y3 Cb4 = 4, 5, 6; Y4 Cr4 Y5 = 7, 8, 1023.
  const words32 v210{v210_word(512, 512, 512), v210_word(1, 2, 3), v210_word(4, 5, 6),
                     v210_word(7, 8, 1023) | 0xC0000000u};
  ZAVlib_video_frame_v2_t src = frame(6, 1, v210.data(), 16);
  src.rate_numerator = 50;
  src.rate_denominator = 1;
  src.aspect_ratio = 1.5f;
  src.field_mode = ZAVLIB_FRAME_FORMAT_PROGRESSIVE;
  src.timecode = 1234;
  src.timestamp = 5678;
  src.metadata = "<m/>";
  // Two planes of one row, 6 luma samples then 6 interleaved Cb/Cr samples, prefilled with 0xEEEE
  // so a sample the conversion misses shows up.
  words p216(12, 0xEEEE);
  ZAVlib_video_frame_v2_t dst = frame(0, 0, p216.data(), 12);
  ZAVlib_util_V210_to_P216(&src, &dst);
  EXPECT_EQ((words{32768, 1 << 6, 3 << 6, 5 << 6, 7 << 6, 1023 << 6,  // luma
                   32768, 32768, 2 << 6, 4 << 6, 6 << 6, 8 << 6}),      // Cb, Cr pairs
            p216);
  EXPECT_EQ(ZAVLIB_FOURCC('P', '2', '1', '6'), dst.fourcc);
  EXPECT_EQ(6, dst.width);
  EXPECT_EQ(1, dst.height);
  EXPECT_EQ(50, dst.rate_numerator);
  EXPECT_EQ(1.5f, dst.aspect_ratio);
  EXPECT_EQ(ZAVLIB_FRAME_FORMAT_PROGRESSIVE, dst.field_mode);
  EXPECT_EQ(1234, dst.timecode);
  EXPECT_EQ(5678, dst.timestamp);
  EXPECT_EQ(src.metadata, dst.metadata);
  EXPECT_EQ(12, dst.stride_or_size);  // the caller's
}

TEST(util_v210, p216_keeps_the_top_ten_bits_and_only_the_converted_fields) {
  // Width 1280 ends in a group that carries pixels 1278 and 1279 only.
  const int32_t w = 1280, groups = (w + 5) / 6, stride = 16 * groups;
  words p216(2 * w, 0);
  p216[w - 2] = 0xFFFF;      // Y0 of the last group
  p216[w - 1] = 0x003F;      // Y1
  p216[2 * w - 2] = 0x8000;  // Cb0
  p216[2 * w - 1] = 0x4040;  // Cr0
  // Prefilled with ones so the checks below can tell bits the conversion wrote from bits it kept.
  words32 v210(stride / 4, 0xFFFFFFFFu);
  ZAVlib_video_frame_v2_t src = frame(w, 1, p216.data(), 2 * w);
  ZAVlib_video_frame_v2_t dst = frame(0, 0, v210.data(), stride);
  ZAVlib_util_P216_to_V210(&src, &dst);
  EXPECT_EQ(ZAVLIB_FOURCC('V', '2', '1', '0'), dst.fourcc);
  const uint32_t* last = &v210[v210.size() - 4];
  // Cb0 0x8000 and Y0 0xFFFF shift right by six to 512 and 1023, Cr0 to 0x101, and the prefilled
  // ones in bits 30-31 survive.
  EXPECT_EQ(0xC0000000u | v210_word(512, 1023, 0x4040 >> 6), last[0]);
  EXPECT_EQ(0xFFFFFC00u, last[1]);  // Y1 = 0; Cb2, Y2 and bits 30-31 kept
  EXPECT_EQ(0xFFFFFFFFu, last[2]);
  EXPECT_EQ(0xFFFFFFFFu, last[3]);
  EXPECT_EQ(0xC0000000u, v210[0]);  // a full group: only bits 30-31 kept
}

TEST(util_v210, p216_round_trips_exactly_when_the_low_six_bits_are_clear) {
  std::mt19937 rng(3);
  for (int32_t w : {2, 7, 12, 1280, 1920}) {
    SCOPED_TRACE(w);
    // Each P216 row gets 6 bytes of padding; the V210 stride rounds the width up to whole 48-pixel
    // blocks of 128 bytes, giving 128 bytes for width 7 and 5120 for 1920.
    const int32_t h = 3, p216_stride = 2 * w + 6, v210_stride = 16 * ((w + 47) / 48) * 8;
    words p216(static_cast<std::size_t>(p216_stride / 2) * 2 * h);
    // With the low six bits clear a sample fits in ten bits, so nothing is lost on the way through
    // V210.
    for (auto& s : p216) s = static_cast<uint16_t>(rng() & 0xFFC0);
    words32 v210(static_cast<std::size_t>(v210_stride / 4) * h, 0);
    words back(p216.size(), 0);
    ZAVlib_video_frame_v2_t src = frame(w, h, p216.data(), p216_stride);
    ZAVlib_video_frame_v2_t mid = frame(0, 0, v210.data(), v210_stride);
    ZAVlib_video_frame_v2_t out = frame(0, 0, back.data(), p216_stride);
    ZAVlib_util_P216_to_V210(&src, &mid);
    ZAVlib_util_V210_to_P216(&mid, &out);
    // Only whole pixel pairs are compared: for width 7 even is 6 and the seventh luma sample is
    // not checked; plane 1 holds the h chroma rows after the h luma rows.
    const int32_t row_words = p216_stride / 2, even = w / 2 * 2;
    for (int32_t plane = 0; plane < 2; ++plane)
      for (int32_t r = 0; r < h; ++r)
        for (int32_t x = 0; x < even; ++x) {
          const std::size_t i = static_cast<std::size_t>((plane * h + r) * row_words + x);
          ASSERT_EQ(p216[i], back[i]) << "plane " << plane << " row " << r << " x " << x;
        }
  }
}

TEST(util_v210, null_records_and_data_convert_nothing) {
  const words32 v210(4, v210_word(512, 512, 512));
  ZAVlib_video_frame_v2_t src = frame(6, 1, v210.data(), 16);
  ZAVlib_video_frame_v2_t dst = frame(0, 0, nullptr, 0);
  ZAVlib_util_V210_to_P216(&src, &dst);  // the record only
  EXPECT_EQ(6, dst.width);
  EXPECT_EQ(ZAVLIB_FOURCC('P', '2', '1', '6'), dst.fourcc);
  EXPECT_EQ(nullptr, dst.data);
  // A null source or destination record must return without writing anything.
  ZAVlib_util_V210_to_P216(nullptr, &dst);
  ZAVlib_util_V210_to_P216(&src, nullptr);
  ZAVlib_util_P216_to_V210(nullptr, &dst);
  ZAVlib_util_P216_to_V210(&src, nullptr);
  words p216(12, 0xEEEE);
  src.height = -1;  // an empty picture writes nothing
  dst.data = reinterpret_cast<const uint8_t*>(p216.data());
  ZAVlib_util_V210_to_P216(&src, &dst);
  EXPECT_EQ(words(12, 0xEEEE), p216);
}

}  // namespace
