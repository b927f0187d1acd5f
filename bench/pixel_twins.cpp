// Conversions that no reference library performs (VUYA float, YUV10B, the 30-bit word, RGB to
// packed 4:4:4) at 1920x1080 on one thread: the dispatched SIMD entry next to its scalar twin on
// the same buffers. Rates are bytes of destination written per second; the ratio is the vector
// kernel's gain over plain code.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pixel/pa16.h"
#include "pixel/rgb_to_444.h"
#include "pixel/word30.h"
#include "pixel/yuv10b.h"
#include "ratio_report.h"

namespace {

namespace px = zav::pixel;
namespace scalar = zav::pixel::scalar;
constexpr int32_t w = 1920, h = 1080;
constexpr int32_t yuv10b_row = 40 * w / 16;

// Three source planes of up to 8 bytes a pixel (random) and three destination planes of up to 16
// bytes a pixel (VUYA float), made once before the first clock starts.
std::vector<uint8_t>& plane(int i) {
  static std::array<std::vector<uint8_t>, 6> planes = [] {
    std::array<std::vector<uint8_t>, 6> made;
    std::mt19937_64 rng(5);
    for (int p = 0; p < 6; ++p) {
      made[p].resize(size_t(p < 3 ? 8 : 16) * w * h);
      for (auto& byte : made[p]) byte = uint8_t(rng());
    }
    return made;
  }();
  return planes[i];
}
uint8_t* at(int i) { return plane(i).data(); }

template <class Convert>
void run(benchmark::State& state, int64_t bytes_out, Convert convert) {
  at(0);
  for (auto _ : state) {
    convert();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes_out);
}

// Sources at 0, 1, 2 (Y, UV, A or three planes), destinations at 3, 4, 5. ns is px or scalar.
#define ZAV_TWIN_BENCH(name, bytes_out, call)                                             \
  void zav_##name(benchmark::State& s) {                                                  \
    run(s, bytes_out, [] {                                                                \
      namespace ns = px;                                                                  \
      call;                                                                               \
    });                                                                                   \
  }                                                                                       \
  void scalar_##name(benchmark::State& s) {                                               \
    run(s, bytes_out, [] {                                                                \
      namespace ns = scalar;                                                              \
      call;                                                                               \
    });                                                                                   \
  }                                                                                       \
  BENCHMARK(zav_##name)->Unit(benchmark::kMicrosecond);                                   \
  BENCHMARK(scalar_##name)->Unit(benchmark::kMicrosecond);

ZAV_TWIN_BENCH(pa16_to_vuya_f32, int64_t(16) * w * h,
               ns::convert_pa16_to_vuya_f32(at(0), 2 * w, at(1), 2 * w, at(2), 2 * w, at(3), 16 * w, w, h))
ZAV_TWIN_BENCH(p216_to_yuv10b, int64_t(yuv10b_row) * h,
               ns::convert_p216_to_yuv10b(at(0), 2 * w, at(1), 2 * w, at(3), yuv10b_row, w, h))
ZAV_TWIN_BENCH(pa16_to_yuv10b_premul, int64_t(yuv10b_row) * h,
               ns::convert_pa16_to_yuv10b_premul(at(0), 2 * w, at(1), 2 * w, at(2), 2 * w, at(3), yuv10b_row, w, h))
ZAV_TWIN_BENCH(yuv10b_to_p216, int64_t(4) * w * h,
               ns::convert_yuv10b_to_p216(at(0), yuv10b_row, at(3), 2 * w, at(4), 2 * w, w, h))
ZAV_TWIN_BENCH(yuv10b_to_uyvy, int64_t(2) * w * h,
               ns::convert_yuv10b_to_uyvy(at(0), yuv10b_row, at(3), 2 * w, w, h))
ZAV_TWIN_BENCH(planes16_to_word30, int64_t(4) * w * h,
               ns::convert_planes16_to_word30(at(0), 2 * w, at(1), 2 * w, at(2), 2 * w, at(3), 4 * w, w, h))
ZAV_TWIN_BENCH(word30_to_planes16, int64_t(6) * w * h,
               ns::convert_word30_to_planes16(at(0), 4 * w, at(3), 2 * w, at(4), 2 * w, at(5), 2 * w, w, h))
ZAV_TWIN_BENCH(bgra_to_ayuv_bt709, int64_t(4) * w * h,
               ns::convert_bgra_to_ayuv_bt709(at(0), 4 * w, at(3), 4 * w, w, h))
ZAV_TWIN_BENCH(bgrx_to_vuya_bt601, int64_t(4) * w * h,
               ns::convert_bgrx_to_vuya_bt601(at(0), 4 * w, at(3), 4 * w, w, h))

#undef ZAV_TWIN_BENCH

}  // namespace

int main(int argc, char** argv) {
  std::vector<zav::bench::ratio_report::pair> pairs;
  for (const char* name : {"pa16_to_vuya_f32", "p216_to_yuv10b", "pa16_to_yuv10b_premul",
                           "yuv10b_to_p216", "yuv10b_to_uyvy", "planes16_to_word30",
                           "word30_to_planes16", "bgra_to_ayuv_bt709", "bgrx_to_vuya_bt601"})
    pairs.emplace_back(std::string("zav_") + name, std::string("scalar_") + name);
  zav::bench::ratio_report report(pairs);
  return report.run(argc, argv);
}
