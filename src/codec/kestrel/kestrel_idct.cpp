#include "codec/kestrel/kestrel_idct.h"

#include <array>
#include <cstdint>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "codec/kestrel/kestrel_idct.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "codec/kestrel/kestrel_block_vectors-inl.h"
#include "codec/kestrel/kestrel_writers.h"
#include "core/simd.h"

#ifndef ZAV_KESTREL_IDCT_CONSTANTS
#define ZAV_KESTREL_IDCT_CONSTANTS
namespace Processing::ZAV::Codecs::idct_detail {

static_assert([] {
  bool seen[64] = {};
  for (unsigned i = 0; i < 64; ++i) seen[kestrel_coefficient_index(i / 8, i % 8)] = true;
  for (bool s : seen) {
    if (!s) return false;
  }
  return kestrel_coefficient_index(0, 0) == 0;
}(), "the coefficient order is a permutation that keeps the DC at index 0");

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
// [8..11] (x5, x7) for O0..O3. Each is repeated to the widest vector's 64 bytes, so that the
// multiply-adds read it from memory as it stands; likewise the rounding constants of each half.
struct row_pair_table {
  alignas(64) int16_t f[2][12][32];
  alignas(64) int32_t round[2][2][16];  // [16-bit depth][half]
};
constexpr row_pair_table make_row_pairs() {
  // Factor indices into k1..k7 (1-based, negative for minus) of each pair.
  constexpr int8_t index[12][2] = {{1, 1},  {1, -1}, {2, 3},   {3, -2},  {4, 5},  {5, -7},
                                   {6, -4}, {7, -6}, {6, 7},   {-4, -6}, {7, 5},  {5, -4}};
  row_pair_table t{};
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 12; ++i)
      for (int lane = 0; lane < 32; ++lane) {
        const int32_t* k = row_tables[row_table_of[4 * h + (lane % 8) / 2]];
        const int idx = index[i][lane % 2];
        t.f[h][i][lane] = static_cast<int16_t>(idx > 0 ? k[idx - 1] : -k[-idx - 1]);
      }
    for (int lane = 0; lane < 16; ++lane) {
      t.round[0][h][lane] = row_round8[4 * h + lane % 4];
      t.round[1][h][lane] = row_round16[4 * h + lane % 4];
    }
  }
  return t;
}
inline constexpr row_pair_table row_pair_constants = make_row_pairs();
// The lanes of a 512-bit vector holding lines k and k + 8 of a 4:2:2 macroblock: luma from slots
// 0, 2 (top left and right) then 1, 3; chroma from Cb 4 and Cr 6 sample by sample, then Cb 5 and
// Cr 7; and the column of each. `position` is each lane's block in a vector of four.
struct uyvy422_lanes {
  alignas(64) int16_t luma_slot[32];
  alignas(64) int16_t luma_column[32];
  alignas(64) int16_t chroma_slot[32];
  alignas(64) int16_t chroma_column[32];
  alignas(64) int16_t position[32];
};
constexpr uyvy422_lanes make_uyvy422_lanes() {
  uyvy422_lanes t{};
  for (int w = 0; w < 32; ++w) {
    const int half = w / 16;
    t.luma_slot[w] = static_cast<int16_t>(2 * (w % 16 / 8) + half);
    t.luma_column[w] = static_cast<int16_t>(w % 8);
    t.chroma_slot[w] = static_cast<int16_t>(4 + 2 * (w % 2) + half);
    t.chroma_column[w] = static_cast<int16_t>(w % 16 / 2);
    t.position[w] = static_cast<int16_t>(w / 8);
  }
  return t;
}
inline constexpr uyvy422_lanes uyvy422_lane_constants = make_uyvy422_lanes();

// Whether a block's DC lies beyond -2048..2047, where the vectors leave it to the scalar twin:
// only within it does the transform of a row without coefficients equal its shortcut.
inline bool dc_beyond(const int16_t* block) {
  return static_cast<uint16_t>(block[0] + 2048) >= 4096;
}
// Column-pass constants (Q15): tan(pi/16), tan(3pi/16) - 1, tan(pi/8), cos(pi/4).
constexpr int16_t tan1 = 6518, tan3m1 = -10873, tan2 = 13573, cos4 = 11585;
// The column pass multiplies by each constant doubled, taking the high half of the product.
static_assert(2 * tan1 <= INT16_MAX && 2 * tan3m1 >= INT16_MIN && 2 * tan2 <= INT16_MAX && 2 * cos4 <= INT16_MAX);

}  // namespace Processing::ZAV::Codecs::idct_detail
#endif

HWY_BEFORE_NAMESPACE();
namespace Processing::ZAV::Codecs::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
// floor(x * k / 32768) for 16-bit lanes, as the high half of x * 2k: every column constant
// doubled still fits in 16 bits, and so does the product x * 2k in 32 bits.
template <class V>
HWY_INLINE V mul_q15(V x, V k2) {
  return hn::MulHigh(x, k2);
}

// Row `at` of the dequantisation table for every block of the vector: from rows widened to the
// vector beforehand, or straight from the table, its 16 bytes loaded into each 128 bits (the
// 256-bit macroblock kernel: no copy to make for every macroblock).
template <class D>
HWY_INLINE hn::VFromD<D> weight_row(D d16, const int16_t (*weights)[32], int at) {
  return hn::Load(d16, weights[at]);
}
template <class D>
HWY_INLINE hn::VFromD<D> weight_row(D d16, const int16_t* table, int at) {
  return hn::LoadDup128(d16, table + 8 * at);
}

// Transforms the blocks that D holds side by side (one per 128 bits) up to the column pass's
// sums: s[k] is row k of each block, still to be shifted by 6 (8-bit) or 3 and clamped. Low: no
// block of the vector has its mask bit set for rows 4-7, so those rows (the last 32 cells) are
// neither loaded nor transformed, and the column pass knows them to be 0.
template <bool Eight, bool Low, class D, class W>
HWY_INLINE void idct_rows(D d16, int16_t* const* blocks, W weights, hn::VFromD<D> (&s)[8]) {
  using namespace idct_detail;
  using V16 = hn::VFromD<D>;
  const hn::Repartition<int32_t, D> d32;
  using V32 = hn::VFromD<decltype(d32)>;
  constexpr int halves = Low ? 1 : 2;
  const auto& row_pairs = row_pair_constants.f;

  // Dequantise. The coefficient order puts in vector 4h + q the pair of columns q of rows
  // 4h..4h+3, as the row pass combines them: (x0, x4), (x2, x6), (x1, x3) and (x5, x7) of each row
  // side by side.
  V16 pairs[2][4];
  for (int h = 0; h < halves; ++h) {
    for (int q = 0; q < 4; ++q) {
      const int at = 4 * h + q;
      pairs[h][q] = hn::ShiftRight<4>(
          hn::Mul(kestrel_load_row(d16, blocks, at), weight_row(d16, weights, at)));
    }
  }

  // Each sum of two products is one widening multiply-add with the row's constants in its
  // lanes. Products and sums wrap at 32 bits, as in the scalar twin.
  V32 sums[2][8];
  for (int h = 0; h < halves; ++h) {
    const V16 x04 = pairs[h][0], x26 = pairs[h][1], x13 = pairs[h][2], x57 = pairs[h][3];
    const auto& k = row_pairs[h];
    const auto madd = [&](V16 v, const int16_t* factors) {
      V32 unused = hn::Zero(d32);
      const V32 sum = hn::ReorderWidenMulAccumulate(d32, v, hn::Load(d16, factors),
                                                    hn::Zero(d32), unused);
      return hn::RearrangeToOddPlusEven(sum, unused);
    };
    const V32 r = hn::Load(d32, row_pair_constants.round[Eight ? 0 : 1][h]);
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

  // The rows whose mask bit is clear hold zeros and a DC within -2048..2047 (see idct_blocks):
  // transformed, they give exactly the scalar twin's shortcut rows.
  V16 r[8];
  for (int j = 0; j < 8; ++j) {
    // Per 128-bit block: rows 0-3 from the first half, rows 4-7 from the second, saturated.
    const V32 upper = Low ? hn::Zero(d32) : sums[1][j];
    r[j] = kestrel_pack_halves(d16, sums[0][j], upper);
  }

  // Column pass on all eight columns at once: r[k] becomes row k.
  const V16 c_tan1 = hn::Set(d16, 2 * tan1), c_tan3 = hn::Set(d16, 2 * tan3m1);
  const V16 c_tan2 = hn::Set(d16, 2 * tan2), c_cos4 = hn::Set(d16, 2 * cos4);
  V16 t, a, m, p, v, A, Q, E;
  if constexpr (Low) {
    // Rows 4-7 are 0 (lanes 4-7 of every r[j]): three interleave stages give rows 0-3.
    const hn::Repartition<int32_t, D> d32x;
    const hn::Repartition<int64_t, D> d64;
    decltype(hn::BitCast(d32x, r[0])) w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = hn::BitCast(d32x, hn::InterleaveLower(d16, r[2 * i], r[2 * i + 1]));
    }
    const auto rows01l = hn::BitCast(d64, hn::InterleaveLower(d32x, w[0], w[1]));
    const auto rows23l = hn::BitCast(d64, hn::InterleaveUpper(d32x, w[0], w[1]));
    const auto rows01h = hn::BitCast(d64, hn::InterleaveLower(d32x, w[2], w[3]));
    const auto rows23h = hn::BitCast(d64, hn::InterleaveUpper(d32x, w[2], w[3]));
    r[0] = hn::BitCast(d16, hn::InterleaveLower(d64, rows01l, rows01h));
    r[1] = hn::BitCast(d16, hn::InterleaveUpper(d64, rows01l, rows01h));
    r[2] = hn::BitCast(d16, hn::InterleaveLower(d64, rows23l, rows23h));
    r[3] = hn::BitCast(d16, hn::InterleaveUpper(d64, rows23l, rows23h));
    t = a = r[0];
    m = r[3];
    p = r[1];
    v = r[2];
    A = mul_q15(r[2], c_tan2);
    Q = hn::Add(r[3], mul_q15(r[3], c_tan3));
    E = mul_q15(r[1], c_tan1);
  } else {
    kestrel_transpose8x8(d16, r);
    t = hn::Add(r[0], r[4]);
    a = hn::Sub(r[0], r[4]);
    m = hn::Add(r[3], hn::Add(r[5], mul_q15(r[5], c_tan3)));
    p = hn::Add(r[1], mul_q15(r[7], c_tan1));
    v = hn::Add(r[2], mul_q15(r[6], c_tan2));
    A = hn::Sub(mul_q15(r[2], c_tan2), r[6]);
    Q = hn::Sub(hn::Add(r[3], mul_q15(r[3], c_tan3)), r[5]);
    E = hn::Sub(mul_q15(r[1], c_tan1), r[7]);
  }
  const V16 G = mul_q15(hn::Add(hn::Sub(p, m), hn::Add(Q, E)), c_cos4);
  const V16 H = mul_q15(hn::Sub(hn::Sub(p, m), hn::Add(Q, E)), c_cos4);
  const V16 G2 = hn::Add(G, G), H2 = hn::Add(H, H);
  s[0] = hn::Add(hn::Add(t, v), hn::Add(p, m));
  s[7] = hn::Sub(hn::Add(t, v), hn::Add(p, m));
  s[1] = hn::Add(hn::Add(a, A), G2);
  s[6] = hn::Sub(hn::Add(a, A), G2);
  s[2] = hn::Add(hn::Sub(a, A), H2);
  s[5] = hn::Sub(hn::Sub(a, A), H2);
  s[3] = hn::Add(hn::Sub(t, v), hn::Sub(E, Q));
  s[4] = hn::Sub(hn::Sub(t, v), hn::Sub(E, Q));
}

// Transforms the blocks of one vector and stores them in the output layout of the depth.
template <bool Eight, bool Low, class D>
HWY_INLINE void idct_vector(D d16, int16_t* const* blocks, const int16_t (*weights)[32]) {
  hn::VFromD<D> s[8];
  idct_rows<Eight, Low>(d16, blocks, weights, s);
  if constexpr (Eight) {
    // Rows 2k and 2k + 1 of each block, saturated to bytes, as 16 bytes at byte 32k of the block.
    const hn::Repartition<uint8_t, D> d8;
    for (int k = 0; k < 4; ++k) {
      const auto rows = kestrel_pack_u8_halves(hn::ShiftRight<6>(s[2 * k]),
                                               hn::ShiftRight<6>(s[2 * k + 1]));
      kestrel_store_blocks(d8, rows, blocks, 32 * size_t(k));
    }
  } else {
    const auto zero = hn::Zero(d16), top = hn::Set(d16, int16_t{2047});
    for (int k = 0; k < 8; ++k) {
      kestrel_store_row(d16, hn::Min(hn::Max(hn::ShiftRight<3>(s[k]), zero), top), blocks, k);
    }
  }
}

template <bool Eight, class D>
HWY_INLINE void idct_vector(D d16, int16_t* const* blocks, const int16_t (*weights)[32],
                            bool low) {
  if (low) {
    idct_vector<Eight, true>(d16, blocks, weights);
  } else {
    idct_vector<Eight, false>(d16, blocks, weights);
  }
}
#endif

// Rows 4-7 of a row mask.
constexpr uint16_t lower_rows = 0xF0;

#if ZAV_HWY_VECTOR
// The dequantisation table's rows, each repeated to the widest vector's width.
HWY_INLINE void widen_weights(const int16_t* table, int16_t (*weights)[32]) {
  const kestrel_wide_t wide;
  for (int k = 0; k < 8; ++k) hn::Store(hn::LoadDup128(wide, table + 8 * k), wide, weights[k]);
}
#endif

template <bool Eight>
void idct_blocks(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                 const int16_t* table) {
#if ZAV_HWY_VECTOR
  if (count == 0) return;
  const kestrel_wide_t wide;
  constexpr unsigned per_vector = kestrel_blocks_per_vector<kestrel_wide_t>();
  HWY_ALIGN int16_t weights[8][32];
  widen_weights(table, weights);
  // A macroblock's blocks at a time, those with coefficients in rows 4-7 first: the vectors
  // made only of the others take the shorter transform. A block whose DC is beyond -2048..2047
  // (never in a valid stream) takes the scalar twin: only within that range does the transform
  // of a row without coefficients equal its shortcut, on which the vectors rely.
  constexpr unsigned group = 16;
  int16_t* order[group];
  for (unsigned first = 0; first < count; first += group) {
    const unsigned n = count - first < group ? count - first : group;
    // One pass: the full blocks from the front, the others from the back.
    unsigned full = 0, at_low = n;
    for (unsigned b = 0; b < n; ++b) {
      int16_t* block = blocks[first + b];
      const uint16_t mask = row_masks[first + b];
      if (HWY_UNLIKELY(idct_detail::dc_beyond(block))) {
        (Eight ? kestrel_idct8_scalar : kestrel_idct16_scalar)(block, mask, table);
        continue;
      }
      const bool low = (mask & lower_rows) == 0;
      at_low -= low;
      order[low ? at_low : full] = block;
      full += !low;
    }
    if (at_low != full) {
      // Blocks taken by the scalar twin left a gap: the others close up behind the full ones.
      for (unsigned b = at_low; b < n; ++b) order[full + b - at_low] = order[b];
    }
    const unsigned left = n - (at_low - full);
    unsigned i = 0;
    for (; i + per_vector <= left; i += per_vector) {
      idct_vector<Eight>(wide, order + i, weights, i >= full);
    }
    if constexpr (per_vector == 4) {
      // Two left over: half a vector costs no more per block here than a full one.
      if (i + 2 <= left) {
        idct_vector<Eight>(hn::Half<kestrel_wide_t>(), order + i, weights, i >= full);
        i += 2;
      }
    }
    for (; i < left; ++i) {
      idct_vector<Eight>(kestrel_block_t16(), order + i, weights, i >= full);
    }
  }
#else
  for (unsigned i = 0; i < count; ++i) {
    (Eight ? kestrel_idct8_scalar : kestrel_idct16_scalar)(blocks[i], row_masks[i], table);
  }
#endif
}

void idct8_blocks_kernel(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                         const int16_t* table) {
  idct_blocks<true>(count, blocks, row_masks, table);
}

void idct16_blocks_kernel(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                          const int16_t* table) {
  idct_blocks<false>(count, blocks, row_masks, table);
}

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
enum vector_kind : int { full_vector, low_vector, flat_vector };

struct uyvy422_setup {
  int16_t* const* order;             // the blocks of the eight positions
  const int16_t (*weights)[32];
  const int16_t* flat;               // per position: the flat value
  const int16_t* position8;          // per slot: 8 x its position
  unsigned count;                    // positions 0 .. count - 1 are coded
  uint8_t* out;
  ptrdiff_t stride;
};

// Rows 0-7 of the blocks at positions 4v .. 4v + 3, as 16-bit samples.
template <int Kind>
HWY_INLINE void uyvy422_rows(const uyvy422_setup& m, unsigned v, __m512i (&rows)[8]) {
  const unsigned first = 4 * v;
  // Per lane, the flat value of its position.
  const __m512i flats = _mm512_permutexvar_epi16(
      _mm512_add_epi16(_mm512_load_si512(idct_detail::uyvy422_lane_constants.position),
                       _mm512_set1_epi16(static_cast<int16_t>(first))),
      _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(m.flat))));
  if constexpr (Kind == flat_vector) {
    for (auto& r : rows) r = flats;
  } else {
    const hn::Full512<int16_t> d16;
    hn::Vec512<int16_t> s[8];
    idct_rows<true, Kind == low_vector>(d16, m.order + first, m.weights, s);
    // Lanes of flat blocks: 8 per position from count on.
    const unsigned coded = m.count - first;
    const auto flat_lanes = static_cast<__mmask32>(coded >= 4 ? 0ull : ~0ull << (8 * coded));
    for (int k = 0; k < 8; ++k) {
      rows[k] = _mm512_mask_mov_epi16(_mm512_srai_epi16(s[k].raw, 6), flat_lanes, flats);
    }
  }
}

template <int First, int Second>
HWY_INLINE void uyvy422_body(const uyvy422_setup& m) {
  __m512i a[8], b[8];
  uyvy422_rows<First>(m, 0, a);
  uyvy422_rows<Second>(m, 1, b);
  // A lane's source is its slot's position plus its column.
  const auto& lanes = idct_detail::uyvy422_lane_constants;
  const __m512i positions =
      _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(m.position8)));
  const auto source = [&](const int16_t* slots, const int16_t* columns) {
    return _mm512_add_epi16(_mm512_permutexvar_epi16(_mm512_load_si512(slots), positions),
                            _mm512_load_si512(columns));
  };
  const __m512i luma = source(lanes.luma_slot, lanes.luma_column);
  const __m512i chroma = source(lanes.chroma_slot, lanes.chroma_column);
  // After the pack, each 128 bits hold eight chroma then eight luma samples: one byte shuffle
  // interleaves them.
  const __m512i interleave = _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
  for (int k = 0; k < 8; ++k) {
    const __m512i y = _mm512_permutex2var_epi16(a[k], luma, b[k]);
    const __m512i c = _mm512_permutex2var_epi16(a[k], chroma, b[k]);
    const __m512i lines = _mm512_shuffle_epi8(_mm512_packus_epi16(c, y), interleave);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m.out + k * m.stride),
                        _mm512_castsi512_si256(lines));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m.out + (k + 8) * m.stride),
                        _mm512_extracti64x4_epi64(lines, 1));
  }
}
#endif

#if HWY_TARGET == HWY_AVX2
enum pair_kind : int { full_pair, low_pair, flat_pair };

// Rows 2j and 2j + 1 of the pair of blocks (first in the low 128 bits), saturated to bytes: per
// block, row 2j then row 2j + 1. A flat block's lanes take its value.
template <int Kind>
HWY_INLINE void uyvy422_pair(int16_t* const* pair, const int16_t* table, __m256i flat,
                             __m256i flat_lanes, __m256i (&rows)[4]) {
  if constexpr (Kind == flat_pair) {
    for (auto& r : rows) r = flat;
  } else {
    const hn::Full256<int16_t> d16;
    hn::Vec256<int16_t> s[8];
    idct_rows<true, Kind == low_pair>(d16, pair, table, s);
    for (int j = 0; j < 4; ++j) {
      const __m256i bytes = _mm256_packus_epi16(_mm256_srai_epi16(s[2 * j].raw, 6),
                                                _mm256_srai_epi16(s[2 * j + 1].raw, 6));
      rows[j] = _mm256_blendv_epi8(bytes, flat, flat_lanes);
    }
  }
}

// Lines 8h .. 8h + 7 of the macroblock from its luma pair (left, right) and chroma pair (Cb,
// Cr) of that half.
template <int Luma, int Chroma>
HWY_INLINE void uyvy422_half(int16_t* const* luma, int16_t* const* chroma,
                             const int16_t* table, const __m256i (&flat)[2],
                             const __m256i (&flat_lanes)[2], uint8_t* out, ptrdiff_t stride) {
  __m256i y[4], c[4];
  uyvy422_pair<Luma>(luma, table, flat[0], flat_lanes[0], y);
  uyvy422_pair<Chroma>(chroma, table, flat[1], flat_lanes[1], c);
  // Per pair, 128 bits a block: row 2j, then row 2j + 1. The left luma block's half of a row
  // then lies in the low 128 bits and the right one's in the high, as in a line: chroma's
  // columns 0-3 (of Cb and Cr, both rows) move to the low 128 bits and columns 4-7 to the high,
  // where a byte shuffle sets Cb and Cr sample by sample, and the byte interleaves with luma give
  // the two lines whole.
  const __m256i columns = _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7);
  const __m256i pairs = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  for (int j = 0; j < 4; ++j) {
    const __m256i chroma_pairs =
        _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(c[j], columns), pairs);
    uint8_t* line = out + 2 * j * stride;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(line),
                        _mm256_unpacklo_epi8(chroma_pairs, y[j]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + stride),
                        _mm256_unpackhi_epi8(chroma_pairs, y[j]));
  }
}
#endif

// A full macroblock of 8-bit 4:2:2 straight to UYVY (see kestrel_idct8_uyvy422): on 512-bit
// vectors, the transform's rows of the eight blocks stay in two registers, and two lane permutes
// per block row gather from them luma and chroma of lines k and k + 8. On 256-bit vectors, each
// half of the macroblock is a pair of luma and a pair of chroma blocks, whose rows make the lines
// with a few byte shuffles.
bool idct8_uyvy422_kernel(const int16_t (*blocks)[64], unsigned count, int16_t* const* coded,
                          const uint16_t* row_masks, const int16_t* table, uint8_t* out,
                          ptrdiff_t stride) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if (!blocks) return true;  // the kernel is here
  // Positions of the blocks in the two vectors: the coded blocks with rows 4-7 first, then the
  // other coded ones, then the flat slots (whose lanes transform a block of zeros, then take
  // the flat value).
  alignas(64) static constexpr int16_t zeros[64] = {};
  int16_t* order[8];
  alignas(16) int16_t position8[8];  // per slot: 8 x its position, the lane of its first sample
  alignas(16) int16_t flat[8] = {};  // per position: the flat value
  unsigned full = 0, at_low = count, coded_slots = 0;
  for (unsigned b = 0; b < count; ++b) {
    int16_t* block = coded[b];
    if (HWY_UNLIKELY(idct_detail::dc_beyond(block))) return false;
    const bool low = (row_masks[b] & lower_rows) == 0;
    at_low -= low;
    const unsigned at = low ? at_low : full;
    full += !low;
    order[at] = block;
    const auto slot = static_cast<unsigned>((block - blocks[0]) / 64);
    position8[slot] = static_cast<int16_t>(8 * at);
    coded_slots |= 1u << slot;
  }
  unsigned next = count;
  for (unsigned slot = 0; slot < 8; ++slot) {
    if ((coded_slots >> slot) & 1u) continue;
    order[next] = const_cast<int16_t*>(zeros);
    flat[next] = reinterpret_cast<const uint8_t*>(blocks[slot])[0];
    position8[slot] = static_cast<int16_t>(8 * next);
    ++next;
  }

  HWY_ALIGN int16_t weights[8][32];
  widen_weights(table, weights);
  const uyvy422_setup setup{order, weights, flat, position8, count, out, stride};
  // Each vector: flat (no coded block), transformed in full, or by its shorter path. The coded
  // blocks with rows 4-7 come first, so the second vector is only full if the first is too.
  const int first = count == 0 ? flat_vector : full == 0 ? low_vector : full_vector;
  const int second = count <= 4 ? flat_vector : full <= 4 ? low_vector : full_vector;
  switch (3 * first + second) {
    case 3 * full_vector + full_vector: uyvy422_body<full_vector, full_vector>(setup); break;
    case 3 * full_vector + low_vector: uyvy422_body<full_vector, low_vector>(setup); break;
    case 3 * full_vector + flat_vector: uyvy422_body<full_vector, flat_vector>(setup); break;
    case 3 * low_vector + low_vector: uyvy422_body<low_vector, low_vector>(setup); break;
    case 3 * low_vector + flat_vector: uyvy422_body<low_vector, flat_vector>(setup); break;
    default: uyvy422_body<flat_vector, flat_vector>(setup); break;
  }
  return true;
#elif HWY_TARGET == HWY_AVX2
  if (!blocks) return true;  // the kernel is here
  // Which slots are coded, and which of them have rows 4-7, as bits by slot.
  unsigned coded_slots = 0, full_slots = 0;
  for (unsigned b = 0; b < count; ++b) {
    const int16_t* block = coded[b];
    if (HWY_UNLIKELY(idct_detail::dc_beyond(block))) return false;
    const auto slot = static_cast<unsigned>(static_cast<size_t>(block - blocks[0]) / 64);
    coded_slots |= 1u << slot;
    full_slots |= static_cast<unsigned>((row_masks[b] & lower_rows) != 0) << slot;
  }
  // A pair transforms both its blocks as they stand, flat or not: a flat block's lanes then take
  // its value, whatever its cells held. Per pair (first slot in the low 128 bits): its blocks,
  // their flat values, their flat lanes (all ones: the slots' bits, a byte per lane, not among
  // the coded ones) and its kind.
  const __m256i coded_bytes = _mm256_set1_epi8(static_cast<char>(coded_slots));
  const auto block_of = [&](int slot) { return const_cast<int16_t*>(blocks[slot]); };
  const auto byte_of = [&](int slot) {
    return _mm_set1_epi8(static_cast<char>(reinterpret_cast<const uint8_t*>(blocks[slot])[0]));
  };
  for (int h = 0; h < 2; ++h) {
    // The half's pairs: luma (left, right) and chroma (Cb, Cr).
    int16_t* const luma[2] = {block_of(h), block_of(2 + h)};
    int16_t* const chroma[2] = {block_of(4 + h), block_of(6 + h)};
    const __m256i flats[2] = {_mm256_setr_m128i(byte_of(h), byte_of(2 + h)),
                              _mm256_setr_m128i(byte_of(4 + h), byte_of(6 + h))};
    const __m256i luma_bits = _mm256_setr_m128i(_mm_set1_epi8(static_cast<char>(1 << h)),
                                                _mm_set1_epi8(static_cast<char>(4 << h)));
    const __m256i chroma_bits = _mm256_slli_epi16(luma_bits, 4);  // no byte's bit crosses
    const __m256i zero = _mm256_setzero_si256();
    const __m256i flat_lanes[2] = {
        _mm256_cmpeq_epi8(_mm256_and_si256(coded_bytes, luma_bits), zero),
        _mm256_cmpeq_epi8(_mm256_and_si256(coded_bytes, chroma_bits), zero)};
    const unsigned luma_slots = 5u << h, chroma_slots = 0x50u << h;
    const auto kind = [&](unsigned slots) {
      return (full_slots & slots) ? full_pair : (coded_slots & slots) ? low_pair : flat_pair;
    };
    const int kinds[2] = {kind(luma_slots), kind(chroma_slots)};
    uint8_t* lines = out + 8 * h * stride;
    switch (3 * kinds[0] + kinds[1]) {
#define ZAV_UYVY422_HALF(L, C)                                                               \
  case 3 * L + C:                                                                            \
    uyvy422_half<L, C>(luma, chroma, table, flats, flat_lanes, lines, stride);               \
    break;
      ZAV_UYVY422_HALF(full_pair, full_pair)
      ZAV_UYVY422_HALF(full_pair, low_pair)
      ZAV_UYVY422_HALF(full_pair, flat_pair)
      ZAV_UYVY422_HALF(low_pair, full_pair)
      ZAV_UYVY422_HALF(low_pair, low_pair)
      ZAV_UYVY422_HALF(low_pair, flat_pair)
      ZAV_UYVY422_HALF(flat_pair, full_pair)
      ZAV_UYVY422_HALF(flat_pair, low_pair)
      ZAV_UYVY422_HALF(flat_pair, flat_pair)
#undef ZAV_UYVY422_HALF
      default: break;
    }
  }
  return true;
#else
  (void)blocks, (void)count, (void)coded, (void)row_masks, (void)table, (void)out, (void)stride;
  return false;
#endif
}

}  // namespace Processing::ZAV::Codecs::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Processing::ZAV::Codecs {

HWY_EXPORT(idct8_blocks_kernel);
HWY_EXPORT(idct16_blocks_kernel);
HWY_EXPORT(idct8_uyvy422_kernel);

kestrel_idct_uyvy422_fn kestrel_idct8_uyvy422_kernel() {
  if (!HWY_DYNAMIC_DISPATCH(idct8_uyvy422_kernel)(nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                  0)) {
    return nullptr;
  }
  return &HWY_DYNAMIC_DISPATCH(idct8_uyvy422_kernel);
}

void kestrel_idct8_blocks(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                          const int16_t* table) {
  HWY_DYNAMIC_DISPATCH(idct8_blocks_kernel)(count, blocks, row_masks, table);
}

void kestrel_idct16_blocks(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                           const int16_t* table) {
  HWY_DYNAMIC_DISPATCH(idct16_blocks_kernel)(count, blocks, row_masks, table);
}

kestrel_idct_blocks_fn kestrel_idct_kernel(bool eight) {
  kestrel_idct8_blocks(0, nullptr, nullptr, nullptr);  // the first call chooses the target
  return eight ? &HWY_DYNAMIC_DISPATCH(idct8_blocks_kernel)
               : &HWY_DYNAMIC_DISPATCH(idct16_blocks_kernel);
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
  // Row 0 takes its shortcut whenever it holds no AC coefficient, set bit or not: a mask may
  // mark rows that hold none, and with a DC beyond -2048..2047 the shortcut and the full row
  // differ.
  bool row0_empty = true;
  for (int i = 1; i < 8; ++i) row0_empty &= block[kestrel_coefficient_index(0, unsigned(i))] == 0;
  if (row0_empty) row_mask &= static_cast<uint16_t>(~1u);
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
      const unsigned at =
          kestrel_coefficient_index(static_cast<unsigned>(row), static_cast<unsigned>(i));
      x[i] = wrap16(int32_t{block[at]} * table[at]) >> 4;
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

void kestrel_idct_table(const int16_t raster[64], int16_t ordered[64]) {
  static constexpr auto order = [] {
    std::array<uint8_t, 64> o{};
    for (unsigned i = 0; i < 64; ++i) {
      o[i] = static_cast<uint8_t>(kestrel_coefficient_index(i / 8, i % 8));
    }
    return o;
  }();
  for (unsigned i = 0; i < 64; ++i) ordered[order[i]] = raster[i];
}

bool kestrel_idct8_uyvy422_scalar(const int16_t (*blocks)[64], unsigned count,
                                  int16_t* const* coded, const uint16_t* row_masks,
                                  const int16_t* table, uint8_t* out, ptrdiff_t stride) {
  for (unsigned b = 0; b < count; ++b) {
    if (idct_detail::dc_beyond(coded[b])) return false;
  }
  // Flat blocks by their first sample, whatever their other cells hold.
  int16_t copy[8][64];
  for (unsigned slot = 0; slot < 8; ++slot) {
    kestrel_dc_fill8(copy[slot], unsigned{reinterpret_cast<const uint8_t*>(blocks[slot])[0]} << 3);
  }
  for (unsigned b = 0; b < count; ++b) {
    const auto slot = static_cast<size_t>(coded[b] - blocks[0]) / 64;
    std::memcpy(copy[slot], blocks[slot], sizeof copy[slot]);
    idct_scalar<true>(copy[slot], row_masks[b], table);
  }
  uint8_t* const planes[3] = {out, nullptr, nullptr};
  const int32_t strides[3] = {static_cast<int32_t>(stride), 0, 0};
  kestrel_pixel_writer_scalar(2, 0)(copy, planes, strides, 16, 16);
  return true;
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
