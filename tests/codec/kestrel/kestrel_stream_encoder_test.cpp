#include "codec/kestrel/kestrel_stream_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_tables.h"
#include "support/simd_check.h"
#include "support/synthetic_picture.h"

namespace {

using namespace Processing::ZAV::Codecs;

uint32_t get24(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }
uint32_t get16(const uint8_t* p) { return p[0] | p[1] << 8; }

struct stream_fixture : ::testing::Test {
  kestrel_stream_encoder enc;
  std::vector<uint8_t> out;

  void configure(int w, int h, int format = kestrel_progressive, uint32_t fourcc =
                 kestrel_fourcc_ksq2, int input_class = 0, bool alpha = false, int num = 30,
                 int version = 2) {
    enc.configure(input_class, alpha, w, h, num, 1, format, version, fourcc, nullptr);
    out.assign(static_cast<size_t>(kestrel_max_compressed_size(w, h * (format ? 2 : 1), alpha)),
               0);
  }
  int encode(const zav::test::synthetic_picture& p, int format = kestrel_progressive) {
    return enc.encode_uyvy(p.uyvy.data(), p.uyvy_stride(), p.alpha.data(), p.width, format,
                           out.data(), static_cast<int32_t>(out.size()));
  }
};

TEST_F(stream_fixture, engine_and_targets) {
  configure(1920, 1080);
  const kestrel_encoder_t* engine = enc.engine();
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(98, engine->quality);
  EXPECT_EQ(468750, engine->target_size);
  EXPECT_EQ(625000, engine->max_size);
  EXPECT_TRUE(enc.skip_block_in_effect());
  EXPECT_TRUE(enc.short_dc_in_effect());
  // The wanted options are on: the extended form, 8-byte header.
  const auto p = zav::test::make_synthetic_picture(1920, 1080);
  const int n = encode(p);
  ASSERT_GT(n, 0);
  EXPECT_GT(out[0], 100);
  EXPECT_EQ(1920u, get16(&out[1]));
  EXPECT_EQ(1080u, get16(&out[3]));
  EXPECT_EQ(0x20, out[5]);

  // Another frame rate alone changes neither the engine nor its targets.
  enc.configure(0, false, 1920, 1080, 60, 1, kestrel_progressive, 2, kestrel_fourcc_ksq2, nullptr);
  EXPECT_EQ(engine, enc.engine());
  EXPECT_EQ(468750, enc.engine()->target_size);

  // Fields: the engine codes 540-line passes with half the targets; a scale applies.
  const float half = 0.5f;
  enc.configure(0, false, 1920, 540, 30, 1, kestrel_field_1, 2, kestrel_fourcc_ksq2, &half);
  ASSERT_NE(nullptr, enc.engine());
  EXPECT_EQ(540, enc.engine()->height);
  EXPECT_EQ(468750 / 4, enc.engine()->target_size);
}

TEST_F(stream_fixture, options_take_effect_on_invalidate) {
  configure(64, 48);
  bool skip = false, short_dc = false;
  enc.get_stream_options(&skip, &short_dc);
  EXPECT_TRUE(skip);
  EXPECT_TRUE(short_dc);
  EXPECT_TRUE(enc.set_stream_options(false, false));
  EXPECT_FALSE(enc.set_stream_options(false, false));
  const auto p = zav::test::make_synthetic_picture(64, 48);
  configure(64, 48);
  EXPECT_TRUE(enc.skip_block_in_effect());  // unchanged until invalidated
  enc.invalidate();
  configure(64, 48);
  EXPECT_FALSE(enc.skip_block_in_effect());
  const int n = encode(p);
  ASSERT_GT(n, 16);
  EXPECT_EQ(98, out[0]);
  EXPECT_EQ(4u, get24(&out[1]));
  EXPECT_EQ('K', out[n - 1]);

  // A single field of the regular form carries its own header.
  configure(64, 24, kestrel_field_0);
  const int f = encode(zav::test::make_synthetic_picture(64, 24), kestrel_field_0);
  ASSERT_GT(f, 16);
  EXPECT_EQ(static_cast<uint32_t>(f), get24(&out[1]));
  EXPECT_EQ(24u, get16(&out[f - 7]));
}

TEST_F(stream_fixture, workers_survive_reconfiguration) {
  configure(64, 48);
  const auto* w = enc.workers();
  Utilities::Thread::worker_thread* before[4] = {w[0], w[1], w[2], w[3]};
  for (auto* p : before) EXPECT_NE(nullptr, p);
  configure(128, 64);
  enc.invalidate();
  configure(128, 64, kestrel_progressive, kestrel_fourcc_ksq0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(before[i], enc.workers()[i]);
  EXPECT_GT(encode(zav::test::make_synthetic_picture(128, 64)), 0);
}

TEST_F(stream_fixture, no_engine_encodes_nothing) {
  const auto p = zav::test::make_synthetic_picture(64, 48);
  configure(64, 48);
  ASSERT_GT(encode(p), 0);
  // An unsupported FourCC releases the engine instead of keeping the old geometry.
  enc.configure(0, false, 64, 48, 30, 1, 0, 2, kestrel_fourcc_ksq4, nullptr);
  EXPECT_EQ(nullptr, enc.engine());
  EXPECT_EQ(0, encode(p));
  configure(64, 48);
  EXPECT_GT(encode(p), 0);

  // Version-1 receivers need the legacy engine, which codes 8-bit input only.
  configure(64, 48, kestrel_progressive, kestrel_fourcc_ksq2, 8, false, 30, 1);
  EXPECT_TRUE(enc.uses_legacy_encoder());
  EXPECT_EQ(nullptr, enc.engine());
  EXPECT_EQ(0, enc.encode_p216(p.luma16.data(), p.plane16_stride(), p.chroma16.data(),
                               p.plane16_stride(), nullptr, 0, 0, out.data(),
                               static_cast<int32_t>(out.size())));

  // An input of the other depth than the engine's, a missing alpha plane, a picture too large.
  configure(64, 48, kestrel_progressive, kestrel_fourcc_ksq2, 8);
  EXPECT_EQ(0, encode(p));
  configure(64, 48, kestrel_progressive, kestrel_fourcc_ksq7, 0, true);
  EXPECT_EQ(0, enc.encode_uyvy(p.uyvy.data(), p.uyvy_stride(), nullptr, 0, 0, out.data(),
                               static_cast<int32_t>(out.size())));
  enc.configure(0, false, 70000, 16, 30, 1, 0, 2, kestrel_fourcc_ksq2, nullptr);
  EXPECT_EQ(nullptr, enc.engine());
  EXPECT_EQ(nullptr, enc.workers()[0]);
}

TEST_F(stream_fixture, sixteen_bit_input) {
  const auto p = zav::test::make_synthetic_picture(96, 64);
  configure(96, 64, kestrel_progressive, kestrel_fourcc_ksq7, 8, true);
  const int n = enc.encode_p216(p.luma16.data(), p.plane16_stride(), p.chroma16.data(),
                                p.plane16_stride(), p.alpha16.data(), p.plane16_stride(), 0,
                                out.data(), static_cast<int32_t>(out.size()));
  ASSERT_GT(n, 8);
  EXPECT_EQ(0x70, out[5]);
  EXPECT_EQ(0x04, out[6] & 0x04);  // high bit depth
}

// Natural content at the automatic bit rate: after the first frame's size correction and a few
// frames of quality control, frames stay within the engine's size limit.
TEST_F(stream_fixture, natural_content_meets_the_target) {
  configure(1920, 1080);
  std::vector<int> sizes;
  for (int t = 0; t < 6; ++t) sizes.push_back(encode(zav::test::make_synthetic_picture(1920, 1080, t)));
  const int32_t max_size = enc.engine()->max_size;
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_GT(sizes[i], 0);
    EXPECT_LE(sizes[i], max_size) << "frame " << i;
  }
}

// Noise at the start quality and the largest pictures the sender codes, 8-bit with alpha and
// 16-bit with alpha: nothing is written past the buffer the sender sizes.
TEST(kestrel_stream_encoder, noise_at_the_largest_geometry) {
  constexpr int w = 3840, h = 2160;
  std::mt19937_64 rng(99);
  std::vector<uint8_t> uyvy(size_t{2} * w * h), alpha(size_t{w} * h);
  std::vector<uint16_t> luma(size_t{w} * h), chroma(size_t{w} * h), alpha16(size_t{w} * h);
  for (auto& b : uyvy) b = static_cast<uint8_t>(rng());
  for (auto& b : alpha) b = static_cast<uint8_t>(rng());
  for (auto* v : {&luma, &chroma, &alpha16})
    for (auto& s : *v) s = static_cast<uint16_t>(rng());
  for (int input_class : {0, 8}) {
    kestrel_stream_encoder enc;
    enc.configure(input_class, true, w, h, 60, 1, 0, 2, kestrel_fourcc_ksq7, nullptr);
    const size_t capacity = static_cast<size_t>(kestrel_max_compressed_size(w, h, true));
    zav::test::guarded_buffer out(capacity);
    int previous = 0;
    for (int frame = 0; frame < 3; ++frame) {
      const int n = input_class == 0
                        ? enc.encode_uyvy(uyvy.data(), 2 * w, alpha.data(), w, 0, out.data(),
                                          static_cast<int32_t>(capacity))
                        : enc.encode_p216(luma.data(), 2 * w, chroma.data(), 2 * w,
                                          alpha16.data(), 2 * w, 0, out.data(),
                                          static_cast<int32_t>(capacity));
      ASSERT_TRUE(out.canaries_intact()) << input_class;
      EXPECT_GT(n, 0);
      EXPECT_LE(static_cast<size_t>(n) + 3, capacity);
      // The size correction and the quality control bring every frame down to the floor.
      if (frame > 0) {
        EXPECT_LE(n, previous);
        EXPECT_EQ(52, enc.engine()->quality);
      }
      previous = n;
    }
  }
}

}  // namespace
