// The sender's uncompressed video path at 1080p: CPU time per frame (through
// ZAVlib_send_send_video_v2, no clocking) with no receiver, where the proxy is scaled but not
// coded, and with a receiver of low quality, where it is coded too; the proxy
// down-scaling (from the caches and from memory) against its scalar twin and libswscale's bilinear scaler on the same UYVY picture,
// the spacing of clocked 30000/1001 submissions, and ten seconds of 59.94 fps 1080p to a receiver
// on loopback with the frames it got counted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../tests/send/receiver_peer.h"
#include "ratio_report.h"
#include "send/send_context.h"
#include "send/video_frame.h"
#include "zav.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

constexpr int width = 1920, height = 1080;

const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> uyvy = [] {
    std::vector<uint8_t> p(size_t(2) * width * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < 2 * width; ++x)
        p[size_t(y) * 2 * width + x] = static_cast<uint8_t>(x % 2 ? (x / 2 + y) / 9 : 128 + (y % 64));
    return p;
  }();
  return uyvy;
}

ZAVlib_video_frame_v2_t frame_of(const std::vector<uint8_t>& p, int num, int den) {
  return {width, height, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), num, den, 0, ZAVLIB_FRAME_FORMAT_PROGRESSIVE,
          ZAVLIB_SYNTHESIZE_TIMECODE, p.data(), 0, nullptr, 0};
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void full_and_proxy_encode(benchmark::State& state) {
  ZAVlib_send_create_t settings{"bench encode", nullptr, false, false};
  ZAVlib_send_instance_t h = ZAVlib_send_create(&settings);
  const ZAVlib_video_frame_v2_t frame = frame_of(picture(), 60000, 1001);
  ZAVlib_send_send_video_v2(h, &frame);  // configures both encoders
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) ZAVlib_send_send_video_v2(h, &frame);
  state.counters["cpu_ms_per_frame"] =
      (process_cpu_seconds() - cpu0) * 1e3 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  ZAVlib_send_destroy(h);
}
BENCHMARK(full_and_proxy_encode)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with a receiver that takes low quality (and reads everything it gets), so that the
// proxy is coded for every frame: beside full_and_proxy_encode, where nothing takes the proxy
// and it is only scaled, this is what coding it costs.
void full_and_proxy_encode_low_receiver(benchmark::State& state) {
  ZAVlib_send_create_t settings{"bench proxy", nullptr, false, false};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  zav::test::receiver_peer peer(h->get_port());
  peer.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
  peer.send_metadata("<zav_video quality=\"low\"/>");
  peer.send_metadata("<zav_enabled_streams video=\"true\"/>");
  while (h->get_no_connections(1000) == 0) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done)
      if (!peer.read(200) && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const ZAVlib_video_frame_v2_t frame = frame_of(picture(), 60000, 1001);
  auto* handle = reinterpret_cast<ZAVlib_send_instance_t>(h);
  ZAVlib_send_send_video_v2(handle, &frame);
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) ZAVlib_send_send_video_v2(handle, &frame);
  state.counters["cpu_ms_per_frame"] =
      (process_cpu_seconds() - cpu0) * 1e3 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  done = true;
  reader.join();
  zavlib_send_context::destroy(h);
}
BENCHMARK(full_and_proxy_encode_low_receiver)->UseRealTime()->Unit(benchmark::kMillisecond);

void proxy_scale_uyvy(benchmark::State& state) {
  std::vector<uint8_t> out(2 * 640 * 360);
  for (auto _ : state) {
    zav::reference::send::scale_uyvy(picture().data(), 2 * width, width, height, out.data(),
                                     2 * 640, 640, 360);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(proxy_scale_uyvy)->Unit(benchmark::kMicrosecond);

// The same with the picture out of the caches, as a sender finds a captured frame: 64 MB are
// written between the runs (not timed).
void proxy_scale_uyvy_cold(benchmark::State& state) {
  std::vector<uint8_t> out(2 * 640 * 360);
  std::vector<uint8_t> evict(64 << 20);
  uint8_t value = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memset(evict.data(), ++value, evict.size());
    benchmark::DoNotOptimize(evict.data());
    state.ResumeTiming();
    zav::reference::send::scale_uyvy(picture().data(), 2 * width, width, height, out.data(),
                                     2 * 640, 640, 360);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(proxy_scale_uyvy_cold)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The scalar twin of the same scaler. libyuv has no packed 4:2:2 scaler to compare with (its
// scalers take planes), so the vectors are measured against the twin and against libswscale.
void proxy_scale_uyvy_scalar(benchmark::State& state) {
  std::vector<uint8_t> out(2 * 640 * 360);
  for (auto _ : state) {
    zav::reference::send::scalar::scale_uyvy(picture().data(), 2 * width, width, height,
                                             out.data(), 2 * 640, 640, 360);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(proxy_scale_uyvy_scalar)->Unit(benchmark::kMicrosecond);

void swscale_bilinear_uyvy(benchmark::State& state) {
  SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_UYVY422, 640, 360,
                                       AV_PIX_FMT_UYVY422, SWS_BILINEAR, nullptr, nullptr, nullptr);
  std::vector<uint8_t> out(2 * 640 * 360);
  const uint8_t* src[4] = {picture().data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {2 * width, 0, 0, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {2 * 640, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(context, src, src_stride, 0, height, dst, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(context);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(swscale_bilinear_uyvy)->Unit(benchmark::kMicrosecond);

// Clocked submissions of small 30000/1001 frames: the mean spacing, about 33.4 ms.
void clocked_spacing(benchmark::State& state) {
  ZAVlib_send_create_t settings{"bench clock", nullptr, true, true};
  ZAVlib_send_instance_t h = ZAVlib_send_create(&settings);
  std::vector<uint8_t> small(2 * 64 * 64, 128);
  ZAVlib_video_frame_v2_t frame{64, 64, ZAVLIB_FOURCC('U', 'Y', 'V', 'Y'), 30000, 1001, 0, 1,
                                ZAVLIB_SYNTHESIZE_TIMECODE, small.data(), 0, nullptr, 0};
  ZAVlib_send_send_video_v2(h, &frame);
  for (auto _ : state) ZAVlib_send_send_video_v2(h, &frame);
  state.SetItemsProcessed(state.iterations());
  ZAVlib_send_destroy(h);
}
BENCHMARK(clocked_spacing)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ten seconds of clocked 1080p at 60000/1001 to one receiver on loopback.
void loopback_1080p5994_ten_seconds(benchmark::State& state) {
  ZAVlib_send_create_t settings{"bench loopback", nullptr, true, true};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  zav::test::receiver_peer peer(h->get_port());
  peer.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
  peer.send_metadata("<zav_enabled_streams video=\"true\"/>");
  while (h->get_no_connections(1000) == 0) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<int> received{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done || received < 600) {
      auto m = peer.read(2000);
      if (!m) break;
      if (m->type == 0) ++received;
    }
  });
  const ZAVlib_video_frame_v2_t frame = frame_of(picture(), 60000, 1001);
  int sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < 600; ++i, ++sent)
      ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);
  }
  done = true;
  reader.join();
  state.counters["frames_sent"] = sent;
  state.counters["frames_received"] = received.load();
  state.counters["dropped"] = sent - received.load();
  zavlib_send_context::destroy(h);
}
BENCHMARK(loopback_1080p5994_ten_seconds)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  zav::bench::ratio_report report(
      {zav::bench::ratio_report::pair{"proxy_scale_uyvy", "swscale_bilinear_uyvy"},
       zav::bench::ratio_report::pair{"proxy_scale_uyvy", "proxy_scale_uyvy_scalar"}});
  return report.run(argc, argv);
}
