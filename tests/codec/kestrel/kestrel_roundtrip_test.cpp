// Frames from the encoders decode with the decoder: every type, both forms, both input depths,
// odd sizes, fields and interleaved frames, with the picture quality measured as PSNR against
// the source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_encoder.h"
#include "codec/kestrel/kestrel_stream_encoder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "support/kestrel_test_pictures.h"
#include "support/synthetic_picture.h"

namespace {

using namespace Processing::ZAV::Codecs;
using zav::test::synthetic_picture;

struct psnr_t {
  double luma, chroma, alpha;
};

double psnr(double squared_error, double count, double peak) {
  if (squared_error == 0) return 99.0;
  return 10 * std::log10(peak * peak * count / squared_error);
}

// Decoded planes of a picture: 8-bit UYVY and alpha, or 16-bit P216 and PA16.
struct decoded {
  int width, height, depth;
  int32_t stride0, stride1, stride2;
  std::vector<uint8_t> p0, p1, p2;
  decoded(int w, int h, int d) : width(w), height(h), depth(d) {
    const int pairs = (w + 1) / 2;
    stride0 = d ? 4 * pairs : 4 * pairs;
    stride1 = d ? 4 * pairs : 0;
    stride2 = d ? 4 * pairs : w;
    p0.assign(size_t(stride0) * h, 0);
    p1.assign(size_t(stride1) * h, 0);
    p2.assign(size_t(stride2) * h, 0);
  }
  uint32_t u16(const std::vector<uint8_t>& p, size_t at) const { return p[at] | p[at + 1] << 8; }

  // Against the source, lines first, first + step, ... of this picture being source lines 0...
  psnr_t compare(const synthetic_picture& s, bool with_alpha) const {
    double e[3] = {}, n[3] = {};
    const auto add = [&](int plane, double a, double b) {
      e[plane] += (a - b) * (a - b);
      n[plane] += 1;
    };
    const int pairs = (width + 1) / 2;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        if (depth == 0) {
          const uint8_t* src = &s.uyvy[size_t(y) * s.uyvy_stride() + 4 * (x / 2)];
          const uint8_t* got = &p0[size_t(y) * stride0 + 4 * (x / 2)];
          add(0, src[1 + 2 * (x % 2)], got[1 + 2 * (x % 2)]);
          if (x % 2 == 0) {
            add(1, src[0], got[0]);
            add(1, src[2], got[2]);
          }
          if (with_alpha) add(2, s.alpha[size_t(y) * width + x], p2[size_t(y) * stride2 + x]);
        } else {
          // 16-bit samples carry 11 bits; compare on the 8-bit scale.
          const size_t row = size_t(y) * 2 * pairs;
          add(0, s.luma16[row + x] / 257.0, u16(p0, size_t(y) * stride0 + 2 * x) / 256.0);
          add(1, s.chroma16[row + x] / 257.0, u16(p1, size_t(y) * stride1 + 2 * x) / 256.0);
          if (with_alpha)
            add(2, s.alpha16[row + x] / 257.0, u16(p2, size_t(y) * stride2 + 2 * x) / 256.0);
        }
      }
    return {psnr(e[0], n[0], 255), psnr(e[1], n[1], 255), with_alpha ? psnr(e[2], n[2], 255) : 0};
  }
};

// Encodes one progressive picture with the slice encoder and decodes it again. Short DC is
// asked for with the extended form unless `short_dc` says otherwise.
psnr_t round_trip(const synthetic_picture& s, int type, int depth, bool extended, int quality,
                  int* bytes = nullptr, std::optional<bool> short_dc = {}) {
  zav::test::kestrel_encoder_ptr ctx(kestrel_encoder_alloc());
  const int32_t layout = depth ? kestrel_layout_p216 : kestrel_layout_uyvy_alpha;
  EXPECT_GT(kestrel_encoder_init(ctx.get(), s.width, s.height, quality, extended,
                                 short_dc.value_or(extended), layout, type, 8, 0, nullptr),
            0);
  std::vector<uint8_t> frame(
      static_cast<size_t>(kestrel_max_compressed_size(s.width, s.height, type == 7)));
  const auto pic = zav::test::kestrel_picture_of(s, depth);
  const int n = extended ? kestrel_encoder_encode_field(ctx.get(), pic, frame.data(),
                                                        static_cast<int32_t>(frame.size()), false)
                         : kestrel_encoder_encode_progressive(ctx.get(), pic, frame.data(),
                                                              static_cast<int32_t>(frame.size()));
  EXPECT_GT(n, 0);
  if (bytes) *bytes = n;
  frame.resize(static_cast<size_t>(std::max(n, 0)));
  EXPECT_EQ(depth != 0, kestrel_is_high_bit_depth(frame.data(), frame.size()));
  kestrel_decoder_t dec;
  EXPECT_TRUE(kestrel_decoder_create(&dec, type, s.width, s.height, true));
  decoded out(s.width, s.height, depth);
  EXPECT_TRUE(kestrel_decoder_decode(&dec, frame.data(), frame.size(), out.p0.data(),
                                     out.stride0, depth ? out.p1.data() : nullptr, out.stride1,
                                     type == 7 ? out.p2.data() : nullptr, out.stride2, depth));
  kestrel_decoder_destroy(&dec);
  return out.compare(s, type == 7);
}

TEST(kestrel_roundtrip, every_type_form_and_depth) {
  struct size_case {
    int w, h;
  };
  for (const auto& sz : {size_case{1928, 1080}, size_case{74, 37}, size_case{16, 16},
                         size_case{8, 8}, size_case{18, 10}}) {
    const auto s = zav::test::make_synthetic_picture(sz.w, sz.h, 3);
    for (int type : {0, 2, 7}) {
      for (int depth : {0, 16}) {
        for (bool extended : {false, true}) {
          const psnr_t p = round_trip(s, type, depth, extended, 98);
          const std::string what = std::to_string(sz.w) + "x" + std::to_string(sz.h) + " type " +
                                   std::to_string(type) + " depth " + std::to_string(depth) +
                                   (extended ? " extended" : " regular");
          EXPECT_GE(p.luma, 44.0) << what;
          // 4:2:0 halves the chroma rows of a 4:2:2 source.
          EXPECT_GE(p.chroma, type == 0 ? 30.0 : 44.0) << what;
          if (type == 7) {
            EXPECT_GE(p.alpha, 44.0) << what;
          }
        }
      }
    }
  }
}

// Short DC asked for without skip blocks: the regular form cannot signal it, so the engine keeps
// it off and the picture decodes as well as without it (it came out at 16 dB when it took effect).
TEST(kestrel_roundtrip, short_dc_without_skip_blocks_stays_off) {
  const auto s = zav::test::make_synthetic_picture(256, 128, 1);
  for (int type : {2, 7}) {
    int asked_bytes = 0, plain_bytes = 0;
    const psnr_t asked = round_trip(s, type, 0, false, 80, &asked_bytes, true);
    const psnr_t plain = round_trip(s, type, 0, false, 80, &plain_bytes, false);
    EXPECT_EQ(plain_bytes, asked_bytes) << type;
    EXPECT_EQ(plain.luma, asked.luma) << type;
    EXPECT_GE(asked.luma, 35.0) << type;
    EXPECT_GE(asked.chroma, 35.0) << type;
    // With skip blocks it takes effect and decodes just as well.
    const psnr_t extended = round_trip(s, type, 0, true, 80, nullptr, true);
    EXPECT_GE(extended.luma, 35.0) << type;
  }
}

// PSNR and size by quality, for the record; quality falls, so do both.
TEST(kestrel_roundtrip, psnr_by_quality) {
  const auto s = zav::test::make_synthetic_picture(1920, 1080, 1);
  double last_psnr = 100;
  int last_bytes = 1 << 30;
  for (int q : {99, 98, 96, 93, 90, 86, 80, 70, 60, 52}) {
    int bytes = 0;
    const psnr_t p = round_trip(s, 2, 0, true, q, &bytes);
    std::printf("quality %2d: %7d bytes, PSNR luma %.2f dB, chroma %.2f dB\n", q, bytes, p.luma,
                p.chroma);
    EXPECT_LE(p.luma, last_psnr + 0.05) << q;
    EXPECT_LT(bytes, last_bytes) << q;
    EXPECT_GE(p.luma, 30.0) << q;
    last_psnr = p.luma;
    last_bytes = bytes;
  }
}

// The sender's path: a 4:2:2 8-bit stream at the automatic 1080p30 target, several frames of a
// moving picture, each frame decoded.
TEST(kestrel_roundtrip, stream_at_the_automatic_target) {
  kestrel_stream_encoder enc;
  kestrel_decoder_t dec;
  ASSERT_TRUE(kestrel_decoder_create(&dec, 2, 1920, 1080, true));
  std::vector<uint8_t> frame(static_cast<size_t>(kestrel_max_compressed_size(1920, 1080, false)));
  for (int t = 0; t < 6; ++t) {
    const auto s = zav::test::make_synthetic_picture(1920, 1080, t);
    enc.configure(0, false, 1920, 1080, 30000, 1001, 0, 2, kestrel_fourcc_ksq2, nullptr);
    const int n = enc.encode_uyvy(s.uyvy.data(), s.uyvy_stride(), nullptr, 0, 0, frame.data(),
                                  static_cast<int32_t>(frame.size()));
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 625000);
    decoded out(1920, 1080, 0);
    ASSERT_TRUE(kestrel_decoder_decode(&dec, frame.data(), static_cast<size_t>(n),
                                       out.p0.data(), out.stride0, nullptr, 0, nullptr, 0, 0));
    const psnr_t p = out.compare(s, false);
    std::printf("frame %d: %d bytes, quality %d, PSNR luma %.2f dB, chroma %.2f dB\n", t, n,
                frame[0] - 100, p.luma, p.chroma);
    EXPECT_GE(p.luma, 40.0);
    EXPECT_GE(p.chroma, 40.0);
  }
  kestrel_decoder_destroy(&dec);
}

TEST(kestrel_roundtrip, fields_and_interleaved_frames) {
  const auto s = zav::test::make_synthetic_picture(96, 68, 2);
  // Both fields in one regular-form frame.
  zav::test::kestrel_encoder_ptr ctx(kestrel_encoder_alloc());
  ASSERT_GT(kestrel_encoder_init(ctx.get(), 96, 34, 98, false, false, 0, 2, 8, 0, nullptr), 0);
  std::vector<uint8_t> frame(1 << 20);
  const int n = kestrel_encoder_encode_interleaved(ctx.get(), zav::test::kestrel_picture_of(s, 0), frame.data(),
                                                   1 << 20);
  ASSERT_GT(n, 0);
  kestrel_decoder_t dec;
  ASSERT_TRUE(kestrel_decoder_create(&dec, 2, 96, 68, true));
  decoded out(96, 68, 0);
  ASSERT_TRUE(kestrel_decoder_decode(&dec, frame.data(), static_cast<size_t>(n), out.p0.data(),
                                     out.stride0, nullptr, 0, nullptr, 0, 0));
  kestrel_decoder_destroy(&dec);
  EXPECT_GE(out.compare(s, false).luma, 44.0);

  // The sender's single fields through the stream encoder, regular form: each decodes into its
  // own lines.
  kestrel_stream_encoder enc;
  enc.set_stream_options(false, false);
  ASSERT_TRUE(kestrel_decoder_create(&dec, 2, 96, 68, false));
  decoded whole(96, 68, 0);
  for (int field : {1, 2}) {
    kestrel_picture_t pic = zav::test::kestrel_picture_of(s, 0);
    const uint8_t* first = static_cast<const uint8_t*>(pic.plane[0]) +
                           (field == 2 ? pic.stride[0] : 0);
    enc.configure(0, false, 96, 34, 30, 1, field, 2, kestrel_fourcc_ksq2, nullptr);
    const int m = enc.encode_uyvy(first, 2 * pic.stride[0], nullptr, 0, field, frame.data(),
                                  1 << 20);
    ASSERT_GT(m, 0);
    if (field == 2) frame[1] = 4, frame[2] = frame[3] = 0;  // as the decompress port does
    ASSERT_TRUE(kestrel_decoder_decode_pass(
        &dec, frame.data(), static_cast<size_t>(m),
        whole.p0.data() + (field == 2 ? whole.stride0 : 0), 2 * whole.stride0, nullptr, 0,
        nullptr, 0, field - 1, 0));
  }
  kestrel_decoder_destroy(&dec);
  EXPECT_GE(whole.compare(s, false).luma, 44.0);
}

// Real frames are never shorter than the least a frame of their size can take, whatever the
// picture (the flattest one codes smallest), type, form and quality, down to pictures smaller
// than a macroblock: every quality the encoders write on small pictures, a spread of them on a
// larger one.
TEST(kestrel_roundtrip, encoded_frames_are_never_below_the_smallest_frame_size) {
  struct geometry {
    int w, h;
  };
  const geometry sizes[] = {{1, 1}, {2, 17}, {16, 16}, {33, 47}, {320, 180}};
  for (const geometry g : sizes) {
    auto busy = zav::test::make_synthetic_picture(g.w, g.h, 1);
    auto flat = busy;
    std::fill(flat.uyvy.begin(), flat.uyvy.end(), uint8_t{0x80});
    std::fill(flat.alpha.begin(), flat.alpha.end(), uint8_t{0xFF});
    for (const synthetic_picture* s : {&busy, &flat})
      for (int type : {0, 2, 7})
        for (bool extended : {false, true})
          for (int quality = 51; quality <= 99; quality += g.w > 64 ? 12 : 1) {
            if (g.w <= 64 && kestrel_encoder_legal_quality(quality) != quality) continue;
            SCOPED_TRACE(::testing::Message() << g.w << "x" << g.h << " type " << type
                                              << (extended ? " extended" : " regular") << " q"
                                              << quality << (s == &flat ? " flat" : ""));
            int bytes = 0;
            round_trip(*s, type, 0, extended, quality, &bytes);
            EXPECT_GE(uint64_t(bytes), kestrel_min_frame_size(type, g.w, g.h, 1, extended));
          }
  }

  // The interleaved form: two passes of half the height.
  const auto s = zav::test::make_synthetic_picture(96, 68, 2);
  zav::test::kestrel_encoder_ptr ctx(kestrel_encoder_alloc());
  for (int quality : {51, 75, 99}) {
    ASSERT_GT(kestrel_encoder_init(ctx.get(), 96, 34, quality, false, false, 0, 2, 8, 0, nullptr),
              0);
    std::vector<uint8_t> frame(1 << 20);
    const int n = kestrel_encoder_encode_interleaved(ctx.get(), zav::test::kestrel_picture_of(s, 0),
                                                     frame.data(), 1 << 20);
    ASSERT_GT(n, 0);
    EXPECT_GE(uint64_t(n), kestrel_min_frame_size(2, 96, 34, 2, false));
  }
}

TEST(kestrel_roundtrip, smallest_frame_size_grows_with_the_picture) {
  EXPECT_EQ(0u, kestrel_min_frame_size(3, 16, 16, 1, false));
  EXPECT_EQ(0u, kestrel_min_frame_size(2, 0, 16, 1, false));
  // 16384 x 16384, 4:2:2: a million macroblocks of 8 blocks at 6 bits at least.
  EXPECT_EQ(4u + 12u + 1024u * 1024u * 8u * 6u / 8u,
            kestrel_min_frame_size(2, 16384, 16384, 1, false));
  // The extended form can skip every macroblock: a chunk of 3 bytes and 5 bits per 31 of them
  // for each row.
  EXPECT_EQ(8u + 1024u * (3u + (1024u / 31u * 5u) / 8u),
            kestrel_min_frame_size(2, 16384, 16384, 1, true));
  EXPECT_GT(kestrel_min_frame_size(2, 16384, 16384, 1, true), 20000u);
}

}  // namespace
