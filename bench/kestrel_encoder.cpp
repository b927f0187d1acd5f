// Kestrel encoding speed: a 1920x1080 UYVY picture to a "KSQ2" frame of the 1080p30 target size
// (468,750 bytes), in the sender's form (extended, skip blocks, short DC), on one worker (the
// calling thread) and on four "ksqc" workers, against libjpeg-turbo compressing the same picture
// from planar 4:2:2 YUV (tjCompressFromYUV) to about the same number of bytes.
//
// The picture, the qualities and the sizes are those of kestrel_fixture.h.
//
// The fused fetch and transform of packed 4:2:2 macroblocks runs on its own too, over the whole
// synthetic picture, against its scalar twin; ZAV_BENCH_MAX_TARGET (target_limit.h) holds it at a
// lower instruction set.
#include <benchmark/benchmark.h>

#include <memory>

#include "codec/kestrel/kestrel_fdct.h"
#include "codec/kestrel/kestrel_legacy_encoder.h"
#include "kestrel_fixture.h"
#include "ratio_report.h"
#include "target_limit.h"

namespace {

using namespace zav::bench::kestrel;

void kestrel_encode_uyvy(benchmark::State& state) {
  auto& f = data();
  encoder e(f.quality, static_cast<int>(state.range(0)) == 1 ? 0 : 4);
  int size = 0;
  for (auto _ : state) {
    size = kc::kestrel_encoder_encode_field(e.ctx, f.picture, f.out.data(),
                                            static_cast<int32_t>(f.out.size()), false);
    benchmark::DoNotOptimize(f.out.data());
  }
  if (size <= 0) state.SkipWithError("encode failed");
  state.counters["bytes_per_frame"] = size;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(kestrel_encode_uyvy)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The legacy engine, at the same quality, as video-version-1 receivers take the picture: its two
// fields in one frame.
void kestrel_legacy_encode_uyvy(benchmark::State& state) {
  auto& f = data();
  auto ctx = std::make_unique<kc::kestrel_legacy_encoder_t>();
  kc::kestrel_legacy_encoder_create(ctx.get(), 2, width, height, f.quality, 0, false,
                                    state.range(0) == 4, false);
  int size = 0;
  for (auto _ : state) {
    size = kc::kestrel_legacy_encoder_encode_interleaved(
        ctx.get(), f.out.data(), static_cast<int32_t>(f.out.size()), f.uyvy.data(),
        f.picture.stride[0], nullptr, 0);
    benchmark::DoNotOptimize(f.out.data());
  }
  if (size <= 0) state.SkipWithError("encode failed");
  state.counters["bytes_per_frame"] = size;
  state.SetItemsProcessed(state.iterations());
  kc::kestrel_legacy_encoder_destroy(ctx.get());
}
BENCHMARK(kestrel_legacy_encode_uyvy)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void turbojpeg_compress_yuv422(benchmark::State& state) {
  auto& f = data();
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> jpeg(tjBufSize(width, height, TJSAMP_422));
  unsigned long size = 0;
  for (auto _ : state) {
    unsigned char* p = jpeg.data();
    size = jpeg.size();
    if (tjCompressFromYUV(tj, f.yuv.data(), width, 1, height, TJSAMP_422, &p, &size,
                          f.jpeg_quality, TJFLAG_NOREALLOC) != 0)
      state.SkipWithError(tjGetErrorStr2(tj));
    benchmark::DoNotOptimize(p);
  }
  state.counters["bytes_per_frame"] = static_cast<double>(size);
  state.SetItemsProcessed(state.iterations());
  tjDestroy(tj);
}
// Registered with the same arguments as the Kestrel runs, so that each gets a ratio.
BENCHMARK(turbojpeg_compress_yuv422)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

template <bool Vectors>
void fdct_packed422(benchmark::State& state) {
  if (Vectors && !kc::kestrel_fdct_has_packed422()) {
    state.SkipWithError("no vector kernel at this target");
    return;
  }
  static const std::vector<uint8_t> uyvy = zav::test::make_synthetic_picture(width, height).uyvy;
  int16_t natural[64];
  for (int i = 0; i < 64; ++i) natural[i] = static_cast<int16_t>(32767 / (2 + i / 4));
  kc::kestrel_quantiser_t quantiser;
  kc::kestrel_quantiser_prepare(quantiser, natural);
  alignas(64) int16_t blocks[8][64];
  int16_t* const slots[8] = {blocks[0], blocks[1], blocks[2], blocks[3],
                             blocks[4], blocks[5], blocks[6], blocks[7]};
  uint64_t masks[8];
  const ptrdiff_t stride = 2 * width;
  for (auto _ : state) {
    for (int y = 0; y + 16 <= height; y += 16) {
      for (int x = 0; x < width; x += 16) {
        const uint8_t* src = uyvy.data() + y * stride + 2 * x;
        if constexpr (Vectors) {
          kc::kestrel_fdct_quant_packed422(src, stride, true, slots, quantiser, masks);
        } else {
          kc::kestrel_fdct_quant_packed422_portable(src, stride, true, slots, natural, masks);
        }
        benchmark::DoNotOptimize(masks);
        benchmark::DoNotOptimize(blocks);
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void kestrel_fdct_packed422(benchmark::State& state) { fdct_packed422<true>(state); }
void kestrel_fdct_packed422_scalar(benchmark::State& state) { fdct_packed422<false>(state); }
BENCHMARK(kestrel_fdct_packed422)->Unit(benchmark::kMicrosecond);
BENCHMARK(kestrel_fdct_packed422_scalar)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  zav::bench::limit_targets();
  ratio_report report({ratio_report::pair{"kestrel_encode_uyvy", "turbojpeg_compress_yuv422"},
                       ratio_report::pair{"kestrel_legacy_encode_uyvy",
                                          "turbojpeg_compress_yuv422"},
                       ratio_report::pair{"kestrel_fdct_packed422",
                                          "kestrel_fdct_packed422_scalar"}});
  return report.run(argc, argv);
}
