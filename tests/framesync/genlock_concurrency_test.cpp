// The genlock: the source's media time from its frames' rates, and output calls that follow it,
// run free without it and jump to it across a large gap.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "core/clock.h"
#include "framesync/genlock.h"
#include "support/test_env.h"

namespace {

using namespace zav::reference::framesync;
using Utilities::Thread::now_ns;

ZAVlib_video_frame_v2_t video_frame(int32_t numerator, int32_t denominator, int32_t field_mode) {
  ZAVlib_video_frame_v2_t frame{};
  frame.rate_numerator = numerator;
  frame.rate_denominator = denominator;
  frame.field_mode = field_mode;
  return frame;
}

ZAVlib_audio_frame_v2_t audio_frame(int32_t rate, int32_t samples) {
  ZAVlib_audio_frame_v2_t frame{};
  frame.sample_rate = rate;
  frame.channel_count = 2;
  frame.sample_count = samples;
  return frame;
}

class genlock : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = zav_genlock_create(nullptr, nullptr);
    ASSERT_NE(nullptr, g_);
    ASSERT_FALSE(g_->has_no_receiver());
  }
  void TearDown() override { zav_genlock_destroy(g_); }

  zav::test::scoped_temp_dir dir_;
  zav::test::scoped_env tmpdir_{"TMPDIR", dir_.path()};
  zav_genlock_type* g_ = nullptr;
};

TEST(genlock_arithmetic, durations_and_constants) {
  EXPECT_EQ(250'000'000, genlock_tolerance());
  EXPECT_EQ(950'000'000, genlock_wake_span());
  EXPECT_EQ(33'366'667, step_duration_ns(1001, 30000));
  EXPECT_EQ(16'683'333, step_duration_ns(1001, 60000));
  EXPECT_EQ(33'333'333, step_duration_ns(1600, 48000));
  EXPECT_EQ(0, step_duration_ns(1001, 0));
  EXPECT_EQ(0, step_duration_ns(1001, -30000));
  EXPECT_EQ(0, step_duration_ns(-1, 30000));
}

TEST(genlock_arithmetic, null_arguments_are_refused) {
  zav_genlock_destroy(nullptr);
  zav_genlock_connect(nullptr, nullptr);
  EXPECT_FALSE(zav_genlock_is_active(nullptr));
  const ZAVlib_video_frame_v2_t v = video_frame(30000, 1001, 1);
  const ZAVlib_audio_frame_v2_t a = audio_frame(48000, 1600);
  EXPECT_FALSE(zav_genlock_wait_video(nullptr, &v));
  EXPECT_FALSE(zav_genlock_wait_audio(nullptr, &a));
}

TEST_F(genlock, source_frames_advance_the_source_clock_by_their_duration) {
  EXPECT_FALSE(zav_genlock_is_active(g_));
  g_->add_source_frame(video_frame(30000, 1001, ZAVLIB_FRAME_FORMAT_PROGRESSIVE));
  EXPECT_EQ(33'366'667, g_->source_clock());
  g_->add_source_frame(video_frame(30000, 1001, ZAVLIB_FRAME_FORMAT_FIELD_1));
  EXPECT_EQ(33'366'667 + 16'683'333, g_->source_clock());
  EXPECT_TRUE(zav_genlock_is_active(g_));
  EXPECT_TRUE(g_->connect(nullptr));
  EXPECT_FALSE(zav_genlock_wait_video(g_, nullptr));
}

TEST_F(genlock, without_a_source_the_calls_run_free_at_the_nominal_rate) {
  const ZAVlib_audio_frame_v2_t a = audio_frame(48000, 1600);
  const int64_t before = now_ns();
  EXPECT_FALSE(zav_genlock_wait_audio(g_, &a));
  EXPECT_EQ(0, g_->audio_clock().position);
  const int64_t due = g_->audio_clock().due;
  EXPECT_GE(due - before, 33'333'333);
  EXPECT_FALSE(zav_genlock_wait_audio(g_, &a));
  // The second call slept until the first one's full duration (the sleep is in whole
  // milliseconds, so it may end up to half of one early).
  EXPECT_GE(now_ns(), due - 1'000'000);
  EXPECT_EQ(due + 33'333'333, g_->audio_clock().due);
}

TEST_F(genlock, a_locked_call_advances_its_position_and_wakes_at_95_percent) {
  for (int i = 0; i < 3; ++i) g_->add_source_frame(video_frame(30000, 1001, 1));
  const ZAVlib_audio_frame_v2_t a = audio_frame(48000, 1600);
  const int64_t before = now_ns();
  EXPECT_TRUE(zav_genlock_wait_audio(g_, &a));
  const int64_t after = now_ns();
  EXPECT_EQ(33'333'333, g_->audio_clock().position);
  EXPECT_GE(g_->audio_clock().due, before + 31'666'667);
  EXPECT_LE(g_->audio_clock().due, after + 31'666'667);
  EXPECT_EQ(0, g_->video_clock().position);  // the consumer clocks are independent
}

TEST_F(genlock, a_gap_beyond_the_tolerance_jumps_to_the_source) {
  for (int i = 0; i < 30; ++i) g_->add_source_frame(video_frame(30000, 1001, 1));
  const int64_t source = g_->source_clock();
  const ZAVlib_video_frame_v2_t v = video_frame(30000, 1001, 1);
  EXPECT_TRUE(zav_genlock_wait_video(g_, &v));
  EXPECT_EQ(source + 33'366'667, g_->video_clock().position);
}

TEST_F(genlock, a_consumer_ahead_waits_for_the_source_or_one_slice) {
  g_->add_source_frame(video_frame(30000, 1001, 1));
  const ZAVlib_video_frame_v2_t v = video_frame(30000, 1001, 1);
  EXPECT_TRUE(zav_genlock_wait_video(g_, &v));  // position 0 -> one frame, level with the source
  EXPECT_TRUE(zav_genlock_wait_video(g_, &v));  // no wait: the source is not behind yet
  // Now ahead by one frame: the next call returns once the source's next frame arrives.
  std::thread source([&] {
    Utilities::Thread::sleep_for_ns(60'000'000);
    g_->add_source_frame(video_frame(30000, 1001, 1));
  });
  const int64_t before = now_ns();
  EXPECT_TRUE(zav_genlock_wait_video(g_, &v));
  const int64_t waited = now_ns() - before;
  source.join();
  EXPECT_GE(waited, 40'000'000);
  EXPECT_LT(waited, 240'000'000);
  EXPECT_EQ(3 * 33'366'667, g_->video_clock().position);

  // With nothing arriving the wait ends after one 250 ms slice, still locked.
  const int64_t start = now_ns();
  EXPECT_TRUE(zav_genlock_wait_video(g_, &v));
  EXPECT_GE(now_ns() - start, 250'000'000);
}

}  // namespace
