// A hostile sender replayed against two receivers in one process, over loopback: stream A forges
// the picture size of its parameter sets, stream B runs alongside untouched (the same codec, size
// and rate, 30 fps). Each run sends 2 s of normal video on A, the attack, then 6 s of normal
// video from the middle of a keyframe interval (so the decoder waits up to half a second for its
// next keyframe).
//
// size_bomb (H.264, 640 x 360 declared and coded): "16000" - 30 intra packets announcing
// 16000 x 16000; "8192_every_keyframe" - 10 s of the normal stream with every keyframe (one a
// second) announcing 8192 x 8192.
//
// size_bomb_hevc (HEVC, 1280 x 720 declared and coded in 16 x 16 coding blocks): 30 intra packets
// announcing 16000 x 16000 in the form the run names (support/h26x_fixture.h): annex_b (soundly
// escaped), annex_b_zero_runs (00 00 00 left unescaped), record (in a configuration record whose
// first byte is 0; A's stream is in records and length-prefixed packets throughout, and the attack
// opens with one escaped Annex B forgery, which any reader refuses, so that the records reach a
// freshly opened decoder), length_prefixed (a sound record, the forged set in the length-prefixed
// packets) and annex_b_zero_runs_64_sets (64 picture parameter sets beside the set).
//
// Counters: peak_rss_mib (the process's peak resident size), attack_growth_mib (its rise during
// the attack), recovery_s (from A's last forged packet to its next picture of the declared size),
// b_min_fps_ratio (B's lowest frame count in any second from the attack's start on, over the 30
// it was sent).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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
using zav::test::access_unit;
using zav::test::set_form;
constexpr int fps = 30;

ZAVlib_send_instance_t instance_of(zavlib_send_context* s) {
  return reinterpret_cast<ZAVlib_send_instance_t>(s);
}

struct stream_format {
  bool hevc;
  int width, height;
};

struct peer {
  stream_format format;
  zavlib_send_context* sender = nullptr;
  ZAVlib_recv_instance_t receiver = nullptr;
  std::atomic<bool> stop{false};
  std::thread capture;
  // Capture times of the pictures of the declared size, and of every picture.
  std::vector<clock_type::time_point> real, all;
  std::mutex lock;

  peer(const char* name, stream_format f) : format(f) {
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
        if (v.width == format.width && v.height == format.height) real.push_back(now);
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
  void send(const access_unit& unit) {
    const std::vector<uint8_t> packet = zav::test::compressed_packet(unit, format.hevc);
    const uint32_t fourcc = format.hevc ? ZAVLIB_FOURCC('H', 'E', 'V', 'C')
                                        : ZAVLIB_FOURCC('H', '2', '6', '4');
    ZAVlib_video_frame_v2_t frame{format.width, format.height, fourcc, fps, 1, 16.0f / 9,
                                  ZAVLIB_FRAME_FORMAT_PROGRESSIVE, 0, packet.data(),
                                  int32_t(packet.size()), nullptr, 0};
    ZAVlib_send_send_video_v2(instance_of(sender), &frame);
  }
};

// One replay: A sends `a_normal` for 2 s, `attack`, then `a_normal` for 6 s from the middle of a
// keyframe interval; B sends `b_normal` all along.
void replay(benchmark::State& state, stream_format format, const std::vector<access_unit>& a_normal,
            const std::vector<access_unit>& b_normal, const std::vector<access_unit>& attack) {
  for (auto _ : state) {
    peer a("bomb a", format), b("bomb b", format);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<bool> b_running{true};
    std::thread b_sender([&] {
      auto next = clock_type::now();
      for (size_t k = 0; b_running; ++k) {
        b.send(b_normal[k % b_normal.size()]);
        next += std::chrono::microseconds(1000000 / fps);
        std::this_thread::sleep_until(next);
      }
    });
    auto next = clock_type::now();
    auto paced = [&](const access_unit& u) {
      a.send(u);
      next += std::chrono::microseconds(1000000 / fps);
      std::this_thread::sleep_until(next);
    };
    for (int k = 0; k < 2 * fps; ++k) paced(a_normal[size_t(k) % a_normal.size()]);
    const uint64_t base = zav::test::reset_peak_rss();
    const auto attack_start = clock_type::now();
    for (const auto& u : attack) paced(u);
    const auto attack_end = clock_type::now();
    // The stream goes on mid-interval, as it would after a sender stopped forging.
    for (int k = 0; k < 6 * fps; ++k) paced(a_normal[size_t(k + fps / 2) % a_normal.size()]);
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

void size_bomb(benchmark::State& state) {
  const bool every_keyframe = state.range(0) != 0;
  const stream_format format{false, 640, 360};
  const auto normal = zav::test::make_access_units(false, format.width, format.height, 300, fps);
  const auto intra = zav::test::make_access_units(false, format.width, format.height, 30, 1);
  if (normal.empty() || intra.empty()) {
    state.SkipWithError("the ffmpeg tool or libx264 is missing");
    return;
  }
  // The attack's packets, forged before the clock starts.
  std::vector<access_unit> attack;
  if (every_keyframe) {
    for (const auto& u : normal)
      attack.push_back(u.keyframe ? zav::test::with_forged_picture_size(u, false, 8192, 8192) : u);
  } else {
    for (const auto& u : intra)
      attack.push_back(zav::test::with_forged_picture_size(u, false, 16000, 16000));
  }
  replay(state, format, normal, normal, attack);
}

BENCHMARK(size_bomb)->ArgName("8192_every_keyframe")->Arg(0)->Arg(1)->Iterations(1)->Unit(
    benchmark::kSecond)->UseRealTime();

void size_bomb_hevc(benchmark::State& state) {
  static constexpr set_form forms[] = {set_form::annex_b, set_form::annex_b_zero_runs,
                                       set_form::record, set_form::length_prefixed,
                                       set_form::annex_b_zero_runs_64_sets};
  static constexpr const char* names[] = {"annex_b", "annex_b_zero_runs", "record",
                                          "length_prefixed", "annex_b_zero_runs_64_sets"};
  const set_form form = forms[state.range(0)];
  state.SetLabel(names[state.range(0)]);
  const stream_format format{true, 1280, 720};
  // Three keyframe intervals, repeated: their keyframes are random access points.
  const auto normal = zav::test::make_access_units(true, format.width, format.height, 3 * fps, fps);
  const auto intra = zav::test::make_access_units(true, format.width, format.height, 30, 1);
  if (normal.empty() || intra.empty()) {
    state.SkipWithError("the ffmpeg tool or libx265 is missing");
    return;
  }
  std::vector<access_unit> a_normal, attack;
  for (const auto& u : normal) a_normal.push_back(zav::test::sent_form(u, true, form));
  for (size_t k = 0; k < intra.size(); ++k) {
    // A record is read only by a decoder that opens: the first forgery makes A's decoder start
    // over.
    const bool opener = form == set_form::record && k == 0;
    attack.push_back(zav::test::sent_form(intra[k], true, opener ? set_form::annex_b : form, true));
    if (attack.back().bytes.empty()) {
      state.SkipWithError("the parameter set is beyond the fixture's rewriter");
      return;
    }
  }
  replay(state, format, a_normal, normal, attack);
}

BENCHMARK(size_bomb_hevc)->ArgName("form")->DenseRange(0, 4)->Iterations(1)->Unit(
    benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
