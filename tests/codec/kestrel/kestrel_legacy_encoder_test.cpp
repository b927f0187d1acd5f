#include "codec/kestrel/kestrel_legacy_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/kestrel/kestrel_fdct.h"
#include "codec/kestrel/kestrel_legacy_fetch.h"
#include "codec/kestrel/kestrel_rate_control.h"
#include "codec/kestrel/kestrel_tables.h"
#include "codec/kestrel/kestrel_test_reader.h"
#include "support/simd_check.h"
#include "support/synthetic_picture.h"

namespace {

using namespace Processing::ZAV::Codecs;
using zav::test::make_synthetic_picture;
using zav::test::synthetic_picture;

// A legacy context that destroys itself.
struct legacy_encoder {
  legacy_encoder(int type, int width, int height, int quality, bool single_pass,
                 bool threads = false)
      : ctx(new kestrel_legacy_encoder_t{}) {
    created = kestrel_legacy_encoder_create(ctx.get(), type, width, height, quality, 0, single_pass,
                                            threads, false);
  }
  ~legacy_encoder() { kestrel_legacy_encoder_destroy(ctx.get()); }
  kestrel_legacy_encoder_t* get() { return ctx.get(); }
  std::unique_ptr<kestrel_legacy_encoder_t> ctx;
  bool created = false;
};

uint32_t get24(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16;
}

// The blocks of one macroblock of a type in coded order: true for those read with the luma DC
// table.
std::vector<bool> luma_blocks(int type) {
  std::vector<bool> b(4, true);
  b.insert(b.end(), static_cast<size_t>(2 * kestrel_chroma_blocks(type)), false);
  if (kestrel_type_has_alpha(type)) b.insert(b.end(), 4, true);
  return b;
}

struct pass_walk {
  size_t end = 0;  // byte after slice 3
  int macroblocks[4] = {};
  std::vector<int> first_dcs;  // DC differentials of the first macroblock of slice 0
};

// Reads the four slices of one pass from byte `at` with the bit-level test reader, parsing every
// macroblock the geometry implies, and checks that each slice ends, padded, where its length says.
pass_walk walk_pass(const std::vector<uint8_t>& frame, size_t size, size_t at, int width, int lines,
                    int type) {
  pass_walk walk;
  const int rows = (lines + 15) / 16, columns = width / 16;
  for (int k = 0; k < 4; ++k) {
    zav::test::kestrel_test_reader reader(frame.data(), size, 8 * at);
    const uint32_t length = reader.bits(24);
    const auto macroblock = [&] {
      for (bool luma : luma_blocks(type)) {
        const int dc = reader.dc(luma);
        reader.ac();
        if (k == 0 && walk.macroblocks[0] == 0) walk.first_dcs.push_back(dc);
      }
      ++walk.macroblocks[k];
    };
    for (int r = k; r < rows; r += 4)
      for (int c = 0; c < columns; ++c) macroblock();
    if (k == 3 && width % 16 != 0)
      for (int r = 0; r < rows; ++r) macroblock();
    reader.align();
    EXPECT_EQ(at + length, reader.position() / 8) << "slice " << k;
    at += length;
  }
  walk.end = at;
  return walk;
}

// ---------------------------------------------------------------------------------------------
// Transform

struct unity_quant {
  alignas(16) int16_t q[64];
  unity_quant() {
    for (auto& v : q) v = 32767;
  }
};

TEST(kestrel_fdct_uniform, vector_kernel_matches_scalar_twin) {
  std::mt19937_64 rng(21);
  zav::test::for_each_simd_target([&](const std::string& target) {
    for (int trial = 0; trial < 3000; ++trial) {
      alignas(16) int16_t q[64];
      for (auto& v : q) v = static_cast<int16_t>(rng() % 32768);
      const bool wide = trial % 4 == 3;
      zav::test::guarded_buffer vec(128, 2 * (trial % 8));
      auto* block = reinterpret_cast<int16_t*>(vec.data());
      for (int i = 0; i < 64; ++i)
        block[i] = wide ? static_cast<int16_t>(rng()) : static_cast<int16_t>(rng() % 2048);
      int16_t expected[64];
      std::memcpy(expected, block, 128);
      kestrel_fdct_quant_uniform(block, q);
      kestrel_fdct_quant_uniform_portable(expected, q);
      ASSERT_EQ(0, std::memcmp(block, expected, 128)) << target << " trial " << trial;
      ASSERT_TRUE(vec.canaries_intact()) << target;
    }
  });
}

// The uniform rounding parts from the biased one only in the DC terms of rows 0, 1 and 4, and
// there by one at most.
TEST(kestrel_fdct_uniform, differs_from_biased_rounding_only_in_dc_terms) {
  std::mt19937 rng(5);
  const unity_quant unity;
  int differences = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    int16_t a[64], b[64];
    for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<int16_t>(8 * (rng() % 256));
    kestrel_fdct_quant_uniform(a, unity.q);
    kestrel_fdct_quant(b, unity.q);
    for (int i = 0; i < 64; ++i) {
      const bool dc_term = i == 0 || i == 4 || i == 8 || i == 32 || i == 36;
      if (!dc_term) {
        ASSERT_EQ(b[i], a[i]) << "coefficient " << i;
      }
      ASSERT_LE(std::abs(a[i] - b[i]), 1) << "coefficient " << i;
      differences += a[i] != b[i];
    }
  }
  EXPECT_GT(differences, 0);
}

// ---------------------------------------------------------------------------------------------
// Sample fetch

TEST(kestrel_legacy_fetch, pads_past_the_picture_and_repeats_chroma_for_444) {
  // A 5 x 3 picture: pixel (x, y) has luma 10 + x + 16 y; pair p has Cb 100 + p, Cr 200 - p;
  // alpha 50 + x + y.
  const int width = 5, height = 3, stride = 12;
  std::vector<uint8_t> uyvy(static_cast<size_t>(stride) * height);
  std::vector<uint8_t> alpha(static_cast<size_t>(stride / 2) * height);
  for (int y = 0; y < height; ++y) {
    for (int p = 0; p < 3; ++p) {
      uint8_t* q = &uyvy[static_cast<size_t>(stride) * y + 4 * p];
      q[0] = static_cast<uint8_t>(100 + p);
      q[1] = static_cast<uint8_t>(10 + 2 * p + 16 * y);
      q[2] = static_cast<uint8_t>(200 - p);
      q[3] = static_cast<uint8_t>(11 + 2 * p + 16 * y);
    }
    for (int x = 0; x < width; ++x) alpha[static_cast<size_t>(stride / 2) * y + x] = 50 + x + y;
  }
  kestrel_picture_t picture;
  picture.width = width;
  picture.height = height;
  picture.plane[0] = uyvy.data();
  picture.stride[0] = stride;
  picture.plane[1] = alpha.data();
  picture.stride[1] = stride / 2;

  for (int mode : {3, 5}) {
    alignas(64) kestrel_block_t b[16];
    kestrel_legacy_select_loader(mode)(b, picture, 0, 0);
    // Luma: present samples times 8, the rest of the row and the missing lines 1024.
    EXPECT_EQ(8 * 10, b[0][0]);
    EXPECT_EQ(8 * (14 + 32), b[0][8 * 2 + 4]);
    EXPECT_EQ(1024, b[0][5]);
    EXPECT_EQ(1024, b[0][8 * 3]);
    EXPECT_EQ(1024, b[1][0]);
    EXPECT_EQ(1024, b[3][63]);
    // Alpha: lines and columns past the picture 1023.
    EXPECT_EQ(8 * 52, b[12][8 * 2]);
    EXPECT_EQ(1023, b[12][5]);
    EXPECT_EQ(1023, b[12][8 * 3]);
    EXPECT_EQ(1023, b[15][0]);
    if (mode == 3) {
      // 4:2:2: one chroma sample per pair; pair 2 holds the fifth pixel.
      EXPECT_EQ(8 * 102, b[4][2]);
      EXPECT_EQ(8 * 198, b[8][2]);
      EXPECT_EQ(1024, b[4][3]);
      EXPECT_EQ(1024, b[5][0]);
    } else {
      // 4:4:4: each pair's sample on both of its columns, within the picture only.
      EXPECT_EQ(8 * 101, b[4][2]);
      EXPECT_EQ(8 * 101, b[4][3]);
      EXPECT_EQ(8 * 102, b[4][4]);
      EXPECT_EQ(1024, b[4][5]);
      EXPECT_EQ(1024, b[6][0]);
      EXPECT_EQ(8 * 199, b[8][8 * 2 + 3]);
    }
  }
  // Without an alpha plane the picture is opaque.
  picture.plane[1] = nullptr;
  alignas(64) kestrel_block_t b[16];
  kestrel_legacy_select_loader(3)(b, picture, 0, 0);
  EXPECT_EQ(2040, b[12][0]);
  EXPECT_EQ(1023, b[12][5]);
  EXPECT_EQ(nullptr, kestrel_legacy_select_loader(6));
}

TEST(kestrel_legacy_fetch, chroma_420_averages_line_pairs_rounding_down) {
  alignas(64) kestrel_block_t b[16] = {};
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 8; ++c) {
      b[4 + r / 8][8 * (r % 8) + c] = static_cast<int16_t>(8 * r + c);
      b[8 + r / 8][8 * (r % 8) + c] = static_cast<int16_t>(r % 2 ? 1 : 0);
    }
  kestrel_legacy_chroma_420(b);
  for (int k = 0; k < 8; ++k)
    for (int c = 0; c < 8; ++c) {
      ASSERT_EQ((16 * k + c + 16 * k + 8 + c) >> 1, b[4][8 * k + c]);
      ASSERT_EQ(0, b[8][8 * k + c]) << "(0 + 1) / 2 rounds down";
    }
}

// ---------------------------------------------------------------------------------------------
// Set-up and quality

TEST(kestrel_legacy_encoder, create_refuses_what_it_cannot_code) {
  struct bad {
    int type, width, height, quality, temporal;
    bool single_pass;
  };
  const bad cases[] = {{3, 64, 32, 98, 0, true},    {2, 0, 32, 98, 0, true},
                       {2, 65536, 32, 98, 0, true}, {2, 64, 0, 98, 0, true},
                       {2, 64, 1, 98, 0, false},    {2, 64, 32, 50, 0, true},
                       {2, 64, 32, 100, 0, true},   {2, 64, 32, 98, 1, true}};
  for (const auto& c : cases) {
    auto ctx = std::make_unique<kestrel_legacy_encoder_t>();
    EXPECT_FALSE(kestrel_legacy_encoder_create(ctx.get(), c.type, c.width, c.height, c.quality,
                                               c.temporal, c.single_pass, false, false))
        << c.type << " " << c.width << "x" << c.height << " q" << c.quality;
    std::vector<uint8_t> out(4096);
    std::vector<uint8_t> picture(64 * 64 * 2, 128);
    EXPECT_EQ(0, kestrel_legacy_encoder_encode_progressive(ctx.get(), out.data(), 4096,
                                                           picture.data(), 128, nullptr, 0));
    kestrel_legacy_encoder_destroy(ctx.get());
  }
  EXPECT_FALSE(kestrel_legacy_encoder_create(nullptr, 2, 64, 32, 98, 0, true, false, false));
  kestrel_legacy_encoder_destroy(nullptr);
  kestrel_legacy_encoder_set_quality(nullptr, 80);
  kestrel_legacy_encoder_set_target_size(nullptr, 80);
  kestrel_legacy_encoder_set_max_size(nullptr, 80);
}

TEST(kestrel_legacy_encoder, quality_sets_reciprocals_and_keeps_the_dc_whole) {
  auto ctx = std::make_unique<kestrel_legacy_encoder_t>();
  ASSERT_TRUE(kestrel_legacy_encoder_create(ctx.get(), 2, 64, 32, 98, 0, true, false, true));
  EXPECT_EQ(98, ctx->quality);
  EXPECT_FALSE(ctx->short_dc_active);
  struct step {
    int set, quality;
    bool short_dc;
  };
  // Short DC follows the quality with a gap between 89 and 91; the reciprocals follow the legal
  // quality, their DC entry staying at full precision throughout.
  const step steps[] = {{88, 88, true},  {90, 90, true}, {93, 93, false},
                        {91, 90, false}, {53, 52, true}, {51, 52, true},
                        {100, 52, true}, {50, 52, true}, {99, 99, false}};
  for (const auto& s : steps) {
    kestrel_legacy_encoder_set_quality(ctx.get(), s.set);
    EXPECT_EQ(s.quality, ctx->quality) << s.set;
    EXPECT_EQ(s.short_dc, ctx->short_dc_active) << s.set;
    int16_t expected[64];
    kestrel_quantiser_reciprocals(s.quality, expected);
    EXPECT_EQ(0, std::memcmp(expected, ctx->reciprocal.natural, sizeof expected)) << s.set;
    EXPECT_EQ(32767, ctx->reciprocal.natural[0]);
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ(ctx->reciprocal.natural[kestrel_zigzag_scan[i]], ctx->reciprocal.scan[i]) << s.set;
  }
  kestrel_legacy_encoder_destroy(ctx.get());
}

TEST(kestrel_legacy_encoder, two_pass_contexts_halve_their_size_targets) {
  legacy_encoder fields(2, 64, 32, 98, false), frames(2, 64, 32, 98, true);
  kestrel_legacy_encoder_set_target_size(fields.get(), 10000);
  kestrel_legacy_encoder_set_target_size(frames.get(), 10000);
  EXPECT_EQ(5000, fields.ctx->target_size);
  EXPECT_EQ(5500, fields.ctx->upper[0]);
  EXPECT_EQ(4500, fields.ctx->lower[0]);
  EXPECT_EQ(10000, frames.ctx->target_size);
  // A limit below the band re-targets at three quarters of it, per pass.
  kestrel_legacy_encoder_set_max_size(fields.get(), 8000);
  EXPECT_EQ(4000, fields.ctx->max_size);
  EXPECT_EQ(3000, fields.ctx->target_size);
  kestrel_legacy_encoder_set_max_size(frames.get(), 8000);
  EXPECT_EQ(8000, frames.ctx->max_size);
  EXPECT_EQ(12000, frames.ctx->target_size);
}

// ---------------------------------------------------------------------------------------------
// Frame layout

TEST(kestrel_legacy_encoder, progressive_frame_layout) {
  const int width = 48, height = 40;
  // Flat picture: luma 200, Cb 90, Cr 160.
  std::vector<uint8_t> uyvy(static_cast<size_t>(2 * width) * height);
  for (size_t i = 0; i < uyvy.size(); i += 4) {
    uyvy[i] = 90;
    uyvy[i + 1] = uyvy[i + 3] = 200;
    uyvy[i + 2] = 160;
  }
  for (int type : {0, 2, 4}) {
    legacy_encoder e(type, width, height, 90, true);
    ASSERT_TRUE(e.created);
    std::vector<uint8_t> frame(64 * 1024, 0xEE);
    const int32_t size = kestrel_legacy_encoder_encode_progressive(
        e.get(), frame.data(), static_cast<int32_t>(frame.size()), uyvy.data(), 2 * width, nullptr,
        0);
    ASSERT_GT(size, 8);
    EXPECT_EQ(90, frame[0]);
    EXPECT_EQ(4u, get24(&frame[1]));
    // The frame's size counts four zero bytes after the last slice.
    const pass_walk walk = walk_pass(frame, static_cast<size_t>(size), 4, width, height, type);
    EXPECT_EQ(static_cast<size_t>(size) - 4, walk.end) << type;
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(0, frame[static_cast<size_t>(size) - i]) << type;
    // 3 rows of 3 macroblocks: rows 0 and 1 in slices 0 and 1, row 2 (8 lines) in slice 2.
    EXPECT_EQ(3, walk.macroblocks[0]);
    EXPECT_EQ(3, walk.macroblocks[2]);
    EXPECT_EQ(0, walk.macroblocks[3]);
    // DC differential = predictor - DC from mid-level: luma 1024 - 1600, then no change.
    ASSERT_GE(walk.first_dcs.size(), 6u);
    EXPECT_EQ(-576, walk.first_dcs[0]);
    EXPECT_EQ(0, walk.first_dcs[1]);
    EXPECT_EQ(1024 - 720, walk.first_dcs[4]);
    EXPECT_EQ(1024 - 1280, walk.first_dcs[5]);
  }
}

// A 1080-line frame as two fields: 33 full macroblock rows and a 12-line partial row 33 in each,
// coded by slice 1; a width of 40 adds the 8-pixel edge column to slice 3.
TEST(kestrel_legacy_encoder, interleaved_1080_lines_partial_row_in_slice_1) {
  const int width = 40, height = 1080;
  const auto p = make_synthetic_picture(width, height);
  legacy_encoder e(2, width, height, 70, false, true);
  ASSERT_TRUE(e.created);
  std::vector<uint8_t> frame(1 << 20);
  const int32_t size = kestrel_legacy_encoder_encode_interleaved(
      e.get(), frame.data(), static_cast<int32_t>(frame.size()), p.uyvy.data(), p.uyvy_stride(),
      nullptr, 0);
  ASSERT_GT(size, 0);
  EXPECT_EQ(70, frame[0]);
  const size_t second = get24(&frame[1]);
  for (int field = 0; field < 2; ++field) {
    const pass_walk walk =
        walk_pass(frame, static_cast<size_t>(size), field == 0 ? 4 : second, width, height / 2, 2);
    EXPECT_EQ(field == 0 ? second : static_cast<size_t>(size) - 4, walk.end);
    EXPECT_EQ(9 * 2, walk.macroblocks[0]);
    EXPECT_EQ(9 * 2, walk.macroblocks[1]) << "rows 1, 5, ..., 33";
    EXPECT_EQ(8 * 2, walk.macroblocks[2]);
    EXPECT_EQ(8 * 2 + 34, walk.macroblocks[3]) << "rows 3, ..., 31 and the edge column";
  }
}

TEST(kestrel_legacy_encoder, narrow_picture_is_all_edge_column) {
  const auto p = make_synthetic_picture(8, 20);
  legacy_encoder e(2, 8, 20, 90, true);
  std::vector<uint8_t> frame(8192);
  const int32_t size = kestrel_legacy_encoder_encode_progressive(
      e.get(), frame.data(), 8192, p.uyvy.data(), p.uyvy_stride(), nullptr, 0);
  ASSERT_GT(size, 0);
  // Slices 0 to 2 hold nothing but their length, 3.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(3u, get24(&frame[4 + 3 * k])) << k;
  const pass_walk walk = walk_pass(frame, static_cast<size_t>(size), 4, 8, 20, 2);
  EXPECT_EQ(2, walk.macroblocks[3]);
  EXPECT_EQ(static_cast<size_t>(size) - 4, walk.end);
}

TEST(kestrel_legacy_encoder, single_fields_carry_their_own_headers) {
  const int width = 64, field_height = 24;
  const auto p = make_synthetic_picture(width, field_height);
  legacy_encoder e(7, width, 2 * field_height, 80, false);
  std::vector<uint8_t> frame(64 * 1024);
  for (bool second : {false, true}) {
    const int32_t size = kestrel_legacy_encoder_encode_field(
        e.get(), frame.data(), static_cast<int32_t>(frame.size()), p.uyvy.data(), p.uyvy_stride(),
        p.alpha.data(), p.width, second);
    ASSERT_GT(size, 0);
    EXPECT_EQ(80, frame[0]);
    // The first field's pass field holds its size without the closing zeros; a second field's 4.
    EXPECT_EQ(second ? 4u : static_cast<uint32_t>(size - 4), get24(&frame[1]));
    EXPECT_EQ(static_cast<size_t>(size) - 4,
              walk_pass(frame, static_cast<size_t>(size), 4, width, field_height, 7).end);
  }
}

TEST(kestrel_legacy_encoder, refuses_the_extended_form_and_mismatched_entries) {
  const auto p = make_synthetic_picture(32, 32);
  legacy_encoder frames(2, 32, 32, 90, true), fields(2, 32, 32, 90, false);
  std::vector<uint8_t> out(8192, 0xEE);
  const auto untouched = [&] {
    for (uint8_t b : out)
      if (b != 0xEE) return false;
    return true;
  };
  const uint8_t* y = p.uyvy.data();
  const int s = p.uyvy_stride();
  EXPECT_EQ(0, kestrel_legacy_encoder_encode_extended(frames.get(), out.data(), 8192, y, s, nullptr,
                                                      0, false));
  EXPECT_EQ(0, kestrel_legacy_encoder_encode_interleaved(frames.get(), out.data(), 8192, y, s,
                                                         nullptr, 0));
  EXPECT_EQ(0, kestrel_legacy_encoder_encode_field(frames.get(), out.data(), 8192, y, s, nullptr, 0,
                                                   false));
  EXPECT_EQ(0, kestrel_legacy_encoder_encode_progressive(fields.get(), out.data(), 8192, y, s,
                                                         nullptr, 0));
  EXPECT_EQ(
      0, kestrel_legacy_encoder_encode_progressive(frames.get(), nullptr, 8192, y, s, nullptr, 0));
  EXPECT_EQ(0, kestrel_legacy_encoder_encode_progressive(frames.get(), out.data(), 8192, nullptr, s,
                                                         nullptr, 0));
  EXPECT_EQ(
      0, kestrel_legacy_encoder_encode_progressive(frames.get(), out.data(), 7, y, s, nullptr, 0));
  EXPECT_TRUE(untouched());
}

// A frame larger than the caller's buffer is coded again at coarser qualities until it fits;
// when even the coarsest does not, nothing is returned and nothing is written past the buffer.
TEST(kestrel_legacy_encoder, output_buffer_is_a_hard_limit) {
  const int width = 64, height = 64;
  std::mt19937_64 rng(9);
  std::vector<uint8_t> noise(static_cast<size_t>(2 * width) * height);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  for (bool threads : {false, true}) {
    legacy_encoder probe(2, width, height, 98, true, threads);
    std::vector<uint8_t> big(1 << 20);
    const int32_t full = kestrel_legacy_encoder_encode_progressive(
        probe.get(), big.data(), 1 << 20, noise.data(), 2 * width, nullptr, 0);
    ASSERT_GT(full, 0);

    legacy_encoder e(2, width, height, 98, true, threads);
    const int32_t capacity = full / 2;
    zav::test::guarded_buffer out(static_cast<size_t>(capacity));
    const int32_t size = kestrel_legacy_encoder_encode_progressive(
        e.get(), out.data(), capacity, noise.data(), 2 * width, nullptr, 0);
    ASSERT_GT(size, 0);
    EXPECT_LE(size, capacity);
    EXPECT_LT(out.data()[0], 98);
    EXPECT_TRUE(out.canaries_intact());

    legacy_encoder tiny(2, width, height, 98, true, threads);
    zav::test::guarded_buffer small(64);
    EXPECT_EQ(0, kestrel_legacy_encoder_encode_progressive(tiny.get(), small.data(), 64,
                                                           noise.data(), 2 * width, nullptr, 0));
    EXPECT_TRUE(small.canaries_intact());
  }
}

// ---------------------------------------------------------------------------------------------
// Size correction and quality control

// The size of the first pass (header and slices) of a picture at a quality.
int32_t first_pass_size(const synthetic_picture& p, int quality) {
  legacy_encoder e(2, p.width, p.height, quality, true);
  std::vector<uint8_t> frame(1 << 20);
  const int32_t size = kestrel_legacy_encoder_encode_progressive(
      e.get(), frame.data(), 1 << 20, p.uyvy.data(), p.uyvy_stride(), nullptr, 0);
  return size - kestrel_legacy_tail_size;
}

TEST(kestrel_legacy_encoder, size_correction_recodes_at_the_quality_the_limit_needs) {
  const auto p = make_synthetic_picture(96, 64, 3);
  struct correction {
    int quality, steps, recoded;
  };
  // Each step shrinks the size by an eighth and lowers the quality by one; the result is legal
  // and at least 52.
  const correction cases[] = {{54, 4, 52}, {60, 1, 58}, {98, 2, 96}, {97, 3, 94}, {95, 1, 94}};
  for (const auto& c : cases) {
    int64_t limit = first_pass_size(p, c.quality);
    for (int i = 0; i < c.steps; ++i) limit -= limit / 8;
    legacy_encoder e(2, p.width, p.height, c.quality, true);
    kestrel_legacy_encoder_set_max_size(e.get(), static_cast<int32_t>(limit));
    std::vector<uint8_t> frame(1 << 20);
    ASSERT_GT(kestrel_legacy_encoder_encode_progressive(e.get(), frame.data(), 1 << 20,
                                                        p.uyvy.data(), p.uyvy_stride(), nullptr, 0),
              0);
    EXPECT_EQ(c.recoded, frame[0]) << c.quality << " after " << c.steps << " steps";
  }
}

TEST(kestrel_legacy_encoder, quality_control_steps) {
  const auto p = make_synthetic_picture(96, 64, 5);
  struct step {
    int quality;
    double size_over_target;
    int pending;  // 0: unchanged
  };
  const step cases[] = {
      {95, 0.1, 97},   // far below: +5 and +4 and +3 would pass 97, +2 is taken
      {90, 0.1, 95},   // far below: +5
      {97, 0.1, 0},    // no step up passes 97
      {98, 4.0, 93},   // far above: -5
      {80, 1.15, 79},  // just above the band: -1
      {60, 0.85, 62},  // just below the band: +1, and the odd 61 rounds up to 62
      {80, 1.05, 0},   // inside the band: a single size changes nothing
      {80, 0.95, 0},
  };
  for (const auto& c : cases) {
    const int32_t size = first_pass_size(p, c.quality);
    legacy_encoder e(2, p.width, p.height, c.quality, true);
    kestrel_legacy_encoder_set_target_size(e.get(),
                                           static_cast<int32_t>(size / c.size_over_target));
    std::vector<uint8_t> frame(1 << 20);
    ASSERT_GT(kestrel_legacy_encoder_encode_progressive(e.get(), frame.data(), 1 << 20,
                                                        p.uyvy.data(), p.uyvy_stride(), nullptr, 0),
              0);
    EXPECT_EQ(c.pending, e.ctx->pending_quality)
        << "quality " << c.quality << " at " << c.size_over_target << " x the target";
    if (c.pending != 0) {
      // The next frame is coded at it.
      ASSERT_GT(kestrel_legacy_encoder_encode_progressive(
                    e.get(), frame.data(), 1 << 20, p.uyvy.data(), p.uyvy_stride(), nullptr, 0),
                0);
      EXPECT_EQ(kestrel_legacy_legal_quality(c.pending), frame[0]);
    }
  }
}

// Second fields follow the first field's quality and leave the quality control alone.
TEST(kestrel_legacy_encoder, second_fields_do_not_steer_the_quality) {
  const auto p = make_synthetic_picture(64, 32, 1);
  legacy_encoder e(2, 64, 64, 80, false);
  kestrel_legacy_encoder_set_target_size(e.get(), 100);  // far too small
  std::vector<uint8_t> frame(1 << 20);
  ASSERT_GT(kestrel_legacy_encoder_encode_field(e.get(), frame.data(), 1 << 20, p.uyvy.data(),
                                                p.uyvy_stride(), nullptr, 0, true),
            0);
  EXPECT_EQ(0, e.ctx->pending_quality);
  EXPECT_EQ(0, e.ctx->history_count);
  ASSERT_GT(kestrel_legacy_encoder_encode_field(e.get(), frame.data(), 1 << 20, p.uyvy.data(),
                                                p.uyvy_stride(), nullptr, 0, false),
            0);
  EXPECT_EQ(75, e.ctx->pending_quality);
  ASSERT_GT(kestrel_legacy_encoder_encode_field(e.get(), frame.data(), 1 << 20, p.uyvy.data(),
                                                p.uyvy_stride(), nullptr, 0, true),
            0);
  EXPECT_EQ(80, frame[0]) << "a pending quality waits for the next first field";
}

}  // namespace
