// Video the application compressed itself, through a send handle: the messages the sender builds
// (slots, flag bytes, copy or reference), what receivers get on their connections (the stamped
// header, the key-frame order) and the packets the handle refuses.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "../codec/ffmpeg_streams.h"
#include "recv/receiver_wrapper.h"
#include "wire/frame_messages.h"
#include "support/h26x_fixture.h"
#include "video_receiver_fixture.h"

namespace {

using namespace zav::reference::send;
using zav::reference::make_fourcc;
using zav::reference::video_type_header;
using zav::reference::wire_message;
using zav::reference::wire_message_ref;
using zav::test::access_unit;
using zav::test::compressed_packet;
using zav::test::make_access_units;
using zav::test::receiver_peer;

// These tests reach one send handle two ways: through the C entry points, by casting the handle
// with instance_of, and through the sender it wraps, which builds messages directly with
// build_compressed_message and send_compressed_video. What goes out is read back by loopback
// receivers from the fixture's connect, video_receivers and next_video, or by a real receive
// handle. Each test makes its handle with start and destroys it before returning. Payloads are
// compared from byte 32 on, because on the wire the sender writes a sequence number at offset 24
// and zero at offset 28.
ZAVlib_send_instance_t instance_of(zavlib_send_context* h) {
  return reinterpret_cast<ZAVlib_send_instance_t>(h);
}

// Every frame is 64x36 at 30000/1001 and progressive; the packet's size is narrowed to int32_t,
// and the frame points into the caller's vector, which must outlive the send call.
ZAVlib_video_frame_v2_t packet_frame(uint32_t code, const std::vector<uint8_t>& packet,
                                     const char* metadata = nullptr) {
  return {64, 36, code, 30000, 1001, 0, ZAVLIB_FRAME_FORMAT_PROGRESSIVE, 1'000'000,
          packet.data(), static_cast<int32_t>(packet.size()), metadata, 0};
}

// A frame of the given parts, as the send handle hands it to its sender; it points into them.
video_frame frame_of(const std::vector<std::vector<uint8_t>>& parts) {
  // The planes point into `parts` without copying, so the vectors must outlive the frame;
  // data_size is their sum, e.g. parts of 51 and 50 bytes give 101.
  video_frame f;
  f.width = 64;
  f.height = 36;
  f.rate_numerator = 30000;
  f.rate_denominator = 1001;
  for (const auto& p : parts) {
    f.planes.push_back({p.data(), static_cast<int32_t>(p.size())});
    f.data_size += static_cast<uint32_t>(p.size());
  }
  return f;
}

uint32_t read_u32(const std::vector<uint8_t>& bytes, size_t offset) {
  // memcpy reads the four bytes in native order without assuming alignment; offset + 4 must lie
  // within `bytes`.
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

class compressed_video : public zav::test::video_receiver_fixture {
 protected:
  // A handle without clocking; `json` is its own configuration (may be null).
  zavlib_send_context* start(const char* name, const char* json = nullptr) {
    // Clocking stays off, so sends are not paced and the tests run as fast as the receivers read.
    const ZAVlib_send_create_t settings{name, nullptr, false, false};
    return zavlib_send_context::create(&settings, json, false);
  }
};

// The type header of a message the sender built.
video_type_header header_of(const wire_message& m) {
  // A failed read is recorded by EXPECT_TRUE, but the default header is still returned, so the
  // checks that follow report their own mismatches.
  video_type_header f;
  EXPECT_TRUE(zav::reference::read_video_type_header(m, f));
  return f;
}

TEST_F(compressed_video, messages_are_copied_or_referenced_by_size_and_settings) {
  // Each row gives the handle's configuration, the packet size, what is passed as allow_reference,
  // and whether the built message should point at the caller's bytes.
  struct row {
    const char* json;
    size_t size;
    bool allow_reference;
    bool referenced;
  };
  // The limit is inclusive: 100 bytes at a limit of 100 are copied and 101 are referenced.
  // Refusing references forces a copy, always_copy copies even 1 MiB, and the defaults reference
  // even a 1-byte packet.
  const row rows[] = {
      {R"({"zav.embedded.send.max_copy_size": 100})", 100, true, false},
      {R"({"zav.embedded.send.max_copy_size": 100})", 101, true, true},
      {R"({"zav.embedded.send.max_copy_size": 100})", 101, false, false},
      {R"({"zav.embedded.send.always_copy": true})", 1 << 20, true, false},
      {nullptr, 1, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.json ? r.json : "defaults") + " size " + std::to_string(r.size));
    zavlib_send_context* h = start("copy", r.json);
    ASSERT_TRUE(h);
    // A Kestrel packet in two parts; the owner's keep-alive must go with a copy at once.
    const size_t total = static_cast<size_t>(r.size);
    // The first part is the larger one: 101 splits as 51 and 50, 100 as 51 and 49, and a size of 1
    // leaves no second part.
    const size_t first = total > 1 ? total / 2 + 1 : total;
    std::vector<uint8_t> a(first, 0x5A), b;
    if (total > first) b.assign(total - first, 0xA5);
    std::vector<std::vector<uint8_t>> parts{a};
    if (!b.empty()) parts.push_back(b);
    const video_frame f = frame_of(parts);
    // The use count shows who holds the keep-alive: 2 while a referencing message keeps it, 1 when
    // the message copied and dropped it at once.
    auto keep_alive = std::make_shared<int>(0);
    // The 1 and 7 passed here come back below as the header's quality and timecode.
    wire_message_ref m = wire_message_ref::adopt(h->get_sender()->build_compressed_message(
        f, make_fourcc("KSQ2"), 1, 7, 8, {parts[0].data(), keep_alive}, r.allow_reference, "",
        0, 1, 0));
    ASSERT_TRUE(m);
    EXPECT_EQ(r.size, m->payload_size());
    // Pointer identity of the first part tells a reference from a copy.
    EXPECT_EQ(r.referenced, m->part_data(0) == parts[0].data());
    EXPECT_EQ(r.referenced ? 2 : 1, keep_alive.use_count());
    std::vector<uint8_t> payload;
    // The parts are joined whatever split the message chose, so only the bytes and their order are
    // compared.
    for (uint32_t i = 0; i < m->part_count(); ++i)
      payload.insert(payload.end(), m->part_data(i), m->part_data(i) + m->part_size(i));
    std::vector<uint8_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(expected, payload);
    const video_type_header fields = header_of(*m);
    EXPECT_EQ(make_fourcc("KSQ2"), fields.fourcc);
    EXPECT_EQ(1, fields.quality);
    EXPECT_EQ(7, fields.timecode);
    // The type header is 56 fixed bytes plus the NUL-terminated metadata text: the empty text
    // gives 57 here, and "<x/>" gives 57 + 4 below.
    EXPECT_EQ(uint32_t{57}, m->type_header_size());
    // Releasing the message must release the keep-alive too, dropping a referencing message's
    // count from 2 back to 1.
    m.reset();
    EXPECT_EQ(1, keep_alive.use_count());
    zavlib_send_context::destroy(h);
  }
}

TEST_F(compressed_video, flag_bytes_and_refusals_of_the_compressed_path) {
  zavlib_send_context* h = start("flags");
  ASSERT_TRUE(h);
  sender& s = *h->get_sender();
  std::vector<uint8_t> packet(60, 0);
  std::memcpy(&packet[4], "H264", 4);
  const std::vector<std::vector<uint8_t>> parts{packet};
  const video_frame f = frame_of(parts);
  for (uint8_t key : {0, 1}) {
    SCOPED_TRACE(int(key));
    // A protected H.264 proxy frame: flag 1 (pass-through), the key flag, HDR and protection.
    wire_message_ref m = wire_message_ref::adopt(s.build_compressed_message(
        f, make_fourcc("H264") | 0x80808080u, 0, 0, 0, {}, false, "<x/>", 1, key, 1));
    ASSERT_TRUE(m);
    EXPECT_EQ(1, m->flag1());
    EXPECT_EQ(key, m->flag2());
    EXPECT_EQ(1, m->flag3());
    EXPECT_EQ(0, m->flag4());
    EXPECT_EQ(1, m->flag6());
    EXPECT_EQ(uint32_t{57 + 4}, m->type_header_size());
    // This path builds the proxy stream, whose quality is 0.
    EXPECT_EQ(0, header_of(*m).quality);
  }
  // Only a proxy frame: sent; a full frame without parts and no proxy frame: refused.
  EXPECT_TRUE(s.send_compressed_video(make_fourcc("KSQ2"), nullptr, {}, &f, {}, false,
                                      nullptr, nullptr));
  // A frame with no planes has a zero data_size, so it carries no packet.
  const video_frame empty = frame_of({});
  EXPECT_FALSE(s.send_compressed_video(make_fourcc("KSQ2"), &empty, {}, nullptr, {},
                                       false, nullptr, nullptr));
  EXPECT_TRUE(s.send_compressed_video(make_fourcc("KSQ2"), &empty, {}, &f, {}, false,
                                      nullptr, nullptr));
  // With no bytes to carry, the builder returns null instead of an empty message.
  EXPECT_EQ(nullptr, s.build_compressed_message(empty, make_fourcc("KSQ2"), 1, 0, 0, {},
                                                false, "", 0, 1, 0));
  zavlib_send_context::destroy(h);
}

TEST_F(compressed_video, h264_reaches_a_receiver_from_its_keyframe_with_the_sequence_stamped) {
  // Six H.264 access units with keyframes at 0 and 3, as the assertion below checks.
  const std::vector<access_unit> units = make_access_units(false, 64, 36, 6, 3);
  ASSERT_EQ(6u, units.size()) << "ffmpeg with libx264 is needed";
  ASSERT_TRUE(units[0].keyframe && !units[1].keyframe && units[3].keyframe);
  zavlib_send_context* h = start("h264");
  ASSERT_TRUE(h);
  auto peer = connect(h->get_port(), "high");
  ASSERT_TRUE(video_receivers(h, 1));

  // A delta frame first: the receiver waits for a keyframe, so it goes nowhere.
  std::vector<std::vector<uint8_t>> packets;
  for (const access_unit& u : units) packets.push_back(compressed_packet(u, false));
  // A copy taken before sending lets the test show afterwards that the caller's own header bytes
  // were left untouched.
  std::vector<uint8_t> callers_first = packets[1];
  // The leading 1 is a delta frame before any keyframe and is dropped, yet it uses sequence 0.
  // Units 0, 1, 2 and 3 follow with sequences 1 to 4.
  for (size_t i : {1, 0, 1, 2, 3}) {
    const ZAVlib_video_frame_v2_t frame =
        packet_frame(ZAVLIB_FOURCC('H', '2', '6', '4'), packets[i], "<frame/>");
    ZAVlib_send_send_video_v2(instance_of(h), &frame);
  }
  EXPECT_EQ(callers_first, packets[1]) << "the caller's header is never written";

  // Sequence numbers count every submission of the stream, the dropped one too.
  const size_t expected[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
  for (const auto& [unit, sequence] : expected) {
    SCOPED_TRACE(unit);
    auto m = next_video(*peer);
    ASSERT_TRUE(m);
    const video_type_header f = m->video_header();
    EXPECT_EQ(make_fourcc("H264"), f.fourcc);
    EXPECT_EQ(64, f.width);
    EXPECT_EQ(36, f.height);
    EXPECT_EQ(1, f.quality);
    // The metadata text starts at offset 56 of the type header, right after the fixed fields.
    EXPECT_EQ("<frame/>", std::string(reinterpret_cast<const char*>(m->type_header.data() + 56)));
    ASSERT_EQ(packets[unit].size(), m->payload.size());
    EXPECT_EQ(sequence, read_u32(m->payload, 24));
    EXPECT_EQ(0u, read_u32(m->payload, 28));
    // The first 32 bytes carry the stamped values, so the caller's packet is compared only from
    // there on.
    EXPECT_TRUE(std::equal(m->payload.begin() + 32, m->payload.end(), packets[unit].begin() + 32));
  }
  // The monitor names the codec, the resolution and that there is no alpha, all taken from the
  // frames sent.
  EXPECT_EQ("h264", h->monitor().get_property("video-codec"));
  EXPECT_EQ("64x36", h->monitor().get_property("video-resolution"));
  EXPECT_EQ("false", h->monitor().get_property("video-has-alpha"));
  zavlib_send_context::destroy(h);
}

TEST_F(compressed_video, hevc_proxy_and_read_only_packets_are_sent_without_writing_them) {
  const std::vector<access_unit> units = make_access_units(true, 64, 36, 2, 2);
  ASSERT_EQ(2u, units.size()) << "ffmpeg with libx265 is needed";
  ASSERT_TRUE(units[0].keyframe);
  zavlib_send_context* h = start("hevc");
  ASSERT_TRUE(h);
  auto full = connect(h->get_port(), "high");
  auto proxy = connect(h->get_port(), "low");
  ASSERT_TRUE(video_receivers(h, 2));

  // The packet lies in pages made read-only: stamping the caller's header would fault.
  const std::vector<uint8_t> packet = compressed_packet(units[0], true);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The length is rounded up to whole pages, so mprotect covers the whole copy; e.g. 5000 bytes
  // with 4096-byte pages map 8192.
  const size_t length = (packet.size() + page - 1) / page * page;
  void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, memory);
  std::memcpy(memory, packet.data(), packet.size());
  // From here on, any write into the packet by the sender faults the test process.
  ASSERT_EQ(0, mprotect(memory, length, PROT_READ));
  ZAVlib_video_frame_v2_t frame = packet_frame(ZAVLIB_FOURCC('H', 'E', 'V', 'C'), packet);
  frame.data = static_cast<const uint8_t*>(memory);
  ZAVlib_send_send_video_v2(instance_of(h), &frame);
  // The same read-only bytes go again under the lower-case code, which submits them to the proxy
  // stream.
  frame.fourcc = ZAVLIB_FOURCC('h', 'e', 'v', 'c');
  ZAVlib_send_send_video_v2(instance_of(h), &frame);

  for (receiver_peer* peer : {full.get(), proxy.get()}) {
    auto m = next_video(*peer);
    ASSERT_TRUE(m);
    const video_type_header f = m->video_header();
    // The proxy stream's code travels upper-case; the quality says which stream it is.
    EXPECT_EQ(make_fourcc("HEVC"), f.fourcc);
    // Only the quality tells the two connections apart: 1 for the full stream, 0 for the proxy.
    EXPECT_EQ(peer == full.get() ? 1 : 0, f.quality);
    EXPECT_EQ(packet.size(), m->payload.size());
    EXPECT_EQ(0u, read_u32(m->payload, 24)) << "each stream counts its own sequence";
  }
  EXPECT_EQ("h265", h->monitor().get_property("video-codec"));
  zavlib_send_context::destroy(h);
  // The pages are unmapped only once the handle that was given them is gone.
  munmap(memory, length);
}

TEST_F(compressed_video, short_or_foreign_packets_are_dropped_and_only_valid_ones_go_out) {
  zavlib_send_context* h = start("bad");
  ASSERT_TRUE(h);
  auto peer = connect(h->get_port(), "high");
  ASSERT_TRUE(video_receivers(h, 1));
  std::vector<uint8_t> short_packet(43, 0);
  std::memcpy(&short_packet[4], "H264", 4);
  // Each test packet sets byte 32 to 1, so it has non-zero content past the stamped header.
  short_packet[32] = 1;
  std::vector<uint8_t> foreign(200, 0);
  std::memcpy(&foreign[4], "VP80", 4);
  foreign[32] = 1;
  std::vector<uint8_t> good(100, 7);
  std::memcpy(&good[4], "HEVC", 4);  // either codec in an H.264 frame's header passes
  good[32] = 1;
  // The first five are refused: a packet too short, a foreign code in the header, null data, zero
  // size and an unknown frame format. Only the last reaches the receiver.
  const ZAVlib_video_frame_v2_t frames[] = {
      packet_frame(ZAVLIB_FOURCC('H', '2', '6', '4'), short_packet),
      packet_frame(ZAVLIB_FOURCC('A', '2', '6', '4'), foreign),
      {64, 36, ZAVLIB_FOURCC('H', '2', '6', '4'), 30000, 1001, 0, 1, 0, nullptr, 100, nullptr, 0},
      {64, 36, ZAVLIB_FOURCC('K', 'S', 'Q', '2'), 30000, 1001, 0, 1, 0, good.data(), 0, nullptr, 0},
      {64, 36, ZAVLIB_FOURCC('H', '2', '6', '4'), 30000, 1001, 0, 9, 0, good.data(), 100, nullptr, 0},
      packet_frame(ZAVLIB_FOURCC('H', '2', '6', '4'), good),
  };
  for (const auto& f : frames) ZAVlib_send_send_video_v2(instance_of(h), &f);
  auto m = next_video(*peer);
  ASSERT_TRUE(m);
  EXPECT_EQ(good.size(), m->payload.size());
  // Five frames of the full stream came before it, each taking a sequence number.
  EXPECT_EQ(5u, read_u32(m->payload, 24));
  zavlib_send_context::destroy(h);
}

TEST_F(compressed_video, a_receive_handle_that_passes_h264_through_captures_the_packets) {
  const std::vector<access_unit> units = make_access_units(false, 64, 36, 3, 3);
  ASSERT_EQ(3u, units.size()) << "ffmpeg with libx264 is needed";
  zavlib_send_context* h = start("e2e h264");
  ASSERT_TRUE(h);
  const std::string url = "127.0.0.1:" + std::to_string(h->get_port());
  // Colour format 302 with H.264 pass-through allowed: H.264 is handed out as it came.
  const ZAVlib_recv_create_v3_t settings = {{h->source()->name, url.c_str()}, 302, 100, true, "e2e"};
  ZAVlib_recv_instance_t receiver = reinterpret_cast<ZAVlib_recv_instance_t>(
      zav::reference::recv::receiver_wrapper::create(&settings,
                                                     R"({"zav.codec.h264.passthrough": true})"));
  ASSERT_NE(nullptr, receiver);
  // The call waits up to 10000 ms for the receive handle to connect.
  ASSERT_EQ(1, ZAVlib_send_get_no_connections(instance_of(h), 10000));
  ASSERT_TRUE(video_receivers(h, 1));

  std::vector<std::vector<uint8_t>> packets;
  for (const access_unit& u : units) packets.push_back(compressed_packet(u, false));
  ZAVlib_video_frame_v2_t got{};
  int32_t result = ZAVLIB_FRAME_TYPE_NONE;
  // Packet 0 is a keyframe and is sent again until a capture, waiting 100 ms each time, returns
  // video, because early frames may arrive before the receiver takes them; there are at most 100
  // tries.
  for (int i = 0; i < 100 && result != ZAVLIB_FRAME_TYPE_VIDEO; ++i) {
    const ZAVlib_video_frame_v2_t frame = packet_frame(ZAVLIB_FOURCC('H', '2', '6', '4'), packets[0]);
    ZAVlib_send_send_video_v2(instance_of(h), &frame);
    result = ZAVlib_recv_capture_v3(receiver, &got, nullptr, nullptr, 100);
  }
  ASSERT_EQ(ZAVLIB_FRAME_TYPE_VIDEO, result);
  EXPECT_EQ(ZAVLIB_FOURCC('H', '2', '6', '4'), got.fourcc);
  EXPECT_EQ(64, got.width);
  EXPECT_EQ(36, got.height);
  // For a passed-through packet, stride_or_size holds the packet's byte count.
  ASSERT_EQ(int32_t(packets[0].size()), got.stride_or_size);
  EXPECT_EQ(0, std::memcmp(got.data + 32, packets[0].data() + 32, packets[0].size() - 32));
  // The captured frame is freed before the receive handle is destroyed.
  ZAVlib_recv_free_video_v2(receiver, &got);
  ZAVlib_recv_destroy(receiver);
  zavlib_send_context::destroy(h);
}

TEST_F(compressed_video, h264_from_a_send_handle_decodes_at_a_receive_handle_as_the_tool_decodes_it) {
  // A 12-frame H.264 stream with B-frames, decoded by ffmpeg as the reference.
  ZAV_MAKE_FFMPEG_FIXTURE(stream, zav::test::h264_with_b_frames(12));
  constexpr int w = zav::test::fixture_width, hh = zav::test::fixture_height;
  // Both handles go when the test ends, also on a failed assertion: a send handle left running
  // would outlive the library's state at exit.
  const std::unique_ptr<zavlib_send_context, void (*)(zavlib_send_context*)> sender(
      start("e2e h264 decode"), [](zavlib_send_context* s) { zavlib_send_context::destroy(s); });
  zavlib_send_context* h = sender.get();
  ASSERT_TRUE(h);
  const std::string url = "127.0.0.1:" + std::to_string(h->get_port());
  const ZAVlib_recv_create_v3_t settings = {
      {h->source()->name, url.c_str()}, ZAVLIB_RECV_COLOR_FORMAT_UYVY_BGRA, 100, true, "e2e"};
  const std::unique_ptr<std::remove_pointer_t<ZAVlib_recv_instance_t>, void (*)(ZAVlib_recv_instance_t)>
      receiving(ZAVlib_recv_create_v3(&settings), [](ZAVlib_recv_instance_t r) { ZAVlib_recv_destroy(r); });
  ZAVlib_recv_instance_t receiver = receiving.get();
  ASSERT_NE(nullptr, receiver);
  ASSERT_EQ(1, ZAVlib_send_get_no_connections(instance_of(h), 10000));
  ASSERT_TRUE(video_receivers(h, 1));

  // Pictures come in presentation order; each names its frame by the timecode it was sent with.
  std::vector<int64_t> shown;
  // take captures until a wait of timeout_ms returns nothing, skipping frames that are not video.
  auto take = [&](int timeout_ms) {
    for (;;) {
      ZAVlib_video_frame_v2_t v{};
      const ZAVlib_frame_type_t type = ZAVlib_recv_capture_v3(receiver, &v, nullptr, nullptr,
                                                              timeout_ms);
      if (type == ZAVLIB_FRAME_TYPE_NONE) return;
      if (type != ZAVLIB_FRAME_TYPE_VIDEO) continue;
      // Freed however the checks below end.
      const std::unique_ptr<ZAVlib_video_frame_v2_t, std::function<void(ZAVlib_video_frame_v2_t*)>>
          held(&v, [&](ZAVlib_video_frame_v2_t* f) { ZAVlib_recv_free_video_v2(receiver, f); });
      // The timecode carries 1000 plus the frame's presentation index, set before each send, so
      // subtracting 1000 recovers the index.
      const int64_t pts = v.timecode - 1000;
      EXPECT_EQ(ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), v.fourcc);
      ASSERT_EQ(w, v.width);
      ASSERT_EQ(hh, v.height);
      // UYVY holds 2 bytes per pixel, so a row of 64 pixels takes 128 bytes.
      ASSERT_EQ(2 * w, v.stride_or_size);
      ASSERT_GE(pts, 0);
      ASSERT_LT(size_t(pts), stream.packets.size());
      EXPECT_EQ(zav::test::fixture_text(pts), v.metadata ? std::string(v.metadata) : "");
      // The expected picture is the tool's own decode of the same index, turned to UYVY.
      const std::vector<uint8_t> expected =
          zav::test::uyvy_of_i420(zav::test::i420_frame(stream, w, hh, size_t(pts)), w, hh);
      EXPECT_TRUE(expected == std::vector<uint8_t>(v.data, v.data + expected.size()))
          << "picture " << pts;
      shown.push_back(pts);
    }
  };
  // Sent in decoding order, as an encoder hands them out; the receiver reorders.
  std::vector<std::string> texts;
  for (const zav::test::coded_packet& p : stream.packets) texts.push_back(zav::test::fixture_text(p.pts));
  for (size_t k = 0; k < stream.packets.size(); ++k) {
    const zav::test::coded_packet& p = stream.packets[k];
    // Each payload carries the keyframe flag and both the presentation and decoding timestamps,
    // which the receiver needs to reorder.
    const std::vector<uint8_t> packet = zav::test::long_gop_payload(
        make_fourcc("H264"), 0, p.keyframe, p.data, p.pts, p.dts);
    ZAVlib_video_frame_v2_t frame =
        packet_frame(ZAVLIB_FOURCC('H', '2', '6', '4'), packet, texts[k].c_str());
    frame.timecode = 1000 + p.pts;
    ZAVlib_send_send_video_v2(instance_of(h), &frame);
    // The receiver is drained briefly after every send, so pictures are taken while the stream
    // goes on.
    take(50);
  }
  // A final, longer wait takes the pictures still pending after the last packet.
  take(2000);
  // Every picture the decoder gave up, in order and none twice: all but the few a B-frame
  // decoder still holds for reordering when the stream stops.
  EXPECT_GE(shown.size(), stream.packets.size() - 3);
  // shown[k] equal to k means the pictures came in presentation order from 0, with no gap and no
  // repeat.
  for (size_t k = 0; k < shown.size(); ++k) EXPECT_EQ(int64_t(k), shown[k]);
}

}  // namespace
