// P016 and I420P10 conversions beside libswscale (point sampling, accurate rounding, bit-exact
// mode): the 16-bit P216 results agree byte for byte, the 8-bit ones within 1 (libswscale rounds
// where these conversions truncate).
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "pixel/planar/deep_420.h"

namespace {

namespace px = zav::pixel;
using bytes = std::vector<uint8_t>;

// A picture size; every entry of sizes has even width and height.
struct size_case {
  int32_t width, height;
};
// From 2 x 2 up to 1920 x 1080, all even, so each 4:2:0 chroma sample covers a whole 2 x 2 block.
const size_case sizes[] = {{2, 2}, {34, 6}, {130, 10}, {1280, 4}, {1920, 1080}};

// Fills count 16-bit words from a seeded generator, masked and stored little-endian: a word 0x1234
// becomes the bytes 0x34, 0x12, and a mask of 0x3FF gives ten-bit samples.
bytes random_words(size_t count, uint64_t seed, uint16_t mask) {
  std::mt19937_64 rng(seed);
  bytes out(2 * count);
  for (size_t i = 0; i < count; ++i) {
    const auto w = static_cast<uint16_t>(rng() & mask);
    out[2 * i] = static_cast<uint8_t>(w);
    out[2 * i + 1] = static_cast<uint8_t>(w >> 8);
  }
  return out;
}

// libswscale's conversion between two layouts at the same size, into packed planes.
void swscale(AVPixelFormat from, const uint8_t* const src[3], const int src_strides[3],
             AVPixelFormat to, uint8_t* const dst[2], const int dst_strides[2], int32_t w,
             int32_t h) {
  // A new context is created and freed on each call, so no state carries from one conversion to
  // the next.
  SwsContext* sws = sws_getContext(w, h, from, w, h, to,
                                   SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr,
                                   nullptr);
  // ASSERT in this void helper returns from the helper only; the test then goes on to compare
  // whatever the destination holds.
  ASSERT_NE(nullptr, sws);
  // sws_scale takes four plane pointers and strides; the slots these formats do not use are null
  // and zero.
  const int s[4] = {src_strides[0], src_strides[1], src_strides[2], 0};
  const uint8_t* const sp[4] = {src[0], src[1], src[2], nullptr};
  uint8_t* dp[4] = {dst[0], dst[1], nullptr, nullptr};
  const int d[4] = {dst_strides[0], dst_strides[1], 0, 0};
  sws_scale(sws, sp, s, 0, h, dp, d);
  sws_freeContext(sws);
}

// The largest difference of two byte strings of the same size.
int max_difference(const bytes& a, const bytes& b) {
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

// Each size converts one random P016 picture three ways, to P216, NV12 and UYVY, beside
// libswscale.
TEST(deep_420_parity, p016_matches_libswscale) {
  for (const auto [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    // P016 chroma is h / 2 rows of w / 2 U, V word pairs, so w x h / 2 words: 34 x 6 gives 102.
    const bytes y = random_words(size_t(w) * h, 1, 0xFFFF), uv = random_words(size_t(w) * h / 2, 2, 0xFFFF);
    const uint8_t* const src[3] = {y.data(), uv.data(), nullptr};
    // Both source planes have rows of w words, 2 x w bytes.
    const int src_strides[3] = {2 * w, 2 * w, 0};

    // P216 keeps full-height chroma, so luma and chroma are each 2 x w x h bytes; libswscale's
    // buffer has 256 spare bytes, cut off by resize before the comparison.
    bytes ours(size_t(4) * w * h), theirs(ours.size() + 256);
    px::convert_p016_to_p216(y.data(), 2 * w, uv.data(), 2 * w, ours.data(), 2 * w,
                             ours.data() + size_t(2) * w * h, 2 * w, w, h);
    uint8_t* const p216[2] = {theirs.data(), theirs.data() + size_t(2) * w * h};
    const int p216_strides[2] = {2 * w, 2 * w};
    swscale(AV_PIX_FMT_P016LE, src, src_strides, AV_PIX_FMT_P216LE, p216, p216_strides, w, h);
    theirs.resize(ours.size());
    EXPECT_EQ(ours, theirs);

    // NV12 is w x h luma bytes followed by w x h / 2 chroma bytes, both at stride w.
    bytes ours8(size_t(w) * h * 3 / 2), theirs8(ours8.size() + 256);
    px::convert_p016_to_nv12(y.data(), 2 * w, uv.data(), 2 * w, ours8.data(),
                             ours8.data() + size_t(w) * h, w, w, h);
    uint8_t* const nv12[2] = {theirs8.data(), theirs8.data() + size_t(w) * h};
    const int nv12_strides[2] = {w, w};
    swscale(AV_PIX_FMT_P016LE, src, src_strides, AV_PIX_FMT_NV12, nv12, nv12_strides, w, h);
    theirs8.resize(ours8.size());
    EXPECT_LE(max_difference(ours8, theirs8), 1);

    bytes ours_uyvy(size_t(2) * w * h), theirs_uyvy(ours_uyvy.size() + 256);
    px::convert_p016_to_uyvy(y.data(), 2 * w, uv.data(), 2 * w, ours_uyvy.data(), 2 * w, w, h);
    uint8_t* const uyvy[2] = {theirs_uyvy.data(), nullptr};
    const int uyvy_strides[2] = {2 * w, 0};
    swscale(AV_PIX_FMT_P016LE, src, src_strides, AV_PIX_FMT_UYVY422, uyvy, uyvy_strides, w, h);
    theirs_uyvy.resize(ours_uyvy.size());
    EXPECT_LE(max_difference(ours_uyvy, theirs_uyvy), 1);
  }
}

// I420P10 luma is w x h ten-bit words; U and V are each (w / 2) x (h / 2) words, with rows of w
// bytes.
TEST(deep_420_parity, i420p10_to_p216_matches_libswscale) {
  for (const auto [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const bytes y = random_words(size_t(w) * h, 3, 0x3FF),
                u = random_words(size_t(w / 2) * (h / 2), 4, 0x3FF),
                v = random_words(size_t(w / 2) * (h / 2), 5, 0x3FF);
    const uint8_t* const src[3] = {y.data(), u.data(), v.data()};
    const int src_strides[3] = {2 * w, w, w};
    bytes ours(size_t(4) * w * h), theirs(ours.size() + 256);
    px::convert_i420p10_to_p216(y.data(), 2 * w, u.data(), w, v.data(), w, ours.data(), 2 * w,
                                ours.data() + size_t(2) * w * h, 2 * w, w, h);
    uint8_t* const p216[2] = {theirs.data(), theirs.data() + size_t(2) * w * h};
    const int p216_strides[2] = {2 * w, 2 * w};
    swscale(AV_PIX_FMT_YUV420P10LE, src, src_strides, AV_PIX_FMT_P216LE, p216, p216_strides, w,
            h);
    theirs.resize(ours.size());
    EXPECT_EQ(ours, theirs);
  }
}

}  // namespace
