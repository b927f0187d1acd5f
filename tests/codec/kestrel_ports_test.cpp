#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_factory.h"
#include "codec/codec_holder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "codec/kestrel_compress_port.h"
#include "codec/kestrel_decompress_port.h"
#include "codec_test_frames.h"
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

// The payload a sender hands over for the picture in an input layout the port reads directly.
std::vector<uint8_t> payload_of(const synthetic_picture& s, const char (&layout)[5]) {
  std::vector<uint8_t> p;
  const std::string l = layout;
  if (l == "UYVY" || l == "UYVA") append(p, s.uyvy);
  if (l == "UYVA") append(p, s.alpha);  // stride = width = half the UYVY stride
  if (l == "P216" || l == "PA16") {
    append(p, s.luma16);
    append(p, s.chroma16);
  }
  if (l == "PA16") append(p, s.alpha16);
  return p;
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
    char layout[5];
    std::memcpy(layout, r.input, 5);
    auto payload = payload_of(picture, layout);
    video_codec_holder_t sender;
    sender.init(4, {});
    const auto c = compress(sender, picture_desc(layout, w, h, r.alpha), payload);
    ASSERT_GT(c.frame.size(), 0u);
    EXPECT_EQ(std::string(r.code), code_text(c.desc.fourcc));
    // The automatic quality aims at the 1080p30 target.
    EXPECT_LE(c.frame.size(), 468750u * (r.alpha ? 2 : 1));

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

// Only the ports' own layouts are written; the others need pixel kernels this build lacks.
TEST(kestrel_ports, layouts_without_a_kernel_are_refused) {
  const auto picture = zav::test::make_synthetic_picture(64, 32);
  for (const char* layout : {"NV12", "YV12", "YUY2", "BGRA", "BGRX", "AYUV", "BGR "}) {
    SCOPED_TRACE(layout);
    video_desc_t in = picture_desc("UYVY", 64, 32, false);
    std::memcpy(&in.fourcc, layout, 4);
    std::vector<uint8_t> payload(64 * 32 * 4, 0x80);
    compress_port port(in, payload.data(), payload.size(), 0);
    EXPECT_FALSE(port.failed);
    video_desc_t out{};
    out.width = 1;
    EXPECT_FALSE(port.process_frame(out, in, payload.data(), payload.size()));
    EXPECT_EQ(0, out.width);
  }
  // A layout the port does not know, or a stream without settings, is not taken at all.
  EXPECT_TRUE(compress_port(picture_desc("I420", 64, 32, false), nullptr, 0, 0).failed);
  EXPECT_TRUE(compress_port(picture_desc("UYVY", 64, 32, false, nullptr), nullptr, 0, 0).failed);
  EXPECT_TRUE(compress_port(picture_desc("UYVY", 64, 32, false, "<compress FourCC=\"KSQ4\"/>"),
                            nullptr, 0, 0)
                  .failed);

  // The decompress port refuses RGB requests and writes nothing.
  auto payload = payload_of(picture, "UYVY");
  video_codec_holder_t sender;
  sender.init(0, {});
  const auto c = compress(sender, picture_desc("UYVY", 64, 32, false), payload);
  decompress_port port(c.desc, nullptr, 0, 0);
  ASSERT_FALSE(port.failed);
  auto frame = c.frame;
  video_desc_t ready{};
  ASSERT_TRUE(port.process_frame(ready, c.desc, frame.data(), frame.size()));
  std::vector<uint8_t> dst(64 * 4 * 32, 0xEE);
  video_desc_t requested = ready;
  requested.fourcc = make_fourcc("BGRA");
  EXPECT_FALSE(port.output_frame(ready, requested, dst.data(), 64 * 4));
  EXPECT_EQ(std::vector<uint8_t>(dst.size(), 0xEE), dst);
}

// Payloads are sized exactly, so that a read past one shows under AddressSanitizer.
TEST(kestrel_ports, payloads_shorter_than_the_picture_are_refused) {
  const int w = 96, h = 64;
  const auto picture = zav::test::make_synthetic_picture(w, h);
  for (const char* layout : {"UYVY", "UYVA", "P216", "PA16"}) {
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

  // A foreign code is refused and forgets the stream; a damaged frame fails its output.
  video_desc_t foreign = coded;
  foreign.fourcc = make_fourcc("H264");
  EXPECT_FALSE(port.process_frame(ready, foreign, frame.data(), frame.size()));
  EXPECT_EQ(0u, ready.fourcc);
  std::vector<uint8_t> damaged(frame.begin(), frame.begin() + 40);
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
