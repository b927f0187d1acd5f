// Vector helpers shared by the Kestrel transforms, included per SIMD target (Highway's -inl.h
// pattern) after <hwy/highway.h>.
//
// The transforms work on every 128-bit block of a vector alike, so a wider vector carries one
// 8x8 block of coefficients per 128 bits: vector i holds row i of each block. `kestrel_wide_t`
// is that wider tag where the per-block packs of ReorderDemote2To exist (x86); elsewhere it is
// one block per vector.

// Per-target include guard.
#if defined(ZAV_KESTREL_BLOCK_VECTORS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ZAV_KESTREL_BLOCK_VECTORS_INL_H_
#undef ZAV_KESTREL_BLOCK_VECTORS_INL_H_
#else
#define ZAV_KESTREL_BLOCK_VECTORS_INL_H_
#endif

#include <hwy/highway.h>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace Processing::ZAV::Codecs::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
namespace hn = hwy::HWY_NAMESPACE;

using kestrel_block_t16 = hn::Full128<int16_t>;
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
using kestrel_wide_t = hn::ScalableTag<int16_t>;
#else
using kestrel_wide_t = kestrel_block_t16;
#endif

// Blocks side by side in a vector of D: 1, 2 or 4.
template <class D>
constexpr size_t kestrel_blocks_per_vector() {
  return hn::MaxLanes(D()) / 8;
}

// Saturates two vectors of 32-bit lanes to 16 bits, and per 128-bit block puts the four lanes of
// `lo` first and those of `hi` after them. One block per vector keeps to the order-preserving
// demotion, since ReorderDemote2To leaves the lane order to the target.
template <class D>
HWY_INLINE hn::VFromD<D> kestrel_pack_halves(D d16, hn::VFromD<hn::Repartition<int32_t, D>> lo,
                                             hn::VFromD<hn::Repartition<int32_t, D>> hi) {
  if constexpr (kestrel_blocks_per_vector<D>() == 1) {
    const hn::Half<D> dh;
    return hn::Combine(d16, hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
  } else {
    return hn::ReorderDemote2To(d16, lo, hi);
  }
}

// Saturates two vectors of 16-bit lanes to unsigned bytes, and per 128-bit block puts the eight
// bytes of `lo` first and those of `hi` after them (the x86 packs work per 128 bits).
#if HWY_ARCH_X86
HWY_INLINE hn::Vec128<uint8_t> kestrel_pack_u8_halves(hn::Vec128<int16_t> lo,
                                                      hn::Vec128<int16_t> hi) {
  return hn::Vec128<uint8_t>{_mm_packus_epi16(lo.raw, hi.raw)};
}
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
HWY_INLINE hn::Vec256<uint8_t> kestrel_pack_u8_halves(hn::Vec256<int16_t> lo,
                                                      hn::Vec256<int16_t> hi) {
  return hn::Vec256<uint8_t>{_mm256_packus_epi16(lo.raw, hi.raw)};
}
#endif
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
HWY_INLINE hn::Vec512<uint8_t> kestrel_pack_u8_halves(hn::Vec512<int16_t> lo,
                                                      hn::Vec512<int16_t> hi) {
  return hn::Vec512<uint8_t>{_mm512_packus_epi16(lo.raw, hi.raw)};
}
#endif
#else
// Elsewhere a vector is one block.
HWY_INLINE hn::Vec128<uint8_t> kestrel_pack_u8_halves(hn::Vec128<int16_t> lo,
                                                      hn::Vec128<int16_t> hi) {
  const hn::Full128<uint8_t> d8;
  const hn::Half<decltype(d8)> dh;
  return hn::Combine(d8, hn::DemoteTo(dh, hi), hn::DemoteTo(dh, lo));
}
#endif

// 8x8 transposes of 16-bit lanes within each 128-bit block, in three interleave stages.
template <class D>
HWY_INLINE void kestrel_transpose8x8(D d16, hn::VFromD<D> (&a)[8]) {
  const hn::Repartition<int32_t, D> d32;
  const hn::Repartition<int64_t, D> d64;
  hn::VFromD<D> t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = hn::InterleaveLower(d16, a[2 * i], a[2 * i + 1]);
    t[2 * i + 1] = hn::InterleaveUpper(d16, a[2 * i], a[2 * i + 1]);
  }
  hn::VFromD<decltype(d32)> u[8];
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 2; ++i) {
      const auto x = hn::BitCast(d32, t[4 * h + i]);
      const auto y = hn::BitCast(d32, t[4 * h + i + 2]);
      u[4 * h + 2 * i] = hn::InterleaveLower(d32, x, y);
      u[4 * h + 2 * i + 1] = hn::InterleaveUpper(d32, x, y);
    }
  for (int i = 0; i < 4; ++i) {
    const auto x = hn::BitCast(d64, u[i]);
    const auto y = hn::BitCast(d64, u[i + 4]);
    a[2 * i] = hn::BitCast(d16, hn::InterleaveLower(d64, x, y));
    a[2 * i + 1] = hn::BitCast(d16, hn::InterleaveUpper(d64, x, y));
  }
}

// Row r of the blocks of one vector.
template <class D>
HWY_INLINE hn::VFromD<D> kestrel_load_row(D d, int16_t* const* blocks, int r) {
  constexpr size_t n = kestrel_blocks_per_vector<D>();
  if constexpr (n == 1) {
    return hn::LoadU(d, blocks[0] + 8 * r);
  } else {
    const hn::Half<D> dh;
    if constexpr (n == 2) {
      return hn::Combine(d, hn::LoadU(dh, blocks[1] + 8 * r), hn::LoadU(dh, blocks[0] + 8 * r));
    } else {
      const hn::Half<decltype(dh)> dq;
      return hn::Combine(
          d, hn::Combine(dh, hn::LoadU(dq, blocks[3] + 8 * r), hn::LoadU(dq, blocks[2] + 8 * r)),
          hn::Combine(dh, hn::LoadU(dq, blocks[1] + 8 * r), hn::LoadU(dq, blocks[0] + 8 * r)));
    }
  }
}

// Stores the 16 bytes of each 128-bit block of v at blocks[b] + offset (in bytes).
template <class D>
HWY_INLINE void kestrel_store_blocks(D d, hn::VFromD<D> v, int16_t* const* blocks, size_t offset) {
  using T = hn::TFromD<D>;
  constexpr size_t n = hn::MaxLanes(D()) * sizeof(T) / 16;
  const auto at = [&](size_t b) { return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(blocks[b]) + offset); };
  if constexpr (n == 1) {
    hn::StoreU(v, d, at(0));
  } else {
    const hn::Half<D> dh;
    if constexpr (n == 2) {
      hn::StoreU(hn::LowerHalf(dh, v), dh, at(0));
      hn::StoreU(hn::UpperHalf(dh, v), dh, at(1));
    } else {
      const hn::Half<decltype(dh)> dq;
      const auto lo = hn::LowerHalf(dh, v), hi = hn::UpperHalf(dh, v);
      hn::StoreU(hn::LowerHalf(dq, lo), dq, at(0));
      hn::StoreU(hn::UpperHalf(dq, lo), dq, at(1));
      hn::StoreU(hn::LowerHalf(dq, hi), dq, at(2));
      hn::StoreU(hn::UpperHalf(dq, hi), dq, at(3));
    }
  }
}

template <class D>
HWY_INLINE void kestrel_store_row(D d, hn::VFromD<D> v, int16_t* const* blocks, int r) {
  kestrel_store_blocks(d, v, blocks, 16 * static_cast<size_t>(r));
}
#endif

}  // namespace Processing::ZAV::Codecs::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard
