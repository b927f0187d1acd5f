// The 16-bit premultiplication of PA16 pictures on vectors, shared by the PA16 conversions and the
// YUV10B writer; included per SIMD target after pixel_vectors-inl.h.

// Per-target include guard.
#if defined(ZAV_PIXEL_PREMULTIPLY16_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZAV_PIXEL_PREMULTIPLY16_INL_H_
#undef ZAV_PIXEL_PREMULTIPLY16_INL_H_
#else
#define ZAV_PIXEL_PREMULTIPLY16_INL_H_
#endif

#include <hwy/highway.h>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
// floor((c - zero) x (a + 1) / 65536) + zero for every 16-bit lane, as detail::premultiply16, on
// 32-bit lanes: the product may wrap, and only its shifted low 16 bits, which the wrap leaves as
// they are, are kept.
template <class D>
HWY_INLINE hwy::HWY_NAMESPACE::Vec<D> premultiply16(D d16, hwy::HWY_NAMESPACE::Vec<D> c,
                                                    hwy::HWY_NAMESPACE::Vec<D> a, int32_t zero) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Half<D> dh;
  const hn::Repartition<int32_t, D> di;
  auto one = [&](auto ch, auto ah) {
    const auto x = hn::Sub(hn::PromoteTo(di, ch), hn::Set(di, zero));
    const auto m = hn::Add(hn::PromoteTo(di, ah), hn::Set(di, 1));
    return hn::BitCast(d16, hn::Add(hn::ShiftRight<16>(hn::Mul(x, m)), hn::Set(di, zero)));
  };
  const auto lo = one(hn::LowerHalf(dh, c), hn::LowerHalf(dh, a));
  const auto hi = one(hn::UpperHalf(dh, c), hn::UpperHalf(dh, a));
  return hn::ConcatEven(d16, hi, lo);
}
#endif  // ZAV_HWY_VECTOR

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
