// The exported V210 <-> P216 conversions against FFmpeg's V210 decoder and encoder, whose pictures
// are yuv422p10 (three planes of 10-bit samples in the low bits of 16-bit words): our P216 samples
// >> 6 equal its decoded samples, and our V210 equals its encoded bytes for samples inside the
// range it clips to (4..1019).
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

// Encodes one yuv422p10 picture with FFmpeg's V210 encoder; empty when the encoder refuses it.
std::vector<uint8_t> ffmpeg_encode(const AVFrame& picture) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_V210);
  if (codec == nullptr) return {};
  std::unique_ptr<AVCodecContext, codec_closer> ctx(avcodec_alloc_context3(codec));
  ctx->width = picture.width;
  ctx->height = picture.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV422P10LE;
  ctx->time_base = AVRational{1, 50};
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return {};
  std::unique_ptr<AVPacket, packet_closer> packet(av_packet_alloc());
  if (avcodec_send_frame(ctx.get(), &picture) < 0 ||
      avcodec_receive_packet(ctx.get(), packet.get()) < 0)
    return {};
  return std::vector<uint8_t>(packet->data, packet->data + packet->size);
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

TEST(v210_ffmpeg_parity, v210_from_p216_equals_ffmpeg_v210_encoder_output) {
  std::mt19937 rng(34);
  for (int32_t w : {1280, 1920}) {
    SCOPED_TRACE(w);
    const int32_t h = 6, v210_stride = (w + 47) / 48 * 128;
    std::unique_ptr<AVFrame, frame_closer> picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_YUV422P10LE;
    picture->width = w;
    picture->height = h;
    ASSERT_GE(av_frame_get_buffer(picture.get(), 0), 0);
    // The same samples in both layouts; our low six bits are random (they are dropped).
    std::vector<uint16_t> p216(static_cast<size_t>(w) * 2 * h);
    uint16_t* chroma = p216.data() + static_cast<size_t>(w) * h;
    auto place = [&](int plane, int32_t r, int32_t x, uint16_t* ours) {
      const auto s = static_cast<uint16_t>(4 + rng() % 1016);
      std::memcpy(picture->data[plane] + std::ptrdiff_t{picture->linesize[plane]} * r + 2 * x, &s,
                  sizeof s);
      *ours = static_cast<uint16_t>(s << 6 | (rng() & 0x3F));
    };
    for (int32_t r = 0; r < h; ++r) {
      for (int32_t x = 0; x < w; ++x) place(0, r, x, &p216[static_cast<size_t>(w) * r + x]);
      for (int32_t x = 0; x < w / 2; ++x) {
        place(1, r, x, &chroma[static_cast<size_t>(w) * r + 2 * x]);
        place(2, r, x, &chroma[static_cast<size_t>(w) * r + 2 * x + 1]);
      }
    }
    const std::vector<uint8_t> reference = ffmpeg_encode(*picture);
    ASSERT_EQ(static_cast<size_t>(v210_stride) * h, reference.size())
        << "FFmpeg's V210 encoder did not encode the picture";

    // A zeroed destination: FFmpeg writes zeros into bits 30-31 and the unused fields.
    std::vector<uint8_t> v210(reference.size(), 0);
    ZAVlib_video_frame_v2_t src{}, dst{};
    src.width = w;
    src.height = h;
    src.data = reinterpret_cast<const uint8_t*>(p216.data());
    dst.data = v210.data();
    ZAVlib_util_P216_to_V210(&src, &dst);
    for (size_t i = 0; i < v210.size(); ++i)
      ASSERT_EQ(reference[i], v210[i]) << "row " << i / v210_stride << " byte " << i % v210_stride;
  }
}

}  // namespace
