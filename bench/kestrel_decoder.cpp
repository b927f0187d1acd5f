// Kestrel decoding speed: a 1920x1080 "KSQ2" frame from the encoder, in the sender's form, to
// UYVY on one worker and on four, against libjpeg-turbo decoding the same picture as a 4:2:2 JPEG
// of about the same size to planar YUV (tjDecompressToYUV2).
//
// The picture, the qualities and the sizes are those of kestrel_fixture.h.
#include <benchmark/benchmark.h>

#include "codec/kestrel/kestrel_decoder_workers.h"
#include "kestrel_fixture.h"
#include "ratio_report.h"

namespace {

using namespace zav::bench::kestrel;

void kestrel_decode_uyvy(benchmark::State& state) {
  const auto& f = data();
  kc::kestrel_decoder_t ctx;
  kc::kestrel_decoder_create(&ctx, 2, width, height, true);
  if (state.range(0) == 1) {  // one worker: the slices run one after another on this thread
    kc::kestrel_decoder_workers_destroy(ctx.workers);
    ctx.workers = nullptr;
  }
  std::vector<uint8_t> uyvy(size_t(width) * 2 * height);
  for (auto _ : state) {
    const bool ok = kc::kestrel_decoder_decode(&ctx, f.kestrel_frame.data(), f.kestrel_frame.size(),
                                               uyvy.data(), width * 2, nullptr, 0, nullptr, 0, 0);
    if (!ok) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(uyvy.data());
  }
  state.SetItemsProcessed(state.iterations());
  kc::kestrel_decoder_destroy(&ctx);
}
BENCHMARK(kestrel_decode_uyvy)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void turbojpeg_decode_yuv422(benchmark::State& state) {
  const auto& f = data();
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> yuv(tjBufSizeYUV2(width, 1, height, TJSAMP_422));
  for (auto _ : state) {
    if (tjDecompressToYUV2(tj, f.jpeg_frame.data(), f.jpeg_frame.size(), yuv.data(), width, 1, height, 0)) {
      state.SkipWithError(tjGetErrorStr2(tj));
    }
    benchmark::DoNotOptimize(yuv.data());
  }
  state.SetItemsProcessed(state.iterations());
  tjDestroy(tj);
}
// Registered with the same argument as both Kestrel runs, so that each gets a ratio.
BENCHMARK(turbojpeg_decode_yuv422)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  ratio_report report({ratio_report::pair{"kestrel_decode_uyvy", "turbojpeg_decode_yuv422"}});
  return report.run(argc, argv);
}
