// What the codec framework's Kestrel ports cost over the engines they drive: a 1920x1080 UYVY
// picture compressed through the compress port (settings parsed, input checked, frame copied
// out) against the same encoder called directly, and the resulting "KSQ2" frame decoded through
// the decompress port against the decoder called directly. Both sides use four workers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "../tests/support/synthetic_picture.h"
#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_encoder.h"
#include "codec/kestrel_compress_port.h"
#include "codec/kestrel_decompress_port.h"
#include "core/worker_thread.h"
#include "ratio_report.h"

namespace {

namespace kc = Processing::ZAV::Codecs;
using kc::details::video_codec_impl::kestrel::compress_port;
using kc::details::video_codec_impl::kestrel::decompress_port;

// The same size and quality are given to the fixture's compress port (through the settings string)
// and to the direct encoder, so port and direct benchmarks code identical work.
constexpr int width = 1920, height = 1080;
constexpr int quality = 90;
constexpr const char* settings = "<compress FourCC=\"KSQ2\" Q=\"90\"/>";

// Built once: compresses the synthetic picture through a compress port and keeps the input
// description, the coded description and the coded frame that the decompress benchmarks reuse.
struct fixture {
  zav::test::synthetic_picture source = zav::test::make_synthetic_picture(width, height);
  std::vector<uint8_t> payload = source.uyvy;
  kc::video_desc_t in{};
  std::vector<uint8_t> frame;
  kc::video_desc_t coded{};

  fixture() {
    in.set_defaults();
    in.width = width;
    in.height = height;
    in.metadata = settings;
    compress_port port(in, nullptr, 0, 0);
    // process_frame must run first: it fills coded, whose data_size_in_bytes sizes frame before
    // output_frame copies the coded bytes into it.
    port.process_frame(coded, in, payload.data(), payload.size());
    frame.resize(coded.data_size_in_bytes);
    kc::video_desc_t next{};
    port.output_frame(next, coded, frame.data(), static_cast<int64_t>(frame.size()));
    std::printf("KSQ2 at quality %d: %zu bytes\n", quality, frame.size());
  }
};

// A function-local static, so the fixture is built by whichever benchmark runs first, and only
// once for the whole run.
fixture& data() {
  static fixture f;
  return f;
}

void kestrel_compress_port(benchmark::State& state) {
  auto& f = data();
  compress_port port(f.in, nullptr, 0, 0);
  // The output buffer gets twice the fixture frame's size, leaving room if a run codes a few bytes
  // more than the first one did.
  std::vector<uint8_t> out(f.frame.size() * 2);
  for (auto _ : state) {
    kc::video_desc_t ready{}, next{};
    if (!port.process_frame(ready, f.in, f.payload.data(), f.payload.size()) ||
        !port.output_frame(next, ready, out.data(), static_cast<int64_t>(out.size())))
      state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(kestrel_compress_port)->UseRealTime()->Unit(benchmark::kMillisecond);

void kestrel_compress_direct(benchmark::State& state) {
  auto& f = data();
  Utilities::Thread::worker_thread* workers[4];
  // Four threads are handed to the encoder below, matching the four workers the port side uses.
  for (auto*& w : workers) w = Utilities::Thread::worker_thread_create(false, "ksqc");
  kc::kestrel_encoder_t* ctx = kc::kestrel_encoder_alloc();
  kc::kestrel_encoder_init(ctx, width, height, quality, false, false, kc::kestrel_layout_uyvy, 2, 8,
                           4, workers);
  kc::kestrel_picture_t picture;
  picture.width = width;
  picture.height = height;
  picture.plane[0] = f.payload.data();
  picture.stride[0] = 2 * width;
  // Room for 4 bytes per pixel of a picture padded by 16 on each axis: 4 * 1936 * 1096 = 8,487,424
  // bytes, about twice the 4,147,200-byte UYVY input.
  std::vector<uint8_t> out(static_cast<size_t>(4 * (width + 16) * (height + 16)));
  for (auto _ : state) {
    // A size of zero or less counts as failure; a positive size is not checked against the
    // fixture's frame.
    if (kc::kestrel_encoder_encode_progressive(ctx, picture, out.data(),
                                               static_cast<int32_t>(out.size())) <= 0)
      state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  kc::kestrel_encoder_destroy(ctx);
  for (auto* w : workers) Utilities::Thread::worker_thread_destroy(w);
}
BENCHMARK(kestrel_compress_direct)->UseRealTime()->Unit(benchmark::kMillisecond);

void kestrel_decompress_port(benchmark::State& state) {
  auto& f = data();
  // The port is built from the coded description the fixture's compress port produced, so it
  // expects the same format and size.
  decompress_port port(f.coded, nullptr, 0, 0);
  std::vector<uint8_t> frame = f.frame;
  std::vector<uint8_t> uyvy(size_t{2} * width * height);
  for (auto _ : state) {
    kc::video_desc_t ready{}, next{};
    if (!port.process_frame(ready, f.coded, frame.data(), frame.size()) ||
        !port.output_frame(next, ready, uyvy.data(), 2 * width))
      state.SkipWithError("decompress failed");
    benchmark::DoNotOptimize(uyvy.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(kestrel_decompress_port)->UseRealTime()->Unit(benchmark::kMillisecond);

void kestrel_decompress_direct(benchmark::State& state) {
  auto& f = data();
  kc::kestrel_decoder_t ctx;
  // Unlike the one-worker case in the pictures benchmark, the decoder's workers are kept here, so
  // decoding runs on its pool.
  kc::kestrel_decoder_create(&ctx, 2, width, height, true);
  std::vector<uint8_t> uyvy(size_t{2} * width * height);
  for (auto _ : state) {
    if (!kc::kestrel_decoder_decode(&ctx, f.frame.data(), f.frame.size(), uyvy.data(), 2 * width,
                                    nullptr, 0, nullptr, 0, 0))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(uyvy.data());
  }
  state.SetItemsProcessed(state.iterations());
  kc::kestrel_decoder_destroy(&ctx);
}
BENCHMARK(kestrel_decompress_direct)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  // Each pair sets a port benchmark beside its direct counterpart; run parses the arguments, runs
  // the benchmarks and reports port over direct.
  ratio_report report({ratio_report::pair{"kestrel_compress_port", "kestrel_compress_direct"},
                       ratio_report::pair{"kestrel_decompress_port", "kestrel_decompress_direct"}});
  return report.run(argc, argv);
}
