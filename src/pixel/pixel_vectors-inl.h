// Vector helpers shared by the conversion kernels, included per SIMD target (Highway's -inl.h
// pattern) after <hwy/highway.h>.
//
// Every helper keeps the order of lanes across the whole vector (interleaving loads and stores,
// promotions of vector halves, blocks put back in order), never per 128-bit block, so the kernels
// read and write in picture order on every target width. Vectors are capped at 256 bits: these
// kernels move bytes between memory-bound streams, and the 512-bit shuffles cost more than they
// bring (measured in bench/pixel_yuv.cpp).

// Per-target include guard.
#if defined(ZAV_PIXEL_VECTORS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZAV_PIXEL_VECTORS_INL_H_
#undef ZAV_PIXEL_VECTORS_INL_H_
#else
#define ZAV_PIXEL_VECTORS_INL_H_
#endif

#include <hwy/highway.h>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
namespace hn = hwy::HWY_NAMESPACE;

using d8_t = hn::CappedTag<uint8_t, 32>;
using d16_t = hn::CappedTag<uint16_t, 16>;
using v8_t = hn::Vec<d8_t>;
using v16_t = hn::Vec<d16_t>;

HWY_INLINE const uint16_t* as16(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }
HWY_INLINE uint16_t* as16(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }

// The 16-bit words lo | hi << 8 of the lower and upper halves of two byte vectors.
HWY_INLINE v16_t words_lower(v8_t lo, v8_t hi) {
  const hn::Half<d8_t> dh;
  const d16_t d16;
  return hn::Or(hn::PromoteTo(d16, hn::LowerHalf(dh, lo)),
                hn::ShiftLeft<8>(hn::PromoteTo(d16, hn::LowerHalf(dh, hi))));
}
HWY_INLINE v16_t words_upper(v8_t lo, v8_t hi) {
  const hn::Half<d8_t> dh;
  const d16_t d16;
  return hn::Or(hn::PromoteTo(d16, hn::UpperHalf(dh, lo)),
                hn::ShiftLeft<8>(hn::PromoteTo(d16, hn::UpperHalf(dh, hi))));
}

// Writes 8 bytes per lane: b0[i], b1[i], ..., b7[i] for every lane i in order (8 x Lanes bytes).
HWY_INLINE void store_interleaved8(v8_t b0, v8_t b1, v8_t b2, v8_t b3, v8_t b4, v8_t b5, v8_t b6,
                                   v8_t b7, uint8_t* dst) {
  const d16_t d16;
  hn::StoreInterleaved4(words_lower(b0, b1), words_lower(b2, b3), words_lower(b4, b5),
                        words_lower(b6, b7), d16, as16(dst));
  hn::StoreInterleaved4(words_upper(b0, b1), words_upper(b2, b3), words_upper(b4, b5),
                        words_upper(b6, b7), d16, as16(dst + 4 * hn::Lanes(d8_t())));
}

// The bytes of a and b interleaved in picture order: a[0], b[0], a[1], b[1], ... as two vectors.
HWY_INLINE void zip(v8_t a, v8_t b, v8_t& lo, v8_t& hi) {
  const d8_t d8;
  const v8_t lo_blocks = hn::InterleaveLower(d8, a, b), hi_blocks = hn::InterleaveUpper(d8, a, b);
  if constexpr (hn::MaxLanes(d8_t()) == 32) {  // two blocks (the tag caps vectors at 32 bytes)
    lo = hn::ConcatLowerLower(d8, hi_blocks, lo_blocks);
    hi = hn::ConcatUpperUpper(d8, hi_blocks, lo_blocks);
  } else {
    lo = lo_blocks;
    hi = hi_blocks;
  }
}

// The high bytes of the 16-bit samples of two vectors, in order (lo's first).
HWY_INLINE v8_t high_bytes(v16_t lo, v16_t hi) {
  const d8_t d8;
  return hn::ConcatOdd(d8, hn::BitCast(d8, hi), hn::BitCast(d8, lo));
}
// The low bytes likewise.
HWY_INLINE v8_t low_bytes(v16_t lo, v16_t hi) {
  const d8_t d8;
  return hn::ConcatEven(d8, hn::BitCast(d8, hi), hn::BitCast(d8, lo));
}

using di16_t = hn::CappedTag<int16_t, 16>;
using vi16_t = hn::Vec<di16_t>;

// Applies f to the bytes of v widened to 16-bit signed lanes, and narrows back with saturation.
template <class F>
HWY_INLINE v8_t on_wide(v8_t v, F f) {
  const hn::Half<d8_t> dh;
  const di16_t di;
  const vi16_t lo = f(hn::PromoteTo(di, hn::LowerHalf(dh, v)));
  const vi16_t hi = f(hn::PromoteTo(di, hn::UpperHalf(dh, v)));
  return hn::Combine(d8_t(), hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
}

// ((a - 17) x 301) >> 8 = x + ((45 x) >> 8) with x = a - 17: every term fits 16 bits.
HWY_INLINE v8_t expand_alpha(v8_t a) {
  return on_wide(a, [](vi16_t w) {
    const di16_t di;
    const vi16_t x = hn::Sub(w, hn::Set(di, 17));
    return hn::Add(x, hn::ShiftRight<8>(hn::Mul(x, hn::Set(di, 45))));
  });
}

#endif  // ZAV_HWY_VECTOR

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
