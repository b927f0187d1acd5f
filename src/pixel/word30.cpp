/*
 * Packs three 16-bit planes into one 32-bit word per pixel, holding three 10-bit fields taken from
 * each sample's top ten bits with bits 30-31 written 0, and unpacks such words back into the
 * planes. Each public function is defined twice: once over the runtime-dispatched vector kernels
 * and once, in zav::pixel::scalar, over the plain rows. Both pass each row through pack or unpack,
 * which hand the row function an even pixel count. A vector kernel converts 8 pixels at a time and
 * then runs the scalar loop from the pixel it reached, so both ways produce the same words.
 */
#include "pixel/word30.h"

#ifndef ZAV_PIXEL_WORD30_SHARED
#define ZAV_PIXEL_WORD30_SHARED
#include "pixel/pixel_rows.h"

namespace zav::pixel::detail {

// Pixels j0..n-1 of one row.
inline void pack30_scalar(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, uint8_t* dst,
                          int64_t j0, int64_t n) {
  for (int64_t j = j0; j < n; ++j) {
    // Each sample keeps bits 15..6, so a sample of 0x8000 gives field 0x200 and a sample below 64
    // gives 0. Nothing is shifted into bits 30-31, so they stay 0.
    const uint32_t word = uint32_t{load16(s0 + 2 * j)} >> 6 |
                          (uint32_t{load16(s1 + 2 * j)} >> 6) << 10 |
                          (uint32_t{load16(s2 + 2 * j)} >> 6) << 20;
    store16(dst + 4 * j, word & 0xFFFF);
    store16(dst + 4 * j + 2, word >> 16);
  }
}
inline void unpack30_scalar(const uint8_t* src, uint8_t* d0, uint8_t* d1, uint8_t* d2, int64_t j0,
                            int64_t n) {
  for (int64_t j = j0; j < n; ++j) {
    // The 0x3FF masks below drop bits 30-31, so whatever those bits hold never reaches the planes.
    const uint32_t word = load16(src + 4 * j) | uint32_t{load16(src + 4 * j + 2)} << 16;
    store16(d0 + 2 * j, (word & 0x3FF) << 6);
    store16(d1 + 2 * j, (word >> 10 & 0x3FF) << 6);
    store16(d2 + 2 * j, (word >> 20 & 0x3FF) << 6);
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_WORD30_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target.h compiles this file again for each SIMD target. The include guard above keeps
// the shared scalar rows to a single definition, while the code between HWY_BEFORE_NAMESPACE and
// HWY_AFTER_NAMESPACE is built once per target.
#define HWY_TARGET_INCLUDE "pixel/word30.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

// 8 pixels per step, on the two 16-bit halves of every word: the low half holds the first field
// and the low 6 bits of the second, the high half the second's top 4 bits and the third field.
void pack30_kernel(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, uint8_t* dst,
                   int64_t n) {
  int64_t j = 0;
#if ZAV_HWY_VECTOR
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<uint16_t> d;
  const auto* p0 = reinterpret_cast<const uint16_t*>(s0);
  const auto* p1 = reinterpret_cast<const uint16_t*>(s1);
  const auto* p2 = reinterpret_cast<const uint16_t*>(s2);
  auto* out = reinterpret_cast<uint16_t*>(dst);
  // Example: n = 20 runs this loop for pixels 0..7 and 8..15 and leaves pixels 16..19 to the
  // scalar loop. Any n below 8 skips the loop entirely.
  for (; j + 8 <= n; j += 8) {
    const auto a = hn::LoadU(d, p0 + j), b = hn::LoadU(d, p1 + j), c = hn::LoadU(d, p2 + j);
    // Bits 11..6 of b, which are field bits 5..0, move to bits 15..10 of the low half, and 0xFC00
    // drops the rest of b. The field of a lands at bits 9..0, and bits 5..0 of a fall off.
    const auto lo = hn::Or(hn::ShiftRight<6>(a), hn::And(hn::ShiftLeft<4>(b), hn::Set(d, 0xFC00)));
    // b >> 12 puts field bits 9..6 at bits 3..0. The top ten bits of c go to bits 13..4, and
    // 0x3FF0 leaves bits 14-15 (word bits 30-31) at 0.
    const auto hi = hn::Or(hn::ShiftRight<12>(b), hn::And(hn::ShiftRight<2>(c), hn::Set(d, 0x3FF0)));
    // Interleaving writes each pixel's low half before its high half, the same order that
    // pack30_scalar's two stores use.
    hn::StoreInterleaved2(lo, hi, d, out + 2 * j);
  }
#endif
  detail::pack30_scalar(s0, s1, s2, dst, j, n);
}

void unpack30_kernel(const uint8_t* src, uint8_t* d0, uint8_t* d1, uint8_t* d2, int64_t n) {
  int64_t j = 0;
#if ZAV_HWY_VECTOR
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::Full128<uint16_t> d;
  const auto* in = reinterpret_cast<const uint16_t*>(src);
  auto* o0 = reinterpret_cast<uint16_t*>(d0);
  auto* o1 = reinterpret_cast<uint16_t*>(d1);
  auto* o2 = reinterpret_cast<uint16_t*>(d2);
  for (; j + 8 <= n; j += 8) {
    hn::Vec<decltype(d)> lo, hi;
    hn::LoadInterleaved2(d, in + 2 * j, lo, hi);
    hn::StoreU(hn::ShiftLeft<6>(lo), d, o0 + j);
    // Field 1 is rebuilt from two places: lo bits 15..10 move to bits 11..6, and hi bits 3..0 move
    // to bits 15..12.
    hn::StoreU(hn::Or(hn::And(hn::ShiftRight<4>(lo), hn::Set(d, 0x0FC0)), hn::ShiftLeft<12>(hi)), d,
               o1 + j);
    // Word bits 30-31 (hi bits 14-15) are shifted out of the lane. The mask clears field 1's bits
    // from hi, leaving bits 5..0 at 0.
    hn::StoreU(hn::And(hn::ShiftLeft<2>(hi), hn::Set(d, 0xFFC0)), d, o2 + j);
  }
#endif
  detail::unpack30_scalar(src, d0, d1, d2, j, n);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(pack30_kernel);
HWY_EXPORT(unpack30_kernel);

namespace {

using detail::row;
using three_to_one = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int64_t);
using one_to_three = void (*)(const uint8_t*, uint8_t*, uint8_t*, uint8_t*, int64_t);

void vector_pack(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, uint8_t* d, int64_t n) {
  HWY_DYNAMIC_DISPATCH(pack30_kernel)(s0, s1, s2, d, n);
}
void vector_unpack(const uint8_t* s, uint8_t* d0, uint8_t* d1, uint8_t* d2, int64_t n) {
  HWY_DYNAMIC_DISPATCH(unpack30_kernel)(s, d0, d1, d2, n);
}
void scalar_pack(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, uint8_t* d, int64_t n) {
  detail::pack30_scalar(s0, s1, s2, d, 0, n);
}
void scalar_unpack(const uint8_t* s, uint8_t* d0, uint8_t* d1, uint8_t* d2, int64_t n) {
  detail::unpack30_scalar(s, d0, d1, d2, 0, n);
}

// Row by row, whole pixel pairs only.
void pack(three_to_one kernel, const uint8_t* s0, int32_t s0_stride, const uint8_t* s1,
          int32_t s1_stride, const uint8_t* s2, int32_t s2_stride, uint8_t* dst,
          int32_t dst_stride, int32_t width, int32_t height) {
  if (detail::empty(width, height)) return;
  // width / 2 * 2 rounds an odd width down: width 7 converts pixels 0..5, and pixel 6 of each row
  // is neither read nor written.
  for (int32_t r = 0; r < height; ++r)
    kernel(row(s0, s0_stride, r), row(s1, s1_stride, r), row(s2, s2_stride, r),
           row(dst, dst_stride, r), width / 2 * 2);
}
void unpack(one_to_three kernel, const uint8_t* src, int32_t src_stride, uint8_t* d0,
            int32_t d0_stride, uint8_t* d1, int32_t d1_stride, uint8_t* d2, int32_t d2_stride,
            int32_t width, int32_t height) {
  if (detail::empty(width, height)) return;
  for (int32_t r = 0; r < height; ++r)
    kernel(row(src, src_stride, r), row(d0, d0_stride, r), row(d1, d1_stride, r),
           row(d2, d2_stride, r), width / 2 * 2);
}

}  // namespace

// Token pasting picks the row functions. WAY vector names the dispatching wrappers, and WAY scalar
// names the plain rows that start at pixel 0.
#define ZAV_WORD30_DEFINE(WAY)                                                                      \
  void convert_planes16_to_word30(const uint8_t* src_0, int32_t src_0_stride, const uint8_t* src_1, \
                                  int32_t src_1_stride, const uint8_t* src_2, int32_t src_2_stride, \
                                  uint8_t* dst, int32_t dst_stride, int32_t width,                  \
                                  int32_t height) {                                                 \
    pack(WAY##_pack, src_0, src_0_stride, src_1, src_1_stride, src_2, src_2_stride, dst,            \
         dst_stride, width, height);                                                                \
  }                                                                                                 \
  void convert_word30_to_planes16(const uint8_t* src, int32_t src_stride, uint8_t* dst_0,           \
                                  int32_t dst_0_stride, uint8_t* dst_1, int32_t dst_1_stride,       \
                                  uint8_t* dst_2, int32_t dst_2_stride, int32_t width,              \
                                  int32_t height) {                                                 \
    unpack(WAY##_unpack, src, src_stride, dst_0, dst_0_stride, dst_1, dst_1_stride, dst_2,          \
           dst_2_stride, width, height);                                                            \
  }

ZAV_WORD30_DEFINE(vector)

namespace scalar {
ZAV_WORD30_DEFINE(scalar)
}  // namespace scalar

#undef ZAV_WORD30_DEFINE

}  // namespace zav::pixel
#endif  // HWY_ONCE
