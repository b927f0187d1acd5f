#include "codec/kestrel/kestrel_idct.h"

#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "codec/kestrel/kestrel_idct.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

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

template <bool Eight>
void idct_kernel(int16_t* block, uint16_t row_mask, const int16_t* table);

#if ZAV_HWY_VECTOR
namespace hn = hwy::HWY_NAMESPACE;
using D16 = hn::Full128<int16_t>;
using D32 = hn::Full128<int32_t>;
using D64 = hn::Full128<int64_t>;
using V16 = hn::Vec128<int16_t>;
using V32 = hn::Vec128<int32_t>;

// 8x8 transpose of 16-bit lanes: out[i] lane k = in[k] lane i.
HWY_INLINE void transpose8(const V16 in[8], V16 out[8]) {
  const D16 d16;
  const D32 d32;
  const D64 d64;
  V16 a[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = hn::InterleaveLower(in[2 * i], in[2 * i + 1]);
    a[2 * i + 1] = hn::InterleaveUpper(d16, in[2 * i], in[2 * i + 1]);
  }
  hn::Vec128<int32_t> b[8];
  for (int h = 0; h < 2; ++h) {  // rows 0-3, then rows 4-7
    const auto p0 = hn::BitCast(d32, a[4 * h]), p1 = hn::BitCast(d32, a[4 * h + 1]);
    const auto p2 = hn::BitCast(d32, a[4 * h + 2]), p3 = hn::BitCast(d32, a[4 * h + 3]);
    b[4 * h + 0] = hn::InterleaveLower(p0, p2);       // columns 0, 1
    b[4 * h + 1] = hn::InterleaveUpper(d32, p0, p2);  // columns 2, 3
    b[4 * h + 2] = hn::InterleaveLower(p1, p3);       // columns 4, 5
    b[4 * h + 3] = hn::InterleaveUpper(d32, p1, p3);  // columns 6, 7
  }
  for (int c = 0; c < 4; ++c) {
    const auto lo = hn::BitCast(d64, b[c]), hi = hn::BitCast(d64, b[4 + c]);
    out[2 * c] = hn::BitCast(d16, hn::InterleaveLower(lo, hi));
    out[2 * c + 1] = hn::BitCast(d16, hn::InterleaveUpper(d64, lo, hi));
  }
}

// floor(x * k / 32768) for 16-bit lanes; the column constants keep it within 16 bits.
HWY_INLINE V16 mul_q15(V16 x, V16 k) {
  const hn::Full128<uint16_t> du;
  const D16 d;
  const V16 hi = hn::MulHigh(x, k);
  const V16 lo = hn::Mul(x, k);
  return hn::Or(hn::ShiftLeft<1>(hi), hn::BitCast(d, hn::ShiftRight<15>(hn::BitCast(du, lo))));
}

template <bool Eight>
HWY_INLINE void idct_vector(int16_t* block, uint16_t row_mask, const int16_t* table) {
  using namespace idct_detail;
  const D16 d16;
  const D32 d32;
  const hn::Half<D16> d16h;
  const auto& row_pairs = row_pair_constants.f;

  // Dequantise; then transpose so that lane k is row k and vector i is position i of the rows.
  V16 x[8], xt[8];
  for (int k = 0; k < 8; ++k) {
    x[k] = hn::ShiftRight<4>(hn::Mul(hn::LoadU(d16, block + 8 * k), hn::LoadU(d16, table + 8 * k)));
  }
  transpose8(x, xt);

  // Row pass, four rows at a time: the inputs are paired, (x0, x4), (x2, x6), (x1, x3) and
  // (x5, x7) of each row, and each sum of two products is one widening multiply-add with the
  // row's constants in its lanes. Products and sums wrap at 32 bits, as in the scalar twin.
  const int32_t* round = Eight ? row_round8 : row_round16;
  V16 out[8];
  hn::Vec64<int16_t> half_out[2][8];
  for (int h = 0; h < 2; ++h) {
    const auto pair = [&](int a, int b) {
      return h == 0 ? hn::InterleaveLower(d16, xt[a], xt[b]) : hn::InterleaveUpper(d16, xt[a], xt[b]);
    };
    const V16 x04 = pair(0, 4), x26 = pair(2, 6), x13 = pair(1, 3), x57 = pair(5, 7);
    const auto& k = row_pairs[h];
    const auto madd = [&](V16 x, const int16_t* factors) {
      V32 unused = hn::Zero(d32);
      const V32 sum =
          hn::ReorderWidenMulAccumulate(d32, x, hn::Load(d16, factors), hn::Zero(d32), unused);
      return hn::RearrangeToOddPlusEven(sum, unused);
    };
    const V32 r = hn::LoadU(d32, round + 4 * h);
    const V32 a_sum = hn::Add(r, madd(x04, k[0])), a_diff = hn::Add(r, madd(x04, k[1]));
    const V32 b0 = madd(x26, k[2]), b1 = madd(x26, k[3]);
    const V32 e[4] = {hn::Add(a_sum, b0), hn::Add(a_diff, b1), hn::Sub(a_diff, b1),
                      hn::Sub(a_sum, b0)};
    V32 o[4];
    for (int j = 0; j < 4; ++j) o[j] = hn::Add(madd(x13, k[4 + j]), madd(x57, k[8 + j]));
    for (int j = 0; j < 4; ++j) {
      half_out[h][j] = hn::DemoteTo(d16h, hn::ShiftRight<11>(hn::Add(e[j], o[j])));
      half_out[h][7 - j] = hn::DemoteTo(d16h, hn::ShiftRight<11>(hn::Sub(e[j], o[j])));
    }
  }

  // Rows whose mask bit is clear take the shortcut: row 0 the scaled DC, rows 1 and 2 the
  // rounding remainder of the 8-bit kernel, the others 0.
  HWY_ALIGN static constexpr int16_t row_bits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  const auto has_row = hn::Ne(hn::And(hn::Set(d16, static_cast<int16_t>(row_mask)),
                                      hn::Load(d16, row_bits)),
                              hn::Zero(d16));
  HWY_ALIGN int16_t shortcut[8] = {
      static_cast<int16_t>(static_cast<uint16_t>(block[0]) * 8u + (Eight ? 32u : 4u)),
      Eight ? int16_t{1} : int16_t{0}, Eight ? int16_t{1} : int16_t{0}, 0, 0, 0, 0, 0};
  const V16 flat = hn::Load(d16, shortcut);
  for (int j = 0; j < 8; ++j) {
    out[j] = hn::IfThenElse(has_row, hn::Combine(d16, half_out[1][j], half_out[0][j]), flat);
  }

  // Column pass on all eight columns at once: r[k] is row k.
  V16 r[8];
  transpose8(out, r);
  const V16 c_tan1 = hn::Set(d16, tan1), c_tan3 = hn::Set(d16, tan3m1);
  const V16 c_tan2 = hn::Set(d16, tan2), c_cos4 = hn::Set(d16, cos4);
  const V16 t = hn::Add(r[0], r[4]), a = hn::Sub(r[0], r[4]);
  const V16 m = hn::Add(r[3], hn::Add(r[5], mul_q15(r[5], c_tan3)));
  const V16 p = hn::Add(r[1], mul_q15(r[7], c_tan1));
  const V16 v = hn::Add(r[2], mul_q15(r[6], c_tan2));
  const V16 A = hn::Sub(mul_q15(r[2], c_tan2), r[6]);
  const V16 Q = hn::Sub(hn::Add(r[3], mul_q15(r[3], c_tan3)), r[5]);
  const V16 E = hn::Sub(mul_q15(r[1], c_tan1), r[7]);
  const V16 G = mul_q15(hn::Add(hn::Sub(p, m), hn::Add(Q, E)), c_cos4);
  const V16 H = mul_q15(hn::Sub(hn::Sub(p, m), hn::Add(Q, E)), c_cos4);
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
    const hn::Full64<uint8_t> d8h;
    const hn::Full128<uint8_t> d8;
    auto* bytes = reinterpret_cast<uint8_t*>(block);
    for (int k = 0; k < 4; ++k) {
      const auto lo = hn::DemoteTo(d8h, hn::ShiftRight<6>(s[2 * k]));
      const auto hi = hn::DemoteTo(d8h, hn::ShiftRight<6>(s[2 * k + 1]));
      hn::StoreU(hn::Combine(d8, hi, lo), d8, bytes + 32 * k);
    }
  } else {
    const V16 zero = hn::Zero(d16), top = hn::Set(d16, 2047);
    for (int k = 0; k < 8; ++k) {
      hn::StoreU(hn::Min(hn::Max(hn::ShiftRight<3>(s[k]), zero), top), d16, block + 8 * k);
    }
  }
}
#endif

template <bool Eight>
void idct_kernel(int16_t* block, uint16_t row_mask, const int16_t* table) {
#if ZAV_HWY_VECTOR
  idct_vector<Eight>(block, row_mask, table);
#else
  if constexpr (Eight) {
    kestrel_idct8_scalar(block, row_mask, table);
  } else {
    kestrel_idct16_scalar(block, row_mask, table);
  }
#endif
}

void idct8_blocks_kernel(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                         const int16_t* table) {
  for (unsigned i = 0; i < count; ++i) idct_kernel<true>(blocks[i], row_masks[i], table);
}

void idct16_blocks_kernel(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                          const int16_t* table) {
  for (unsigned i = 0; i < count; ++i) idct_kernel<false>(blocks[i], row_masks[i], table);
}

}  // namespace Processing::ZAV::Codecs::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Processing::ZAV::Codecs {

HWY_EXPORT(idct8_blocks_kernel);
HWY_EXPORT(idct16_blocks_kernel);

void kestrel_idct8_blocks(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                          const int16_t* table) {
  HWY_DYNAMIC_DISPATCH(idct8_blocks_kernel)(count, blocks, row_masks, table);
}

void kestrel_idct16_blocks(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                           const int16_t* table) {
  HWY_DYNAMIC_DISPATCH(idct16_blocks_kernel)(count, blocks, row_masks, table);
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
