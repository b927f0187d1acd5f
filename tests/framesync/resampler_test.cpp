// The frame synchroniser's sample-rate converter: whole-hertz rates, the output bound its callers
// size buffers by, exact silence after loud input, the gain and the strides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "framesync/resampler.h"

namespace {

using zav::reference::framesync::resampler_t;

std::vector<float> tone(size_t n, float level, size_t stride = 1) {
  std::vector<float> v(n * stride);
  for (size_t i = 0; i < n; ++i) v[i * stride] = level * std::sin(0.05f * float(i));
  return v;
}

// Runs one channel of `in` through the converter; returns what came out (sized to the produced
// count) and checks that the produced count stayed within output_samples_for.
std::vector<float> run(resampler_t& r, const std::vector<float>& in, uint32_t channel = 0,
                       uint32_t in_stride = 1) {
  const uint32_t n = uint32_t(in.size() / in_stride);
  std::vector<float> out(r.output_samples_for(n) + 16, -1.0f);
  const float* src = in.data();
  float* dst = out.data();
  r.process(channel, src, in.data() + in.size(), dst, out.data() + out.size(), in_stride, 1);
  EXPECT_EQ(src, in.data() + in.size()) << "all input consumed";
  const size_t produced = size_t(dst - out.data());
  EXPECT_LE(produced, r.output_samples_for(n));
  out.resize(produced);
  return out;
}

TEST(resampler, without_channels_it_has_no_state_and_does_nothing) {
  resampler_t r(0);
  EXPECT_FALSE(r.is_valid());
  EXPECT_EQ(0u, r.channels());
  const std::vector<float> in(100, 0.5f);
  std::vector<float> out(100);
  const float* src = in.data();
  float* dst = out.data();
  EXPECT_FALSE(r.process(0, src, in.data() + in.size(), dst, out.data() + out.size()));
  EXPECT_EQ(src, in.data());
  EXPECT_EQ(dst, out.data());
  EXPECT_EQ(2u, r.output_samples_for(480));
}

TEST(resampler, rates_are_rounded_to_whole_hertz_and_bound_the_output) {
  resampler_t r(2);
  EXPECT_EQ(2u, r.channels());
  uint32_t num = 0, den = 0;
  r.set_rates(47999.6f, 48000.4f);
  r.ratio(num, den);
  EXPECT_EQ(num, den);

  r.set_rates(48000.0f, 44100.0f);
  r.ratio(num, den);
  EXPECT_EQ(160u, num);
  EXPECT_EQ(147u, den);
  EXPECT_EQ(443u, r.output_samples_for(480));  // (80 + 480 x 147) / 160 + 2
  EXPECT_EQ(482u, r.input_samples_for(441));   // (73 + 441 x 160) / 147 + 2

  // A drift-corrected ratio in lowest terms (48059 : 48000) and a long frame: no 32-bit wrap.
  r.set_rates(48059.0f, 48000.0f);
  EXPECT_EQ(uint32_t((24029 + 100000ull * 48000) / 48059 + 2), r.output_samples_for(100000));
  r.set_rates(48000.0f, 44100.0f);

  // Chunk after chunk the bound holds and the total follows the ratio.
  size_t total = 0;
  for (int i = 0; i < 20; ++i) total += run(r, tone(480, 0.5f)).size();
  EXPECT_NEAR(double(total), 20 * 480 * 147.0 / 160.0, 60.0);

  // A rate that is not a positive number leaves the rates as they were.
  r.set_rates(-5.0f, 48000.0f);
  r.set_rates(NAN, 48000.0f);
  r.ratio(num, den);
  EXPECT_EQ(160u, num);
}

TEST(resampler, silence_after_loud_input_is_exact_zeros_of_the_normal_count) {
  resampler_t silent(1), quiet(1);
  silent.set_rates(48000.0f * 1.01f, 48000.0f);
  quiet.set_rates(48000.0f * 1.01f, 48000.0f);
  const std::vector<float> loud = tone(960, 0.9f);
  EXPECT_EQ(run(silent, loud), run(quiet, loud));

  const std::vector<float> zeros(1920, 0.0f), almost(1920, 1e-7f);
  const std::vector<float> out = run(silent, zeros);
  EXPECT_EQ(run(quiet, almost).size(), out.size());
  for (float v : out) ASSERT_EQ(0.0f, v);
  // ...and the filter carries no trace of the loud input afterwards.
  for (float v : run(silent, zeros)) ASSERT_EQ(0.0f, v);
}

TEST(resampler, empty_input_produces_nothing) {
  resampler_t r(1);
  std::vector<float> out(16);
  const float* src = out.data();
  float* dst = out.data();
  EXPECT_FALSE(r.process(0, src, src, dst, out.data() + out.size()));
  EXPECT_EQ(dst, out.data());
}

TEST(resampler, gain_scales_every_produced_sample) {
  resampler_t plain(1), doubled(1);
  doubled.set_gain(2.0f);
  const std::vector<float> in = tone(700, 0.25f);
  const std::vector<float> a = run(plain, in), b = run(doubled, in);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i] * 2.0f, b[i]) << i;
}

TEST(resampler, strided_input_converts_like_packed_input) {
  resampler_t packed(2), strided(2);
  packed.set_rates(44100.0f, 48000.0f);
  strided.set_rates(44100.0f, 48000.0f);
  EXPECT_EQ(run(packed, tone(441, 0.5f), 1), run(strided, tone(441, 0.5f, 3), 1, 3));
}

TEST(resampler, copies_and_moves_keep_channels_rates_and_gain) {
  resampler_t r(2);
  r.set_rates(48000.0f, 44100.0f);
  r.set_gain(0.5f);
  const resampler_t copy(r);
  uint32_t num = 0, den = 0;
  copy.ratio(num, den);
  EXPECT_EQ(2u, copy.channels());
  EXPECT_EQ(160u, num);
  EXPECT_EQ(0.5f, copy.gain());

  resampler_t moved(std::move(r));
  EXPECT_FALSE(r.is_valid());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(2u, moved.channels());
  resampler_t target(1);
  target = std::move(moved);
  EXPECT_EQ(2u, target.channels());

  target.set_channels(4);
  target.ratio(num, den);
  EXPECT_EQ(4u, target.channels());
  EXPECT_EQ(160u, num);
  EXPECT_FALSE(run(target, tone(480, 0.5f), 3).empty());  // the new channels convert too
  target.set_channels(0);
  EXPECT_FALSE(target.is_valid());
}

}  // namespace
