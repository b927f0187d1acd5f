// The transform is the integer forward DCT of the classic AP-922 arrangement: a column pass with
// tangent constants on 16-bit lanes, then a row pass of four-term sums of products with one
// coefficient table per row, rounded to the 11-bit coefficient scale. All additions of the column
// pass wrap at 16 bits and the row sums wrap at 32 bits, in both kernel sets, so the vector kernel
// and its scalar twin agree on every input.
#include "codec/kestrel/kestrel_fdct.h"

#ifndef KESTREL_FDCT_CONSTANTS
#define KESTREL_FDCT_CONSTANTS
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "codec/kestrel/kestrel_tables.h"


namespace Processing::ZAV::Codecs::fdct_detail {

// k1..k7 of the row tables for rows 0/4, 1/7, 2/6 and 3/5.
constexpr int16_t row_tables[4][7] = {
    {16384, 21407, 8867, 22725, 19266, 12873, 4520},
    {22725, 29692, 12299, 31521, 26722, 17855, 6270},
    {21407, 27969, 11585, 29692, 25172, 16819, 5906},
    {19266, 25172, 10426, 26722, 22654, 15137, 5315},
};
constexpr int row_table_of[8] = {0, 1, 2, 3, 0, 3, 2, 1};

// Factor of s_j (even u) or d_j (odd u) in output u, for a row with table constants k[0..6].
constexpr int32_t row_factor(int row, int u, int j) {
  const int16_t* k = row_tables[row_table_of[row]];
  constexpr int8_t index[8][4] = {
      {1, 1, 1, 1},     // u0: k1 k1 k1 k1
      {4, 5, 6, 7},     // u1: k4 k5 k6 k7
      {2, 3, -3, -2},   // u2: k2 k3 -k3 -k2
      {5, -7, -4, -6},  // u3: k5 -k7 -k4 -k6
      {1, -1, -1, 1},   // u4: k1 -k1 -k1 k1
      {6, -4, 7, 5},    // u5: k6 -k4 k7 k5
      {3, -2, 2, -3},   // u6: k3 -k2 k2 -k3
      {7, -6, 5, -4},   // u7: k7 -k6 k5 -k4
  };
  const int i = index[u][j];
  return i > 0 ? k[i - 1] : -k[-i - 1];
}

// Rounder of the row sum in units of its high half, the sum then shifted by 20: 6 for the DC and
// the (u = 4) coefficient of rows 0 and 4, 10 for the DC of row 1, 8 elsewhere. The uniform
// rounding (the legacy encoder's) adds 8 everywhere. Added to the 32-bit sum as r << 16 before
// one shift by 20, it gives what the high half plus r shifted by 4 would give, but where that
// would be 2048: a coefficient that samples of 0..2047 never reach (they stay within +-2047).
constexpr int32_t row_rounder(int row, int u, bool uniform = false) {
  if (uniform) return 8;
  if ((row == 0 || row == 4) && (u == 0 || u == 4)) return 6;
  if (row == 1 && u == 0) return 10;
  return 8;
}

// The row factors in the pairwise multiply-add layout of the vector kernel: for output u, rows
// 4h..4h+3 and inputs (2p, 2p+1) (the sums s_j for even u, the differences d_j for odd u), lanes
// (row 4h, j 2p), (row 4h, j 2p+1), (row 4h+1, j 2p), ...
//
// Every per-block constant of the kernels is held four times over (64 bytes), so that a vector
// of any width loads it whole, and the load can be an operand of the instruction that uses it
// rather than a broadcast of its own.
constexpr int table_copies = 4;
using rounder_table = int32_t[8][2][4 * table_copies];

struct vector_constants {
  alignas(64) int16_t factors[8][2][2][8 * table_copies];
  alignas(64) rounder_table rounders;
  alignas(64) rounder_table uniform_rounders;
  // The rounders in 16-bit lanes of the interleaved quads (see interleaved_lane), vector 2m + h.
  alignas(64) int16_t interleaved_rounders[8][8 * table_copies];
};

constexpr vector_constants make_vector_constants() {
  vector_constants c{};
  for (int u = 0; u < 8; ++u)
    for (int h = 0; h < 2; ++h) {
      for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 8 * table_copies; ++i)
          c.factors[u][h][p][i] =
              static_cast<int16_t>(row_factor(4 * h + i % 8 / 2, u, 2 * p + i % 2));
      for (int i = 0; i < 4 * table_copies; ++i) {
        c.rounders[u][h][i] = row_rounder(4 * h + i % 4, u) << 16;
        c.uniform_rounders[u][h][i] = row_rounder(4 * h + i % 4, u, true) << 16;
      }
      if (u % 2 == 0)
        for (int i = 0; i < 8 * table_copies; ++i)
          c.interleaved_rounders[u + h][i] =
              static_cast<int16_t>(row_rounder(4 * h + i % 8 / 2, u + i % 2));
    }
  return c;
}

inline constexpr vector_constants vector_table = make_vector_constants();

// The sources of the scan: the block's rows (raster indices 8r..8r+7), or the row pass's output
// as the scan takes it: source vector 2m + h holds rows 4h..4h+3 of column 2m in lanes 0-3 and
// those of column 2m + 1 in lanes 4-7. Paired so, the sources of each scan output overlap in
// fewer lanes than the columns would, and fewer of them feed it.
constexpr int row_source(int raster) {
  return raster / 8;
}
constexpr int row_lane(int raster) {
  return raster % 8;
}
constexpr int quad_source(int raster) {
  return 2 * (raster % 8 / 2) + raster / 32;
}
constexpr int quad_lane(int raster) {
  return 4 * (raster % 2) + raster / 8 % 4;
}
// The same quads interleaved: lane 2i of source 2m + h is row 4h + i of column 2m, lane 2i + 1
// that of column 2m + 1.
constexpr int interleaved_lane(int raster) {
  return 2 * (raster / 8 % 4) + raster % 2;
}

// How many (output vector, source vector) pairs the scan has: 36 from the rows, 26 from the
// quads.
constexpr int scan_source_count(int (*source)(int)) {
  int n = 0;
  for (int o = 0; o < 8; ++o)
    for (int r = 0; r < 8; ++r) {
      bool used = false;
      for (int k = 0; k < 8; ++k) used |= source(kestrel_zigzag_scan[8 * o + k]) == r;
      n += used ? 1 : 0;
    }
  return n;
}

// The zigzag reordering from the rows as byte shuffles: output vector o (scan positions
// 8o..8o+7) gathers from row `source` with shuffle `index`.
struct scan_gather {
  uint8_t output, source;
  alignas(16) uint8_t index[16];
};

constexpr std::array<scan_gather, scan_source_count(row_source)> make_scan_gathers() {
  std::array<scan_gather, scan_source_count(row_source)> g{};
  int n = 0;
  for (int o = 0; o < 8; ++o)
    for (int r = 0; r < 8; ++r) {
      scan_gather entry{static_cast<uint8_t>(o), static_cast<uint8_t>(r), {}};
      bool used = false;
      for (int k = 0; k < 8; ++k) {
        const int raster = kestrel_zigzag_scan[8 * o + k];
        const bool here = row_source(raster) == r;
        const int lane = row_lane(raster);
        used |= here;
        entry.index[2 * k] = here ? static_cast<uint8_t>(2 * lane) : 0x80;
        entry.index[2 * k + 1] = here ? static_cast<uint8_t>(2 * lane + 1) : 0x80;
      }
      if (used) g[n++] = entry;
    }
  return g;
}

inline constexpr auto scan_gathers = make_scan_gathers();

// The scan from the quads with few shuffles: per output vector the sources fall in groups whose
// lanes do not overlap, so one vector blends a group's sources and one byte shuffle gathers from
// it. Steps run in order; a group's first step takes its source, the others blend theirs in on
// the lanes `take` (bit l for lane l of every block), and the last shuffles the group into
// `output`.
struct scan_step {
  uint8_t output, source, take;
  bool first, last;
  alignas(64) uint8_t index[16 * table_copies];
};

struct scan_plan {
  std::array<scan_step, scan_source_count(quad_source)> steps{};
  int count = 0, groups = 0;
};

constexpr scan_plan make_scan_plan(int (*quad_lane)(int)) {
  scan_plan plan;
  for (int o = 0; o < 8; ++o) {
    uint8_t lanes_of[8] = {};  // per source, bit l set when the output takes its lane l
    for (int i = 0; i < 8; ++i) {
      const int raster = kestrel_zigzag_scan[8 * o + i];
      lanes_of[quad_source(raster)] =
          static_cast<uint8_t>(lanes_of[quad_source(raster)] | 1 << quad_lane(raster));
    }
    // Sources by falling lane count (the lower source first among equals), each into the first
    // group it does not overlap.
    int order[8], used = 0;
    for (int lanes = 8; lanes >= 1; --lanes)
      for (int k = 0; k < 8; ++k)
        if (std::popcount(lanes_of[k]) == lanes) order[used++] = k;
    int group_of[8] = {}, groups = 0;
    uint8_t group_lanes[8] = {};
    for (int i = 0; i < used; ++i) {
      const int k = order[i];
      int g = 0;
      while (g < groups && (group_lanes[g] & lanes_of[k]) != 0) ++g;
      if (g == groups) ++groups;
      group_lanes[g] = static_cast<uint8_t>(group_lanes[g] | lanes_of[k]);
      group_of[k] = g;
    }
    plan.groups += groups;
    for (int g = 0; g < groups; ++g) {
      int members = 0, seen = 0;
      for (int i = 0; i < used; ++i) members += group_of[order[i]] == g ? 1 : 0;
      for (int i = 0; i < used; ++i) {
        const int k = order[i];
        if (group_of[k] != g) continue;
        scan_step& step = plan.steps[plan.count++];
        step.output = static_cast<uint8_t>(o);
        step.source = static_cast<uint8_t>(k);
        step.take = lanes_of[k];
        step.first = seen == 0;
        step.last = ++seen == members;
        for (int i = 0; i < 8 * table_copies; ++i) {
          const int raster = kestrel_zigzag_scan[8 * o + i % 8];
          const bool here = group_of[quad_source(raster)] == g;
          step.index[2 * i] = here ? static_cast<uint8_t>(2 * quad_lane(raster)) : 0x80;
          step.index[2 * i + 1] = here ? static_cast<uint8_t>(2 * quad_lane(raster) + 1) : 0x80;
        }
      }
    }
  }
  return plan;
}

inline constexpr scan_plan quad_scan_plan = make_scan_plan(quad_lane);
inline constexpr scan_plan interleaved_scan_plan = make_scan_plan(interleaved_lane);
// 26 sources in 14 groups, where the columns would take 40 in 20.
static_assert(quad_scan_plan.count == 26 && quad_scan_plan.groups == 14);
static_assert(interleaved_scan_plan.count == 26 && interleaved_scan_plan.groups == 14);

// What the scan gathers from: the block's rows, or the row pass's quads as quad_lane or
// interleaved_lane lays them out.
enum class scan_from : int { rows, quads, interleaved_quads };

template <scan_from From>
constexpr const scan_plan& plan_of() {
  static_assert(From != scan_from::rows);
  return From == scan_from::quads ? quad_scan_plan : interleaved_scan_plan;
}

// Per 128 bits, -1 in the 16-bit lanes l whose bit l of Bits is set (held four times over).
template <int Bits>
inline constexpr std::array<int16_t, 8 * table_copies> lane_select = [] {
  std::array<int16_t, 8 * table_copies> lanes{};
  for (int i = 0; i < 8 * table_copies; ++i) lanes[i] = (Bits >> i % 8 & 1) ? -1 : 0;
  return lanes;
}();

// Lane indices of the whole-block path (512-bit vectors holding 32 coefficients): a block held in
// column order (lane 8u + v of the pair of vectors is row v, column u) gathered into scan order,
// and the quantiser multipliers (natural order) gathered into column order.
struct column_tables {
  alignas(64) int16_t scan[2][32];
  alignas(64) int16_t quant[2][32];
};

constexpr column_tables make_column_tables() {
  column_tables t{};
  for (int i = 0; i < 64; ++i) {
    const int raster = kestrel_zigzag_scan[i];
    t.scan[i / 32][i % 32] = static_cast<int16_t>(8 * (raster % 8) + raster / 8);
    t.quant[i / 32][i % 32] = static_cast<int16_t>(8 * (i % 8) + i / 8);
  }
  return t;
}

inline constexpr column_tables column_table = make_column_tables();

// Bit i moves to bit 63 - i.
inline uint64_t reverse64(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  return __builtin_bswap64(x);
}

// The masks the block-list kernel can give: none, zero masks as kestrel_scan_mask gives them, or
// the coder's masks (bit s - 1 set when scan position s, 1..63, is not zero).
enum class mask_form : int { none, zero, coded };

// Converts a zero mask with bit s set when scan position s is 0 to the form asked for.
inline uint64_t mask_from_positions(uint64_t zero, mask_form form) {
  return form == mask_form::zero ? reverse64(zero) : ~zero >> 1;
}

inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// floor(x k / 32768), which never leaves 16 bits for the constants used here.
inline int16_t mul(int16_t x, int16_t k) { return wrap16((int32_t{x} * k) >> 15); }
// Rounded Q15 product, kept to its low 16 bits.
inline int16_t rmul(int16_t x, int16_t k) { return wrap16((int32_t{x} * k + 16384) >> 15); }

}  // namespace Processing::ZAV::Codecs::fdct_detail
#endif  // KESTREL_FDCT_CONSTANTS

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "codec/kestrel/kestrel_fdct.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/cache_control.h>

#include "codec/kestrel/kestrel_block_vectors-inl.h"
#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace Processing::ZAV::Codecs::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
namespace hn = hwy::HWY_NAMESPACE;
using d16_t = hn::Full128<int16_t>;
using v16_t = hn::Vec128<int16_t>;

template <class D>
HWY_INLINE hn::VFromD<D> mul_floor(D d, hn::VFromD<D> x, int16_t k) {
  // (x * 2k) >> 16 == floor(x * k / 32768); 2k fits in 16 bits for every constant used.
  return hn::MulHigh(x, hn::Set(d, static_cast<int16_t>(2 * k)));
}

// The zigzag scan as byte shuffles within each 128-bit block: gather I of the row scan, if it
// feeds output O (scan positions 8 O..8 O + 7 of every block).
template <size_t O, size_t I, class D>
HWY_INLINE void row_scan_step(D d16, const hn::VFromD<D> (&in)[8], hn::VFromD<D>& out) {
  const hn::Repartition<uint8_t, D> d8;
  constexpr const fdct_detail::scan_gather& g = fdct_detail::scan_gathers[I];
  if constexpr (g.output == O) {
    out = hn::Or(out, hn::BitCast(d16, hn::TableLookupBytesOr0(hn::BitCast(d8, in[g.source]),
                                                               hn::LoadDup128(d8, g.index))));
  }
}

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
// 128-bit block transpose of four vectors: out[b] holds block b of in[0], in[1], in[2], in[3].
HWY_INLINE void transpose_blocks4(const __m512i* in, __m512i* out) {
  const __m512i a01 = _mm512_shuffle_i64x2(in[0], in[1], 0x44);
  const __m512i b01 = _mm512_shuffle_i64x2(in[0], in[1], 0xEE);
  const __m512i a23 = _mm512_shuffle_i64x2(in[2], in[3], 0x44);
  const __m512i b23 = _mm512_shuffle_i64x2(in[2], in[3], 0xEE);
  out[0] = _mm512_shuffle_i64x2(a01, a23, 0x88);
  out[1] = _mm512_shuffle_i64x2(a01, a23, 0xDD);
  out[2] = _mm512_shuffle_i64x2(b01, b23, 0x88);
  out[3] = _mm512_shuffle_i64x2(b01, b23, 0xDD);
}

// Four blocks at once from the row pass's output, whose vector u holds column u of every block
// (lanes 8b + v: block b, row v): each block's columns gathered into two vectors, quantised and
// put in scan order by two-vector lane permutes, in place of the transpose back to rows and the
// per-row gathers.
HWY_INLINE void quant_scan_columns(const hn::Vec512<int16_t> (&c)[8], int16_t* const* blocks,
                                   const int16_t* quant, uint64_t* masks,
                                   fdct_detail::mask_form form) {
  const auto& t = fdct_detail::column_table;
  const __m512i q_lo = _mm512_loadu_si512(quant), q_hi = _mm512_loadu_si512(quant + 32);
  const hn::Vec512<int16_t> qc[2] = {
      hn::Vec512<int16_t>{_mm512_permutex2var_epi16(q_lo, _mm512_load_si512(t.quant[0]), q_hi)},
      hn::Vec512<int16_t>{_mm512_permutex2var_epi16(q_lo, _mm512_load_si512(t.quant[1]), q_hi)}};
  const __m512i scan_lo = _mm512_load_si512(t.scan[0]), scan_hi = _mm512_load_si512(t.scan[1]);
  // 128-bit block transpose of columns 0-3 and 4-7: half[h][b] holds block b's columns 4h..4h+3.
  __m512i half[2][4];
  for (int h = 0; h < 2; ++h) {
    const __m512i in[4] = {c[4 * h].raw, c[4 * h + 1].raw, c[4 * h + 2].raw, c[4 * h + 3].raw};
    transpose_blocks4(in, half[h]);
  }
  for (int b = 0; b < 4; ++b) {
    const __m512i lo = hn::MulFixedPoint15(hn::Vec512<int16_t>{half[0][b]}, qc[0]).raw;
    const __m512i hi = hn::MulFixedPoint15(hn::Vec512<int16_t>{half[1][b]}, qc[1]).raw;
    __m512i s0 = _mm512_permutex2var_epi16(lo, scan_lo, hi);
    __m512i s1 = _mm512_permutex2var_epi16(lo, scan_hi, hi);
    if (form == fdct_detail::mask_form::coded) {
      // The coder's form: every AC level times 16, the DC (lane 0) as it is.
      s0 = _mm512_mask_slli_epi16(s0, 0xFFFFFFFEu, s0, 4);
      s1 = _mm512_slli_epi16(s1, 4);
    }
    _mm512_storeu_si512(blocks[b], s0);
    _mm512_storeu_si512(blocks[b] + 32, s1);
    const uint64_t zero = static_cast<uint64_t>(_mm512_testn_epi16_mask(s0, s0)) |
                          static_cast<uint64_t>(_mm512_testn_epi16_mask(s1, s1)) << 32;
    masks[b] = fdct_detail::mask_from_positions(zero, form);
  }
}
#endif

// The lanes of `a` whose bit l of Bits is set (lane l of every block), the others of `b`: an
// immediate blend where the target has one.
template <int Bits, class D>
HWY_INLINE hn::VFromD<D> blend_lanes(D d16, hn::VFromD<D> a, hn::VFromD<D> b) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSE4
  if constexpr (hn::MaxLanes(D()) == 8) {
    return hn::VFromD<D>{_mm_blend_epi16(b.raw, a.raw, Bits)};
  }
#if HWY_TARGET <= HWY_AVX2
  if constexpr (hn::MaxLanes(D()) == 16) {
    return hn::VFromD<D>{_mm256_blend_epi16(b.raw, a.raw, Bits)};
  }
#endif
#endif
  return hn::IfThenElse(hn::MaskFromVec(hn::LoadU(d16, fdct_detail::lane_select<Bits>.data())), a,
                        b);
}

// The scan from the row pass's quads by the blend-then-shuffle steps of their plan: step I, if it
// belongs to output O.
template <fdct_detail::scan_from From, size_t O, size_t I, class D>
HWY_INLINE void quad_scan_step(D d16, const hn::VFromD<D> (&in)[8], hn::VFromD<D>& out,
                               hn::VFromD<D>& group) {
  const hn::Repartition<uint8_t, D> d8;
  constexpr const fdct_detail::scan_step& step = fdct_detail::plan_of<From>().steps[I];
  if constexpr (step.output == O) {
    if constexpr (step.first) {
      group = in[step.source];
    } else {
      group = blend_lanes<step.take>(d16, in[step.source], group);
    }
    if constexpr (step.last) {
      out = hn::Or(out, hn::BitCast(d16, hn::TableLookupBytesOr0(hn::BitCast(d8, group),
                                                                 hn::Load(d8, step.index))));
    }
  }
}

// Scan positions 8 O..8 O + 7 of every block, gathered as From says.
template <fdct_detail::scan_from From, size_t O, class D, size_t... I>
HWY_INLINE hn::VFromD<D> gather_scan(D d16, const hn::VFromD<D> (&in)[8],
                                     std::index_sequence<I...>) {
  hn::VFromD<D> out = hn::Zero(d16);
  if constexpr (From != fdct_detail::scan_from::rows) {
    hn::VFromD<D> group = hn::Zero(d16);
    (quad_scan_step<From, O, I>(d16, in, out, group), ...);
  } else {
    (row_scan_step<O, I>(d16, in, out), ...);
  }
  return out;
}

// Outputs O and O + 1 gathered, quantised (with scan_quant, the quantiser's scan_rows), stored,
// and their positions' zero bits added to each block's zero mask; with two blocks at AVX2, their
// zero bytes left in zero_bytes[O / 2] instead. A pair at a time, so that few outputs are live
// beside the eight inputs.
template <fdct_detail::scan_from From, size_t O, class D>
HWY_INLINE void store_scanned_pair(D d16, const hn::VFromD<D> (&in)[8], int16_t* const* blocks,
                                   const int16_t* scan_quant, bool coder_form, uint64_t* zero,
                                   hn::VFromD<hn::Repartition<uint8_t, D>>* zero_bytes) {
  constexpr size_t n = kestrel_blocks_per_vector<D>();
  constexpr size_t count = [] {
    if constexpr (From == fdct_detail::scan_from::rows) {
      return fdct_detail::scan_gathers.size();
    } else {
      return static_cast<size_t>(fdct_detail::plan_of<From>().count);
    }
  }();
  constexpr auto steps = std::make_index_sequence<count>();
  hn::VFromD<D> out[2] = {gather_scan<From, O>(d16, in, steps),
                          gather_scan<From, O + 1>(d16, in, steps)};
  if (scan_quant)
    for (size_t k = 0; k < 2; ++k)
      out[k] = hn::MulFixedPoint15(out[k], hn::LoadU(d16, scan_quant + 32 * (O + k)));
  if (coder_form) {
    // Every AC level times 16; the DC (lane 0 of each block's first output) stays as it is.
    for (size_t k = 0; k < 2; ++k) {
      const hn::VFromD<D> shifted = hn::ShiftLeft<4>(out[k]);
      if constexpr (O == 0) {
        out[k] = k == 0 ? blend_lanes<1>(d16, out[k], shifted) : shifted;
      } else {
        out[k] = shifted;
      }
    }
  }
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
  if constexpr (n == 2) {
    // Both outputs of a block side by side, one 32-byte store per block.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(blocks[0] + 8 * O),
                        _mm256_permute2x128_si256(out[0].raw, out[1].raw, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(blocks[1] + 8 * O),
                        _mm256_permute2x128_si256(out[0].raw, out[1].raw, 0x31));
  } else
#endif
  {
    for (size_t k = 0; k < 2; ++k) kestrel_store_row(d16, out[k], blocks, static_cast<int>(O + k));
  }
#if HWY_ARCH_X86
  if constexpr (n <= 2) {
    // Per 128 bits, the signed byte packs of the two outputs keep every coefficient's zeroness
    // (saturation never makes a non-zero 0): one byte compare and one byte mask give sixteen
    // scan positions of each block (with two blocks, store_scanned masks the compares of two
    // pairs at once).
    uint32_t bits;
#if HWY_TARGET <= HWY_AVX2
    if constexpr (n == 2) {
      zero_bytes[O / 2].raw =
          _mm256_cmpeq_epi8(_mm256_packs_epi16(out[0].raw, out[1].raw), _mm256_setzero_si256());
      return;
    } else
#endif
    {
      bits = static_cast<uint32_t>(_mm_movemask_epi8(
          _mm_cmpeq_epi8(_mm_packs_epi16(out[0].raw, out[1].raw), _mm_setzero_si128())));
    }
    for (size_t b = 0; b < n; ++b)
      zero[b] |= static_cast<uint64_t>((bits >> (16 * b)) & 0xFFFF) << (8 * O);
    return;
  }
#endif
  for (size_t k = 0; k < 2; ++k) {
    uint8_t bits[8] = {};  // one byte per block
    hn::StoreMaskBits(d16, hn::Eq(out[k], hn::Zero(d16)), bits);
    for (size_t b = 0; b < n; ++b) zero[b] |= static_cast<uint64_t>(bits[b]) << (8 * (O + k));
  }
}

// Stores each block in scan order, gathered as From says (see quad_source), and gives each
// block's mask in the form asked for. With scan_quant (the quantiser's scan_rows), the
// coefficients are quantised once gathered.
template <fdct_detail::scan_from From, class D>
HWY_INLINE void store_scanned(D d16, const hn::VFromD<D> (&in)[8], int16_t* const* blocks,
                              uint64_t* masks, fdct_detail::mask_form form,
                              const int16_t* scan_quant = nullptr) {
  constexpr size_t n = kestrel_blocks_per_vector<D>();
  // The vector stores may alias anything, so the block pointers are held here rather than
  // reloaded after every store.
  int16_t* local[n];
  for (size_t b = 0; b < n; ++b) local[b] = blocks[b];
  uint64_t zero[n] = {};
  hn::VFromD<hn::Repartition<uint8_t, D>> zero_bytes[4];
  const bool coder_form = form == fdct_detail::mask_form::coded;
  store_scanned_pair<From, 0>(d16, in, local, scan_quant, coder_form, zero, zero_bytes);
  store_scanned_pair<From, 2>(d16, in, local, scan_quant, coder_form, zero, zero_bytes);
  store_scanned_pair<From, 4>(d16, in, local, scan_quant, coder_form, zero, zero_bytes);
  store_scanned_pair<From, 6>(d16, in, local, scan_quant, coder_form, zero, zero_bytes);
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
  if constexpr (n == 2) {
    // Per pair of outputs, 16 zero bytes of each block per 128 bits: one permute brings a
    // block's 32 positions of two pairs together, and one byte mask gives them.
    const auto bits = [](__m256i v) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v)));
    };
    const __m256i z01 = zero_bytes[0].raw, z23 = zero_bytes[1].raw;
    const __m256i z45 = zero_bytes[2].raw, z67 = zero_bytes[3].raw;
    zero[0] = bits(_mm256_permute2x128_si256(z01, z23, 0x20)) |
              bits(_mm256_permute2x128_si256(z45, z67, 0x20)) << 32;
    zero[1] = bits(_mm256_permute2x128_si256(z01, z23, 0x31)) |
              bits(_mm256_permute2x128_si256(z45, z67, 0x31)) << 32;
  }
#endif
  for (size_t b = 0; b < n; ++b) masks[b] = fdct_detail::mask_from_positions(zero[b], form);
}

// Transforms and quantises the blocks that D holds side by side; with masks, also scans them as
// kestrel_scan_mask does, while they are still in registers (scan_quant: the quantiser's
// scan_rows, which the scan then needs).
// x: row i of every block in vector i. Samples: x holds samples times 8 (0..2047), whose
// coefficients stay within +-2047 (see row_rounder), so the row sums may be rounded in 16 bits.
template <bool Samples = false, class D>
HWY_INLINE void fdct_quant_rows(D d16, const hn::VFromD<D> (&x)[8], int16_t* const* blocks,
                                const int16_t* quant, const int16_t* scan_quant, bool uniform,
                                uint64_t* masks, fdct_detail::mask_form form) {
  using V = hn::VFromD<D>;
  const hn::Repartition<int32_t, D> d32;
  const auto& table = fdct_detail::vector_table;
  const fdct_detail::rounder_table& rounders = uniform ? table.uniform_rounders : table.rounders;

  // Column pass: the lanes are the eight columns.
  const V one = hn::Set(d16, 1);
  const V t0 = hn::Add(x[0], x[7]), t7 = hn::Sub(x[0], x[7]);
  const V t1 = hn::Add(x[1], x[6]), t6 = hn::Sub(x[1], x[6]);
  const V t2 = hn::Add(x[2], x[5]), t5 = hn::Sub(x[2], x[5]);
  const V t3 = hn::Add(x[3], x[4]), t4 = hn::Sub(x[3], x[4]);
  const V e0 = hn::Add(t0, t3), e1 = hn::Add(t1, t2);
  const V e2 = hn::Sub(t0, t3), e3 = hn::Sub(t1, t2);
  V y[8];
  y[0] = hn::Add(e0, e1);
  y[4] = hn::Sub(e0, e1);
  y[2] = hn::Or(hn::Add(e2, mul_floor(d16, e3, 13573)), one);
  y[6] = hn::Or(hn::Sub(mul_floor(d16, e2, 13573), e3), one);
  const V cos4 = hn::Set(d16, 23170);
  const V m = hn::MulFixedPoint15(hn::Add(t6, t5), cos4);
  const V p = hn::MulFixedPoint15(hn::Sub(t6, t5), cos4);
  const V o1 = hn::Add(t7, m), o2 = hn::Add(t4, p);
  const V o3 = hn::Sub(t7, m), o4 = hn::Sub(t4, p);
  y[1] = hn::Add(o1, mul_floor(d16, o2, 6518));
  y[7] = hn::Sub(mul_floor(d16, o1, 6518), o2);
  y[3] = hn::Sub(o3, hn::Add(o4, mul_floor(d16, o4, -10873)));
  y[5] = hn::Add(hn::Add(o3, mul_floor(d16, o3, -10873)), o4);

  // Row pass. Rows a and a + 1 interleaved by 32-bit pairs give columns (0, 1) of row a, of row
  // a + 1, then columns (2, 3) of each; the same of columns 4-7, with each pair reversed and the
  // two halves swapped, lines columns (7, 6) and (5, 4) up under them. One add and one subtract
  // then give the sums s_j and the differences d_j of columns j and 7 - j in pairs (s0, s1)
  // (s2, s3) and (d0, d1) (d2, d3) of both rows, and interleaving the 64-bit halves of rows 4h,
  // 4h+1 with those of 4h+2, 4h+3 puts one pair of each of the four rows in a vector, as the
  // multiply-adds take them.
  V z[2][2][2];  // [even s / odd d][pair of inputs][rows 0-3 / 4-7]
  {
    const hn::Repartition<uint8_t, D> d8;
    const hn::Repartition<int64_t, D> d64;
    alignas(16) static constexpr uint8_t mirror[16] = {10, 11, 8, 9, 14, 15, 12, 13,
                                                       2,  3,  0, 1, 6,  7,  4,  5};
    const auto mirror_index = hn::LoadDup128(d8, mirror);
    hn::VFromD<decltype(d64)> sums[4], diffs[4];  // per pair of rows 2k, 2k+1
    for (int k = 0; k < 4; ++k) {
      const auto a = hn::BitCast(d32, y[2 * k]), b = hn::BitCast(d32, y[2 * k + 1]);
      const V low = hn::BitCast(d16, hn::InterleaveLower(d32, a, b));
      const V high = hn::BitCast(
          d16, hn::TableLookupBytes(hn::BitCast(d8, hn::InterleaveUpper(d32, a, b)), mirror_index));
      sums[k] = hn::BitCast(d64, hn::Add(low, high));
      diffs[k] = hn::BitCast(d64, hn::Sub(low, high));
    }
    for (int h = 0; h < 2; ++h) {
      z[0][0][h] = hn::BitCast(d16, hn::InterleaveLower(d64, sums[2 * h], sums[2 * h + 1]));
      z[0][1][h] = hn::BitCast(d16, hn::InterleaveUpper(d64, sums[2 * h], sums[2 * h + 1]));
      z[1][0][h] = hn::BitCast(d16, hn::InterleaveLower(d64, diffs[2 * h], diffs[2 * h + 1]));
      z[1][1][h] = hn::BitCast(d16, hn::InterleaveUpper(d64, diffs[2 * h], diffs[2 * h + 1]));
    }
  }
  // The sums of rows 4h..4h+3 of column u of every block, in 32-bit lanes, from `start`; and
  // the quad of coefficients they round to.
  const auto products = [&](int u, int h, hn::VFromD<decltype(d32)> start) {
    const int odd = u & 1;
    auto sum1 = hn::Zero(d32);
    auto sum0 = hn::ReorderWidenMulAccumulate(d32, z[odd][0][h],
                                              hn::Load(d16, table.factors[u][h][0]), start, sum1);
    sum0 = hn::ReorderWidenMulAccumulate(d32, z[odd][1][h], hn::Load(d16, table.factors[u][h][1]),
                                         sum0, sum1);
    return hn::RearrangeToOddPlusEven(sum0, sum1);
  };
  const auto quad = [&](int u, int h) {
    return hn::ShiftRight<20>(products(u, h, hn::Load(d32, rounders[u][h])));
  };
  V c[8];
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  constexpr bool column_scan = kestrel_blocks_per_vector<D>() == 4;
#else
  constexpr bool column_scan = false;
#endif
  // At one block per vector; with two, the 32-bit rounding below measures faster.
  if constexpr (Samples && kestrel_blocks_per_vector<D>() == 1) {
    if (masks && !uniform) {
      // Per 128-bit block: the quads of columns 2m and 2m + 1 interleaved (see
      // interleaved_lane), taken as the high halves of their sums, rounded and shifted in 16
      // bits; then scanned straight from them and quantised in scan order.
      const hn::Repartition<uint32_t, D> du32;
      const auto zero = hn::Zero(d32);
      for (int k = 0; k < 8; ++k) {
        const V even =
            hn::BitCast(d16, hn::ShiftRight<16>(hn::BitCast(du32, products(k & ~1, k & 1, zero))));
        const V high = blend_lanes<0xAA>(d16, hn::BitCast(d16, products(k | 1, k & 1, zero)), even);
        c[k] = hn::ShiftRight<4>(hn::Add(high, hn::Load(d16, table.interleaved_rounders[k])));
      }
      store_scanned<fdct_detail::scan_from::interleaved_quads>(d16, c, blocks, masks, form,
                                                               scan_quant);
      return;
    }
  }
  if (masks && !column_scan) {
    // Per 128-bit block: the quads of columns 2m and 2m + 1 (see quad_source), then scanned
    // straight from them and quantised in scan order.
    for (int k = 0; k < 8; ++k)
      c[k] = kestrel_pack_halves(d16, quad(k & ~1, k & 1), quad(k | 1, k & 1));
    store_scanned<fdct_detail::scan_from::quads>(d16, c, blocks, masks, form, scan_quant);
    return;
  }
  // Per 128-bit block: rows 0-3 of column u, then rows 4-7.
  for (int u = 0; u < 8; ++u) c[u] = kestrel_pack_halves(d16, quad(u, 0), quad(u, 1));
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if constexpr (column_scan) {
    if (masks) {
      quant_scan_columns(c, blocks, quant, masks, form);
      return;
    }
  }
#endif
  // Back to row-major, then quantise.
  kestrel_transpose8x8(d16, c);
  for (int i = 0; i < 8; ++i) {
    c[i] = hn::MulFixedPoint15(c[i], hn::LoadDup128(d16, quant + 8 * i));
    kestrel_store_row(d16, c[i], blocks, i);
  }
}

template <class D>
HWY_INLINE void fdct_quant_vector(D d16, int16_t* const* blocks, const int16_t* quant,
                                  const int16_t* scan_quant, bool uniform, uint64_t* masks,
                                  fdct_detail::mask_form form) {
  hn::VFromD<D> x[8];
  for (int i = 0; i < 8; ++i) x[i] = kestrel_load_row(d16, blocks, i);
  fdct_quant_rows(d16, x, blocks, quant, scan_quant, uniform, masks, form);
}
#endif

// Packed 8-bit 4:2:2 straight into the transform. With four blocks to a vector, source rows i
// and i + 8 in one vector give row i of the four luma blocks, and, with one permute, row i of
// Cb and Cr of both halves. False where the target has no such kernel.
bool fdct_quant_packed422_kernel(const uint8_t* src, ptrdiff_t stride, bool luma_high,
                                 int16_t* const* blocks, const int16_t* HWY_RESTRICT quant,
                                 const int16_t* HWY_RESTRICT scan_quant, uint64_t* masks) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if (!src) return true;  // asks whether the kernel exists
  const hn::Full512<int16_t> d16;
  using V = hn::Vec512<int16_t>;
  // Per source row pair, 16-bit lanes Cb0 Cr0 Cb1 Cr1 ... of row i, then of row i + 8.
  alignas(64) static constexpr int16_t chroma_order[32] = {
      0,  2,  4,  6,  8,  10, 12, 14, 1,  3,  5,  7,  9,  11, 13, 15,
      16, 18, 20, 22, 24, 26, 28, 30, 17, 19, 21, 23, 25, 27, 29, 31};
  const __m512i order = _mm512_load_si512(chroma_order);
  // Byte multiply-adds take a sample out of each 16-bit pair and scale it by 8 in one step.
  const __m512i luma_weights = _mm512_set1_epi16(luma_high ? 0x0800 : 0x0008);
  const __m512i chroma_weights = _mm512_set1_epi16(luma_high ? 0x0008 : 0x0800);
  V luma[8], chroma[8];
  for (int i = 0; i < 8; ++i) {
    const uint8_t* top = src + i * stride;
    const uint8_t* bottom = top + 8 * stride;
    // Ahead of the next macroblocks, as the fetch does.
    hwy::Prefetch(top + 256);
    hwy::Prefetch(bottom + 256);
    const __m512i v = _mm512_inserti64x4(
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom)), 1);
    luma[i] = V{_mm512_maddubs_epi16(v, luma_weights)};
    chroma[i] = V{_mm512_permutexvar_epi16(order, _mm512_maddubs_epi16(v, chroma_weights))};
  }
  fdct_quant_rows<true>(d16, luma, blocks, quant, scan_quant, false, masks,
                        fdct_detail::mask_form::coded);
  fdct_quant_rows<true>(d16, chroma, blocks + 4, quant, scan_quant, false, masks + 4,
                        fdct_detail::mask_form::coded);
  return true;
#elif HWY_TARGET == HWY_AVX2
  // Two blocks per vector: per half of the macroblock, one source row is a row of both luma
  // blocks, and after a byte shuffle and a quarter permute a row of its Cb and Cr blocks. Luma
  // and chroma take turns, so that eight vectors of input are live at a time.
  if (!src) return true;
  const hn::Full256<int16_t> d16;
  using V = hn::Vec256<int16_t>;
  // Per 128 bits, the chroma bytes of Cb0 Cr0 Cb1 Cr1 Cb2 Cr2 Cb3 Cr3 to 16-bit lanes Cb0..Cb3
  // Cr0..Cr3 (luma in the high bytes; in the low bytes, each index one more).
  const __m256i split = _mm256_add_epi8(
      _mm256_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, 2, -1, 6, -1, 10, -1, 14, -1,  //
                       0, -1, 4, -1, 8, -1, 12, -1, 2, -1, 6, -1, 10, -1, 14, -1),
      _mm256_set1_epi16(luma_high ? 0 : 1));
  // A byte multiply-add takes the luma sample out of each 16-bit pair and scales it by 8.
  const __m256i luma_weights = _mm256_set1_epi16(luma_high ? 0x0800 : 0x0008);
  for (int half = 0; half < 2; ++half) {
    const uint8_t* rows = src + 8 * half * stride;
    V x[8];
    for (int i = 0; i < 8; ++i) {
      const uint8_t* row = rows + i * stride;
      hwy::Prefetch(row + 256);
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
      x[i] = V{_mm256_maddubs_epi16(v, luma_weights)};
    }
    fdct_quant_rows<true>(d16, x, blocks + 2 * half, quant, scan_quant, false, masks + 2 * half,
                          fdct_detail::mask_form::coded);
    for (int i = 0; i < 8; ++i) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i * stride));
      x[i] = V{_mm256_slli_epi16(_mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, split), 0xD8), 3)};
    }
    fdct_quant_rows<true>(d16, x, blocks + 4 + 2 * half, quant, scan_quant, false,
                          masks + 4 + 2 * half, fdct_detail::mask_form::coded);
  }
  return true;
#elif HWY_TARGET == HWY_SSE4
  // One block per vector: per half of the macroblock, the left and right 16 bytes of a source
  // row give a row of each luma block, and their chroma, split by byte shuffles, a row of the Cb
  // and of the Cr block.
  if (!src) return true;
  const hn::Full128<int16_t> d16;
  using V = hn::Vec128<int16_t>;
  // 16-bit lanes Cb0 Cr0 Cb1 Cr1 Cb2 Cr2 Cb3 Cr3 to Cb0..Cb3 Cr0..Cr3.
  const __m128i split = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  // Byte multiply-adds take a sample out of each 16-bit pair and scale it by 8 in one step.
  const __m128i luma_weights = _mm_set1_epi16(luma_high ? 0x0800 : 0x0008);
  const __m128i chroma_weights = _mm_set1_epi16(luma_high ? 0x0008 : 0x0800);
  const auto luma_of = [&](__m128i v) { return V{_mm_maddubs_epi16(v, luma_weights)}; };
  const auto chroma_of = [&](__m128i v) {
    return _mm_shuffle_epi8(_mm_maddubs_epi16(v, chroma_weights), split);
  };
  for (int half = 0; half < 2; ++half) {
    const uint8_t* rows = src + 8 * half * stride;
    V x[4][8];  // luma left, luma right, Cb, Cr
    for (int i = 0; i < 8; ++i) {
      const uint8_t* row = rows + i * stride;
      hwy::Prefetch(row + 256);
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
      x[0][i] = luma_of(a);
      x[1][i] = luma_of(b);
      const __m128i ca = chroma_of(a), cb = chroma_of(b);
      x[2][i] = V{_mm_unpacklo_epi64(ca, cb)};
      x[3][i] = V{_mm_unpackhi_epi64(ca, cb)};
    }
    // Blocks 2 half and 2 half + 1 (luma), 4 + 2 half (Cb) and 5 + 2 half (Cr).
    for (int k = 0; k < 4; ++k) {
      const int b = k < 2 ? 2 * half + k : 2 + 2 * half + k;
      fdct_quant_rows<true>(d16, x[k], blocks + b, quant, scan_quant, false, masks + b,
                            fdct_detail::mask_form::coded);
    }
  }
  return true;
#else
  (void)src, (void)stride, (void)luma_high, (void)blocks, (void)quant, (void)scan_quant,
      (void)masks;
  return false;
#endif
}

// masks null: transform and quantise only.
void fdct_quant_blocks_kernel(unsigned count, int16_t* const* blocks,
                              const int16_t* HWY_RESTRICT quant,
                              const int16_t* HWY_RESTRICT scan_quant, bool uniform, uint64_t* masks,
                              int form_value) {
  const auto form = static_cast<fdct_detail::mask_form>(form_value);
#if ZAV_HWY_VECTOR
  const kestrel_wide_t wide;
  constexpr unsigned per_vector = kestrel_blocks_per_vector<kestrel_wide_t>();
  unsigned i = 0;
  for (; i + per_vector <= count; i += per_vector)
    fdct_quant_vector(wide, blocks + i, quant, scan_quant, uniform, masks ? masks + i : nullptr,
                      form);
  for (; i < count; ++i) {
    fdct_quant_vector(kestrel_block_t16(), blocks + i, quant, scan_quant, uniform,
                      masks ? masks + i : nullptr, form);
  }
#else
  (void)scan_quant;
  for (unsigned i = 0; i < count; ++i) {
    (uniform ? kestrel_fdct_quant_uniform_portable : kestrel_fdct_quant_portable)(blocks[i], quant);
    if (masks) {
      masks[i] = kestrel_scan_mask_portable(blocks[i]);
      if (form == fdct_detail::mask_form::coded) masks[i] = kestrel_to_coder_form(blocks[i]);
    }
  }
#endif
}

void fdct_quant_kernel(int16_t* block, const int16_t* HWY_RESTRICT quant, bool uniform) {
  int16_t* const one[1] = {block};
  fdct_quant_blocks_kernel(1, one, quant, nullptr, uniform, nullptr, 0);
}

uint64_t scan_mask_kernel(int16_t* HWY_RESTRICT block) {
#if ZAV_HWY_VECTOR
  const d16_t d16;
  v16_t rows[8];
  for (int i = 0; i < 8; ++i) rows[i] = hn::LoadU(d16, block + 8 * i);
  int16_t* const one[1] = {block};
  uint64_t zero = 0;
  store_scanned<fdct_detail::scan_from::rows>(d16, rows, one, &zero, fdct_detail::mask_form::zero);
  return zero;
#else
  return kestrel_scan_mask_portable(block);
#endif
}

}  // namespace Processing::ZAV::Codecs::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Processing::ZAV::Codecs {

HWY_EXPORT(fdct_quant_kernel);
HWY_EXPORT(fdct_quant_blocks_kernel);
HWY_EXPORT(scan_mask_kernel);
HWY_EXPORT(fdct_quant_packed422_kernel);

void kestrel_quantiser_prepare(kestrel_quantiser_t& quantiser, const int16_t* natural) {
  if (natural != quantiser.natural)
    std::memcpy(quantiser.natural, natural, sizeof(quantiser.natural));
  for (int s = 0; s < 64; ++s) quantiser.scan[s] = quantiser.natural[kestrel_zigzag_scan[s]];
  for (int o = 0; o < 8; ++o)
    for (int i = 0; i < 32; ++i) quantiser.scan_rows[o][i] = quantiser.scan[8 * o + i % 8];
}

bool kestrel_fdct_quant_packed422(const uint8_t* src, ptrdiff_t stride, bool luma_high,
                                  int16_t* const* blocks, const kestrel_quantiser_t& quantiser,
                                  uint64_t* ac_masks) {
  return HWY_DYNAMIC_DISPATCH(fdct_quant_packed422_kernel)(
      src, stride, luma_high, blocks, quantiser.natural, quantiser.scan_rows[0], ac_masks);
}

bool kestrel_fdct_quant_packed422(const uint8_t* src, ptrdiff_t stride, bool luma_high,
                                  int16_t* const* blocks, const int16_t* quant,
                                  uint64_t* ac_masks) {
  kestrel_quantiser_t quantiser;
  kestrel_quantiser_prepare(quantiser, quant);
  return kestrel_fdct_quant_packed422(src, stride, luma_high, blocks, quantiser, ac_masks);
}

bool kestrel_fdct_has_packed422() {
  return HWY_DYNAMIC_DISPATCH(fdct_quant_packed422_kernel)(nullptr, 0, false, nullptr, nullptr,
                                                           nullptr, nullptr);
}

void kestrel_fdct_quant_packed422_portable(const uint8_t* src, ptrdiff_t stride, bool luma_high,
                                           int16_t* const* blocks, const int16_t* quant,
                                           uint64_t* ac_masks) {
  // Blocks 0-3 luma (top left, top right, bottom left, bottom right), then Cb top, Cr top, Cb
  // bottom, Cr bottom.
  for (int r = 0; r < 16; ++r) {
    const uint8_t* row = src + r * stride;
    const int half = r >> 3, at = 8 * (r & 7);
    for (int i = 0; i < 16; ++i)
      blocks[2 * half + i / 8][at + i % 8] =
          static_cast<int16_t>(8 * row[2 * i + (luma_high ? 1 : 0)]);
    for (int i = 0; i < 8; ++i) {
      blocks[4 + 2 * half][at + i] = static_cast<int16_t>(8 * row[4 * i + (luma_high ? 0 : 1)]);
      blocks[5 + 2 * half][at + i] = static_cast<int16_t>(8 * row[4 * i + (luma_high ? 2 : 3)]);
    }
  }
  kestrel_fdct_quant_scan_coded_portable(8, blocks, quant, ac_masks);
}

uint64_t kestrel_scan_mask(int16_t* block) { return HWY_DYNAMIC_DISPATCH(scan_mask_kernel)(block); }

uint64_t kestrel_scan_mask_portable(int16_t* block) {
  int16_t in[64];
  std::memcpy(in, block, sizeof(in));
  uint64_t zero = 0;
  for (int s = 0; s < 64; ++s) {
    block[s] = in[kestrel_zigzag_scan[s]];
    if (block[s] == 0) zero |= uint64_t{1} << (63 - s);
  }
  return zero;
}

void kestrel_fdct_quant(int16_t* block, const int16_t* quant) {
  HWY_DYNAMIC_DISPATCH(fdct_quant_kernel)(block, quant, false);
}

void kestrel_fdct_quant_scan_blocks(unsigned count, int16_t* const* blocks, const int16_t* quant,
                                    uint64_t* zero_masks) {
  kestrel_quantiser_t quantiser;
  kestrel_quantiser_prepare(quantiser, quant);
  HWY_DYNAMIC_DISPATCH(fdct_quant_blocks_kernel)
  (count, blocks, quantiser.natural, quantiser.scan_rows[0], false, zero_masks,
   static_cast<int>(fdct_detail::mask_form::zero));
}

void kestrel_fdct_quant_scan_coded(unsigned count, int16_t* const* blocks,
                                   const kestrel_quantiser_t& quantiser, uint64_t* ac_masks) {
  HWY_DYNAMIC_DISPATCH(fdct_quant_blocks_kernel)
  (count, blocks, quantiser.natural, quantiser.scan_rows[0], false, ac_masks,
   static_cast<int>(fdct_detail::mask_form::coded));
}

void kestrel_fdct_quant_scan_coded(unsigned count, int16_t* const* blocks, const int16_t* quant,
                                   uint64_t* ac_masks) {
  kestrel_quantiser_t quantiser;
  kestrel_quantiser_prepare(quantiser, quant);
  kestrel_fdct_quant_scan_coded(count, blocks, quantiser, ac_masks);
}

void kestrel_fdct_quant_scan_coded_portable(unsigned count, int16_t* const* blocks,
                                            const int16_t* quant, uint64_t* ac_masks) {
  for (unsigned i = 0; i < count; ++i) {
    kestrel_fdct_quant_portable(blocks[i], quant);
    kestrel_scan_mask_portable(blocks[i]);
    ac_masks[i] = kestrel_to_coder_form(blocks[i]);
  }
}

uint64_t kestrel_to_coder_form(int16_t* block) {
  uint64_t mask = 0;
  for (int s = 1; s < 64; ++s) {
    block[s] = static_cast<int16_t>(static_cast<uint16_t>(block[s]) << 4);
    if (block[s] != 0) mask |= uint64_t{1} << (s - 1);
  }
  return mask;
}

uint64_t kestrel_coded_mask(uint64_t zero_mask) {
  return fdct_detail::mask_from_positions(fdct_detail::reverse64(zero_mask),
                                          fdct_detail::mask_form::coded);
}

void kestrel_fdct_quant_uniform(int16_t* block, const int16_t* quant) {
  HWY_DYNAMIC_DISPATCH(fdct_quant_kernel)(block, quant, true);
}

void kestrel_fdct_row(int16_t* row, int row_index) {
  kestrel_fdct_row_rounded(row, row_index, false);
}

void kestrel_fdct_row_rounded(int16_t* row, int row_index, bool uniform) {
  using namespace fdct_detail;
  int16_t s[4], d[4];
  for (int j = 0; j < 4; ++j) {
    s[j] = wrap16(row[j] + row[7 - j]);
    d[j] = wrap16(row[j] - row[7 - j]);
  }
  for (int u = 0; u < 8; ++u) {
    const int16_t* in = (u & 1) ? d : s;
    uint32_t sum = static_cast<uint32_t>(row_rounder(row_index, u, uniform)) << 16;
    for (int j = 0; j < 4; ++j)
      sum += static_cast<uint32_t>(row_factor(row_index, u, j) * int32_t{in[j]});
    row[u] = wrap16(static_cast<int32_t>(sum) >> 20);
  }
}

namespace {

void fdct_quant_scalar(int16_t* block, const int16_t* quant, bool uniform) {
  using namespace fdct_detail;
  for (int col = 0; col < 8; ++col) {
    int16_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = block[8 * i + col];
    const int16_t t0 = wrap16(x[0] + x[7]), t7 = wrap16(x[0] - x[7]);
    const int16_t t1 = wrap16(x[1] + x[6]), t6 = wrap16(x[1] - x[6]);
    const int16_t t2 = wrap16(x[2] + x[5]), t5 = wrap16(x[2] - x[5]);
    const int16_t t3 = wrap16(x[3] + x[4]), t4 = wrap16(x[3] - x[4]);
    const int16_t e0 = wrap16(t0 + t3), e1 = wrap16(t1 + t2);
    const int16_t e2 = wrap16(t0 - t3), e3 = wrap16(t1 - t2);
    int16_t y[8];
    y[0] = wrap16(e0 + e1);
    y[4] = wrap16(e0 - e1);
    y[2] = wrap16(wrap16(e2 + mul(e3, 13573)) | 1);
    y[6] = wrap16(wrap16(mul(e2, 13573) - e3) | 1);
    const int16_t m = rmul(wrap16(t6 + t5), 23170);
    const int16_t p = rmul(wrap16(t6 - t5), 23170);
    const int16_t o1 = wrap16(t7 + m), o2 = wrap16(t4 + p);
    const int16_t o3 = wrap16(t7 - m), o4 = wrap16(t4 - p);
    y[1] = wrap16(o1 + mul(o2, 6518));
    y[7] = wrap16(mul(o1, 6518) - o2);
    y[3] = wrap16(o3 - wrap16(o4 + mul(o4, -10873)));
    y[5] = wrap16(wrap16(o3 + mul(o3, -10873)) + o4);
    for (int i = 0; i < 8; ++i) block[8 * i + col] = y[i];
  }
  for (int row = 0; row < 8; ++row) kestrel_fdct_row_rounded(block + 8 * row, row, uniform);
  for (int i = 0; i < 64; ++i) block[i] = rmul(block[i], quant[i]);
}

}  // namespace

void kestrel_fdct_quant_portable(int16_t* block, const int16_t* quant) {
  fdct_quant_scalar(block, quant, false);
}

void kestrel_fdct_quant_uniform_portable(int16_t* block, const int16_t* quant) {
  fdct_quant_scalar(block, quant, true);
}

}  // namespace Processing::ZAV::Codecs
#endif  // HWY_ONCE
