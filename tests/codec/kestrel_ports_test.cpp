#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec_factory.h"
#include "codec/codec_holder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "codec/kestrel_compress_port.h"
#include "codec/kestrel_decompress_port.h"
#include "codec_test_frames.h"
#include "pixel/yuv_rgb.h"
#include "support/synthetic_picture.h"

namespace {

using namespace Processing::ZAV::Codecs;
using details::video_codec_impl::kestrel::compress_port;
using details::video_codec_impl::kestrel::decompress_port;
using zav::test::synthetic_picture;

constexpr const char* auto_settings = "<compress FourCC=\"KSQ\" Q=\"auto\"/>";

template <typename T>
void append(std::vector<uint8_t>& out, const std::vector<T>& plane) {
  const auto* p = reinterpret_cast<const uint8_t*>(plane.data());
  out.insert(out.end(), p, p + plane.size() * sizeof(T));
}

// The picture as BGRA with BT.709 (the lone last pixel of an odd width repeats its neighbour),
// alpha from the picture or 255.
std::vector<uint8_t> bgra_of(const synthetic_picture& s, bool alpha) {
  const int w = s.width, h = s.height;
  std::vector<uint8_t> out(size_t(4) * w * h);
  zav::pixel::convert_uyvy_to_bgra(s.uyvy.data(), s.uyvy_stride(), out.data(), 4 * w, w, h, 709);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = &out[size_t(4) * w * y];
    if (w % 2 != 0 && w > 1) std::memcpy(row + 4 * (w - 1), row + 4 * (w - 2), 4);
    for (int x = 0; x < w; ++x) row[4 * x + 3] = alpha ? s.alpha[size_t(w) * y + x] : 255;
  }
  return out;
}

// The payload a sender hands over for the picture in an input layout, every line of the
// shortest length the layout allows (whole pixel pairs for 4:2:2 and 4:2:0, whole pixels for
// the four-byte layouts). 4:2:0 chroma comes from the even lines.
std::vector<uint8_t> payload_of(const synthetic_picture& s, const char (&layout)[5]) {
  std::vector<uint8_t> p;
  const std::string l = layout;
  const int w = s.width, h = s.height, us = s.uyvy_stride(), pw = us / 2;
  const auto uyvy_at = [&](int x, int y) { return s.uyvy[size_t(y) * us + x]; };
  if (l == "UYVY" || l == "UYVA") append(p, s.uyvy);
  if (l == "UYVA")  // at half the UYVY stride (a lone last pixel's line repeats it)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < pw; ++x) p.push_back(s.alpha[size_t(w) * y + std::min(x, w - 1)]);
  if (l == "P216" || l == "PA16") {
    append(p, s.luma16);
    append(p, s.chroma16);
  }
  if (l == "PA16") append(p, s.alpha16);
  if (l == "YUY2") {
    p = s.uyvy;
    for (size_t i = 0; i + 1 < p.size(); i += 2) std::swap(p[i], p[i + 1]);
  }
  if (l == "NV12" || l == "YV12") {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < pw; ++x) p.push_back(uyvy_at(2 * x + 1, y));
    const size_t luma = p.size();
    p.resize(size_t(pw) * h * 3 / 2);  // exactly 1.5 lines of luma stride per picture line
    for (int y = 0; y < h / 2; ++y)
      for (int i = 0; i < pw / 2; ++i) {
        const uint8_t u = uyvy_at(4 * i, 2 * y), v = uyvy_at(4 * i + 2, 2 * y);
        if (l == "NV12") {
          p[luma + size_t(y) * pw + 2 * i] = u;
          p[luma + size_t(y) * pw + 2 * i + 1] = v;
        } else {  // V plane, then U plane, at half the stride
          p[luma + size_t(y) * (pw / 2) + i] = v;
          p[luma + size_t(pw / 2) * (h / 2) + size_t(y) * (pw / 2) + i] = u;
        }
      }
  }
  if (l == "BGRA" || l == "BGRX" || l == "BGR ") p = bgra_of(s, l == "BGRA");
  if (l == "AYUV") {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int pair = 4 * (x / 2);
        p.push_back(uyvy_at(pair + 1 + 2 * (x % 2), y));
        p.push_back(uyvy_at(pair, y));
        p.push_back(uyvy_at(pair + 2, y));
        p.push_back(s.alpha[size_t(w) * y + x]);
      }
  }
  return p;
}

// Luma PSNR of a UYVY picture against the synthetic one, over its first `columns` columns (all
// when 0).
double luma_psnr(const uint8_t* uyvy, int64_t stride, const synthetic_picture& s,
                 int columns = 0) {
  const int w = columns ? columns : s.width;
  std::vector<uint8_t> a(size_t(w) * s.height), b(a.size());
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < w; ++x) {
      a[size_t(y) * w + x] = uyvy[y * stride + 2 * x + 1];
      b[size_t(y) * w + x] = s.uyvy[size_t(y) * s.uyvy_stride() + 2 * x + 1];
    }
  return zav::test::psnr_8bit(a.data(), w, b.data(), w, w, s.height);
}

// The picture reaches the RGB layouts through BT.709 with 6 fractional bits and back: a round
// trip through them alone costs some luma precision.
bool rgb_input(const std::string& layout) {
  return layout == "BGRA" || layout == "BGRX" || layout == "BGR ";
}

video_desc_t picture_desc(const char (&layout)[5], int w, int h, bool alpha,
                          const char* settings = auto_settings) {
  video_desc_t d = zav::test::video_frame(layout, w, h);
  d.has_alpha = alpha ? 1 : 0;
  d.metadata = settings;
  return d;
}

std::string code_text(uint32_t fourcc) {
  return std::string(reinterpret_cast<const char*>(&fourcc), 4);
}

// The high bytes of 16-bit samples, for comparing 16-bit planes on the 8-bit scale.
std::vector<uint8_t> high_bytes(const uint8_t* p, size_t samples) {
  std::vector<uint8_t> out(samples);
  for (size_t i = 0; i < samples; ++i) out[i] = p[2 * i + 1];
  return out;
}

// Compresses through one holder and returns the Kestrel frame and its description.
struct compressed {
  video_desc_t desc{};
  std::vector<uint8_t> frame;
};
compressed compress(video_codec_holder_t& holder, const video_desc_t& in,
                    std::vector<uint8_t>& payload) {
  compressed c;
  video_desc_t ready{};
  EXPECT_TRUE(holder.process_frame(ready, in, payload.data(), payload.size()));
  if (ready.fourcc == 0) return c;
  c.frame.resize(ready.data_size_in_bytes + 16);
  video_desc_t next{};
  EXPECT_TRUE(holder.output_frame(next, ready, c.frame.data(), int64_t(c.frame.size())));
  EXPECT_EQ(0u, next.fourcc);
  c.frame.resize(ready.data_size_in_bytes);
  c.desc = ready;
  return c;
}

struct round_trip_row {
  const char* input;
  bool alpha;
  const char* code;  // what the automatic choice resolves to
};

// Compresses the picture in the row's layout with the automatic settings through a holder.
compressed compress_row(const synthetic_picture& picture, const round_trip_row& r) {
  char layout[5];
  std::memcpy(layout, r.input, 5);
  auto payload = payload_of(picture, layout);
  video_codec_holder_t sender;
  sender.init(4, {});
  auto c = compress(sender, picture_desc(layout, picture.width, picture.height, r.alpha), payload);
  EXPECT_EQ(std::string(r.code), code_text(c.desc.fourcc));
  // The automatic quality aims at the 1080p30 target.
  EXPECT_LE(c.frame.size(), 468750u * (r.alpha ? 2 : 1));
  return c;
}

TEST(kestrel_ports, round_trip_every_layout_at_1080p) {
  const auto picture = zav::test::make_synthetic_picture(1920, 1080);
  const int w = 1920, h = 1080;
  const round_trip_row rows[] = {
      {"UYVY", false, "KSQ2"},
      {"UYVA", true, "KSQ7"},
      {"P216", false, "KSQ2"},
      {"PA16", true, "KSQ7"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    const auto c = compress_row(picture, r);
    ASSERT_GT(c.frame.size(), 0u);

    video_codec_holder_t receiver;
    receiver.init(4, {});
    auto frame = c.frame;
    video_desc_t ready{};
    ASSERT_TRUE(receiver.process_frame(ready, c.desc, frame.data(), frame.size()));
    const bool high = std::string(r.input)[0] == 'P';
    EXPECT_EQ(high ? (r.alpha ? "PA16" : "P216") : (r.alpha ? "UYVA" : "UYVY"),
              code_text(ready.fourcc));

    for (const char* out_layout : {"UYVY", "UYVA", "P216", "PA16"}) {
      SCOPED_TRACE(out_layout);
      const bool out_alpha = out_layout[1] == 'Y' ? out_layout[3] == 'A' : out_layout[1] == 'A';
      const bool out16 = out_layout[0] == 'P';
      const int64_t stride = 4 * w;  // room to spare on every line
      std::vector<uint8_t> dst(size_t(stride) * h * 3, 0xEE);
      video_desc_t requested = ready;
      std::memcpy(&requested.fourcc, out_layout, 4);
      ASSERT_TRUE(receiver.process_frame(ready, c.desc, frame.data(), frame.size()));
      video_desc_t next{};
      ASSERT_TRUE(receiver.output_frame(next, requested, dst.data(), stride));
      EXPECT_EQ(0u, next.fourcc);

      double luma_psnr;
      if (out16) {
        std::vector<uint8_t> y8(size_t(w) * h), src8(size_t(w) * h);
        for (int y = 0; y < h; ++y) {
          const auto row = high_bytes(dst.data() + size_t(y) * stride, size_t(w));
          std::memcpy(&y8[size_t(y) * w], row.data(), size_t(w));
          for (int x = 0; x < w; ++x)
            src8[size_t(y) * w + x] = picture.uyvy[size_t(y) * 2 * w + 2 * x + 1];
        }
        luma_psnr = zav::test::psnr_8bit(y8.data(), w, src8.data(), w, w, h);
      } else {
        luma_psnr =
            zav::test::psnr_8bit(dst.data(), int(stride), picture.uyvy.data(), 2 * w, 2 * w, h);
      }
      std::printf("[ PSNR     ] %s -> %s -> %s: %.2f dB (%zu bytes)\n", r.input, r.code, out_layout,
                  luma_psnr, c.frame.size());
      EXPECT_GT(luma_psnr, 38.0);
      if (out_alpha && r.alpha) {
        double alpha_psnr;
        if (out16) {
          std::vector<uint8_t> a8(size_t(w) * h);
          for (int y = 0; y < h; ++y) {
            const auto row =
                high_bytes(dst.data() + 2 * size_t(stride) * h + size_t(y) * stride, size_t(w));
            std::memcpy(&a8[size_t(y) * w], row.data(), size_t(w));
          }
          alpha_psnr = zav::test::psnr_8bit(a8.data(), w, picture.alpha.data(), w, w, h);
        } else {
          alpha_psnr = zav::test::psnr_8bit(dst.data() + size_t(stride) * h, int(stride / 2),
                                            picture.alpha.data(), w, w, h);
        }
        EXPECT_GT(alpha_psnr, 38.0);
      }
    }
  }
}

TEST(kestrel_ports, automatic_code_follows_size_and_alpha) {
  struct row {
    int w, h;
    const char* layout;
    bool alpha;
    const char* code;
  };
  const row rows[] = {
      {3840, 2160, "UYVY", false, "KSQ0"},
      {3839, 2159, "UYVY", false, "KSQ2"},
      {64, 48, "UYVA", true, "KSQ7"},
      // A layout without alpha bytes cannot feed an alpha type, whatever the flag says.
      {64, 48, "UYVY", true, "KSQ2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    const auto picture = zav::test::make_synthetic_picture(r.w, r.h);
    char layout[5];
    std::memcpy(layout, r.layout, 5);
    auto payload = payload_of(picture, layout);
    compress_port port(picture_desc(layout, r.w, r.h, r.alpha), nullptr, 0, 0);
    ASSERT_FALSE(port.failed);
    video_desc_t out{};
    ASSERT_TRUE(port.process_frame(out, picture_desc(layout, r.w, r.h, r.alpha), payload.data(),
                                   payload.size()));
    EXPECT_EQ(std::string(r.code), code_text(out.fourcc));
    EXPECT_EQ(std::string(r.code) == "KSQ7" ? 1 : 0, out.has_alpha);
    EXPECT_EQ(nullptr, out.metadata);
  }
}

TEST(kestrel_ports, automatic_bit_rate_and_targets) {
  EXPECT_EQ(112500000, kestrel_port_auto_bitrate(1920, 1080, 30, false));
  // Single precision: 140.625 Mbit/s lands on the nearest float.
  EXPECT_EQ(140625008, kestrel_port_auto_bitrate(1920, 1080, 30, true));
  EXPECT_EQ(6250000, kestrel_port_auto_bitrate(0, 0, 0, false));
  EXPECT_EQ(875000000, kestrel_port_auto_bitrate(30000, 30000, 60, false));
  EXPECT_EQ(875000000, kestrel_port_auto_bitrate(7680, 4320, 240, false));  // on the last point
  EXPECT_EQ(1093750016, kestrel_port_auto_bitrate(7680, 4320, 240, true));

  const auto picture = zav::test::make_synthetic_picture(1920, 1080);
  auto payload = payload_of(picture, "UYVY");
  compress_port port(picture_desc("UYVY", 1920, 1080, false), nullptr, 0, 0);
  video_desc_t in = picture_desc("UYVY", 1920, 1080, false);
  video_desc_t out{};
  ASSERT_TRUE(port.process_frame(out, in, payload.data(), payload.size()));
  ASSERT_NE(nullptr, port.encoder());
  EXPECT_EQ(468750, port.encoder()->target_size);
  EXPECT_EQ(96, port.encoder()->quality);

  // A fixed quality sets no target.
  in.metadata = "<compress FourCC=\"KSQ2\" Q=\"80\"/>";
  ASSERT_TRUE(port.process_frame(out, in, payload.data(), payload.size()));
  EXPECT_EQ(0, port.encoder()->target_size);
  EXPECT_EQ(80, port.encoder()->quality);

  // Fields: the first sets half the frame's target, the second keeps it.
  const auto field = zav::test::make_synthetic_picture(1920, 540);
  auto field_payload = payload_of(field, "UYVY");
  in = picture_desc("UYVY", 1920, 540, false);
  in.frame_format = 1;
  in.frame_rate_n = 30000;
  ASSERT_TRUE(port.process_frame(out, in, field_payload.data(), field_payload.size()));
  EXPECT_EQ(234375, port.encoder()->target_size);
  const auto* engine = port.encoder();
  in.frame_format = 2;
  in.frame_rate_n = 60000;
  ASSERT_TRUE(port.process_frame(out, in, field_payload.data(), field_payload.size()));
  EXPECT_EQ(engine, port.encoder());
  EXPECT_EQ(234375, port.encoder()->target_size);
}

TEST(kestrel_ports, settings_element) {
  struct row {
    const char* text;
    bool found;
    int32_t code;
    int32_t quality;
  };
  const int32_t a = compress_port::automatic;
  const auto k = [](const char(&c)[5]) { return static_cast<int32_t>(make_fourcc(c)); };
  const row rows[] = {
      {"<compress FourCC=\"ksq7\" Q=\"75\"/>", true, k("KSQ7"), 75},
      {"<compress FourCC=\"KSQ3\" Q=\"50\"/>", true, k("KSQ3"), 50},
      {"<compress FourCC=\"Ksq\" Q=\"au\"/>", true, a, a},
      {"<compress FourCC=\"KSQ0\" Q=\"\"/>", true, k("KSQ0"), a},
      {"<compress FourCC=\"KSQ0\" Q=\"49\"/>", true, k("KSQ0"), a},
      {"<compress FourCC=\"KSQ0\" Q=\"100\"/>", true, k("KSQ0"), a},
      {"<compress FourCC=\"KSQ0\"/>", true, k("KSQ0"), a},
      {"<compress FourCC=\"KSQ4\" Q=\"60\"/>", true, 0, 60},
      {"<compress/>", true, 0, a},
      {"\xEF\xBB\xBF<compress FourCC=\"KSQ2\"/>", true, k("KSQ2"), a},
      {"<a/><compress FourCC=\"KSQ2\"/>", true, k("KSQ2"), a},
      {"<a><compress FourCC=\"KSQ2\"/></a>", false, 0, 0},  // not at the top level
      {"<compress FourCC=\"KSQ2\"", false, 0, 0},
      {"", false, 0, 0},
      {nullptr, false, 0, 0},
  };
  compress_port port(picture_desc("UYVY", 16, 16, false), nullptr, 0, 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "(null)");
    int32_t code = 7, quality = 7;
    EXPECT_EQ(r.found, port.parse_settings(r.text, code, quality));
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.quality, quality);
  }
  int32_t code = 0, quality = 0;
  EXPECT_EQ(0, port.version());
  port.parse_settings("<compress version=\"3\"/>", code, quality);
  EXPECT_EQ(3, port.version());
  port.parse_settings("<compress version=\"x\"/>", code, quality);
  EXPECT_EQ(3, port.version());
}

// Layouts outside the ports' tables are refused, and nothing is written.
TEST(kestrel_ports, layouts_outside_the_tables_are_refused) {
  const auto picture = zav::test::make_synthetic_picture(64, 32);
  // A layout the port does not know, or a stream without settings, is not taken at all.
  EXPECT_TRUE(compress_port(picture_desc("I420", 64, 32, false), nullptr, 0, 0).failed);
  EXPECT_TRUE(compress_port(picture_desc("UYVY", 64, 32, false, nullptr), nullptr, 0, 0).failed);
  EXPECT_TRUE(compress_port(picture_desc("UYVY", 64, 32, false, "<compress FourCC=\"KSQ4\"/>"),
                            nullptr, 0, 0)
                  .failed);
  compress_port port(picture_desc("UYVY", 64, 32, false), nullptr, 0, 0);
  auto i420 = payload_of(picture, "YV12");
  video_desc_t out{};
  out.width = 1;
  EXPECT_FALSE(port.process_frame(out, picture_desc("I420", 64, 32, false), i420.data(),
                                  i420.size()));
  EXPECT_EQ(0, out.width);

  auto payload = payload_of(picture, "UYVY");
  video_codec_holder_t sender;
  sender.init(0, {});
  const auto c = compress(sender, picture_desc("UYVY", 64, 32, false), payload);
  decompress_port decoder(c.desc, nullptr, 0, 0);
  ASSERT_FALSE(decoder.failed);
  auto frame = c.frame;
  for (const char* layout : {"NV12", "I420", "AYUV", "YUY2"}) {
    SCOPED_TRACE(layout);
    video_desc_t ready{};
    ASSERT_TRUE(decoder.process_frame(ready, c.desc, frame.data(), frame.size()));
    std::vector<uint8_t> dst(64 * 4 * 32, 0xEE);
    video_desc_t requested = ready;
    std::memcpy(&requested.fourcc, layout, 4);
    EXPECT_FALSE(decoder.output_frame(ready, requested, dst.data(), 64 * 4));
    EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xEE), dst);
  }
}

// Payloads are sized exactly, so that a read past one shows under AddressSanitizer.
TEST(kestrel_ports, payloads_shorter_than_the_picture_are_refused) {
  const int w = 96, h = 64;
  const auto picture = zav::test::make_synthetic_picture(w, h);
  for (const char* layout : {"UYVY", "UYVA", "P216", "PA16", "YUY2", "NV12", "YV12", "BGRA",
                             "AYUV", "BGRX", "BGR "}) {
    SCOPED_TRACE(layout);
    char l[5];
    std::memcpy(l, layout, 5);
    const auto full = payload_of(picture, l);
    compress_port port(picture_desc(l, w, h, true), nullptr, 0, 0);
    video_desc_t out{};
    for (size_t size : {full.size() - 1, full.size() / 2, size_t{0}}) {
      std::vector<uint8_t> shorter(full.begin(), full.begin() + static_cast<ptrdiff_t>(size));
      EXPECT_FALSE(port.process_frame(out, picture_desc(l, w, h, true), shorter.data(), size));
    }
    auto exact = full;
    EXPECT_TRUE(port.process_frame(out, picture_desc(l, w, h, true), exact.data(), exact.size()));
    // A larger payload gives a wider stride, read as such.
    std::vector<uint8_t> wider(full.size() * 2, 0x80);
    EXPECT_TRUE(port.process_frame(out, picture_desc(l, w, h, true), wider.data(), wider.size()));
  }
}

// A sender's header may announce any size: a frame far too short for the picture it announces
// is refused before anything is sized from it, the same frame under its own size is decoded.
TEST(kestrel_ports, frames_too_short_for_the_announced_picture_are_refused) {
  const auto picture = zav::test::make_synthetic_picture(320, 180);
  auto payload = payload_of(picture, "UYVY");
  video_codec_holder_t sender;
  sender.init(0, {});
  const auto c = compress(sender, picture_desc("UYVY", 320, 180, false), payload);
  decompress_port port(c.desc, nullptr, 0, 0);
  ASSERT_FALSE(port.failed);
  auto frame = c.frame;
  video_desc_t ready{};
  for (const auto& [w, h] : {std::pair{16384, 16384}, {32768, 180}, {320, 32768}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    video_desc_t bomb = c.desc;
    bomb.width = w;
    bomb.height = h;
    EXPECT_FALSE(port.process_frame(ready, bomb, frame.data(), frame.size()));
    EXPECT_EQ(0, ready.width);
  }
  ASSERT_TRUE(port.process_frame(ready, c.desc, frame.data(), frame.size()));
  EXPECT_EQ(320, ready.width);
}

// Decodes a Kestrel frame into UYVY (with its alpha plane) of stride `stride`.
std::vector<uint8_t> decode_uyva(const compressed& c, int64_t stride) {
  decompress_port port(c.desc, nullptr, 0, 0);
  auto frame = c.frame;
  video_desc_t ready{}, next{};
  EXPECT_TRUE(port.process_frame(ready, c.desc, frame.data(), frame.size()));
  std::vector<uint8_t> dst(size_t(stride) * c.desc.height * 3 / 2);
  ready.fourcc = make_fourcc("UYVA");
  EXPECT_TRUE(port.output_frame(next, ready, dst.data(), stride));
  return dst;
}

TEST(kestrel_ports, converted_inputs_round_trip_at_1080p) {
  const int w = 1920, h = 1080;
  const auto picture = zav::test::make_synthetic_picture(w, h);
  const round_trip_row rows[] = {
      {"YUY2", false, "KSQ2"}, {"NV12", false, "KSQ2"}, {"YV12", false, "KSQ2"},
      {"BGRA", true, "KSQ7"},  {"AYUV", true, "KSQ7"},  {"BGRX", false, "KSQ2"},
      {"BGR ", false, "KSQ2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    const auto c = compress_row(picture, r);
    ASSERT_GT(c.frame.size(), 0u);

    const auto dst = decode_uyva(c, 2 * w);
    const double luma = luma_psnr(dst.data(), 2 * w, picture);
    std::printf("[ PSNR     ] %s -> %s -> UYVY: luma %.2f dB", r.input, r.code, luma);
    EXPECT_GT(luma, rgb_input(r.input) ? 36.0 : 44.0);
    if (r.alpha) {
      const double alpha = zav::test::psnr_8bit(dst.data() + size_t(2 * w) * h, w,
                                                picture.alpha.data(), w, w, h);
      std::printf(", alpha %.2f dB", alpha);
      EXPECT_GT(alpha, 38.0);
    }
    std::printf(" (%zu bytes)\n", c.frame.size());
  }
}

// The RGB layouts the decompress port writes, with the conversion that makes the reference.
struct rgb_row {
  const char* layout;
  int bytes;
  bool keeps_alpha;  // the fourth byte carries the stream's alpha
  void (*reference)(const uint8_t* uyvy, int32_t uyvy_stride, const uint8_t* alpha,
                    int32_t alpha_stride, uint8_t* dst, int32_t dst_stride, int32_t w, int32_t h);
};

template <void (*F)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t, int32_t)>
void plain(const uint8_t* uyvy, int32_t us, const uint8_t*, int32_t, uint8_t* dst, int32_t ds,
           int32_t w, int32_t h) {
  F(uyvy, us, dst, ds, w, h, 709);
}
template <void (*F)(const uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t, int32_t,
                    int32_t, int32_t)>
void alpha(const uint8_t* uyvy, int32_t us, const uint8_t* a, int32_t as, uint8_t* dst, int32_t ds,
           int32_t w, int32_t h) {
  F(uyvy, us, a, as, dst, ds, w, h, 709);
}

const rgb_row rgb_rows[] = {
    {"BGRA", 4, true, alpha<zav::pixel::convert_uyva_to_bgra>},
    {"RGBA", 4, true, alpha<zav::pixel::convert_uyva_to_rgba>},
    {"BGRX", 4, false, plain<zav::pixel::convert_uyvy_to_bgrx>},
    {"RGBX", 4, false, plain<zav::pixel::convert_uyvy_to_rgbx>},
    {"RGB ", 3, false, plain<zav::pixel::convert_uyvy_to_bgr24>},
};

// The conversion of a stream with or without alpha: without, the A layouts are their X forms.
auto reference_for(const rgb_row& r, bool with_alpha) {
  if (!r.keeps_alpha || with_alpha) return r.reference;
  return rgb_rows[r.layout[0] == 'B' ? 2 : 3].reference;
}

// Asks the decompress port for `layout` into a buffer of exactly stride x height bytes.
std::vector<uint8_t> decode_rgb(const compressed& c, const char* layout, int64_t stride) {
  decompress_port port(c.desc, nullptr, 0, 0);
  auto frame = c.frame;
  video_desc_t ready{}, next{};
  EXPECT_TRUE(port.process_frame(ready, c.desc, frame.data(), frame.size()));
  std::vector<uint8_t> dst(size_t(stride) * c.desc.height, 0xEE);
  std::memcpy(&ready.fourcc, layout, 4);
  EXPECT_TRUE(port.output_frame(next, ready, dst.data(), stride));
  EXPECT_EQ(0u, next.fourcc);
  return dst;
}

TEST(kestrel_ports, rgb_outputs_at_1080p) {
  const int w = 1920, h = 1080;
  const auto picture = zav::test::make_synthetic_picture(w, h);
  for (const char* input : {"UYVY", "UYVA"}) {
    const bool with_alpha = input[3] == 'A';
    char layout[5];
    std::memcpy(layout, input, 5);
    auto payload = payload_of(picture, layout);
    video_codec_holder_t sender;
    sender.init(4, {});
    const auto c = compress(sender, picture_desc(layout, w, h, with_alpha), payload);
    ASSERT_GT(c.frame.size(), 0u);
    for (const auto& r : rgb_rows) {
      SCOPED_TRACE(std::string(input) + " -> " + r.layout);
      const int stride = r.bytes * w;
      const auto dst = decode_rgb(c, r.layout, stride);
      // The reference: the source picture through the same conversion.
      std::vector<uint8_t> expected(dst.size());
      const bool keeps = r.keeps_alpha && with_alpha;
      reference_for(r, with_alpha)(picture.uyvy.data(), 2 * w, picture.alpha.data(), w,
                                   expected.data(), stride, w, h);
      const double psnr = zav::test::psnr_8bit(dst.data(), stride, expected.data(), stride,
                                               stride, h);
      std::printf("[ PSNR     ] %s -> %s -> %s: %.2f dB\n", input, code_text(c.desc.fourcc).c_str(),
                  r.layout, psnr);
      EXPECT_GT(psnr, 36.0);
      if (r.bytes == 4 && !keeps) {
        size_t opaque = 0;
        for (size_t i = 3; i < dst.size(); i += 4) opaque += dst[i] == 255;
        EXPECT_EQ(size_t(w) * h, opaque);
      }
    }
  }
}

// Odd sizes: every pixel of the picture is converted, and payloads and destinations of the exact
// size are read and written within their bounds (AddressSanitizer).
TEST(kestrel_ports, odd_sizes_convert_every_pixel) {
  const int w = 65, h = 33;
  const auto picture = zav::test::make_synthetic_picture(w, h);
  const char* settings = "<compress FourCC=\"KSQ\" Q=\"95\"/>";
  compressed streams[2];
  for (const char* input : {"UYVY", "UYVA", "P216", "PA16", "YUY2", "NV12", "YV12", "BGRA",
                            "AYUV", "BGRX", "BGR "}) {
    SCOPED_TRACE(input);
    char layout[5];
    std::memcpy(layout, input, 5);
    const bool with_alpha = std::string(input) == "UYVA" || std::string(input) == "PA16" ||
                            std::string(input) == "BGRA" || std::string(input) == "AYUV";
    auto payload = payload_of(picture, layout);
    video_codec_holder_t sender;
    sender.init(4, {});
    const auto c = compress(sender, picture_desc(layout, w, h, with_alpha, settings), payload);
    ASSERT_GT(c.frame.size(), 0u);
    // The picture, its last line included (4:2:0 sources repeat the line above), is close to
    // the source; an unconverted line would cost more than 10 dB. The codec does not keep the
    // lone last pixel of an odd width, so the last column is left out of the comparison.
    const auto dst = decode_uyva(c, 2 * (w + 1));
    const double luma = luma_psnr(dst.data(), 2 * (w + 1), picture, w - 1);
    std::printf("[ PSNR     ] %dx%d %s: luma %.2f dB\n", w, h, input, luma);
    EXPECT_GT(luma, rgb_input(input) ? 36.0 : 40.0);
    if (with_alpha) {
      EXPECT_GT(zav::test::psnr_8bit(dst.data() + size_t(2 * (w + 1)) * h, w + 1,
                                     picture.alpha.data(), w, w - 1, h),
                38.0);
    }
    if (std::string(input) == "UYVY") streams[0] = c;
    if (std::string(input) == "UYVA") streams[1] = c;
  }

  // RGB output: the codec keeps no lone last pixel; it repeats its left neighbour.
  for (const auto& c : streams) {
    const bool with_alpha = c.desc.has_alpha != 0;
    const int us = 2 * (w + 1);
    auto uyva = decode_uyva(c, us);
    for (int y = 0; y < h; ++y) {
      uint8_t* pair = &uyva[size_t(y) * us + 2 * (w - 1)];
      const uint8_t repeated[4] = {pair[-4], pair[-1], pair[-2], pair[-1]};
      std::memcpy(pair, repeated, 4);
      uint8_t* a = &uyva[size_t(us) * h + size_t(y) * (us / 2) + (w - 1)];
      a[0] = a[-1];
    }
    for (const auto& r : rgb_rows) {
      SCOPED_TRACE(std::string(with_alpha ? "alpha " : "") + r.layout);
      const int stride = r.bytes * w;
      const auto dst = decode_rgb(c, r.layout, stride);
      const int wide = r.bytes * (w + 1);
      std::vector<uint8_t> expected(size_t(wide) * h);
      reference_for(r, with_alpha)(uyva.data(), us, uyva.data() + size_t(us) * h, us / 2, expected.data(), wide,
                w + 1, h);
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(0, std::memcmp(dst.data() + size_t(y) * stride,
                                 expected.data() + size_t(y) * wide, size_t(stride)))
            << "line " << y;
    }
  }
}

TEST(kestrel_ports, settings_in_force_and_waiting_frame) {
  const int w = 64, h = 32;
  const auto picture = zav::test::make_synthetic_picture(w, h);
  auto payload = payload_of(picture, "UYVY");
  compress_port port(picture_desc("UYVY", w, h, false, "<compress FourCC=\"KSQ0\" Q=\"70\"/>"),
                     nullptr, 0, 0);
  ASSERT_FALSE(port.failed);
  video_desc_t out{};
  for (const char* settings :
       {"<compress FourCC=\"KSQ0\" Q=\"70\"/>", static_cast<const char*>(nullptr), "<other/>",
        "<compress FourCC=\"nope\" Q=\"70\"/>"}) {
    SCOPED_TRACE(settings ? settings : "(none)");
    ASSERT_TRUE(port.process_frame(out, picture_desc("UYVY", w, h, false, settings), payload.data(),
                                   payload.size()));
    EXPECT_EQ(make_fourcc("KSQ0"), out.fourcc);
    EXPECT_EQ(70, port.encoder()->quality);
  }

  // A request that does not match leaves the frame waiting; one that does takes it once.
  std::vector<uint8_t> dst(out.data_size_in_bytes);
  video_desc_t next{};
  video_desc_t wrong = out;
  wrong.fourcc = make_fourcc("KSQ2");
  EXPECT_FALSE(port.output_frame(next, wrong, dst.data(), int64_t(dst.size())));
  wrong = out;
  wrong.data_size_in_bytes += 1;
  EXPECT_FALSE(port.output_frame(next, wrong, dst.data(), int64_t(dst.size()) + 1));
  EXPECT_FALSE(port.output_frame(next, out, dst.data(), int64_t(dst.size()) - 1));
  EXPECT_TRUE(port.output_frame(next, out, dst.data(), int64_t(dst.size())));
  EXPECT_EQ(0u, next.fourcc);
  EXPECT_FALSE(port.output_frame(next, out, dst.data(), int64_t(dst.size())));
  EXPECT_EQ(70, dst[0]);  // the regular form's quality byte
}

// Decodes one Kestrel frame through a decompress port into UYVY and returns the luma PSNR
// against the picture's rows from `first_row`, every `step` rows.
double decode_psnr(decompress_port& port, const video_desc_t& desc, std::vector<uint8_t> frame,
                   const synthetic_picture& picture, int first_row, int step) {
  video_desc_t ready{};
  EXPECT_TRUE(port.process_frame(ready, desc, frame.data(), frame.size()));
  const int w = desc.width, h = desc.height;
  std::vector<uint8_t> dst(size_t(2 * w) * h);
  video_desc_t requested = ready;
  requested.fourcc = make_fourcc("UYVY");
  video_desc_t next{};
  EXPECT_TRUE(port.output_frame(next, requested, dst.data(), 2 * w));
  return zav::test::psnr_8bit(dst.data(), 2 * w, picture.uyvy.data() + size_t(first_row) * 2 * w,
                              2 * w * step, 2 * w, h);
}

TEST(kestrel_ports, fields_and_interleaved_frames) {
  const int w = 320, h = 240;
  const auto picture = zav::test::make_synthetic_picture(w, h);
  const char* settings = "<compress FourCC=\"KSQ2\" Q=\"90\" version=\"1\"/>";

  // Version 1: a progressive picture travels as the two fields of one frame.
  auto payload = payload_of(picture, "UYVY");
  compress_port port(picture_desc("UYVY", w, h, false, settings), nullptr, 0, 0);
  video_desc_t out{};
  ASSERT_TRUE(port.process_frame(out, picture_desc("UYVY", w, h, false, settings), payload.data(),
                                 payload.size()));
  std::vector<uint8_t> frame(out.data_size_in_bytes);
  video_desc_t next{};
  ASSERT_TRUE(port.output_frame(next, out, frame.data(), int64_t(frame.size())));
  EXPECT_NE(4u, frame[1] | frame[2] << 8 | frame[3] << 16u);  // the second field's offset
  decompress_port decoder(out, nullptr, 0, 0);
  EXPECT_GT(decode_psnr(decoder, out, frame, picture, 0, 1), 38.0);
  // An interleaved picture is coded the same way.
  video_desc_t interleaved = picture_desc("UYVY", w, h, false, "<compress FourCC=\"KSQ2\"/>");
  interleaved.frame_format = 3;
  ASSERT_TRUE(port.process_frame(out, interleaved, payload.data(), payload.size()));
  EXPECT_EQ(3, out.frame_format);
  frame.assign(out.data_size_in_bytes, 0);
  ASSERT_TRUE(port.output_frame(next, out, frame.data(), int64_t(frame.size())));
  EXPECT_NE(4u, frame[1] | frame[2] << 8 | frame[3] << 16u);
  EXPECT_GT(decode_psnr(decoder, out, frame, picture, 0, 1), 38.0);

  // Each field of the picture as a frame of its own: field 0 the even lines, field 1 the odd.
  std::vector<uint8_t> fields[2];
  for (int f = 0; f < 2; ++f)
    for (int y = f; y < h; y += 2)
      fields[f].insert(fields[f].end(), picture.uyvy.begin() + ptrdiff_t(y) * 2 * w,
                       picture.uyvy.begin() + ptrdiff_t(y + 1) * 2 * w);
  decompress_port field_decoder(out, nullptr, 0, 0);
  const kestrel_row_decoder_t* const* created = nullptr;
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    video_desc_t in = picture_desc("UYVY", w, h / 2, false, "<compress FourCC=\"KSQ2\" Q=\"90\"/>");
    in.frame_format = 1 + f;
    ASSERT_TRUE(port.process_frame(out, in, fields[f].data(), fields[f].size()));
    std::vector<uint8_t> coded(out.data_size_in_bytes);
    ASSERT_TRUE(port.output_frame(next, out, coded.data(), int64_t(coded.size())));
    EXPECT_GT(decode_psnr(field_decoder, out, coded, picture, f, 2), 38.0);
    // Both fields use one decoder context of twice the field's height.
    EXPECT_EQ(h, field_decoder.decoder().height);
    if (f == 0) created = field_decoder.decoder().row_decoders;
    EXPECT_EQ(created, field_decoder.decoder().row_decoders);
  }
}

TEST(kestrel_ports, decompress_port_requests) {
  const int w = 64, h = 48;
  const auto picture = zav::test::make_synthetic_picture(w, h);
  auto payload = payload_of(picture, "P216");
  compress_port encoder(picture_desc("P216", w, h, false), nullptr, 0, 0);
  video_desc_t coded{};
  ASSERT_TRUE(encoder.process_frame(coded, picture_desc("P216", w, h, false), payload.data(),
                                    payload.size()));
  std::vector<uint8_t> frame(coded.data_size_in_bytes);
  video_desc_t next{};
  ASSERT_TRUE(encoder.output_frame(next, coded, frame.data(), int64_t(frame.size())));
  ASSERT_TRUE(kestrel_is_high_bit_depth(frame.data(), frame.size()));

  decompress_port port(coded, nullptr, 0, 0);
  ASSERT_FALSE(port.failed);
  video_desc_t ready{};
  ASSERT_TRUE(port.process_frame(ready, coded, frame.data(), frame.size()));
  EXPECT_EQ(make_fourcc("P216"), ready.fourcc);

  // A request of another size or frame format fails without decoding.
  std::vector<uint8_t> dst(size_t(4 * w) * h * 2, 0xEE);
  video_desc_t requested = ready;
  requested.width = w + 2;
  EXPECT_FALSE(port.output_frame(next, requested, dst.data(), 4 * w));
  requested = ready;
  requested.frame_format = 3;
  EXPECT_FALSE(port.output_frame(next, requested, dst.data(), 4 * w));
  // A stride too narrow for the picture fails too.
  requested = ready;
  requested.fourcc = make_fourcc("UYVY");
  EXPECT_FALSE(port.output_frame(next, requested, dst.data(), 2 * w - 2));
  EXPECT_EQ(0xEE, dst[0]);

  // A high-bit-depth stream asked for UYVY decodes at 8 bits.
  ASSERT_TRUE(port.output_frame(next, requested, dst.data(), 2 * w));
  EXPECT_GT(zav::test::psnr_8bit(dst.data(), 2 * w, picture.uyvy.data(), 2 * w, 2 * w, h), 38.0);
  EXPECT_EQ(0, port.decoder().depth);
  // Without a new frame the next output writes nothing and succeeds.
  std::fill(dst.begin(), dst.end(), 0xEE);
  EXPECT_TRUE(port.output_frame(next, requested, dst.data(), 2 * w));
  EXPECT_EQ(0xEE, dst[0]);
  EXPECT_EQ(0u, next.fourcc);

  // Asked for P216, the same stream decodes at 16 bits.
  ASSERT_TRUE(port.process_frame(ready, coded, frame.data(), frame.size()));
  requested.fourcc = make_fourcc("P216");
  ASSERT_TRUE(port.output_frame(next, requested, dst.data(), 2 * w));
  EXPECT_EQ(16, port.decoder().depth);

  // A foreign code is refused and forgets the stream; a frame cut too short for its picture is
  // refused at once, and one damaged inside fails its output.
  video_desc_t foreign = coded;
  foreign.fourcc = make_fourcc("H264");
  EXPECT_FALSE(port.process_frame(ready, foreign, frame.data(), frame.size()));
  EXPECT_EQ(0u, ready.fourcc);
  std::vector<uint8_t> cut(frame.begin(), frame.begin() + 40);
  EXPECT_FALSE(port.process_frame(ready, coded, cut.data(), cut.size()));
  std::vector<uint8_t> damaged = frame;
  damaged[4] = damaged[5] = damaged[6] = 0xFF;  // the first slice runs past the frame
  ASSERT_TRUE(port.process_frame(ready, coded, damaged.data(), damaged.size()));
  EXPECT_FALSE(port.output_frame(next, requested, dst.data(), 2 * w));
  EXPECT_TRUE(decompress_port(foreign, nullptr, 0, 0).failed);
}

TEST(kestrel_ports, factory_order) {
  uint8_t data[8] = {};
  const auto kestrel = make_video_codec(zav::test::video_frame("KSQ9", 64, 32), data, 8, 0, {});
  EXPECT_NE(nullptr, dynamic_cast<decompress_port*>(kestrel.get()));
  const auto picture = picture_desc("UYVY", 64, 32, false);
  const auto compressor = make_video_codec(picture, data, 8, 4, {});
  EXPECT_NE(nullptr, dynamic_cast<compress_port*>(compressor.get()));
  EXPECT_EQ(nullptr, make_video_codec(zav::test::video_frame("UYVY", 64, 32), data, 8, 12, {}));
}

}  // namespace
