// Legacy frames through the decoder: whatever the legacy encoder writes, the regular-form reader
// turns back into the picture.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_decoder.h"
#include "codec/kestrel/kestrel_legacy_encoder.h"
#include "codec/kestrel/kestrel_stream_encoder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "support/synthetic_picture.h"

namespace {

using namespace Processing::ZAV::Codecs;
using zav::test::make_synthetic_picture;
using zav::test::synthetic_picture;

uint32_t get24(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16;
}

struct decoded {
  std::vector<uint8_t> uyvy, alpha;
  bool ok = false;
};

// Decodes a whole frame (one pass, or two interleaved fields) to 8-bit UYVY and alpha.
decoded decode_frame(const std::vector<uint8_t>& frame, int32_t size, int type, int width,
                     int height) {
  decoded d;
  d.uyvy.assign(static_cast<size_t>(4 * ((width + 1) / 2)) * height, 0);
  d.alpha.assign(static_cast<size_t>(width) * height, 0);
  kestrel_decoder_t ctx;
  if (!kestrel_decoder_create(&ctx, type, width, height, true)) return d;
  d.ok = kestrel_decoder_decode(&ctx, frame.data(), static_cast<size_t>(size), d.uyvy.data(),
                                4 * ((width + 1) / 2), nullptr, 0, d.alpha.data(), width, 0);
  kestrel_decoder_destroy(&ctx);
  return d;
}

// PSNR of luma, chroma and alpha over picture lines from `first` and columns from `left`.
struct quality {
  double luma, chroma, alpha;
};
quality psnr(const synthetic_picture& p, const decoded& d, int first = 0, int left = 0) {
  const int last = p.height;
  const int stride = p.uyvy_stride();
  double se[3] = {}, n[3] = {};
  for (int y = first; y < last; ++y) {
    for (int x = left; x < p.width; ++x) {
      const size_t i = static_cast<size_t>(stride) * y + 2 * x;
      const double dl = p.uyvy[i + 1] - d.uyvy[i + 1];
      se[0] += dl * dl;
      n[0] += 1;
      const double dc = p.uyvy[i] - d.uyvy[i];
      se[1] += dc * dc;
      n[1] += 1;
      const size_t a = static_cast<size_t>(p.width) * y + x;
      const double da = p.alpha[a] - d.alpha[a];
      se[2] += da * da;
      n[2] += 1;
    }
  }
  const auto db = [](double e, double count) {
    return e == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (e / count));
  };
  return {db(se[0], n[0]), db(se[1], n[1]), db(se[2], n[2])};
}

struct round_trip_case {
  int type, width, height;
  bool interleaved;
  int quality;
  double min_psnr;
};

// Progressive and interleaved frames of every type, with partial bottom rows (1080 lines: a
// 12-line last row per field in slice 1, an 8-line one in one pass) and an edge column (1928).
TEST(kestrel_legacy_round_trip, frames_decode_close_to_the_source) {
  const round_trip_case cases[] = {
      {2, 1920, 1080, true, 98, 44}, {2, 1920, 1080, false, 90, 41}, {0, 1928, 1080, true, 96, 42},
      {7, 640, 360, true, 94, 41},   {4, 200, 120, false, 96, 42},   {9, 200, 122, true, 96, 42},
      {0, 66, 34, false, 80, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " " << c.width << "x" << c.height
                                      << (c.interleaved ? " interleaved" : " progressive"));
    const auto p = make_synthetic_picture(c.width, c.height, c.type);
    auto ctx = std::make_unique<kestrel_legacy_encoder_t>();
    ASSERT_TRUE(kestrel_legacy_encoder_create(ctx.get(), c.type, c.width, c.height, c.quality, 0,
                                              !c.interleaved, true, false));
    std::vector<uint8_t> frame(static_cast<size_t>(
        kestrel_max_compressed_size(c.width, c.height, kestrel_type_has_alpha(c.type))));
    const auto encode = c.interleaved ? kestrel_legacy_encoder_encode_interleaved
                                      : kestrel_legacy_encoder_encode_progressive;
    const int32_t size = encode(ctx.get(), frame.data(), static_cast<int32_t>(frame.size()),
                                p.uyvy.data(), p.uyvy_stride(), p.alpha.data(), p.width);
    kestrel_legacy_encoder_destroy(ctx.get());
    ASSERT_GT(size, 0);
    EXPECT_EQ(c.interleaved, get24(&frame[1]) != 4);

    const decoded d = decode_frame(frame, size, c.type, c.width, c.height);
    ASSERT_TRUE(d.ok);
    const quality whole = psnr(p, d);
    EXPECT_GT(whole.luma, c.min_psnr);
    EXPECT_GT(whole.chroma, c.min_psnr);
    if (kestrel_type_has_alpha(c.type)) {
      EXPECT_GT(whole.alpha, c.min_psnr);
    }
    // The partial last macroblock row and the right edge decode nearly as well as the rest.
    const int row_lines = c.interleaved ? 32 : 16;
    const int bottom = c.height - c.height % row_lines;
    if (bottom < c.height) {
      EXPECT_GT(psnr(p, d, bottom).luma, c.min_psnr - 3);
    }
    if (c.width % 16 != 0) {
      EXPECT_GT(psnr(p, d, 0, c.width - c.width % 16).luma, c.min_psnr - 3);
    }
  }
}

// A field written as a frame of its own decodes as one pass, whichever field it is.
TEST(kestrel_legacy_round_trip, single_fields) {
  const int width = 720, field_height = 243;
  const auto p = make_synthetic_picture(width, field_height, 4);
  auto ctx = std::make_unique<kestrel_legacy_encoder_t>();
  ASSERT_TRUE(kestrel_legacy_encoder_create(ctx.get(), 2, width, 2 * field_height, 96, 0, false,
                                            true, false));
  std::vector<uint8_t> frame(
      static_cast<size_t>(kestrel_max_compressed_size(width, field_height, false)));
  for (bool second : {false, true}) {
    const int32_t size = kestrel_legacy_encoder_encode_field(
        ctx.get(), frame.data(), static_cast<int32_t>(frame.size()), p.uyvy.data(), p.uyvy_stride(),
        nullptr, 0, second);
    ASSERT_GT(size, 0);
    decoded d;
    d.uyvy.assign(p.uyvy.size(), 0);
    d.alpha = p.alpha;
    kestrel_decoder_t dec;
    ASSERT_TRUE(kestrel_decoder_create(&dec, 2, width, 2 * field_height, false));
    EXPECT_TRUE(kestrel_decoder_decode_pass(&dec, frame.data(), static_cast<size_t>(size),
                                            d.uyvy.data(), p.uyvy_stride(), nullptr, 0, nullptr, 0,
                                            0, 0));
    kestrel_decoder_destroy(&dec);
    EXPECT_GT(psnr(p, d).luma, 38) << (second ? "second" : "first") << " field";
  }
  kestrel_legacy_encoder_destroy(ctx.get());
}

// The stream encoder takes the legacy engine for video-version-1 receivers, lending it its four
// workers, and has them back for the slice engine afterwards.
TEST(kestrel_legacy_round_trip, stream_encoder_serves_version_1_receivers) {
  const int width = 1920, height = 1080;
  const auto p = make_synthetic_picture(width, height, 2);
  std::vector<uint8_t> out(static_cast<size_t>(kestrel_max_compressed_size(width, height, false)));
  kestrel_stream_encoder enc;
  const auto configure = [&](int version) {
    enc.invalidate();
    enc.configure(0, false, width, height, 30, 1, kestrel_progressive, version, kestrel_fourcc_ksq2,
                  nullptr);
  };
  const auto encode = [&] {
    return enc.encode_uyvy(p.uyvy.data(), p.uyvy_stride(), nullptr, 0, kestrel_progressive,
                           out.data(), static_cast<int32_t>(out.size()));
  };

  configure(2);
  ASSERT_NE(nullptr, enc.engine());
  Utilities::Thread::worker_thread* workers[4];
  for (int i = 0; i < 4; ++i) workers[i] = enc.workers()[i];
  ASSERT_NE(nullptr, workers[3]);

  configure(1);
  EXPECT_TRUE(enc.uses_legacy_encoder());
  EXPECT_EQ(nullptr, enc.engine());
  const kestrel_legacy_encoder_t* legacy = enc.legacy_engine();
  ASSERT_NE(nullptr, legacy);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(workers[i], legacy->workers[i]) << "lent worker " << i;
    EXPECT_EQ(nullptr, enc.workers()[i]);
  }
  // Targets per frame from the automatic bit rate, halved by the engine for its two fields.
  EXPECT_EQ(625000 / 2, legacy->max_size);
  EXPECT_EQ(468750 / 2, legacy->target_size);
  EXPECT_FALSE(enc.skip_block_in_effect());

  // A progressive picture reaches version-1 receivers as the two fields of one frame.
  const int32_t size = encode();
  ASSERT_GT(size, 0);
  EXPECT_EQ(98, out[0]);
  EXPECT_NE(4u, get24(&out[1]));
  const decoded d = decode_frame(out, size, 2, width, height);
  ASSERT_TRUE(d.ok);
  EXPECT_GT(psnr(p, d).luma, 40);

  configure(2);
  ASSERT_NE(nullptr, enc.engine());
  EXPECT_EQ(nullptr, enc.legacy_engine());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(workers[i], enc.workers()[i]) << "worker " << i;
  EXPECT_GT(encode(), 0);
}

}  // namespace
