// YUV layout conversions at 1920x1080 on one thread, each next to the reference library doing the
// same work on the same buffers: libyuv where it has the conversion, libswscale (point sampling,
// accurate rounding, bit-exact) for the planar pictures to UYVY. Rates are bytes of picture
// converted per second (the destination's size), so the ratios compare like with like.
#include <benchmark/benchmark.h>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <random>
#include <vector>

#include "pixel/four_byte.h"
#include "pixel/nv12.h"
#include "pixel/p216.h"
#include "pixel/p216_widen.h"
#include "pixel/planar/planar_to_uyvy.h"
#include "pixel/plane_copy.h"
#include "pixel/plane_width.h"
#include "pixel/uyvy_alpha.h"
#include "pixel/uyvy_repack.h"
#include "ratio_report.h"

namespace {

namespace px = zav::pixel;
// Both sizes are even, so the w / 2 chroma widths and the halved I420 chroma rows used below come
// out whole.
constexpr int32_t w = 1920, h = 1080;

// Source and destination buffers large enough for every conversion here (four bytes a pixel),
// filled once with random bytes. Every plane starts on a 64-byte boundary.
struct buffers {
  // Six byte buffers, one per index 0 to 5 used by the benchmarks; sources and destinations never
  // share an index.
  std::vector<uint8_t> storage[6];
  buffers() {
    std::mt19937_64 rng(3);
    for (auto& s : storage) {
      // At 1920x1080 this is 8,294,400 bytes plus 64 spare, enough for a four-byte-a-pixel picture
      // after at() skips up to 63 bytes to reach alignment.
      s.resize(size_t(4) * w * h + 64);
      for (auto& b : s) b = uint8_t(rng());
    }
  }
  // Returns the first 64-byte-aligned byte of buffer i. The outer % 64 keeps an already aligned
  // start in place: an address ending at offset 0 gets 0, not 64, while one at offset 10 gets 54.
  uint8_t* at(int i) {
    auto p = reinterpret_cast<uintptr_t>(storage[i].data());
    return storage[i].data() + ((64 - p % 64) % 64);
  }
};
// A function-local static, so the six buffers are built once, on the first call, and shared by
// every benchmark in the process.
buffers& buf() {
  static buffers b;
  return b;
}

template <class Convert>
void run(benchmark::State& state, int64_t bytes_out, Convert convert) {
  // The first call fills all six buffers, about 50 MB of random bytes, outside the timed loop.
  buffers& b = buf();  // filled before the clock starts
  for (auto _ : state) {
    convert(b);
    // Forces the compiler to treat all memory as written, so the conversion's stores cannot be
    // dropped as unused.
    benchmark::ClobberMemory();
  }
  // bytes_out is the destination's size, so the rate is destination bytes per second; for I420 to
  // NV12 that is 1920*1080*3/2 = 3,110,400 bytes an iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes_out);
}

// I420 at 0 (Y), 1 (U), 2 (V); NV12 chroma at 1; 4:2:2 chroma at 1 and 2; output at 3, 4, 5.
void zav_i420_to_nv12(benchmark::State& s) {
  run(s, int64_t(w) * h * 3 / 2, [](buffers& b) {
    // NV12's interleaved chroma at 4 has h / 2 rows of w bytes, giving 1.5 bytes a pixel in all.
    px::convert_i420_to_nv12(b.at(0), w, b.at(1), w / 2, b.at(2), w / 2, b.at(3), w, b.at(4), w, w, h);
  });
}
void libyuv_i420_to_nv12(benchmark::State& s) {
  run(s, int64_t(w) * h * 3 / 2, [](buffers& b) {
    libyuv::I420ToNV12(b.at(0), w, b.at(1), w / 2, b.at(2), w / 2, b.at(3), w, b.at(4), w, w, h);
  });
}
void zav_uyvy_to_i422(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    // UYVY is two bytes a pixel; Y goes to 3, and U and V to 4 and 5, each w / 2 bytes a row.
    px::convert_uyvy_to_i422(b.at(0), 2 * w, b.at(3), w, b.at(4), w / 2, b.at(5), w / 2, w, h);
  });
}
void libyuv_uyvy_to_i422(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    libyuv::UYVYToI422(b.at(0), 2 * w, b.at(3), w, b.at(4), w / 2, b.at(5), w / 2, w, h);
  });
}
void zav_uyvy_to_y(benchmark::State& s) {
  run(s, int64_t(w) * h, [](buffers& b) {
    // Paired with libyuv's UYVYToY, this writes one luma byte a pixel.
    px::convert_uyvy_to_plane8(b.at(0), 2 * w, b.at(3), w, w, h, false);
  });
}
void libyuv_uyvy_to_y(benchmark::State& s) {
  run(s, int64_t(w) * h, [](buffers& b) { libyuv::UYVYToY(b.at(0), 2 * w, b.at(3), w, w, h); });
}
void zav_plane16_to_plane8(benchmark::State& s) {
  run(s, int64_t(w) * h, [](buffers& b) {
    px::convert_plane16_to_plane8(b.at(0), 2 * w, b.at(3), w, w, h);
  });
}
void libyuv_plane16_to_plane8(benchmark::State& s) {
  run(s, int64_t(w) * h, [](buffers& b) {
    // libyuv's 16-bit strides count samples, not bytes, so w here matches the 2 * w bytes given to
    // the zav call. A scale of 256 keeps each sample's top byte: 0xABCD becomes 0xAB.
    libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(b.at(0)), w, b.at(3), w, 256, w, h);
  });
}
// The P216 chroma plane of a 4:2:2 picture from two 16-bit planes of w / 2 samples.
void zav_interleave_plane16_pair(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    // Each source row is w / 2 samples of two bytes; the destination row holds w samples, one U
    // and one V per pair.
    px::interleave_plane16_pair(b.at(1), w, b.at(2), w, b.at(3), 2 * w, w / 2, h);
  });
}
void libyuv_interleave_plane16_pair(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    // Strides are in samples again: w / 2 samples is the w bytes of the zav call. A depth of 16
    // leaves the samples unshifted.
    libyuv::MergeUVPlane_16(reinterpret_cast<const uint16_t*>(b.at(1)), w / 2,
                            reinterpret_cast<const uint16_t*>(b.at(2)), w / 2,
                            reinterpret_cast<uint16_t*>(b.at(3)), w, w / 2, h, 16);
  });
}
// Padded rows, so that the copy goes row by row.
void zav_copy_plane(benchmark::State& s) {
  // The 64 pad bytes of each row are not counted in the bytes written.
  run(s, int64_t(w) * h, [](buffers& b) { px::copy_plane(b.at(0), w + 64, b.at(3), w + 64, w, h); });
}
void libyuv_copy_plane(benchmark::State& s) {
  run(s, int64_t(w) * h, [](buffers& b) { libyuv::CopyPlane(b.at(0), w + 64, b.at(3), w + 64, w, h); });
}

void zav_i420_to_uyvy(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    px::convert_i420_to_uyvy(b.at(0), w, b.at(1), w / 2, b.at(2), w / 2, b.at(3), 2 * w, w, h);
  });
}
void libyuv_i420_to_uyvy(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    libyuv::I420ToUYVY(b.at(0), w, b.at(1), w / 2, b.at(2), w / 2, b.at(3), 2 * w, w, h);
  });
}
void zav_i422_to_uyvy(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    px::convert_i422_to_uyvy(b.at(0), w, b.at(1), w / 2, b.at(2), w / 2, b.at(3), 2 * w, w, h);
  });
}
void libyuv_i422_to_uyvy(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    libyuv::I422ToUYVY(b.at(0), w, b.at(1), w / 2, b.at(2), w / 2, b.at(3), 2 * w, w, h);
  });
}
void zav_nv12_to_uyvy(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    px::convert_nv12_to_uyvy(b.at(0), w, b.at(1), w, b.at(3), 2 * w, w, h);
  });
}

// libswscale at the same size, the context made once.
void swscale_to_uyvy(benchmark::State& s, AVPixelFormat format, bool semiplanar) {
  // The context is made before run, so its set-up stays off the clock.
  SwsContext* sws = sws_getContext(w, h, format, w, h, AV_PIX_FMT_UYVY422,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr,
                                   nullptr);
  // NV12's second plane holds U and V interleaved, a full w bytes a row; planar chroma rows are w
  // / 2.
  const int strides[4] = {w, semiplanar ? w : w / 2, w / 2, 0};
  const int dst_strides[4] = {2 * w, 0, 0, 0};
  run(s, int64_t(w) * h * 2, [&](buffers& b) {
    const uint8_t* src[4] = {b.at(0), b.at(1), b.at(2), nullptr};
    uint8_t* dst[4] = {b.at(3), nullptr, nullptr, nullptr};
    // One call converts rows 0 to h, the whole picture as a single slice.
    sws_scale(sws, src, strides, 0, h, dst, dst_strides);
  });
  // Freed only after every iteration has run.
  sws_freeContext(sws);
}
void swscale_i420_to_uyvy(benchmark::State& s) { swscale_to_uyvy(s, AV_PIX_FMT_YUV420P, false); }
void swscale_i422_to_uyvy(benchmark::State& s) { swscale_to_uyvy(s, AV_PIX_FMT_YUV422P, false); }
void swscale_nv12_to_uyvy(benchmark::State& s) { swscale_to_uyvy(s, AV_PIX_FMT_NV12, true); }

// Four-byte pictures (BGRA, AYUV): the plain copy and the copy that also tests opacity.
void zav_copy_4bpp(benchmark::State& s) {
  run(s, int64_t(w) * h * 4, [](buffers& b) { px::copy_4bpp_plain(b.at(0), 4 * w, b.at(3), 4 * w, w, h); });
}
void zav_copy_4bpp_testing_opacity(benchmark::State& s) {
  run(s, int64_t(w) * h * 4, [](buffers& b) {
    bool opaque = false;
    // copy_4bpp also reports through opaque whether the picture was fully opaque.
    px::copy_4bpp(b.at(0), 4 * w, b.at(3), 4 * w, w, h, &opaque);
    // Keeps the opacity result alive, so the test cannot be optimized out of the timed work.
    benchmark::DoNotOptimize(opaque);
  });
}
void libyuv_copy_4bpp(benchmark::State& s) {
  run(s, int64_t(w) * h * 4, [](buffers& b) { libyuv::ARGBCopy(b.at(0), 4 * w, b.at(3), 4 * w, w, h); });
}
// Reuses the plain ARGBCopy row. Its pair in main therefore sets zav's copy with the opacity test
// against libyuv's copy without one.
void libyuv_copy_4bpp_testing_opacity(benchmark::State& s) { libyuv_copy_4bpp(s); }

// Conversions without a reference, for the record.
void zav_p216_to_uyvy(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    // P216 luma at 0 and interleaved chroma at 1, both two bytes a sample with 2 * w byte strides.
    px::convert_p216_to_uyvy(b.at(0), 2 * w, b.at(1), 2 * w, b.at(3), 2 * w, w, h);
  });
}
void zav_nv12_to_p216(benchmark::State& s) {
  run(s, int64_t(w) * h * 4, [](buffers& b) {
    // The destination is P216: a 2 * w luma row plus a 2 * w chroma row per picture row, four
    // bytes a pixel.
    px::convert_nv12_to_p216(b.at(0), w, b.at(1), w, b.at(3), 2 * w, b.at(4), 2 * w, w, h);
  });
}
void zav_uyvy_to_yuy2(benchmark::State& s) {
  run(s, int64_t(w) * h * 2, [](buffers& b) {
    px::convert_uyvy_to_yuy2(b.at(0), 2 * w, b.at(3), 2 * w, w, h);
  });
}

// Every row reports its times in microseconds.
#define ZAV_BENCH(f) BENCHMARK(f)->Unit(benchmark::kMicrosecond)
ZAV_BENCH(zav_i420_to_nv12);
ZAV_BENCH(libyuv_i420_to_nv12);
ZAV_BENCH(zav_uyvy_to_i422);
ZAV_BENCH(libyuv_uyvy_to_i422);
ZAV_BENCH(zav_uyvy_to_y);
ZAV_BENCH(libyuv_uyvy_to_y);
ZAV_BENCH(zav_plane16_to_plane8);
ZAV_BENCH(libyuv_plane16_to_plane8);
ZAV_BENCH(zav_interleave_plane16_pair);
ZAV_BENCH(libyuv_interleave_plane16_pair);
ZAV_BENCH(zav_copy_plane);
ZAV_BENCH(libyuv_copy_plane);
ZAV_BENCH(zav_i420_to_uyvy);
ZAV_BENCH(libyuv_i420_to_uyvy);
ZAV_BENCH(swscale_i420_to_uyvy);
ZAV_BENCH(zav_i422_to_uyvy);
ZAV_BENCH(libyuv_i422_to_uyvy);
ZAV_BENCH(swscale_i422_to_uyvy);
ZAV_BENCH(zav_nv12_to_uyvy);
ZAV_BENCH(swscale_nv12_to_uyvy);
ZAV_BENCH(zav_copy_4bpp);
ZAV_BENCH(zav_copy_4bpp_testing_opacity);
ZAV_BENCH(libyuv_copy_4bpp);
ZAV_BENCH(libyuv_copy_4bpp_testing_opacity);
ZAV_BENCH(zav_p216_to_uyvy);
ZAV_BENCH(zav_nv12_to_p216);
ZAV_BENCH(zav_uyvy_to_yuy2);

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  std::vector<ratio_report::pair> pairs;
  // Each suffix builds a zav_ name and a libyuv_ name that equal functions registered above.
  for (const char* name : {"i420_to_nv12", "uyvy_to_i422", "uyvy_to_y", "plane16_to_plane8",
                           "interleave_plane16_pair", "copy_plane", "i420_to_uyvy", "i422_to_uyvy",
                           "copy_4bpp", "copy_4bpp_testing_opacity"})
    pairs.push_back({std::string("zav_") + name, std::string("libyuv_") + name});
  // i420 and i422 to UYVY appear in both lists, so each zav row gets two ratios. nv12_to_uyvy has
  // only a swscale partner. The three rows with no reference are in no pair.
  for (const char* name : {"i420_to_uyvy", "i422_to_uyvy", "nv12_to_uyvy"})
    pairs.push_back({std::string("zav_") + name, std::string("swscale_") + name});
  // The list is moved in, not copied.
  ratio_report report(std::move(pairs));
  return report.run(argc, argv);
}
