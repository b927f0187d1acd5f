// Sample-width conversions of single planes.
#include "pixel/plane_width.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/pixel_harness.h"

namespace {

namespace px = zav::pixel;
using zav::test::conversion_check;
using zav::test::plane_layout;
using zav::test::plane_set;
using entry = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);

// One row of the table: a display name, the vector entry and its scalar twin. source_bytes and
// destination_bytes are bytes per sample. They size the harness layouts and drive the byte packing
// in convert.
struct width_conversion {
  const char* name;
  entry vector, scalar;
  int source_bytes, destination_bytes;
};
// per_sample_rules refers to these entries by index, 0 through 4 in this order, so reordering them
// breaks its cases.
const width_conversion conversions[] = {
    {"16 to 8", px::convert_plane16_to_plane8, px::scalar::convert_plane16_to_plane8, 2, 1},
    {"10 to 8", px::convert_plane10_to_plane8, px::scalar::convert_plane10_to_plane8, 2, 1},
    {"10 to 16", px::convert_plane10_to_plane16, px::scalar::convert_plane10_to_plane16, 2, 2},
    {"12 to 16", px::convert_plane12_to_plane16, px::scalar::convert_plane12_to_plane16, 2, 2},
    {"8 to 16 full", px::convert_plane8_to_plane16_full, px::scalar::convert_plane8_to_plane16_full,
     1, 2},
};

TEST(plane_width, vector_conversions_match_scalar_twins) {
  for (const auto& w : conversions) {
    SCOPED_TRACE(w.name);
    conversion_check c;
    c.sources = {plane_layout::packed("in", w.source_bytes)};
    c.destinations = {plane_layout::packed("out", w.destination_bytes)};
    // Captures the entry point by value, so the callback keeps no reference to the table row.
    c.under_test = [f = w.vector](const plane_set& s, const plane_set& d, int32_t wd, int32_t h) {
      f(s.data[0], s.stride[0], d.data[0], d.stride[0], wd, h);
    };
    c.reference = [f = w.scalar](const plane_set& s, const plane_set& d, int32_t wd, int32_t h) {
      f(s.data[0], s.stride[0], d.data[0], d.stride[0], wd, h);
    };
    EXPECT_TRUE(zav::test::expect_matches_reference(c));
    EXPECT_TRUE(zav::test::expect_one_run_matches_rows(c));
  }
}

// One conversion of a row of samples.
std::vector<uint32_t> convert(const width_conversion& w, const std::vector<uint32_t>& in) {
  // The row holds every sample, so n is both the width and the sample count.
  const int32_t n = int32_t(in.size());
  // Samples are stored little-endian: 0xABCD with 2 source bytes becomes bytes 0xCD, 0xAB.
  std::vector<uint8_t> src(in.size() * w.source_bytes), dst(in.size() * w.destination_bytes);
  for (size_t i = 0; i < in.size(); ++i)
    for (int b = 0; b < w.source_bytes; ++b) src[i * w.source_bytes + b] = uint8_t(in[i] >> (8 * b));
  // A single row whose stride is exactly its byte length. Only the vector entry runs here; the
  // scalar twin is covered by the sweep above.
  w.vector(src.data(), n * w.source_bytes, dst.data(), n * w.destination_bytes, n, 1);
  std::vector<uint32_t> out(in.size());
  // The bytes are reassembled little-endian, so out[i] starts from zero before each OR.
  for (size_t i = 0; i < in.size(); ++i)
    for (int b = 0; b < w.destination_bytes; ++b)
      out[i] |= uint32_t(dst[i * w.destination_bytes + b]) << (8 * b);
  return out;
}

// The expected values agree with v >> 8 for 16 to 8 (0xABCD gives 0xAB, 0x00FF gives 0). For 10 to
// 8 they agree with v >> 2 kept to 8 bits (0x200 gives 0x80, 0x400 gives 0).
TEST(plane_width, per_sample_rules) {
  // 10 to 16 matches (v << 6) + (v >> 4) kept to 16 bits: 0x200 gives 0x8000 + 0x20 = 0x8020, and
  // 0xFFFF gives 0xFFC0 + 0xFFF = 0x10FBF, kept as 0x0FBF. 12 to 16 matches (v << 4) + (v >> 8).
  // The full 8 to 16 conversion is v * 257, so 0x80 gives 0x8080.
  struct case_t {
    int conversion;
    std::vector<uint32_t> in, out;
  } cases[] = {
      {0, {0, 257, 128 * 257, 254 * 257, 0xFFFF, 0xABCD, 0x00FF}, {0, 1, 128, 254, 255, 0xAB, 0}},
      {1, {0x3FF, 0x400, 0xFFFF, 0x200, 3}, {0xFF, 0x00, 0xFF, 0x80, 0}},
      {2, {0, 1023, 0x200, 1, 0x400, 0xFFFF}, {0, 0xFFFF, 0x8020, 0x0040, 0x0040, 0x0FBF}},
      {3, {0xFFF, 0x800, 1, 0x1000, 0xFFFF}, {0xFFFF, 0x8008, 0x0010, 0x0010, 0x00EF}},
      {4, {0x80, 0xFF, 0, 1}, {0x8080, 0xFFFF, 0, 0x0101}},
  };
  for (const auto& c : cases) {
    const auto& w = conversions[c.conversion];
    SCOPED_TRACE(w.name);
    // Repeated past a vector step, so that leading, vector and trailing samples all compute it.
    std::vector<uint32_t> in, out;
    // Forty copies give rows of 160 to 280 samples. The input and expected lists are repeated
    // identically, so position i still pairs with its expected value.
    for (int rep = 0; rep < 40; ++rep) in.insert(in.end(), c.in.begin(), c.in.end());
    for (int rep = 0; rep < 40; ++rep) out.insert(out.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(out, convert(w, in));
  }
}

TEST(plane_width, padded_rows_equal_one_run_and_leave_padding_alone) {
  // The sender's shape scaled down: 16-bit alpha to 8 bits, packed (one run) and padded.
  const int32_t w = 37, h = 3;
  std::vector<uint8_t> packed(2 * w * h), padded(2 * (w + 8) * h);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t i = 0; i < 2 * w; ++i) packed[2 * w * r + i] = padded[2 * (w + 8) * r + i] = uint8_t(r * 31 + i);
  // Destination a is tightly packed. Destination b has 3 spare bytes per row, prefilled with 0xEE.
  std::vector<uint8_t> a(w * h, 0xEE), b((w + 3) * h, 0xEE);
  px::convert_plane16_to_plane8(packed.data(), 2 * w, a.data(), w, w, h);
  px::convert_plane16_to_plane8(padded.data(), 2 * (w + 8), b.data(), w + 3, w, h);
  for (int32_t r = 0; r < h; ++r) {
    EXPECT_TRUE(std::equal(a.begin() + w * r, a.begin() + w * (r + 1), b.begin() + (w + 3) * r));
    EXPECT_EQ(std::vector<uint8_t>(3, 0xEE),
              std::vector<uint8_t>(b.begin() + (w + 3) * r + w, b.begin() + (w + 3) * (r + 1)));
  }
}

}  // namespace
