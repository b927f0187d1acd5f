/*
 * Tests the readers and writers of the per-type headers: the fixed video and audio layouts, the
 * minimum size each version needs, the optional NUL-terminated text after the fixed part, readers
 * that take a whole message and check its type, and the long-GOP keyframe flag. A writer's output
 * is read back to show both sides use the same layout.
 */
#include "wire/type_headers.h"

#include "zav_structs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace zav::reference;

// Writes v's raw bytes in host order at offset at; the caller sizes b to hold them.
template <typename T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

TEST(wire_type_headers, video_fields_are_read_only_from_a_header_of_the_versions_size) {
  struct row {
    uint16_t version;
    size_t size;
    bool accepted;
  };
  // The rows show version 1 or 2 needs 48 bytes, version 3 and later need 57, and a larger header
  // is still accepted.
  const row rows[] = {{1, 47, false}, {2, 48, true}, {2, 0, false}, {3, 48, false},
                      {3, 56, false}, {3, 57, true}, {7, 57, true}, {7, 100, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "version " << r.version << " size " << r.size);
    // One byte more than the declared size, zero-filled, so the reader has memory past the limit
    // it must respect.
    std::vector<uint8_t> b(r.size + 1, 0);
    if (r.size >= 48) {
      put<uint32_t>(b, 0, ZAVLIB_FOURCC('K', 'S', 'Q', '2'));
      put<int32_t>(b, 4, 1920);
      put<int32_t>(b, 8, 540);
      put<int32_t>(b, 12, 30000);
      put<int32_t>(b, 16, 1001);
      put<float>(b, 20, 16.0f / 9);
      put<int32_t>(b, 24, 1);
      put<int32_t>(b, 28, 0);
      put<int64_t>(b, 32, 77);
      put<int64_t>(b, 40, 123456789);
    }
    // The 64-bit value at offset 48 is read only for version 3 and later.
    if (r.size >= 57) put<int64_t>(b, 48, 99);
    video_type_header h;
    ASSERT_EQ(r.accepted, read_video_type_header(r.version, b.data(), r.size, h));
    if (!r.accepted) continue;
    EXPECT_EQ(1920, h.width);
    EXPECT_EQ(540, h.height);
    EXPECT_EQ(1, h.frame_format);
    EXPECT_EQ(77, h.quality_timestamp);
    EXPECT_EQ(123456789, h.timecode);
    // Below version 3 no timestamp is reported and it reads 0, even where bytes at offset 48
    // exist.
    EXPECT_EQ(r.version >= 3, h.has_timestamp);
    EXPECT_EQ(r.version >= 3 ? 99 : 0, h.timestamp);
  }
}

TEST(wire_type_headers, metadata_text_must_end_inside_the_header) {
  std::vector<uint8_t> b(64, 0);
  // With size 61 the NUL at offset 60 lies inside the header and the text is taken; with size 60
  // it lies just outside.
  std::memcpy(b.data() + 56, "<m/>", 4);  // NUL at 60
  video_type_header h;
  ASSERT_TRUE(read_video_type_header(3, b.data(), 61, h));
  ASSERT_NE(nullptr, h.metadata);
  EXPECT_STREQ("<m/>", h.metadata);
  // The terminator lies beyond the header: no text is taken.
  ASSERT_TRUE(read_video_type_header(3, b.data(), 60, h));
  EXPECT_EQ(nullptr, h.metadata);

  // Audio text starts at offset 32 with its NUL at 36, so the same edge falls between sizes 37 and
  // 36.
  std::vector<uint8_t> a(40, 0);
  std::memcpy(a.data() + 32, "<x/>", 4);
  audio_type_header ah;
  ASSERT_TRUE(read_audio_type_header(2, a.data(), 37, ah));
  EXPECT_STREQ("<x/>", ah.metadata);
  ASSERT_TRUE(read_audio_type_header(2, a.data(), 36, ah));
  EXPECT_EQ(nullptr, ah.metadata);
  // Version 1 accepts a 24-byte header and reports neither timestamp nor text; 23 bytes is
  // refused, and version 2 needs more than 32.
  ASSERT_TRUE(read_audio_type_header(1, a.data(), 24, ah));
  EXPECT_FALSE(ah.has_timestamp);
  EXPECT_EQ(nullptr, ah.metadata);
  EXPECT_FALSE(read_audio_type_header(1, a.data(), 23, ah));
  EXPECT_FALSE(read_audio_type_header(2, a.data(), 32, ah));
}

TEST(wire_type_headers, message_readers_check_the_type) {
  zav::reference::wire_header wh{3, zav::reference::message_type_audio, 33, 0};
  auto* m = zav::reference::wire_message::wire_message_from_header(wh, 0);
  ASSERT_NE(nullptr, m);
  // Writes the four bytes at offset 4, which read back as samples 1024.
  std::memcpy(m->type_header() + 4, "\x00\x04\x00\x00", 4);
  audio_type_header ah;
  video_type_header vh;
  EXPECT_TRUE(read_audio_type_header(*m, ah));
  EXPECT_EQ(1024, ah.samples);
  // The video reader refuses the same message because its type is audio.
  EXPECT_FALSE(read_video_type_header(*m, vh));
  m->release();
}

// The sender writes with the same records the receiver reads into: every field comes back, the
// text with its NUL ends the header, and nothing is written past it.
TEST(wire_type_headers, what_the_writer_puts_down_the_reader_takes_back) {
  video_type_header v;
  v.fourcc = ZAVLIB_FOURCC('K', 'S', 'Q', '7');
  v.width = 1920;
  v.height = 540;
  v.rate_numerator = 30000;
  v.rate_denominator = 1001;
  v.aspect_ratio = 16.0f / 9;
  v.frame_format = frame_format_field_1;
  v.quality = 0;
  v.timecode = -5;
  v.timestamp = 1234567890123;
  // Room for the fixed part, the four-character text and its NUL, plus one guard byte filled with
  // 0xEE.
  std::vector<uint8_t> b(video_type_header_fixed + 5 + 1, 0xEE);
  write_video_type_header(b.data(), v, "<m/>");
  // The untouched guard shows the writer stops at the text's NUL.
  EXPECT_EQ(0xEE, b.back());
  int32_t quality = -1;
  std::memcpy(&quality, b.data() + video_quality_offset, 4);
  EXPECT_EQ(0, quality);
  video_type_header r;
  // Reads as version 7 over every byte but the guard.
  ASSERT_TRUE(read_video_type_header(7, b.data(), b.size() - 1, r));
  EXPECT_EQ(v.fourcc, r.fourcc);
  EXPECT_EQ(v.width, r.width);
  EXPECT_EQ(v.height, r.height);
  EXPECT_EQ(v.rate_numerator, r.rate_numerator);
  EXPECT_EQ(v.rate_denominator, r.rate_denominator);
  EXPECT_EQ(v.aspect_ratio, r.aspect_ratio);
  EXPECT_EQ(v.frame_format, r.frame_format);
  EXPECT_EQ(v.quality, r.quality);
  EXPECT_EQ(0, r.quality_timestamp);
  EXPECT_EQ(v.timecode, r.timecode);
  EXPECT_EQ(v.timestamp, r.timestamp);
  EXPECT_STREQ("<m/>", r.metadata);

  audio_type_header a;
  a.fourcc = ZAVLIB_FOURCC('F', 'L', 'T', 'p');
  a.samples = 1602;
  a.channels = 2;
  a.sample_rate = 48000;
  a.timecode = 7;
  a.timestamp = 8;
  // Empty text still takes one byte for its NUL, so the reader returns "" rather than nullptr.
  std::vector<uint8_t> c(audio_type_header_fixed + 1 + 1, 0xEE);
  write_audio_type_header(c.data(), a, "");
  EXPECT_EQ(0xEE, c.back());
  audio_type_header s;
  ASSERT_TRUE(read_audio_type_header(5, c.data(), c.size() - 1, s));
  EXPECT_EQ(a.fourcc, s.fourcc);
  EXPECT_EQ(a.samples, s.samples);
  EXPECT_EQ(a.channels, s.channels);
  EXPECT_EQ(a.sample_rate, s.sample_rate);
  EXPECT_EQ(a.timecode, s.timecode);
  EXPECT_EQ(a.timestamp, s.timestamp);
  EXPECT_STREQ("", s.metadata);
}

TEST(wire_type_headers, long_gop_keyframe_flag_needs_the_whole_flags_word) {
  // The flags word is four bytes at offset 32: 36 bytes hold it, 35 do not, and a word of 2 is not
  // a keyframe, so a nonzero word alone does not count.
  std::vector<uint8_t> p(36, 0);
  p[32] = 1;
  EXPECT_TRUE(long_gop_keyframe_flag(p.data(), 36));
  EXPECT_FALSE(long_gop_keyframe_flag(p.data(), 35));
  EXPECT_FALSE(long_gop_keyframe_flag(nullptr, 36));
  p[32] = 2;
  EXPECT_FALSE(long_gop_keyframe_flag(p.data(), 36));
}

}  // namespace
