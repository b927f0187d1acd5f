// Kestrel encoding speed: a 1920x1080 UYVY picture to a "KSQ2" frame of the 1080p30 target size
// (468,750 bytes), in the sender's form (extended, skip blocks, short DC), on one worker (the
// calling thread) and on four "ksqc" workers, against libjpeg-turbo compressing the same picture
// from planar 4:2:2 YUV (tjCompressFromYUV) to about the same number of bytes.
//
// The picture, the qualities and the sizes are those of kestrel_fixture.h.
#include <benchmark/benchmark.h>

#include <memory>

#include "codec/kestrel/kestrel_legacy_encoder.h"
#include "kestrel_fixture.h"
#include "ratio_report.h"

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

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  ratio_report report({ratio_report::pair{"kestrel_encode_uyvy", "turbojpeg_compress_yuv422"},
                       ratio_report::pair{"kestrel_legacy_encode_uyvy",
                                          "turbojpeg_compress_yuv422"}});
  return report.run(argc, argv);
}
