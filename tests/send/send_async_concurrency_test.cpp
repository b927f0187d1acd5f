// Asynchronous video through a send handle: the order against synchronous frames, flushes,
// rejected frames, the completion of each frame's picture and destruction with a frame in the
// works. The pictures whose completion frees them are heap blocks of their exact size, so that
// AddressSanitizer sees any read of a picture after its completion.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/frame_messages.h"
#include "video_receiver_fixture.h"

namespace {

using zav::reference::make_fourcc;
using zav::reference::video_type_header;
using zav::test::receiver_peer;
using zav::test::uyvy_frame;

ZAVlib_send_instance_t instance_of(zavlib_send_context* h) {
  return reinterpret_cast<ZAVlib_send_instance_t>(h);
}

// What the completion saw, one entry per call.
struct completion_log {
  struct call {
    const ZAVlib_video_frame_v2_t* record;
    const uint8_t* data;
    int64_t timecode;
    std::thread::id thread;
    std::string thread_name;
  };
  std::mutex mutex;
  std::vector<call> calls;
  // Frees each picture handed back (allocated with new[]).
  bool free_pictures = false;

  static void on_done(void* opaque, const ZAVlib_video_frame_v2_t* frame) {
    auto* log = static_cast<completion_log*>(opaque);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(log->mutex);
    log->calls.push_back(
        {frame, frame->data, frame->timecode, std::this_thread::get_id(), name});
    if (log->free_pictures) delete[] frame->data;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  call last() {
    std::lock_guard lock(mutex);
    return calls.back();
  }
};

// A heap picture of exactly `size` bytes, filled with a pattern.
uint8_t* new_picture(size_t size, uint8_t seed) {
  auto* p = new uint8_t[size];
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
  return p;
}

class send_async : public zav::test::video_receiver_fixture {
 protected:
  completion_log log;
  std::unique_ptr<receiver_peer> peer;

  // A handle without clocking whose asynchronous frames complete into `log`, with `peer` a
  // receiver of video of the given quality (none when null). Null when that fails.
  zavlib_send_context* start(const char* name, const char* quality = "high") {
    const ZAVlib_send_create_t settings{name, nullptr, false, false};
    zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
    if (!h) return nullptr;
    h->set_async_completion(&log, &completion_log::on_done);
    if (!quality) return h;
    peer = connect(h->get_port(), quality);
    if (video_receivers(h, 1)) return h;
    zavlib_send_context::destroy(h);
    return nullptr;
  }
};

TEST_F(send_async, a_synchronous_frame_goes_out_after_the_async_frame_before_it) {
  zavlib_send_context* h = start("async order");
  ASSERT_TRUE(h);

  std::vector<uint8_t> a_picture, b_picture, c_picture;
  ZAVlib_video_frame_v2_t a = uyvy_frame(a_picture, 1280, 720, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  a.timecode = 1'000'000;
  a.metadata = "<first/>";
  ZAVlib_video_frame_v2_t b = uyvy_frame(b_picture, 256, 144, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  b.timecode = 2'000'000;
  b.metadata = "<second/>";
  // The first version of the record through its own entry, flushed through the same.
  const ZAVlib_video_frame_v2_t c2 = uyvy_frame(c_picture, 320, 180, 1);
  const ZAVlib_video_frame_t c{c2.width, c2.height, c2.fourcc, 50, 1, 0, 1, 3'000'000, c2.data, 0};

  ZAVlib_send_send_video_async_v2(instance_of(h), &a);
  // The record and its text are the caller's again once the call returns.
  a.metadata = "<changed/>";
  a.width = 64;
  ZAVlib_send_send_video_v2(instance_of(h), &b);
  ZAVlib_send_send_video_async(instance_of(h), &c);
  ZAVlib_send_send_video_async(instance_of(h), nullptr);

  struct expected {
    int32_t width;
    int64_t timecode;
    const char* metadata;
  };
  const expected order[] = {{1280, 1'000'000, "<first/>"},
                            {256, 2'000'000, "<second/>"},
                            {320, 3'000'000, ""}};
  for (const expected& e : order) {
    SCOPED_TRACE(e.timecode);
    auto m = next_video(*peer);
    ASSERT_TRUE(m);
    const video_type_header f = m->video_header();
    EXPECT_EQ(make_fourcc("KSQ2"), f.fourcc);
    EXPECT_EQ(e.width, f.width);
    EXPECT_EQ(e.timecode, f.timecode);
    EXPECT_EQ(e.metadata,
              std::string(reinterpret_cast<const char*>(m->type_header.data() + 56)));
  }
  // The async frame reports its format like a synchronous one.
  EXPECT_EQ("320x180", h->monitor().get_property("video-resolution"));
  EXPECT_EQ("50/1", h->monitor().get_property("video-frame-rate"));
  zavlib_send_context::destroy(h);
}

TEST_F(send_async, a_null_frame_returns_once_the_async_frame_is_done_with) {
  zavlib_send_context* h = start("async flush", nullptr);
  ASSERT_TRUE(h);
  std::vector<uint8_t> picture;
  const ZAVlib_video_frame_v2_t frame =
      uyvy_frame(picture, 1920, 1080, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);

  // Each of the three forms of a flush.
  ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
  ZAVlib_send_send_video_async_v2(instance_of(h), nullptr);
  EXPECT_EQ(1u, log.count());
  ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
  ZAVlib_send_send_video_v2(instance_of(h), nullptr);
  EXPECT_EQ(2u, log.count());
  ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
  ZAVlib_send_send_video(instance_of(h), nullptr);
  ASSERT_EQ(3u, log.count());

  // The completions came from the worker, with the library's copy of the record.
  for (const auto& c : log.calls) {
    EXPECT_EQ("zavs:async", c.thread_name);
    EXPECT_NE(std::this_thread::get_id(), c.thread);
    EXPECT_NE(&frame, c.record);
    EXPECT_EQ(picture.data(), c.data);
  }
  zavlib_send_context::destroy(h);
}

TEST_F(send_async, a_rejected_frame_hands_its_picture_back_before_the_call_returns) {
  zavlib_send_context* h = start("async rejected");
  ASSERT_TRUE(h);

  // Compressed packets that fail their checks: too short for the packet header, a header that
  // names another codec, no bytes at all.
  std::vector<uint8_t> packet(43, 0);
  std::memcpy(&packet[4], "H264", 4);
  packet[32] = 1;
  std::vector<uint8_t> foreign(200, 0);
  std::memcpy(&foreign[4], "VP90", 4);
  foreign[32] = 1;
  std::vector<uint8_t> picture(64 * 64 * 4, 100);
  const uint32_t uyvy = ZAVLIB_FOURCC('U', 'Y', 'V', 'Y');
  struct row {
    const char* what;
    ZAVlib_video_frame_v2_t frame;
  };
  const row rows[] = {
      {"unknown FourCC", {64, 64, ZAVLIB_FOURCC('Y', 'U', 'Y', '2'), 30000, 1001, 0, 1, 1, picture.data(), 0, nullptr, 0}},
      {"full Kestrel stream without bytes", {64, 64, ZAVLIB_FOURCC('K', 'S', 'Q', '2'), 30000, 1001, 0, 1, 1, packet.data(), 0, nullptr, 0}},
      {"proxy Kestrel stream without data", {64, 64, ZAVLIB_FOURCC('k', 's', 'q', '2'), 30000, 1001, 0, 1, 1, nullptr, 200, nullptr, 0}},
      {"protected Kestrel stream without bytes", {64, 64, ZAVLIB_FOURCC('K', 'S', 'Q', '2') | 0x80808080u, 30000, 1001, 0, 1, 1, packet.data(), 0, nullptr, 0}},
      {"short H.264 packet", {64, 64, ZAVLIB_FOURCC('H', '2', '6', '4'), 30000, 1001, 0, 1, 1, packet.data(), 43, nullptr, 0}},
      {"HEVC with alpha naming another codec", {64, 64, ZAVLIB_FOURCC('a', 'e', 'v', 'c'), 30000, 1001, 0, 1, 1, foreign.data(), 200, nullptr, 0}},
      {"unknown field mode", {64, 64, uyvy, 30000, 1001, 0, 7, 1, picture.data(), 0, nullptr, 0}},
      {"picture too large", {1 << 20, 64, uyvy, 30000, 1001, 0, 1, 1, picture.data(), 0, nullptr, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = log.count();
    ZAVlib_send_send_video_async_v2(instance_of(h), &r.frame);
    ASSERT_EQ(before + 1, log.count());
    const completion_log::call c = log.last();
    EXPECT_EQ(&r.frame, c.record);
    EXPECT_EQ(std::this_thread::get_id(), c.thread);
  }
  // No job was left: a flush adds no call, and the next frame a receiver gets is a good one.
  ZAVlib_send_send_video_async_v2(instance_of(h), nullptr);
  EXPECT_EQ(std::size(rows), log.count());
  const ZAVlib_video_frame_v2_t good{64, 64, uyvy, 30000, 1001, 0, 1, 77'000, picture.data(), 0,
                                     nullptr, 0};
  ZAVlib_send_send_video_v2(instance_of(h), &good);
  auto m = next_video(*peer);
  ASSERT_TRUE(m);
  EXPECT_EQ(77'000, m->video_header().timecode);

  // Without a completion a rejected frame is dropped just the same.
  h->set_async_completion(&log, nullptr);
  ZAVlib_send_send_video_async_v2(instance_of(h), &rows[0].frame);
  ZAVlib_send_send_video_async_v2(instance_of(h), nullptr);
  EXPECT_EQ(std::size(rows), log.count());
  zavlib_send_context::destroy(h);
}

TEST_F(send_async, every_accepted_frame_completes_once_and_its_picture_is_not_read_after) {
  log.free_pictures = true;
  zavlib_send_context* h = start("async completions");
  ASSERT_TRUE(h);

  struct row {
    uint32_t code;
    int32_t width, height;
    size_t size;  // bytes of the picture
  };
  const row rows[] = {
      {ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 1920, 1080, 2 * 1920 * 1080},
      {ZAVLIB_FOURCC('B', 'G', 'R', 'A'), 96, 54, 4 * 96 * 54},
      {ZAVLIB_FOURCC('I', '4', '2', '0'), 96, 54, 96 * 54 * 3 / 2},
      {ZAVLIB_FOURCC('N', 'V', '1', '2'), 96, 54, 96 * 54 * 3 / 2},
      {ZAVLIB_FOURCC('U', 'Y', 'V', 'A'), 96, 54, 3 * 96 * 54},
      {ZAVLIB_FOURCC('P', '2', '1', '6'), 96, 54, 4 * 96 * 54},
      {ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 1280, 720, 2 * 1280 * 720},
  };
  constexpr int rounds = 2;
  // The receiver reads along, as a live one does: one that read nothing while every frame was
  // coded would be given up as a stalled reader once the machine is slow enough.
  std::vector<int64_t> received;
  std::thread reader([&] {
    while (received.size() < rounds * std::size(rows)) {
      auto m = next_video(*peer, 60000);
      if (!m) return;
      received.push_back(m->video_header().timecode);
    }
  });
  std::vector<const uint8_t*> submitted;
  int64_t timecode = 10'000;
  for (int round = 0; round < rounds; ++round) {
    for (const row& r : rows) {
      const uint8_t* picture = new_picture(r.size, static_cast<uint8_t>(timecode));
      submitted.push_back(picture);
      const ZAVlib_video_frame_v2_t frame{r.width, r.height, r.code, 30000, 1001, 0, 1, timecode,
                                          picture, 0, "<frame/>", 0};
      ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
      timecode += 10'000;
    }
  }
  // A frame without a picture is taken, then refused by the sender: it completes all the same.
  const ZAVlib_video_frame_v2_t empty{64, 64, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000, 1001, 0,
                                      1, timecode, nullptr, 0, nullptr, 0};
  ZAVlib_send_send_video_async_v2(instance_of(h), &empty);
  submitted.push_back(nullptr);
  ZAVlib_send_send_video_async_v2(instance_of(h), nullptr);
  reader.join();

  ASSERT_EQ(submitted.size(), log.count());
  for (size_t i = 0; i < submitted.size(); ++i) {
    EXPECT_EQ(submitted[i], log.calls[i].data) << i;
    EXPECT_EQ(10'000 * int64_t(i + 1), log.calls[i].timecode) << i;
  }
  // Every picture went out, in order; the frame without one did not.
  ASSERT_EQ(submitted.size() - 1, received.size());
  for (size_t i = 0; i < received.size(); ++i)
    EXPECT_EQ(10'000 * int64_t(i + 1), received[i]) << i;
  zavlib_send_context::destroy(h);
}

TEST_F(send_async, destroying_the_handle_right_after_an_async_frame_waits_for_it) {
  log.free_pictures = true;
  const char* const receivers[] = {"low", "high", nullptr};
  for (size_t i = 0; i < std::size(receivers); ++i) {
    SCOPED_TRACE(i);
    zavlib_send_context* h = start("async destroy", receivers[i]);
    ASSERT_TRUE(h);
    const ZAVlib_video_frame_v2_t frame{1920, 1080, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000,
                                        1001, 0, 1, ZAVLIB_SYNTHESIZE_TIMECODE,
                                        new_picture(2 * 1920 * 1080, 1), 0, nullptr, 0};
    ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
    ZAVlib_send_destroy(instance_of(h));
    EXPECT_EQ(i + 1, log.count());
  }
  // Without a completion the picture is the caller's again once destruction returns.
  zavlib_send_context* h = start("async destroy", nullptr);
  ASSERT_TRUE(h);
  h->set_async_completion(nullptr, nullptr);
  std::vector<uint8_t> picture;
  const ZAVlib_video_frame_v2_t frame =
      uyvy_frame(picture, 1920, 1080, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
  ZAVlib_send_destroy(instance_of(h));
}

TEST_F(send_async, threads_mixing_async_and_synchronous_frames_get_every_completion) {
  log.free_pictures = true;
  zavlib_send_context* h = start("async threads");
  ASSERT_TRUE(h);
  // The receiver reads along so that its queue never fills.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (peer->read(200) || !done.load()) {
    }
  });
  constexpr int frames = 20;
  auto async_sender = [&](int32_t width) {
    for (int i = 0; i < frames; ++i) {
      const size_t size = size_t(2) * width * 72;
      const ZAVlib_video_frame_v2_t frame{width, 72, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000,
                                          1001, 0, 1, ZAVLIB_SYNTHESIZE_TIMECODE,
                                          new_picture(size, static_cast<uint8_t>(i)), 0,
                                          nullptr, 0};
      ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
    }
  };
  std::thread first(async_sender, 128);
  std::thread second(async_sender, 160);
  std::vector<uint8_t> picture;
  const ZAVlib_video_frame_v2_t sync_frame =
      uyvy_frame(picture, 192, 72, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
  for (int i = 0; i < frames; ++i) ZAVlib_send_send_video_v2(instance_of(h), &sync_frame);
  first.join();
  second.join();
  ZAVlib_send_send_video_async_v2(instance_of(h), nullptr);
  EXPECT_EQ(size_t(2 * frames), log.count());
  done = true;
  reader.join();
  zavlib_send_context::destroy(h);
}

}  // namespace
