#include "codec/kestrel/kestrel_encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/kestrel/kestrel_tables.h"
#include "core/worker_thread.h"
#include "kestrel_test_reader.h"
#include "support/simd_check.h"
#include "support/kestrel_test_pictures.h"
#include "support/synthetic_picture.h"

namespace {

using namespace Processing::ZAV::Codecs;
using Utilities::Thread::worker_thread;
using zav::test::kestrel_test_reader;

using encoder_ptr = zav::test::kestrel_encoder_ptr;

struct workers {
  worker_thread* w[4];
  workers() {
    for (auto& p : w) p = Utilities::Thread::worker_thread_create(false, "ksqc");
  }
  ~workers() {
    for (auto* p : w) Utilities::Thread::worker_thread_destroy(p);
  }
};

struct encoder_setup {
  int width, height;
  bool skip_block = false;
  bool short_dc = false;
  int32_t layout = kestrel_layout_uyvy;
  int32_t type = 2;
  int32_t quality = 98;
};

encoder_ptr make_encoder(const encoder_setup& s, worker_thread* const* w = nullptr,
                         int count = 0) {
  encoder_ptr ctx(kestrel_encoder_alloc());
  EXPECT_NE(0, kestrel_encoder_init(ctx.get(), s.width, s.height, s.quality, s.skip_block,
                                    s.short_dc, s.layout, s.type, 8, count, w));
  return ctx;
}

kestrel_picture_t uyvy_picture(const zav::test::synthetic_picture& p, int height = 0) {
  return zav::test::kestrel_picture_of(p, 0, height);
}

uint32_t get24(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }
uint32_t get16(const uint8_t* p) { return p[0] | p[1] << 8; }

TEST(kestrel_encoder, legal_quality_and_short_dc) {
  const std::pair<int, int> legal[] = {{51, 52}, {53, 52}, {55, 54}, {93, 93}, {95, 95},
                                       {97, 97}, {99, 99}, {100, 99}, {91, 90}};
  for (auto [in, out] : legal) EXPECT_EQ(out, kestrel_encoder_legal_quality(in)) << in;

  auto ctx = make_encoder({64, 32, true, true});
  EXPECT_EQ(98, ctx->quality);
  EXPECT_EQ(0, ctx->short_dc_active);
  EXPECT_EQ(32767, ctx->reciprocal.natural[0]);
  EXPECT_EQ(16384, ctx->reciprocal.natural[1]);  // W 16 at quality 98: 32 / 64 in Q16, halved
  const std::pair<int, int> steps[] = {{88, 1}, {90, 1}, {92, 0}, {90, 0}, {88, 1}};
  for (auto [q, active] : steps) {
    kestrel_encoder_set_quality(ctx.get(), q);
    EXPECT_EQ(active, ctx->short_dc_active) << q;
    EXPECT_EQ(active ? 4096 : 32767, ctx->reciprocal.natural[0]) << q;
    // The kernels' scan-order copy follows every change, the DC's included.
    for (int s = 0; s < 64; ++s)
      ASSERT_EQ(ctx->reciprocal.natural[kestrel_zigzag_scan[s]], ctx->reciprocal.scan[s]) << q;
  }
  kestrel_encoder_set_quality(ctx.get(), 52);
  EXPECT_EQ(131, ctx->reciprocal.natural[63]);  // W 83, scale 96
  kestrel_encoder_set_quality(ctx.get(), 50);  // ignored
  EXPECT_EQ(52, ctx->quality);

  // Without skip blocks the frame has the regular form, which cannot signal short DC: it never
  // takes effect, at any quality.
  auto regular = make_encoder({64, 32, false, true, kestrel_layout_uyvy, 2, 80});
  EXPECT_EQ(0, regular->short_dc_allowed);
  for (int q : {80, 52, 90}) {
    kestrel_encoder_set_quality(regular.get(), q);
    EXPECT_EQ(0, regular->short_dc_active) << q;
    EXPECT_EQ(32767, regular->reciprocal.natural[0]) << q;
  }
}

TEST(kestrel_encoder, refuses_bad_arguments) {
  encoder_ptr ctx(kestrel_encoder_alloc());
  const struct {
    int width, height, quality, layout, type;
  } bad[] = {{0, 16, 98, 0, 2},  {16, 0, 98, 0, 2},     {65536, 16, 98, 0, 2},
             {16, 16, 50, 0, 2}, {16, 16, 100, 0, 2},   {16, 16, 98, 0, 4},
             {16, 16, 98, 0, 7}, {16, 16, 98, 258, 0},  {16, 16, 98, 99, 2}};
  for (const auto& b : bad) {
    EXPECT_EQ(0, kestrel_encoder_init(ctx.get(), b.width, b.height, b.quality, false, false,
                                      b.layout, b.type, 8, 0, nullptr));
    std::vector<uint8_t> out(1024);
    kestrel_picture_t pic;
    pic.width = b.width;
    pic.height = b.height;
    pic.plane[0] = out.data();
    EXPECT_EQ(0, kestrel_encoder_encode_progressive(ctx.get(), pic, out.data(), 1024));
  }
  EXPECT_EQ(0, kestrel_encoder_init(nullptr, 16, 16, 98, false, false, 0, 2, 8, 0, nullptr));
  EXPECT_EQ(nullptr, kestrel_encoder_destroy(nullptr));
}

TEST(kestrel_encoder, band_geometry) {
  worker_thread* none[4] = {};  // slices run on this thread, geometry as with workers
  struct band_case {
    int height, threads;
    std::vector<std::pair<int, int>> bands;
  };
  const band_case cases[] = {
      {1080, 4, {{0, 272}, {272, 544}, {544, 816}, {816, 1080}}},
      {40, 4, {{0, 16}, {16, 32}, {32, 40}}},
      {80, 4, {{0, 16}, {16, 32}, {32, 48}, {48, 80}}},
      {100, 0, {{0, 100}}},
  };
  for (const auto& c : cases) {
    auto ctx = make_encoder({32, c.height, true}, c.threads ? none : nullptr, c.threads);
    ASSERT_EQ(static_cast<int>(c.bands.size()), ctx->slice_count) << c.height;
    for (size_t i = 0; i < c.bands.size(); ++i) {
      EXPECT_EQ(c.bands[i].first, ctx->slices[i].y_start) << c.height << " band " << i;
      EXPECT_EQ(c.bands[i].second, ctx->slices[i].y_end) << c.height << " band " << i;
    }
  }
  auto regular = make_encoder({32, 40}, none, 2);
  EXPECT_EQ(4, regular->slice_count);
}

// Walks a regular-form frame: header, four slices whose rows and edge column read back
// macroblock by macroblock, trailer.
void check_regular_frame(const std::vector<uint8_t>& out, int size, int width, int height,
                         int type, int quality) {
  ASSERT_GE(size, 16);
  EXPECT_EQ(quality, out[0]);
  const uint8_t* t = &out[size - 9];
  EXPECT_EQ(static_cast<uint32_t>(width), get16(t));
  EXPECT_EQ(static_cast<uint32_t>(height), get16(t + 2));
  EXPECT_EQ('F', t[5]);
  EXPECT_EQ('Q', t[6]);
  EXPECT_EQ('S', t[7]);
  EXPECT_EQ('K', t[8]);
  const int rows = (height + 15) / 16, columns = width / 16;
  size_t at = 4;
  for (int k = 0; k < 4; ++k) {
    const uint32_t length = get24(&out[at]);
    kestrel_test_reader r(out.data(), at + length, 8 * (at + 3));
    for (int row = k; row < rows; row += 4)
      for (int c = 0; c < columns; ++c) r.plain_macroblock(type);
    if (k == 3 && width % 16)
      for (int row = 0; row < rows; ++row) r.plain_macroblock(type);
    r.align();
    EXPECT_EQ(8 * (at + length), r.position()) << "slice " << k;
    at += length;
  }
  EXPECT_EQ(static_cast<size_t>(size - 9), at);
}

TEST(kestrel_encoder, regular_frame_structure) {
  const auto p = zav::test::make_synthetic_picture(1928, 1080);
  const auto pic = uyvy_picture(p);
  std::vector<uint8_t> threaded(1 << 24), inline_out(1 << 24);
  workers w;
  auto a = make_encoder({1928, 1080}, w.w, 4);
  auto b = make_encoder({1928, 1080});
  const int size = kestrel_encoder_encode_progressive(a.get(), pic, threaded.data(),
                                                      static_cast<int32_t>(threaded.size()));
  EXPECT_EQ(4u, get24(&threaded[1]));
  check_regular_frame(threaded, size, 1928, 1080, 2, 98);
  // The same bytes whether the slices ran on workers or on this thread.
  ASSERT_EQ(size, kestrel_encoder_encode_progressive(b.get(), pic, inline_out.data(),
                                                     static_cast<int32_t>(inline_out.size())));
  EXPECT_EQ(0, std::memcmp(threaded.data(), inline_out.data(), size));

  // 4:2:0 and alpha types, an odd width and a short last row.
  for (int type : {0, 7}) {
    const auto q = zav::test::make_synthetic_picture(75, 37);
    auto ctx = make_encoder({75, 37, false, false, kestrel_layout_uyvy_alpha, type}, w.w, 4);
    std::vector<uint8_t> out(1 << 20);
    const int n = kestrel_encoder_encode_progressive(ctx.get(), uyvy_picture(q), out.data(),
                                                     static_cast<int32_t>(out.size()));
    check_regular_frame(out, n, 75, 37, type, 98);
  }
}

TEST(kestrel_encoder, extended_frame_structure) {
  const auto p = zav::test::make_synthetic_picture(200, 72);
  workers w;
  for (int type : {0, 2, 7}) {
    auto a = make_encoder({200, 72, true, true, kestrel_layout_uyvy_alpha, type}, w.w, 4);
    auto b = make_encoder({200, 72, true, true, kestrel_layout_uyvy_alpha, type});
    std::vector<uint8_t> out(1 << 20), other(1 << 20);
    const int size =
        kestrel_encoder_encode_field(a.get(), uyvy_picture(p), out.data(), 1 << 20, false);
    ASSERT_EQ(size, kestrel_encoder_encode_field(b.get(), uyvy_picture(p), other.data(), 1 << 20,
                                                 false));
    EXPECT_EQ(0, std::memcmp(out.data(), other.data(), size));
    EXPECT_EQ(198, out[0]);
    EXPECT_EQ(200u, get16(&out[1]));
    EXPECT_EQ(72u, get16(&out[3]));
    EXPECT_EQ(type << 4, out[5]);
    EXPECT_EQ(0, out[6]);  // short DC off at 98, 8-bit input
    EXPECT_EQ(0, out[7]);
    size_t at = 8;
    for (int row = 0; row < 5; ++row) {
      const uint32_t length = get24(&out[at]);
      kestrel_test_reader r(out.data(), at + length, 8 * (at + 3));
      r.skip_row(type, 13);
      r.align();
      EXPECT_EQ(8 * (at + length), r.position()) << "row " << row;
      at += length;
    }
    EXPECT_EQ(static_cast<size_t>(size), at);
  }
}

TEST(kestrel_encoder, flat_picture_skips_and_dc) {
  // A flat mid-grey picture: every macroblock of the extended form is skipped, each row one run.
  std::vector<uint8_t> grey(2 * 64 * 32, 128);
  kestrel_picture_t pic;
  pic.width = 64;
  pic.height = 32;
  pic.plane[0] = grey.data();
  pic.stride[0] = 128;
  auto ext = make_encoder({64, 32, true});
  std::vector<uint8_t> out(4096);
  const int size = kestrel_encoder_encode_field(ext.get(), pic, out.data(), 4096, false);
  ASSERT_EQ(8 + 2 * 4, size);  // per row: length and the run of 4 (00101) in one byte
  kestrel_test_reader r(out.data(), size, 8 * 11);
  EXPECT_EQ(4, r.skip_run());

  // A flat picture of 8-bit value 200 in the regular form: the first luma block of each row
  // codes 1024 - 1600, the rest of the row repeats its DC.
  std::fill(grey.begin(), grey.end(), 200);
  auto reg = make_encoder({64, 32});
  const int n = kestrel_encoder_encode_progressive(reg.get(), pic, out.data(), 4096);
  ASSERT_GT(n, 0);
  kestrel_test_reader s(out.data(), n, 8 * 7);
  const auto dcs = s.plain_macroblock(2);
  EXPECT_EQ((std::vector<int>{1024 - 1600, 0, 0, 0, 1024 - 1600, 1024 - 1600, 0, 0}), dcs);
  EXPECT_EQ(std::vector<int>(8, 0), s.plain_macroblock(2));
}

TEST(kestrel_encoder, interleaved_frame_and_fields) {
  const auto p = zav::test::make_synthetic_picture(96, 68);
  auto ctx = make_encoder({96, 34});
  std::vector<uint8_t> out(1 << 20);
  const int size = kestrel_encoder_encode_interleaved(ctx.get(), uyvy_picture(p), out.data(),
                                                      1 << 20);
  ASSERT_GT(size, 0);
  const uint32_t second = get24(&out[1]);
  ASSERT_GT(second, 16u);
  ASSERT_LT(second, static_cast<uint32_t>(size));
  // The first field ends with its trailer just before the second field's slices.
  EXPECT_EQ('K', out[second - 1]);
  EXPECT_EQ(34u, get16(&out[second - 7]));
  EXPECT_EQ('K', out[size - 1]);
  size_t at = second;
  for (int k = 0; k < 4; ++k) at += get24(&out[at]);
  EXPECT_EQ(static_cast<size_t>(size - 9), at);

  // A second field written with its own header: pass field 4, no change to the quality state.
  const int32_t pending = ctx->pending_quality;
  kestrel_encoder_set_target_size(ctx.get(), 10);
  const int32_t reset_count = ctx->history_count;
  const int n = kestrel_encoder_encode_field(ctx.get(), uyvy_picture(p, 34), out.data(), 1 << 20,
                                             true);
  ASSERT_GT(n, 0);
  EXPECT_EQ(4u, get24(&out[1]));
  EXPECT_EQ(pending, ctx->pending_quality);
  EXPECT_EQ(reset_count, ctx->history_count);
}

// Sizes at a quality, from a fresh encoder without targets.
int size_at(const kestrel_picture_t& pic, int quality) {
  auto ctx = make_encoder({pic.width, pic.height, false, false, 0, 2, quality});
  std::vector<uint8_t> out(1 << 22);
  return kestrel_encoder_encode_progressive(ctx.get(), pic, out.data(), 1 << 22);
}

TEST(kestrel_encoder, size_correction) {
  const auto p = zav::test::make_synthetic_picture(320, 240);
  const auto pic = uyvy_picture(p);
  struct correction_case {
    int quality, expected;
  };
  // A pass of 2.5 x the limit needs 7 shrink steps: 70 gives 63, coded at the legal 62; from
  // 55 the floor of 52 holds.
  for (const auto& c : {correction_case{70, 62}, correction_case{55, 52}}) {
    const int s = size_at(pic, c.quality) - 9;  // the pass size the correction sees
    auto ctx = make_encoder({320, 240, false, false, 0, 2, c.quality});
    kestrel_encoder_set_max_size(ctx.get(), s * 2 / 5);
    std::vector<uint8_t> out(1 << 22);
    const int n = kestrel_encoder_encode_progressive(ctx.get(), pic, out.data(), 1 << 22);
    EXPECT_EQ(c.expected, ctx->quality);
    EXPECT_EQ(c.expected, out[0]);
    EXPECT_EQ(size_at(pic, c.expected), n);
  }
}

TEST(kestrel_encoder, quality_control) {
  const auto p = zav::test::make_synthetic_picture(320, 240);
  const auto pic = uyvy_picture(p);
  const int s = size_at(pic, 80) - 9;
  struct step_case {
    double ratio;  // pass size / base
    int pending;   // 0: unchanged
  };
  // Half the target steps up by 3, to an odd 83 that rounds up to the legal 84.
  const step_case cases[] = {{1.0 / 1.05, 0}, {1.0 / 1.15, 79}, {1.0 / 3.0, 75}, {2.0, 84},
                             {1.0, 0}};
  for (const auto& c : cases) {
    auto ctx = make_encoder({320, 240, false, false, 0, 2, 80});
    kestrel_encoder_set_target_size(ctx.get(), static_cast<int32_t>(s * c.ratio));
    std::vector<uint8_t> out(1 << 22);
    ASSERT_GT(kestrel_encoder_encode_progressive(ctx.get(), pic, out.data(), 1 << 22), 0);
    EXPECT_EQ(c.pending, ctx->pending_quality) << c.ratio;
  }
  // In the band and above the target: a change only once the four-pass mean leaves the band.
  auto ctx = make_encoder({320, 240, false, false, 0, 2, 80});
  kestrel_encoder_set_target_size(ctx.get(), static_cast<int32_t>(s / 1.05));
  std::vector<uint8_t> out(1 << 22);
  kestrel_encoder_encode_progressive(ctx.get(), pic, out.data(), 1 << 22);
  EXPECT_EQ(0, ctx->pending_quality);
  // Without a target the quality never moves.
  auto still = make_encoder({320, 240, false, false, 0, 2, 80});
  for (int i = 0; i < 3; ++i)
    kestrel_encoder_encode_progressive(still.get(), pic, out.data(), 1 << 22);
  EXPECT_EQ(80, still->quality);
  EXPECT_EQ(0, still->pending_quality);
}

TEST(kestrel_encoder, target_thresholds) {
  auto ctx = make_encoder({32, 32});
  kestrel_encoder_set_target_size(ctx.get(), 10000);
  const int32_t upper[5] = {11000, 13200, 15840, 19008, 22809};
  const int32_t lower[5] = {9000, 7200, 5760, 4608, 3686};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(upper[i], ctx->upper[i]) << i;
    EXPECT_EQ(lower[i], ctx->lower[i]) << i;
  }
  // A target within a sixth of the limit is based on the limit less a sixth.
  kestrel_encoder_set_max_size(ctx.get(), 12000);
  kestrel_encoder_set_target_size(ctx.get(), 11000);
  EXPECT_EQ(11000, ctx->upper[0]);  // base 10000
  EXPECT_EQ(11000, ctx->target_size);
  // A limit below upper[1] re-targets at (M - M / 4) x 2.
  kestrel_encoder_set_max_size(ctx.get(), 8000);
  EXPECT_EQ(12000, ctx->target_size);
}

// Noise at the start quality: the frame needs more than the output holds, so it is coded again
// coarser, or the encode fails; nothing is written past the buffer either way.
TEST(kestrel_encoder, noise_never_overflows_the_output) {
  std::mt19937_64 rng(21);
  for (bool skip : {false, true}) {
    for (int type : {2, 7}) {
      const int w = 256, h = 64;
      std::vector<uint8_t> uyvy(2 * w * h), alpha(w * h);
      for (auto& b : uyvy) b = static_cast<uint8_t>(rng());
      for (auto& b : alpha) b = static_cast<uint8_t>(rng());
      kestrel_picture_t pic;
      pic.width = w;
      pic.height = h;
      pic.plane[0] = uyvy.data();
      pic.stride[0] = 2 * w;
      pic.plane[1] = alpha.data();
      pic.stride[1] = w;
      workers wk;
      for (size_t capacity : {size_t{4} * (w + 16) * (h + 16), size_t{w} * h, size_t{300}}) {
        auto ctx = make_encoder({w, h, skip, true, kestrel_layout_uyvy_alpha, type}, wk.w, 4);
        zav::test::guarded_buffer out(capacity);
        const int n = kestrel_encoder_encode_field(ctx.get(), pic, out.data(),
                                                   static_cast<int32_t>(capacity), false);
        EXPECT_TRUE(out.canaries_intact()) << capacity;
        EXPECT_LE(n, static_cast<int>(capacity));
        if (capacity == size_t{w} * h) {
          EXPECT_GT(n, 0) << capacity;
          EXPECT_LT(ctx->quality, 98) << capacity;
        } else if (capacity > size_t{w} * h) {
          EXPECT_GT(n, 0) << capacity;
        } else {
          EXPECT_EQ(0, n);
        }
      }
    }
  }
}

}  // namespace
