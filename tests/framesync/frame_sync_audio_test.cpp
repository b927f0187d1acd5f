// The frame synchroniser's audio path, driven with made-up source frames: priming with silence,
// the drift correction, the channel mappings, underrun, overrun, format changes, the queue depth
// and the exported audio functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_receiver.h"
#include "framesync/frame_sync.h"
#include "framesync/resampler.h"
#include "zav.h"

namespace {

using zav::reference::framesync::drift_correction;
using zav::reference::framesync::frame_sync_impl;
using zav::reference::framesync::resampler_t;
using zav::test::fake_receiver;

// A planar float source frame whose samples the test keeps.
struct source_frame {
  source_frame(int32_t rate, int32_t channels, int32_t samples, int64_t time = 0,
               const char* metadata = nullptr)
      : samples_(size_t(channels) * size_t(samples)) {
    // Each flat index i gets 0.5·sin(0.03·i) plus 0.1 times i / samples, which is the channel
    // index. With 480 samples per channel, index 500 is channel 1, sample 20, and is offset by
    // 0.1, so no two channels carry the same values.
    for (size_t i = 0; i < samples_.size(); ++i)
      samples_[i] = 0.5f * std::sin(0.03f * float(i)) + 0.1f * float(i / size_t(samples));
    // The channel stride is in bytes: 4 × samples, one float plane per channel. The timestamp is
    // the timecode plus one, so a test can tell which of the two fields a capture carries.
    // frame.data points into samples_, so the frame is only readable while this object lives.
    frame = {rate, channels, samples, time, samples_.data(), 4 * samples, metadata, time + 1};
  }
  // Plane c starts sample_count floats after plane c − 1, matching the byte stride set above.
  const float* channel(int32_t c) const { return samples_.data() + size_t(c) * size_t(frame.sample_count); }

  std::vector<float> samples_;
  ZAVlib_audio_frame_v2_t frame;
};

// receiver_ is declared before sync_, so it is built first and destroyed last. The synchroniser
// can therefore still hand frames back to it while it is torn down.
class frame_sync_audio : public ::testing::Test {
 protected:
  // A rate and channel count of 0 ask for the source's own format, as the format-change test below
  // relies on.
  ZAVlib_audio_frame_v2_t capture(int32_t rate, int32_t channels, int32_t samples) {
    ZAVlib_audio_frame_v2_t out;
    sync_->capture_audio(out, rate, channels, samples);
    return out;
  }
  void feed(source_frame& f) { sync_->on_audio(f.frame); }
  // Reads channel_count × sample_count floats from data as one run. This holds only while the
  // channel stride is exactly sample_count × 4 bytes, as in the captures here (1600 samples,
  // stride 6400).
  static bool silent(const ZAVlib_audio_frame_v2_t& out) {
    for (int32_t i = 0; i < out.channel_count * out.sample_count; ++i)
      if (out.data[i] != 0.0f) return false;
    return true;
  }
  const float* plane(const ZAVlib_audio_frame_v2_t& out, int32_t c) {
    // channel_stride is in bytes, so dividing it by 4 gives the distance between planes in floats.
    return out.data + size_t(c) * size_t(out.channel_stride / 4);
  }
  void release(const ZAVlib_audio_frame_v2_t& out) { sync_->release_audio_buffer(out); }

  fake_receiver receiver_;
  std::unique_ptr<frame_sync_impl> sync_ =
      std::make_unique<frame_sync_impl>(receiver_.instance(), fake_receiver::ops());
};

// A queue at its target gets no correction; at twice the target or more, +1%; when empty, −1%. At
// half the target the −1% is scaled by 0.6875 cubed. With no target the correction is 0.
TEST(frame_sync_drift, the_correction_follows_the_queue_within_one_percent) {
  struct row {
    double buffered, target, offset;
  };
  const row rows[] = {
      {3360, 3360, 0.0},
      {6720, 3360, 0.01},
      {20000, 3360, 0.01},
      {1680, 3360, -0.01 * 0.6875 * 0.6875 * 0.6875},
      {0, 3360, -0.01},
      {100, 0, 0.0},  // no target yet: no correction
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.buffered) + " of " + std::to_string(r.target));
    EXPECT_DOUBLE_EQ(r.offset, drift_correction(r.buffered, r.target));
  }
  // 0.6875³ = 0.324951171875, so the ratio is 1 − 0.00324951171875. The value is exact in binary,
  // which allows an exact comparison.
  EXPECT_EQ(0.99675048828125, 1.0 + drift_correction(1680, 3360));
}

TEST_F(frame_sync_audio, before_any_audio_a_capture_of_the_sources_format_gives_nothing) {
  // No frame has arrived yet, so there is no source format to copy and nothing is handed out.
  const ZAVlib_audio_frame_v2_t out = capture(0, 0, 1600);
  EXPECT_EQ(0, out.sample_rate);
  EXPECT_EQ(0, out.channel_count);
  EXPECT_EQ(0, out.sample_count);
  EXPECT_EQ(nullptr, out.data);
  EXPECT_EQ(frame_sync_impl::idle, sync_->audio_state());
  release(out);
  // A zero or negative sample count is refused with no data, yet the asked rate is still echoed
  // into the frame.
  for (int32_t bad : {0, -5}) {
    const ZAVlib_audio_frame_v2_t refused = capture(48000, 2, bad);
    EXPECT_EQ(nullptr, refused.data);
    EXPECT_EQ(48000, refused.sample_rate);
  }
}

TEST_F(frame_sync_audio, the_queue_primes_with_silence_stamped_before_the_first_frame) {
  source_frame idle_frame(48000, 2, 1920);
  // While idle, each frame is counted in the depth and then given straight back to the receiver:
  // two frames make 3840 samples and two returns.
  feed(idle_frame);
  feed(idle_frame);
  EXPECT_EQ(3840, sync_->audio_queue_depth());  // counted while idle, then dropped
  EXPECT_EQ(2u, receiver_.audio_returned());

  // The first capture moves the state from idle to priming, clears the count, and returns silence.
  const ZAVlib_audio_frame_v2_t first = capture(48000, 2, 1600);
  EXPECT_EQ(frame_sync_impl::priming, sync_->audio_state());
  EXPECT_EQ(0, sync_->audio_queue_depth());
  ASSERT_NE(nullptr, first.data);
  EXPECT_EQ(1600, first.sample_count);
  EXPECT_EQ(6400, first.channel_stride);
  EXPECT_TRUE(silent(first));
  release(first);

  const int64_t t = 1'000'000'000;
  source_frame f(48000, 2, 1920, t);
  feed(f);
  EXPECT_EQ(3u, receiver_.audio_returned());
  EXPECT_EQ(frame_sync_impl::fed, sync_->audio_state());
  // The target is the larger of 2.1 × the largest request and 0.75 × the source frame: 3360
  // against 1440. The queue is then primed with 3360 silent samples ahead of the 1920 converted
  // ones.
  EXPECT_DOUBLE_EQ(3360.0, sync_->audio_target());  // max(2.1 x 1600, 0.75 x 1920)
  EXPECT_EQ(1.0, sync_->audio_ratio());
  const int32_t depth = sync_->audio_queue_depth();
  // The resampler may give a sample or two more or fewer than it was fed.
  EXPECT_NEAR(3360 + 1920, depth, 2);

  const ZAVlib_audio_frame_v2_t a = capture(48000, 2, 1600);
  EXPECT_EQ(t - 700'000, a.timecode);  // 3360 samples at 48 kHz = 70 ms before the frame
  EXPECT_EQ(t + 1 - 700'000, a.timestamp);
  EXPECT_TRUE(silent(a));
  EXPECT_EQ(frame_sync_impl::consumed, sync_->audio_state());
  EXPECT_EQ(depth - 1600, sync_->audio_queue_depth());
  // A partly used record moves on by the duration taken: 1600 samples = 333,333 units.
  const ZAVlib_audio_frame_v2_t b = capture(48000, 2, 1600);
  EXPECT_EQ(t - 700'000 + 333'333, b.timecode);
  // The third capture crosses from the silence into the converted frame.
  const ZAVlib_audio_frame_v2_t c = capture(48000, 2, 1600);
  // 3200 samples have now been taken, so this capture holds the last 160 silent samples before the
  // converted ones begin. Its first sample is therefore still zero.
  EXPECT_EQ(t - 700'000 + 666'666, c.timecode);  // each step rounded on its own
  EXPECT_EQ(0.0f, c.data[0]);
  EXPECT_FALSE(silent(c));
  for (const auto& out : {a, b, c}) release(out);
}

TEST_F(frame_sync_audio, a_queue_far_above_target_speeds_the_source_up_and_an_overrun_flushes) {
  // Sets the largest request to 1600 and leaves the state at priming.
  release(capture(48000, 2, 1600));
  source_frame f(48000, 2, 1920);
  feed(f);                          // primes 3360 + 1920
  release(capture(48000, 2, 100));  // consumed; the largest request falls to 100
  // The target is now max(2.1 × 100, 0.75 × 1920) = 1440. A queue near 5180 samples is far above
  // it, so the ratio reaches the full +1%.
  feed(f);                          // target max(210, 1440): x above 1
  EXPECT_DOUBLE_EQ(1.01, sync_->audio_ratio());
  EXPECT_DOUBLE_EQ(1440.0, sync_->audio_target());
  const int32_t depth = sync_->audio_queue_depth();
  EXPECT_LT(depth, 3360 + 1920 - 100 + 1920);  // the faster input gave fewer samples
  // Fed again without a capture: the queue is past twice its target and is dropped.
  feed(f);
  EXPECT_EQ(frame_sync_impl::idle, sync_->audio_state());
  EXPECT_EQ(1920, sync_->audio_queue_depth());
  feed(f);
  EXPECT_EQ(3840, sync_->audio_queue_depth());  // idle: counted, not queued
}

TEST_F(frame_sync_audio, asking_for_all_that_is_queued_gives_silence_and_primes_again) {
  release(capture(48000, 2, 100));
  source_frame f(48000, 2, 480);
  // The target is max(210, 360) = 360, so the queue holds 360 silent samples followed by about 480
  // converted ones.
  feed(f);
  const int32_t depth = sync_->audio_queue_depth();
  // Asking for every queued sample is an underrun. The capture gets silence, the queue stays as it
  // was, and the state goes back to priming.
  const ZAVlib_audio_frame_v2_t out = capture(48000, 2, depth);
  EXPECT_TRUE(silent(out));
  EXPECT_EQ(frame_sync_impl::priming, sync_->audio_state());
  EXPECT_EQ(depth, sync_->audio_queue_depth());
  release(out);
}

TEST_F(frame_sync_audio, a_new_format_empties_the_queue_and_keeps_the_largest_request) {
  release(capture(48000, 2, 1600));
  source_frame f(48000, 2, 1920);
  feed(f);
  // Asking for 44100 Hz changes the output format, which empties the queue and goes back to
  // priming.
  release(capture(44100, 2, 100));
  EXPECT_EQ(frame_sync_impl::priming, sync_->audio_state());
  EXPECT_EQ(0, sync_->audio_queue_depth());
  feed(f);
  // A target of 3360 shows the largest request stayed at 1600 rather than dropping to 100.
  EXPECT_DOUBLE_EQ(3360.0, sync_->audio_target());
  // The source's format differs from the last asked 44100 Hz, so this capture is itself a format
  // change.
  const ZAVlib_audio_frame_v2_t out = capture(0, 0, 10);  // the source's 48000 Hz and 2 channels
  EXPECT_EQ(48000, out.sample_rate);
  EXPECT_EQ(2, out.channel_count);
  EXPECT_EQ(0, sync_->audio_queue_depth());  // that is a new format again
  release(out);
}

// The converted samples of the first source frame after priming, read back through captures.
TEST_F(frame_sync_audio, channels_are_mapped_to_the_count_asked_for) {
  struct row {
    const char* name;
    int32_t in, out;
  };
  const row rows[] = {{"mono to stereo", 1, 2}, {"mono to four", 1, 4}, {"stereo to mono", 2, 1},
                      {"three to two", 3, 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from a fresh synchroniser so that no queue or target carries over.
    sync_ = std::make_unique<frame_sync_impl>(receiver_.instance(), fake_receiver::ops());
    // The target becomes max(210, 360) = 360, so exactly 360 silent samples are primed.
    release(capture(48000, r.out, 100));
    source_frame f(48000, r.in, 480);
    // What the converter must see: the channels as they are, or the mono mix of the first two.
    std::vector<std::vector<float>> expected_in;
    for (int32_t c = 0; c < std::min(r.in, r.out); ++c) {
      std::vector<float> ch(f.channel(c), f.channel(c) + 480);
      if (r.out == 1)
        for (size_t i = 0; i < ch.size(); ++i) ch[i] = (f.channel(0)[i] + f.channel(1)[i]) * 0.707f;
      expected_in.push_back(ch);
    }
    feed(f);
    const int32_t converted = sync_->audio_queue_depth() - 360;  // after 360 of silence
    release(capture(48000, r.out, 360));
    // Taking one sample less than is queued avoids the underrun that taking everything would
    // cause.
    const ZAVlib_audio_frame_v2_t out = capture(48000, r.out, converted - 1);
    ASSERT_NE(nullptr, out.data);
    // A second resampler with the same channel count at a 1:1 rate should reproduce the
    // synchroniser's output bit for bit.
    resampler_t twin(uint32_t(expected_in.size()));
    twin.set_rates(48000.0f, 48000.0f);
    for (int32_t c = 0; c < r.out; ++c) {
      SCOPED_TRACE(c);
      // The eight spare zeros give the resampler room to write past the compared length. Output
      // channels with no input stay all zero.
      std::vector<float> want(size_t(converted) + 8, 0.0f);
      if (c < int32_t(expected_in.size())) {
        const float* in = expected_in[size_t(c)].data();
        float* o = want.data();
        twin.process(uint32_t(c), in, in + 480, o, want.data() + want.size());
      } else if (c == 1 && r.in == 1) {
        want = std::vector<float>(plane(out, 0), plane(out, 0) + converted - 1);
      }
      EXPECT_EQ(0, std::memcmp(want.data(), plane(out, c), size_t(converted - 1) * 4));
    }
    release(out);
  }
}

TEST_F(frame_sync_audio, metadata_travels_with_the_first_samples_of_its_frame) {
  release(capture(48000, 2, 100));
  source_frame f(48000, 2, 480, 0, "<tag/>");
  feed(f);
  // The silence ahead of the frame carries no metadata.
  const ZAVlib_audio_frame_v2_t silence = capture(48000, 2, 360);
  EXPECT_EQ(nullptr, silence.metadata);
  const ZAVlib_audio_frame_v2_t out = capture(48000, 2, 200);
  ASSERT_NE(nullptr, out.metadata);
  EXPECT_STREQ("<tag/>", out.metadata);
  EXPECT_NE(f.frame.metadata, out.metadata);  // a copy of the synchroniser's own
  release(silence);
  release(out);
}

TEST_F(frame_sync_audio, unreadable_source_frames_are_given_back_and_change_nothing) {
  release(capture(48000, 2, 100));
  source_frame f(48000, 2, 480);
  ZAVlib_audio_frame_v2_t no_data = f.frame, no_channels = f.frame, short_stride = f.frame;
  no_data.data = nullptr;
  no_channels.channel_count = 0;
  // A 4-byte stride is shorter than one 480-sample plane of 1920 bytes.
  short_stride.channel_stride = 4;
  for (ZAVlib_audio_frame_v2_t* bad : {&no_data, &no_channels, &short_stride}) sync_->on_audio(*bad);
  // Each bad frame is handed back, and the queue, count and state are left as they were.
  EXPECT_EQ(3u, receiver_.audio_returned());
  EXPECT_EQ(frame_sync_impl::priming, sync_->audio_state());
  EXPECT_EQ(0, sync_->audio_queue_depth());
}

TEST_F(frame_sync_audio, dropping_the_backlog_trims_the_queue_to_its_target) {
  release(capture(48000, 2, 1600));
  source_frame f(48000, 2, 1920);
  feed(f);
  feed(f);
  EXPECT_GT(sync_->audio_queue_depth(), 3360);
  zav::reference::framesync::frame_sync_drop_backlog(sync_.get());
  // The backlog drop trims the queue to exactly its target and returns the state to priming.
  EXPECT_EQ(3360, sync_->audio_queue_depth());
  EXPECT_EQ(frame_sync_impl::priming, sync_->audio_state());
}

TEST_F(frame_sync_audio, destroy_releases_the_queue) {
  release(capture(48000, 2, 1600));
  source_frame f(48000, 2, 1920, 0, "<kept/>");
  feed(f);
  sync_.reset();  // the sanitizer build reports any buffer or text left behind
  // The fed frame was returned when it was taken in, so the count is still 1: destroying does not
  // return it a second time.
  EXPECT_EQ(1u, receiver_.audio_returned());
}

TEST(frame_sync_audio_api, null_handles_give_the_defaults_and_nothing_else) {
  ZAVlib_audio_frame_v3_t v3{};
  // With a null handle, the v2 call fills in 48 kHz stereo, no samples, a synthesized timecode and
  // planar float. The requested 44100 Hz mono is ignored.
  ZAVlib_framesync_capture_audio_v2(nullptr, &v3, 44100, 1, 100);
  EXPECT_EQ(48000, v3.sample_rate);
  EXPECT_EQ(2, v3.channel_count);
  EXPECT_EQ(0, v3.sample_count);
  EXPECT_EQ(ZAVLIB_SYNTHESIZE_TIMECODE, v3.timecode);
  EXPECT_EQ(ZAVLIB_FOURCC('F', 'L', 'T', 'p'), v3.fourcc);
  EXPECT_EQ(nullptr, v3.data);
  ZAVlib_framesync_capture_audio_v2(nullptr, nullptr, 44100, 1, 100);
  ZAVlib_audio_frame_v2_t v2{};
  v2.sample_rate = 7;
  // The older call leaves the frame untouched, so the 7 set above survives.
  ZAVlib_framesync_capture_audio(nullptr, &v2, 44100, 1, 100);
  EXPECT_EQ(7, v2.sample_rate);
  ZAVlib_framesync_free_audio(nullptr, &v2);
  ZAVlib_framesync_free_audio_v2(nullptr, &v3);
  ZAVlib_framesync_free_audio_v2(nullptr, nullptr);
  EXPECT_EQ(0, ZAVlib_framesync_audio_queue_depth(nullptr));
}

}  // namespace
