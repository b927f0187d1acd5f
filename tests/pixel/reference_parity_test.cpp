// Byte-for-byte agreement with the reference libraries where they do the same work: libyuv for
// the plane moves, libswscale (point sampling, accurate rounding, bit-exact mode) for the planar
// pictures to UYVY.
#include <gtest/gtest.h>

#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <random>
#include <vector>

#include "pixel/nv12.h"
#include "pixel/planar/planar_to_uyvy.h"
#include "pixel/plane_copy.h"
#include "pixel/p216_widen.h"
#include "pixel/plane_width.h"
#include "pixel/uyvy_alpha.h"
#include "pixel/uyvy_repack.h"

namespace {

namespace px = zav::pixel;
using bytes = std::vector<uint8_t>;

// Width and height of one picture run through every conversion below.
struct size_case {
  int32_t width, height;
};
// Even sizes (the references write a lone last pixel where these conversions leave it), below
// and above the vector steps, and a full picture.
const size_case sizes[] = {{2, 2}, {30, 6}, {64, 2}, {130, 10}, {1282, 4}, {1920, 1080}};

// The same seed always gives the same bytes. Each byte is the low 8 bits of a 64-bit draw.
bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A picture of up to three planes with padded strides (so that row walks are exercised).
struct picture {
  // Up to three owned planes. Planes a picture does not use stay empty with stride 0.
  bytes planes[3];
  int32_t stride[3]{};
  uint8_t* data(int i) { return planes[i].data(); }
};
// Each pair gives a plane's row count and bytes per row. Its stride is that width plus 32, and
// plane i is seeded with seed + i so planes differ.
picture make_picture(std::initializer_list<std::pair<int32_t, int32_t>> rows_and_bytes,
                     uint64_t seed) {
  picture p;
  int i = 0;
  for (auto [rows, row_bytes] : rows_and_bytes) {
    p.stride[i] = row_bytes + 32;
    p.planes[i] = random_bytes(size_t(p.stride[i]) * rows, seed + i);
    ++i;
  }
  return p;
}

TEST(reference_parity, plane_moves_match_libyuv) {
  for (const auto [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    picture i420 = make_picture({{h, w}, {h / 2, w / 2}, {h / 2, w / 2}}, 7);
    picture uyvy = make_picture({{h, 2 * w}}, 11);
    picture p16 = make_picture({{h, 2 * w}, {h, 2 * w}}, 13);

    // Each destination starts with random bytes, including its 32 padding bytes per row. It is
    // then copied, so both sides start identical, and comparing whole planes also requires both to
    // treat the padding the same way.
    picture ours = make_picture({{h, w}, {h / 2, w}}, 1), theirs = ours;
    px::convert_i420_to_nv12(i420.data(0), i420.stride[0], i420.data(1), i420.stride[1],
                             i420.data(2), i420.stride[2], ours.data(0), ours.stride[0],
                             ours.data(1), ours.stride[1], w, h);
    libyuv::I420ToNV12(i420.data(0), i420.stride[0], i420.data(1), i420.stride[1], i420.data(2),
                       i420.stride[2], theirs.data(0), theirs.stride[0], theirs.data(1),
                       theirs.stride[1], w, h);
    // Luma and interleaved chroma are compared separately, so a failure names the plane.
    EXPECT_EQ(ours.planes[0], theirs.planes[0]);
    EXPECT_EQ(ours.planes[1], theirs.planes[1]);

    picture ours422 = make_picture({{h, w}, {h, w / 2}, {h, w / 2}}, 2), theirs422 = ours422;
    px::convert_uyvy_to_i422(uyvy.data(0), uyvy.stride[0], ours422.data(0), ours422.stride[0],
                             ours422.data(1), ours422.stride[1], ours422.data(2),
                             ours422.stride[2], w, h);
    libyuv::UYVYToI422(uyvy.data(0), uyvy.stride[0], theirs422.data(0), theirs422.stride[0],
                       theirs422.data(1), theirs422.stride[1], theirs422.data(2),
                       theirs422.stride[2], w, h);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ours422.planes[i], theirs422.planes[i]) << i;

    picture ours_y = make_picture({{h, w}}, 3), theirs_y = ours_y;
    // Our entry takes a trailing false that libyuv's UYVYToY has no counterpart for.
    px::convert_uyvy_to_plane8(uyvy.data(0), uyvy.stride[0], ours_y.data(0), ours_y.stride[0], w,
                               h, false);
    libyuv::UYVYToY(uyvy.data(0), uyvy.stride[0], theirs_y.data(0), theirs_y.stride[0], w, h);
    EXPECT_EQ(ours_y.planes[0], theirs_y.planes[0]);

    picture ours8 = make_picture({{h, w}}, 4), theirs8 = ours8;
    px::convert_plane16_to_plane8(p16.data(0), p16.stride[0], ours8.data(0), ours8.stride[0], w,
                                  h);
    // libyuv takes 16-bit pointers and strides counted in samples, hence the casts and /2. The
    // scale is 256 and depth is 16.
    libyuv::Convert16To8Plane(reinterpret_cast<const uint16_t*>(p16.data(0)), p16.stride[0] / 2,
                              theirs8.data(0), theirs8.stride[0], 256, w, h);
    EXPECT_EQ(ours8.planes[0], theirs8.planes[0]);

    picture ours_uv = make_picture({{h, 4 * w}}, 5), theirs_uv = ours_uv;
    // The output row holds two 16-bit samples per pixel, 4*w bytes, which matches the 4*w-byte
    // destination plane.
    px::interleave_plane16_pair(p16.data(0), p16.stride[0], p16.data(1), p16.stride[1],
                                ours_uv.data(0), ours_uv.stride[0], w, h);
    libyuv::MergeUVPlane_16(reinterpret_cast<const uint16_t*>(p16.data(0)), p16.stride[0] / 2,
                            reinterpret_cast<const uint16_t*>(p16.data(1)), p16.stride[1] / 2,
                            reinterpret_cast<uint16_t*>(theirs_uv.data(0)),
                            theirs_uv.stride[0] / 2, w, h, 16);
    EXPECT_EQ(ours_uv.planes[0], theirs_uv.planes[0]);

    picture ours_copy = make_picture({{h, w}}, 6), theirs_copy = ours_copy;
    // Reading the UYVY source as plain bytes copies only the first w of each 2*w-byte row.
    px::copy_plane(uyvy.data(0), uyvy.stride[0], ours_copy.data(0), ours_copy.stride[0], w, h);
    libyuv::CopyPlane(uyvy.data(0), uyvy.stride[0], theirs_copy.data(0), theirs_copy.stride[0], w,
                      h);
    EXPECT_EQ(ours_copy.planes[0], theirs_copy.planes[0]);
  }
}

// libswscale's conversion of a planar picture to UYVY at the same size.
bytes swscale_to_uyvy(AVPixelFormat format, const uint8_t* const planes[3],
                      const int32_t strides[3], int32_t w, int32_t h) {
  // Input and output sizes are equal, so libswscale only changes the pixel format. The flags ask
  // for point sampling, accurate rounding and bit-exact output.
  SwsContext* sws = sws_getContext(w, h, format, w, h, AV_PIX_FMT_UYVY422,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr,
                                   nullptr);
  // A missing context records a failure and returns the unresized buffer. Its extra 256 bytes make
  // the caller's comparison fail too.
  EXPECT_NE(nullptr, sws);
  // Its packed writers may store a little past the last row: room for that, cut off afterwards.
  bytes out(size_t(2) * w * h + 256);
  if (!sws) return out;
  // libswscale takes four strides; the fourth plane is unused.
  const int src_strides[4] = {strides[0], strides[1], strides[2], 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  // The destination is tightly packed at 2*w bytes per row, matching the stride our conversions
  // are given.
  const int dst_strides[4] = {2 * w, 0, 0, 0};
  sws_scale(sws, planes, src_strides, 0, h, dst, dst_strides);
  sws_freeContext(sws);
  // Drops the 256 bytes of spare room, so the result is exactly w*h UYVY pixels.
  out.resize(size_t(2) * w * h);
  return out;
}

TEST(reference_parity, planar_pictures_to_uyvy_match_libswscale) {
  for (const auto [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    picture i420 = make_picture({{h, w}, {h / 2, w / 2}, {h / 2, w / 2}}, 21);
    picture i422 = make_picture({{h, w}, {h, w / 2}, {h, w / 2}}, 22);
    picture nv12 = make_picture({{h, w}, {h / 2, w}}, 23);
    // One output buffer is reused for all four formats, and each result is compared whole.
    bytes ours(size_t(2) * w * h);

    {
      SCOPED_TRACE("i420");
      const uint8_t* planes[3] = {i420.data(0), i420.data(1), i420.data(2)};
      px::convert_i420_to_uyvy(i420.data(0), i420.stride[0], i420.data(1), i420.stride[1],
                               i420.data(2), i420.stride[2], ours.data(), 2 * w, w, h);
      // The i420 stride array is passed directly: it holds three entries in Y, U, V order.
      EXPECT_EQ(swscale_to_uyvy(AV_PIX_FMT_YUV420P, planes, i420.stride, w, h), ours);
    }
    {
      SCOPED_TRACE("yv12: its V plane stored first, passed in the I420 order");
      // The picture's third plane is passed as U and its second as V. libswscale receives the same
      // list as YUV420P, so both sides read the same planes in the same roles.
      const uint8_t* planes[3] = {i420.data(0), i420.data(2), i420.data(1)};
      const int32_t strides[3] = {i420.stride[0], i420.stride[2], i420.stride[1]};
      px::convert_i420_to_uyvy(planes[0], strides[0], planes[1], strides[1], planes[2],
                               strides[2], ours.data(), 2 * w, w, h);
      EXPECT_EQ(swscale_to_uyvy(AV_PIX_FMT_YUV420P, planes, strides, w, h), ours);
    }
    {
      SCOPED_TRACE("nv12");
      // The third slot is null, and nv12.stride[2] is 0 because make_picture never filled it.
      const uint8_t* planes[3] = {nv12.data(0), nv12.data(1), nullptr};
      px::convert_nv12_to_uyvy(nv12.data(0), nv12.stride[0], nv12.data(1), nv12.stride[1],
                               ours.data(), 2 * w, w, h);
      EXPECT_EQ(swscale_to_uyvy(AV_PIX_FMT_NV12, planes, nv12.stride, w, h), ours);
    }
    {
      SCOPED_TRACE("i422");
      const uint8_t* planes[3] = {i422.data(0), i422.data(1), i422.data(2)};
      px::convert_i422_to_uyvy(i422.data(0), i422.stride[0], i422.data(1), i422.stride[1],
                               i422.data(2), i422.stride[2], ours.data(), 2 * w, w, h);
      EXPECT_EQ(swscale_to_uyvy(AV_PIX_FMT_YUV422P, planes, i422.stride, w, h), ours);
    }
  }
}

}  // namespace
