// The frame synchroniser's video path, driven with made-up frames: repeats when nothing new came,
// drops when frames come faster, field parity, the queue bound, and every frame going back to
// the receiver exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fake_receiver.h"
#include "framesync/frame_sync.h"
#include "zav.h"

namespace {

using zav::reference::framesync::frame_sync_drop_backlog;
using zav::reference::framesync::frame_sync_impl;
using zav::test::fake_receiver;

class frame_sync_video : public ::testing::Test {
 protected:
  // Queues frames of the given field modes; returns them oldest first.
  std::vector<ZAVlib_video_frame_v2_t> arrive(std::vector<int32_t> modes) {
    std::vector<ZAVlib_video_frame_v2_t> frames;
    for (int32_t mode : modes) {
      frames.push_back(receiver_.make_video(mode));
      sync_->on_video(frames.back());
    }
    return frames;
  }
  ZAVlib_video_frame_v2_t capture(int32_t mode) {
    ZAVlib_video_frame_v2_t out;
    sync_->capture_video(out, mode);
    return out;
  }

  fake_receiver receiver_;
  std::unique_ptr<frame_sync_impl> sync_ =
      std::make_unique<frame_sync_impl>(receiver_.instance(), fake_receiver::ops());
};

TEST_F(frame_sync_video, before_any_frame_capture_is_all_zero_and_its_free_does_nothing) {
  ZAVlib_video_frame_v2_t out;
  std::memset(&out, 0x5a, sizeof out);
  sync_->capture_video(out, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  const ZAVlib_video_frame_v2_t zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &out, sizeof out));
  sync_->free_video(out);
  EXPECT_EQ(0u, sync_->handed_out_size());
}

TEST_F(frame_sync_video, a_frame_is_repeated_until_a_newer_one_comes_and_each_capture_needs_a_free) {
  const auto first = arrive({ZAVLIB_FRAME_FORMAT_PROGRESSIVE});
  const ZAVlib_video_frame_v2_t a = capture(1);
  EXPECT_EQ(first[0].data, a.data);
  sync_->free_video(a);
  const ZAVlib_video_frame_v2_t b = capture(1);  // nothing else out: the receiver's buffer again
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(first[0].timecode, b.timecode);
  sync_->free_video(b);
  EXPECT_EQ(0u, sync_->handed_out_size());
  EXPECT_EQ(0, receiver_.returned(a.data));  // still held for the next repeat

  sync_->free_video(a);  // a free of a record given back already finds nothing
  arrive({1});
  const ZAVlib_video_frame_v2_t c = capture(1);
  EXPECT_NE(a.data, c.data);
  EXPECT_EQ(1, receiver_.returned(a.data));
  sync_->free_video(c);
}

TEST_F(frame_sync_video,
       records_out_together_are_told_apart_so_a_second_free_of_one_spares_the_other) {
  const auto first = arrive({1});
  const ZAVlib_video_frame_v2_t a = capture(1), b = capture(1), c = capture(1);
  EXPECT_EQ(first[0].data, a.data);
  EXPECT_NE(a.data, b.data);
  EXPECT_NE(b.data, c.data);
  EXPECT_EQ(0, std::memcmp(a.data, b.data, 32 * 8));
  EXPECT_EQ(first[0].timecode, c.timecode);
  EXPECT_EQ(3u, sync_->handed_out_size());

  sync_->free_video(a);
  sync_->free_video(a);  // the application's mistake: ignored, b and c stay out
  EXPECT_EQ(2u, sync_->handed_out_size());
  arrive({1});
  sync_->free_video(capture(1));                    // the newer frame replaces the held one
  EXPECT_EQ(0, receiver_.returned(first[0].data));  // b and c keep the frame's metadata alive
  EXPECT_EQ(0, std::memcmp(first[0].data, c.data, 32 * 8));
  sync_->free_video(b);
  EXPECT_EQ(0, receiver_.returned(first[0].data));  // c is still out
  sync_->free_video(c);
  sync_->free_video(c);
  EXPECT_EQ(1, receiver_.returned(first[0].data));
  EXPECT_EQ(0u, sync_->handed_out_size());
}

TEST_F(frame_sync_video, a_progressive_request_takes_the_older_of_the_two_newest) {
  const auto frames = arrive({1, 1, 1, 1, 1});
  const ZAVlib_video_frame_v2_t out = capture(ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  EXPECT_EQ(frames[3].data, out.data);
  EXPECT_EQ(1u, sync_->video_queue_size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, receiver_.returned(frames[i].data)) << i;
  EXPECT_EQ(0, receiver_.returned(frames[4].data));
  sync_->free_video(out);
}

TEST_F(frame_sync_video, field_requests_skip_or_wait_for_the_wrong_field) {
  struct row {
    const char* name;
    std::vector<int32_t> queued;
    int32_t request;
    int taken;           // index of the frame handed out, -1 for the held one again
    int32_t field_mode;  // as handed out
    size_t left;         // frames still queued
  };
  const row rows[] = {
      {"three queued, wrong field first: dropped", {3, 2, 3}, 2, 1, 2, 1},
      {"two queued, wrong field first: it waits", {3, 2}, 2, -1, 2, 2},
      {"field 1 asked, field 1 first", {3, 2, 3}, 3, 0, 3, 2},
      {"whole frames are never skipped", {1, 1, 1}, 3, 0, 1, 2},
      {"five field frames: trimmed to four", {2, 2, 2, 2, 2}, 2, 1, 2, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    sync_ = std::make_unique<frame_sync_impl>(receiver_.instance(), fake_receiver::ops());
    const auto held = arrive({2});
    const ZAVlib_video_frame_v2_t first = capture(2);
    ASSERT_EQ(held[0].data, first.data);
    const auto frames = arrive(r.queued);
    const ZAVlib_video_frame_v2_t out = capture(r.request);
    // The held frame again, while `first` is still out, comes as a copy of its own.
    EXPECT_EQ(r.taken < 0 ? held[0].timecode : frames[size_t(r.taken)].timecode, out.timecode);
    if (r.taken >= 0) {
      EXPECT_EQ(frames[size_t(r.taken)].data, out.data);
    }
    EXPECT_EQ(r.field_mode, out.field_mode);
    EXPECT_EQ(r.left, sync_->video_queue_size());
    sync_->free_video(first);
    sync_->free_video(out);
  }
}

TEST_F(frame_sync_video, interleaved_requests_alternate_fields_starting_with_field_0) {
  arrive({ZAVLIB_FRAME_FORMAT_FIELD_0});
  sync_->free_video(capture(ZAVLIB_FRAME_FORMAT_PROGRESSIVE));
  std::vector<int32_t> seen;
  for (int32_t mode : {0, 0, 0, 1, 0, 0}) {
    const ZAVlib_video_frame_v2_t out = capture(mode);
    seen.push_back(out.field_mode);
    sync_->free_video(out);
  }
  // A held single field is labelled with the parity asked for; the progressive request shows it
  // as it came and restarts the alternation.
  EXPECT_EQ((std::vector<int32_t>{2, 3, 2, 2, 2, 3}), seen);
}

TEST_F(frame_sync_video, without_captures_the_queue_grows_to_33_then_is_cut_to_16) {
  const auto frames = arrive(std::vector<int32_t>(33, 1));
  EXPECT_EQ(33u, sync_->video_queue_size());
  arrive({1});
  EXPECT_EQ(17u, sync_->video_queue_size());
  for (int i = 0; i < 17; ++i) EXPECT_EQ(1, receiver_.returned(frames[size_t(i)].data)) << i;
  EXPECT_EQ(0, receiver_.returned(frames[17].data));
  arrive(std::vector<int32_t>(16, 1));
  EXPECT_EQ(33u, sync_->video_queue_size());
}

TEST_F(frame_sync_video, dropping_the_backlog_leaves_the_newest_for_the_next_capture) {
  arrive({1});
  const ZAVlib_video_frame_v2_t held = capture(1);
  const auto frames = arrive({1, 1, 1});
  frame_sync_drop_backlog(sync_.get());
  frame_sync_drop_backlog(nullptr);
  EXPECT_EQ(1u, sync_->video_queue_size());
  const ZAVlib_video_frame_v2_t out = capture(1);
  EXPECT_EQ(frames[2].data, out.data);
  sync_->free_video(held);
  sync_->free_video(out);
}

TEST_F(frame_sync_video, destroy_gives_every_frame_back_once_even_those_still_handed_out) {
  const auto frames = arrive({1, 1, 1});
  capture(1);
  capture(1);  // never freed
  arrive({1, 1});
  sync_.reset();
  EXPECT_EQ(5u, receiver_.returned_count());
  EXPECT_EQ(1, receiver_.max_returns());
}

TEST(frame_sync_api, null_handles_and_records_are_refused) {
  EXPECT_EQ(nullptr, ZAVlib_framesync_create(nullptr));
  ZAVlib_video_frame_v2_t out{};
  out.width = 7;
  ZAVlib_framesync_capture_video(nullptr, &out, 1);
  EXPECT_EQ(7, out.width);
  ZAVlib_framesync_free_video(nullptr, &out);
  ZAVlib_framesync_destroy(nullptr);
}

}  // namespace
