// A hostile H.264 sender replayed against two receivers in one process, over loopback: stream A
// (640 x 360 declared and coded, 30 fps) forges the picture size of its parameter sets, stream B
// runs alongside untouched. Attacks: "16000" - 30 intra packets announcing 16000 x 16000;
// "8192_every_keyframe" - 10 s of the normal stream with every keyframe (one a second)
// announcing 8192 x 8192. Each run sends 2 s of normal video on A, the attack, then 6 s of normal
// video from the middle of a keyframe interval (so the decoder waits up to half a second for its
// next keyframe). Counters: peak_rss_mib (the process's peak resident size), recovery_s (from A's last
// forged packet to its next 640 x 360 picture), b_min_fps_ratio (B's lowest frame count in any
// second from the attack's start on, over the 30 it was sent).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "send/send_context.h"
#include "support/h26x_fixture.h"
#include "support/peak_rss.h"
#include "zav_recv.h"
#include "zav_send.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int w = 640, h = 360, fps = 30;

ZAVlib_send_instance_t instance_of(zavlib_send_context* s) {
  return reinterpret_cast<ZAVlib_send_instance_t>(s);
}

struct peer {
  zavlib_send_context* sender = nullptr;
  ZAVlib_recv_instance_t receiver = nullptr;
  std::atomic<bool> stop{false};
  std::thread capture;
  // Capture times of the pictures of the declared size, and of every picture.
  std::vector<clock_type::time_point> real, all;
  std::mutex lock;

  explicit peer(const char* name) {
    const ZAVlib_send_create_t settings{name, nullptr, false, false};
    sender = zavlib_send_context::create(&settings, nullptr, false);
    const std::string url = "127.0.0.1:" + std::to_string(sender->get_port());
    const ZAVlib_recv_create_v3_t r = {{sender->source()->name, url.c_str()},
                                       ZAVLIB_RECV_COLOR_FORMAT_UYVY_BGRA, 100, true, name};
    receiver = ZAVlib_recv_create_v3(&r);
    ZAVlib_send_get_no_connections(instance_of(sender), 10000);
    capture = std::thread([this] {
      while (!stop) {
        ZAVlib_video_frame_v2_t v{};
        if (ZAVlib_recv_capture_v3(receiver, &v, nullptr, nullptr, 50) !=
            ZAVLIB_FRAME_TYPE_VIDEO)
          continue;
        const auto now = clock_type::now();
        std::lock_guard guard(lock);
        all.push_back(now);
        if (v.width == w && v.height == h) real.push_back(now);
        ZAVlib_recv_free_video_v2(receiver, &v);
      }
    });
  }
  ~peer() {
    stop = true;
    capture.join();
    ZAVlib_recv_destroy(receiver);
    zavlib_send_context::destroy(sender);
  }
  void send(const zav::test::access_unit& unit) {
    const std::vector<uint8_t> packet = zav::test::compressed_packet(unit, false);
    ZAVlib_video_frame_v2_t frame{w, h, ZAVLIB_FOURCC('H', '2', '6', '4'), fps, 1, 16.0f / 9,
                                  ZAVLIB_FRAME_FORMAT_PROGRESSIVE, 0, packet.data(),
                                  int32_t(packet.size()), nullptr, 0};
    ZAVlib_send_send_video_v2(instance_of(sender), &frame);
  }
};

void size_bomb(benchmark::State& state) {
  const bool every_keyframe = state.range(0) != 0;
  const auto normal = zav::test::make_access_units(false, w, h, 300, fps);
  const auto intra = zav::test::make_access_units(false, w, h, 30, 1);
  if (normal.empty() || intra.empty()) {
    state.SkipWithError("the ffmpeg tool or libx264 is missing");
    return;
  }
  // The attack's packets, forged before the clock starts.
  std::vector<zav::test::access_unit> attack;
  if (every_keyframe) {
    for (const auto& u : normal)
      attack.push_back(u.keyframe ? zav::test::with_forged_picture_size(u, false, 8192, 8192) : u);
  } else {
    for (const auto& u : intra)
      attack.push_back(zav::test::with_forged_picture_size(u, false, 16000, 16000));
  }
  for (auto _ : state) {
    peer a("bomb a"), b("bomb b");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<bool> b_running{true};
    std::thread b_sender([&] {
      auto next = clock_type::now();
      for (size_t k = 0; b_running; ++k) {
        b.send(normal[k % normal.size()]);
        next += std::chrono::microseconds(1000000 / fps);
        std::this_thread::sleep_until(next);
      }
    });
    auto next = clock_type::now();
    auto paced = [&](const zav::test::access_unit& u) {
      a.send(u);
      next += std::chrono::microseconds(1000000 / fps);
      std::this_thread::sleep_until(next);
    };
    for (int k = 0; k < 2 * fps; ++k) paced(normal[size_t(k)]);
    const uint64_t base = zav::test::reset_peak_rss();
    const auto attack_start = clock_type::now();
    for (const auto& u : attack) paced(u);
    const auto attack_end = clock_type::now();
    // The stream goes on mid-interval, as it would after a sender stopped forging.
    for (int k = 0; k < 6 * fps; ++k) paced(normal[size_t(k + fps / 2)]);
    b_running = false;
    b_sender.join();

    state.counters["peak_rss_mib"] = double(zav::test::proc_status_bytes("VmHWM")) / (1 << 20);
    state.counters["attack_growth_mib"] = double(zav::test::peak_rss_growth(base)) / (1 << 20);
    double recovery = -1;
    {
      std::lock_guard guard(a.lock);
      for (const auto t : a.real)
        if (t > attack_end) {
          recovery = std::chrono::duration<double>(t - attack_end).count();
          break;
        }
    }
    state.counters["recovery_s"] = recovery;
    int worst = fps;
    {
      std::lock_guard guard(b.lock);
      for (auto from = attack_start; from + std::chrono::seconds(1) < attack_end +
                                                                        std::chrono::seconds(5);
           from += std::chrono::milliseconds(250)) {
        const auto to = from + std::chrono::seconds(1);
        const int n = int(std::count_if(b.all.begin(), b.all.end(),
                                        [&](auto t) { return t >= from && t < to; }));
        worst = std::min(worst, n);
      }
    }
    state.counters["b_min_fps_ratio"] = double(worst) / fps;
  }
}

BENCHMARK(size_bomb)->ArgName("8192_every_keyframe")->Arg(0)->Arg(1)->Iterations(1)->Unit(
    benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
