// The input stage with its two threads: queue bounds and drop rules, keyframe requests, capture
// order, status changes, aborts and shutdown.
#include "recv/input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recv_test_messages.h"
#include "support/eventually.h"

namespace {

using namespace zav::reference;
using namespace zav::reference::recv;
using zav::test::video_fields;

using zav::reference::make_fourcc;

// A receiver stand-in. The stage's threads can be held: the audio thread inside has_delegate
// (it asks for every metadata packet), the video thread inside its frame allocation.
class fake_owner : public input_owner {
 public:
  // Declared first: the settings' allocator gives its buffers back to it when it goes.
  Processing::ZAV::Plugins::Lib::memory::block_pool pool;
  receiver_settings settings_record;
  std::vector<std::string> sent;
  std::mutex mutex;
  std::condition_variable released;
  bool hold_audio = false;
  bool hold_video = false;
  std::atomic<int> audio_held{0}, video_held{0};
  std::thread::id test_thread = std::this_thread::get_id();

  fake_owner() {
    settings_record.video_passthrough_class = 6;  // compressed video passes through
    settings_record.passthrough_mask = 0xFF;
    settings_record.video_allocator.set_callbacks(this, &held_alloc, &pooled_free);
  }
  receiver_settings& settings() override { return settings_record; }
  bool has_delegate() override {
    if (std::this_thread::get_id() != test_thread) wait_while(hold_audio, audio_held);
    return false;
  }
  bool send_to_sender(const char* text) override {
    std::lock_guard guard(mutex);
    sent.push_back(text);
    return true;
  }
  void deliver_to_delegate(ZAVlib_metadata_frame_t& frame) override { delete[] frame.data; }

  void hold(bool& which, bool on) {
    {
      std::lock_guard guard(mutex);
      which = on;
    }
    released.notify_all();
  }
  size_t sent_count() {
    std::lock_guard guard(mutex);
    return sent.size();
  }

 private:
  void wait_while(bool& flag, std::atomic<int>& counter) {
    std::unique_lock guard(mutex);
    if (!flag) return;
    ++counter;
    released.wait(guard, [&] { return !flag; });
  }
  static bool held_alloc(void* user, ZAVlib_video_frame_v2_t* f) {
    auto* self = static_cast<fake_owner*>(user);
    self->wait_while(self->hold_video, self->video_held);
    return video_frame_allocator::default_alloc(&self->pool, f);
  }
  static bool pooled_free(void* user, ZAVlib_video_frame_v2_t* f) {
    return video_frame_allocator::default_free(&static_cast<fake_owner*>(user)->pool, f);
  }
};

wire_message_ref video_packet(uint32_t code, uint16_t sequence, bool keyframe) {
  video_fields f;
  f.fourcc = code;
  return zav::test::video_message(7, f, zav::test::long_gop_payload(code, sequence, keyframe, 16));
}

wire_message_ref metadata_packet(const std::string& text) {
  std::vector<uint8_t> payload(text.begin(), text.end());
  payload.push_back(0);
  std::vector<uint8_t> timecode(8, 0);
  timecode[0] = 42;
  return zav::test::received_message(message_type_metadata, 3, timecode, payload);
}

wire_message_ref audio_packet() {
  zav::test::audio_fields f;
  f.fourcc = 0xFF;
  return zav::test::audio_message(5, f, zav::test::long_gop_payload(0xFF, 0, true, 16));
}

struct stage {
  fake_owner owner;
  std::unique_ptr<input> in;
  explicit stage(input::options o = {}) { in = std::make_unique<input>(owner, o); }
  ~stage() {
    owner.hold(owner.hold_audio, false);
    owner.hold(owner.hold_video, false);
    in.reset();
  }
  ZAVlib_recv_performance_t totals() {
    ZAVlib_recv_performance_t t{}, d{};
    in->get_performance(&t, &d);
    return t;
  }
  ZAVlib_recv_performance_t drops() {
    ZAVlib_recv_performance_t t{}, d{};
    in->get_performance(&t, &d);
    return d;
  }
  void free(ZAVlib_video_frame_v2_t& f) {
    delete[] f.metadata;
    owner.settings_record.video_allocator.release(&f);
  }
};

TEST(input_stage, first_capture_reports_a_status_change_then_times_out) {
  stage s;
  ZAVlib_video_frame_v2_t v{};
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_STATUS_CHANGE, s.in->capture(&v, nullptr, nullptr, 0, false));
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_NONE, s.in->capture(&v, nullptr, nullptr, 0, false));
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_NONE, s.in->capture(&v, nullptr, nullptr, 20, false));
}

TEST(input_stage, a_66th_audio_packet_pushes_out_the_oldest) {
  stage s;
  s.owner.hold(s.owner.hold_audio, true);
  // The audio thread takes this metadata packet and is held while it reads it.
  s.in->push_message(metadata_packet("<a/>").get());
  ASSERT_TRUE(zav::test::eventually([&] { return s.owner.audio_held.load() == 1; }));
  for (int i = 0; i < 65; ++i) EXPECT_TRUE(s.in->push_message(audio_packet().get()));
  EXPECT_EQ(0, s.drops().audio_frames);
  EXPECT_TRUE(s.in->push_message(audio_packet().get()));
  EXPECT_EQ(1, s.drops().audio_frames);
  EXPECT_EQ(66, s.totals().audio_frames);
  // Metadata: the 66th waiting packet pushes out the oldest too.
  for (int i = 0; i < 65; ++i) s.in->push_message(metadata_packet("<b/>").get());
  EXPECT_EQ(0, s.drops().metadata_frames);
  s.in->push_message(metadata_packet("<b/>").get());
  EXPECT_EQ(1, s.drops().metadata_frames);
}

TEST(input_stage, few_but_huge_metadata_texts_are_bounded_in_bytes_as_well) {
  stage s;
  s.owner.hold(s.owner.hold_audio, true);
  s.in->push_message(metadata_packet("<a/>").get());
  ASSERT_TRUE(zav::test::eventually([&] { return s.owner.audio_held.load() == 1; }));
  // 4 MiB texts: far fewer than the 65 the count allows fit the byte budget.
  const std::string big = "<big>" + std::string(size_t{4} << 20, 'x') + "</big>";
  for (int i = 0; i < 20; ++i) s.in->push_message(metadata_packet(big).get());
  const int64_t dropped_waiting = s.drops().metadata_frames;
  EXPECT_GE(dropped_waiting, 10);
  // Delivered as frames that nobody captures: the frame queue keeps to its budget too.
  s.owner.hold(s.owner.hold_audio, false);
  for (int i = 0; i < 20; ++i) s.in->push_message(metadata_packet(big).get());
  // Every one of the 41 texts is either dropped or queued once the stage has taken them all.
  ASSERT_TRUE(zav::test::eventually([&] {
    ZAVlib_recv_queue_t q{};
    s.in->get_queue(&q);
    return s.drops().metadata_frames + q.metadata_frames == 41;
  }));
  EXPECT_GT(s.drops().metadata_frames, dropped_waiting);
  ZAVlib_recv_queue_t q{};
  s.in->get_queue(&q);
  EXPECT_LE(q.metadata_frames, 10);
  // What is kept is whole and can be captured.
  ZAVlib_metadata_frame_t m{};
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_STATUS_CHANGE, s.in->capture(nullptr, nullptr, &m, 0, false));
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_METADATA, s.in->capture(nullptr, nullptr, &m, 1000, false));
  EXPECT_EQ(big, m.data);
  delete[] m.data;
}

TEST(input_stage, video_packets_beyond_ten_are_dropped_and_long_gop_asks_for_one_keyframe) {
  stage s;
  s.owner.hold(s.owner.hold_video, true);
  ASSERT_TRUE(s.in->push_message(video_packet(make_fourcc("KSQ2"), 0, true).get()));
  ASSERT_TRUE(zav::test::eventually([&] { return s.owner.video_held.load() == 1; }));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(s.in->push_message(video_packet(make_fourcc("KSQ2"), 0, true).get()));
  EXPECT_FALSE(s.in->push_message(video_packet(make_fourcc("KSQ2"), 0, true).get()));
  EXPECT_EQ(1, s.drops().video_frames);
  EXPECT_EQ(0u, s.owner.sent_count());  // Kestrel frames stand alone: no request

  // H.264: the first drop asks once; later non-keyframes are dropped without asking again.
  EXPECT_FALSE(s.in->push_message(video_packet(make_fourcc("H264"), 1, false).get()));
  EXPECT_EQ(1u, s.owner.sent_count());
  EXPECT_EQ(keyframe_request_text, s.owner.sent[0]);
  EXPECT_FALSE(s.in->push_message(video_packet(make_fourcc("H264"), 2, false).get()));
  EXPECT_EQ(1u, s.owner.sent_count());
  // A lower-case code is not long-GOP at packet level.
  EXPECT_FALSE(s.in->push_message(video_packet(make_fourcc("h264"), 3, false).get()));
  EXPECT_EQ(1u, s.owner.sent_count());

  s.owner.hold(s.owner.hold_video, false);
  ZAVlib_recv_queue_t q{};
  ASSERT_TRUE(zav::test::eventually([&] {
    s.in->get_queue(&q);
    return q.video_frames == 10;
  }));
  // Still waiting for a keyframe: a non-keyframe that finds room is refused, a keyframe taken.
  ZAVlib_video_frame_v2_t v{};
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_STATUS_CHANGE, s.in->capture(&v, nullptr, nullptr, 0, false));
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_VIDEO, s.in->capture(&v, nullptr, nullptr, 0, false));
  s.free(v);
  EXPECT_FALSE(s.in->push_message(video_packet(make_fourcc("H264"), 4, false).get()));
  EXPECT_TRUE(s.in->push_message(video_packet(make_fourcc("H264"), 5, true).get()));
}

TEST(input_stage, capture_serves_the_fullest_requested_queue) {
  stage s;
  ZAVlib_video_frame_v2_t v{};
  ZAVlib_audio_frame_v3_t a{};
  ZAVlib_metadata_frame_t m{};
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_STATUS_CHANGE, s.in->capture(&v, &a, &m, 0, false));
  // Four video frames (passed through) and metadata frames queued directly.
  for (int i = 0; i < 4; ++i) s.in->push_message(video_packet(make_fourcc("KSQ2"), 0, true).get());
  ZAVlib_recv_queue_t q{};
  ASSERT_TRUE(zav::test::eventually([&] {
    s.in->get_queue(&q);
    return q.video_frames == 4;
  }));
  for (int i = 0; i < 5; ++i) s.in->push_metadata_frame({2, 0, new char[2]{'x', 0}});
  // 4 video, 5 metadata: metadata first; then 4 and 4: video first.
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_METADATA, s.in->capture(&v, &a, &m, 0, false));
  delete[] m.data;
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_VIDEO, s.in->capture(&v, &a, &m, 0, false));
  s.free(v);
  // Only metadata asked for: the video frames stay.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(ZAVLIB_FRAME_TYPE_METADATA, s.in->capture(nullptr, nullptr, &m, 0, false));
    delete[] m.data;
  }
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_NONE, s.in->capture(nullptr, nullptr, &m, 10, false));
  s.in->get_queue(&q);
  EXPECT_EQ(3, q.video_frames);
  EXPECT_EQ(0, q.metadata_frames);
}

TEST(input_stage, sender_elements_set_the_status_and_application_text_is_delivered) {
  stage s;
  ZAVlib_metadata_frame_t m{};
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_STATUS_CHANGE, s.in->capture(nullptr, nullptr, &m, 0, false));
  // A capture that wants nothing waits for status changes alone.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.in->push_message(metadata_packet("<zav_capabilities vlm_ptz=\"TRUE\"/>").get());
  });
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_STATUS_CHANGE,
            s.in->capture(nullptr, nullptr, nullptr, 0xFFFFFFFFu, false));
  sender.join();
  EXPECT_TRUE(s.in->sender_state().ptz_supported());
  EXPECT_FALSE(s.in->sender_state().recording_supported());
  // Capabilities reach the application too; the version element and routing do not.
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_METADATA, s.in->capture(nullptr, nullptr, &m, 1000, false));
  EXPECT_STREQ("<zav_capabilities vlm_ptz=\"TRUE\"/>", m.data);
  EXPECT_EQ(42, m.timecode);
  delete[] m.data;
  s.in->push_message(metadata_packet("<zav_version text=\"4\"/>").get());
  s.in->push_message(metadata_packet("<zav_identify name=\"x\"/>").get());
  s.in->push_message(metadata_packet("<zav_tally_echo on_program=\"true\"/>").get());
  s.in->push_message(metadata_packet("<app/>").get());
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_METADATA, s.in->capture(nullptr, nullptr, &m, 1000, false));
  EXPECT_STREQ("<zav_tally_echo on_program=\"true\"/>", m.data);
  delete[] m.data;
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_METADATA, s.in->capture(nullptr, nullptr, &m, 1000, false));
  EXPECT_STREQ("<app/>", m.data);
  delete[] m.data;
  EXPECT_EQ(4, s.in->sender_state().announced_version());
}

TEST(input_stage, abort_ends_an_unlimited_capture_and_shutdown_is_prompt) {
  stage s;
  ZAVlib_video_frame_v2_t v{};
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_STATUS_CHANGE, s.in->capture(&v, nullptr, nullptr, 0, false));
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.in->abort_capture();
  });
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_NONE, s.in->capture(&v, nullptr, nullptr, 0xFFFFFFFFu, false));
  aborter.join();
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_NONE, s.in->capture(&v, nullptr, nullptr, 10, false));
  // Both threads are waiting now; destruction wakes and joins them.
  s.in.reset();
}

TEST(input_stage, older_audio_records_skip_compressed_packets) {
  fake_owner owner;
  owner.settings_record.audio_passthrough_class = 3;
  owner.settings_record.passthrough_mask = 0x23;
  input in(owner, {});
  ZAVlib_audio_frame_v2_t a2{};
  ZAVlib_metadata_frame_t m{};
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_STATUS_CHANGE, in.capture_v2(nullptr, &a2, &m, 0));
  in.push_message(audio_packet().get());
  ZAVlib_recv_queue_t q{};
  ASSERT_TRUE(zav::test::eventually([&] {
    in.get_queue(&q);
    return q.audio_frames == 1;
  }));
  in.push_metadata_frame({2, 0, new char[2]{'y', 0}});
  // The AAC frame is released on the way; the metadata frame comes out of the same call.
  EXPECT_EQ(ZAVLIB_FRAME_TYPE_METADATA, in.capture_v2(nullptr, &a2, &m, 100));
  delete[] m.data;
  EXPECT_EQ(0u, owner.settings_record.audio_allocator.outstanding_count());
  ZAVlib_audio_frame_v3_t a3{};
  in.push_message(audio_packet().get());
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_AUDIO, in.capture(nullptr, &a3, nullptr, 1000, false));
  EXPECT_EQ(0xFFu, a3.fourcc);
  delete[] a3.metadata;
  owner.settings_record.audio_allocator.release(&a3);
}

TEST(blend_filter, one_two_one_rows_on_bytes_and_on_16_bit_planes) {
  std::vector<uint8_t> scratch;
  // A single row stays as it is (only the field mode changes).
  std::vector<uint8_t> one = {10, 20, 30, 40};
  ZAVlib_video_frame_v2_t f{};
  f.width = 2;
  f.height = 1;
  f.fourcc = make_fourcc("UYVY");
  f.stride_or_size = 4;
  f.data = one.data();
  ASSERT_TRUE(blend_frame_121(f, scratch));
  EXPECT_EQ((std::vector<uint8_t>{10, 20, 30, 40}), one);

  std::vector<uint8_t> rows = {0, 4, 8, 255, 0, 1};  // three rows of two bytes
  blend_rows_121(rows.data(), 2, 2, 3, scratch.data());
  EXPECT_EQ((std::vector<uint8_t>{(0 + 0 + 8) / 4, (4 + 8 + 255) / 4, (0 + 16 + 0) / 4,
                                  (4 + 510 + 1) / 4, (8 + 0 + 0) / 4, (255 + 2 + 1) / 4}),
            rows);

  // P216: 16-bit samples on both planes, the chroma plane included.
  const int w = 2, h = 3, stride = 4;
  std::vector<uint16_t> p216(size_t(stride / 2) * h * 2);
  for (size_t i = 0; i < p216.size(); ++i) p216[i] = uint16_t((i / 2) % 3 == 1 ? 0xFFFF : 0x0100);
  ZAVlib_video_frame_v2_t p{};
  p.width = w;
  p.height = h;
  p.fourcc = make_fourcc("P216");
  p.stride_or_size = stride;
  p.data = reinterpret_cast<uint8_t*>(p216.data());
  ASSERT_TRUE(blend_frame_121(p, scratch));
  const uint16_t middle = uint16_t((0x0100 + 2 * 0xFFFF + 0x0100) / 4);
  const uint16_t edge = uint16_t((3 * 0x0100 + 0xFFFF) / 4);
  for (int plane = 0; plane < 2; ++plane) {
    SCOPED_TRACE(plane);
    const uint16_t* b = p216.data() + plane * (stride / 2) * h;
    EXPECT_EQ(edge, b[0]);
    EXPECT_EQ(middle, b[2]);
    EXPECT_EQ(edge, b[5]);
  }
}

}  // namespace
