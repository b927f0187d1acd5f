// The audio/video aligner with a stand-in receiver: timestamp smoothing, the span of samples
// that covers a video frame, asked counts near and far from it, audio that starts too late,
// waiting for audio that is on its way, and a quiet receiver discarding the buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framesync/avsync.h"
#include "support/eventually.h"

namespace {

using namespace zav::reference::framesync;

constexpr uint32_t fltp = ZAVLIB_FOURCC('F', 'L', 'T', 'p');

// Hands the aligner's thread the audio frames a test queues. While nothing is queued it answers
// with a compressed frame, which the aligner ignores, so that the buffer survives; once quiet it
// answers "nothing", as a receiver whose source went silent.
class audio_source {
 public:
  ZAVlib_recv_instance_t instance() { return reinterpret_cast<ZAVlib_recv_instance_t>(this); }
  static avsync_receiver_ops ops() { return {&capture, &free_audio}; }

  // Queues `samples` samples per channel whose value in channel c at sample i is c + i / 1e4.
  void send(int32_t rate, int32_t channels, int32_t samples, int64_t timestamp,
            const char* metadata = nullptr) {
    std::lock_guard<std::mutex> lock(lock_);
    auto data = std::make_unique<std::vector<float>>(size_t(channels) * size_t(samples));
    for (int32_t c = 0; c < channels; ++c)
      for (int32_t i = 0; i < samples; ++i)
        (*data)[size_t(c) * size_t(samples) + size_t(i)] = float(c) + float(sent_ + i) / 1e4f;
    sent_ += samples;
    pending_.push_back({{rate, channels, samples, timestamp, fltp,
                         reinterpret_cast<const uint8_t*>(data->data()), 4 * samples, metadata,
                         timestamp},
                        std::move(data)});
    arrived_.notify_all();
  }
  void go_quiet() {
    std::lock_guard<std::mutex> lock(lock_);
    quiet_ = true;
    arrived_.notify_all();
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(lock_);
    return pending_.size();
  }

 private:
  struct queued {
    ZAVlib_audio_frame_v3_t frame;
    std::unique_ptr<std::vector<float>> data;
  };

  static ZAVlib_frame_type_t capture(ZAVlib_recv_instance_t instance, ZAVlib_video_frame_v2_t*,
                                     ZAVlib_audio_frame_v3_t* audio, ZAVlib_metadata_frame_t*,
                                     uint32_t) {
    auto* self = reinterpret_cast<audio_source*>(instance);
    std::unique_lock<std::mutex> lock(self->lock_);
    self->arrived_.wait_for(lock, std::chrono::milliseconds(5),
                            [&] { return !self->pending_.empty(); });
    if (!self->pending_.empty()) {
      *audio = self->pending_.front().frame;
      self->out_.push_back(std::move(self->pending_.front().data));
      self->pending_.pop_front();
      return ZAVLIB_FRAME_TYPE_AUDIO;
    }
    if (self->quiet_) return ZAVLIB_FRAME_TYPE_NONE;
    audio->fourcc = ZAVLIB_FOURCC('O', 'p', 'u', 's');
    return ZAVLIB_FRAME_TYPE_AUDIO;
  }
  static void free_audio(ZAVlib_recv_instance_t instance, const ZAVlib_audio_frame_v3_t* frame) {
    auto* self = reinterpret_cast<audio_source*>(instance);
    std::lock_guard<std::mutex> lock(self->lock_);
    for (auto it = self->out_.begin(); it != self->out_.end(); ++it) {
      if (reinterpret_cast<const uint8_t*>((*it)->data()) != frame->data) continue;
      self->out_.erase(it);
      return;
    }
  }

  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<queued> pending_;
  std::vector<std::unique_ptr<std::vector<float>>> out_;
  int64_t sent_ = 0;
  bool quiet_ = false;
};

ZAVlib_video_frame_v2_t video_at(int64_t timestamp) {
  ZAVlib_video_frame_v2_t v{};
  v.rate_numerator = 30000;
  v.rate_denominator = 1001;
  v.field_mode = ZAVLIB_FRAME_FORMAT_PROGRESSIVE;
  v.timestamp = timestamp;
  return v;
}

class avsync : public ::testing::Test {
 protected:
  // Sends frames of 1920 samples at 48 kHz, stereo, from t on, and waits until they are buffered.
  void send_frames(int count, int64_t t) {
    const int64_t before = aligner_->buffered();
    for (int i = 0; i < count; ++i) source_.send(48000, 2, 1920, t + i * 400'000);
    ASSERT_TRUE(zav::test::eventually([&] { return aligner_->buffered() == before + 1920 * count; }));
  }
  int32_t sync(int64_t video_time, ZAVlib_audio_frame_v3_t& out, int32_t asked = 0) {
    out = {};
    out.sample_count = asked;
    const ZAVlib_video_frame_v2_t v = video_at(video_time);
    return zav_avsync_sync(aligner_.get(), &v, &out);
  }
  void release(const ZAVlib_audio_frame_v3_t& out) { zav_avsync_free_audio(aligner_.get(), &out); }

  static constexpr int64_t t0 = 50'000'000'000;
  audio_source source_;
  std::unique_ptr<ZAVlib_avsync_impl> aligner_ =
      std::make_unique<ZAVlib_avsync_impl>(source_.instance(), audio_source::ops());
};

TEST(avsync_api, null_arguments_are_refused) {
  EXPECT_EQ(nullptr, zav_avsync_create(nullptr));
  ZAVlib_audio_frame_v3_t out{};
  const ZAVlib_video_frame_v2_t v = video_at(0);
  EXPECT_EQ(avsync_bad_arguments, zav_avsync_sync(nullptr, &v, &out));
  audio_source source;
  ZAVlib_avsync_impl aligner(source.instance(), audio_source::ops());
  EXPECT_EQ(avsync_bad_arguments, zav_avsync_sync(&aligner, &v, nullptr));
  zav_avsync_free_audio(nullptr, &out);
  zav_avsync_free_audio(&aligner, nullptr);
  zav_avsync_destroy(nullptr);
}

TEST_F(avsync, before_any_audio_there_is_no_format) {
  ZAVlib_audio_frame_v3_t out;
  EXPECT_EQ(avsync_no_format, sync(t0, out));
  out = {};
  EXPECT_EQ(avsync_no_format, zav_avsync_sync(aligner_.get(), nullptr, &out));
  EXPECT_EQ(nullptr, out.data);
}

TEST_F(avsync, a_video_frame_gets_the_samples_of_its_span) {
  send_frames(3, t0);
  ZAVlib_audio_frame_v3_t out;
  // 30000/1001 lasts 333,667 units: 1601.6 samples at 48 kHz, so 1602.
  ASSERT_EQ(avsync_delivered, sync(t0, out));
  EXPECT_EQ(1602, out.sample_count);
  EXPECT_EQ(2, out.channel_count);
  EXPECT_EQ(48000, out.sample_rate);
  EXPECT_EQ(4 * 1602, out.stride_or_size);
  EXPECT_EQ(t0, out.timestamp);
  const float* samples = reinterpret_cast<const float*>(out.data);
  EXPECT_FLOAT_EQ(0.0f, samples[0]);
  EXPECT_FLOAT_EQ(1.0f + 1601 / 1e4f, samples[1602 + 1601]);
  release(out);

  // Asking for 1600 on the next frame is within 2 ms of its span: exactly 1600.
  ASSERT_EQ(avsync_delivered, sync(t0 + 333'667, out, 1600));
  EXPECT_EQ(1600, out.sample_count);
  EXPECT_FLOAT_EQ(1602 / 1e4f, reinterpret_cast<const float*>(out.data)[0]);
  release(out);
  // Asking for 1000 is not: the whole span comes, and the result says so.
  ASSERT_EQ(avsync_delivered_whole_span, sync(t0 + 2 * 333'667, out, 1000));
  EXPECT_NEAR(1602, out.sample_count, 1);
  release(out);
}

TEST_F(avsync, timestamps_near_the_prediction_are_smoothed_and_far_ones_taken) {
  source_.send(48000, 1, 480, t0);
  source_.send(48000, 1, 480, t0 + 100'000 + 1024);  // 1024 late: one unit moved
  source_.send(48000, 1, 480, t0 + 900'000);         // a jump: taken as it is
  ASSERT_TRUE(zav::test::eventually([&] { return aligner_->buffered() == 1440; }));
  for (int64_t expected : {t0, t0 + 100'001, t0 + 900'000}) {
    ZAVlib_audio_frame_v3_t out{};
    out.sample_count = 480;
    ASSERT_EQ(avsync_delivered, zav_avsync_sync(aligner_.get(), nullptr, &out));
    EXPECT_EQ(expected, out.timestamp);
    release(out);
  }
}

TEST_F(avsync, audio_that_starts_after_the_video_time_is_refused_at_once) {
  send_frames(1, t0);
  ZAVlib_audio_frame_v3_t out;
  EXPECT_EQ(avsync_no_audio, sync(t0 - 30'000, out));  // audio begins 3 ms later
  EXPECT_EQ(nullptr, out.data);
  EXPECT_EQ(2, out.channel_count);
}

TEST_F(avsync, a_rate_other_than_the_buffered_one_is_refused) {
  send_frames(1, t0);
  ZAVlib_audio_frame_v3_t out{};
  out.sample_rate = 44100;
  const ZAVlib_video_frame_v2_t v = video_at(t0);
  EXPECT_EQ(avsync_wrong_rate, zav_avsync_sync(aligner_.get(), &v, &out));
  out = {};
  out.sample_rate = 44100;
  EXPECT_EQ(avsync_wrong_rate, zav_avsync_sync(aligner_.get(), nullptr, &out));
}

TEST_F(avsync, sync_waits_for_samples_on_their_way_and_gives_up_after_four_frames) {
  source_.send(48000, 2, 960, t0);
  ASSERT_TRUE(zav::test::eventually([&] { return aligner_->buffered() == 960; }));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    source_.send(48000, 2, 960, t0 + 200'000);
  });
  ZAVlib_audio_frame_v3_t out;
  EXPECT_EQ(avsync_delivered, sync(t0, out));
  late.join();
  EXPECT_EQ(1602, out.sample_count);
  release(out);
  // 318 samples left, the next frame needs 1602 and nothing more comes.
  EXPECT_EQ(avsync_no_audio, sync(t0 + 333'667, out));
}

TEST_F(avsync, a_quiet_receiver_discards_the_buffer) {
  send_frames(1, t0);
  source_.go_quiet();
  ASSERT_TRUE(zav::test::eventually([&] { return aligner_->buffered() == 0; }));
  ZAVlib_audio_frame_v3_t out;
  EXPECT_EQ(avsync_no_format, sync(t0, out));
}

TEST_F(avsync, metadata_comes_once_with_the_first_samples_of_its_frame) {
  source_.send(48000, 2, 1920, t0, "<m/>");
  ASSERT_TRUE(zav::test::eventually([&] { return aligner_->buffered() == 1920; }));
  ZAVlib_audio_frame_v3_t first{}, second{};
  first.sample_count = 100;
  second.sample_count = 100;
  ASSERT_EQ(avsync_delivered, zav_avsync_sync(aligner_.get(), nullptr, &first));
  ASSERT_EQ(avsync_delivered, zav_avsync_sync(aligner_.get(), nullptr, &second));
  ASSERT_NE(nullptr, first.metadata);
  EXPECT_STREQ("<m/>", first.metadata);
  EXPECT_EQ(nullptr, second.metadata);
  EXPECT_EQ(t0 + 20'833, second.timestamp);  // 100 samples later, rounded
  release(first);
  release(second);
}

}  // namespace
