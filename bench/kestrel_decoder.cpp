// Kestrel decoding speed: a 1920x1080 "KSQ2" frame to UYVY on one worker and on four, against
// libjpeg-turbo decoding the same picture as a 4:2:2 JPEG of about the same size to planar YUV.
//
// The frame is built from a synthetic picture with a plain floating-point DCT and the format's
// own quantisation; libjpeg-turbo compresses the same planes at the quality whose size comes
// closest to the Kestrel frame's.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "../tests/support/kestrel_frame_builder.h"
#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_decoder_workers.h"
#include "codec/kestrel/kestrel_tables.h"
#include "ratio_report.h"

namespace {

namespace kc = Processing::ZAV::Codecs;
namespace kt = zav::test::kestrel;

constexpr int width = 1920, height = 1080, quality = 90;

struct picture {
  std::vector<uint8_t> y, cb, cr;  // 4:2:2 planes
};

picture make_picture() {
  picture p;
  p.y.resize(size_t(width) * height);
  p.cb.resize(size_t(width / 2) * height);
  p.cr.resize(p.cb.size());
  uint32_t noise = 12345;
  for (int yy = 0; yy < height; ++yy) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      const double v = 128 + 60 * std::sin(x * 0.013 + yy * 0.007) + 30 * std::sin(x * 0.11) *
                                                                          std::cos(yy * 0.09) +
                       ((noise >> 16) % 17) - 8;
      p.y[size_t(yy) * width + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      if (x % 2 == 0) {
        p.cb[size_t(yy) * (width / 2) + x / 2] =
            static_cast<uint8_t>(128 + 40 * std::sin(x * 0.004 + yy * 0.011));
        p.cr[size_t(yy) * (width / 2) + x / 2] =
            static_cast<uint8_t>(128 + 40 * std::cos(x * 0.006 - yy * 0.005));
      }
    }
  }
  return p;
}

// One 8x8 block of a plane (edges repeated) as a block description at the given quality.
kt::block_spec code_block(const std::vector<uint8_t>& plane, int plane_width, int bx, int by) {
  double s[8][8];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      const int x = std::min(bx + c, plane_width - 1), y = std::min(by + r, height - 1);
      s[r][c] = plane[size_t(y) * plane_width + x];
    }
  }
  uint16_t weights[64];
  kc::kestrel_build_weights(quality, weights);
  int levels[64];
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
          sum += s[r][c] * std::cos((2 * r + 1) * v * M_PI / 16) * std::cos((2 * c + 1) * u * M_PI / 16);
        }
      }
      const double cu = u ? 0.5 : std::sqrt(0.125), cv = v ? 0.5 : std::sqrt(0.125);
      const double coefficient = cu * cv * sum * (u || v ? 1 : 1);
      const int i = v * 8 + u;
      levels[i] = i == 0 ? static_cast<int>(std::lround(coefficient * 8))
                         : static_cast<int>(std::lround(coefficient * 16 / weights[i]));
    }
  }
  kt::block_spec b;
  b.dc = std::clamp(levels[0], 0, 2047);
  int run = 0;
  for (int p = 1; p < 64; ++p) {
    const int level = std::clamp(levels[kc::kestrel_zigzag_scan[p]], -2048, 2047);
    if (level == 0) {
      ++run;
      continue;
    }
    b.ac.push_back({run, level});
    run = 0;
  }
  return b;
}

struct fixture {
  picture pic = make_picture();
  std::vector<uint8_t> kestrel;
  std::vector<uint8_t> jpeg;
  int jpeg_quality = 0;

  fixture() {
    kt::frame_layout f;
    f.type = 2;
    f.width = width;
    f.height = height;
    f.quality_code = quality;
    kestrel = kt::build_regular(f, [&](int, int row, int column) {
      kt::macroblock_spec mb;
      const int x = column * 16, y = row * 16;
      for (int i = 0; i < 4; ++i) mb.blocks.push_back(code_block(pic.y, width, x + 8 * (i % 2), y + 8 * (i / 2)));
      for (int half = 0; half < 2; ++half) {
        mb.blocks.push_back(code_block(pic.cb, width / 2, x / 2, y + 8 * half));
        mb.blocks.push_back(code_block(pic.cr, width / 2, x / 2, y + 8 * half));
      }
      return mb;
    });
    // The JPEG quality whose size comes closest to the Kestrel frame's.
    tjhandle tj = tjInitCompress();
    const unsigned char* planes[3] = {pic.y.data(), pic.cb.data(), pic.cr.data()};
    const int strides[3] = {width, width / 2, width / 2};
    long best = -1;
    for (int q = 10; q <= 100; ++q) {
      unsigned char* out = nullptr;
      unsigned long size = 0;
      if (tjCompressFromYUVPlanes(tj, planes, width, strides, height, TJSAMP_422, &out, &size, q,
                                  0) != 0) {
        continue;
      }
      const long diff = std::labs(static_cast<long>(size) - static_cast<long>(kestrel.size()));
      if (best < 0 || diff < best) {
        best = diff;
        jpeg.assign(out, out + size);
        jpeg_quality = q;
      }
      tjFree(out);
    }
    tjDestroy(tj);
    std::printf("Kestrel frame %zu bytes (quality %d); JPEG %zu bytes (quality %d)\n",
                kestrel.size(), quality, jpeg.size(), jpeg_quality);
  }
};

fixture& data() {
  static fixture f;
  return f;
}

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
    const bool ok = kc::kestrel_decoder_decode(&ctx, f.kestrel.data(), f.kestrel.size(),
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
    if (tjDecompressToYUV2(tj, f.jpeg.data(), f.jpeg.size(), yuv.data(), width, 1, height, 0)) {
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
