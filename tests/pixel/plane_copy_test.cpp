// Plane copies, the NV12 wrappers and the fills.
#include "pixel/plane_copy.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

namespace px = zav::pixel;
using bytes = std::vector<uint8_t>;

// Fills n bytes with 0, 1, 2, ... The count wraps to 0 after 255 because the element type is
// uint8_t.
bytes counting(size_t n) {
  bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

TEST(plane_copy, rows_follow_their_strides_and_padding_stays_untouched) {
  const bytes src = counting(300);
  bytes dst(240, 0xEE);
  // Source stride 100, destination stride 80, width 80. Each destination row r must equal the
  // first 80 bytes of source row r, and the source's extra 20 bytes per row are skipped.
  px::copy_plane(src.data(), 100, dst.data(), 80, 80, 3);
  for (int r = 0; r < 3; ++r)
    EXPECT_TRUE(std::equal(dst.begin() + 80 * r, dst.begin() + 80 * (r + 1), src.begin() + 100 * r));

  bytes one(10, 0xEE);  // one row: one copy whatever the strides
  // With height 1 the strides never advance, so zero strides still copy the 10 bytes src[0..9].
  px::copy_plane(src.data(), 0, one.data(), 0, 10, 1);
  EXPECT_EQ(counting(10), one);

  bytes up(20, 0xEE);  // bottom-up source: rows at lower and lower addresses
  // The source starts at its second 10-byte row, and the stride is -10. Destination row 0 gets
  // src[10..19] and row 1 gets src[0..9].
  px::copy_plane(src.data() + 10, -10, up.data(), 10, 10, 2);
  EXPECT_TRUE(std::equal(up.begin(), up.begin() + 10, src.begin() + 10));
  EXPECT_TRUE(std::equal(up.begin() + 10, up.end(), src.begin()));
}

TEST(plane_copy, nv12_copy_and_nv16_rows) {
  const bytes y = counting(35), uv = counting(21);
  bytes dy(35, 0xEE), duv(21, 0xEE);
  // The 7x5 NV12 picture copies all 35 luma bytes. Chroma covers only 2 rows, 5/2 rounded down,
  // and 3 U,V pairs, 6 bytes.
  px::copy_nv12(y.data(), 7, uv.data(), 7, dy.data(), 7, duv.data(), 7, 7, 5);
  EXPECT_EQ(y, dy);
  // Chroma row 2 lies beyond the 21-byte source's two copied rows, and the seventh byte of each
  // row is never written.
  for (int r = 0; r < 3; ++r)  // 2 chroma rows of 6 bytes; the seventh byte and row 2 untouched
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(r < 2 && i < 6 ? uv[7 * r + i] : 0xEE, duv[7 * r + i]) << r << "," << i;

  bytes ny(12), nuv(12, 0xEE);
  // For a 4x3 picture, each NV12 chroma row is written to two NV16 rows.
  px::convert_nv12_to_nv16(y.data(), 4, uv.data(), 4, ny.data(), 4, nuv.data(), 4, 4, 3);
  // Rows 0 and 1 both receive uv row 0 (bytes 0..3). The odd third row gets no chroma and stays
  // 0xEE.
  EXPECT_EQ((bytes{0, 1, 2, 3, 0, 1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE}), nuv);

  bytes u1(4, 0xEE), u2(4, 0xEE);
  // Width 1 still copies 2 bytes per row here, so two rows of stride 2 give bytes 0..3 from y.
  px::copy_uyvy(y.data(), 2, u1.data(), 2, 1, 2);
  EXPECT_EQ((bytes{0, 1, 2, 3}), u1);
  // Height 0 copies nothing.
  px::copy_uyvy(y.data(), 2, u2.data(), 2, 1, 0);
  EXPECT_EQ(bytes(4, 0xEE), u2);
}

TEST(plane_copy, fills_write_their_value_and_nothing_past_the_rows) {
  bytes black(6, 0xEE);
  // A two-pixel black row is 128,16,128,16. Only width times 2 bytes are written; the last 2 bytes
  // of the 6-byte buffer stay 0xEE.
  px::fill_uyvy_black(black.data(), 4, 2, 1);
  EXPECT_EQ((bytes{128, 16, 128, 16, 0xEE, 0xEE}), black);

  bytes plane(128, 0xEE);
  // The value 0x1FF is cut to its low byte 0xFF. Only the first 60 bytes of each 64-byte row
  // change.
  px::fill_plane8(plane.data(), 64, 60, 2, 0x1FF);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(i % 64 < 60 ? 0xFF : 0xEE, plane[i]) << i;

  bytes p16(12, 0xEE);
  // 0x12345 is kept to 16 bits, giving 0x2345, stored low byte first as 0x45,0x23. Two samples
  // fill 4 of each 6-byte row.
  px::fill_plane16(p16.data(), 6, 2, 2, 0x12345);
  EXPECT_EQ((bytes{0x45, 0x23, 0x45, 0x23, 0xEE, 0xEE, 0x45, 0x23, 0x45, 0x23, 0xEE, 0xEE}), p16);

  bytes none(8, 0xEE);
  // Height 0 and negative width must both leave the buffer unchanged.
  px::fill_plane8(none.data(), 4, 4, 0, 1);
  px::fill_plane16(none.data(), 4, -2, 2, 1);
  EXPECT_EQ(bytes(8, 0xEE), none);
}

}  // namespace
