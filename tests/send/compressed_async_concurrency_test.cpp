// Application-compressed video submitted asynchronously: each stream's record holds the next
// frame of that stream until the packet has been copied, a completion reports when connections
// no longer refer to the packet, flushes wait for it, and completions that submit video to their
// own handle are refused instead of waiting for themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "wire/frame_messages.h"
#include "video_receiver_fixture.h"

namespace {

using zav::reference::make_fourcc;
using zav::test::receiver_peer;

ZAVlib_send_instance_t instance_of(zavlib_send_context* h) {
  return reinterpret_cast<ZAVlib_send_instance_t>(h);
}

// A Kestrel-coded packet of `size` bytes whose content follows from `index`: a regular quality
// code, the index, then a pattern.
void fill_packet(std::vector<uint8_t>& packet, uint32_t index) {
  packet[0] = 90;
  std::memcpy(&packet[1], &index, 4);
  for (size_t i = 5; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(index * 7 + i);
}
bool packet_intact(const std::vector<uint8_t>& payload) {
  if (payload.size() < 5 || payload[0] != 90) return false;
  uint32_t index;
  std::memcpy(&index, &payload[1], 4);
  for (size_t i = 5; i < payload.size(); ++i)
    if (payload[i] != static_cast<uint8_t>(index * 7 + i)) return false;
  return true;
}

ZAVlib_video_frame_v2_t packet_frame(uint32_t code, const std::vector<uint8_t>& packet) {
  return {64, 36, code, 30000, 1001, 0, ZAVLIB_FRAME_FORMAT_PROGRESSIVE, 0, packet.data(),
          static_cast<int32_t>(packet.size()), nullptr, 0};
}

struct counting_completion {
  std::atomic<int> calls{0};
  std::atomic<bool> flushed{false};
  std::atomic<bool> completed_before_flush{false};
  static void on_done(void* opaque, const ZAVlib_video_frame_v2_t*) {
    auto* c = static_cast<counting_completion*>(opaque);
    c->completed_before_flush = !c->flushed;
    ++c->calls;
  }
};

class compressed_async : public zav::test::video_receiver_fixture {
 protected:
  zavlib_send_context* start(const char* name, bool clock_video = false) {
    const ZAVlib_send_create_t settings{name, nullptr, clock_video, false};
    return zavlib_send_context::create(&settings, nullptr, false);
  }
};

TEST_F(compressed_async, three_submitters_reusing_their_buffers_deliver_every_packet_intact) {
  // Clocked, so that the receivers keep up with the frames (each stream has its own clock).
  zavlib_send_context* h = start("three", true);
  ASSERT_TRUE(h);
  auto full = connect(h->get_port(), "high");
  auto proxy = connect(h->get_port(), "low");
  ASSERT_TRUE(video_receivers(h, 2));

  // The receivers read while frames are sent, up to a marker sent after the last one.
  auto receive = [](receiver_peer* peer, int* compressed, int* torn) {
    for (;;) {
      auto m = peer->read(20000);
      if (!m) return;
      if (m->type == 2 && m->text() == "<marker/>") return;
      if (m->type != 0 || m->payload.size() != 3000) continue;
      if (m->video_header().fourcc != make_fourcc("KSQ2") ||
          !packet_intact(m->payload))
        ++*torn;
      ++*compressed;
    }
  };
  int compressed[2] = {}, torn[2] = {};
  std::thread readers[2] = {std::thread(receive, full.get(), &compressed[0], &torn[0]),
                            std::thread(receive, proxy.get(), &compressed[1], &torn[1])};

  // Each compressed stream alternates two buffers: a buffer is written again only after the
  // next submission of its stream has returned, which waits until the packet was copied.
  auto stream = [&](uint32_t code, uint32_t first) {
    std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(3000), std::vector<uint8_t>(3000)};
    for (uint32_t i = 0; i < 60; ++i) {
      std::vector<uint8_t>& b = buffers[i % 2];
      fill_packet(b, first + i);
      const ZAVlib_video_frame_v2_t frame = packet_frame(code, b);
      ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
    }
    // The last buffer is in use until the stream is flushed.
    ZAVlib_send_send_video_async_v2(instance_of(h), nullptr);
  };
  std::thread full_stream(stream, ZAVLIB_FOURCC('K', 'S', 'Q', '2'), 0);
  std::thread proxy_stream(stream, ZAVLIB_FOURCC('k', 's', 'q', '2'), 1000);
  std::thread pictures([&] {
    std::vector<uint8_t> picture;
    for (int i = 0; i < 10; ++i) {
      ZAVlib_video_frame_v2_t f = zav::test::uyvy_frame(picture, 64, 36, 1);
      ZAVlib_send_send_video_async_v2(instance_of(h), &f);
      ZAVlib_send_send_video_async_v2(instance_of(h), nullptr);
    }
  });
  full_stream.join();
  proxy_stream.join();
  pictures.join();
  ZAVlib_metadata_frame_t marker{0, 0, const_cast<char*>("<marker/>")};
  ZAVlib_send_send_metadata(instance_of(h), &marker);
  for (std::thread& t : readers) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(compressed[i], 0);
    EXPECT_EQ(0, torn[i]);
  }
  zavlib_send_context::destroy(h);
}

TEST_F(compressed_async, a_referenced_packet_completes_after_the_last_connection_let_it_go) {
  zavlib_send_context* h = start("reference");
  ASSERT_TRUE(h);
  counting_completion done;
  h->set_async_completion(&done, &counting_completion::on_done);
  auto first = connect(h->get_port(), "high");
  auto second = connect(h->get_port(), "high");
  ASSERT_TRUE(video_receivers(h, 2));
  // Drain what the connections sent so far; then neither receiver reads until told.
  ZAVlib_metadata_frame_t marker{0, 0, const_cast<char*>("<marker/>")};
  ZAVlib_send_send_metadata(instance_of(h), &marker);
  ASSERT_TRUE(first->read_until("<marker/>"));
  ASSERT_TRUE(second->read_until("<marker/>"));

  // Far more than the loopback socket buffers hold: the connections hold the message.
  std::vector<uint8_t> packet(32 << 20);
  fill_packet(packet, 5);
  const ZAVlib_video_frame_v2_t frame = packet_frame(ZAVLIB_FOURCC('K', 'S', 'Q', '2'), packet);
  ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
  std::future<void> flush = std::async(std::launch::async, [&] {
    ZAVlib_send_send_video_async_v2(instance_of(h), nullptr);
    done.flushed = true;
  });
  EXPECT_EQ(std::future_status::timeout, flush.wait_for(std::chrono::milliseconds(300)));
  EXPECT_EQ(0, done.calls);

  // The second receiver takes only a trickle until the first has the whole message, so that its
  // send moves without ending however long the first takes.
  auto took = [](const std::optional<zav::test::peer_message>& m) {
    return m && m->type == 0 && m->payload.size() == (32u << 20) && packet_intact(m->payload);
  };
  std::atomic<bool> slowly{true};
  auto second_read = std::async(std::launch::async, [&] { return second->read_slowly(slowly, 20000); });
  const std::optional<zav::test::peer_message> first_took = first->read(20000);
  EXPECT_TRUE(first_took);
  EXPECT_EQ(std::future_status::timeout, flush.wait_for(std::chrono::milliseconds(200)));
  EXPECT_EQ(0, done.calls);
  slowly = false;
  const std::optional<zav::test::peer_message> second_took = second_read.get();
  EXPECT_TRUE(took(first_took));
  EXPECT_TRUE(took(second_took));
  ASSERT_EQ(std::future_status::ready, flush.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(1, done.calls);
  EXPECT_TRUE(done.completed_before_flush);
  zavlib_send_context::destroy(h);
  EXPECT_EQ(1, done.calls);
}

// A completion that submits to its own handle, as a careless application might.
struct resubmitting {
  zavlib_send_context* h = nullptr;
  std::vector<uint8_t> packet = std::vector<uint8_t>(100, 90);
  std::atomic<int> calls{0};
  std::atomic<int> resubmitted{0};
  static void on_done(void* opaque, const ZAVlib_video_frame_v2_t*) {
    auto* r = static_cast<resubmitting*>(opaque);
    ++r->calls;
    if (r->resubmitted++ >= 3) return;
    const ZAVlib_video_frame_v2_t frame = packet_frame(ZAVLIB_FOURCC('K', 'S', 'Q', '2'), r->packet);
    ZAVlib_send_send_video_async_v2(instance_of(r->h), &frame);
    ZAVlib_send_send_video_v2(instance_of(r->h), &frame);
    ZAVlib_send_send_video_async_v2(instance_of(r->h), nullptr);
  }
};

TEST_F(compressed_async, bad_packets_and_resubmissions_from_a_completion_complete_at_once) {
  zavlib_send_context* h = start("refusals");
  ASSERT_TRUE(h);
  resubmitting r;
  r.h = h;
  h->set_async_completion(&r, &resubmitting::on_done);
  auto peer = connect(h->get_port(), "high");
  ASSERT_TRUE(video_receivers(h, 1));

  // Rejected packets complete on this thread, before the call returns.
  std::vector<uint8_t> short_packet(43, 0);
  std::memcpy(&short_packet[4], "H264", 4);
  std::vector<uint8_t> foreign(100, 0);
  std::memcpy(&foreign[4], "AV01", 4);
  r.resubmitted = 100;  // these completions do not resubmit
  for (const auto* p : {&short_packet, &foreign}) {
    const int before = r.calls;
    const ZAVlib_video_frame_v2_t frame = packet_frame(ZAVLIB_FOURCC('H', '2', '6', '4'), *p);
    ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
    EXPECT_EQ(before + 1, r.calls);
  }

  // An accepted packet whose completion submits three more, each refused and completed.
  r.resubmitted = 0;
  r.calls = 0;
  std::future<void> run = std::async(std::launch::async, [&] {
    const ZAVlib_video_frame_v2_t frame = packet_frame(ZAVLIB_FOURCC('K', 'S', 'Q', '2'), r.packet);
    ZAVlib_send_send_video_async_v2(instance_of(h), &frame);
    ZAVlib_send_send_video_async_v2(instance_of(h), nullptr);
  });
  ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(30))) << "hung";
  EXPECT_TRUE(zav::test::eventually([&] { return r.calls == 4; }));
  zavlib_send_context::destroy(h);
  EXPECT_EQ(4, r.calls);
}

}  // namespace
