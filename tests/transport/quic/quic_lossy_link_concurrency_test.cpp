// Video and audio between the library's own send and receive handles on two machines joined by a
// path that loses packets and holds each one 20 ms each way: how much of 640x360 at 29.97 frames a
// second with audio arrives over QUIC, with each congestion control the engine offers, and over
// multi-TCP, and how often the receiver had to connect again. A measurement, run by hand
// (--gtest_also_run_disabled_tests --gtest_filter='quic_lossy_link.*'): it prints a table and
// asserts nothing about the figures. Last, copies of the sender's packets from another port, racing
// ahead of them on a path without loss once the stream runs. ZAV_LOSSY_RUNS narrows it, e.g. "quic-bbr:5,mtcp:5,quic-bbr:0:20".
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recv/receiver.h"
#include "recv/receiver_wrapper.h"
#include "recv/tcp_udp_stream.h"
#include "send/send_context.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/loopback_link.h"
#include "support/lossy_bridge.h"
#include "support/posted_files.h"
#include "support/test_env.h"
#include "transport/quic/library_context.h"
#include "zav.h"

namespace {

using namespace std::chrono_literals;
using zav::reference::recv::receiver_wrapper;
using zav::reference::recv::tcp_udp_stream;
using vlm_quic::engine::congestion_control;
using zav::test::post;
using zav::test::posted;
using zav::test::read_posted;
using zav::test::wait_posted;

constexpr int width = 640, height = 360;
constexpr int measured_frames = 360;  // 12 s at 29.97
constexpr int audio_samples = 1602;   // 48 kHz at 29.97

struct run_type {
  std::string transport;  // "quic-reno", "quic-cubic", "quic-bbr", "quic-bbr2", "mtcp"
  int loss_percent;
  int copies_per_second = 0;  // of the sender's UDP packets, from another port
};

std::vector<run_type> runs() {
  std::vector<run_type> out;
  if (const char* chosen = std::getenv("ZAV_LOSSY_RUNS")) {
    std::istringstream list(chosen);
    for (std::string item; std::getline(list, item, ',');) {
      // transport:loss[:copies a second]
      const auto colon = item.find(':');
      if (colon == std::string::npos) continue;
      const auto second = item.find(':', colon + 1);
      out.push_back({item.substr(0, colon), std::stoi(item.substr(colon + 1)),
                     second == std::string::npos ? 0 : std::stoi(item.substr(second + 1))});
    }
    return out;
  }
  for (const int loss : {1, 2, 5})
    for (const char* t : {"quic-reno", "quic-cubic", "quic-bbr", "quic-bbr2", "mtcp"})
      out.push_back({t, loss});
  for (const int copies : {1, 20}) out.push_back({"quic-bbr", 0, copies});
  return out;
}

TEST(quic_lossy_link, DISABLED_video_and_audio_by_transport_and_loss) {
  if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
  std::printf("%-11s %5s %7s %8s %8s %11s %10s %9s\n", "transport", "loss", "copies", "video%",
              "audio%", "reconnects", "pause ms", "p50 ms");
  int net = 60;
  for (const run_type& run : runs()) {
    zav::test::scoped_temp_dir dir;
    zav::test::lossy_bridge path(net++, run.loss_percent / 100.0, 20ms, 1234);
    const std::string d = dir.path();
    ::setenv("ZAV_TEST_SHARED", d.c_str(), 1);
    post("transport", run.transport);
    post("sender_address", path.address(1));
    auto child = [&](const std::string& test, const zav::test::network_namespace& where,
                     const std::string& own) {
      const std::string tmp = d + "/" + own;
      ::mkdir(tmp.c_str(), 0700);
      return zav::test::run_test_in_child("quic_lossy_link_child." + test,
                                          {{"ZAV_TEST_NETNS", where.name()},
                                           {"ZAV_TEST_SHARED", d},
                                           {"TMPDIR", tmp}});
    };
    int status[2] = {-1, -1};
    // Copies from once the stream runs over the transport under test: what an attacker on the
    // path of a running stream sends.
    std::thread copying([&] {
      if (run.copies_per_second > 0 && wait_posted("ready"))
        path.copy_from_another_port(run.copies_per_second);
    });
    std::thread sending([&] { status[0] = child("DISABLED_sender", path.a, "a"); });
    status[1] = child("DISABLED_receiver", path.b, "b");
    sending.join();
    copying.join();
    EXPECT_EQ(0, status[0]);
    EXPECT_EQ(0, status[1]);
    if (!posted("result") || !posted("reconnects")) continue;
    std::istringstream result(read_posted("result"));
    double video = 0, audio = 0, pause = 0, p50 = 0;
    result >> video >> audio >> pause >> p50;
    std::printf("%-11s %4d%% %5d/s %8.1f %8.1f %11s %10.0f %9.0f  (%llu copies sent)\n",
                run.transport.c_str(), run.loss_percent, run.copies_per_second, video, audio,
                read_posted("reconnects").c_str(), pause, p50,
                static_cast<unsigned long long>(path.copied()));
    std::fflush(stdout);
  }
}

// --- the children

void enter_namespace() {
  const char* name = std::getenv("ZAV_TEST_NETNS");
  ASSERT_NE(nullptr, name) << "run by its parent test only";
  zav::test::network_namespace::enter(name);
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(quic_lossy_link_child, DISABLED_sender) {
  enter_namespace();
  const std::string transport = read_posted("transport");
  const std::pair<const char*, congestion_control> algorithms[] = {
      {"quic-reno", congestion_control::reno},
      {"quic-cubic", congestion_control::cubic},
      {"quic-bbr", congestion_control::bbr},
      {"quic-bbr2", congestion_control::bbr2}};
  for (const auto& [name, algorithm] : algorithms)
    if (transport == name) vlm_quic::details::library_context::set_congestion_control(algorithm);
  const char* json = transport == "mtcp" ? R"({"zav.rudp.send.enable": false})" : "{}";
  const ZAVlib_send_create_t settings = {"lossy", nullptr, true, false};
  zavlib_send_context* sender = zavlib_send_context::create(&settings, json, false);
  ASSERT_NE(nullptr, sender);
  auto send = reinterpret_cast<ZAVlib_send_instance_t>(sender);
  post("port", std::to_string(sender->get_port()));

  std::vector<uint8_t> picture(size_t(width) * 2 * height);
  std::vector<float> samples(size_t(audio_samples) * 2);
  ZAVlib_video_frame_v2_t frame = zav::test::progressive_uyvy(width, height, picture.data());
  ZAVlib_audio_frame_v3_t sound{};
  sound.sample_rate = 48000;
  sound.channel_count = 2;
  sound.sample_count = audio_samples;
  sound.fourcc = ZAVLIB_FOURCC('F', 'L', 'T', 'p');
  sound.data = reinterpret_cast<const uint8_t*>(samples.data());
  sound.stride_or_size = audio_samples * int32_t(sizeof(float));
  // The send time of each frame, so that the receiver can tell its latency (one clock: both
  // children run on this machine).
  std::string sent_at;
  auto send_one = [&](int64_t index, bool record) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < 2 * width; ++x)
        picture[size_t(y) * 2 * width + x] = uint8_t((x * 3 + y * 5 + index * 7) & 0xff);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = float((i + index) % 100) / 100.0f;
    frame.timecode = index;
    sound.timecode = index;
    if (record) sent_at += std::to_string(index) + " " + std::to_string(now_us()) + "\n";
    ZAVlib_send_send_video_v2(send, &frame);
    ZAVlib_send_send_audio_v3(send, &sound);
  };
  int64_t index = 1;
  for (; !posted("ready") && index < 30 * 120; ++index) send_one(index, false);
  // Reconnects: the receiver's connection gone, seen on this side.
  std::atomic<bool> counting{true};
  std::atomic<int> reconnects{0};
  std::thread watch([&] {
    bool connected = ZAVlib_send_get_no_connections(send, 0) > 0;
    while (counting) {
      const bool now = ZAVlib_send_get_no_connections(send, 0) > 0;
      if (connected && !now) ++reconnects;
      connected = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  const int64_t first = index, last = index + measured_frames;
  for (; index < last; ++index) send_one(index, true);
  // A second more, so that late frames of the window still come.
  for (int i = 0; i < 30; ++i) send_one(index++, false);
  counting = false;
  watch.join();
  post("sent_at", sent_at);
  post("reconnects", std::to_string(reconnects.load()));
  post("range", std::to_string(first) + " " + std::to_string(last));
  EXPECT_TRUE(wait_posted("done"));
  zavlib_send_context::destroy(sender);
}

TEST(quic_lossy_link_child, DISABLED_receiver) {
  enter_namespace();
  ASSERT_TRUE(wait_posted("port"));
  const std::string transport = read_posted("transport");
  const int32_t mode = transport == "mtcp" ? tcp_udp_stream::kind_multi_tcp
                                           : tcp_udp_stream::kind_quic;
  const std::string url = read_posted("sender_address") + ":" + read_posted("port");
  const ZAVlib_recv_create_v3_t s = {{"LOSSY (Source)", url.c_str()},
                                     ZAVLIB_RECV_COLOR_FORMAT_UYVY_BGRA,
                                     ZAVLIB_RECV_BANDWIDTH_HIGHEST, true, "Lossy"};
  std::unique_ptr<receiver_wrapper> h(receiver_wrapper::create(&s, "{}"));
  ASSERT_NE(nullptr, h);
  auto handle = reinterpret_cast<ZAVlib_recv_instance_t>(h.get());
  std::map<int64_t, int64_t> video_at;  // timecode -> arrival
  std::set<int64_t> audio_seen;
  bool ready = false;
  // One capture: a video frame's arrival time, an audio frame's timecode.
  auto take = [&] {
    ZAVlib_video_frame_v2_t v{};
    ZAVlib_audio_frame_v3_t a{};
    const auto type = ZAVlib_recv_capture_v3(handle, &v, &a, nullptr, 100);
    if (type == ZAVLIB_FRAME_TYPE_VIDEO) {
      video_at.emplace(v.timecode, now_us());
      ZAVlib_recv_free_video_v2(handle, &v);
      if (!ready && h->native_receiver()->receive_mode(0) == mode &&
          h->native_receiver()->receive_mode(1) == mode) {
        ready = true;
        post("ready");
      }
    } else if (type == ZAVLIB_FRAME_TYPE_AUDIO) {
      audio_seen.insert(a.timecode);
      ZAVlib_recv_free_audio_v3(handle, &a);
    }
  };
  for (auto until = std::chrono::steady_clock::now() + 150s;
       std::chrono::steady_clock::now() < until && !posted("range");)
    take();
  // What is still on its way.
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;)
    take();
  EXPECT_TRUE(ready);
  std::istringstream range(read_posted("range"));
  int64_t first = 0, last = 0;
  range >> first >> last;
  std::map<int64_t, int64_t> sent_at;
  std::istringstream sent(read_posted("sent_at"));
  for (int64_t i = 0, t = 0; sent >> i >> t;) sent_at[i] = t;
  int videos = 0, audios = 0;
  std::vector<int64_t> latencies, arrivals;
  for (int64_t i = first; i < last; ++i) {
    if (audio_seen.count(i)) ++audios;
    const auto got = video_at.find(i);
    if (got == video_at.end()) continue;
    ++videos;
    arrivals.push_back(got->second);
    if (sent_at.count(i)) latencies.push_back(got->second - sent_at[i]);
  }
  std::sort(arrivals.begin(), arrivals.end());
  int64_t pause = 0;
  for (size_t i = 1; i < arrivals.size(); ++i) pause = std::max(pause, arrivals[i] - arrivals[i - 1]);
  std::sort(latencies.begin(), latencies.end());
  const double p50 = latencies.empty() ? 0 : double(latencies[latencies.size() / 2]) / 1000;
  const double n = double(last - first);
  post("result", std::to_string(100.0 * videos / n) + " " + std::to_string(100.0 * audios / n) +
                     " " + std::to_string(double(pause) / 1000) + " " + std::to_string(p50));
  post("done");
}

}  // namespace
