#include "codec/kestrel/kestrel_rate_control.h"

#include <gtest/gtest.h>

namespace {

using Processing::ZAV::Codecs::kestrel_legal_quality;
using Processing::ZAV::Codecs::kestrel_bitrate_fn;
using Processing::ZAV::Codecs::kestrel_rate_control_t;

// 80,000 bytes per second at 8 frames per second: a progressive target of 10,000 bytes.
int32_t ten_thousand_bytes(int32_t, int32_t, int32_t fps, uint32_t) { return fps == 0 ? 0 : 640000; }
int32_t zero_rate(int32_t, int32_t, int32_t, uint32_t) { return 0; }

constexpr uint32_t ksq2 = 0x3251534B;

struct controller : kestrel_rate_control_t {
  explicit controller(kestrel_bitrate_fn fn = ten_thousand_bytes) { init(98, fn); }
  void feed(int32_t quality, int32_t bytes, bool progressive = true, int32_t num = 8,
            int32_t den = 1) {
    update(ksq2, 1920, 1080, num, den, progressive, quality, 1.0f, bytes);
  }
};

TEST(kestrel_rate_control, legal_qualities) {
  const std::pair<int, int> cases[] = {{-5, 52}, {0, 52}, {51, 52}, {52, 52}, {53, 52},
                                       {55, 54}, {89, 88}, {91, 90}, {92, 92}, {93, 93},
                                       {95, 95}, {97, 97}, {98, 98}, {99, 99}, {100, 99},
                                       {1000, 99}};
  for (auto [in, out] : cases) EXPECT_EQ(out, kestrel_legal_quality(in)) << in;
}

TEST(kestrel_rate_control, fresh_controller_recommends_initial_quality) {
  controller c;
  EXPECT_EQ(98, c.get_quality());
  EXPECT_EQ(98, c.get_base_quality());
}

TEST(kestrel_rate_control, thresholds_for_a_target_of_ten_thousand) {
  controller c;
  c.feed(80, 10000);
  EXPECT_EQ(10000, c.target());
  const int32_t upper[5] = {11000, 13200, 15840, 19008, 22809};
  const int32_t lower[5] = {9000, 7200, 5760, 4608, 3686};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(upper[i], c.upper(i)) << i;
    EXPECT_EQ(lower[i], c.lower(i)) << i;
  }
}

// One frame fed at base quality 80 against the 10,000-byte target. The read-back values follow
// the stepping rules (a step to an odd quality reads back as its legal neighbour). While fewer
// than four sizes are known the frame's own size is the average, so the band edges (inside the
// band) still step by one; only a frame at the target leaves the recommendation (98) alone.
TEST(kestrel_rate_control, first_frame_steps_by_band) {
  const std::pair<int32_t, int32_t> cases[] = {
      {11001, 78}, {11000, 78}, {10000, 98}, {9000, 82}, {13201, 78}, {15841, 76}, {20000, 76},
      {23000, 74}, {8999, 82},  {7199, 82}, {5000, 84},  {4000, 84},  {3000, 86}};
  for (auto [bytes, expected] : cases) {
    controller c;
    c.feed(80, bytes);
    EXPECT_EQ(expected, c.get_quality()) << bytes;
    EXPECT_EQ(80, c.get_base_quality());
  }
}

TEST(kestrel_rate_control, in_band_steps_use_four_frame_average) {
  controller c;
  // Inside the band, above the target: the first three frames use their own size as the
  // average, so each steps down.
  c.feed(80, 10500);
  EXPECT_EQ(78, c.get_quality());  // 79, read back legal
  // A frame below the target with the average still above it changes nothing.
  controller d;
  for (int i = 0; i < 3; ++i) d.feed(80, 10900);
  d.feed(80, 10000);  // average 10675 > target, but the frame is not above it
  EXPECT_EQ(78, d.get_quality());
  d.feed(80, 9500);  // average 10325 > target; frame below the target
  EXPECT_EQ(78, d.get_quality());
  d.feed(80, 9100);  // average (10900 + 10000 + 9500 + 9100) / 4 = 9875 < target
  EXPECT_EQ(82, d.get_quality());  // 81 stepped up to the next legal value
}

TEST(kestrel_rate_control, upper_limits_of_the_quality) {
  // At base 98 a small frame inside the band does not raise the recommendation.
  controller c;
  c.feed(98, 9500);
  EXPECT_EQ(98, c.get_quality());
  // At 97 an in-band step up reaches 98.
  c.feed(97, 9500);
  EXPECT_EQ(98, c.get_quality());
  // At base 97 a tiny frame would pass 97 with every band step: the recommendation stays.
  controller d;
  d.feed(90, 11001);
  EXPECT_EQ(88, d.get_quality());
  d.feed(97, 100);
  EXPECT_EQ(88, d.get_quality());
  // At 95 the largest step that stays at or below 97 is taken.
  controller e;
  e.feed(95, 100);
  EXPECT_EQ(97, e.get_quality());
}

TEST(kestrel_rate_control, retarget_on_stream_change) {
  controller c;
  // 30000/1001 rounds to 30 frames per second: 640,000 / 240 = 2,666 bytes.
  c.feed(80, 2666, true, 30000, 1001);
  EXPECT_EQ(2666, c.target());
  // Same rate, fields: half the per-frame target.
  c.feed(80, 1333, false, 30000, 1001);
  EXPECT_EQ(1333, c.target());
  // A quality change alone does not re-target (the history keeps running).
  c.feed(70, 1333, false, 30000, 1001);
  EXPECT_EQ(1333, c.target());
}

TEST(kestrel_rate_control, zero_target_never_steps) {
  using case_t = std::pair<Processing::ZAV::Codecs::kestrel_bitrate_fn, int>;
  for (auto [fn, den] : {case_t{zero_rate, 1}, case_t{ten_thousand_bytes, 0}}) {
    controller c(fn);
    c.feed(80, 1000000, true, 8, den);
    EXPECT_EQ(0, c.target());
    EXPECT_EQ(98, c.get_quality());
    c.feed(60, 1, true, 8, den);
    EXPECT_EQ(98, c.get_quality());
  }
}

}  // namespace
