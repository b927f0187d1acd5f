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

// The tag of the kernels that work block by block (pixel_quad_order, pack_u8_per_block): every
// vector width on x86, where the per-block packs exist; one 128-bit block elsewhere.
#if HWY_ARCH_X86
template <class T>
using block_tag = hn::ScalableTag<T>;
#else
template <class T>
using block_tag = hn::Full128<T>;
#endif

// Saturating pack of 16-bit lanes to bytes (below 0 gives 0, above 255 gives 255), block by block:
// block i of the result holds block i of a, then block i of b.
template <class D8, class V16>
HWY_INLINE hn::VFromD<D8> pack_u8_per_block(D8 d8, V16 a, V16 b) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  (void)d8;
  return hn::VFromD<D8>{_mm512_packus_epi16(a.raw, b.raw)};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  (void)d8;
  return hn::VFromD<D8>{_mm256_packus_epi16(a.raw, b.raw)};
#elif HWY_ARCH_X86
  (void)d8;
  return hn::VFromD<D8>{_mm_packus_epi16(a.raw, b.raw)};
#else
  const hn::Half<D8> dh;
  return hn::Combine(d8, hn::DemoteTo(dh, b), hn::DemoteTo(dh, a));
#endif
}

// Per 16-bit lane: low byte of `bytes` (unsigned) times the low byte of `pairs` (signed) plus the
// high byte times the high byte, as one instruction on x86. The sums must stay within int16 (x86
// saturates them).
template <class D16, class V8>
HWY_INLINE hn::VFromD<D16> mul_add_bytes(D16 d16, V8 bytes, hn::VFromD<D16> pairs) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  (void)d16;
  return hn::VFromD<D16>{_mm512_maddubs_epi16(bytes.raw, pairs.raw)};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  (void)d16;
  return hn::VFromD<D16>{_mm256_maddubs_epi16(bytes.raw, pairs.raw)};
#elif HWY_ARCH_X86
  (void)d16;
  return hn::VFromD<D16>{_mm_maddubs_epi16(bytes.raw, pairs.raw)};
#else
  const hn::RebindToUnsigned<D16> du;
  const auto x = hn::BitCast(du, bytes);
  const auto low = hn::BitCast(d16, hn::And(x, hn::Set(du, 0xFF)));
  const auto high = hn::BitCast(d16, hn::ShiftRight<8>(x));
  return low * hn::ShiftRight<8>(hn::ShiftLeft<8>(pairs)) + high * hn::ShiftRight<8>(pairs);
#endif
}

// The coefficient pair of mul_add_bytes: `low` for the low byte, `high` for the high byte.
template <class D16>
HWY_INLINE hn::VFromD<D16> byte_pair(D16 d16, int low, int high) {
  return hn::Set(d16, static_cast<hn::TFromD<D16>>((high << 8) | (low & 0xFF)));
}

#endif  // ZAV_HWY_VECTOR

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // ZAV_PIXEL_RGB_VECTORS_INL_H_
