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
#include "pixel/rgb_formulas.h"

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

// A fixed permutation of the lanes of a vector; apply() moves any vector of the same size. It
// skips the move when the permutation is the identity (128-bit vectors, below).
template <class D>
class lane_permutation {
 public:
  using index_function = std::size_t (*)(std::size_t lane, std::size_t lanes);

  lane_permutation(D d, index_function source_of) : d_(d) {
    using TI = hwy::MakeSigned<hn::TFromD<D>>;
    const std::size_t lanes = hn::Lanes(d);
    alignas(64) TI index[HWY_MAX_BYTES / sizeof(TI)] = {};
    for (std::size_t i = 0; i < lanes; ++i) {
      index[i] = static_cast<TI>(source_of(i, lanes));
      needed_ = needed_ || index[i] != static_cast<TI>(i);
    }
    index_ = hn::SetTableIndices(d, index);
  }

  template <class V>
  HWY_INLINE V apply(V v) const {
    if (!needed_) return v;
    const hn::DFromV<V> d;
    return hn::BitCast(d, hn::TableLookupLanes(hn::BitCast(d_, v), index_));
  }

 private:
  D d_;
  decltype(hn::SetTableIndices(D(), static_cast<const hwy::MakeSigned<hn::TFromD<D>>*>(nullptr)))
      index_;
  bool needed_ = false;
};

// Interleaving 16-bit lanes into 32-bit ones (ZipLower/ZipUpper) works within each 128-bit block.
// pixel_quad_order moves the 64-bit lanes (four pixels of 16 bits each) of a vector so that the
// lower halves of the blocks, in block order, hold the first half of the pixels and the upper
// halves the second half; the zips then give the pixels in memory order.
template <class D>
HWY_INLINE lane_permutation<hn::Repartition<std::uint64_t, D>> pixel_quad_order(D) {
  return {hn::Repartition<std::uint64_t, D>(), [](std::size_t i, std::size_t lanes) {
            return i % 2 == 0 ? i / 2 : i / 2 + lanes / 2;
          }};
}

// pixel_split_order moves the 32-bit lanes of a vector of bytes (four luma samples, or two chroma
// pairs each) so that widening the lower and the upper half of every block (ZipLower/ZipUpper,
// InterleaveLower/InterleaveUpper) gives the first and the second half of its samples in
// pixel_quad_order: block b takes lanes b, b + n, b + 2n and b + 3n of n blocks.
template <class D>
HWY_INLINE lane_permutation<hn::Repartition<std::uint32_t, D>> pixel_split_order(D) {
  return {hn::Repartition<std::uint32_t, D>(), [](std::size_t i, std::size_t lanes) {
            return (i % 4) * (lanes / 4) + i / 4;
          }};
}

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

// YUV to RGB in 6 fractional bits on 16-bit lanes, one lane per pixel, for the tag
// block_tag<int16_t>. Every intermediate fits 16 bits: the offsets (-1192 and the 128 of the
// chroma) are folded into one constant per channel, and B = ((74 Y - 1192 - 16384) >> 6) + 2 U is
// the exact form of (74 Y - 1192 + 128 (U - 128)) >> 6. The results are not clamped yet: the
// saturation of pack_u8_per_block does that.
template <yuv_matrix M, class D>
class yuv_to_rgb_vectors {
 public:
  using V = hn::VFromD<D>;
  struct chroma_terms {
    V r, g, b;
  };

  explicit yuv_to_rgb_vectors(D d)
      : y_pair_(byte_pair(d, 0, 74)),
        r_pair_(byte_pair(d, 0, coefficients().cr)),
        g_pair_(byte_pair(d, coefficients().cgu, coefficients().cgv)),
        b_pair_(byte_pair(d, 2, 0)),
        r_offset_(hn::Set(d, static_cast<std::int16_t>(-1192 - 128 * coefficients().cr))),
        g_offset_(hn::Set(d, static_cast<std::int16_t>(
                                 -1192 + 128 * (coefficients().cgv + coefficients().cgu)))),
        b_offset_(hn::Set(d, static_cast<std::int16_t>(-1192 - 256 * 64))),
        k74_(hn::Set(d, 74)) {}

  // 74 Y from lanes whose high byte is the luma (UYVY pixels).
  template <class V8>
  HWY_INLINE V luma_from_high_bytes(V8 pixels) const {
    return mul_add_bytes(D(), pixels, y_pair_);
  }
  // 74 Y from lanes that hold the luma.
  HWY_INLINE V luma(V y) const { return y * k74_; }

  // The chroma terms of each pixel from lanes holding its U (low byte) and V (high byte).
  template <class V8>
  HWY_INLINE chroma_terms chroma(V8 uv) const {
    const D d;
    return {mul_add_bytes(d, uv, r_pair_) + r_offset_, g_offset_ - mul_add_bytes(d, uv, g_pair_),
            mul_add_bytes(d, uv, b_pair_)};
  }

  // The chroma terms of UYVY pixels (lanes of chroma byte and luma byte): a byte shuffle gives
  // each pixel its pair's U and V.
  template <class V8>
  HWY_INLINE chroma_terms chroma_of_uyvy(V8 pixels) const {
    alignas(16) static constexpr std::uint8_t uv_index[16] = {0, 2, 0, 2, 4,  6,  4,  6,
                                                              8, 10, 8, 10, 12, 14, 12, 14};
    return chroma(hn::TableLookupBytes(pixels, hn::LoadDup128(hn::DFromV<V8>(), uv_index)));
  }

  HWY_INLINE void rgb(V y74, const chroma_terms& c, V& r, V& g, V& b) const {
    r = hn::ShiftRight<6>(y74 + c.r);
    g = hn::ShiftRight<6>(y74 + c.g);
    b = hn::ShiftRight<6>(y74 + b_offset_) + c.b;
  }

 private:
  static constexpr yuv_to_rgb_coefficients coefficients() { return yuv_to_rgb_set(M); }
  static_assert(yuv_to_rgb_set(M).cb == 128, "blue is (y >> 6) + 2 U");

  V y_pair_, r_pair_, g_pair_, b_pair_, r_offset_, g_offset_, b_offset_, k74_;
};

// Stores 2 x Lanes(d) pixels of 4 bytes (first, G, third, fourth; first and third are B and R in
// `order`) from two vectors of R, G, B lanes in pixel_quad_order and the fourth bytes packed like
// them: clamps, packs and interleaves per block.
template <rgb_order O, bool Aligned, class D, class V8>
HWY_INLINE void store_four_byte_pixels(D d, hn::VFromD<D> r0, hn::VFromD<D> g0, hn::VFromD<D> b0,
                                       hn::VFromD<D> r1, hn::VFromD<D> g1, hn::VFromD<D> b1,
                                       V8 fourth, std::uint8_t* out) {
  const hn::Repartition<std::uint8_t, D> d8;
  const hn::RebindToUnsigned<D> du;
  const hn::Repartition<std::uint32_t, D> d32;
  const auto r = pack_u8_per_block(d8, r0, r1);
  const auto g = pack_u8_per_block(d8, g0, g1);
  const auto b = pack_u8_per_block(d8, b0, b1);
  const auto first = O == rgb_order::bgr ? b : r;
  const auto third = O == rgb_order::bgr ? r : b;
  const auto low_lo = hn::ZipLower(du, first, g);
  const auto low_hi = hn::ZipUpper(du, first, g);
  const auto high_lo = hn::ZipLower(du, third, fourth);
  const auto high_hi = hn::ZipUpper(du, third, fourth);
  const std::ptrdiff_t quarter = 2 * static_cast<std::ptrdiff_t>(hn::Lanes(d));  // bytes
  store_plane<Aligned>(hn::BitCast(d8, hn::ZipLower(d32, low_lo, high_lo)), d8, out);
  store_plane<Aligned>(hn::BitCast(d8, hn::ZipUpper(d32, low_lo, high_lo)), d8, out + quarter);
  store_plane<Aligned>(hn::BitCast(d8, hn::ZipLower(d32, low_hi, high_hi)), d8, out + 2 * quarter);
  store_plane<Aligned>(hn::BitCast(d8, hn::ZipUpper(d32, low_hi, high_hi)), d8, out + 3 * quarter);
}

// The fourth bytes of 2 x Lanes(d) pixels from an alpha row, arranged as store_four_byte_pixels
// expects them (its packs put the bytes of both halves in the order of pixel_split_order).
template <class D8, class Split>
HWY_INLINE hn::VFromD<D8> load_alpha(D8 d8, const Split& split, const std::uint8_t* alpha) {
  return split.apply(hn::LoadU(d8, alpha));
}

#endif  // ZAV_HWY_VECTOR

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // ZAV_PIXEL_RGB_VECTORS_INL_H_
