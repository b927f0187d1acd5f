// The plug-in-backed receiver, driven as a plug-in drives it: frames are lent, filled and handed
// back through its callbacks; texts it sends arrive at the test plug-in's panel.
#include "recv/receiver_plugin.h"

#include <gtest/gtest.h>

#include <cstring>

#include "plugin_fixture.h"
#include "plugins/plugin_handler.h"
#include "recv/frame_handout.h"
#include "support/heap_in_use.h"
#include "wire/video_format.h"

namespace zav::test {
namespace {

using zav::reference::make_fourcc;
using zav::reference::recv::receiver_plugin;
using zav::reference::recv::receiver_settings;

// The upper-case H264 code the helpers use by default; captured frames of stream kind 0 come back
// with the lower-case code instead.
constexpr uint32_t h264 = make_fourcc("H264");

// Writes a 32-bit value in host byte order at any offset; memcpy avoids an unaligned store into
// the lent header.
void put32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// Reads back what put32 writes, also without needing alignment.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Each test starts with one receiver already opened on plug-in "A", which accepts every source.
// TearDown then checks that no lent video or audio buffer is left outstanding.
class plugin_receiver : public ::testing::Test {
 protected:
  // The list naming plug-in "A" and the detection environment are set before the handler is made.
  // panel() reaches the plug-in through the handler, so accept_all can only be set once the
  // handler exists, and open() comes last so the receiver sees it.
  void SetUp() override {
    home_.write_list(plugin_list_text(plugin_member("A", ZAV_TEST_PLUGIN_A)));
    plugins::plugin_detection::set_process_environment(home_.environment(false));
    settings_.monitor = std::make_unique<zav::common::receiver::monitor>();
    // Pass-through of H264, AAC and Opus keeps compressed frames in the plug-in's form. settings_
    // is handed over by address, and WithoutPassThroughTheChosenLayoutIsAskedFor changes the mask
    // after open().
    settings_.passthrough_mask = zav::reference::recv::passthrough_h264 |
                                 zav::reference::recv::passthrough_aac |
                                 zav::reference::recv::passthrough_opus;
    // The quality text a connect announces; AConnectAnnouncesTheReceiverInOrder expects it second
    // in the sequence.
    settings_.quality_text = "<zav_video quality=\"high\"/>";
    handler_ = std::make_unique<plugins::zav_plugin_handler>();
    panel().accept_all = true;
    open();
  }
  // The receiver goes first so the frames still queued in it are returned to their allocators
  // before the outstanding counts are checked; the detection environment is then restored for
  // later tests.
  void TearDown() override {
    receiver_.reset();
    handler_.reset();
    EXPECT_EQ(settings_.video_allocator.outstanding_count(), 0u);
    EXPECT_EQ(settings_.audio_allocator.outstanding_count(), 0u);
    plugins::plugin_detection::set_process_environment(std::nullopt);
  }

  // Destroys any earlier receiver before making a new one from the current settings_; with no
  // array, all three streams are enabled. The ASSERT ends only this helper, so callers continue
  // after a failed open.
  void open(const bool streams[3] = nullptr) {
    static const bool all[3] = {true, true, true};
    receiver_.reset();
    receiver_ = std::make_unique<receiver_plugin>("Cam", "x://cam", 0, nullptr, &settings_,
                                                  streams ? streams : all);
    ASSERT_FALSE(receiver_->failed());
  }
  // The test plug-in's control panel, found by plug-in name and key; it records the texts the
  // receiver sends and decides whether a source is accepted.
  test_plugin_control& panel() {
    return *static_cast<test_plugin_control*>(
        handler_->get_by_name("A", test_plugin_control_key));
  }

  // A compressed frame as a plug-in writes it: header in its form, then the payload.
  void play_compressed(bool key, uint32_t fourcc = h264, int32_t kind = 1, uint32_t payload = 16,
                       uint32_t claimed_payload = 16) {
    video_desc_t desc{};
    desc.set_defaults();
    desc.fourcc = fourcc;
    desc.stream_kind = kind;
    desc.data_size_in_bytes = payload;
    desc.metadata = hand_text();
    uint32_t fourcc_out = 0, stride = 1;
    void* data = nullptr;
    // The receiver lends a buffer whose header is already begun. The test expects its first word
    // to be 44 and its second the H264 code, whatever fourcc was asked for, and a stride of 0 for
    // compressed data.
    void* frame = receiver_->alloc_video(&desc, &fourcc_out, &stride, &data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(fourcc_out, fourcc);
    EXPECT_EQ(stride, 0u);
    auto* bytes = static_cast<uint8_t*>(data);
    EXPECT_EQ(get32(bytes), 44u);
    EXPECT_EQ(get32(bytes + 4), h264);
    // The key flag goes at offset 24 and the claimed payload size at 28; a claimed size above the
    // described payload (17 against 16) makes the receiver drop the frame.
    put32(bytes + 24, key ? 1 : 0);
    put32(bytes + 28, claimed_payload);
    put32(bytes + 32, 0);
    // Handing the frame back without discard queues it; the header is rewritten before capture, as
    // CompressedVideoArrivesWithItsHeaderRewrittenAndNumbered checks.
    receiver_->on_video(frame, false, &desc);
  }
  // An uncompressed 64×8 picture; with discard set it is handed back unused, so nothing is queued
  // or counted.
  void play_uncompressed(bool discard = false) {
    video_desc_t desc{};
    desc.set_defaults();
    desc.width = 64;
    desc.height = 8;
    desc.metadata = hand_text();
    uint32_t fourcc = 0, stride = 0;
    void* data = nullptr;
    void* frame = receiver_->alloc_video(&desc, &fourcc, &stride, &data);
    ASSERT_NE(data, nullptr);
    receiver_->on_video(frame, discard, &desc);
  }
  void play_audio(uint32_t fourcc, bool discard = false) {
    audio_desc_t desc{};
    desc.set_defaults();
    desc.fourcc = fourcc;
    desc.samples = 480;
    desc.data_size_in_bytes = 100;
    desc.metadata = hand_text();
    uint32_t fourcc_out = 0, stride = 0;
    void* data = nullptr;
    void* frame = receiver_->alloc_audio(&desc, &fourcc_out, &stride, &data);
    ASSERT_NE(data, nullptr);
    // For fourcc 0xFF the value 100, equal to the described data size, is written at offset 28 of
    // the lent buffer before it is handed back.
    if (fourcc == 0xFF) put32(static_cast<uint8_t*>(data) + 28, 100);
    receiver_->on_audio(frame, discard, &desc);
  }
  // The text is copied without its terminator; desc carries its length, so the receiver has to
  // terminate it itself.
  void play_text(const std::string& text) {
    metadata_desc_t desc{0, uint32_t(text.size()), 7};
    char* data = nullptr;
    void* frame = receiver_->alloc_metadata(&desc, &data);
    ASSERT_NE(data, nullptr);
    std::memcpy(data, text.data(), text.size());
    receiver_->on_metadata(frame, false, &desc);
  }
  ZAVlib_recv_queue_t queue() {
    ZAVlib_recv_queue_t q{};
    receiver_->get_queue(&q);
    return q;
  }
  // Only the dropped counts are returned; the totals are read and thrown away.
  ZAVlib_recv_performance_t dropped() {
    ZAVlib_recv_performance_t total{}, d{};
    receiver_->get_performance(&total, &d);
    return d;
  }
  // A text to hand over with the next frame, made as a plug-in makes it (new[]); none while
  // text_size_ is 0.
  const char* hand_text() {
    // Each text handed over is owned by the receiver from then on.
    // TextsHandedOverWithFramesEndWithTheirFrames checks through heap use that every one is freed,
    // and texts_handed_ counts them.
    if (text_size_ == 0) return nullptr;
    char* text = new char[text_size_];
    std::memset(text, 'x', text_size_ - 1);
    text[text_size_ - 1] = 0;
    ++texts_handed_;
    return text;
  }
  // Captures until no video frame is left, returning each buffer so TearDown's outstanding count
  // stays 0.
  void drain_video() {
    ZAVlib_video_frame_v2_t frame{};
    while (receiver_->capture_v3(&frame, nullptr, nullptr, 0) == ZAVLIB_FRAME_TYPE_VIDEO)
      zav::reference::recv::give_back_frame(settings_.video_allocator, frame);
  }

  plugin_home home_;
  receiver_settings settings_;
  std::unique_ptr<receiver_plugin> receiver_;
  std::unique_ptr<plugins::zav_plugin_handler> handler_;
  // 0 by default, so frames carry no text unless a test sets a size.
  size_t text_size_ = 0;
  int texts_handed_ = 0;
};

// A second receiver on the same settings; with accept_all cleared, no plug-in takes the source and
// it reports failed(), while the fixture's receiver stays as it is.
TEST_F(plugin_receiver, WithoutAnAcceptingPluginItFails) {
  panel().accept_all = false;
  const bool all[3] = {true, true, true};
  receiver_plugin refused("Nobody", "x://nobody", 0, nullptr, &settings_, all);
  EXPECT_TRUE(refused.failed());
}

TEST_F(plugin_receiver, CompressedVideoArrivesWithItsHeaderRewrittenAndNumbered) {
  // The connection event restarts the sequence numbers; the three frames use stream kind 0, which
  // comes back as the lower-case code.
  receiver_->on_connection_changed(true);
  for (int i = 0; i < 3; ++i) play_compressed(i == 0, h264, 0, 16);
  for (uint16_t expected = 0; expected < 3; ++expected) {
    ZAVlib_video_frame_v2_t frame{};
    ASSERT_EQ(receiver_->capture_v3(&frame, nullptr, nullptr, 0), ZAVLIB_FRAME_TYPE_VIDEO);
    EXPECT_EQ(frame.fourcc, make_fourcc("h264"));
    // For a 16-byte payload the captured size is 60.
    EXPECT_EQ(frame.stride_or_size, 60);
    uint16_t sequence;
    // The rewritten header holds a 16-bit sequence at offset 24, zero at 28, the key flag at 32 (1
    // only for the first frame) and the payload size at 36.
    std::memcpy(&sequence, frame.data + 24, 2);
    EXPECT_EQ(sequence, expected);
    EXPECT_EQ(get32(frame.data + 28), 0u);
    EXPECT_EQ(get32(frame.data + 32), expected == 0 ? 1u : 0u);
    EXPECT_EQ(get32(frame.data + 36), 16u);
    zav::reference::recv::give_back_frame(settings_.video_allocator, frame);
  }
  // A reconnect numbers from 0 again.
  receiver_->on_connection_changed(true);
  // The default stream kind 1 keeps the upper-case code.
  play_compressed(true);
  ZAVlib_video_frame_v2_t frame{};
  ASSERT_EQ(receiver_->capture_v3(&frame, nullptr, nullptr, 0), ZAVLIB_FRAME_TYPE_VIDEO);
  EXPECT_EQ(frame.fourcc, h264);
  EXPECT_EQ(get32(frame.data + 24), 0u);
  zav::reference::recv::give_back_frame(settings_.video_allocator, frame);
}

TEST_F(plugin_receiver, WithoutPassThroughTheChosenLayoutIsAskedFor) {
  // Cleared after open(), so pass-through is already off for this receiver's next frame.
  settings_.passthrough_mask = 0;
  video_desc_t desc{};
  desc.set_defaults();
  desc.fourcc = h264;
  desc.width = 100;
  desc.height = 10;
  char* text = new char[5];
  std::memcpy(text, "<m/>", 5);
  desc.metadata = text;
  uint32_t fourcc = 0, stride = 0;
  void* data = nullptr;
  // Without pass-through the receiver picks the layout itself: UYVY at 2 bytes a pixel gives 100 ×
  // 2 = 200 bytes per line before rounding.
  void* frame = receiver_->alloc_video(&desc, &fourcc, &stride, &data);
  EXPECT_EQ(fourcc, make_fourcc("UYVY"));
  EXPECT_EQ(stride, 224u);  // 200 bytes rounded up to 32
  ASSERT_NE(data, nullptr);
  receiver_->on_video(frame, false, &desc);
  ZAVlib_video_frame_v2_t captured{};
  ASSERT_EQ(receiver_->capture_v3(&captured, nullptr, nullptr, 0), ZAVLIB_FRAME_TYPE_VIDEO);
  // The text handed over is the frame's own, freed with it.
  EXPECT_EQ(captured.metadata, text);
  EXPECT_EQ(captured.field_mode, 1);
  zav::reference::recv::give_back_frame(settings_.video_allocator, captured);
}

TEST_F(plugin_receiver, QueuesStayBounded) {
  // Uncompressed: the sixth is dropped, the five older stay.
  for (int i = 0; i < 6; ++i) play_uncompressed();
  EXPECT_EQ(queue().video_frames, 5);
  EXPECT_EQ(dropped().video_frames, 1);
  drain_video();

  // Compressed: 61 queued and a non-key frame make 62; the next keyframe flushes them.
  for (int i = 0; i < 61; ++i) play_compressed(i == 0);
  play_compressed(false);
  EXPECT_EQ(queue().video_frames, 62);
  play_compressed(true);
  EXPECT_EQ(queue().video_frames, 1);
  // The 1 is the uncompressed frame dropped above; dropped counts accumulate across the test.
  EXPECT_EQ(dropped().video_frames, 1 + 62);
  drain_video();

  // Without keyframes the queue stops at 600 and waits for the next keyframe.
  for (int i = 0; i < 605; ++i) play_compressed(i == 0);
  // 605 frames with only the first a keyframe: 600 stay and the five past the bound are not
  // queued.
  EXPECT_EQ(queue().video_frames, 600);
  ZAVlib_video_frame_v2_t frame{};
  for (int i = 0; i < 599; ++i) {
    ASSERT_EQ(receiver_->capture_v3(&frame, nullptr, nullptr, 0), ZAVLIB_FRAME_TYPE_VIDEO);
    zav::reference::recv::give_back_frame(settings_.video_allocator, frame);
  }
  // After 599 captures one frame is left; this non-key frame is refused, so the count stays 1.
  play_compressed(false);  // still waiting for a keyframe
  EXPECT_EQ(queue().video_frames, 1);
  // A keyframe and then a non-key frame are both accepted: 1 + 2 = 3.
  play_compressed(true);
  play_compressed(false);
  EXPECT_EQ(queue().video_frames, 3);
  drain_video();

  // AAC and Opus: flushed once more than 60 wait; uncompressed audio stops at 5.
  for (int i = 0; i < 62; ++i) play_audio(i % 2 ? 0xFF : make_fourcc("Opus"));
  EXPECT_EQ(queue().audio_frames, 1);
  EXPECT_EQ(dropped().audio_frames, 61);

  // Texts: the 65th is dropped.
  for (int i = 0; i < 65; ++i) play_text("<t/>");
  EXPECT_EQ(queue().metadata_frames, 64);
  EXPECT_EQ(dropped().metadata_frames, 1);
}

TEST_F(plugin_receiver, TextsHandedOverWithFramesEndWithTheirFrames) {
  // 256 KiB each, so leaking even four texts would pass the 1 MiB limit checked at the end.
  text_size_ = 256 * 1024;
  // Heap use is measured after the fixture has opened, so only growth during the test counts.
  const uint64_t before = zav::test::heap_in_use();
  const uint32_t fltp = make_fourcc("FLTp");
  for (int round = 0; round < 5; ++round) {
    // Captured and freed by the application.
    play_uncompressed();
    play_audio(fltp);
    drain_video();
    ZAVlib_audio_frame_v3_t audio{};
    ASSERT_EQ(receiver_->capture_v3(nullptr, &audio, nullptr, 0), ZAVLIB_FRAME_TYPE_AUDIO);
    zav::reference::recv::give_back_frame(settings_.audio_allocator, audio);
    // Discarded by the plug-in.
    play_uncompressed(true);
    play_audio(fltp, true);
    // Past the bounds: the sixth uncompressed video and audio frames.
    for (int i = 0; i < 6; ++i) play_uncompressed();
    for (int i = 0; i < 6; ++i) play_audio(fltp);
    drain_video();
    ZAVlib_audio_frame_v2_t planar{};
    // capture_v2 delivers planar float; its data and metadata are copied into a v3 record so
    // give_back_frame can return both.
    while (receiver_->capture_v2(nullptr, &planar, nullptr, 0) == ZAVLIB_FRAME_TYPE_AUDIO) {
      ZAVlib_audio_frame_v3_t back{};
      back.data = reinterpret_cast<const uint8_t*>(planar.data);
      back.metadata = planar.metadata;
      zav::reference::recv::give_back_frame(settings_.audio_allocator, back);
    }
    // Compressed audio skipped by a planar-float capture.
    play_audio(make_fourcc("Opus"));
    // The Opus frame is skipped, so nothing is returned; its buffer and text still have to be
    // freed by the receiver.
    EXPECT_EQ(receiver_->capture_v2(nullptr, &planar, nullptr, 0), ZAVLIB_FRAME_TYPE_NONE);
  }
  // A compressed queue flushed by a keyframe, and frames still queued when the receiver goes.
  for (int i = 0; i < 62; ++i) play_compressed(i == 0);
  play_compressed(true);
  play_audio(make_fourcc("Opus"));
  // Destroying the receiver frees whatever is still queued, together with its texts.
  receiver_.reset();
  // Each round hands over 17 texts (two frames captured, two discarded, twelve past the bounds,
  // one Opus) and the end adds 64, making 149 in all.
  EXPECT_GE(texts_handed_, 120);
  const uint64_t after = zav::test::heap_in_use();
  EXPECT_LT(after > before ? after - before : 0, 1024u * 1024u)
      << texts_handed_ << " texts of 256 KiB handed over";
}

TEST_F(plugin_receiver, BadFramesAreCountedDropsAndLeakNothing) {
  // No buffer: a size past the frame limits, a picture without dimensions.
  video_desc_t huge{};
  huge.set_defaults();
  huge.fourcc = h264;
  huge.data_size_in_bytes = 0xFFFFFFF0u;
  video_desc_t empty{};
  empty.set_defaults();
  empty.width = 0;
  for (const video_desc_t* desc : {&huge, &empty}) {
    uint32_t fourcc = 0, stride = 0;
    // A non-null sentinel, so the check shows alloc_video wrote nullptr rather than leaving the
    // pointer untouched.
    void* data = reinterpret_cast<void*>(1);
    void* frame = receiver_->alloc_video(desc, &fourcc, &stride, &data);
    EXPECT_EQ(data, nullptr);
    receiver_->on_video(frame, false, desc);  // handed back as if filled
  }
  // A header that claims more payload than its buffer holds.
  play_compressed(true, h264, 1, 16, 17);
  // Discarded frames are neither queued nor counted.
  video_desc_t desc{};
  desc.set_defaults();
  uint32_t fourcc = 0, stride = 0;
  void* data = nullptr;
  // A default description handed back as discarded; the three drops counted below are the two
  // refused buffers and the over-claiming header.
  receiver_->on_video(receiver_->alloc_video(&desc, &fourcc, &stride, &data), true, &desc);
  EXPECT_EQ(queue().video_frames, 0);
  EXPECT_EQ(dropped().video_frames, 3);

  // A text whose description grows after lending, and one without its terminator.
  metadata_desc_t small{0, 4, 0};
  char* text = nullptr;
  // The lent buffer takes five bytes, one more than the described size, as the memcpy below relies
  // on.
  void* handle = receiver_->alloc_metadata(&small, &text);
  std::memcpy(text, "<abcd", 5);  // fills the terminator too
  metadata_desc_t grown{0, 4096, 0};
  // The captured text is cut to the lent size of 4 and terminated, as the expected "<abc" shows,
  // whatever the later description says.
  receiver_->on_metadata(handle, false, &grown);
  metadata_desc_t absurd{0, 0xFFFFFFFFu, 0};
  // A size of 0xFFFFFFFF gets no buffer and no handle.
  EXPECT_EQ(receiver_->alloc_metadata(&absurd, &text), nullptr);
  ZAVlib_metadata_frame_t captured{};
  ASSERT_EQ(receiver_->capture_v3(nullptr, nullptr, &captured, 0), ZAVLIB_FRAME_TYPE_METADATA);
  EXPECT_STREQ(captured.data, "<abc");
  // The captured text is a new[] array the caller frees.
  delete[] captured.data;
}

TEST_F(plugin_receiver, CaptureServesTheLongestQueueAndReportsStatusFirst) {
  // With all three pointers null and every queue empty, the call returns NONE.
  EXPECT_EQ(receiver_->capture_v3(nullptr, nullptr, nullptr, 0), ZAVLIB_FRAME_TYPE_NONE);
  for (int i = 0; i < 2; ++i) play_uncompressed();
  for (int i = 0; i < 3; ++i) play_audio(make_fourcc("FLTp"));
  ZAVlib_video_frame_v2_t video{};
  ZAVlib_audio_frame_v3_t audio{};
  // Two video frames against three audio frames: the longer audio queue is served.
  ASSERT_EQ(receiver_->capture_v3(&video, &audio, nullptr, 0), ZAVLIB_FRAME_TYPE_AUDIO);
  zav::reference::recv::give_back_frame(settings_.audio_allocator, audio);
  play_uncompressed();
  play_audio(make_fourcc("FLTp"));
  // After one capture and one more frame of each kind, both queues hold 3; on this tie video is
  // served.
  ASSERT_EQ(receiver_->capture_v3(&video, &audio, nullptr, 0), ZAVLIB_FRAME_TYPE_VIDEO);
  zav::reference::recv::give_back_frame(settings_.video_allocator, video);

  // Planar float only: compressed audio is dropped on the way.
  ZAVlib_audio_frame_v2_t planar{};
  // The remaining audio is released straight to the allocator, with the v2 frame's data moved into
  // a v3 record for that.
  while (receiver_->capture_v2(nullptr, &planar, nullptr, 0) == ZAVLIB_FRAME_TYPE_AUDIO) {
    ZAVlib_audio_frame_v3_t back{};
    back.data = reinterpret_cast<const uint8_t*>(planar.data);
    settings_.audio_allocator.release(&back);
  }
  play_audio(make_fourcc("Opus"));
  // capture_v2 takes only planar float, so the Opus frame is dropped and the audio queue ends
  // empty.
  EXPECT_EQ(receiver_->capture_v2(nullptr, &planar, nullptr, 0), ZAVLIB_FRAME_TYPE_NONE);
  EXPECT_EQ(queue().audio_frames, 0);

  // A status change comes first and once; the text that caused it follows.
  play_text(R"(<vlm_record_started filename="take1.mov"/>)");
  // The status change is reported first even though video is requested and two video frames are
  // still queued.
  EXPECT_EQ(receiver_->capture_v3(&video, nullptr, nullptr, 0), ZAVLIB_FRAME_TYPE_STATUS_CHANGE);
  ZAVlib_metadata_frame_t text{};
  ASSERT_EQ(receiver_->capture_v3(nullptr, nullptr, &text, 0), ZAVLIB_FRAME_TYPE_METADATA);
  EXPECT_STREQ(text.data, R"(<vlm_record_started filename="take1.mov"/>)");
  delete[] text.data;
  // The recording state and file name come from the parsed attributes; the name is a copy released
  // with free_string.
  EXPECT_TRUE(receiver_->recording_is_recording());
  char* filename = receiver_->recording_get_filename();
  EXPECT_STREQ(filename, "take1.mov");
  receiver_plugin::free_string(filename);
  // Frames still queued go back to their allocators with the object.
  for (int i = 0; i < 3; ++i) play_uncompressed();
}

TEST_F(plugin_receiver, RepliesSetCapabilityAndRecordingState) {
  // Each row gives a text from the sender and whether capturing it reports a status change first.
  struct row {
    const char* text;
    bool status;
  };
  const row rows[] = {
      {R"(<vlm_recording num_frames="10"/>)", false},
      {R"(<zav_capabilities web_control="http://cam/" vlm_record="TRUE"/>)", true},
      {R"(<vlm_record_error error="disk full"/>)", true},
      {R"(<vlm_recording num_frames="x12" start_timecode="5"/>)", false},
      {R"(<vlm_record_stopped)", false},  // does not parse: no change
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    play_text(r.text);
    ZAVlib_metadata_frame_t text{};
    EXPECT_EQ(receiver_->capture_v3(nullptr, nullptr, &text, 0),
              r.status ? ZAVLIB_FRAME_TYPE_STATUS_CHANGE : ZAVLIB_FRAME_TYPE_METADATA);
    if (r.status) {
      // After the status change the same text follows as a metadata frame.
      ASSERT_EQ(receiver_->capture_v3(nullptr, nullptr, &text, 0), ZAVLIB_FRAME_TYPE_METADATA);
    }
    EXPECT_STREQ(text.data, r.text);
    delete[] text.data;
  }
  ZAVlib_recv_recording_times_t times{};
  ASSERT_TRUE(receiver_->recording_get_times(&times));
  EXPECT_EQ(times.frame_count, 10);  // the value that was no number kept the old one
  EXPECT_EQ(times.start_timecode, 5);
  // No text set a last timecode, so it stays 0.
  EXPECT_EQ(times.last_timecode, 0);
  // The capabilities row named recording and a web control but not PTZ.
  EXPECT_FALSE(receiver_->ptz_is_supported());
  EXPECT_TRUE(receiver_->recording_is_supported());
  char* web = receiver_->get_web_control();
  EXPECT_STREQ(web, "http://cam/");
  receiver_plugin::free_string(web);
  char* error = receiver_->recording_get_error();
  EXPECT_STREQ(error, "disk full");
  receiver_plugin::free_string(error);
}

TEST_F(plugin_receiver, AConnectAnnouncesTheReceiverInOrder) {
  // Two identical tallies while disconnected; the connect sends only one.
  receiver_->set_tally(true, false);
  receiver_->set_tally(true, false);
  receiver_->add_connection_metadata("<zav_video quality=\"low\"/>");  // refused
  receiver_->add_connection_metadata("<meta a=\"1\"/>");
  EXPECT_TRUE(panel().texts().empty());  // nothing is sent while disconnected
  receiver_->on_connection_changed(true);
  // Version, quality, enabled streams, tally, then connection metadata; the quality is the one
  // from settings_, not the refused low request.
  EXPECT_EQ(panel().texts(),
            (std::vector<std::string>{
                R"(<zav_version text="3" video="7" audio="5"/>)", "<zav_video quality=\"high\"/>",
                R"(<zav_enabled_streams video="true" audio="true" text="true"/>)",
                R"(<zav_tally on_program="true" on_preview="false"/>)", "<meta a=\"1\"/>"}));
  EXPECT_TRUE(receiver_->is_connected());
  EXPECT_EQ(settings_.monitor->get_property("connection-state"), "connected");

  // While connected: one tally per change, unchanged streams send nothing, filtered texts stay.
  const size_t before = panel().texts().size();
  receiver_->set_tally(true, false);
  const bool same[3] = {true, true, true};
  EXPECT_FALSE(receiver_->set_enabled_streams(same, true, false));
  // The receiver's own zav_enabled_streams elements are filtered: the call returns true yet sends
  // nothing, as the unchanged size shows.
  EXPECT_TRUE(receiver_->send_metadata("<zav_enabled_streams video=\"false\"/>", 0, true));
  EXPECT_EQ(panel().texts().size(), before);
  EXPECT_TRUE(receiver_->send_metadata("<ptz/>", 0, true));
  EXPECT_EQ(panel().texts().back(), "<ptz/>");

  receiver_->on_connection_changed(false);
  // While disconnected the send is refused and returns false.
  EXPECT_FALSE(receiver_->send_metadata("<ptz/>", 0, false));
  EXPECT_EQ(settings_.monitor->get_property("connection-state"), "disconnected");
}

TEST_F(plugin_receiver, AudioOnlyAsksForNoVideo) {
  // The receiver is reopened after audio_only is set; the streams passed still enable video, yet
  // the announcement asks for none.
  settings_.audio_only = true;
  const bool all[3] = {true, true, true};
  open(all);
  receiver_->on_connection_changed(true);
  const std::vector<std::string> texts = panel().texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      R"(<zav_enabled_streams video="false" audio="true" text="true"/>)"),
            texts.end());
}

}  // namespace
}  // namespace zav::test
