// The exported V210 to P216 conversion against FFmpeg's V210 decoder (yuv422p10: three planes of
// 10-bit samples in the low bits of 16-bit words): our samples >> 6 equal its samples.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "zav.h"

namespace {

struct codec_closer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frame_closer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packet_closer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Decodes one V210 picture with FFmpeg on one thread; null when the decoder refuses it.
std::unique_ptr<AVFrame, frame_closer> ffmpeg_decode(const std::vector<uint8_t>& v210,
                                                     int32_t width, int32_t height) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_V210);
  if (codec == nullptr) return nullptr;
  std::unique_ptr<AVCodecContext, codec_closer> ctx(avcodec_alloc_context3(codec));
  ctx->width = width;
  ctx->height = height;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  std::unique_ptr<AVPacket, packet_closer> packet(av_packet_alloc());
  if (av_new_packet(packet.get(), static_cast<int>(v210.size())) < 0) return nullptr;
  std::memcpy(packet->data, v210.data(), v210.size());
  std::unique_ptr<AVFrame, frame_closer> frame(av_frame_alloc());
  if (avcodec_send_packet(ctx.get(), packet.get()) < 0 ||
      avcodec_receive_frame(ctx.get(), frame.get()) < 0)
    return nullptr;
  if (frame->format != AV_PIX_FMT_YUV422P10LE) return nullptr;
  return frame;
}

uint16_t sample(const AVFrame& f, int plane, int32_t row, int32_t x) {
  uint16_t s;
  std::memcpy(&s, f.data[plane] + std::ptrdiff_t{f.linesize[plane]} * row + 2 * x, sizeof s);
  return s;
}

TEST(v210_ffmpeg_parity, p216_top_ten_bits_equal_ffmpeg_v210_decoder_samples) {
  std::mt19937 rng(33);
  // 1280 ends in a partly filled group of six pixels; 1920 does not.
  for (int32_t w : {1280, 1920}) {
    SCOPED_TRACE(w);
    const int32_t h = 6, v210_stride = (w + 47) / 48 * 128;
    // Random words, bits 30-31 included (both sides ignore them).
    std::vector<uint8_t> v210(static_cast<size_t>(v210_stride) * h);
    for (auto& b : v210) b = static_cast<uint8_t>(rng());
    const auto reference = ffmpeg_decode(v210, w, h);
    ASSERT_NE(nullptr, reference) << "FFmpeg's V210 decoder did not decode the picture";

    std::vector<uint16_t> p216(static_cast<size_t>(w) * 2 * h, 0xEEEE);
    ZAVlib_video_frame_v2_t src{}, dst{};
    src.width = w;
    src.height = h;
    src.fourcc = ZAVLIB_FOURCC('V', '2', '1', '0');
    src.data = v210.data();  // natural stride (0)
    dst.data = reinterpret_cast<const uint8_t*>(p216.data());
    ZAVlib_util_V210_to_P216(&src, &dst);

    const uint16_t* chroma = p216.data() + static_cast<size_t>(w) * h;
    for (int32_t r = 0; r < h; ++r) {
      const uint16_t* y = p216.data() + static_cast<size_t>(w) * r;
      const uint16_t* uv = chroma + static_cast<size_t>(w) * r;
      for (int32_t x = 0; x < w; ++x)
        ASSERT_EQ(sample(*reference, 0, r, x), y[x] >> 6) << "Y row " << r << " x " << x;
      for (int32_t x = 0; x < w / 2; ++x) {
        ASSERT_EQ(sample(*reference, 1, r, x), uv[2 * x] >> 6) << "U row " << r << " x " << x;
        ASSERT_EQ(sample(*reference, 2, r, x), uv[2 * x + 1] >> 6) << "V row " << r << " x " << x;
      }
    }
  }
}

}  // namespace
