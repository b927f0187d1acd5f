/*
 * Checks the holder logic that keeps a video codec under a key, builds a new one when the key
 * changes, retries once with flags 0, and leaves outputs alone when no codec delivers. It also
 * checks the defaults and the move and reset behaviour of the holder types. A fake codec reads a
 * global script that the fixture points at, and records the flags of each construction. make_fake
 * routes it through first_accepting and make_if_accepted. The fixture's process hands its stored
 * key, held codec and a factory lambda to hold_and_process, so each test can steer acceptance and
 * count constructions.
 */
#include "codec/codec_holder.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "codec/codec_factory.h"
#include "codec/codec_select.h"
#include "codec_test_frames.h"

namespace {

using namespace Processing::ZAV::Codecs;

// A video codec that accepts what its script says and records what it is asked.
struct script {
  // One entry per fake construction, in order. The tests compare these lists to see each retry and
  // its flags.
  std::vector<uint64_t> built_with;  // flags of every construction
  // Read by the fake's constructor to set failed. When false, make_fake yields null (see the
  // factory test).
  bool accept_construction = true;
  // When false, process_frame zeroes its output and returns false.
  bool accept_frames = true;
  bool deliver = true;
  int frames = 0;
};
// Set only between SetUp and TearDown, so fakes must be built inside a fixture test.
script* current = nullptr;

struct fake_video : codec_interface::video {
  bool failed = true;
  fake_video(const video_desc_t&, uint8_t*, size_t, uint64_t flags) {
    current->built_with.push_back(flags);
    failed = !current->accept_construction;
  }
  bool process_frame(video_desc_t& out, const video_desc_t& in, uint8_t*, size_t) override {
    ++current->frames;
    // The output is cleared before any refusal, so a refused frame leaves it zeroed rather than
    // stale.
    out = {};
    if (!current->accept_frames) return false;
    out = in;
    return true;
  }
  bool output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t*, int64_t) override {
    if (!current->deliver) return false;
    out = requested;
    // A value the requested description does not carry, which proves this codec filled the output.
    out.extra = 42;
    return true;
  }
};

std::shared_ptr<codec_interface::video> make_fake(const video_desc_t& in, uint8_t* data,
                                                  size_t size, uint64_t flags) {
  return details::first_accepting<codec_interface::video, video_desc_t>(
      std::array{details::make_if_accepted<fake_video, codec_interface::video, video_desc_t>}, in,
      data, size, flags);
}

video_desc_t frame(const char (&code)[5], int w = 64, int h = 32) {
  return zav::test::video_frame(code, w, h);
}

struct holder_fixture : ::testing::Test {
  script s;
  video_desc_t stored{};
  std::shared_ptr<codec_interface::video> codec;
  video_desc_t out{};
  uint8_t payload[8] = {};

  void SetUp() override { current = &s; }
  void TearDown() override { current = nullptr; }
  // The default flags of 4 are the ones the retry tests expect to see first.
  bool process(const video_desc_t& in, uint64_t flags = 4) {
    return details::hold_and_process(stored, codec, flags, out, in, payload, sizeof payload,
                                     [&](uint64_t f) { return make_fake(in, payload, 8, f); });
  }
};

// A codec is told apart by a reference held to it, never by its address alone: a freed codec's
// replacement may be given the same memory.
TEST_F(holder_fixture, reuses_the_codec_while_the_key_holds) {
  ASSERT_TRUE(process(frame("KSQ2")));
  {
    // Holding a shared_ptr keeps the first codec alive, so comparing pointers cannot be fooled by
    // reused memory.
    const std::shared_ptr<codec_interface::video> first = codec;
    // Frame format, rate and alpha are not part of the key.
    video_desc_t other = frame("KSQ2");
    other.frame_format = 1;
    other.frame_rate_n = 60;
    other.has_alpha = 1;
    ASSERT_TRUE(process(other));
    EXPECT_EQ(first, codec);
    EXPECT_EQ(1u, s.built_with.size());
  }
  // Each part of the key rebuilds: one more construction, and the holder lets the old codec go.
  for (const auto& f : {frame("KSQ0"), frame("KSQ0", 65), frame("KSQ0", 65, 33)}) {
    const size_t built = s.built_with.size();
    const std::weak_ptr<codec_interface::video> before = codec;
    ASSERT_TRUE(process(f));
    EXPECT_EQ(built + 1, s.built_with.size());
    // The expired weak_ptr shows the holder released its only reference to the replaced codec.
    EXPECT_TRUE(before.expired());
    ASSERT_NE(nullptr, codec);
  }
  EXPECT_EQ(4u, s.built_with.size());
}

TEST_F(holder_fixture, failure_on_an_unchanged_format_keeps_the_codec) {
  ASSERT_TRUE(process(frame("KSQ2")));
  const auto* held = codec.get();
  s.accept_frames = false;
  out.width = 7;
  // A refused frame with the same key fails, zeroes out (width 7 becomes 0) and keeps the codec.
  EXPECT_FALSE(process(frame("KSQ2")));
  EXPECT_EQ(0, out.width);
  EXPECT_EQ(held, codec.get());
  s.accept_frames = true;
  EXPECT_TRUE(process(frame("KSQ2")));
  EXPECT_EQ(held, codec.get());
  EXPECT_EQ(1u, s.built_with.size());
}

TEST_F(holder_fixture, one_retry_at_flags_zero_and_the_key_stays) {
  s.accept_frames = false;
  // The codec built with flags 4 refuses the frame and is dropped. The holder tries once more with
  // 0, and that codec refuses too.
  EXPECT_FALSE(process(frame("KSQ2"), 4));
  // Flags 4, then once with 0; each candidate's refusal of the frame drops it.
  EXPECT_EQ((std::vector<uint64_t>{4, 0}), s.built_with);
  EXPECT_EQ(nullptr, codec);
  // The key is stored even though no codec survived.
  EXPECT_EQ(make_fourcc("KSQ2"), stored.fourcc);
  // The stored key holds: the next frame of that format gets no new attempt.
  s.accept_frames = true;
  EXPECT_FALSE(process(frame("KSQ2"), 4));
  EXPECT_EQ(2u, s.built_with.size());
  // Flags 0 from the start: a single attempt.
  s.built_with.clear();
  s.accept_construction = false;
  // Starting at flags 0 leaves nothing lower to retry with.
  EXPECT_FALSE(process(frame("KSQ0"), 0));
  EXPECT_EQ((std::vector<uint64_t>{0}), s.built_with);
}

TEST_F(holder_fixture, factory_retries_with_the_ffmpeg_bit_only) {
  s.accept_construction = false;
  uint8_t data[4] = {};
  for (const auto& [flags, expected] :
       {std::pair<uint64_t, std::vector<uint64_t>>{4, {4}}, {12, {12, 4}}, {8, {8, 0}}, {0, {0}}}) {
    SCOPED_TRACE(flags);
    s.built_with.clear();
    EXPECT_EQ(nullptr, make_fake(frame("KSQ2"), data, 4, flags));
    EXPECT_EQ(expected, s.built_with);
  }
}

TEST_F(holder_fixture, output_leaves_out_alone_unless_the_codec_delivers) {
  video_desc_t o{};
  o.width = 5;
  uint8_t dst[4];
  // With no codec held, output fails and o keeps its width of 5.
  EXPECT_FALSE(details::hold_and_output(codec, o, frame("UYVY"), dst, int64_t{4}));
  EXPECT_EQ(5, o.width);
  ASSERT_TRUE(process(frame("KSQ2")));
  s.deliver = false;
  EXPECT_FALSE(details::hold_and_output(codec, o, frame("UYVY"), dst, int64_t{4}));
  EXPECT_EQ(5, o.width);
  s.deliver = true;
  EXPECT_TRUE(details::hold_and_output(codec, o, frame("UYVY"), dst, int64_t{4}));
  EXPECT_EQ(42, o.extra);
}

TEST(codec_holder, defaults_init_move_and_reset) {
  video_desc_t v;
  v.set_defaults();
  // The sizes 80 and 48 are the struct_size values set_defaults writes.
  EXPECT_EQ(80u, v.struct_size);
  EXPECT_EQ(make_fourcc("UYVY"), v.fourcc);
  EXPECT_EQ(30000, v.frame_rate_n);
  EXPECT_EQ(1001, v.frame_rate_d);
  EXPECT_EQ(1, v.stream_kind);
  EXPECT_EQ(0, v.width);
  audio_desc_t a;
  a.set_defaults();
  EXPECT_EQ(48u, a.struct_size);
  EXPECT_EQ(make_fourcc("FLTp"), a.fourcc);
  EXPECT_EQ(2, a.channels);
  EXPECT_EQ(48000, a.sample_rate);

  // No codec takes this stream: the holder fails and keeps the key.
  video_codec_holder_t holder;
  holder.init(12, {{"gpu", 1}});
  video_desc_t out{};
  uint8_t data[16] = {};
  EXPECT_FALSE(holder.process_frame(
      out,
      [] {
        video_desc_t d;
        d.set_defaults();
        d.fourcc = make_fourcc("ZZZZ");
        d.width = 8;
        d.height = 8;
        return d;
      }(),
      data, sizeof data));
  // Although no codec was found, the holder still records the key.
  EXPECT_EQ(make_fourcc("ZZZZ"), holder.description().fourcc);
  video_desc_t untouched{};
  untouched.width = 3;
  EXPECT_FALSE(holder.output_frame(untouched, v, data, 16));
  EXPECT_EQ(3, untouched.width);

  video_codec_holder_t moved(std::move(holder));
  EXPECT_EQ(make_fourcc("ZZZZ"), moved.description().fourcc);
  EXPECT_EQ(12u, moved.codec_flags());
  ASSERT_EQ(1u, moved.preferences().size());
  // A moved-from holder is left with an empty description.
  EXPECT_EQ(0u, holder.description().fourcc);
  moved.reset();
  EXPECT_EQ(0u, moved.description().fourcc);

  audio_codec_holder_t audio;
  audio.init(4);
  audio_desc_t aout{};
  audio_desc_t sowt = a;  // a layout no audio codec takes
  sowt.fourcc = make_fourcc("sowt");
  EXPECT_FALSE(audio.process_frame(aout, sowt, data, sizeof data));
  EXPECT_EQ(make_fourcc("sowt"), audio.description().fourcc);
  // The factory itself refuses sowt, matching the holder's failure above.
  EXPECT_EQ(nullptr, make_audio_codec(sowt, data, sizeof data, 4));
}

}  // namespace
