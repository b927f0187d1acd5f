// Kestrel decoding speed: a 1920x1080 "KSQ2" frame from the encoder, in the sender's form, to
// UYVY on one worker and on four, against libjpeg-turbo decoding the same picture as a 4:2:2 JPEG
// of about the same size to planar YUV (tjDecompressToYUV2).
//
// The picture, the qualities and the sizes are those of kestrel_fixture.h.
//
// The one-step inverse transform of 8-bit 4:2:2 macroblocks into UYVY runs on its own too, a
// 1080p frame's worth of macroblocks (coded and flat blocks mixed, rows 4-7 in some), against its
// scalar twin; ZAV_BENCH_MAX_TARGET (target_limit.h) holds it at a lower instruction set.
#include <benchmark/benchmark.h>

#include <random>

#include "codec/kestrel/kestrel_decoder_workers.h"
#include "codec/kestrel/kestrel_idct.h"
#include "kestrel_fixture.h"
#include "ratio_report.h"
#include "target_limit.h"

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

// Macroblocks as a decoder meets them: luma mostly coded, often with rows 4-7; chroma often flat
// or without rows 4-7. A few distinct ones, taken in turn.
struct uyvy422_macroblocks {
  static constexpr int distinct = 64;
  alignas(64) int16_t blocks[distinct][8][64];
  int16_t* coded[distinct][8];
  uint16_t masks[distinct][8];
  unsigned count[distinct];
  alignas(64) int16_t table[64];

  uyvy422_macroblocks() {
    std::mt19937 rng(7);
    int16_t raster[64];
    for (int i = 0; i < 64; ++i) raster[i] = static_cast<int16_t>(i == 0 ? 16 : 16 + i / 2);
    kc::kestrel_idct_table(raster, table);
    for (int m = 0; m < distinct; ++m) {
      count[m] = 0;
      for (int slot = 0; slot < 8; ++slot) {
        int16_t* block = blocks[m][slot];
        const bool luma = slot < 4;
        if (rng() % 8 < (luma ? 7u : 4u)) {
          const bool deep = rng() % 4 < (luma ? 3u : 1u);
          uint16_t mask = 1;
          for (int i = 0; i < 64; ++i) block[i] = 0;
          for (unsigned row = 0; row < (deep ? 8u : 4u); ++row) {
            for (unsigned col = 0; col < 8; ++col) {
              if (row + col > 0 && rng() % 3 == 0) {
                block[kc::kestrel_coefficient_index(row, col)] =
                    static_cast<int16_t>(static_cast<int>(rng() % 41) - 20);
                mask = static_cast<uint16_t>(mask | 1u << row);
              }
            }
          }
          block[0] = static_cast<int16_t>(static_cast<int>(rng() % 1600) - 800);
          coded[m][count[m]] = block;
          masks[m][count[m]++] = mask;
        } else {
          kc::kestrel_dc_fill8(block, rng() % 2048);
        }
      }
    }
  }
};

template <bool Vectors>
void uyvy422_transform(benchmark::State& state) {
  static uyvy422_macroblocks* const mbs = new uyvy422_macroblocks;
  kc::kestrel_idct_uyvy422_fn kernel = &kc::kestrel_idct8_uyvy422_scalar;
  if constexpr (Vectors) {
    kernel = kc::kestrel_idct8_uyvy422_kernel();
    if (!kernel) {
      state.SkipWithError("no vector kernel at this target");
      return;
    }
  }
  constexpr int columns = 120, rows = 68;  // 1920x1088
  const ptrdiff_t stride = 2 * 16 * columns;
  std::vector<uint8_t> uyvy(size_t(stride) * 16 * rows);
  for (auto _ : state) {
    int m = 0;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < columns; ++x, m = (m + 1) % uyvy422_macroblocks::distinct) {
        kernel(mbs->blocks[m], mbs->count[m], mbs->coded[m], mbs->masks[m], mbs->table,
               uyvy.data() + size_t(16 * y) * size_t(stride) + 32 * x, stride);
      }
    }
    benchmark::DoNotOptimize(uyvy.data());
  }
  state.SetItemsProcessed(state.iterations());
}
void kestrel_idct_uyvy422(benchmark::State& state) { uyvy422_transform<true>(state); }
void kestrel_idct_uyvy422_scalar(benchmark::State& state) { uyvy422_transform<false>(state); }
BENCHMARK(kestrel_idct_uyvy422)->Unit(benchmark::kMicrosecond);
BENCHMARK(kestrel_idct_uyvy422_scalar)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  zav::bench::limit_targets();
  ratio_report report({ratio_report::pair{"kestrel_decode_uyvy", "turbojpeg_decode_yuv422"},
                       ratio_report::pair{"kestrel_idct_uyvy422", "kestrel_idct_uyvy422_scalar"}});
  return report.run(argc, argv);
}
