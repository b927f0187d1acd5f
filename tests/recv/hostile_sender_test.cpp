// A receive handle against a hostile sender written from the wire format: pictures announced far
// larger than their payload could carry, audio announced far longer, metadata by the megabyte and
// messages no sender writes. The handle lives through all of it, its peak memory stays bounded
// and video from a normal sender comes back after each attack. It runs in a child process so
// that the peak resident size is this test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kestrel_test_frame.h"
#include "recv_test_messages.h"
#include "sender_peer.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/peak_rss.h"
#include "support/test_env.h"
#include "zav.h"

namespace {

using namespace std::chrono_literals;
using zav::reference::message_type_audio;
using zav::reference::message_type_metadata;
using zav::reference::message_type_video;
using zav::test::audio_fields;
using zav::test::video_fields;

std::vector<uint8_t> kestrel_frame() { return zav::test::flat_kestrel_frame(90); }

// A message header and what follows it, as raw bytes.
std::vector<uint8_t> raw_message(uint16_t version, uint16_t type, uint32_t type_header,
                                 uint32_t payload, size_t body) {
  std::vector<uint8_t> b(12 + body, 0x3C);
  zav::test::put_le(b, 0, version);
  zav::test::put_le(b, 2, type);
  zav::test::put_le(b, 4, type_header);
  zav::test::put_le(b, 8, payload);
  return b;
}

TEST(hostile_sender, the_receiver_lives_with_bounded_memory_and_video_resumes) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The sanitizer keeps freed memory for a while; its quarantine is not the library's footprint.
  const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=16";
  EXPECT_EQ(
      0, zav::test::run_test_in_child("hostile_sender_child.DISABLED_attacks_then_a_normal_frame",
                                      {{"ASAN_OPTIONS", options}}));
}

TEST(hostile_sender_child, DISABLED_attacks_then_a_normal_frame) {
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
  zav::test::sender_peer peer;
  const std::string url = "zav://" + peer.url();
  const ZAVlib_recv_create_v3_t settings = {
      {"STUDIO (Hostile)", url.c_str()}, 100, 100, true, "Victim"};
  ZAVlib_recv_instance_t h = ZAVlib_recv_create_v3(&settings);
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(peer.wait_for_texts(4));

  // The application takes video only, as the one that met the metadata flood did.
  std::atomic<bool> stop{false};
  std::atomic<int> normal{0}, huge{0};
  std::thread application([&] {
    while (!stop) {
      ZAVlib_video_frame_v2_t v{};
      if (ZAVlib_recv_capture_v3(h, &v, nullptr, nullptr, 100) != ZAVLIB_FRAME_TYPE_VIDEO) continue;
      if (v.width == 64 && v.height == 16) ++normal;
      if (int64_t(v.width) * v.height > 4096 * 4096) ++huge;
      ZAVlib_recv_free_video_v2(h, &v);
    }
  });

  const std::vector<uint8_t> picture = kestrel_frame();
  ASSERT_FALSE(picture.empty());
  video_fields plain;
  plain.width = 64;
  plain.height = 16;
  // Normal frames until one is captured: the connection may have to be made again first.
  const auto video_resumes = [&] {
    const int before = normal;
    return zav::test::eventually(
        [&] {
          peer.send(*zav::test::video_message(7, plain, picture));
          std::this_thread::sleep_for(20ms);
          return normal > before;
        },
        30s);
  };
  ASSERT_TRUE(video_resumes());

  const auto bomb_picture = [&](uint32_t fourcc, int32_t w, int32_t hgt, std::vector<uint8_t> p) {
    return [&peer, fourcc, w, hgt, p] {
      video_fields f;
      f.fourcc = fourcc;
      f.width = w;
      f.height = hgt;
      for (int i = 0; i < 3; ++i) peer.send(*zav::test::video_message(7, f, p));
    };
  };
  std::vector<uint8_t> extended = picture;
  extended[0] = 101;  // the same bytes read as the extended form
  struct attack {
    const char* what;
    std::function<void()> run;
  };
  const attack attacks[] = {
      {"Kestrel 4:2:2 announcing 16384 x 16384",
       bomb_picture(ZAVLIB_FOURCC('K', 'S', 'Q', '2'), 16384, 16384, picture)},
      {"Kestrel with alpha announcing 32768 x 32768",
       bomb_picture(ZAVLIB_FOURCC('K', 'S', 'Q', '7'), 32768, 32768, picture)},
      {"extended-form Kestrel announcing 16384 x 16384",
       bomb_picture(ZAVLIB_FOURCC('K', 'S', 'Q', '2'), 16384, 16384, extended)},
      {"fowt audio announcing 1000 channels of 500000 samples",
       [&] {
         audio_fields f;
         f.fourcc = ZAVLIB_FOURCC('f', 'o', 'w', 't');
         f.channels = 1000;
         f.samples = 500000;
         const std::vector<uint8_t> silent(4 * 1000, 0);
         for (int i = 0; i < 3; ++i) peer.send(*zav::test::audio_message(5, f, silent));
       }},
      {"metadata texts of 8 MiB that nobody captures",
       [&] {
         std::vector<uint8_t> text(8u << 20, 'x');
         std::memcpy(text.data(), "<a>", 3);
         text.back() = 0;
         const std::vector<uint8_t> timecode(8, 0);
         for (int i = 0; i < 12; ++i)
           peer.send(*zav::test::received_message(message_type_metadata, 1, timecode, text));
       }},
      {"a video message whose type header is shorter than its fixed part",
       [&] {
         const auto m = raw_message(7, message_type_video, 3, 16, 3 + 16);
         peer.send_bytes(m.data(), m.size());
       }},
      {"a message of an unknown type",
       [&] {
         const auto m = raw_message(1, 9, 8, 64, 8 + 64);
         peer.send_bytes(m.data(), m.size());
       }},
      {"audio announcing a 256 MiB payload that never comes",
       [&] {
         const auto m = raw_message(5, message_type_audio, 33, 256u << 20, 33 + 4096);
         peer.send_bytes(m.data(), m.size());
         peer.drop_receiver();
       }},
  };
  for (const attack& a : attacks) {
    SCOPED_TRACE(a.what);
    const auto started = std::chrono::steady_clock::now();
    a.run();
    EXPECT_TRUE(video_resumes());
    std::cout << a.what << ": video back after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
  }
  stop = true;
  application.join();
  EXPECT_EQ(0, huge.load());
  ZAVlib_recv_destroy(h);

  const uint64_t peak = zav::test::proc_status_bytes("VmHWM");
  std::cout << "peak resident size " << (peak >> 20) << " MiB\n";
  EXPECT_LT(peak, uint64_t{512} << 20);
}

}  // namespace
