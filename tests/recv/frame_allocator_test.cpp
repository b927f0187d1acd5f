/*
 * Tests the receive-side frame allocators and the default layout rules behind them.
 * default_video_layout and default_audio_layout turn a frame description into a row stride and a
 * byte count, with strides and buffer sizes padded to 32 bytes. They return false and leave the
 * stride untouched when the code or the size is refused. video_frame_allocator and
 * audio_frame_allocator put such buffers into frame data, count the ones still outstanding and
 * take each one back once through release. Callbacks set with set_callbacks replace the pool for
 * later allocations only.
 */
#include "recv/frame_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wire/video_format.h"

namespace {

using namespace zav::reference::recv;

using zav::reference::make_fourcc;

// size goes into stride_or_size, which the compressed codes read as their payload length.
ZAVlib_video_frame_v2_t video(const char (&code)[5], int32_t w, int32_t h, int32_t size = 0) {
  ZAVlib_video_frame_v2_t f{};
  f.fourcc = make_fourcc(code);
  f.width = w;
  f.height = h;
  f.stride_or_size = size;
  return f;
}

// The rate is fixed at 48000; only the code, sample and channel counts and the packet size vary
// between cases.
ZAVlib_audio_frame_v3_t audio(uint32_t code, int32_t samples, int32_t channels, int32_t size = 0) {
  ZAVlib_audio_frame_v3_t f{};
  f.fourcc = code;
  f.sample_rate = 48000;
  f.sample_count = samples;
  f.channel_count = channels;
  f.stride_or_size = size;
  return f;
}

TEST(frame_allocator, default_video_rule_gives_strides_and_sizes) {
  struct row {
    ZAVlib_video_frame_v2_t frame;
    int32_t stride;
    uint64_t bytes;
  };
  // Uncompressed strides round up to 32 bytes: UYVY at 1921 wide needs 3842 bytes a row and gets
  // 3872. UYVA adds an alpha plane of half that stride per row, so 1921 x 1 is 3872 + 1936. YV12
  // at 33 x 3 has a luma stride of 64 and two chroma planes of stride 32 over 2 rows. Compressed
  // codes keep stride_or_size as the stride and round only the byte count, so 96206 becomes 96224.
  const row rows[] = {
      {video("UYVY", 1920, 1080), 3840, 4147200},
      {video("UYVY", 1921, 1080), 3872, 3872ull * 1080},
      {video("UYVA", 1920, 1080), 3840, 6220800},
      {video("UYVA", 1921, 1), 3872, 3872 + 1936},
      {video("P216", 1920, 1080), 3840, 3840ull * 1080 * 2},
      {video("PA16", 1921, 2), 3872, 3872 * 2 * 3},
      {video("NV12", 1920, 1080), 1920, 4147200},
      {video("I420", 1920, 1080), 1920, 3110400},
      {video("YV12", 33, 3), 64, 64 * 3 + 2 * 2 * 32},
      {video("BGRA", 1920, 1080), 7680, 7680ull * 1080},
      {video("RGBX", 9, 1), 64, 64},
      {video("KSQ2", 1920, 1080, 96206), 96206, 96224},
      {video("h264", 0, 0, 1), 1, 32},
      {video("AEVC", 1, 1, 64), 64, 64},
  };
  for (const row& r : rows) {
    // The trace names the fourcc bytes as text plus the width, so a failing row can be found.
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&r.frame.fourcc), 4) + " " +
                 std::to_string(r.frame.width));
    int32_t stride = 0;
    uint64_t bytes = 0;
    ASSERT_TRUE(default_video_layout(r.frame, stride, bytes));
    EXPECT_EQ(r.stride, stride);
    EXPECT_EQ(r.bytes, bytes);
  }
  // Protected compressed codes size like their plain forms.
  ZAVlib_video_frame_v2_t p = video("KSQ7", 0, 0, 300);
  // Setting the top bit of every byte marks the code as protected; its 300 bytes still round to
  // 320.
  p.fourcc |= 0x80808080u;
  int32_t stride = 0;
  uint64_t bytes = 0;
  ASSERT_TRUE(default_video_layout(p, stride, bytes));
  EXPECT_EQ(320u, bytes);
}

TEST(frame_allocator, default_rules_refuse_unknown_codes_and_sizes_out_of_range) {
  // Refused cases are zero or negative sizes, sides above 32768, an unknown code, and compressed
  // codes with no payload size or a negative one.
  const ZAVlib_video_frame_v2_t bad_video[] = {
      video("ABCD", 16, 16),    video("UYVY", 0, 16),      video("UYVY", 16, -1),
      video("UYVY", -2, 16),    video("BGRA", 32769, 2),   video("UYVY", 2, 32769),
      video("KSQ2", 16, 16, 0), video("H264", 16, 16, -5), video("PA16", 32768, 32768),
  };
  for (const auto& f : bad_video) {
    // The stride starts at -7 so that the check shows a refusal writes nothing to it.
    int32_t stride = -7;
    uint64_t bytes = 0;
    EXPECT_FALSE(default_video_layout(f, stride, bytes));
    EXPECT_EQ(-7, stride);
  }
  // Audio is refused on zero or negative counts, on counts far too large, on packet codes without
  // a positive size, and on an unknown code.
  const ZAVlib_audio_frame_v3_t bad_audio[] = {
      audio(make_fourcc("FLTp"), 0, 2),        audio(make_fourcc("FLTp"), 100, 0),
      audio(make_fourcc("FLTp"), -1, 2),       audio(make_fourcc("FLTp"), 100, -2),
      audio(make_fourcc("FLTp"), 1 << 21, 2),  audio(make_fourcc("FLTp"), 100, 100000),
      audio(make_fourcc("Opus"), 960, 2, 0),   audio(0x000000FF, 1024, 2, -1),
      audio(make_fourcc("PCM "), 960, 2, 100),
  };
  for (const auto& f : bad_audio) {
    int32_t stride = -7;
    uint64_t bytes = 0;
    EXPECT_FALSE(default_audio_layout(f, stride, bytes));
  }
}

TEST(frame_allocator, audio_buffers_are_channel_planes_or_packets) {
  audio_frame_allocator a;
  // 1602 float samples take 6408 bytes, padded to a 6432-byte plane stride; two channel planes
  // need at least 12864.
  ZAVlib_audio_frame_v3_t f = audio(make_fourcc("FLTp"), 1602, 2);
  ASSERT_TRUE(a.allocate(&f));
  ASSERT_NE(nullptr, f.data);
  EXPECT_EQ(6432, f.stride_or_size);
  EXPECT_GE(Processing::ZAV::Plugins::Lib::memory::block_pool::capacity_of(f.data), 12864u);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(f.data) % 32);

  // Packet codes keep stride_or_size at 300, but the buffer is rounded up to 32 bytes, so writing
  // 320 bytes stays in bounds.
  for (uint32_t code : {make_fourcc("Opus"), 0xF3F5F0CFu, 0x000000FFu, 0x808080FFu}) {
    ZAVlib_audio_frame_v3_t p = audio(code, 960, 2, 300);
    ASSERT_TRUE(a.allocate(&p));
    ASSERT_NE(nullptr, p.data);
    EXPECT_EQ(300, p.stride_or_size);
    std::fill(const_cast<uint8_t*>(p.data), const_cast<uint8_t*>(p.data) + 320, 0xAB);
    EXPECT_TRUE(a.release(&p));
  }
  EXPECT_TRUE(a.release(&f));
  EXPECT_EQ(0u, a.outstanding_count());
}

TEST(frame_allocator, buffers_are_aligned_and_released_once) {
  video_frame_allocator a;
  // The stride is 3872, and the alpha plane adds half of it per row: 3872 * 7 * 3 / 2 bytes.
  ZAVlib_video_frame_v2_t f = video("UYVA", 1921, 7);
  ASSERT_TRUE(a.allocate(&f));
  ASSERT_NE(nullptr, f.data);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(f.data) % 32);
  // The whole buffer is usable.
  std::fill(const_cast<uint8_t*>(f.data), const_cast<uint8_t*>(f.data) + 3872 * 7 * 3 / 2, 1);
  EXPECT_EQ(1u, a.outstanding_count());
  EXPECT_TRUE(a.release(&f));
  // A buffer already released is not accepted a second time.
  EXPECT_FALSE(a.release(&f));

  // A refused description leaves data untouched but the call itself succeeds.
  ZAVlib_video_frame_v2_t bad = video("ABCD", 16, 16);
  // An unknown layout is not an error for the call; it simply yields no buffer.
  EXPECT_TRUE(a.allocate(&bad));
  EXPECT_EQ(nullptr, bad.data);
  EXPECT_FALSE(a.allocate(nullptr));
  EXPECT_FALSE(a.release(&bad));
  EXPECT_EQ(0u, a.outstanding_count());
}

TEST(frame_allocator, steady_stream_stops_taking_memory_from_the_system) {
  video_frame_allocator a;
  std::vector<ZAVlib_video_frame_v2_t> held(4);
  // Eight warm-up rounds fill the pool before the block count is taken as the baseline.
  for (int round = 0; round < 8; ++round) {
    for (auto& f : held) {
      f = video("UYVY", 1280, 720);
      ASSERT_TRUE(a.allocate(&f));
      ASSERT_NE(nullptr, f.data);
    }
    for (auto& f : held) ASSERT_TRUE(a.release(&f));
  }
  const int64_t warm = a.pool().system_blocks();
  for (int round = 0; round < 100; ++round) {
    for (auto& f : held) {
      f = video("UYVY", 1280, 720);
      ASSERT_TRUE(a.allocate(&f));
    }
    for (auto& f : held) ASSERT_TRUE(a.release(&f));
  }
  // Every 256th release frees its block, so at most a few blocks are taken again.
  EXPECT_LE(a.pool().system_blocks(), warm + 2);
  EXPECT_LE(a.pool().system_blocks(), 6);
}

// alloc hands out the same 64-byte vector every time with a stride of 8; both routines only count
// their calls.
struct counting_callbacks {
  int allocs = 0;
  int frees = 0;
  std::vector<uint8_t> storage = std::vector<uint8_t>(64);
  static bool alloc(void* user, ZAVlib_video_frame_v2_t* f) {
    auto* self = static_cast<counting_callbacks*>(user);
    ++self->allocs;
    f->data = self->storage.data();
    f->stride_or_size = 8;
    return true;
  }
  static bool free(void* user, ZAVlib_video_frame_v2_t*) {
    ++static_cast<counting_callbacks*>(user)->frees;
    return true;
  }
};

TEST(frame_allocator, each_buffer_is_freed_by_the_routine_in_force_when_it_was_made) {
  counting_callbacks custom;
  ZAVlib_video_frame_v2_t before = video("UYVY", 16, 16);
  ZAVlib_video_frame_v2_t after = video("UYVY", 16, 16);
  ZAVlib_video_frame_v2_t kept = video("UYVY", 16, 16);
  {
    video_frame_allocator a;
    ASSERT_TRUE(a.allocate(&before));
    // Only allocations after this call use the custom routines.
    a.set_callbacks(&custom, &counting_callbacks::alloc, &counting_callbacks::free);
    ASSERT_TRUE(a.allocate(&after));
    EXPECT_EQ(custom.storage.data(), after.data);
    EXPECT_EQ(8, after.stride_or_size);
    // The pool block made before the change goes back to the pool, not to the custom routine.
    EXPECT_TRUE(a.release(&before));
    EXPECT_EQ(0, custom.frees);
    EXPECT_TRUE(a.release(&after));
    EXPECT_EQ(1, custom.frees);

    ASSERT_TRUE(a.allocate(&kept));
    // Either function null: the defaults come back.
    a.set_callbacks(&custom, &counting_callbacks::alloc, nullptr);
    ZAVlib_video_frame_v2_t pooled = video("UYVY", 16, 16);
    ASSERT_TRUE(a.allocate(&pooled));
    EXPECT_NE(custom.storage.data(), pooled.data);
    // 16 pixels of UYVY make 32 bytes, the default rule, not the custom stride of 8.
    EXPECT_EQ(32, pooled.stride_or_size);
    EXPECT_EQ(2u, a.outstanding_count());
  }
  // Destruction released both outstanding buffers, the custom one through its own routine.
  EXPECT_EQ(2, custom.allocs);
  EXPECT_EQ(2, custom.frees);
}

}  // namespace
