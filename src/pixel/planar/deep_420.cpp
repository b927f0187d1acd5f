#include "pixel/planar/deep_420.h"

#ifndef ZAV_PIXEL_DEEP_420_SHARED
#define ZAV_PIXEL_DEEP_420_SHARED
#include <array>
#include <cstring>

#include "pixel/pixel_rows.h"
#include "pixel/rgb_formulas.h"

namespace zav::pixel::detail {

// The chroma of one row pair: separate U and V rows of words, or (v null) interleaved U, V words.
struct deep_chroma {
  const uint8_t* u;
  const uint8_t* v;
  uint32_t at_u(int64_t k) const { return load16(v ? u + 2 * k : u + 4 * k); }
  uint32_t at_v(int64_t k) const { return load16(v ? v + 2 * k : u + 4 * k + 2); }
};

// A word to 8 bits: the low byte of w >> shift (8 for P016, 2 for I420P10).
inline uint32_t narrow(uint32_t w, int shift) { return (w >> shift) & 0xFF; }
// A word to 16 bits with its significant bits at the top (shift 6 for I420P10).
inline uint32_t widen(uint32_t w, int shift) { return (w << shift) & 0xFFFF; }

struct deep_rgb {
  int32_t cr, cgv, cgu, cb;
  bool rgb_order;  // R, G, B, A in memory (else B, G, R, A)
  int shift;
};

constexpr deep_rgb bt2020{107, 42, 12, 137, false, 0};
constexpr deep_rgb bt709{115, 34, 14, 135, false, 0};

// Pairs k0..pairs-1 of one row to 4-byte RGB. Words enter as w >> shift, unmasked: an I420P10
// word above 1023 gives a value above 255 that only the final clamp bounds.
inline void rgb_row_scalar(const uint8_t* y, deep_chroma c, uint8_t* dst, int64_t k0, int64_t pairs,
                           const deep_rgb& p) {
  for (int64_t k = k0; k < pairs; ++k) {
    const int32_t u = static_cast<int32_t>(c.at_u(k) >> p.shift) - 128;
    const int32_t v = static_cast<int32_t>(c.at_v(k) >> p.shift) - 128;
    for (int64_t x = 2 * k; x < 2 * k + 2; ++x) {
      const int32_t l = 74 * static_cast<int32_t>(load16(y + 2 * x) >> p.shift) - 1192;
      const uint8_t r = clamp_channel((l + p.cr * v) >> 6);
      const uint8_t g = clamp_channel((l - (p.cgv * v + p.cgu * u)) >> 6);
      const uint8_t b = clamp_channel((l + p.cb * u) >> 6);
      uint8_t* o = dst + 4 * x;
      o[0] = p.rgb_order ? r : b, o[1] = g, o[2] = p.rgb_order ? b : r, o[3] = 255;
    }
  }
}

inline void uyvy_row_scalar(const uint8_t* y, deep_chroma c, uint8_t* dst, int64_t k0,
                            int64_t pairs, int shift) {
  for (int64_t k = k0; k < pairs; ++k) {
    dst[4 * k] = static_cast<uint8_t>(narrow(c.at_u(k), shift));
    dst[4 * k + 1] = static_cast<uint8_t>(narrow(load16(y + 4 * k), shift));
    dst[4 * k + 2] = static_cast<uint8_t>(narrow(c.at_v(k), shift));
    dst[4 * k + 3] = static_cast<uint8_t>(narrow(load16(y + 4 * k + 2), shift));
  }
}

// Words i0..count-1 to bytes, or to words placed at the top.
inline void narrow_row_scalar(const uint8_t* src, uint8_t* dst, int64_t i0, int64_t count,
                              int shift) {
  for (int64_t i = i0; i < count; ++i) dst[i] = static_cast<uint8_t>(narrow(load16(src + 2 * i), shift));
}
inline void widen_row_scalar(const uint8_t* src, uint8_t* dst, int64_t i0, int64_t count,
                             int shift) {
  for (int64_t i = i0; i < count; ++i) store16(dst + 2 * i, widen(load16(src + 2 * i), shift));
}

// Separate U and V rows to interleaved U, V bytes or words.
inline void narrow_pairs_scalar(const uint8_t* u, const uint8_t* v, uint8_t* dst, int64_t k0,
                                int64_t pairs, int shift) {
  for (int64_t k = k0; k < pairs; ++k) {
    dst[2 * k] = static_cast<uint8_t>(narrow(load16(u + 2 * k), shift));
    dst[2 * k + 1] = static_cast<uint8_t>(narrow(load16(v + 2 * k), shift));
  }
}
inline void widen_pairs_scalar(const uint8_t* u, const uint8_t* v, uint8_t* dst, int64_t k0,
                               int64_t pairs, int shift) {
  for (int64_t k = k0; k < pairs; ++k) {
    store16(dst + 4 * k, widen(load16(u + 2 * k), shift));
    store16(dst + 4 * k + 2, widen(load16(v + 2 * k), shift));
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_DEEP_420_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel/planar/deep_420.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

using detail::deep_chroma;
using detail::deep_rgb;

#if ZAV_HWY_VECTOR
namespace hn = hwy::HWY_NAMESPACE;
// Full vectors of the target: 16, 32 or 64 bytes.
using d8x = hn::ScalableTag<uint8_t>;
using d16x = hn::Repartition<uint16_t, d8x>;
using w16 = hn::Vec<d16x>;
using b8 = hn::Vec<d8x>;

HWY_INLINE const uint16_t* words(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }
HWY_INLINE uint16_t* words(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }

// Two vectors of words reduced to the low bytes of w >> shift, in order: lo's lanes, then hi's.
HWY_INLINE b8 narrow_bytes(w16 lo, w16 hi, int shift) {
  const d8x d8;
  return hn::ConcatEven(d8, hn::BitCast(d8, hn::ShiftRightSame(hi, shift)),
                        hn::BitCast(d8, hn::ShiftRightSame(lo, shift)));
}
// Words a and b reduced alike and paired in each 16-bit lane (a's byte first in memory), which
// interleaves them without a shuffle.
HWY_INLINE w16 narrow_paired(w16 a, w16 b, int shift) {
  const d16x d16;
  return hn::Or(hn::And(hn::ShiftRightSame(a, shift), hn::Set(d16, 0xFF)),
                hn::ShiftLeft<8>(hn::ShiftRightSame(b, shift)));
}
HWY_INLINE void load_chroma(deep_chroma c, int64_t k, w16& u, w16& v) {
  const d16x d16;
  if (c.v) {
    u = hn::LoadU(d16, words(c.u) + k);
    v = hn::LoadU(d16, words(c.v) + k);
  } else {
    hn::LoadInterleaved2(d16, words(c.u) + 2 * k, u, v);
  }
}
#endif

#if ZAV_HWY_VECTOR
// Even and odd pixels' channel values (16-bit lanes, pairs in order, at most 32767) as bytes in
// pixel order, clamped to 0..255. With 512 bits the saturating pack does the clamp and leaves,
// per 128 bits, the even bytes before the odd ones, which one byte shuffle interleaves.
HWY_INLINE b8 channel_bytes(w16 even, w16 odd) {
  const d8x d8;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  alignas(16) static constexpr uint8_t interleave[16] = {0, 8,  1, 9,  2, 10, 3, 11,
                                                         4, 12, 5, 13, 6, 14, 7, 15};
  const b8 packed{_mm512_packus_epi16(even.raw, odd.raw)};
  return hn::TableLookupBytes(packed, hn::LoadDup128(d8, interleave));
#else
  const d16x d16;
  const w16 k255 = hn::Set(d16, 255);
  return hn::BitCast(d8, hn::Or(hn::Min(even, k255), hn::ShiftLeft<8>(hn::Min(odd, k255))));
#endif
}

// A constant the compiler must keep as a vector: left visible, a multiplication by it becomes
// shifts and additions, several instructions in place of one.
HWY_INLINE w16 opaque(w16 v) {
#if HWY_ARCH_X86
#if HWY_TARGET <= HWY_AVX3
  asm("" : "+v"(v.raw));
#else
  asm("" : "+x"(v.raw));
#endif
#endif
  return v;
}
#endif

#if HWY_ARCH_X86 && HWY_TARGET >= HWY_AVX2 && ZAV_HWY_VECTOR
using i16x = hn::Repartition<int16_t, d8x>;
using s16 = hn::Vec<i16x>;

// Signed words to bytes clamped to 0..255; per 128 bits a's lanes, then b's.
HWY_INLINE b8 clamped_bytes(s16 a, s16 b) {
#if HWY_TARGET == HWY_AVX2
  return b8{_mm256_packus_epi16(a.raw, b.raw)};
#else
  return b8{_mm_packus_epi16(a.raw, b.raw)};
#endif
}
// The 64-bit quarters of a vector in the order 0, 2, 1, 3 (at 128 bits, as they are).
HWY_INLINE w16 quarters_mixed(w16 v) {
#if HWY_TARGET == HWY_AVX2
  return w16{_mm256_permute4x64_epi64(v.raw, 0xD8)};
#else
  return v;
#endif
}
// The 32-bit lanes of a vector in the order 0, 2, 4, 6, 1, 3, 5, 7 (at 128 bits, as they are).
HWY_INLINE w16 pairs_mixed(w16 v) {
#if HWY_TARGET == HWY_AVX2
  return w16{_mm256_permutevar8x32_epi32(v.raw, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7))};
#else
  return v;
#endif
}
// Per 16-bit lane, the sum of the two products of a's unsigned bytes and b's signed bytes.
HWY_INLINE s16 byte_products(w16 a, w16 b) {
#if HWY_TARGET == HWY_AVX2
  return s16{_mm256_maddubs_epi16(a.raw, b.raw)};
#else
  return s16{_mm_maddubs_epi16(a.raw, b.raw)};
#endif
}

// A row pair up to 256 bits, one vector of pairs per step; returns the pairs done. Each channel
// is computed in signed 16-bit lanes: red and blue as L + T, green as L - T, with L = 74 Y - 1192
// and T the chroma term c (x - 128) (the -1192 is carried by L for P016, by the terms for
// I420P10). Every sum lies in -18728..35077: a saturating addition bounds it to 32767 (still
// above 255 after >> 6), and the pack to bytes clamps both ends, so the bytes are the scalar
// twin's. Packs and interleaves stay within 128-bit blocks: at 256 bits the luma vectors enter
// with their 64-bit quarters reordered (0, 2, 1, 3) and the chroma terms in the matching order,
// and the four interleaved vectors of a row then hold its pixels in memory order. The chroma
// terms of a step serve both rows.
template <deep_rgb p>
int64_t rgb_rows_signed(const uint8_t* const* y, deep_chroma c, uint8_t* const* dst,
                        int64_t pairs) {
  const d16x d16;
  const d8x d8;
  const i16x di;
  const auto n = static_cast<int64_t>(hn::Lanes(d16));
  const auto set = [&](int32_t value) { return hn::Set(d16, static_cast<uint16_t>(value)); };
  // P016 takes its luma words' high bytes times 74 (the low bytes times 0) and then the bias;
  // I420P10 leaves the bias to the chroma terms.
  constexpr bool p016 = p.shift == 8;
  constexpr int term_bias = p016 ? 0 : 1192;
  const w16 k74 = opaque(set(p016 ? 74 << 8 : 74)), luma_bias = set(1192);
  // P016's chroma coefficients as byte pairs for the U and V bytes: red, green, blue.
  const w16 coefficients[3] = {opaque(set(p.cr << 8)), opaque(set(p.cgu | p.cgv << 8)),
                               opaque(set(p.cb))};
  const w16 cr = opaque(set(p.cr)), cgv = opaque(set(p.cgv)), cgu = opaque(set(p.cgu)),
            cb = opaque(set(p.cb));
  const b8 alpha = hn::Set(d8, 255);
  constexpr bool checked = p.shift < 8;
  const w16 too_wide = set(checked ? (0xFFFF << (8 + p.shift)) & 0xFFFF : 0);
  int64_t k = 0;
  for (; k + n <= pairs; k += n) {
    // [channel][first or second half of the step's pixels]: each pair's term for its two pixels.
    s16 terms[3][2];
    if (p016 && !c.v) {
      // Interleaved U, V words: per pixel the high bytes of its pair's U and V as one word's
      // two bytes, less 128 (signed), then multiplied and added by byte pairs of coefficients.
      alignas(16) static constexpr uint8_t repeat[16] = {1, 3, 1, 3, 5,  7,  5,  7,
                                                         9, 11, 9, 11, 13, 15, 13, 15};
      const b8 index = hn::LoadDup128(d8, repeat), centre = hn::Set(d8, 0x80);
      for (int h = 0; h < 2; ++h) {
        const b8 uv = hn::BitCast(d8, quarters_mixed(hn::LoadU(d16, words(c.u) + 2 * k + h * n)));
        const w16 centred = hn::BitCast(d16, hn::Xor(hn::TableLookupBytes(uv, index), centre));
        for (int i = 0; i < 3; ++i) terms[i][h] = byte_products(coefficients[i], centred);
      }
    } else {
      w16 cu, cv;
      load_chroma(c, k, cu, cv);
      if (checked) {
        w16 any = hn::Or(cu, cv);
        for (int r = 0; r < 2; ++r)
          any = hn::Or(any, hn::Or(hn::LoadU(d16, words(y[r]) + 2 * k),
                                   hn::LoadU(d16, words(y[r]) + 2 * k + n)));
        if (!hn::AllTrue(d16, hn::Eq(hn::And(any, too_wide), hn::Zero(d16)))) {
          for (int r = 0; r < 2; ++r) detail::rgb_row_scalar(y[r], c, dst[r], k, k + n, p);
          continue;
        }
      }
      cu = hn::ShiftRight<p.shift>(pairs_mixed(cu));
      cv = hn::ShiftRight<p.shift>(pairs_mixed(cv));
      const w16 t[3] = {
          hn::Add(hn::Mul(cv, cr), set(-(128 * p.cr + term_bias))),
          hn::Add(hn::Add(hn::Mul(cv, cgv), hn::Mul(cu, cgu)),
                  set(term_bias - 128 * (p.cgv + p.cgu))),
          hn::Add(hn::Mul(cu, cb), set(-(128 * p.cb + term_bias)))};
      for (int i = 0; i < 3; ++i) {
        terms[i][0] = hn::BitCast(di, hn::InterleaveLower(d16, t[i], t[i]));
        terms[i][1] = hn::BitCast(di, hn::InterleaveUpper(d16, t[i], t[i]));
      }
    }
    for (int r = 0; r < 2; ++r) {
      s16 l[2];
      for (int h = 0; h < 2; ++h) {
        const w16 w = quarters_mixed(hn::LoadU(d16, words(y[r]) + 2 * k + h * n));
        l[h] = p016 ? hn::Sub(byte_products(w, k74), hn::BitCast(di, luma_bias))
                    : hn::BitCast(di, hn::Mul(hn::ShiftRight<p.shift>(w), k74));
      }
      b8 ch[3];
      for (int i = 0; i < 3; ++i) {
        const auto channel = [&](int h) {
          return hn::ShiftRight<6>(i == 1 ? hn::SaturatedSub(l[h], terms[i][h])
                                          : hn::SaturatedAdd(l[h], terms[i][h]));
        };
        ch[i] = clamped_bytes(channel(0), channel(1));
      }
      const b8 first = p.rgb_order ? ch[0] : ch[2], third = p.rgb_order ? ch[2] : ch[0];
      uint8_t* out = dst[r] + 8 * k;
      for (int h = 0; h < 2; ++h) {
        const w16 pair12 = hn::BitCast(d16, h ? hn::InterleaveUpper(d8, first, ch[1])
                                              : hn::InterleaveLower(d8, first, ch[1]));
        const w16 pair34 = hn::BitCast(d16, h ? hn::InterleaveUpper(d8, third, alpha)
                                              : hn::InterleaveLower(d8, third, alpha));
        hn::StoreU(hn::BitCast(d8, hn::InterleaveLower(d16, pair12, pair34)), d8, out);
        hn::StoreU(hn::BitCast(d8, hn::InterleaveUpper(d16, pair12, pair34)), d8, out + 2 * n);
        out += 4 * n;
      }
    }
  }
  return k;
}
#endif

// A row pair (the two rows that share a chroma row), one vector of pairs per step, in 16-bit
// lanes; x86 up to 256 bits takes rgb_rows_signed above. With every sample at most 255 after its
// shift, each channel is (S - bias) >> 6 with S = 74 Y + a non-negative chroma term (green's -c x
// is written c (255 - x) - 255 c) that stays below 65536 (blue's largest, 74 * 255 + 137 * 255,
// is 53805); subtracting the bias with saturation turns every negative channel into 0, as the
// clamp does. An I420P10 step holding a word above 1023 (its value above 255) goes to the scalar
// twin.
template <deep_rgb p>
void rgb_rows(const uint8_t* const* y, deep_chroma c, uint8_t* const* dst, int64_t pairs) {
  int64_t k = 0;
#if HWY_ARCH_X86 && HWY_TARGET >= HWY_AVX2 && ZAV_HWY_VECTOR
  k = rgb_rows_signed<p>(y, c, dst, pairs);
#elif ZAV_HWY_VECTOR
  const d16x d16;
  const d8x d8;
  const auto n = static_cast<int64_t>(hn::Lanes(d16));
  const auto set = [&](int32_t value) { return hn::Set(d16, static_cast<uint16_t>(value)); };
  const w16 cr = opaque(set(p.cr)), cgv = opaque(set(p.cgv)), cgu = opaque(set(p.cgu)),
            cb = opaque(set(p.cb)), k74 = opaque(set(74)), green_base = set(255 * (p.cgv + p.cgu)),
            red_bias = set(1192 + 128 * p.cr),
            green_bias = set(1192 + 127 * (p.cgv + p.cgu)), blue_bias = set(1192 + 128 * p.cb);
  // Bits that make a word's value exceed 255 (none for P016's shift of 8).
  constexpr bool checked = p.shift < 8;
  const w16 too_wide = set(checked ? (0xFFFF << (8 + p.shift)) & 0xFFFF : 0);
  [[maybe_unused]] const b8 alpha = hn::Set(d8, 255);
  // Whether a step holds a word whose value exceeds 255 (never with P016's shift of 8).
  const auto too_wide_in = [&](w16 words_or) {
    return checked && !hn::AllTrue(d16, hn::Eq(hn::And(words_or, too_wide), hn::Zero(d16)));
  };
  for (; k + n <= pairs; k += n) {
    w16 cu, cv, ye[2], yo[2];
    load_chroma(c, k, cu, cv);
    for (int r = 0; r < 2; ++r) hn::LoadInterleaved2(d16, words(y[r]) + 2 * k, ye[r], yo[r]);
    if (too_wide_in(hn::Or(hn::Or(hn::Or(cu, cv), hn::Or(ye[0], yo[0])), hn::Or(ye[1], yo[1])))) {
      for (int r = 0; r < 2; ++r) detail::rgb_row_scalar(y[r], c, dst[r], k, k + n, p);
      continue;
    }
    cu = hn::ShiftRight<p.shift>(cu);
    cv = hn::ShiftRight<p.shift>(cv);
    const w16 red = hn::Mul(cv, cr), blue = hn::Mul(cu, cb),
              green = hn::Sub(green_base, hn::Add(hn::Mul(cv, cgv), hn::Mul(cu, cgu)));
    for (int r = 0; r < 2; ++r) {
      const w16 le = hn::Mul(hn::ShiftRight<p.shift>(ye[r]), k74),
                lo = hn::Mul(hn::ShiftRight<p.shift>(yo[r]), k74);
      // One channel of the step's pixels as bytes in pixel order.
      const auto channel = [&](w16 chroma, w16 bias) {
        return channel_bytes(hn::ShiftRight<6>(hn::SaturatedSub(hn::Add(le, chroma), bias)),
                             hn::ShiftRight<6>(hn::SaturatedSub(hn::Add(lo, chroma), bias)));
      };
      const b8 rb = channel(red, red_bias), gb = channel(green, green_bias),
               bb = channel(blue, blue_bias);
      if (p.rgb_order)
        hn::StoreInterleaved4(rb, gb, bb, alpha, d8, dst[r] + 8 * k);
      else
        hn::StoreInterleaved4(bb, gb, rb, alpha, d8, dst[r] + 8 * k);
    }
  }
#endif
  for (int r = 0; r < 2; ++r) detail::rgb_row_scalar(y[r], c, dst[r], k, pairs, p);
}

// One instantiation per coefficient set, channel order and shift: the shifts become immediates
// and the biases constants that need no register of their own.
void rgb_rows_kernel(const uint8_t* const* y, deep_chroma c, uint8_t* const* dst, int64_t pairs,
                     const deep_rgb& p) {
  const auto run = [&]<deep_rgb base, bool rgb_order, int shift>() {
    constexpr deep_rgb fixed{base.cr, base.cgv, base.cgu, base.cb, rgb_order, shift};
    if (p.cr != fixed.cr || p.cgv != fixed.cgv || p.cgu != fixed.cgu || p.cb != fixed.cb ||
        p.rgb_order != rgb_order || p.shift != shift)
      return false;
    rgb_rows<fixed>(y, c, dst, pairs);
    return true;
  };
  const auto orders = [&]<deep_rgb base, int shift>() {
    return run.template operator()<base, false, shift>() ||
           run.template operator()<base, true, shift>();
  };
  const auto shifts = [&]<deep_rgb base>() {
    return orders.template operator()<base, 8>() || orders.template operator()<base, 2>();
  };
  if (shifts.template operator()<detail::bt2020>() || shifts.template operator()<detail::bt709>())
    return;
  for (int r = 0; r < 2; ++r) detail::rgb_row_scalar(y[r], c, dst[r], 0, pairs, p);
}

// One vector of pairs per step: the U, V bytes (paired in 16-bit lanes) interleaved with the
// luma bytes give U, Y, V, Y.
void uyvy_row_kernel(const uint8_t* y, deep_chroma c, uint8_t* dst, int64_t pairs, int shift) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  const d8x d8;
  const auto n = static_cast<int64_t>(hn::Lanes(d16));
  for (; k + n <= pairs; k += n) {
    const b8 luma = narrow_bytes(hn::LoadU(d16, words(y) + 2 * k),
                                 hn::LoadU(d16, words(y) + 2 * k + n), shift);
    b8 chroma;
    if (c.v) {
      chroma = hn::BitCast(d8, narrow_paired(hn::LoadU(d16, words(c.u) + k),
                                             hn::LoadU(d16, words(c.v) + k), shift));
    } else {
      chroma = narrow_bytes(hn::LoadU(d16, words(c.u) + 2 * k),
                            hn::LoadU(d16, words(c.u) + 2 * k + n), shift);
    }
    hn::StoreInterleaved2(chroma, luma, d8, dst + 4 * k);
  }
#endif
  detail::uyvy_row_scalar(y, c, dst, k, pairs, shift);
}

void narrow_row_kernel(const uint8_t* src, uint8_t* dst, int64_t count, int shift) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  const auto n = static_cast<int64_t>(hn::Lanes(d16));
  for (; i + 2 * n <= count; i += 2 * n)
    hn::StoreU(narrow_bytes(hn::LoadU(d16, words(src) + i), hn::LoadU(d16, words(src) + i + n),
                            shift),
               d8x(), dst + i);
#endif
  detail::narrow_row_scalar(src, dst, i, count, shift);
}

void widen_row_kernel(const uint8_t* src, uint8_t* dst, int64_t count, int shift) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  const auto n = static_cast<int64_t>(hn::Lanes(d16));
  for (; i + n <= count; i += n)
    hn::StoreU(hn::ShiftLeftSame(hn::LoadU(d16, words(src) + i), shift), d16, words(dst) + i);
#endif
  detail::widen_row_scalar(src, dst, i, count, shift);
}

void narrow_pairs_kernel(const uint8_t* u, const uint8_t* v, uint8_t* dst, int64_t pairs,
                         int shift) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  const auto n = static_cast<int64_t>(hn::Lanes(d16));
  for (; k + n <= pairs; k += n)
    hn::StoreU(narrow_paired(hn::LoadU(d16, words(u) + k), hn::LoadU(d16, words(v) + k), shift),
               d16, words(dst) + k);
#endif
  detail::narrow_pairs_scalar(u, v, dst, k, pairs, shift);
}

void widen_pairs_kernel(const uint8_t* u, const uint8_t* v, uint8_t* dst, int64_t pairs,
                        int shift) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  const auto n = static_cast<int64_t>(hn::Lanes(d16));
  for (; k + n <= pairs; k += n)
    hn::StoreInterleaved2(hn::ShiftLeftSame(hn::LoadU(d16, words(u) + k), shift),
                          hn::ShiftLeftSame(hn::LoadU(d16, words(v) + k), shift), d16,
                          words(dst) + 2 * k);
#endif
  detail::widen_pairs_scalar(u, v, dst, k, pairs, shift);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(rgb_rows_kernel);
HWY_EXPORT(uyvy_row_kernel);
HWY_EXPORT(narrow_row_kernel);
HWY_EXPORT(widen_row_kernel);
HWY_EXPORT(narrow_pairs_kernel);
HWY_EXPORT(widen_pairs_kernel);

namespace {

using detail::deep_chroma;
using detail::deep_rgb;
using detail::row;

constexpr int p016_narrow = 8;
constexpr int p10_narrow = 2;
constexpr int p10_widen = 6;

// The row kernels of one build of the entries: the dispatched vector kernels or the scalar twins.
struct kernels {
  // A row pair: both luma and destination rows, one chroma row.
  void (*rgb)(const uint8_t* const*, deep_chroma, uint8_t* const*, int64_t, const deep_rgb&);
  void (*uyvy)(const uint8_t*, deep_chroma, uint8_t*, int64_t, int);
  void (*narrow_row)(const uint8_t*, uint8_t*, int64_t, int);
  void (*widen_row)(const uint8_t*, uint8_t*, int64_t, int);
  void (*narrow_pairs)(const uint8_t*, const uint8_t*, uint8_t*, int64_t, int);
  void (*widen_pairs)(const uint8_t*, const uint8_t*, uint8_t*, int64_t, int);
};

const kernels vector_kernels{
    [](const uint8_t* const* y, deep_chroma c, uint8_t* const* d, int64_t n, const deep_rgb& p) {
      HWY_DYNAMIC_DISPATCH(rgb_rows_kernel)(y, c, d, n, p);
    },
    [](const uint8_t* y, deep_chroma c, uint8_t* d, int64_t n, int s) {
      HWY_DYNAMIC_DISPATCH(uyvy_row_kernel)(y, c, d, n, s);
    },
    [](const uint8_t* s, uint8_t* d, int64_t n, int sh) {
      HWY_DYNAMIC_DISPATCH(narrow_row_kernel)(s, d, n, sh);
    },
    [](const uint8_t* s, uint8_t* d, int64_t n, int sh) {
      HWY_DYNAMIC_DISPATCH(widen_row_kernel)(s, d, n, sh);
    },
    [](const uint8_t* u, const uint8_t* v, uint8_t* d, int64_t n, int sh) {
      HWY_DYNAMIC_DISPATCH(narrow_pairs_kernel)(u, v, d, n, sh);
    },
    [](const uint8_t* u, const uint8_t* v, uint8_t* d, int64_t n, int sh) {
      HWY_DYNAMIC_DISPATCH(widen_pairs_kernel)(u, v, d, n, sh);
    },
};

const kernels scalar_kernels{
    [](const uint8_t* const* y, deep_chroma c, uint8_t* const* d, int64_t n, const deep_rgb& p) {
      for (int r = 0; r < 2; ++r) detail::rgb_row_scalar(y[r], c, d[r], 0, n, p);
    },
    [](const uint8_t* y, deep_chroma c, uint8_t* d, int64_t n, int s) {
      detail::uyvy_row_scalar(y, c, d, 0, n, s);
    },
    [](const uint8_t* s, uint8_t* d, int64_t n, int sh) {
      detail::narrow_row_scalar(s, d, 0, n, sh);
    },
    [](const uint8_t* s, uint8_t* d, int64_t n, int sh) { detail::widen_row_scalar(s, d, 0, n, sh); },
    [](const uint8_t* u, const uint8_t* v, uint8_t* d, int64_t n, int sh) {
      detail::narrow_pairs_scalar(u, v, d, 0, n, sh);
    },
    [](const uint8_t* u, const uint8_t* v, uint8_t* d, int64_t n, int sh) {
      detail::widen_pairs_scalar(u, v, d, 0, n, sh);
    },
};

// A 4:2:0 source: luma rows and either separate U and V planes or (v null) interleaved pairs.
struct source_420 {
  const uint8_t* y;
  int32_t y_stride;
  const uint8_t* u;
  int32_t u_stride;
  const uint8_t* v;
  int32_t v_stride;
  deep_chroma chroma(int64_t j) const {
    return {row(u, u_stride, j), v ? row(v, v_stride, j) : nullptr};
  }
};

// Calls convert(j) for every row pair j of a picture (none when empty or the luma stride is 0).
template <class Convert>
void for_each_row_pair(const source_420& s, int32_t width, int32_t height, Convert convert) {
  if (detail::empty(width, height) || s.y_stride == 0 || width < 2) return;
  for (int64_t j = 0; j < height / 2; ++j) convert(j);
}

void to_rgb(const kernels& k, const source_420& s, uint8_t* dst, int32_t dst_stride,
            int32_t width, int32_t height, deep_rgb p) {
  for_each_row_pair(s, width, height, [&](int64_t j) {
    const uint8_t* const y[2] = {row(s.y, s.y_stride, 2 * j), row(s.y, s.y_stride, 2 * j + 1)};
    uint8_t* const out[2] = {row(dst, dst_stride, 2 * j), row(dst, dst_stride, 2 * j + 1)};
    k.rgb(y, s.chroma(j), out, width / 2, p);
  });
}

void to_uyvy(const kernels& k, const source_420& s, uint8_t* dst, int32_t dst_stride,
             int32_t width, int32_t height, int shift) {
  for_each_row_pair(s, width, height, [&](int64_t j) {
    for (int64_t r = 2 * j; r < 2 * j + 2; ++r)
      k.uyvy(row(s.y, s.y_stride, r), s.chroma(j), row(dst, dst_stride, r), width / 2, shift);
  });
}

// The U, V pairs that P016 to NV12 and to P216 convert per chroma row: every whole pair, and the
// last pair of an odd width when both the source and the destination chroma rows have room for
// it (a chroma row of pairs of `bytes`-byte samples).
int64_t p016_chroma_pairs(int32_t width, int32_t src_stride, int32_t dst_stride, int64_t bytes) {
  const int64_t whole = width / 2;
  if (width % 2 == 0) return whole;
  const int64_t room = 2 * bytes * (whole + 1);
  const auto magnitude = [](int32_t s) { return s < 0 ? -int64_t{s} : int64_t{s}; };
  return magnitude(src_stride) >= 4 * (whole + 1) && magnitude(dst_stride) >= room ? whole + 1
                                                                                 : whole;
}

void p016_to_nv12(const kernels& k, const uint8_t* y, int32_t y_stride, const uint8_t* uv,
                  int32_t uv_stride, uint8_t* dst_y, uint8_t* dst_uv, int32_t dst_stride,
                  int32_t width, int32_t height) {
  if (detail::empty(width, height)) return;
  if (y_stride != 0)
    for (int64_t r = 0; r < height; ++r)
      k.narrow_row(row(y, y_stride, r), row(dst_y, dst_stride, r), width, p016_narrow);
  if (uv_stride == 0) return;
  const int64_t pairs = p016_chroma_pairs(width, uv_stride, dst_stride, 1);
  for (int64_t j = 0; j < height / 2; ++j)
    k.narrow_row(row(uv, uv_stride, j), row(dst_uv, dst_stride, j), 2 * pairs, p016_narrow);
}

void p016_to_p216(const uint8_t* y, int32_t y_stride, const uint8_t* uv, int32_t uv_stride,
                  uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                  int32_t width, int32_t height) {
  if (detail::empty(width, height)) return;
  if (y_stride != 0)
    for (int64_t r = 0; r < height; ++r)
      std::memcpy(row(dst_y, dst_y_stride, r), row(y, y_stride, r), 2 * std::size_t(width));
  if (uv_stride == 0) return;
  const auto bytes = static_cast<std::size_t>(4 * p016_chroma_pairs(width, uv_stride, dst_uv_stride, 2));
  for (int64_t j = 0; j < height / 2; ++j)
    for (int64_t r = 2 * j; r < 2 * j + 2; ++r)
      std::memcpy(row(dst_uv, dst_uv_stride, r), row(uv, uv_stride, j), bytes);
}

void i420p10_to_nv12(const kernels& k, const source_420& s, uint8_t* dst_y, uint8_t* dst_uv,
                     int32_t dst_stride, int32_t width, int32_t height) {
  const int64_t pairs = width / 2;
  for_each_row_pair(s, width, height, [&](int64_t j) {
    for (int64_t r = 2 * j; r < 2 * j + 2; ++r)
      k.narrow_row(row(s.y, s.y_stride, r), row(dst_y, dst_stride, r), 2 * pairs, p10_narrow);
    k.narrow_pairs(row(s.u, s.u_stride, j), row(s.v, s.v_stride, j), row(dst_uv, dst_stride, j),
                   pairs, p10_narrow);
  });
}

void i420p10_to_p216(const kernels& k, const source_420& s, uint8_t* dst_y, int32_t dst_y_stride,
                     uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height) {
  const int64_t pairs = width / 2;
  for_each_row_pair(s, width, height, [&](int64_t j) {
    for (int64_t r = 2 * j; r < 2 * j + 2; ++r)
      k.widen_row(row(s.y, s.y_stride, r), row(dst_y, dst_y_stride, r), 2 * pairs, p10_widen);
    uint8_t* upper = row(dst_uv, dst_uv_stride, 2 * j);
    k.widen_pairs(row(s.u, s.u_stride, j), row(s.v, s.v_stride, j), upper, pairs, p10_widen);
    std::memcpy(row(dst_uv, dst_uv_stride, 2 * j + 1), upper, 4 * static_cast<std::size_t>(pairs));
  });
}

deep_rgb with(deep_rgb set, bool rgb_order, int shift) {
  set.rgb_order = rgb_order;
  set.shift = shift;
  return set;
}

}  // namespace

// Both builds of the entries, over the vector kernels (zav::pixel) or the scalar twins
// (zav::pixel::scalar).
#define ZAV_DEEP_420_DEFINE(K)                                                                      \
  void convert_p016_to_bgra_bt2020(const uint8_t* src_y, int32_t src_y_stride,                      \
                                   const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,      \
                                   int32_t dst_stride, int32_t width, int32_t height) {             \
    to_rgb(K, {src_y, src_y_stride, src_uv, src_uv_stride, nullptr, 0}, dst, dst_stride, width,     \
           height, with(detail::bt2020, false, p016_narrow));                                       \
  }                                                                                                 \
  void convert_p016_to_rgba_bt2020(const uint8_t* src_y, int32_t src_y_stride,                      \
                                   const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,      \
                                   int32_t dst_stride, int32_t width, int32_t height) {             \
    to_rgb(K, {src_y, src_y_stride, src_uv, src_uv_stride, nullptr, 0}, dst, dst_stride, width,     \
           height, with(detail::bt2020, true, p016_narrow));                                        \
  }                                                                                                 \
  void convert_p016_to_bgra_bt709(const uint8_t* src_y, int32_t src_y_stride,                       \
                                  const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,       \
                                  int32_t dst_stride, int32_t width, int32_t height) {              \
    to_rgb(K, {src_y, src_y_stride, src_uv, src_uv_stride, nullptr, 0}, dst, dst_stride, width,     \
           height, with(detail::bt709, false, p016_narrow));                                        \
  }                                                                                                 \
  void convert_p016_to_rgba_bt709(const uint8_t* src_y, int32_t src_y_stride,                       \
                                  const uint8_t* src_uv, int32_t src_uv_stride, uint8_t* dst,       \
                                  int32_t dst_stride, int32_t width, int32_t height) {              \
    to_rgb(K, {src_y, src_y_stride, src_uv, src_uv_stride, nullptr, 0}, dst, dst_stride, width,     \
           height, with(detail::bt709, true, p016_narrow));                                         \
  }                                                                                                 \
  void convert_p016_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,      \
                            int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride,                \
                            int32_t width, int32_t height) {                                        \
    to_uyvy(K, {src_y, src_y_stride, src_uv, src_uv_stride, nullptr, 0}, dst, dst_stride, width,    \
            height, p016_narrow);                                                                   \
  }                                                                                                 \
  void convert_p016_to_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,      \
                            int32_t src_uv_stride, uint8_t* dst_y, uint8_t* dst_uv,                 \
                            int32_t dst_stride, int32_t width, int32_t height) {                    \
    p016_to_nv12(K, src_y, src_y_stride, src_uv, src_uv_stride, dst_y, dst_uv, dst_stride, width,   \
                 height);                                                                           \
  }                                                                                                 \
  void convert_p016_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,      \
                            int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,            \
                            uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,                  \
                            int32_t height) {                                                       \
    p016_to_p216(src_y, src_y_stride, src_uv, src_uv_stride, dst_y, dst_y_stride, dst_uv,           \
                 dst_uv_stride, width, height);                                                     \
  }                                                                                                 \
  void convert_i420p10_to_bgra_bt2020(const uint8_t* src_y, int32_t src_y_stride,                   \
                                      const uint8_t* src_u, int32_t src_u_stride,                   \
                                      const uint8_t* src_v, int32_t src_v_stride, uint8_t* dst,     \
                                      int32_t dst_stride, int32_t width, int32_t height) {          \
    to_rgb(K, {src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride}, dst, dst_stride,     \
           width, height, with(detail::bt2020, false, p10_narrow));                                 \
  }                                                                                                 \
  void convert_i420p10_to_rgba_bt2020(const uint8_t* src_y, int32_t src_y_stride,                   \
                                      const uint8_t* src_u, int32_t src_u_stride,                   \
                                      const uint8_t* src_v, int32_t src_v_stride, uint8_t* dst,     \
                                      int32_t dst_stride, int32_t width, int32_t height) {          \
    to_rgb(K, {src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride}, dst, dst_stride,     \
           width, height, with(detail::bt2020, true, p10_narrow));                                  \
  }                                                                                                 \
  void convert_i420p10_to_bgra_bt709(const uint8_t* src_y, int32_t src_y_stride,                    \
                                     const uint8_t* src_u, int32_t src_u_stride,                    \
                                     const uint8_t* src_v, int32_t src_v_stride, uint8_t* dst,      \
                                     int32_t dst_stride, int32_t width, int32_t height) {           \
    to_rgb(K, {src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride}, dst, dst_stride,     \
           width, height, with(detail::bt709, false, p10_narrow));                                  \
  }                                                                                                 \
  void convert_i420p10_to_rgba_bt709(const uint8_t* src_y, int32_t src_y_stride,                    \
                                     const uint8_t* src_u, int32_t src_u_stride,                    \
                                     const uint8_t* src_v, int32_t src_v_stride, uint8_t* dst,      \
                                     int32_t dst_stride, int32_t width, int32_t height) {           \
    to_rgb(K, {src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride}, dst, dst_stride,     \
           width, height, with(detail::bt709, true, p10_narrow));                                   \
  }                                                                                                 \
  void convert_i420p10_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,    \
                               int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,    \
                               uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {   \
    to_uyvy(K, {src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride}, dst, dst_stride,    \
            width, height, p10_narrow);                                                             \
  }                                                                                                 \
  void convert_i420p10_to_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,    \
                               int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,    \
                               uint8_t* dst_y, uint8_t* dst_uv, int32_t dst_stride, int32_t width,  \
                               int32_t height) {                                                    \
    i420p10_to_nv12(K, {src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride}, dst_y,      \
                    dst_uv, dst_stride, width, height);                                             \
  }                                                                                                 \
  void convert_i420p10_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,    \
                               int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,    \
                               uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,               \
                               int32_t dst_uv_stride, int32_t width, int32_t height) {              \
    i420p10_to_p216(K, {src_y, src_y_stride, src_u, src_u_stride, src_v, src_v_stride}, dst_y,      \
                    dst_y_stride, dst_uv, dst_uv_stride, width, height);                            \
  }

ZAV_DEEP_420_DEFINE(vector_kernels)

namespace scalar {
ZAV_DEEP_420_DEFINE(scalar_kernels)
}  // namespace scalar

#undef ZAV_DEEP_420_DEFINE

}  // namespace zav::pixel
#endif  // HWY_ONCE
