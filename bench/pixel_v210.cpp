// V210 <-> P216 at 1920x1080 on one thread, next to FFmpeg's V210 decoder and encoder (libavcodec,
// one thread) on the same picture. Rates are bytes of picture written per second (4 per pixel on
// the 16-bit side, 8/3 per pixel on the V210 side).
//
// The work compared: V210 to P216 unpacks every field and writes 16-bit samples, as FFmpeg's
// decoder does to yuv422p10 (its three planes hold the same number of bytes as P216's two; its
// samples stay in the low ten bits where ours move to the top). FFmpeg's figures include its
// per-frame packet and frame handling (a reference-counted packet sent again, a pooled frame taken
// and given back). P216 to V210 reads the destination too (it keeps bits 30-31 of every word);
// FFmpeg's encoder clips every sample to 4..1019 and writes a packet it allocates per frame.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pixel/v210_p216.h"
#include "ratio_report.h"

namespace {

namespace px = zav::pixel;
constexpr int32_t w = 1920, h = 1080;
constexpr std::ptrdiff_t v210_stride = (w + 47) / 48 * 128;

// A V210 picture, a P216 picture (luma plane then chroma plane), both of random 10-bit samples.
struct pictures {
  std::vector<uint8_t> v210 = std::vector<uint8_t>(v210_stride * h);
  std::vector<uint16_t> p216 = std::vector<uint16_t>(std::size_t{4} * w * h / 2);
  pictures() {
    std::mt19937_64 rng(210);
    for (auto& b : v210) b = static_cast<uint8_t>(rng());
    for (auto& s : p216) s = static_cast<uint16_t>(rng() & 0xFFC0);
  }
  uint8_t* luma() { return reinterpret_cast<uint8_t*>(p216.data()); }
  uint8_t* chroma() { return luma() + std::ptrdiff_t{2} * w * h; }
};
pictures& pics() {
  static pictures p;
  return p;
}

template <class Convert>
void run(benchmark::State& state, int64_t bytes_out, Convert convert) {
  for (auto _ : state) {
    convert();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes_out);
}

constexpr int64_t p216_bytes = int64_t{4} * w * h;
constexpr int64_t v210_bytes = v210_stride * h;

void zav_v210_to_p216(benchmark::State& s) {
  pictures& p = pics();
  run(s, p216_bytes, [&] {
    px::convert_v210_to_p216(p.v210.data(), v210_stride, p.luma(), 2 * w, p.chroma(), 2 * w, w, h);
  });
}
void zav_scalar_v210_to_p216(benchmark::State& s) {
  pictures& p = pics();
  run(s, p216_bytes, [&] {
    px::scalar::convert_v210_to_p216(p.v210.data(), v210_stride, p.luma(), 2 * w, p.chroma(), 2 * w,
                                     w, h);
  });
}
void zav_p216_to_v210(benchmark::State& s) {
  pictures& p = pics();
  run(s, v210_bytes, [&] {
    px::convert_p216_to_v210(p.luma(), 2 * w, p.chroma(), 2 * w, p.v210.data(), v210_stride, w, h);
  });
}
void zav_scalar_p216_to_v210(benchmark::State& s) {
  pictures& p = pics();
  run(s, v210_bytes, [&] {
    px::scalar::convert_p216_to_v210(p.luma(), 2 * w, p.chroma(), 2 * w, p.v210.data(), v210_stride,
                                     w, h);
  });
}

// An FFmpeg codec context for the V210 decoder or encoder at 1080p, one thread.
AVCodecContext* open_v210(bool encoder) {
  const AVCodec* codec =
      encoder ? avcodec_find_encoder(AV_CODEC_ID_V210) : avcodec_find_decoder(AV_CODEC_ID_V210);
  if (codec == nullptr) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = w;
  ctx->height = h;
  ctx->thread_count = 1;
  ctx->pix_fmt = AV_PIX_FMT_YUV422P10LE;
  ctx->time_base = AVRational{1, 50};
  if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
  return ctx;
}

void ffmpeg_v210_decode(benchmark::State& s) {
  AVCodecContext* ctx = open_v210(false);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (ctx == nullptr || av_new_packet(packet, static_cast<int>(v210_bytes)) < 0) {
    s.SkipWithError("no V210 decoder");
  } else {
    std::memcpy(packet->data, pics().v210.data(), v210_bytes);
    run(s, p216_bytes, [&] {
      // The packet is reference-counted: sending it again copies nothing.
      if (avcodec_send_packet(ctx, packet) < 0 || avcodec_receive_frame(ctx, frame) < 0)
        s.SkipWithError("decode failed");
      av_frame_unref(frame);
    });
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}

void ffmpeg_v210_encode(benchmark::State& s) {
  AVCodecContext* ctx = open_v210(true);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV422P10LE;
  frame->width = w;
  frame->height = h;
  if (ctx == nullptr || av_frame_get_buffer(frame, 0) < 0) {
    s.SkipWithError("no V210 encoder");
  } else {
    // The same samples as the P216 picture, in the low ten bits of three planes.
    pictures& p = pics();
    const uint16_t* chroma = p.p216.data() + std::ptrdiff_t{w} * h;
    for (int32_t r = 0; r < h; ++r) {
      auto* y =
          reinterpret_cast<uint16_t*>(frame->data[0] + std::ptrdiff_t{frame->linesize[0]} * r);
      auto* u =
          reinterpret_cast<uint16_t*>(frame->data[1] + std::ptrdiff_t{frame->linesize[1]} * r);
      auto* v =
          reinterpret_cast<uint16_t*>(frame->data[2] + std::ptrdiff_t{frame->linesize[2]} * r);
      for (int32_t x = 0; x < w; ++x) y[x] = p.p216[std::size_t{w} * r + x] >> 6;
      for (int32_t x = 0; x < w / 2; ++x) {
        u[x] = chroma[std::size_t{w} * r + 2 * x] >> 6;
        v[x] = chroma[std::size_t{w} * r + 2 * x + 1] >> 6;
      }
    }
    run(s, v210_bytes, [&] {
      if (avcodec_send_frame(ctx, frame) < 0 || avcodec_receive_packet(ctx, packet) < 0)
        s.SkipWithError("encode failed");
      av_packet_unref(packet);
    });
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}

#define ZAV_BENCH(f) BENCHMARK(f)->Unit(benchmark::kMicrosecond)
ZAV_BENCH(zav_v210_to_p216);
ZAV_BENCH(zav_scalar_v210_to_p216);
ZAV_BENCH(ffmpeg_v210_decode);
ZAV_BENCH(zav_p216_to_v210);
ZAV_BENCH(zav_scalar_p216_to_v210);
ZAV_BENCH(ffmpeg_v210_encode);

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  ratio_report report({ratio_report::pair{"zav_v210_to_p216", "ffmpeg_v210_decode"},
                       ratio_report::pair{"zav_scalar_v210_to_p216", "ffmpeg_v210_decode"},
                       ratio_report::pair{"zav_p216_to_v210", "ffmpeg_v210_encode"},
                       ratio_report::pair{"zav_scalar_p216_to_v210", "ffmpeg_v210_encode"}});
  return report.run(argc, argv);
}
