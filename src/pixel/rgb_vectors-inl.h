// Vector helpers shared by the conversions between packed YUV and RGB, included per SIMD target
// (Highway's -inl.h pattern) after <hwy/highway.h>.

// Per-target include guard.
#if defined(ZAV_PIXEL_RGB_VECTORS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZAV_PIXEL_RGB_VECTORS_INL_H_
#undef ZAV_PIXEL_RGB_VECTORS_INL_H_
#else
#define ZAV_PIXEL_RGB_VECTORS_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if ZAV_HWY_VECTOR

// A load from a plane whose rows the entry found 16-byte aligned: aligned when the vector is 16
// bytes (its steps then stay on 16-byte boundaries), unaligned for wider vectors.
template <bool Aligned, class D>
HWY_INLINE hn::VFromD<D> load_plane(D d, const hn::TFromD<D>* p) {
  if constexpr (Aligned && hn::MaxLanes(D()) * sizeof(hn::TFromD<D>) == 16) {
    return hn::Load(d, p);
  } else {
    return hn::LoadU(d, p);
  }
}

template <bool Aligned, class D>
HWY_INLINE void store_plane(hn::VFromD<D> v, D d, hn::TFromD<D>* p) {
  if constexpr (Aligned && hn::MaxLanes(D()) * sizeof(hn::TFromD<D>) == 16) {
    hn::Store(v, d, p);
  } else {
    hn::StoreU(v, d, p);
  }
}

// Interleaving 16-bit lanes into 32-bit ones (ZipLower/ZipUpper) works within each 128-bit block.
// pixel_quad_order moves the 64-bit lanes (four pixels of 16 bits each) of a vector so that the
// lower halves of the blocks, in block order, hold the first half of the pixels and the upper
// halves the second half; the zips then give the pixels in memory order. It is the identity on
// 128-bit vectors.
template <class D64>
class pixel_quad_order {
 public:
  explicit pixel_quad_order(D64 d) : d_(d) {
    const size_t lanes = hn::Lanes(d);
    alignas(64) int64_t index[HWY_MAX_BYTES / 8] = {};
    for (size_t i = 0; i < lanes; ++i)
      index[i] = static_cast<int64_t>(i % 2 == 0 ? i / 2 : i / 2 + lanes / 2);
    index_ = hn::SetTableIndices(d, index);
    needed_ = lanes > 2;
  }

  template <class V>
  HWY_INLINE V apply(V v) const {
    if (!needed_) return v;
    const hn::DFromV<V> d;
    return hn::BitCast(d, hn::TableLookupLanes(hn::BitCast(d_, v), index_));
  }

 private:
  D64 d_;
  decltype(hn::SetTableIndices(D64(), static_cast<const int64_t*>(nullptr))) index_;
  bool needed_ = false;
};

#endif  // ZAV_HWY_VECTOR

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // ZAV_PIXEL_RGB_VECTORS_INL_H_
