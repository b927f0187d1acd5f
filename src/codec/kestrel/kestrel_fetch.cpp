/*
 * Fetches one 16x16 macroblock of a picture into the encoder's array of 64-sample blocks, scaled
 * to the transform's input range: 8-bit samples times 8, 16-bit samples shifted right by 5, so
 * both span 0..2047. Slots 0..3 take luma (top left, top right, bottom left, bottom right), 4 and
 * 5 Cb rows 0-7 and 8-15, 8 and 9 Cr likewise, and 12..15 alpha laid out like luma. Rows below the
 * picture and columns past its width are filled by padding rules that differ by layout. Full-width
 * fetches go through Highway kernels compiled once per target and chosen at run time, while
 * right-edge and planar fetches use scalar row readers. The kestrel_select_* functions hand the
 * caller one of these members from a layout, a type and a flag.
 */
#include "codec/kestrel/kestrel_fetch.h"

#ifndef KESTREL_FETCH_SHARED
#define KESTREL_FETCH_SHARED
#include <algorithm>
#include <cstddef>
#include <cstring>

namespace Processing::ZAV::Codecs::fetch_detail {

// 1024 is 128 times 8, the middle of the 8-bit range at the fetch's scale, and also what a 16-bit
// sample of 32768 becomes after the shift right by 5; padding writes it wherever no picture sample
// exists.
constexpr int16_t mid_level = 1024;

// The row is widened to ptrdiff_t before the multiply, so row times stride is computed in pointer
// width rather than in 32 bits.
inline const uint8_t* row_pointer(const void* plane, int32_t stride, int32_t row) {
  return static_cast<const uint8_t*>(plane) + static_cast<ptrdiff_t>(row) * stride;
}

// memcpy reads the two bytes with no alignment requirement, in host byte order.
inline uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline void fill(kestrel_block_t& block, int16_t value) { std::fill(block, block + 64, value); }

// Row padding of one 16-row group whose top blocks are (t0, t1) and bottom blocks (b0, b1):
// missing rows of a block with a picture row repeat its last one; a block without any is flat.
inline void pad_rows(kestrel_block_t* b, int rows, int t0, int t1, int b0, int b1) {
  // A full group of sixteen rows needs no padding.
  if (rows >= 16) return;
  for (int slot : {t0, t1}) {
    // Each block row is 8 samples, 16 bytes. With rows = 5, last is 4 and rows 5..7 of both top
    // blocks copy row 4; with rows = 12, last is 7 and nothing is copied.
    const int last = std::min(rows, 8) - 1;
    for (int r = last + 1; r < 8; ++r) std::memcpy(&b[slot][8 * r], &b[slot][8 * last], 16);
  }
  for (int slot : {b0, b1}) {
    // With 8 rows or fewer no picture row reaches the bottom blocks, so they become flat.
    if (rows <= 8) {
      fill(b[slot], mid_level);
      continue;
    }
    // The bottom block's row index of picture row rows - 1: rows = 11 gives last = 2, so rows 3..7
    // copy row 2.
    const int last = rows - 9;
    for (int r = last + 1; r < 8; ++r) std::memcpy(&b[slot][8 * r], &b[slot][8 * last], 16);
  }
}

// Luma pairs top (0, 1) with bottom (2, 3); chroma pairs top (4, 8) with bottom (5, 9), Cb and Cr
// of the same rows.
inline void pad_422(kestrel_block_t* b, int rows) {
  pad_rows(b, rows, 0, 1, 2, 3);
  pad_rows(b, rows, 4, 8, 5, 9);
}

// 8 chroma rows (4:2:0 from NV12) of which `rows` are present.
inline void pad_420_chroma(kestrel_block_t* b, int rows) {
  // Rows from `rows` to 7 copy row rows - 1 of both the Cb and the Cr block.
  for (int slot : {4, 8})
    for (int r = rows; r < 8; ++r) std::memcpy(&b[slot][8 * r], &b[slot][8 * (rows - 1)], 16);
}

// One picture row of 4:2:2 samples into row r of the macroblock.
inline void put_422_row(kestrel_block_t* b, int r, const int16_t* y, const int16_t* cb,
                        const int16_t* cr) {
  // half picks the top (0) or bottom (1) blocks and rr is the row's offset inside them: r = 10
  // gives half 1 and rr 16, so luma goes to slots 2 and 3, Cb to 5 and Cr to 9.
  const int half = r >> 3, rr = 8 * (r & 7);
  std::memcpy(&b[2 * half][rr], y, 16);
  std::memcpy(&b[2 * half + 1][rr], y + 8, 16);
  std::memcpy(&b[4 + half][rr], cb, 16);
  std::memcpy(&b[8 + half][rr], cr, 16);
}

inline void put_luma_row(kestrel_block_t* b, int first, int r, const int16_t* y) {
  const int half = r >> 3, rr = 8 * (r & 7);
  std::memcpy(&b[first + 2 * half][rr], y, 16);
  std::memcpy(&b[first + 2 * half + 1][rr], y + 8, 16);
}

// Scalar row readers: `columns` picture columns present (1..16), the rest padded.
struct row_uyvy {
  // Missing columns repeat the last sample pair read, and fetch_422_scalar flattens the right luma
  // blocks when they hold no picture column.
  static constexpr bool repeat_edge = true;
  static void read(const kestrel_picture_t& p, int32_t x, int32_t line, int columns, int16_t* y,
                   int16_t* cb, int16_t* cr, bool swap_yc = false) {
    const uint8_t* s = row_pointer(p.plane[0], p.stride[0], line) + 2 * x;
    // Byte positions inside each 4-byte group: with swap_yc false chroma is at bytes 0 and 2 and
    // luma at 1 and 3; with it true the roles are exchanged.
    const int c = swap_yc ? 1 : 0, l = swap_yc ? 0 : 1;
    // Rounded up, so an odd count reads the whole last group: columns = 5 reads 3 pairs, six luma
    // samples.
    const int pairs = (columns + 1) / 2;
    for (int i = 0; i < pairs; ++i) {
      cb[i] = static_cast<int16_t>(8 * s[4 * i + c]);
      y[2 * i] = static_cast<int16_t>(8 * s[4 * i + l]);
      cr[i] = static_cast<int16_t>(8 * s[4 * i + c + 2]);
      y[2 * i + 1] = static_cast<int16_t>(8 * s[4 * i + l + 2]);
    }
    // With columns = 5, pairs = 3: luma 6..15 alternate copies of y[4] and y[5], chroma 3..7 copy
    // entry 2.
    for (int i = pairs; i < 8; ++i) {
      cb[i] = cb[pairs - 1];
      cr[i] = cr[pairs - 1];
      y[2 * i] = y[2 * pairs - 2];
      y[2 * i + 1] = y[2 * pairs - 1];
    }
  }
};

struct row_yuy2 {
  static constexpr bool repeat_edge = false;
  static void read(const kestrel_picture_t& p, int32_t x, int32_t line, int columns, int16_t* y,
                   int16_t* cb, int16_t* cr) {
    // Reads with the byte roles exchanged, then overwrites all padding with mid_level. The luma
    // loop starts at columns, not at 2 * pairs, so with an odd count the extra luma sample read
    // from the last group is replaced too.
    row_uyvy::read(p, x, line, columns, y, cb, cr, true);
    const int pairs = (columns + 1) / 2;
    for (int i = columns; i < 16; ++i) y[i] = mid_level;
    for (int i = pairs; i < 8; ++i) cb[i] = cr[i] = mid_level;
  }
};

struct row_p216 {
  static constexpr bool repeat_edge = false;
  static void read(const kestrel_picture_t& p, int32_t x, int32_t line, int columns, int16_t* y,
                   int16_t* cb, int16_t* cr) {
    // Both planes hold 16-bit samples, so x is doubled into a byte offset; the shift right by 5
    // maps 0..65535 onto 0..2047.
    const uint8_t* l = row_pointer(p.plane[0], p.stride[0], line) + 2 * x;
    // The second plane interleaves 16-bit Cb and Cr, one pair per two luma columns, so the pair
    // for luma column x starts at byte 2x.
    const uint8_t* c = row_pointer(p.plane[1], p.stride[1], line) + 2 * x;
    const int pairs = (columns + 1) / 2;
    for (int i = 0; i < 16; ++i)
      y[i] = i < columns ? static_cast<int16_t>(load16(l + 2 * i) >> 5) : mid_level;
    for (int i = 0; i < 8; ++i) {
      // In pair i, Cb sits at byte 4i and Cr at byte 4i + 2.
      cb[i] = i < pairs ? static_cast<int16_t>(load16(c + 4 * i) >> 5) : mid_level;
      cr[i] = i < pairs ? static_cast<int16_t>(load16(c + 4 * i + 2) >> 5) : mid_level;
    }
  }
};

struct row_i422 {
  static constexpr bool repeat_edge = false;
  static void read(const kestrel_picture_t& p, int32_t x, int32_t line, int columns, int16_t* y,
                   int16_t* cb, int16_t* cr) {
    const uint8_t* l = row_pointer(p.plane[0], p.stride[0], line) + x;
    // The chroma planes are half the luma width, so their column is x / 2, rounded down.
    const uint8_t* u = row_pointer(p.plane[1], p.stride[1], line) + x / 2;
    const uint8_t* v = row_pointer(p.plane[2], p.stride[2], line) + x / 2;
    const int pairs = (columns + 1) / 2;
    for (int i = 0; i < 16; ++i) y[i] = i < columns ? static_cast<int16_t>(8 * l[i]) : mid_level;
    for (int i = 0; i < 8; ++i) {
      cb[i] = i < pairs ? static_cast<int16_t>(8 * u[i]) : mid_level;
      cr[i] = i < pairs ? static_cast<int16_t>(8 * v[i]) : mid_level;
    }
  }
};

// A 4:2:2 macroblock of `rows` x `columns` picture samples with scalar row readers.
template <class Row>
void fetch_422_scalar(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x, int32_t y,
                      int rows, int columns) {
  int16_t luma[16], cb[8], cr[8];
  for (int r = 0; r < rows; ++r) {
    Row::read(p, x, y + r, columns, luma, cb, cr);
    put_422_row(b, r, luma, cb, cr);
  }
  pad_422(b, rows);
  // Runs after pad_422, so it also overwrites padded bottom rows: for UYVY with 8 columns or
  // fewer, the right luma blocks 1 and 3 become flat, while the chroma blocks keep their repeated
  // edge.
  if (Row::repeat_edge && columns <= 8) {
    fill(b[1], mid_level);
    fill(b[3], mid_level);
  }
}

// x counts samples, not bytes: 16-bit samples are read at byte 2 * (x + i). Missing columns get
// mid_level, and missing rows are padded as in pad_rows.
inline void plane_scalar(kestrel_block_t* b, int first, const void* plane, int32_t stride,
                         int32_t x, int32_t y, int rows, int columns, bool sixteen_bit) {
  int16_t row[16];
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = row_pointer(plane, stride, y + r);
    for (int i = 0; i < 16; ++i) {
      if (i >= columns)
        row[i] = mid_level;
      else
        row[i] = sixteen_bit ? static_cast<int16_t>(load16(s + 2 * (x + i)) >> 5)
                             : static_cast<int16_t>(8 * s[x + i]);
    }
    put_luma_row(b, first, r, row);
  }
  pad_rows(b, rows, first, first + 1, first + 2, first + 3);
}

// The chroma plane of an NV12 picture, and 8 rows of 4:2:0 chroma for the macroblock at line y.
inline const void* nv12_chroma_plane(const kestrel_picture_t& p, bool joined) {
  // A joined picture stores its chroma directly below the luma plane in the same buffer, starting
  // at row p.height with the luma stride.
  return joined ? row_pointer(p.plane[0], p.stride[0], p.height) : p.plane[1];
}
inline int32_t nv12_chroma_stride(const kestrel_picture_t& p, bool joined) {
  return joined ? p.stride[0] : p.stride[1];
}

inline void nv12_chroma_scalar(kestrel_block_t* b, const kestrel_picture_t& p, bool joined,
                               int32_t x, int32_t y, int rows, int columns) {
  const void* plane = nv12_chroma_plane(p, joined);
  const int32_t stride = nv12_chroma_stride(p, joined);
  // Each 4:2:0 chroma row covers two picture rows and each pair two columns: rows = 7 gives 4
  // chroma rows, columns = 5 gives 3 pairs.
  const int chroma_rows = (rows + 1) / 2, pairs = (columns + 1) / 2;
  for (int r = 0; r < chroma_rows; ++r) {
    // The chroma row for picture line y is y / 2. Cb and Cr bytes alternate, so the pair for luma
    // column x starts at byte x.
    const uint8_t* s = row_pointer(plane, stride, y / 2 + r) + x;
    for (int i = 0; i < 8; ++i) {
      b[4][8 * r + i] = i < pairs ? static_cast<int16_t>(8 * s[2 * i]) : mid_level;
      b[8][8 * r + i] = i < pairs ? static_cast<int16_t>(8 * s[2 * i + 1]) : mid_level;
    }
  }
  pad_420_chroma(b, chroma_rows);
}

// Sixteen except on the last macroblock row: height 1080 at y = 1072 gives 8.
inline int rows_left(const kestrel_picture_t& p, int32_t y) { return std::min(16, p.height - y); }
inline int columns_left(const kestrel_picture_t& p, int32_t x) {
  return std::min(16, p.width - x);
}

}  // namespace Processing::ZAV::Codecs::fetch_detail
#endif  // KESTREL_FETCH_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again once per target, compiling the namespace below each
// time; KESTREL_FETCH_SHARED keeps one copy of fetch_detail, and HWY_ONCE keeps one copy of the
// exported section.
#define HWY_TARGET_INCLUDE "codec/kestrel/kestrel_fetch.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/cache_control.h>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace Processing::ZAV::Codecs::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
namespace hn = hwy::HWY_NAMESPACE;
using du8 = hn::Full128<uint8_t>;
using du16 = hn::Full128<uint16_t>;
using di16 = hn::Full128<int16_t>;

// Eight 16-bit lanes become one block row; values up to 2047 fit a signed lane unchanged.
HWY_INLINE void store_row(hn::Vec128<uint16_t> v, int16_t* dst) {
  hn::StoreU(hn::BitCast(di16(), v), di16(), dst);
}

// 32 bytes of packed 4:2:2 (UYVY, or YUY2 with luma_high false) into 16 luma, 8 Cb, 8 Cr.
HWY_INLINE void packed_row(const uint8_t* s, bool luma_high, kestrel_block_t* b, int r) {
  // Each 16-bit lane holds one byte pair in little-endian order. For UYVY, Cb then Y makes the
  // lane Y << 8 | Cb, so luma is the high byte.
  const du16 d;
  const auto a = hn::LoadU(d, reinterpret_cast<const uint16_t*>(s));
  const auto c = hn::LoadU(d, reinterpret_cast<const uint16_t*>(s + 16));
  const auto low = hn::Set(d, 0xFF);
  const auto la = luma_high ? hn::ShiftRight<8>(a) : hn::And(a, low);
  const auto lc = luma_high ? hn::ShiftRight<8>(c) : hn::And(c, low);
  const auto ca = luma_high ? hn::And(a, low) : hn::ShiftRight<8>(a);  // Cb Cr Cb Cr ...
  const auto cc = luma_high ? hn::And(c, low) : hn::ShiftRight<8>(c);
  const int half = r >> 3, rr = 8 * (r & 7);
  // ShiftLeft<3> multiplies by 8; la covers luma columns 0..7, lc columns 8..15.
  store_row(hn::ShiftLeft<3>(la), &b[2 * half][rr]);
  store_row(hn::ShiftLeft<3>(lc), &b[2 * half + 1][rr]);
  // ConcatEven(d, hi, lo) places lo's even lanes first, then hi's. The chroma lanes alternate Cb
  // and Cr, so this gathers the eight Cb and ConcatOdd the eight Cr.
  store_row(hn::ShiftLeft<3>(hn::ConcatEven(d, cc, ca)), &b[4 + half][rr]);
  store_row(hn::ShiftLeft<3>(hn::ConcatOdd(d, cc, ca)), &b[8 + half][rr]);
}

// Sixteen 16-bit luma samples from l, and eight Cb and Cr pairs from c, split with the same even
// and odd gathers as packed_row.
HWY_INLINE void p216_row(const uint8_t* l, const uint8_t* c, kestrel_block_t* b, int r) {
  const du16 d;
  const auto* l16 = reinterpret_cast<const uint16_t*>(l);
  const auto* c16 = reinterpret_cast<const uint16_t*>(c);
  const auto ca = hn::LoadU(d, c16), cc = hn::LoadU(d, c16 + 8);
  const int half = r >> 3, rr = 8 * (r & 7);
  store_row(hn::ShiftRight<5>(hn::LoadU(d, l16)), &b[2 * half][rr]);
  store_row(hn::ShiftRight<5>(hn::LoadU(d, l16 + 8)), &b[2 * half + 1][rr]);
  store_row(hn::ShiftRight<5>(hn::ConcatEven(d, cc, ca)), &b[4 + half][rr]);
  store_row(hn::ShiftRight<5>(hn::ConcatOdd(d, cc, ca)), &b[8 + half][rr]);
}

// Sixteen 8-bit samples are widened in two halves of eight, then multiplied by 8.
HWY_INLINE void plane8_row(const uint8_t* s, kestrel_block_t* b, int first, int r) {
  const du8 d8;
  const du16 d;
  const hn::Full64<uint8_t> dh;
  const auto v = hn::LoadU(d8, s);
  const int half = r >> 3, rr = 8 * (r & 7);
  store_row(hn::ShiftLeft<3>(hn::PromoteTo(d, hn::LowerHalf(dh, v))), &b[first + 2 * half][rr]);
  store_row(hn::ShiftLeft<3>(hn::PromoteTo(d, hn::UpperHalf(dh, v))),
            &b[first + 2 * half + 1][rr]);
}

// Sixteen 16-bit samples, shifted right by 5 onto the 0..2047 scale.
HWY_INLINE void plane16_row(const uint8_t* s, kestrel_block_t* b, int first, int r) {
  const du16 d;
  const auto* s16 = reinterpret_cast<const uint16_t*>(s);
  const int half = r >> 3, rr = 8 * (r & 7);
  store_row(hn::ShiftRight<5>(hn::LoadU(d, s16)), &b[first + 2 * half][rr]);
  store_row(hn::ShiftRight<5>(hn::LoadU(d, s16 + 8)), &b[first + 2 * half + 1][rr]);
}
#endif  // ZAV_HWY_VECTOR

// How far ahead of a row's 32 bytes (one macroblock of 8-bit 4:2:2) the vector fetch prefetches.
constexpr int fetch_ahead_bytes = 256;

// Layout codes of the vector kernels.
enum : int { packed_uyvy, packed_yuy2, planar_p216 };

// Reads all 16 columns of every row (32 bytes for packed layouts), so it serves only macroblocks
// lying fully within the width; rows below 16 are padded by pad_422.
void fetch_422_kernel(kestrel_block_t* HWY_RESTRICT b, const kestrel_picture_t& p, int32_t x,
                      int32_t y, int rows, int layout) {
  using namespace fetch_detail;
#if ZAV_HWY_VECTOR
  // The macroblocks go left to right through sixteen rows at once, more streams than the
  // hardware prefetcher follows: each row's bytes are asked for a few macroblocks ahead (a
  // prefetch past the end of the picture is harmless).
  const uint8_t* s = row_pointer(p.plane[0], p.stride[0], y) + 2 * x;
  const ptrdiff_t stride = p.stride[0];
  // P216 chroma rows advance with the second plane's own stride.
  if (layout == planar_p216) {
    const uint8_t* c = row_pointer(p.plane[1], p.stride[1], y) + 2 * x;
    for (int r = 0; r < rows; ++r, s += stride, c += p.stride[1]) {
      hwy::Prefetch(s + fetch_ahead_bytes);
      p216_row(s, c, b, r);
    }
  } else if (layout == packed_uyvy) {
    for (int r = 0; r < rows; ++r, s += stride) {
      hwy::Prefetch(s + fetch_ahead_bytes);
      packed_row(s, true, b, r);
    }
  } else {
    for (int r = 0; r < rows; ++r, s += stride) {
      hwy::Prefetch(s + fetch_ahead_bytes);
      packed_row(s, false, b, r);
    }
  }
  pad_422(b, rows);
#else
  // Without vector support the same work falls to the scalar row readers, with 16 columns.
  if (layout == planar_p216)
    fetch_422_scalar<row_p216>(b, p, x, y, rows, 16);
  else if (layout == packed_uyvy)
    fetch_422_scalar<row_uyvy>(b, p, x, y, rows, 16);
  else
    fetch_422_scalar<row_yuy2>(b, p, x, y, rows, 16);
#endif
}

// Sixteen samples per row into the four blocks from `first`; missing rows are padded as in
// pad_rows.
void fetch_plane_kernel(kestrel_block_t* HWY_RESTRICT b, int first, const void* plane,
                        int32_t stride, int32_t x, int32_t y, int rows, bool sixteen_bit) {
  using namespace fetch_detail;
#if ZAV_HWY_VECTOR
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = row_pointer(plane, stride, y + r);
    if (sixteen_bit)
      plane16_row(s + 2 * x, b, first, r);
    else
      plane8_row(s + x, b, first, r);
  }
  pad_rows(b, rows, first, first + 1, first + 2, first + 3);
#else
  plane_scalar(b, first, plane, stride, x, y, rows, 16, sixteen_bit);
#endif
}

void nv12_chroma_kernel(kestrel_block_t* HWY_RESTRICT b, const void* plane, int32_t stride,
                        int32_t x, int32_t y, int rows) {
  using namespace fetch_detail;
#if ZAV_HWY_VECTOR
  // rows counts luma rows; chroma rows are half of them, rounded up.
  const int chroma_rows = (rows + 1) / 2;
  const du16 d;
  for (int r = 0; r < chroma_rows; ++r) {
    // Sixteen bytes form eight Cb and Cr pairs covering 16 luma columns; in each 16-bit lane Cb is
    // the low byte and Cr the high byte.
    const auto v = hn::LoadU(
        d, reinterpret_cast<const uint16_t*>(row_pointer(plane, stride, y / 2 + r) + x));
    store_row(hn::ShiftLeft<3>(hn::And(v, hn::Set(d, 0xFF))), &b[4][8 * r]);
    store_row(hn::ShiftLeft<3>(hn::ShiftRight<8>(v)), &b[8][8 * r]);
  }
  pad_420_chroma(b, chroma_rows);
#else
  // Only plane[1] and stride[1] are set; with joined false, nv12_chroma_scalar reads only those
  // two fields.
  kestrel_picture_t p;
  p.plane[1] = plane;
  p.stride[1] = stride;
  nv12_chroma_scalar(b, p, false, x, y, rows, 16);
#endif
}

// Halves 4:2:2 chroma vertically into 4:2:0: each output row averages two neighbouring input rows.
void chroma_420_kernel(kestrel_block_t* HWY_RESTRICT b) {
#if ZAV_HWY_VECTOR
  const du16 d;
  for (int slot : {4, 8}) {
    hn::Vec128<uint16_t> out[8];
    for (int r = 0; r < 8; ++r) {
      // Output row r averages input rows 2r and 2r + 1. r < 4 reads the top block, r >= 4 the
      // bottom one, and src + 8 is the row below. For r = 5 the source is slot + 1 at offset 16:
      // its rows 2 and 3, which are picture chroma rows 10 and 11.
      const uint16_t* src = reinterpret_cast<const uint16_t*>(b[slot + (r >> 2)]) + 16 * (r & 3);
      // AverageRound rounds halves up: 100 and 103 give 102.
      out[r] = hn::AverageRound(hn::LoadU(d, src), hn::LoadU(d, src + 8));
    }
    // The results go to slots 4 and 8; slots 5 and 9 are not written.
    for (int r = 0; r < 8; ++r) store_row(out[r], &b[slot][8 * r]);
  }
#else
  kestrel_chroma_422_to_420_portable(b);
#endif
}

}  // namespace Processing::ZAV::Codecs::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Processing::ZAV::Codecs {

// Each HWY_EXPORT builds the per-target table that HWY_DYNAMIC_DISPATCH picks from at run time.
HWY_EXPORT(fetch_422_kernel);
HWY_EXPORT(fetch_plane_kernel);
HWY_EXPORT(nv12_chroma_kernel);
HWY_EXPORT(chroma_420_kernel);

using namespace fetch_detail;

namespace {

// These codes repeat those in the per-target namespace and must keep the same values, because
// fetch_422 passes them through to fetch_422_kernel.
enum : int { packed_uyvy, packed_yuy2, planar_p216 };

void fetch_422(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x, int32_t y, int rows,
               int layout) {
  HWY_DYNAMIC_DISPATCH(fetch_422_kernel)(b, p, x, y, rows, layout);
}

// Scalar fetch bounded by both the rows and the columns left, with UYVY's edge-repeat padding.
void uyvy_right_edge(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x, int32_t y) {
  fetch_422_scalar<row_uyvy>(b, p, x, y, rows_left(p, y), columns_left(p, x));
}

void nv12_fetch(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x, int32_t y, bool joined,
                bool vector, int rows, int columns) {
  // The vector path needs all 16 columns; rows may be fewer.
  if (vector && columns == 16) {
    // With columns = 16, kestrel_fetch_plane8 dispatches to the vector plane kernel.
    kestrel_fetch_plane8(b, 0, p.plane[0], p.stride[0], x, y, rows, 16);
    HWY_DYNAMIC_DISPATCH(nv12_chroma_kernel)
    (b, nv12_chroma_plane(p, joined), nv12_chroma_stride(p, joined), x, y, rows);
  } else {
    plane_scalar(b, 0, p.plane[0], p.stride[0], x, y, rows, columns, false);
    nv12_chroma_scalar(b, p, joined, x, y, rows, columns);
  }
}

}  // namespace

void kestrel_fetch_plane8(kestrel_block_t* b, int first, const void* plane, int32_t stride,
                          int32_t x, int32_t y, int32_t rows, int32_t columns) {
  // The vector kernel always reads 16 samples per row, so narrower widths take the scalar path,
  // which pads with mid_level.
  if (columns >= 16)
    HWY_DYNAMIC_DISPATCH(fetch_plane_kernel)(b, first, plane, stride, x, y, rows, false);
  else
    plane_scalar(b, first, plane, stride, x, y, rows, columns, false);
}
void kestrel_fetch_plane8_portable(kestrel_block_t* b, int first, const void* plane,
                                   int32_t stride, int32_t x, int32_t y, int32_t rows,
                                   int32_t columns) {
  plane_scalar(b, first, plane, stride, x, y, rows, columns, false);
}
void kestrel_fetch_plane16(kestrel_block_t* b, int first, const void* plane, int32_t stride,
                           int32_t x, int32_t y, int32_t rows, int32_t columns) {
  if (columns >= 16)
    HWY_DYNAMIC_DISPATCH(fetch_plane_kernel)(b, first, plane, stride, x, y, rows, true);
  else
    plane_scalar(b, first, plane, stride, x, y, rows, columns, true);
}
void kestrel_fetch_plane16_portable(kestrel_block_t* b, int first, const void* plane,
                                    int32_t stride, int32_t x, int32_t y, int32_t rows,
                                    int32_t columns) {
  plane_scalar(b, first, plane, stride, x, y, rows, columns, true);
}

// UYVY, YUY2 and P216: vector full and bottom-row members, scalar twins, scalar right edges.
#define KESTREL_PACKED_MEMBERS(name, code, row_type)                                              \
  void kestrel_fetch_##name(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,            \
                            int32_t y) {                                                          \
    fetch_422(b, p, x, y, 16, code);                                                              \
  }                                                                                               \
  void kestrel_fetch_##name##_rows(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,     \
                                   int32_t y) {                                                   \
    fetch_422(b, p, x, y, rows_left(p, y), code);                                                 \
  }                                                                                               \
  void kestrel_fetch_##name##_portable(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x, \
                                       int32_t y) {                                               \
    fetch_422_scalar<row_type>(b, p, x, y, 16, 16);                                               \
  }                                                                                               \
  void kestrel_fetch_##name##_rows_portable(kestrel_block_t* b, const kestrel_picture_t& p,       \
                                            int32_t x, int32_t y) {                               \
    fetch_422_scalar<row_type>(b, p, x, y, rows_left(p, y), 16);                                  \
  }                                                                                               \
  void kestrel_fetch_##name##_width(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,    \
                                    int32_t y) {                                                  \
    fetch_422_scalar<row_type>(b, p, x, y, rows_left(p, y), columns_left(p, x));                  \
  }

// Each layout gets five members: full 16-row and bottom-row fetches through the dispatched kernel,
// their scalar twins, and a scalar _width member bounded by both rows and columns. The _width
// member repeats the edge for UYVY and pads with mid_level for YUY2 and P216.
KESTREL_PACKED_MEMBERS(uyvy, packed_uyvy, row_uyvy)
KESTREL_PACKED_MEMBERS(yuy2, packed_yuy2, row_yuy2)
KESTREL_PACKED_MEMBERS(p216, planar_p216, row_p216)
#undef KESTREL_PACKED_MEMBERS

// Planar 4:2:2: one scalar member serves both kernel sets.
void kestrel_fetch_i422(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x, int32_t y) {
  // Planar 4:2:2 has no vector kernel; every member uses the scalar row reader.
  fetch_422_scalar<row_i422>(b, p, x, y, 16, 16);
}
void kestrel_fetch_i422_rows(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,
                             int32_t y) {
  fetch_422_scalar<row_i422>(b, p, x, y, rows_left(p, y), 16);
}
void kestrel_fetch_i422_width(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,
                              int32_t y) {
  fetch_422_scalar<row_i422>(b, p, x, y, rows_left(p, y), columns_left(p, x));
}

#define KESTREL_NV12_MEMBERS(name, joined)                                                        \
  void kestrel_fetch_##name(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,            \
                            int32_t y) {                                                          \
    nv12_fetch(b, p, x, y, joined, true, 16, 16);                                                 \
  }                                                                                               \
  void kestrel_fetch_##name##_rows(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,     \
                                   int32_t y) {                                                   \
    nv12_fetch(b, p, x, y, joined, true, rows_left(p, y), 16);                                    \
  }                                                                                               \
  void kestrel_fetch_##name##_portable(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x, \
                                       int32_t y) {                                               \
    nv12_fetch(b, p, x, y, joined, false, 16, 16);                                                \
  }                                                                                               \
  void kestrel_fetch_##name##_rows_portable(kestrel_block_t* b, const kestrel_picture_t& p,       \
                                            int32_t x, int32_t y) {                               \
    nv12_fetch(b, p, x, y, joined, false, rows_left(p, y), 16);                                   \
  }                                                                                               \
  void kestrel_fetch_##name##_width(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,    \
                                    int32_t y) {                                                  \
    nv12_fetch(b, p, x, y, joined, false, rows_left(p, y), columns_left(p, x));                   \
  }

// Both NV12 forms share the members; the _portable members force the scalar path through vector =
// false.
KESTREL_NV12_MEMBERS(nv12, false)
KESTREL_NV12_MEMBERS(nv12_joined, true)
#undef KESTREL_NV12_MEMBERS

// Colour plus alpha: the colour member, then the alpha plane into slots 12..15.
void kestrel_fetch_uyvy_alpha(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,
                              int32_t y) {
  // UYVY alpha comes from the 8-bit plane[1] and is laid out like luma in slots 12 and 13 (top)
  // and 14 and 15 (bottom).
  kestrel_fetch_uyvy(b, p, x, y);
  kestrel_fetch_plane8(b, 12, p.plane[1], p.stride[1], x, y, 16, 16);
}
void kestrel_fetch_uyvy_alpha_rows(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,
                                   int32_t y) {
  kestrel_fetch_uyvy_rows(b, p, x, y);
  kestrel_fetch_plane8(b, 12, p.plane[1], p.stride[1], x, y, rows_left(p, y), 16);
}
void kestrel_fetch_uyvy_alpha_portable(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,
                                       int32_t y) {
  kestrel_fetch_uyvy_portable(b, p, x, y);
  plane_scalar(b, 12, p.plane[1], p.stride[1], x, y, 16, 16, false);
}
void kestrel_fetch_uyvy_alpha_rows_portable(kestrel_block_t* b, const kestrel_picture_t& p,
                                            int32_t x, int32_t y) {
  kestrel_fetch_uyvy_rows_portable(b, p, x, y);
  plane_scalar(b, 12, p.plane[1], p.stride[1], x, y, rows_left(p, y), 16, false);
}
void kestrel_fetch_uyvy_alpha_width(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,
                                    int32_t y) {
  // The colour repeats its edge pairs, while the alpha beyond the width is padded with mid_level.
  uyvy_right_edge(b, p, x, y);
  plane_scalar(b, 12, p.plane[1], p.stride[1], x, y, rows_left(p, y), columns_left(p, x), false);
}

void kestrel_fetch_p216_alpha(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,
                              int32_t y) {
  kestrel_fetch_p216(b, p, x, y);
  // P216 keeps chroma in plane[1], so its 16-bit alpha comes from plane[2].
  kestrel_fetch_plane16(b, 12, p.plane[2], p.stride[2], x, y, 16, 16);
}
void kestrel_fetch_p216_alpha_rows(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,
                                   int32_t y) {
  kestrel_fetch_p216_rows(b, p, x, y);
  kestrel_fetch_plane16(b, 12, p.plane[2], p.stride[2], x, y, rows_left(p, y), 16);
}
void kestrel_fetch_p216_alpha_portable(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,
                                       int32_t y) {
  kestrel_fetch_p216_portable(b, p, x, y);
  plane_scalar(b, 12, p.plane[2], p.stride[2], x, y, 16, 16, true);
}
void kestrel_fetch_p216_alpha_rows_portable(kestrel_block_t* b, const kestrel_picture_t& p,
                                            int32_t x, int32_t y) {
  kestrel_fetch_p216_rows_portable(b, p, x, y);
  plane_scalar(b, 12, p.plane[2], p.stride[2], x, y, rows_left(p, y), 16, true);
}
void kestrel_fetch_p216_alpha_width(kestrel_block_t* b, const kestrel_picture_t& p, int32_t x,
                                    int32_t y) {
  kestrel_fetch_p216_width(b, p, x, y);
  plane_scalar(b, 12, p.plane[2], p.stride[2], x, y, rows_left(p, y), columns_left(p, x), true);
}

void kestrel_chroma_422_to_420(kestrel_block_t* b) {
  HWY_DYNAMIC_DISPATCH(chroma_420_kernel)(b);
}

// The same row pairing as chroma_420_kernel. Reading the samples as unsigned 16-bit mirrors
// AverageRound on unsigned lanes, so both give the same result for any 16-bit input.
void kestrel_chroma_422_to_420_portable(kestrel_block_t* b) {
  for (int slot : {4, 8}) {
    // The eight output rows are gathered here and copied over the top block only once all are
    // computed.
    int16_t out[64];
    for (int r = 0; r < 8; ++r) {
      const int16_t* src = b[slot + (r >> 2)] + 16 * (r & 3);
      for (int i = 0; i < 8; ++i) {
        const uint32_t a = static_cast<uint16_t>(src[i]), c = static_cast<uint16_t>(src[8 + i]);
        out[8 * r + i] = static_cast<int16_t>(static_cast<uint16_t>((a + c + 1) >> 1));
      }
    }
    std::memcpy(b[slot], out, sizeof(out));
  }
}

namespace {

// The width member has no portable twin; it is scalar already.
struct fetch_members {
  kestrel_fetch_fn full, rows, width, full_portable, rows_portable;
};

// The members of (layout, type), or null.
const fetch_members* members_of(int32_t layout, int32_t type) {
#define KESTREL_MEMBERS(name)                                                                 \
  fetch_members {                                                                             \
    kestrel_fetch_##name, kestrel_fetch_##name##_rows, kestrel_fetch_##name##_width,          \
        kestrel_fetch_##name##_portable, kestrel_fetch_##name##_rows_portable                 \
  }
  static const fetch_members uyvy = KESTREL_MEMBERS(uyvy), yuy2 = KESTREL_MEMBERS(yuy2),
                             p216 = KESTREL_MEMBERS(p216), nv12 = KESTREL_MEMBERS(nv12),
                             nv12_joined = KESTREL_MEMBERS(nv12_joined),
                             uyvy_alpha = KESTREL_MEMBERS(uyvy_alpha),
                             p216_alpha = KESTREL_MEMBERS(p216_alpha);
#undef KESTREL_MEMBERS
  // Planar 4:2:2 is scalar only, so its portable slots repeat the full and rows members.
  static const fetch_members i422 = {kestrel_fetch_i422, kestrel_fetch_i422_rows,
                                     kestrel_fetch_i422_width, kestrel_fetch_i422,
                                     kestrel_fetch_i422_rows};
  // Types 0 and 2 get colour-only members. Type 0 takes NV12 but not I422, and type 2 the reverse.
  // The UYVY-with-alpha layout yields the plain UYVY members here, so its alpha plane is not read.
  if (type == 0 || type == 2) {
    switch (layout) {
      case kestrel_layout_uyvy:
      case kestrel_layout_uyvy_alpha:
        return &uyvy;
      case kestrel_layout_yuy2:
        return &yuy2;
      case kestrel_layout_p216:
        return &p216;
      case kestrel_layout_nv12:
        return type == 0 ? &nv12 : nullptr;
      case kestrel_layout_nv12_joined:
        return type == 0 ? &nv12_joined : nullptr;
      case kestrel_layout_i422:
        return type == 2 ? &i422 : nullptr;
      default:
        return nullptr;
    }
  }
  // Type 7 adds the alpha plane, and only for the UYVY-with-alpha and P216 layouts; every other
  // layout gets null.
  if (type == 7) {
    if (layout == kestrel_layout_uyvy_alpha) return &uyvy_alpha;
    if (layout == kestrel_layout_p216) return &p216_alpha;
  }
  return nullptr;
}

// Bit 3 (value 8) of flags selects the dispatched vector members over the scalar twins.
constexpr bool vector_set(int32_t flags) { return (flags & 8) != 0; }

}  // namespace

kestrel_fetch_fn kestrel_select_fetch(int32_t layout, int32_t type, int32_t flags) {
  const fetch_members* m = members_of(layout, type);
  return m ? (vector_set(flags) ? m->full : m->full_portable) : nullptr;
}

kestrel_fetch_fn kestrel_select_fetch_rows(int32_t layout, int32_t type, int32_t flags) {
  const fetch_members* m = members_of(layout, type);
  return m ? (vector_set(flags) ? m->rows : m->rows_portable) : nullptr;
}

// flags is ignored: every width member is scalar.
kestrel_fetch_fn kestrel_select_fetch_width(int32_t layout, int32_t type, int32_t) {
  const fetch_members* m = members_of(layout, type);
  return m ? m->width : nullptr;
}

// Only type 0 and the 4:2:2 layouts get a converter. NV12 layouts get null, since their fetch
// already writes 4:2:0 chroma into slots 4 and 8.
kestrel_chroma_fn kestrel_select_chroma_420(int32_t layout, int32_t type, int32_t flags) {
  if (type != 0) return nullptr;
  switch (layout) {
    case kestrel_layout_uyvy:
    case kestrel_layout_yuy2:
    case kestrel_layout_p216:
    case kestrel_layout_uyvy_alpha:
      return vector_set(flags) ? kestrel_chroma_422_to_420 : kestrel_chroma_422_to_420_portable;
    default:
      return nullptr;
  }
}

}  // namespace Processing::ZAV::Codecs
#endif  // HWY_ONCE
