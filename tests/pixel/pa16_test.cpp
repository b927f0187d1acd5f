// PA16 to 16-bit Y/A and U/V planes, UVYA16, premultiplied P216, VUYA float; YUV10B; 30-bit words.
#include "pixel/pa16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pixel/word30.h"
#include "pixel/yuv10b.h"
#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;
using samples = std::vector<uint16_t>;

// Serialises 16-bit samples little-endian, low byte first, so 0x1234 becomes {0x34, 0x12}.
bytes le(const samples& s) {
  bytes b;
  for (uint16_t x : s) b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8)});
  return b;
}
// Reads little-endian byte pairs back into samples. An odd final byte is ignored, because size() /
// 2 rounds down.
samples from_le(const bytes& b) {
  samples s(b.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
  return s;
}

const plane_layout p16 = plane_layout::packed("p16", 2);

TEST(pa16, vector_conversions_match_scalar_twins) {
  using zav::test::twin_check;
  // The Y, UV and alpha planes, in that argument order, become an interleaved Y,A plane of 4 bytes
  // per pixel and a copied UV plane.
  EXPECT_TRUE(zav::test::expect_matches_reference(twin_check({p16, p16, p16}, {plane_layout::packed("ya", 4), p16}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_pa16_to_ya_uv16 : px::scalar::convert_pa16_to_ya_uv16)(s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0], d.stride[0], d.data[1], d.stride[1], w, h);
  })));
  // Premultiplied P216 takes the same three sources and writes Y and UV destinations of 2 bytes
  // per pixel.
  EXPECT_TRUE(zav::test::expect_matches_reference(twin_check({p16, p16, p16}, {p16, p16}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_pa16_to_p216_premul : px::scalar::convert_pa16_to_p216_premul)(s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0], d.stride[0], d.data[1], d.stride[1], w, h);
  })));
  // Even strides only: the conversion rounds odd strides down to whole 16-bit samples, so its rows
  // are not where the harness places them.
  conversion_check uvya = twin_check({p16, p16, p16}, {plane_layout::packed("uvya", 8)}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_pa16_to_uvya16 : px::scalar::convert_pa16_to_uvya16)(s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0], d.stride[0], w, h);
  });
  uvya.sweep.strides = {zav::test::stride_mode::packed, zav::test::stride_mode::padded,
                        zav::test::stride_mode::bottom_up, zav::test::stride_mode::bottom_up_packed};
  EXPECT_TRUE(zav::test::expect_matches_reference(uvya));
  // Reads each pixel's alpha, the fourth of its four samples, out of UVYA16 into a 16-bit plane.
  const conversion_check alpha = twin_check({plane_layout::packed("uvya", 8)}, {p16}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_uvya16_to_plane16 : px::scalar::convert_uvya16_to_plane16)(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
  });
  EXPECT_TRUE(zav::test::expect_matches_reference(alpha));
  EXPECT_TRUE(zav::test::expect_one_run_matches_rows(alpha));
}

// Each full 16 pixels take 40 bytes: 32 high bytes for 8 Y,U,Y,V pairs, then one low-bit byte per
// pair. A trailing partial block of p pairs takes 32 + p bytes, and an odd last pixel takes none.
// Width 20 gives 40 + 32 + 2 = 74; width 1920 gives 120 * 40 = 4800.
const plane_layout yuv10b{"yuv10b", [](int32_t w) {
                            const int32_t pairs = (w % 16) / 2;
                            return ptrdiff_t{40} * (w / 16) + (pairs ? 32 + pairs : 0);
                          },
                          [](int32_t h) { return h; }};
// One 32-bit word per pixel.
const plane_layout word30 = plane_layout::packed("word", 4);

// The harness's widths (0..130) straddle every place where a vector step could end (15, 16, 17,
// 31, 33 pixels ...); its canaries catch a step that runs past the row's last whole pair.
TEST(pa16, vuya_float_yuv10b_and_word30_vectors_match_scalar_twins) {
  using zav::test::expect_matches_reference;
  using zav::test::twin_check;
  // Three 16-bit planes become four 32-bit floats per pixel (16 bytes).
  EXPECT_TRUE(expect_matches_reference(twin_check({p16, p16, p16}, {plane_layout::packed("vuya", 16)}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_pa16_to_vuya_f32 : px::scalar::convert_pa16_to_vuya_f32)(s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0], d.stride[0], w, h);
  })));
  EXPECT_TRUE(expect_matches_reference(twin_check({p16, p16}, {yuv10b}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_p216_to_yuv10b : px::scalar::convert_p216_to_yuv10b)(s.data[0], s.stride[0], s.data[1], s.stride[1], d.data[0], d.stride[0], w, h);
  })));
  EXPECT_TRUE(expect_matches_reference(twin_check({p16, p16, p16}, {yuv10b}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_pa16_to_yuv10b_premul : px::scalar::convert_pa16_to_yuv10b_premul)(s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0], d.stride[0], w, h);
  })));
  EXPECT_TRUE(expect_matches_reference(twin_check({p16}, {yuv10b}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_plane16_to_yuv10b : px::scalar::convert_plane16_to_yuv10b)(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
  })));
  // The reverse direction unpacks one YUV10B plane into Y and UV planes.
  EXPECT_TRUE(expect_matches_reference(twin_check({yuv10b}, {p16, p16}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_yuv10b_to_p216 : px::scalar::convert_yuv10b_to_p216)(s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1], d.stride[1], w, h);
  })));
  EXPECT_TRUE(expect_matches_reference(twin_check({yuv10b}, {plane_layout::packed("uyvy", 2)}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_yuv10b_to_uyvy : px::scalar::convert_yuv10b_to_uyvy)(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
  })));
  // Filling black has no source planes, only the YUV10B destination.
  EXPECT_TRUE(expect_matches_reference(twin_check({}, {yuv10b}, [](bool v, const plane_set&, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::fill_yuv10b_black : px::scalar::fill_yuv10b_black)(d.data[0], d.stride[0], w, h);
  })));
  // Three 16-bit planes pack into one 4-byte word per pixel; the next check unpacks them back.
  EXPECT_TRUE(expect_matches_reference(twin_check({p16, p16, p16}, {word30}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_planes16_to_word30 : px::scalar::convert_planes16_to_word30)(s.data[0], s.stride[0], s.data[1], s.stride[1], s.data[2], s.stride[2], d.data[0], d.stride[0], w, h);
  })));
  EXPECT_TRUE(expect_matches_reference(twin_check({word30}, {p16, p16, p16}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_word30_to_planes16 : px::scalar::convert_word30_to_planes16)(s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1], d.stride[1], d.data[2], d.stride[2], w, h);
  })));
}

TEST(pa16, rearrangements_known_answers) {
  const bytes y = le({0x1000, 0x2000}), a = le({0xFFFF, 0x0000}), uv = le({0x8000, 0x9000});
  bytes ya(8), duv(4);
  // Y and A are interleaved per pixel, giving {0x1000, 0xFFFF, 0x2000, 0x0000}, and the UV plane
  // is copied unchanged.
  px::convert_pa16_to_ya_uv16(y.data(), 4, uv.data(), 4, a.data(), 4, ya.data(), 8, duv.data(), 4, 2, 1);
  EXPECT_EQ((samples{0x1000, 0xFFFF, 0x2000, 0x0000}), from_le(ya));
  EXPECT_EQ(uv, duv);

  const bytes opaque = le({0xFFFF, 0xFFFF});
  bytes uvya(16), alpha(4);
  // UVYA16 writes U, V, Y, A for each pixel, and both pixels of a pair repeat that pair's U 0x8000
  // and V 0x9000.
  px::convert_pa16_to_uvya16(y.data(), 4, uv.data(), 4, opaque.data(), 4, uvya.data(), 16, 2, 1);
  EXPECT_EQ((samples{0x8000, 0x9000, 0x1000, 0xFFFF, 0x8000, 0x9000, 0x2000, 0xFFFF}), from_le(uvya));
  // Pulling A back out returns the opaque plane.
  px::convert_uvya16_to_plane16(uvya.data(), 16, alpha.data(), 4, 2, 1);
  EXPECT_EQ(opaque, alpha);
}

// The half-alpha case fits scaling each sample's distance from 4096 (Y) or 0x8000 (chroma) by
// alpha / 65535. Y 0xEB00 gives 4096 + 0xDB00 * 32767 / 65535 ≈ 0x7D80, and chroma 0xF000 and
// 0x1000 give 0x8000 ± 0x3800. Full alpha leaves samples unchanged, and case 2 keeps 4095 and
// 32767 at alpha 0. In case 4, the zero-alpha second pixel drops its Y to 4096 while the pair's
// chroma stays.
TEST(pa16, premultiplied_p216_known_answers) {
  struct case_t {
    samples y, uv, a, y_out, uv_out;
  } cases[] = {
      {{0xEB00, 0xEB00}, {0, 65535}, {65535, 65535}, {0xEB00, 0xEB00}, {0, 65535}},
      {{4096, 4095}, {32768, 32767}, {0, 0}, {4096, 4095}, {32768, 32767}},
      {{0xEB00, 0xEB00}, {0xF000, 0x1000}, {32767, 32767}, {0x7D80, 0x7D80}, {0xB800, 0x4800}},
      {{0xEB00, 0xEB00}, {0xF000, 0x1000}, {65535, 0}, {0xEB00, 4096}, {0xF000, 0x1000}},
  };
  for (const auto& c : cases) {
    const bytes y = le(c.y), uv = le(c.uv), a = le(c.a);
    bytes dy(4), duv(4);
    px::convert_pa16_to_p216_premul(y.data(), 4, uv.data(), 4, a.data(), 4, dy.data(), 4, duv.data(), 4, 2, 1);
    EXPECT_EQ(c.y_out, from_le(dy));
    EXPECT_EQ(c.uv_out, from_le(duv));
  }
}

// Y 0x1000 and 0xEB00 map to 0 and 1. Chroma 0x1000, 0x8000 and 0xF000 map to -0.5, 0 and 0.5, and
// alpha 0 and 0xFFFF map to 0 and 1. Values beyond those ends (Y 0x0800 and 0xFFFF, chroma 0 and
// 0xFFFF) clamp to them.
TEST(pa16, vuya_float_normalises_each_sample) {
  struct case_t {
    uint16_t y, c, a;
    float fy, fc, fa;
  } cases[] = {
      {0x1000, 0x8000, 0, 0.0f, 0.0f, 0.0f},       {0xEB00, 0x1000, 0xFFFF, 1.0f, -0.5f, 1.0f},
      {0xFFFF, 0, 0xFFFF, 1.0f, -0.5f, 1.0f},      {0x0800, 0xF000, 0, 0.0f, 0.5f, 0.0f},
      {0x1000, 0xFFFF, 0, 0.0f, 0.5f, 0.0f},
  };
  for (const auto& c : cases) {
    const bytes y = le({c.y, c.y}), uv = le({c.c, c.c}), a = le({c.a, c.a});
    bytes out(32 + 4, 0xEE);
    // Each pixel is four floats: both chroma slots first, then Y, then A. The 4 bytes after the
    // 32-byte row must keep 0xEE.
    px::convert_pa16_to_vuya_f32(y.data(), 4, uv.data(), 4, a.data(), 4, out.data(), 32, 2, 1);
    float f[8];
    // memcpy reads the floats out of the byte buffer without aliasing it.
    std::memcpy(f, out.data(), 32);
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(c.fc, f[4 * p]) << c.c;
      EXPECT_EQ(c.fc, f[4 * p + 1]) << c.c;
      EXPECT_EQ(c.fy, f[4 * p + 2]) << c.y;
      EXPECT_EQ(c.fa, f[4 * p + 3]) << c.a;
    }
    EXPECT_EQ(bytes(4, 0xEE), bytes(out.begin() + 32, out.end()));
  }
}

TEST(pa16, yuv10b_layout_and_round_trip) {
  // Width 1920: 4800 bytes per row.
  bytes black(4800 + 8, 0xEE);
  px::fill_yuv10b_black(black.data(), 4808, 1920, 1);
  // The 8 bytes past the 4800-byte row must keep their fill.
  EXPECT_EQ(bytes(8, 0xEE), bytes(black.begin() + 4800, black.end()));
  bytes y(3840), uv(3840);
  px::convert_yuv10b_to_p216(black.data(), 4808, y.data(), 3840, uv.data(), 3840, 1920, 1);
  // Unpacking black gives Y 0x1000 and chroma 0x8000 in every sample.
  for (uint16_t s : from_le(y)) ASSERT_EQ(0x1000, s);
  for (uint16_t s : from_le(uv)) ASSERT_EQ(0x8000, s);
  bytes uyvy(8);
  px::convert_yuv10b_to_uyvy(black.data(), 4808, uyvy.data(), 8, 4, 1);
  // UYVY takes the high bytes, so black is 0x80, 0x10 repeated.
  EXPECT_EQ((bytes{0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10}), uyvy);

  // Width 20: a full block and a partial block of two pairs; row bytes 48..71 untouched.
  samples ys(20), uvs(20);
  // Every sample has bits 5..0 clear, so 10 bits hold it exactly. The Y product wraps past 0xFFFF
  // (i = 19 gives 0x14500, stored as 0x4500) and stays a multiple of 0x40.
  for (int i = 0; i < 20; ++i) ys[i] = uint16_t(0x1040 * (i + 1)), uvs[i] = uint16_t(0xFFC0 - 0x0840 * i);
  const bytes y20 = le(ys), uv20 = le(uvs);
  bytes row(80, 0xEE);
  // The full block fills bytes 0..39. The partial block writes its two pairs' high bytes at 40..47
  // and their low-bit bytes at 72 and 73, just after the block's 32 high-byte slots.
  px::convert_p216_to_yuv10b(y20.data(), 40, uv20.data(), 40, row.data(), 80, 20, 1);
  EXPECT_EQ(bytes(24, 0xEE), bytes(row.begin() + 48, row.begin() + 72));
  EXPECT_EQ(bytes(6, 0xEE), bytes(row.begin() + 74, row.end()));
  bytes y_back(40), uv_back(40);
  px::convert_yuv10b_to_p216(row.data(), 80, y_back.data(), 40, uv_back.data(), 40, 20, 1);
  EXPECT_EQ(ys, from_le(y_back));  // bits 5..0 clear: exact
  EXPECT_EQ(uvs, from_le(uv_back));

  // The low-bit byte of Ye 0x1040, U 0x8080, Yo 0x10C0, V 0x80C0 is 0xF9.
  const bytes py = le({0x1040, 0x10C0}), puv = le({0x8080, 0x80C0}), opaque = le({0xFFFF, 0xFFFF});
  bytes block(40, 0), premul(40, 0);
  px::convert_p216_to_yuv10b(py.data(), 4, puv.data(), 4, block.data(), 40, 2, 1);
  // Each pair's high bytes come first, in the order even Y, U, odd Y, V.
  EXPECT_EQ((bytes{0x10, 0x80, 0x10, 0x80}), bytes(block.begin(), block.begin() + 4));
  // 0xF9 is 11 11 10 01 in binary. Bits 7..6 of V (3), odd Y (3), U (2) and even Y (1) sit at bits
  // 7..6, 5..4, 3..2 and 1..0 of this byte.
  EXPECT_EQ(0xF9, block[32]);
  px::convert_pa16_to_yuv10b_premul(py.data(), 4, puv.data(), 4, opaque.data(), 4, premul.data(), 40, 2, 1);
  // With alpha 0xFFFF the premultiplied path gives the same 40 bytes.
  EXPECT_EQ(block, premul);

  const bytes grey = le({0xEB00, 0x1040});
  bytes g(40, 0);
  px::convert_plane16_to_yuv10b(grey.data(), 4, g.data(), 40, 2, 1);
  // A single 16-bit plane fills the Y slots and writes chroma as 0x80 with zero low bits. The
  // low-bit byte 0x10 carries odd Y 0x1040's bits 7..6 (1) at bits 5..4.
  EXPECT_EQ((bytes{0xEB, 0x80, 0x10, 0x80}), bytes(g.begin(), g.begin() + 4));
  EXPECT_EQ(0x10, g[32]);
}

TEST(pa16, word30_packs_top_ten_bits) {
  const bytes s0 = le({0xFFFF, 0x0040}), s1 = le({0x8000, 0xFFC0}), s2 = le({0x0040, 0x1234});
  bytes words(8);
  px::convert_planes16_to_word30(s0.data(), 4, s1.data(), 4, s2.data(), 4, words.data(), 8, 2, 1);
  // Each word holds the top 10 bits of three samples: plane 0 in bits 9..0, plane 1 in bits
  // 19..10, plane 2 in bits 29..20. Here 0x3FF | 0x200 << 10 | 0x001 << 20 = 0x001803FF, stored
  // little-endian.
  EXPECT_EQ((bytes{0xFF, 0x03, 0x18, 0x00}), bytes(words.begin(), words.begin() + 4));
  words[3] |= 0xC0;  // bits 31..30 are ignored when read
  bytes d0(4), d1(4), d2(4);
  px::convert_word30_to_planes16(words.data(), 8, d0.data(), 4, d1.data(), 4, d2.data(), 4, 2, 1);
  // Unpacking puts each 10-bit field back at the top of a 16-bit sample, so 0x3FF becomes 0xFFC0.
  EXPECT_EQ((samples{0xFFC0, 0x0040}), from_le(d0));
  EXPECT_EQ((samples{0x8000, 0xFFC0}), from_le(d1));
  EXPECT_EQ((samples{0x0040, 0x1200}), from_le(d2));  // bits 5..0 cleared

  // Width 33 (vector steps, then pairs): samples with bits 5..0 clear come back exactly, and the
  // 33rd pixel is neither packed nor unpacked.
  samples a(33), b(33), c(33);
  // a steps down from 0xFFC0 by 0x7C0, b spreads 37 * i % 1024 over the 10-bit range and c counts
  // up. All three move in units of 0x40, so bits 5..0 stay clear.
  for (int i = 0; i < 33; ++i)
    a[i] = uint16_t(0xFFC0 - 0x7C0 * i), b[i] = uint16_t(0x40 * (37 * i % 1024)), c[i] = uint16_t(0x40 * i);
  const bytes la = le(a), lb = le(b), lc = le(c);
  bytes packed(4 * 33, 0xEE);
  px::convert_planes16_to_word30(la.data(), 66, lb.data(), 66, lc.data(), 66, packed.data(), 132, 33, 1);
  // The 33rd pixel's word keeps its 0xEE fill.
  EXPECT_EQ(bytes(4, 0xEE), bytes(packed.end() - 4, packed.end()));
  bytes ra(66, 0xEE), rb(66, 0xEE), rc(66, 0xEE);
  px::convert_word30_to_planes16(packed.data(), 132, ra.data(), 66, rb.data(), 66, rc.data(), 66, 33, 1);
  for (auto* round : {&ra, &rb, &rc}) EXPECT_EQ(bytes(2, 0xEE), bytes(round->end() - 2, round->end()));
  // The untouched 33rd samples read back as the 0xEEEE fill, so the expectations take that value.
  a[32] = b[32] = c[32] = 0xEEEE;
  EXPECT_EQ(a, from_le(ra));
  EXPECT_EQ(b, from_le(rb));
  EXPECT_EQ(c, from_le(rc));
}

}  // namespace
