#include "codec/kestrel/kestrel_idct.h"

#include <array>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "codec/kestrel/kestrel_idct.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "codec/kestrel/kestrel_block_vectors-inl.h"
#include "codec/kestrel/kestrel_tables.h"
#include "core/simd.h"

#ifndef ZAV_KESTREL_IDCT_CONSTANTS
#define ZAV_KESTREL_IDCT_CONSTANTS
namespace Processing::ZAV::Codecs::idct_detail {

// Row-pass coefficient tables (k1..k7) and the table each row uses.
constexpr int32_t row_tables[4][7] = {
    {16384, 21407, 8867, 22725, 19266, 12873, 4520},   // rows 0 and 4
    {22725, 29692, 12299, 31521, 26722, 17855, 6270},  // rows 1 and 7
    {21407, 27969, 11585, 29692, 25172, 16819, 5906},  // rows 2 and 6
    {19266, 25172, 10426, 26722, 22654, 15137, 5315},  // rows 3 and 5
};
constexpr int row_table_of[8] = {0, 1, 2, 3, 0, 3, 2, 1};
// Row rounding constants; the 16-bit kernel's are the 8-bit kernel's divided by 8, since its
// column pass shifts by 3 instead of 6.
constexpr int32_t row_round8[8] = {65536, 3597, 2260, 1203, 0, 120, 512, 512};
constexpr int32_t row_round16[8] = {8192, 449, 282, 150, 0, 15, 64, 64};
// The row constants as factor pairs for the multiply-adds, lanes (row, first), (row, second) for
// the four rows of each half: [0] (x0, x4) for E0/E3: k1, k1; [1] for E1/E2: k1, -k1;
// [2] (x2, x6) for E0/E3: k2, k3; [3] for E1/E2: k3, -k2; [4..7] (x1, x3) for O0..O3;
// [8..11] (x5, x7) for O0..O3.
struct row_pair_table {
  alignas(16) int16_t f[2][12][8];
};
constexpr row_pair_table make_row_pairs() {
  // Factor indices into k1..k7 (1-based, negative for minus) of each pair.
  constexpr int8_t index[12][2] = {{1, 1},  {1, -1}, {2, 3},   {3, -2},  {4, 5},  {5, -7},
                                   {6, -4}, {7, -6}, {6, 7},   {-4, -6}, {7, 5},  {5, -4}};
  row_pair_table t{};
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 12; ++i)
      for (int lane = 0; lane < 8; ++lane) {
        const int32_t* k = row_tables[row_table_of[4 * h + lane / 2]];
        const int idx = index[i][lane % 2];
        t.f[h][i][lane] = static_cast<int16_t>(idx > 0 ? k[idx - 1] : -k[-idx - 1]);
      }
  return t;
}
inline constexpr row_pair_table row_pair_constants = make_row_pairs();
// Column-pass constants (Q15): tan(pi/16), tan(3pi/16) - 1, tan(pi/8), cos(pi/4).
constexpr int16_t tan1 = 6518, tan3m1 = -10873, tan2 = 13573, cos4 = 11585;

}  // namespace Processing::ZAV::Codecs::idct_detail
#endif

HWY_BEFORE_NAMESPACE();
namespace Processing::ZAV::Codecs::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
// floor(x * k / 32768) for 16-bit lanes; the column constants keep it within 16 bits.
template <class D>
HWY_INLINE hn::VFromD<D> mul_q15(D d, hn::VFromD<D> x, hn::VFromD<D> k) {
  const hn::RebindToUnsigned<D> du;
  const auto hi = hn::MulHigh(x, k);
  const auto lo = hn::Mul(x, k);
  return hn::Or(hn::ShiftLeft<1>(hi), hn::BitCast(d, hn::ShiftRight<15>(hn::BitCast(du, lo))));
}

// Transforms the blocks that D holds side by side (one per 128 bits). x[i] holds position i of
// every row of each block, dequantised (lane k of a block: row k); lane 0 of each block of
// `dc` is its DC as decoded; bit 8b + k of mask_bits is bit k of block b's row mask.
template <bool Eight, class D>
HWY_INLINE void idct_columns(D d16, hn::VFromD<D> (&x)[8], hn::VFromD<D> dc, uint64_t mask_bits,
                             int16_t* const* blocks) {
  using namespace idct_detail;
  using V16 = hn::VFromD<D>;
  const hn::Repartition<int32_t, D> d32;
  using V32 = hn::VFromD<decltype(d32)>;
  constexpr size_t n = kestrel_blocks_per_vector<D>();
  const auto& row_pairs = row_pair_constants.f;

  // Row pass, four rows at a time: the inputs are paired, (x0, x4), (x2, x6), (x1, x3) and
  // (x5, x7) of each row, and each sum of two products is one widening multiply-add with the
  // row's constants in its lanes. Products and sums wrap at 32 bits, as in the scalar twin.
  const int32_t* round = Eight ? row_round8 : row_round16;
  V32 sums[2][8];
  for (int h = 0; h < 2; ++h) {
    const auto pair = [&](int a, int b) {
      return h == 0 ? hn::InterleaveLower(d16, x[a], x[b]) : hn::InterleaveUpper(d16, x[a], x[b]);
    };
    const V16 x04 = pair(0, 4), x26 = pair(2, 6), x13 = pair(1, 3), x57 = pair(5, 7);
    const auto& k = row_pairs[h];
    const auto madd = [&](V16 v, const int16_t* factors) {
      V32 unused = hn::Zero(d32);
      const V32 sum = hn::ReorderWidenMulAccumulate(d32, v, hn::LoadDup128(d16, factors),
                                                    hn::Zero(d32), unused);
      return hn::RearrangeToOddPlusEven(sum, unused);
    };
    const V32 r = hn::LoadDup128(d32, round + 4 * h);
    const V32 a_sum = hn::Add(r, madd(x04, k[0])), a_diff = hn::Add(r, madd(x04, k[1]));
    const V32 b0 = madd(x26, k[2]), b1 = madd(x26, k[3]);
    const V32 e[4] = {hn::Add(a_sum, b0), hn::Add(a_diff, b1), hn::Sub(a_diff, b1),
                      hn::Sub(a_sum, b0)};
    for (int j = 0; j < 4; ++j) {
      const V32 o = hn::Add(madd(x13, k[4 + j]), madd(x57, k[8 + j]));
      sums[h][j] = hn::ShiftRight<11>(hn::Add(e[j], o));
      sums[h][7 - j] = hn::ShiftRight<11>(hn::Sub(e[j], o));
    }
  }

  // Rows whose mask bit is clear take the shortcut: row 0 the scaled DC, rows 1 and 2 the
  // rounding remainder of the 8-bit kernel, the others 0. Each block has its own mask and DC.
  // Both are built in registers: a vector loaded from narrow stores just made would wait for
  // them (no store forwarding).
  uint8_t mask_bytes[8];
  std::memcpy(mask_bytes, &mask_bits, sizeof mask_bytes);
  const auto has_row = hn::LoadMaskBits(d16, mask_bytes);
  HWY_ALIGN static constexpr int16_t remainders[8] = {Eight ? 32 : 4, Eight ? 1 : 0,
                                                      Eight ? 1 : 0,  0, 0, 0, 0, 0};
  HWY_ALIGN static constexpr int16_t first_lane[8] = {-1, 0, 0, 0, 0, 0, 0, 0};
  // Lane 0 of each block: DC x 8 + 32 (+ 4 at 16 bits), wrapping; lanes 1 and 2 the remainders.
  const V16 flat = hn::Add(hn::And(hn::ShiftLeft<3>(dc), hn::LoadDup128(d16, first_lane)),
                           hn::LoadDup128(d16, remainders));
  V16 r[8];
  for (int j = 0; j < 8; ++j) {
    // Per 128-bit block: rows 0-3 from the first half, rows 4-7 from the second, saturated.
    r[j] = hn::IfThenElse(has_row, kestrel_pack_halves(d16, sums[0][j], sums[1][j]), flat);
  }

  // Column pass on all eight columns at once: r[k] is row k.
  kestrel_transpose8x8(d16, r);
  const V16 c_tan1 = hn::Set(d16, tan1), c_tan3 = hn::Set(d16, tan3m1);
  const V16 c_tan2 = hn::Set(d16, tan2), c_cos4 = hn::Set(d16, cos4);
  const V16 t = hn::Add(r[0], r[4]), a = hn::Sub(r[0], r[4]);
  const V16 m = hn::Add(r[3], hn::Add(r[5], mul_q15(d16, r[5], c_tan3)));
  const V16 p = hn::Add(r[1], mul_q15(d16, r[7], c_tan1));
  const V16 v = hn::Add(r[2], mul_q15(d16, r[6], c_tan2));
  const V16 A = hn::Sub(mul_q15(d16, r[2], c_tan2), r[6]);
  const V16 Q = hn::Sub(hn::Add(r[3], mul_q15(d16, r[3], c_tan3)), r[5]);
  const V16 E = hn::Sub(mul_q15(d16, r[1], c_tan1), r[7]);
  const V16 G = mul_q15(d16, hn::Add(hn::Sub(p, m), hn::Add(Q, E)), c_cos4);
  const V16 H = mul_q15(d16, hn::Sub(hn::Sub(p, m), hn::Add(Q, E)), c_cos4);
  const V16 G2 = hn::Add(G, G), H2 = hn::Add(H, H);
  V16 s[8];
  s[0] = hn::Add(hn::Add(t, v), hn::Add(p, m));
  s[7] = hn::Sub(hn::Add(t, v), hn::Add(p, m));
  s[1] = hn::Add(hn::Add(a, A), G2);
  s[6] = hn::Sub(hn::Add(a, A), G2);
  s[2] = hn::Add(hn::Sub(a, A), H2);
  s[5] = hn::Sub(hn::Sub(a, A), H2);
  s[3] = hn::Add(hn::Sub(t, v), hn::Sub(E, Q));
  s[4] = hn::Sub(hn::Sub(t, v), hn::Sub(E, Q));

  if constexpr (Eight) {
    // Rows 2k and 2k + 1 of each block as 16 bytes at byte 32k of the block.
    const hn::Rebind<uint8_t, D> d8;
    for (int k = 0; k < 4; ++k) {
      const auto lo = hn::DemoteTo(d8, hn::ShiftRight<6>(s[2 * k]));
      const auto hi = hn::DemoteTo(d8, hn::ShiftRight<6>(s[2 * k + 1]));
      if constexpr (n == 1) {
        const hn::Full128<uint8_t> d8full;
        kestrel_store_blocks(d8full, hn::Combine(d8full, hi, lo), blocks, 32 * size_t(k));
      } else {
        // lo holds row 2k of every block, 8 bytes each, hi row 2k + 1: pair them per block.
        const hn::Repartition<uint64_t, decltype(d8)> d64;
        const auto even = hn::InterleaveLower(d64, hn::BitCast(d64, lo), hn::BitCast(d64, hi));
        const auto odd = hn::InterleaveUpper(d64, hn::BitCast(d64, lo), hn::BitCast(d64, hi));
        // Within each 128 bits, `even` carries block 2i and `odd` block 2i + 1.
        int16_t* const even_blocks[2] = {blocks[0], n == 4 ? blocks[2] : nullptr};
        int16_t* const odd_blocks[2] = {blocks[1], n == 4 ? blocks[3] : nullptr};
        kestrel_store_blocks(d64, even, even_blocks, 32 * size_t(k));
        kestrel_store_blocks(d64, odd, odd_blocks, 32 * size_t(k));
      }
    }
  } else {
    const V16 zero = hn::Zero(d16), top = hn::Set(d16, 2047);
    for (int k = 0; k < 8; ++k) {
      kestrel_store_row(d16, hn::Min(hn::Max(hn::ShiftRight<3>(s[k]), zero), top), blocks, k);
    }
  }
}

// The blocks of one vector from memory, in raster order with their row masks.
template <bool Eight, class D>
HWY_INLINE void idct_vector(D d16, int16_t* const* blocks, const uint16_t* row_masks,
                            const int16_t* table) {
  // Dequantise; then transpose so that lane k is row k and vector i is position i of the rows.
  // Row 0 as loaded also gives each block's DC.
  hn::VFromD<D> x[8];
  const auto row0 = kestrel_load_row(d16, blocks, 0);
  x[0] = hn::ShiftRight<4>(hn::Mul(row0, hn::LoadDup128(d16, table)));
  for (int k = 1; k < 8; ++k) {
    x[k] = hn::ShiftRight<4>(
        hn::Mul(kestrel_load_row(d16, blocks, k), hn::LoadDup128(d16, table + 8 * k)));
  }
  kestrel_transpose8x8(d16, x);
  uint64_t mask_bits = 0;
  for (size_t b = 0; b < kestrel_blocks_per_vector<D>(); ++b) {
    mask_bits |= uint64_t{static_cast<uint8_t>(row_masks[b])} << (8 * b);
  }
  idct_columns<Eight>(d16, x, row0, mask_bits, blocks);
}
#endif

// Rows of a block that hold a nonzero coefficient, from one bit per coefficient in raster order:
// byte r of `nonzero` is row r. Each row's bits fold into its lowest, and a multiply gathers
// bit 8r into bit 56 + r (the partial products never meet).
inline uint16_t rows_of(uint64_t nonzero) {
  uint64_t t = nonzero | nonzero >> 4;
  t |= t >> 2;
  t |= t >> 1;
  return static_cast<uint16_t>(((t & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
}

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
// Scan order to raster order by two 32-lane permutes over both halves of a block: lane i of the
// result takes scan position zigzag_position[i] (bit 5 picks the half).
struct scan_permutes {
  __m512i low, high;
  scan_permutes() {
    HWY_ALIGN static constexpr auto positions = [] {
      std::array<int16_t, 64> p{};
      for (int i = 0; i < 64; ++i) p[i] = static_cast<int16_t>(kestrel_zigzag_position[i]);
      return p;
    }();
    low = _mm512_load_si512(positions.data());
    high = _mm512_load_si512(positions.data() + 32);
  }
  // Rows 0-3 and 4-7 of the block in raster order, and the rows that hold coefficients.
  HWY_INLINE uint16_t load(const int16_t* block, __m512i& rows03, __m512i& rows47) const {
    const __m512i lo = _mm512_loadu_si512(block);
    const __m512i hi = _mm512_loadu_si512(block + 32);
    rows03 = _mm512_permutex2var_epi16(lo, low, hi);
    rows47 = _mm512_permutex2var_epi16(lo, high, hi);
    return rows_of(uint64_t{_mm512_mask_test_epi16_mask(~__mmask32{1}, rows03, rows03)} |
                   uint64_t{_mm512_test_epi16_mask(rows47, rows47)} << 32);
  }
};

// Scan order to column order, the layout the row pass reads: lane 8c + r takes the scan
// position of row r, column c; and raster order to column order, for the dequantisation table.
struct column_permutes {
  __m512i low, high, raster_low, raster_high;
  column_permutes() {
    HWY_ALIGN static constexpr auto positions = [] {
      std::array<int16_t, 128> p{};
      for (int i = 0; i < 64; ++i) {
        p[i] = static_cast<int16_t>(kestrel_zigzag_position[8 * (i % 8) + i / 8]);
        p[64 + i] = static_cast<int16_t>(8 * (i % 8) + i / 8);
      }
      return p;
    }();
    low = _mm512_load_si512(positions.data());
    high = _mm512_load_si512(positions.data() + 32);
    raster_low = _mm512_load_si512(positions.data() + 64);
    raster_high = _mm512_load_si512(positions.data() + 96);
  }
};

// 128-bit quarter q of v in all four quarters.
HWY_INLINE hn::Vec512<int16_t> broadcast_quarter(__m512i v, int q) {
  switch (q) {
    case 0: return hn::Vec512<int16_t>{_mm512_shuffle_i64x2(v, v, 0x00)};
    case 1: return hn::Vec512<int16_t>{_mm512_shuffle_i64x2(v, v, 0x55)};
    case 2: return hn::Vec512<int16_t>{_mm512_shuffle_i64x2(v, v, 0xAA)};
    default: return hn::Vec512<int16_t>{_mm512_shuffle_i64x2(v, v, 0xFF)};
  }
}

// Four blocks in scan order straight from their permutes into the transform: each block's
// columns, regrouped by 128-bit quarters (one column of one block each) so that vector c holds
// column c of every block. weights[c] is column c of the dequantisation table in each block.
template <bool Eight>
HWY_INLINE void idct_scan_four(const column_permutes& scan, int16_t* const* blocks,
                               const uint16_t* zero_rows, const hn::Vec512<int16_t> (&weights)[8]) {
  const hn::ScalableTag<int16_t> d16;
  __m512i lo[4], hi[4];
  uint64_t mask_bits = 0;
  for (int b = 0; b < 4; ++b) {
    const __m512i a = _mm512_loadu_si512(blocks[b]);
    const __m512i c = _mm512_loadu_si512(blocks[b] + 32);
    lo[b] = _mm512_permutex2var_epi16(a, scan.low, c);
    hi[b] = _mm512_permutex2var_epi16(a, scan.high, c);
    // Bit 8c + r: row r of column c holds a coefficient (the DC aside); fold the columns.
    uint64_t t = uint64_t{_mm512_mask_test_epi16_mask(~__mmask32{1}, lo[b], lo[b])} |
                 uint64_t{_mm512_test_epi16_mask(hi[b], hi[b])} << 32;
    t |= t >> 32;
    t |= t >> 16;
    t |= t >> 8;
    mask_bits |= uint64_t{static_cast<uint8_t>(t | zero_rows[b])} << (8 * b);
  }
  using V16 = hn::VFromD<decltype(d16)>;
  V16 x[8];
  const auto regroup = [&](const __m512i (&in)[4], int first) {
    // Quarters (block, column): t0 = (0,0) (0,1) (1,0) (1,1), t1 = (0,2) (0,3) (1,2) (1,3), ...
    const __m512i t0 = _mm512_shuffle_i64x2(in[0], in[1], 0x44);
    const __m512i t1 = _mm512_shuffle_i64x2(in[0], in[1], 0xEE);
    const __m512i t2 = _mm512_shuffle_i64x2(in[2], in[3], 0x44);
    const __m512i t3 = _mm512_shuffle_i64x2(in[2], in[3], 0xEE);
    x[first] = V16{_mm512_shuffle_i64x2(t0, t2, 0x88)};
    x[first + 1] = V16{_mm512_shuffle_i64x2(t0, t2, 0xDD)};
    x[first + 2] = V16{_mm512_shuffle_i64x2(t1, t3, 0x88)};
    x[first + 3] = V16{_mm512_shuffle_i64x2(t1, t3, 0xDD)};
  };
  regroup(lo, 0);
  regroup(hi, 4);
  const V16 dc = x[0];  // lane 0 of each block
  for (int c = 0; c < 8; ++c) {
    x[c] = hn::ShiftRight<4>(hn::Mul(x[c], weights[c]));
  }
  idct_columns<Eight>(d16, x, dc, mask_bits, blocks);
}
#endif

void unzigzag_blocks_kernel(unsigned count, int16_t* const* blocks, uint16_t* row_masks) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  const scan_permutes scan;
  for (unsigned b = 0; b < count; ++b) {
    __m512i rows03, rows47;
    const uint16_t rows = scan.load(blocks[b], rows03, rows47);
    _mm512_storeu_si512(blocks[b], rows03);
    _mm512_storeu_si512(blocks[b] + 32, rows47);
    row_masks[b] = static_cast<uint16_t>(row_masks[b] | rows);
  }
#else
  for (unsigned b = 0; b < count; ++b) kestrel_unzigzag_scalar(blocks[b], row_masks + b);
#endif
}

template <bool Eight>
void idct_blocks(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                 const int16_t* table) {
#if ZAV_HWY_VECTOR
  const kestrel_wide_t wide;
  constexpr unsigned per_vector = kestrel_blocks_per_vector<kestrel_wide_t>();
  unsigned i = 0;
  for (; i + per_vector <= count; i += per_vector)
    idct_vector<Eight>(wide, blocks + i, row_masks + i, table);
  if constexpr (per_vector == 4) {
    // Two left over: half a vector costs no more per block here than a full one.
    if (i + 2 <= count) {
      idct_vector<Eight>(hn::Half<kestrel_wide_t>(), blocks + i, row_masks + i, table);
      i += 2;
    }
  }
  for (; i < count; ++i) idct_vector<Eight>(kestrel_block_t16(), blocks + i, row_masks + i, table);
#else
  for (unsigned i = 0; i < count; ++i) {
    (Eight ? kestrel_idct8_scalar : kestrel_idct16_scalar)(blocks[i], row_masks[i], table);
  }
#endif
}

// Blocks in scan order: groups of four go from their permutes straight into the transform;
// the others are put in raster order in place first.
template <bool Eight>
void idct_scan_blocks(unsigned count, int16_t* const* blocks, uint16_t* zero_rows,
                      const int16_t* table) {
  unsigned i = 0;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if (count >= 4) {
    const column_permutes scan;
    // The table in column order, column c in every 128-bit block of weights[c].
    const hn::ScalableTag<int16_t> d16;
    const __m512i lo = _mm512_loadu_si512(table), hi = _mm512_loadu_si512(table + 32);
    const __m512i by_column[2] = {_mm512_permutex2var_epi16(lo, scan.raster_low, hi),
                                  _mm512_permutex2var_epi16(lo, scan.raster_high, hi)};
    hn::VFromD<decltype(d16)> weights[8];
    for (int c = 0; c < 8; ++c) weights[c] = broadcast_quarter(by_column[c / 4], c % 4);
    for (; i + 4 <= count; i += 4) idct_scan_four<Eight>(scan, blocks + i, zero_rows + i, weights);
  }
#endif
  unzigzag_blocks_kernel(count - i, blocks + i, zero_rows + i);
  idct_blocks<Eight>(count - i, blocks + i, zero_rows + i, table);
}

void idct8_blocks_kernel(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                         const int16_t* table) {
  idct_blocks<true>(count, blocks, row_masks, table);
}

void idct8_scan_blocks_kernel(unsigned count, int16_t* const* blocks, uint16_t* zero_rows,
                              const int16_t* table) {
  idct_scan_blocks<true>(count, blocks, zero_rows, table);
}

void idct16_scan_blocks_kernel(unsigned count, int16_t* const* blocks, uint16_t* zero_rows,
                               const int16_t* table) {
  idct_scan_blocks<false>(count, blocks, zero_rows, table);
}

void idct16_blocks_kernel(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                          const int16_t* table) {
  idct_blocks<false>(count, blocks, row_masks, table);
}

}  // namespace Processing::ZAV::Codecs::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Processing::ZAV::Codecs {

HWY_EXPORT(idct8_blocks_kernel);
HWY_EXPORT(unzigzag_blocks_kernel);
HWY_EXPORT(idct8_scan_blocks_kernel);
HWY_EXPORT(idct16_scan_blocks_kernel);
HWY_EXPORT(idct16_blocks_kernel);

void kestrel_idct8_blocks(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                          const int16_t* table) {
  HWY_DYNAMIC_DISPATCH(idct8_blocks_kernel)(count, blocks, row_masks, table);
}

void kestrel_idct16_blocks(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                           const int16_t* table) {
  HWY_DYNAMIC_DISPATCH(idct16_blocks_kernel)(count, blocks, row_masks, table);
}

void kestrel_unzigzag_blocks(unsigned count, int16_t* const* blocks, uint16_t* row_masks) {
  HWY_DYNAMIC_DISPATCH(unzigzag_blocks_kernel)(count, blocks, row_masks);
}

void kestrel_idct8_scan_blocks(unsigned count, int16_t* const* blocks, uint16_t* zero_rows,
                               const int16_t* table) {
  HWY_DYNAMIC_DISPATCH(idct8_scan_blocks_kernel)(count, blocks, zero_rows, table);
}

void kestrel_idct16_scan_blocks(unsigned count, int16_t* const* blocks, uint16_t* zero_rows,
                                const int16_t* table) {
  HWY_DYNAMIC_DISPATCH(idct16_scan_blocks_kernel)(count, blocks, zero_rows, table);
}

void kestrel_idct8(int16_t* block, uint16_t row_mask, const int16_t* table) {
  kestrel_idct8_blocks(1, &block, &row_mask, table);
}

void kestrel_idct16(int16_t* block, uint16_t row_mask, const int16_t* table) {
  kestrel_idct16_blocks(1, &block, &row_mask, table);
}

namespace {

using namespace idct_detail;

int16_t saturate16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}
// Wrapping 16-bit arithmetic, as the transform is defined.
int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
int16_t mul(int16_t x, int16_t k) { return saturate16((int32_t{x} * k) >> 15); }

template <bool Eight>
void idct_scalar(int16_t* block, uint16_t row_mask, const int16_t* table) {
  int16_t r[8][8];
  for (int row = 0; row < 8; ++row) {
    if (!((row_mask >> row) & 1u)) {
      int16_t value = 0;
      if (row == 0) {
        value = wrap16(block[0] * 8 + (Eight ? 32 : 4));
      } else if (row <= 2) {
        value = Eight ? 1 : 0;
      }
      for (int i = 0; i < 8; ++i) r[row][i] = value;
      continue;
    }
    int32_t x[8];
    for (int i = 0; i < 8; ++i) {
      x[i] = wrap16(int32_t{block[8 * row + i]} * table[8 * row + i]) >> 4;
    }
    const int32_t* k = row_tables[row_table_of[row]];
    const uint32_t R = static_cast<uint32_t>((Eight ? row_round8 : row_round16)[row]);
    // Sums of products in wrapping 32-bit arithmetic.
    auto p = [](int32_t a, int32_t b) { return static_cast<uint32_t>(a * b); };
    const uint32_t e[4] = {
        R + p(k[0], x[0]) + p(k[1], x[2]) + p(k[0], x[4]) + p(k[2], x[6]),
        R + p(k[0], x[0]) + p(k[2], x[2]) - p(k[0], x[4]) - p(k[1], x[6]),
        R + p(k[0], x[0]) - p(k[2], x[2]) - p(k[0], x[4]) + p(k[1], x[6]),
        R + p(k[0], x[0]) - p(k[1], x[2]) + p(k[0], x[4]) - p(k[2], x[6])};
    const uint32_t o[4] = {
        p(k[3], x[1]) + p(k[4], x[3]) + p(k[5], x[5]) + p(k[6], x[7]),
        p(k[4], x[1]) - p(k[6], x[3]) - p(k[3], x[5]) - p(k[5], x[7]),
        p(k[5], x[1]) - p(k[3], x[3]) + p(k[6], x[5]) + p(k[4], x[7]),
        p(k[6], x[1]) - p(k[5], x[3]) + p(k[4], x[5]) - p(k[3], x[7])};
    for (int j = 0; j < 4; ++j) {
      r[row][j] = saturate16(static_cast<int32_t>(e[j] + o[j]) >> 11);
      r[row][7 - j] = saturate16(static_cast<int32_t>(e[j] - o[j]) >> 11);
    }
  }

  for (int c = 0; c < 8; ++c) {
    const int16_t r0 = r[0][c], r1 = r[1][c], r2 = r[2][c], r3 = r[3][c];
    const int16_t r4 = r[4][c], r5 = r[5][c], r6 = r[6][c], r7 = r[7][c];
    const int16_t t = wrap16(r0 + r4), a = wrap16(r0 - r4);
    const int16_t m = wrap16(r3 + wrap16(r5 + mul(r5, tan3m1)));
    const int16_t p = wrap16(r1 + mul(r7, tan1));
    const int16_t v = wrap16(r2 + mul(r6, tan2));
    const int16_t A = wrap16(mul(r2, tan2) - r6);
    const int16_t Q = wrap16(wrap16(r3 + mul(r3, tan3m1)) - r5);
    const int16_t E = wrap16(mul(r1, tan1) - r7);
    const int16_t pm = wrap16(p - m), qe = wrap16(Q + E);
    const int16_t G = mul(wrap16(pm + qe), cos4), H = mul(wrap16(pm - qe), cos4);
    const int16_t G2 = wrap16(G + G), H2 = wrap16(H + H);
    const int16_t tv = wrap16(t + v), pm2 = wrap16(p + m), aA = wrap16(a + A);
    const int16_t amA = wrap16(a - A), tmv = wrap16(t - v), EQ = wrap16(E - Q);
    const int16_t s[8] = {wrap16(tv + pm2),  wrap16(aA + G2),  wrap16(amA + H2),
                          wrap16(tmv + EQ),  wrap16(tmv - EQ), wrap16(amA - H2),
                          wrap16(aA - G2),   wrap16(tv - pm2)};
    for (int i = 0; i < 8; ++i) r[i][c] = s[i];  // column c is no longer read
  }

  if constexpr (Eight) {
    auto* bytes = reinterpret_cast<uint8_t*>(block);
    for (int row = 0; row < 8; ++row) {
      uint8_t* out = bytes + (row / 2) * 32 + (row % 2) * 8;
      for (int c = 0; c < 8; ++c) {
        const int v = r[row][c] >> 6;
        out[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  } else {
    for (int row = 0; row < 8; ++row) {
      for (int c = 0; c < 8; ++c) {
        const int v = r[row][c] >> 3;
        block[8 * row + c] = static_cast<int16_t>(v < 0 ? 0 : v > 2047 ? 2047 : v);
      }
    }
  }
}

}  // namespace

void kestrel_idct8_scalar(int16_t* block, uint16_t row_mask, const int16_t* table) {
  idct_scalar<true>(block, row_mask, table);
}

void kestrel_idct16_scalar(int16_t* block, uint16_t row_mask, const int16_t* table) {
  idct_scalar<false>(block, row_mask, table);
}

void kestrel_unzigzag_scalar(int16_t* block, uint16_t* row_mask) {
  int16_t scan[64];
  std::memcpy(scan, block, sizeof scan);
  unsigned rows = 0;
  for (int i = 0; i < 64; ++i) {
    block[i] = scan[kestrel_zigzag_position[i]];
    if (i != 0 && block[i] != 0) rows |= 1u << (i / 8);
  }
  *row_mask = static_cast<uint16_t>(*row_mask | rows);
}

void kestrel_dc_fill8(int16_t* block, unsigned dc) {
  auto* bytes = reinterpret_cast<uint8_t*>(block);
  const auto value = static_cast<uint8_t>(dc >> 3);
  for (int k = 0; k < 4; ++k) std::memset(bytes + 32 * k, value, 16);
}

void kestrel_dc_fill16(int16_t* block, unsigned dc) {
  for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>(dc);
}

}  // namespace Processing::ZAV::Codecs
#endif
