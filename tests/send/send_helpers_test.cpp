// The sender's pure helpers: control-element classifiers, group lists, frame durations and the
// timecode tracks.
#include <gtest/gtest.h>

#include "wire/control_metadata.h"
#include "send/frame_timing.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::send;

TEST(control_metadata, classifies_what_each_side_receives) {
  struct row {
    const char* text;
    bool from_sender;
    bool from_receiver;
  };
  const row rows[] = {
      {"<zav_tally_echo on_program=\"true\"/>", false, true},
      {"<zav_routing/>", true, false},
      {"<zav_product name=\"x\"/>", false, false},
      {"<zav_capabilities web_control=\"\"/>", false, false},
      {"<vlm_record_state/>", false, true},
      {"<vlm_record_start/>", false, true},
      {"<vlm_ptz_zoom zoom=\"1\"/>", true, false},
      {"<zav_video quality=\"low\"/>", true, true},
      {"<zav_enabled_streams video=\"true\"/>", true, true},
      {"<zav_conn_x/>", true, true},
      {"<my_metadata/>", false, false},
      {" <zav_tally on_program=\"true\"/>", false, false},
      {"\n<vlm_record_start/>", false, false},
      {"<ZAV_video/>", false, false},
      {"", false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.from_sender, is_control_metadata_from_sender(r.text));
    EXPECT_EQ(r.from_receiver, is_control_metadata_from_receiver(r.text));
  }
  EXPECT_FALSE(is_control_metadata_from_sender(nullptr));
  EXPECT_FALSE(is_control_metadata_from_receiver(nullptr));
}

TEST(group_lists, split_with_a_default_and_compare_without_case) {
  EXPECT_EQ(std::vector<std::string>{"public"}, split_groups_of_string("", "public"));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), split_groups_of_string("a, b", "public"));
  EXPECT_TRUE(split_groups_of_string("", "").empty());
  EXPECT_EQ(std::vector<std::string>{"public"}, split_groups(nullptr, 0, "public"));
  EXPECT_EQ(std::vector<std::string>{"x,y"}, split_groups_of_string("\"x,y\"", "public"));

  EXPECT_TRUE(groups_overlap({"PUBLIC"}, {"studio", "public"}));
  EXPECT_FALSE(groups_overlap({}, {"public"}));
  EXPECT_FALSE(groups_overlap({"public"}, {}));
  EXPECT_FALSE(groups_overlap({"public"}, {"publi"}));
}

TEST(group_lists, replace_all_never_searches_inserted_text) {
  std::string s = "http://%IP%/a?%IP%";
  replace_all_in_string(s, "%IP%", "10.0.0.1");
  EXPECT_EQ("http://10.0.0.1/a?10.0.0.1", s);
  s = "aa";
  replace_all_in_string(s, "a", "aa");
  EXPECT_EQ("aaaa", s);
  s = "abc";
  replace_all_in_string(s, "", "x");  // an empty pattern would never end
  EXPECT_EQ("abc", s);
}

TEST(frame_timing, durations_round_to_nearest) {
  EXPECT_EQ(333667, frame_duration_100ns(1001, 30000));
  EXPECT_EQ(166833, frame_duration_100ns(1001, 60000));
  EXPECT_EQ(333333, frame_duration_100ns(1600, 48000));
  EXPECT_EQ(0, frame_duration_100ns(1, 0));
  EXPECT_EQ(33, frame_duration_ms(1001, 30000));
  EXPECT_EQ(0, frame_duration_ms(1, 0));
  // Large tick counts convert without overflow.
  EXPECT_EQ(int64_t{1} << 40, ticks_to_100ns((int64_t{1} << 40) * 100, 1'000'000'000));
  EXPECT_EQ(3, ticks_to_100ns(250, 1'000'000'000));
}

TEST(frame_timing, a_track_keeps_the_grid_runs_ahead_by_fifteen_sixteenths_and_skips_pauses) {
  const int64_t step = 333667;
  timecode_synthesiser::track t;
  int64_t now = 1'000'000'000;
  const int64_t first = t.advance(now, step);
  EXPECT_EQ(0, first % step);
  EXPECT_GE(first, now);
  EXPECT_LT(first - now, step);

  now = first + 10;  // one frame later in real time
  EXPECT_EQ(first + step, t.advance(now, step));
  // Same instant again: 15/16 of a step.
  EXPECT_EQ(first + step + 312812, t.advance(now, step));
  // A pause of ten frames from the last grid point.
  const int64_t last = t.last;
  EXPECT_EQ(last + 10 * step, t.advance(last + 9 * step + 1, step));
  // A step that is not positive gives the floor.
  const int64_t floor = t.floor;
  EXPECT_EQ(floor, t.advance(now, 0));
}

TEST(frame_timing, current_timecode_follows_recent_video) {
  timecode_synthesiser s;
  EXPECT_EQ(0, s.current_timecode());  // the audio track's last value before anything ran
  const int64_t video = s.next_video(333667);
  EXPECT_EQ(video, s.current_timecode());
  s.anchor(video + 1'000'000);  // the last video timecode is 100 ms old
  EXPECT_EQ(video, s.current_timecode());
  s.anchor(video + 3'000'000);  // 300 ms old: the synthesised time now
  EXPECT_NEAR(double(video + 3'000'000), double(s.current_timecode()), 500'000.0);
}

}  // namespace
