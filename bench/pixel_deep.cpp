// 4:2:0 pictures of 16-bit words (P016, I420P10) at 1920x1080 on one thread, next to libyuv's
// P016ToARGBMatrix and I010ToARGB and libswscale (point sampling, accurate rounding, bit-exact)
// doing the same work on the same buffers. Rates are bytes of picture written per second.
//
// ZAV_BENCH_MAX_TARGET=avx2 (or sse4) holds both our kernels and libyuv's at that instruction set.
#include <benchmark/benchmark.h>

#include <libyuv/convert_argb.h>
#include <libyuv/cpu_id.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pixel/planar/deep_420.h"
#include "ratio_report.h"
#include "target_limit.h"

namespace {

namespace px = zav::pixel;
// Every stride and byte count below comes from these two numbers: a row of 16-bit luma words is 2
// * w = 3840 bytes, and a BGRA row is 4 * w = 7680 bytes.
constexpr int32_t w = 1920, h = 1080;

// Sources: luma at 0, P016 chroma or I420P10 U at 1, I420P10 V at 2 (10-bit words); outputs at 3
// and 4. Every plane starts on a 64-byte boundary.
struct buffers {
  // Each plane holds 4 * w * h bytes, enough for a full BGRA output. The extra 64 bytes cover the
  // up to 63 bytes that at() skips to reach alignment.
  std::vector<uint8_t> storage[5];
  buffers() {
    // A fixed seed gives every run and every library the same picture.
    std::mt19937_64 rng(5);
    for (auto& s : storage) {
      s.resize(size_t(4) * w * h + 64);
      // Two bytes are written per word, low byte first. Masking with 0x3FF keeps each word in
      // 0..1023, so the data are valid 10-bit I420P10 samples and sit in the low bits of P016
      // words.
      for (size_t i = 0; i < s.size(); i += 2) {
        const auto word = static_cast<uint16_t>(rng() & 0x3FF);
        s[i] = static_cast<uint8_t>(word);
        if (i + 1 < s.size()) s[i + 1] = static_cast<uint8_t>(word >> 8);
      }
    }
  }
  // Returns the first 64-byte boundary inside plane i. If data() ends in 40 modulo 64, the offset
  // is (64 - 40) % 64 = 24; if it is already aligned, (64 - 0) % 64 = 0.
  uint8_t* at(int i) {
    auto p = reinterpret_cast<uintptr_t>(storage[i].data());
    return storage[i].data() + ((64 - p % 64) % 64);
  }
};
// The planes are built and filled once, on first use, and shared by every benchmark. This keeps
// the random fill of about 41 MB out of the timed loops.
buffers& buf() {
  static buffers b;
  return b;
}

template <class Convert>
void run(benchmark::State& state, int64_t bytes_out, Convert convert) {
  buffers& b = buf();
  for (auto _ : state) {
    convert(b);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes_out);
}

void zav_p016_to_bgra(benchmark::State& s) {
  // P016 chroma is one plane of interleaved U and V words at half height, and its row is as many
  // bytes as a luma row, 2 * w.
  run(s, int64_t(4) * w * h, [](buffers& b) {
    px::convert_p016_to_bgra_bt709(b.at(0), 2 * w, b.at(1), 2 * w, b.at(3), 4 * w, w, h);
  });
}
void zav_p016_to_nv12(benchmark::State& s) {
  // NV12 output is w * h luma bytes at plane 3 plus w * h / 2 interleaved chroma bytes at plane 4,
  // both with stride w. That makes 3110400 bytes in all.
  run(s, int64_t(w) * h * 3 / 2, [](buffers& b) {
    px::convert_p016_to_nv12(b.at(0), 2 * w, b.at(1), 2 * w, b.at(3), b.at(4), w, w, h);
  });
}
void zav_i420p10_to_uyvy(benchmark::State& s) {
  // The I420P10 U and V planes are w / 2 words wide, which is w bytes; UYVY output takes 2 bytes
  // per pixel.
  run(s, int64_t(2) * w * h, [](buffers& b) {
    px::convert_i420p10_to_uyvy(b.at(0), 2 * w, b.at(1), w, b.at(2), w, b.at(3), 2 * w, w, h);
  });
}
void zav_i420p10_to_bgra(benchmark::State& s) {
  run(s, int64_t(4) * w * h, [](buffers& b) {
    px::convert_i420p10_to_bgra_bt709(b.at(0), 2 * w, b.at(1), w, b.at(2), w, b.at(3), 4 * w, w,
                                      h);
  });
}
void libyuv_i420p10_to_bgra(benchmark::State& s) {
  run(s, int64_t(4) * w * h, [](buffers& b) {
    // libyuv takes uint16_t pointers and strides in words, so w and w / 2 describe the same rows
    // as the 2 * w and w bytes given to our kernels.
    libyuv::I010ToARGB(reinterpret_cast<const uint16_t*>(b.at(0)), w,
                       reinterpret_cast<const uint16_t*>(b.at(1)), w / 2,
                       reinterpret_cast<const uint16_t*>(b.at(2)), w / 2, b.at(3), 4 * w, w, h);
  });
}
void libyuv_p016_to_bgra(benchmark::State& s) {
  run(s, int64_t(4) * w * h, [](buffers& b) {
    // kYuvH709Constants selects the BT.709 matrix, which matches the bt709 used by our P016
    // kernel.
    libyuv::P016ToARGBMatrix(reinterpret_cast<const uint16_t*>(b.at(0)), w,
                             reinterpret_cast<const uint16_t*>(b.at(1)), w, b.at(3), 4 * w,
                             &libyuv::kYuvH709Constants, w, h);
  });
}
// libswscale at the same size, the context made once.
void swscale(benchmark::State& s, AVPixelFormat from, AVPixelFormat to, int64_t bytes_out) {
  // The context is made before run and freed after it, so only sws_scale is inside the timed loop.
  SwsContext* sws = sws_getContext(w, h, from, w, h, to, SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT,
                                   nullptr, nullptr, nullptr);
  // Skipping returns here, so no run happens and no byte count is set.
  if (!sws) return s.SkipWithError("no libswscale context");
  const bool p016 = from == AV_PIX_FMT_P016LE;
  buffers& b = buf();
  // P016 has two source planes (luma and interleaved chroma) and I420P10 has three; unused slots
  // get nullptr with stride 0.
  const uint8_t* src[4] = {b.at(0), b.at(1), p016 ? nullptr : b.at(2), nullptr};
  const int strides[4] = {2 * w, p016 ? 2 * w : w, p016 ? 0 : w, 0};
  // Output stride is w bytes for NV12 luma, 4 * w for BGRA, and otherwise 2 * w for UYVY. Only
  // NV12 gets a second output plane, its interleaved UV at stride w.
  const int out_stride = to == AV_PIX_FMT_NV12 ? w : to == AV_PIX_FMT_BGRA ? 4 * w : 2 * w;
  uint8_t* dst[4] = {b.at(3), b.at(4), nullptr, nullptr};
  const int dst_strides[4] = {out_stride, to == AV_PIX_FMT_NV12 ? w : 0, 0, 0};
  // The buffers argument goes unused because src and dst were computed above from the same shared
  // planes.
  run(s, bytes_out, [&](buffers&) { sws_scale(sws, src, strides, 0, h, dst, dst_strides); });
  sws_freeContext(sws);
}
void swscale_p016_to_bgra(benchmark::State& s) {
  swscale(s, AV_PIX_FMT_P016LE, AV_PIX_FMT_BGRA, int64_t(4) * w * h);
}
void swscale_p016_to_nv12(benchmark::State& s) {
  swscale(s, AV_PIX_FMT_P016LE, AV_PIX_FMT_NV12, int64_t(w) * h * 3 / 2);
}
void swscale_i420p10_to_uyvy(benchmark::State& s) {
  swscale(s, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_UYVY422, int64_t(2) * w * h);
}
void swscale_i420p10_to_bgra(benchmark::State& s) {
  swscale(s, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_BGRA, int64_t(4) * w * h);
}

// Registration order puts each of our kernels directly before the rival libraries doing the same
// conversion.
#define ZAV_BENCH(f) BENCHMARK(f)->Unit(benchmark::kMicrosecond)
ZAV_BENCH(zav_p016_to_bgra);
ZAV_BENCH(libyuv_p016_to_bgra);
ZAV_BENCH(swscale_p016_to_bgra);
ZAV_BENCH(zav_p016_to_nv12);
ZAV_BENCH(swscale_p016_to_nv12);
ZAV_BENCH(zav_i420p10_to_uyvy);
ZAV_BENCH(swscale_i420p10_to_uyvy);
ZAV_BENCH(zav_i420p10_to_bgra);
ZAV_BENCH(libyuv_i420p10_to_bgra);
ZAV_BENCH(swscale_i420p10_to_bgra);

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  std::vector<ratio_report::pair> pairs;
  // The pair names are built from the same suffix, so each must match a registered function name
  // exactly.
  for (const char* name : {"p016_to_bgra", "p016_to_nv12", "i420p10_to_uyvy", "i420p10_to_bgra"})
    pairs.push_back({std::string("zav_") + name, std::string("swscale_") + name});
  pairs.push_back({"zav_p016_to_bgra", "libyuv_p016_to_bgra"});
  pairs.push_back({"zav_i420p10_to_bgra", "libyuv_i420p10_to_bgra"});
  // libyuv held alike: no AVX-512 at AVX2, nor AVX at SSE4.
  const int64_t target = zav::bench::limit_targets();
  const int avx512 = libyuv::kCpuHasAVX512BW | libyuv::kCpuHasAVX512VL | libyuv::kCpuHasAVX512VNNI |
                     libyuv::kCpuHasAVX512VBMI | libyuv::kCpuHasAVX512VBMI2 |
                     libyuv::kCpuHasAVX512VBITALG | libyuv::kCpuHasAVX512VPOPCNTDQ |
                     libyuv::kCpuHasGFNI;
  const int avx = libyuv::kCpuHasAVX | libyuv::kCpuHasAVX2 | libyuv::kCpuHasFMA3 |
                  libyuv::kCpuHasF16C;
  // Only AVX2 and SSE4 targets change libyuv; any other target leaves its features as detected.
  if (target == HWY_AVX2) libyuv::MaskCpuFlags(~avx512);
  if (target == HWY_SSE4) libyuv::MaskCpuFlags(~(avx512 | avx));
  ratio_report report(std::move(pairs));
  return report.run(argc, argv);
}
