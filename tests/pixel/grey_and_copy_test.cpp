// Grey planes to UYVY, 16-bit range expansion, UYVY to P216, four-byte copies and grey BGRA.
#include <gtest/gtest.h>

#include <libyuv/planar_functions.h>

#include <random>
#include <vector>

#include "pixel/four_byte.h"
#include "pixel/grey.h"
#include "pixel/p216_widen.h"
#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using bytes = std::vector<uint8_t>;
// Builds one twin_check run and holds it to both harness verdicts: expect_matches_reference and
// expect_one_run_matches_rows.
void expect_twins(std::vector<plane_layout> sources, std::vector<plane_layout> destinations,
                  zav::test::twin_call call) {
  const conversion_check c =
      zav::test::twin_check(std::move(sources), std::move(destinations), std::move(call));
  EXPECT_TRUE(zav::test::expect_matches_reference(c));
  EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
}

TEST(grey_and_copy, vector_conversions_match_scalar_twins) {
  const plane_layout p8 = plane_layout::packed("p8", 1), p16 = plane_layout::packed("p16", 2);
  // The flag selects range expansion (true) or a plain transfer (false), as the known answers
  // below show; both settings must agree across twins.
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    expect_twins({p8}, {plane_layout::packed("uyvy", 2)}, [flag](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
      (v ? px::convert_plane8_to_uyvy : px::scalar::convert_plane8_to_uyvy)(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h, flag);
    });
    expect_twins({p16}, {p16}, [flag](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
      (v ? px::convert_plane16_to_plane16 : px::scalar::convert_plane16_to_plane16)(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h, flag);
    });
  }
  // Two-byte UYVY source into two 16-bit planes, Y and interleaved UV.
  expect_twins({plane_layout::packed("uyvy", 2)}, {p16, p16}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_uyvy_to_p216 : px::scalar::convert_uyvy_to_p216)(s.data[0], s.stride[0], d.data[0], d.stride[0], d.data[1], d.stride[1], w, h);
  });
  // The opacity verdict is written to a local and ignored here; only the copied bytes are
  // compared.
  expect_twins({plane_layout::packed("bgra", 4)}, {plane_layout::packed("copy", 4)}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    bool opaque = false;
    (v ? px::copy_4bpp : px::scalar::copy_4bpp)(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h, &opaque);
  });
  expect_twins({p8}, {plane_layout::packed("bgra", 4)}, [](bool v, const plane_set& s, const plane_set& d, int32_t w, int32_t h) {
    (v ? px::convert_plane8_to_bgra : px::scalar::convert_plane8_to_bgra)(s.data[0], s.stride[0], d.data[0], d.stride[0], w, h);
  });
}

TEST(grey_and_copy, range_changes_known_answers) {
  const bytes grey{0, 1, 2, 128, 254, 255};
  bytes uyvy(12), plain(12);
  // With the flag set, grey 0..255 lands in 16..235 as every second byte and each chroma byte is
  // 128: 128 becomes 126, 255 becomes 235.
  px::convert_plane8_to_uyvy(grey.data(), 6, uyvy.data(), 12, 6, 1, true);
  EXPECT_EQ((bytes{128, 16, 128, 16, 128, 17, 128, 126, 128, 234, 128, 235}), uyvy);
  // Without the flag Y keeps the grey value; only three pixels are requested, so bytes 6 to 11
  // stay 0.
  px::convert_plane8_to_uyvy(grey.data(), 6, plain.data(), 12, 3, 1, false);  // odd width: every pixel
  EXPECT_EQ((bytes{128, 0, 128, 1, 128, 2, 0, 0, 0, 0, 0, 0}), plain);

  // Expansion maps 4096..60160 onto 0..65535 and clamps outside it: 4097 becomes 1, 32768 becomes
  // 33516, and anything from 60160 up becomes 65535.
  const std::vector<uint32_t> in{0, 4095, 4096, 4097, 32768, 60160, 60161, 65535};
  const std::vector<uint32_t> out{0, 0, 0, 1, 33516, 65535, 65535, 65535};
  bytes src, dst(2 * in.size()), copy(2 * in.size());
  // Samples are written low byte first and read back the same way below.
  for (uint32_t x : in) src.insert(src.end(), {uint8_t(x), uint8_t(x >> 8)});
  px::convert_plane16_to_plane16(src.data(), 16, dst.data(), 16, 8, 1, true);
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], dst[2 * i] | dst[2 * i + 1] << 8) << in[i];
  // Without the flag the plane is copied byte for byte.
  px::convert_plane16_to_plane16(src.data(), 16, copy.data(), 16, 8, 1, false);
  EXPECT_EQ(src, copy);

  const bytes pair{0x80, 0x10, 0x80, 0xEB, 0x55};
  bytes y(6, 0xEE), uv(6, 0xEE);
  // Each 8-bit sample becomes the high byte of a little-endian 16-bit word with a zero low byte: Y
  // 0x10 gives 0x1000 and U, V 0x80 give 0x8000; only two words are written, so the trailing 0x55
  // is never read and bytes 4 and 5 keep 0xEE.
  px::convert_uyvy_to_p216(pair.data(), 4, y.data(), 4, uv.data(), 4, 2, 1);
  EXPECT_EQ((bytes{0x00, 0x10, 0x00, 0xEB, 0xEE, 0xEE}), y);
  EXPECT_EQ((bytes{0x00, 0x80, 0x00, 0x80, 0xEE, 0xEE}), uv);
  px::convert_uyvy_to_p216(pair.data(), 2, y.data() + 4, 2, uv.data() + 4, 2, 1, 1);  // width 1: nothing
  EXPECT_EQ((bytes{0xEE, 0xEE}), bytes(y.begin() + 4, y.end()));
}

TEST(grey_and_copy, four_byte_copy_reports_opacity_and_copies_every_row) {
  const bytes two{48, 32, 16, 255, 96, 80, 64, 254};
  bytes out(8);
  bool opaque = true;
  px::copy_4bpp(two.data(), 8, out.data(), 8, 2, 1, &opaque);
  EXPECT_FALSE(opaque);
  EXPECT_EQ(two, out);
  const bytes solid{1, 2, 3, 255, 0, 0, 0, 255};
  // opaque is false going in, so a true result shows the call sets the verdict rather than only
  // clearing it.
  px::copy_4bpp(solid.data(), 8, out.data(), 8, 2, 1, &opaque);
  EXPECT_TRUE(opaque);

  // 40 x 3, padded strides, one pixel of the first row not opaque: every row copied, false.
  const int32_t w = 40, h = 3;
  // Source rows carry 12 bytes of padding, destination rows 8 bytes pre-filled with 0xEE to catch
  // any write past the picture.
  bytes src(size_t(4 * w + 12) * h, 255), dst(size_t(4 * w + 8) * h, 0xEE);
  // Every fourth byte is alpha 255; stride 172 is a multiple of 4, so the pattern stays aligned to
  // pixels on every row.
  for (size_t i = 0; i < src.size(); ++i) src[i] = (i % 4 == 3) ? 255 : uint8_t(i);
  // Alpha of pixel 7 in the first row.
  src[4 * 7 + 3] = 0;
  px::copy_4bpp(src.data(), 4 * w + 12, dst.data(), 4 * w + 8, w, h, &opaque);
  EXPECT_FALSE(opaque);
  for (int32_t r = 0; r < h; ++r) {
    EXPECT_TRUE(std::equal(dst.begin() + (4 * w + 8) * r, dst.begin() + (4 * w + 8) * r + 4 * w,
                           src.begin() + (4 * w + 12) * r));
    EXPECT_EQ(bytes(8, 0xEE), bytes(dst.begin() + (4 * w + 8) * r + 4 * w, dst.begin() + (4 * w + 8) * (r + 1)));
  }
  // Height 0 with opaque false going in: no pixel is read and the verdict comes back true.
  px::copy_4bpp(src.data(), 0, dst.data(), 0, w, 0, &opaque);
  EXPECT_TRUE(opaque);  // empty picture

  const bytes grey{0, 128, 255};
  bytes bgra(12);
  // Each grey byte is written to B, G and R with alpha 255.
  px::convert_plane8_to_bgra(grey.data(), 3, bgra.data(), 12, 3, 1);
  EXPECT_EQ((bytes{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}), bgra);
}

// Every layout-named copy is the four-byte copy: same bytes, same verdict, padding left alone.
TEST(grey_and_copy, layout_named_copies_are_the_four_byte_copy) {
  using with_verdict = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t, bool*);
  using plain = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
  // Named copies that report opacity; yuva444 has no plain counterpart below.
  const struct {
    const char* name;
    with_verdict copy;
  } verdict_copies[] = {{"bgra", px::copy_bgra}, {"rgba", px::copy_rgba}, {"ayuv", px::copy_ayuv},
                        {"vuya", px::copy_vuya}, {"yuva444", px::copy_yuva444},
                        {"bgrx", px::copy_bgrx}, {"rgbx", px::copy_rgbx}};
  const struct {
    const char* name;
    plain copy;
  } plain_copies[] = {{"bgra", px::copy_bgra_plain}, {"rgba", px::copy_rgba_plain},
                      {"ayuv", px::copy_ayuv_plain}, {"vuya", px::copy_vuya_plain},
                      {"bgrx", px::copy_bgrx_plain}, {"rgbx", px::copy_rgbx_plain}};

  // 5 x 3 with padded strides; the last pixel of the middle row is not opaque.
  const int32_t w = 5, h = 3, src_stride = 4 * w + 4, dst_stride = 4 * w + 8;
  bytes src(size_t(src_stride) * h);
  for (size_t i = 0; i < src.size(); ++i) src[i] = (i % 4 == 3) ? 255 : uint8_t(3 * i);
  bytes translucent = src;
  // Alpha 254 on the last pixel of the middle row, just before its padding.
  translucent[size_t(src_stride) + 4 * (w - 1) + 3] = 254;
  bytes expected(size_t(dst_stride) * h, 0xEE);
  bool expected_opaque = true;
  // The expected bytes come from copy_4bpp itself, padding left at 0xEE, so each named copy is
  // held to it.
  px::copy_4bpp(translucent.data(), src_stride, expected.data(), dst_stride, w, h, &expected_opaque);
  ASSERT_FALSE(expected_opaque);

  for (const auto& c : verdict_copies) {
    SCOPED_TRACE(c.name);
    bytes out(expected.size(), 0xEE);
    bool opaque = true;
    c.copy(translucent.data(), src_stride, out.data(), dst_stride, w, h, &opaque);
    EXPECT_FALSE(opaque);
    EXPECT_EQ(expected, out);
    c.copy(src.data(), src_stride, out.data(), dst_stride, w, h, &opaque);
    EXPECT_TRUE(opaque);
    bytes without(expected.size(), 0xEE);
    // A null verdict pointer still copies the same bytes.
    c.copy(translucent.data(), src_stride, without.data(), dst_stride, w, h, nullptr);
    EXPECT_EQ(expected, without);
  }
  for (const auto& c : plain_copies) {
    SCOPED_TRACE(c.name);
    bytes out(expected.size(), 0xEE);
    c.copy(translucent.data(), src_stride, out.data(), dst_stride, w, h);
    EXPECT_EQ(expected, out);
  }
}

// The four-byte copies write what libyuv's ARGBCopy writes, padding included.
TEST(grey_and_copy, four_byte_copies_match_libyuv) {
  // Fixed seed so every run uses the same random pixels.
  std::mt19937_64 rng(34);
  const struct {
    int32_t w, h, src_stride, dst_stride;
  } shapes[] = {{1920, 4, 4 * 1920, 4 * 1920}, {37, 5, 4 * 37 + 12, 4 * 37 + 20}, {1, 3, 4, 8}};
  for (const auto& c : shapes) {
    SCOPED_TRACE(c.w);
    bytes src(size_t(c.src_stride) * c.h);
    for (auto& b : src) b = uint8_t(rng());
    bytes reference(size_t(c.dst_stride) * c.h, 0xEE), plain = reference, tested = reference;
    // Every destination starts at 0xEE, so padding the reference leaves alone must also be left
    // alone by both copies.
    libyuv::ARGBCopy(src.data(), c.src_stride, reference.data(), c.dst_stride, c.w, c.h);
    px::copy_4bpp_plain(src.data(), c.src_stride, plain.data(), c.dst_stride, c.w, c.h);
    bool opaque = true;
    px::copy_4bpp(src.data(), c.src_stride, tested.data(), c.dst_stride, c.w, c.h, &opaque);
    EXPECT_EQ(reference, plain);
    EXPECT_EQ(reference, tested);
  }
}

}  // namespace
