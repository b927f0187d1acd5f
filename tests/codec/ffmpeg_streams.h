// Feeding the ffmpeg tool's fixtures (support/ffmpeg_fixtures.h) through a video codec, and the
// layouts the decoders should deliver, worked out from the tool's own decode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_holder.h"
#include "codec_test_frames.h"
#include "recv/recv_test_messages.h"
#include "support/ffmpeg_fixtures.h"

namespace zav::test {

// Skips the test when the tool is missing; fails it when a fixture cannot be made.
#define ZAV_MAKE_FFMPEG_FIXTURE(var, recipe)                                    \
  if (!zav::test::ffmpeg_cli_available()) GTEST_SKIP() << "the ffmpeg tool is not installed"; \
  const zav::test::ffmpeg_fixture var = zav::test::make_ffmpeg_fixture(recipe); \
  ASSERT_TRUE(var.error.empty()) << var.error

// One picture a codec delivered, with its description and a copy of its metadata text.
struct delivered_picture {
  Processing::ZAV::Codecs::video_desc_t desc;
  std::string metadata;
  std::vector<uint8_t> bytes;
};

// The input description of packet k of a fixture: times and metadata derived from its pts, so
// that a picture shows which frame it belongs to.
inline Processing::ZAV::Codecs::video_desc_t fixture_frame(const char (&code)[5],
                                                           const coded_packet& p, int width,
                                                           int height, const std::string& text) {
  auto d = video_frame(code, width, height);
  d.timecode = 1000 + p.pts;
  d.timestamp = 500000 + 10 * p.pts;
  d.metadata = text.c_str();
  return d;
}
inline std::string fixture_text(int64_t pts) {
  return "<frame pts=\"" + std::to_string(pts) + "\"/>";
}

// Sends every packet to the holder and takes every picture it announces in `layout` (bytes per
// line `stride`, `planes_bytes` bytes per line summed over the planes below each other).
inline std::vector<delivered_picture> decode_all(Processing::ZAV::Codecs::video_codec_holder_t& h,
                                                 const ffmpeg_fixture& f, const char (&code)[5],
                                                 uint32_t header_code, int width, int height,
                                                 uint32_t layout, int64_t stride,
                                                 double planes) {
  using namespace Processing::ZAV::Codecs;
  std::vector<delivered_picture> pictures;
  for (size_t k = 0; k < f.packets.size(); ++k) {
    const coded_packet& p = f.packets[k];
    const std::string text = fixture_text(p.pts);
    const video_desc_t in = fixture_frame(code, p, width, height, text);
    std::vector<uint8_t> payload =
        long_gop_payload(header_code, uint16_t(k), p.keyframe, p.data, p.pts, p.dts);
    video_desc_t out{};
    EXPECT_TRUE(h.process_frame(out, in, payload.data(), payload.size())) << "packet " << k;
    while (out.fourcc != 0) {
      delivered_picture d;
      d.desc = out;
      d.metadata = out.metadata ? out.metadata : "";
      video_desc_t requested = out;
      requested.fourcc = layout;
      d.bytes.assign(size_t(double(stride) * out.height * planes), 0xEE);
      if (!h.output_frame(out, requested, d.bytes.data(), stride)) {
        ADD_FAILURE() << "output of a picture after packet " << k;
        return pictures;
      }
      pictures.push_back(std::move(d));
    }
  }
  return pictures;
}

// Frame k of an I420 reference of w x h.
inline const uint8_t* i420_frame(const ffmpeg_fixture& f, int w, int h, size_t k) {
  return f.reference.data() + k * size_t(w) * h * 3 / 2;
}

// UYVY (stride 2w) of 8-bit 4:2:0 planes (strides w, w / 2, w / 2): chroma row j for rows 2j and
// 2j + 1.
inline std::vector<uint8_t> uyvy_of_420(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                        int w, int h) {
  std::vector<uint8_t> out(size_t(2) * w * h);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; x += 2) {
      uint8_t* o = &out[size_t(r) * 2 * w + 2 * x];
      const int c = (r / 2) * (w / 2) + x / 2;
      o[0] = u[c];
      o[1] = y[r * w + x];
      o[2] = v[c];
      o[3] = y[r * w + x + 1];
    }
  return out;
}
inline std::vector<uint8_t> uyvy_of_i420(const uint8_t* y, int w, int h) {
  const uint8_t* u = y + w * h;
  return uyvy_of_420(y, u, u + (w / 2) * (h / 2), w, h);
}

// P216 (luma plane, then U,V pairs of every row, stride 2w) of a 10-bit three-plane 4:2:0
// picture, samples shifted into the high bits.
inline std::vector<uint8_t> p216_of_i420p10(const uint8_t* bytes, int w, int h) {
  const auto* y = reinterpret_cast<const uint16_t*>(bytes);
  const uint16_t* u = y + w * h;
  const uint16_t* v = u + (w / 2) * (h / 2);
  std::vector<uint16_t> out(size_t(2) * w * h);
  for (int i = 0; i < w * h; ++i) out[size_t(i)] = uint16_t(y[i] << 6);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w / 2; ++x) {
      const int c = (r / 2) * (w / 2) + x;
      out[size_t(w) * h + size_t(r) * w + 2 * x] = uint16_t(u[c] << 6);
      out[size_t(w) * h + size_t(r) * w + 2 * x + 1] = uint16_t(v[c] << 6);
    }
  std::vector<uint8_t> b(out.size() * 2);
  std::memcpy(b.data(), out.data(), b.size());
  return b;
}

}  // namespace zav::test
