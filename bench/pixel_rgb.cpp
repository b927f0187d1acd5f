// Conversions between UYVY and BGRA, and from I420, NV12, I422 and I422 with alpha to BGRA, at
// 1920x1080 on one thread with packed rows, against libyuv (UYVYToARGB, ARGBToUYVY, I420ToARGB,
// NV12ToARGB, I422ToARGB, I422AlphaToARGB; libyuv's ARGB is B, G, R, A in memory) and libswscale
// (point sampling, same size) converting the same buffers.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <random>
#include <vector>

#include "pixel/planar_rgb.h"
#include "pixel/rgb_yuv.h"
#include "pixel/yuv_rgb.h"
#include "ratio_report.h"

namespace {

// Every stride, plane offset and byte count below is derived from these two numbers.
constexpr int width = 1920;
constexpr int height = 1080;

// One shared set of buffers serves every benchmark. Some conversions read a buffer that others
// write, so the picture data change between runs but the sizes never do. bgra, at 4 bytes per
// pixel, also takes the 3-byte BGR24 output and three separate 1-byte planes.
struct buffers {
  // The planar sources use the front of `chroma` as their U, V (4:2:0, 4:2:2) or UV planes.
  std::vector<uint8_t> uyvy, alpha, bgra, luma, chroma;
  buffers()
      : uyvy(2 * width * height), alpha(width * height), bgra(4 * width * height),
        luma(width * height), chroma(width * height) {
    // A fixed seed fills every byte with the same random values on every run.
    std::mt19937 rng(1);
    for (auto* v : {&uyvy, &alpha, &bgra, &luma, &chroma})
      for (auto& b : *v) b = static_cast<uint8_t>(rng());
  }
  // U starts at the front of chroma. V starts at w * h / 2 = 1036800, the size of a 4:2:2 U plane
  // (w / 2 by h), so a 4:2:2 V plane ends exactly at chroma's end. 4:2:0 sources instead place V
  // at w * h / 4.
  const uint8_t* u() const { return chroma.data(); }
  const uint8_t* v() const { return chroma.data() + width * height / 2; }
};

// The buffers are built once, on first use, so the allocation and random fill stay outside every
// timed loop.
buffers& data() {
  static buffers b;
  return b;
}

// Items are frames. Bytes are a fixed 6 per pixel, 12441600 per frame, for every conversion
// whatever its formats, so byte rates scale with frame rates.
void count(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());  // frames
  state.SetBytesProcessed(state.iterations() * int64_t{width} * height * 6);
}

void zav_uyvy_to_bgra(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    // Source and output are packed rows whose stride is exactly their width in bytes, with no
    // padding.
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
    // Alpha comes from its own plane, one byte per pixel with stride width, next to the UYVY
    // plane.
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
    // libyuv's ARGB is B, G, R, A in memory, so this writes the same layout as our BGRA kernels.
    libyuv::UYVYToARGB(d.uyvy.data(), 2 * width, d.bgra.data(), 4 * width, width, height);
    benchmark::ClobberMemory();
  }
  count(state);
}
BENCHMARK(libyuv_uyvy_to_argb)->Unit(benchmark::kMicrosecond);

// Only packed formats go through this helper, so one plane on each side is enough. The context is
// made before the loop and freed after it, so only sws_scale is timed. If the context fails, the
// run is skipped and no counts are set.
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
    // The output is split into two parts: UYVY into uyvy and alpha into its own plane.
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
    // Only the UYVY plane is written; the source's fourth byte is not given an output here.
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
    // This reads the same BGRA bytes as our two kernels above.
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

void zav_uyvy_to_bgr24(benchmark::State& state) {
  auto& d = data();
  for (auto _ : state) {
    // Three bytes per pixel go into the front of bgra with stride 3 * width, filling 6220800 of
    // its 8294400 bytes.
    zav::pixel::convert_uyvy_to_bgr24_bt709(d.uyvy.data(), 2 * width, d.bgra.data(), 3 * width,
                                            width, height);
    benchmark::ClobberMemory();
  }
  count(state);
}
BENCHMARK(zav_uyvy_to_bgr24)->Unit(benchmark::kMicrosecond);

void swscale_uyvy_to_bgr24(benchmark::State& state) {
  auto& d = data();
  swscale_run(state, AV_PIX_FMT_UYVY422, d.uyvy.data(), 2 * width, AV_PIX_FMT_BGR24,
              d.bgra.data(), 3 * width);
}
BENCHMARK(swscale_uyvy_to_bgr24)->Unit(benchmark::kMicrosecond);

void zav_uyvy_to_rgbp(benchmark::State& state) {
  auto& d = data();
  // The three output planes are w * h bytes each, at offsets 0, 2073600 and 4147200 into bgra.
  uint8_t* r = d.bgra.data();
  for (auto _ : state) {
    zav::pixel::convert_uyvy_to_rgbp_bt709(d.uyvy.data(), 2 * width, r, r + width * height,
                                           r + 2 * width * height, width, width, height);
    benchmark::ClobberMemory();
  }
  count(state);
}
BENCHMARK(zav_uyvy_to_rgbp)->Unit(benchmark::kMicrosecond);

// Planar G, B, R: libswscale's planar RGB layout.
void swscale_uyvy_to_gbrp(benchmark::State& state) {
  auto& d = data();
  // The G, B and R planes land at the same three offsets our planar kernel writes, each with
  // stride width.
  SwsContext* ctx = sws_getContext(width, height, AV_PIX_FMT_UYVY422, width, height,
                                   AV_PIX_FMT_GBRP, SWS_POINT, nullptr, nullptr, nullptr);
  const uint8_t* const src[4] = {d.uyvy.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {2 * width, 0, 0, 0};
  uint8_t* p = d.bgra.data();
  uint8_t* const dst[4] = {p, p + width * height, p + 2 * width * height, nullptr};
  const int dst_stride[4] = {width, width, width, 0};
  for (auto _ : state) {
    sws_scale(ctx, src, src_stride, 0, height, dst, dst_stride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  count(state);
}
BENCHMARK(swscale_uyvy_to_gbrp)->Unit(benchmark::kMicrosecond);

// Planar sources through libzav (zav true) or libyuv.
void planar_to_bgra(benchmark::State& state, zav::pixel::planar_layout layout, bool zav) {
  using zav::pixel::planar_layout;
  auto& d = data();
  // 4:2:0 layouts carry chroma at half height. NV12 carries U and V interleaved in one plane, so
  // its chroma row is width bytes, not width / 2.
  const bool half_rows = layout == planar_layout::i420 || layout == planar_layout::nv12;
  const int32_t chroma_stride = layout == planar_layout::nv12 ? width : width / 2;
  // A 4:2:0 U plane is w / 2 by h / 2 = 518400 bytes, so V follows it at w * h / 4. 4:2:2 layouts
  // use v(), at w * h / 2.
  const uint8_t* v = half_rows ? d.u() + width * height / 4 : d.v();
  // The four planes are luma, U (or interleaved UV for NV12), V and alpha. Their strides in bytes
  // are width, chroma_stride, width / 2 and width.
  const zav::pixel::planar_source source{{d.luma.data(), d.u(), v, d.alpha.data()},
                                         {width, chroma_stride, width / 2, width}};
  for (auto _ : state) {
    if (zav) {
      zav::pixel::convert_planar_to_rgb({zav::pixel::yuv_matrix::bt709, zav::pixel::rgb_order::bgr,
                                         layout},
                                        source, d.bgra.data(), 4 * width, width, height);
    } else if (layout == planar_layout::i420) {
      libyuv::I420ToARGB(d.luma.data(), width, d.u(), width / 2, v, width / 2, d.bgra.data(),
                         4 * width, width, height);
    } else if (layout == planar_layout::nv12) {
      libyuv::NV12ToARGB(d.luma.data(), width, d.u(), width, d.bgra.data(), 4 * width, width,
                         height);
    } else if (layout == planar_layout::i422) {
      libyuv::I422ToARGB(d.luma.data(), width, d.u(), width / 2, v, width / 2, d.bgra.data(),
                         4 * width, width, height);
    } else {
      // The final 0 is libyuv's attenuate flag, so the colours are not premultiplied by alpha.
      libyuv::I422AlphaToARGB(d.luma.data(), width, d.u(), width / 2, v, width / 2,
                              d.alpha.data(), width, d.bgra.data(), 4 * width, width, height, 0);
    }
    benchmark::ClobberMemory();
  }
  // These are the same counts that count() sets, so these rows compare with the packed ones above.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{width} * height * 6);
}
constexpr auto i420 = zav::pixel::planar_layout::i420;
constexpr auto nv12 = zav::pixel::planar_layout::nv12;
constexpr auto i422 = zav::pixel::planar_layout::i422;
constexpr auto i422a = zav::pixel::planar_layout::i422a;
// Each wrapper gives a layout and a library its own registered name, which the ratio report pairs.
void zav_i420_to_bgra(benchmark::State& s) { planar_to_bgra(s, i420, true); }
void zav_nv12_to_bgra(benchmark::State& s) { planar_to_bgra(s, nv12, true); }
void zav_i422_to_bgra(benchmark::State& s) { planar_to_bgra(s, i422, true); }
void zav_i422a_to_bgra(benchmark::State& s) { planar_to_bgra(s, i422a, true); }
void libyuv_i420_to_argb(benchmark::State& s) { planar_to_bgra(s, i420, false); }
void libyuv_nv12_to_argb(benchmark::State& s) { planar_to_bgra(s, nv12, false); }
void libyuv_i422_to_argb(benchmark::State& s) { planar_to_bgra(s, i422, false); }
void libyuv_i422alpha_to_argb(benchmark::State& s) { planar_to_bgra(s, i422a, false); }
BENCHMARK(zav_i420_to_bgra)->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuv_i420_to_argb)->Unit(benchmark::kMicrosecond);
BENCHMARK(zav_nv12_to_bgra)->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuv_nv12_to_argb)->Unit(benchmark::kMicrosecond);
BENCHMARK(zav_i422_to_bgra)->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuv_i422_to_argb)->Unit(benchmark::kMicrosecond);
BENCHMARK(zav_i422a_to_bgra)->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuv_i422alpha_to_argb)->Unit(benchmark::kMicrosecond);

// How far the I420 to BGRA bytes lie from libswscale's exact conversion (video range to full
// range, point sampling, accurate rounding) on the benchmark picture: the largest difference per
// channel, printed before the runs.
void print_distance_to_swscale() {
  auto& d = data();
  const uint8_t* u = d.u();
  // V follows the 4:2:0 U plane at w * h / 4, the same placement planar_to_bgra uses for I420.
  const uint8_t* v = d.u() + width * height / 4;
  std::vector<uint8_t> ours(4 * width * height), theirs(4 * width * height);
  // The conversion is run once with each matrix, on both our side and libswscale's, over the
  // shared picture.
  for (const auto& [matrix, colorspace, label] :
       {std::tuple{zav::pixel::yuv_matrix::bt601, SWS_CS_ITU601, "BT.601"},
        std::tuple{zav::pixel::yuv_matrix::bt709, SWS_CS_ITU709, "BT.709"}}) {
    zav::pixel::convert_planar_to_rgb({matrix, zav::pixel::rgb_order::bgr,
                                       zav::pixel::planar_layout::i420},
                                      {{d.luma.data(), u, v}, {width, width / 2, width / 2}},
                                      ours.data(), 4 * width, width, height);
    SwsContext* ctx = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height,
                                     AV_PIX_FMT_BGRA, SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT,
                                     nullptr, nullptr, nullptr);
    // Range 0 for the source and 1 for the destination select video range in and full range out. 1
    // << 16 is 1.0 in the 16.16 fixed point of contrast and saturation, so those two stay neutral.
    const int* table = sws_getCoefficients(colorspace);
    sws_setColorspaceDetails(ctx, table, 0, table, 1, 0, 1 << 16, 1 << 16);
    const uint8_t* const src[4] = {d.luma.data(), u, v, nullptr};
    const int src_stride[4] = {width, width / 2, width / 2, 0};
    uint8_t* const dst[4] = {theirs.data(), nullptr, nullptr, nullptr};
    const int dst_stride[4] = {4 * width, 0, 0, 0};
    sws_scale(ctx, src, src_stride, 0, height, dst, dst_stride);
    sws_freeContext(ctx);
    // Indexes 0, 1 and 2 are B, G and R in memory, and the alpha byte at i + 3 is skipped. The
    // uint8 values promote to int before subtracting, so ours 197 against theirs 200 gives 3, not
    // a wrapped byte.
    int worst[3] = {0, 0, 0};
    for (size_t i = 0; i < ours.size(); i += 4)
      for (int c = 0; c < 3; ++c) worst[c] = std::max(worst[c], std::abs(ours[i + c] - theirs[i + c]));
    std::printf("I420 to BGRA, %s: largest difference to libswscale R %d, G %d, B %d\n", label,
                worst[2], worst[1], worst[0]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // This runs before the report, so its lines print ahead of the benchmark tables.
  print_distance_to_swscale();
  using zav::bench::ratio_report;
  // libyuv has no UYVY-with-alpha counterpart here, so zav_uyva_to_bgra is set against libyuv's
  // plain UYVY conversion.
  ratio_report report({
      ratio_report::pair{"zav_uyvy_to_bgra", "libyuv_uyvy_to_argb"},
      ratio_report::pair{"zav_uyvy_to_bgra", "swscale_uyvy_to_bgra"},
      ratio_report::pair{"zav_uyva_to_bgra", "libyuv_uyvy_to_argb"},
      ratio_report::pair{"zav_bgra_to_uyva", "libyuv_argb_to_uyvy"},
      ratio_report::pair{"zav_bgra_to_uyva", "swscale_bgra_to_uyvy"},
      ratio_report::pair{"zav_bgrx_to_uyvy", "libyuv_argb_to_uyvy"},
      ratio_report::pair{"zav_bgrx_to_uyvy", "swscale_bgra_to_uyvy"},
      ratio_report::pair{"zav_uyvy_to_bgr24", "swscale_uyvy_to_bgr24"},
      ratio_report::pair{"zav_uyvy_to_rgbp", "swscale_uyvy_to_gbrp"},
      ratio_report::pair{"zav_i420_to_bgra", "libyuv_i420_to_argb"},
      ratio_report::pair{"zav_nv12_to_bgra", "libyuv_nv12_to_argb"},
      ratio_report::pair{"zav_i422_to_bgra", "libyuv_i422_to_argb"},
      ratio_report::pair{"zav_i422a_to_bgra", "libyuv_i422alpha_to_argb"},
  });
  // The report's result becomes the program's exit status.
  return report.run(argc, argv);
}
