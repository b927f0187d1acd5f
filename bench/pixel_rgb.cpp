// Conversions between UYVY and BGRA at 1920x1080 on one thread, packed rows, against libyuv
// (UYVYToARGB, ARGBToUYVY: libyuv's ARGB is B, G, R, A in memory) and libswscale (point
// sampling, same size) converting the same buffers.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pixel/rgb_yuv.h"
#include "pixel/yuv_rgb.h"
#include "ratio_report.h"

namespace {

constexpr int width = 1920;
constexpr int height = 1080;

struct buffers {
  std::vector<uint8_t> uyvy, alpha, bgra;
  buffers() : uyvy(2 * width * height), alpha(width * height), bgra(4 * width * height) {
    std::mt19937 rng(1);
    for (auto& b : uyvy) b = static_cast<uint8_t>(rng());
    for (auto& b : alpha) b = static_cast<uint8_t>(rng());
    for (auto& b : bgra) b = static_cast<uint8_t>(rng());
  }
};

buffers& data() {
  static buffers b;
  return b;
}

void count(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());  // frames
  state.SetBytesProcessed(state.iterations() * int64_t{width} * height * 6);
}

void zav_uyvy_to_bgra(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    zav::pixel::convert_uyvy_to_bgra_bt709(d.uyvy.data(), 2 * width, d.bgra.data(), 4 * width,
                                           width, height);
    benchmark::ClobberMemory();
  }
  count(state);
}
BENCHMARK(zav_uyvy_to_bgra)->Unit(benchmark::kMicrosecond);

void zav_uyva_to_bgra(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    zav::pixel::convert_uyva_to_bgra_bt709(d.uyvy.data(), 2 * width, d.alpha.data(), width,
                                           d.bgra.data(), 4 * width, width, height);
    benchmark::ClobberMemory();
  }
  count(state);
}
BENCHMARK(zav_uyva_to_bgra)->Unit(benchmark::kMicrosecond);

void libyuv_uyvy_to_argb(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    libyuv::UYVYToARGB(d.uyvy.data(), 2 * width, d.bgra.data(), 4 * width, width, height);
    benchmark::ClobberMemory();
  }
  count(state);
}
BENCHMARK(libyuv_uyvy_to_argb)->Unit(benchmark::kMicrosecond);

void swscale_run(benchmark::State& state, AVPixelFormat from, const uint8_t* src, int src_stride,
                 AVPixelFormat to, uint8_t* dst, int dst_stride) {
  SwsContext* ctx = sws_getContext(width, height, from, width, height, to, SWS_POINT, nullptr,
                                   nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const uint8_t* const src_planes[4] = {src, nullptr, nullptr, nullptr};
  const int src_strides[4] = {src_stride, 0, 0, 0};
  uint8_t* const dst_planes[4] = {dst, nullptr, nullptr, nullptr};
  const int dst_strides[4] = {dst_stride, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, src_planes, src_strides, 0, height, dst_planes, dst_strides);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  count(state);
}

void swscale_uyvy_to_bgra(benchmark::State& state) {
  auto& d = data();
  swscale_run(state, AV_PIX_FMT_UYVY422, d.uyvy.data(), 2 * width, AV_PIX_FMT_BGRA, d.bgra.data(),
              4 * width);
}
BENCHMARK(swscale_uyvy_to_bgra)->Unit(benchmark::kMicrosecond);

void zav_bgra_to_uyva(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    zav::pixel::convert_bgra_to_uyva_bt709(d.bgra.data(), 4 * width, d.uyvy.data(), 2 * width,
                                           d.alpha.data(), width, width, height, nullptr);
    benchmark::ClobberMemory();
  }
  count(state);
}
BENCHMARK(zav_bgra_to_uyva)->Unit(benchmark::kMicrosecond);

void zav_bgrx_to_uyvy(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    zav::pixel::convert_bgrx_to_uyvy_bt709(d.bgra.data(), 4 * width, d.uyvy.data(), 2 * width,
                                           width, height);
    benchmark::ClobberMemory();
  }
  count(state);
}
BENCHMARK(zav_bgrx_to_uyvy)->Unit(benchmark::kMicrosecond);

void libyuv_argb_to_uyvy(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    libyuv::ARGBToUYVY(d.bgra.data(), 4 * width, d.uyvy.data(), 2 * width, width, height);
    benchmark::ClobberMemory();
  }
  count(state);
}
BENCHMARK(libyuv_argb_to_uyvy)->Unit(benchmark::kMicrosecond);

void swscale_bgra_to_uyvy(benchmark::State& state) {
  auto& d = data();
  swscale_run(state, AV_PIX_FMT_BGRA, d.bgra.data(), 4 * width, AV_PIX_FMT_UYVY422, d.uyvy.data(),
              2 * width);
}
BENCHMARK(swscale_bgra_to_uyvy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  ratio_report report({
      ratio_report::pair{"zav_uyvy_to_bgra", "libyuv_uyvy_to_argb"},
      ratio_report::pair{"zav_uyvy_to_bgra", "swscale_uyvy_to_bgra"},
      ratio_report::pair{"zav_uyva_to_bgra", "libyuv_uyvy_to_argb"},
      ratio_report::pair{"zav_bgra_to_uyva", "libyuv_argb_to_uyvy"},
      ratio_report::pair{"zav_bgra_to_uyva", "swscale_bgra_to_uyvy"},
      ratio_report::pair{"zav_bgrx_to_uyvy", "libyuv_argb_to_uyvy"},
      ratio_report::pair{"zav_bgrx_to_uyvy", "swscale_bgra_to_uyvy"},
  });
  return report.run(argc, argv);
}
