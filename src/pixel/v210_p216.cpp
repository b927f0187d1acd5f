#include "pixel/v210_p216.h"

#ifndef ZAV_PIXEL_V210_P216_SHARED
#define ZAV_PIXEL_V210_P216_SHARED
#include "pixel/pixel_rows.h"

namespace zav::pixel::detail {

inline uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Where the fields of pair q (0..2) of a group lie: {word, field} of Cb, Y even, Cr, Y odd.
struct v210_field {
  int word, field;
};
inline constexpr v210_field v210_pair_fields[3][4] = {
    {{0, 0}, {0, 1}, {0, 2}, {1, 0}},
    {{1, 1}, {1, 2}, {2, 0}, {2, 1}},
    {{2, 2}, {3, 0}, {3, 1}, {3, 2}},
};

inline uint32_t get_field(const uint8_t* group, v210_field f) {
  return (load32(group + 4 * f.word) >> (10 * f.field)) & 0x3FF;
}
inline void put_field(uint8_t* group, v210_field f, uint32_t value) {
  const uint32_t mask = 0x3FFu << (10 * f.field);
  uint8_t* p = group + 4 * f.word;
  store32(p, (load32(p) & ~mask) | (value & 0x3FF) << (10 * f.field));
}

// Pairs k0..pairs-1 of one row.
inline void v210_to_p216_row_scalar(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t k0,
                                    int64_t pairs) {
  for (int64_t k = k0; k < pairs; ++k) {
    const uint8_t* group = src + 16 * (k / 3);
    const v210_field* f = v210_pair_fields[k % 3];
    store16(uv + 4 * k, get_field(group, f[0]) << 6);
    store16(y + 4 * k, get_field(group, f[1]) << 6);
    store16(uv + 4 * k + 2, get_field(group, f[2]) << 6);
    store16(y + 4 * k + 2, get_field(group, f[3]) << 6);
  }
}
inline void p216_to_v210_row_scalar(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t k0,
                                    int64_t pairs) {
  for (int64_t k = k0; k < pairs; ++k) {
    uint8_t* group = dst + 16 * (k / 3);
    const v210_field* f = v210_pair_fields[k % 3];
    put_field(group, f[0], load16(uv + 4 * k) >> 6);
    put_field(group, f[1], load16(y + 4 * k) >> 6);
    put_field(group, f[2], load16(uv + 4 * k + 2) >> 6);
    put_field(group, f[3], load16(y + 4 * k + 2) >> 6);
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_V210_P216_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel/v210_p216.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
namespace hn = hwy::HWY_NAMESPACE;
using d8x = hn::Full128<uint8_t>;
using d16x = hn::Full128<uint16_t>;
using d32x = hn::Full128<uint32_t>;
HWY_INLINE const uint16_t* words(const uint8_t* p) {
  return reinterpret_cast<const uint16_t*>(p);
}
HWY_INLINE uint16_t* words(uint8_t* p) {
  return reinterpret_cast<uint16_t*>(p);
}
#endif

// One group (three pairs) per step. The 16-bit lanes of a byte shuffle hold the two bytes that
// contain a field, at bit 0 (field 0), 2 (field 1) or 4 (field 2) of the lane; a multiply by 64, 16
// or 4 lifts it to the top and the mask clears the neighbour's bits below it. Each store writes
// four pairs, the last of which the next step (or the scalar tail) writes again.
void v210_to_p216_row_kernel(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t pairs) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d8x d8;
  const d16x d16;
  // Y0 Y1 Y2 Y3 Y4 Y5 and Cb0 Cr0 Cb2 Cr2 Cb4 Cr4, then two don't-care lanes.
  alignas(16) static constexpr uint8_t luma_bytes[16] = {1,  2,  4,  5,  6, 7, 9, 10,
                                                         12, 13, 14, 15, 0, 0, 0, 0};
  alignas(16) static constexpr uint8_t chroma_bytes[16] = {0,  1,  2,  3,  5, 6, 8, 9,
                                                           10, 11, 13, 14, 0, 0, 0, 0};
  alignas(16) static constexpr uint16_t luma_lift[8] = {16, 64, 4, 16, 64, 4, 0, 0};
  alignas(16) static constexpr uint16_t chroma_lift[8] = {64, 4, 16, 64, 4, 16, 0, 0};
  const auto luma_index = hn::Load(d8, luma_bytes), chroma_index = hn::Load(d8, chroma_bytes);
  const auto luma_mul = hn::Load(d16, luma_lift), chroma_mul = hn::Load(d16, chroma_lift);
  const auto top = hn::Set(d16, uint16_t{0xFFC0});
  const uint8_t* group = src;
  for (; k + 4 <= pairs; k += 3, group += 16) {
    const auto v = hn::LoadU(d8, group);
    const auto luma = hn::BitCast(d16, hn::TableLookupBytes(v, luma_index));
    const auto chroma = hn::BitCast(d16, hn::TableLookupBytes(v, chroma_index));
    hn::StoreU(hn::And(hn::Mul(luma, luma_mul), top), d16, words(y) + 2 * k);
    hn::StoreU(hn::And(hn::Mul(chroma, chroma_mul), top), d16, words(uv) + 2 * k);
  }
#endif
  detail::v210_to_p216_row_scalar(src, y, uv, k, pairs);
}

// One group per step. A field at bit 10 or 20 of its word starts 2 or 4 bits into byte 1 or 2:
// each ten-bit sample is multiplied by 1, 4 or 16 and its two bytes shuffled into place. Luma and
// chroma alternate along a word, so the bytes that two fields share come one from the luma shuffle
// and one from the chroma shuffle and are joined by an or. Bits 30-31 come from the destination.
// Each step reads four pairs of each plane.
void p216_to_v210_row_kernel(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t pairs) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d8x d8;
  const d16x d16;
  const d32x d32;
  constexpr uint8_t z = 0x80;  // a byte index that gives 0
  // Y0 at bit 10 of word 0, Y1 at 0 and Y2 at 20 of word 1, Y3 at 10 of word 2, Y4 at 0 and Y5 at
  // 20 of word 3; Cb0 at 0 and Cr0 at 20 of word 0, Cb2 at 10 of word 1, Cr2 at 0 and Cb4 at 20
  // of word 2, Cr4 at 10 of word 3.
  alignas(16) static constexpr uint16_t luma_lift[8] = {4, 1, 16, 4, 1, 16, 0, 0};
  alignas(16) static constexpr uint16_t chroma_lift[8] = {1, 16, 4, 1, 16, 4, 0, 0};
  alignas(16) static constexpr uint8_t luma_bytes[16] = {z, 0, 1, z, 2, 3, 4,  5,
                                                         z, 6, 7, z, 8, 9, 10, 11};
  alignas(16) static constexpr uint8_t chroma_bytes[16] = {0, 1, 2, 3, z, 4,  5,  z,
                                                           6, 7, 8, 9, z, 10, 11, z};
  const auto luma_mul = hn::Load(d16, luma_lift), chroma_mul = hn::Load(d16, chroma_lift);
  const auto luma_index = hn::Load(d8, luma_bytes), chroma_index = hn::Load(d8, chroma_bytes);
  const auto spare = hn::Set(d32, 0xC0000000u);
  uint8_t* group = dst;
  for (; k + 4 <= pairs; k += 3, group += 16) {
    const auto sy = hn::Mul(hn::ShiftRight<6>(hn::LoadU(d16, words(y) + 2 * k)), luma_mul);
    const auto sc = hn::Mul(hn::ShiftRight<6>(hn::LoadU(d16, words(uv) + 2 * k)), chroma_mul);
    const auto fields =
        hn::BitCast(d32, hn::Or(hn::TableLookupBytesOr0(hn::BitCast(d8, sy), luma_index),
                                hn::TableLookupBytesOr0(hn::BitCast(d8, sc), chroma_index)));
    uint32_t* words32 = reinterpret_cast<uint32_t*>(group);
    hn::StoreU(hn::OrAnd(fields, hn::LoadU(d32, words32), spare), d32, words32);
  }
#endif
  detail::p216_to_v210_row_scalar(y, uv, dst, k, pairs);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(v210_to_p216_row_kernel);
HWY_EXPORT(p216_to_v210_row_kernel);

namespace {

void vector_v210_to_p216(const uint8_t* s, uint8_t* y, uint8_t* uv, int64_t pairs) {
  HWY_DYNAMIC_DISPATCH(v210_to_p216_row_kernel)(s, y, uv, pairs);
}
void vector_p216_to_v210(const uint8_t* y, const uint8_t* uv, uint8_t* d, int64_t pairs) {
  HWY_DYNAMIC_DISPATCH(p216_to_v210_row_kernel)(y, uv, d, pairs);
}
void scalar_v210_to_p216(const uint8_t* s, uint8_t* y, uint8_t* uv, int64_t pairs) {
  detail::v210_to_p216_row_scalar(s, y, uv, 0, pairs);
}
void scalar_p216_to_v210(const uint8_t* y, const uint8_t* uv, uint8_t* d, int64_t pairs) {
  detail::p216_to_v210_row_scalar(y, uv, d, 0, pairs);
}

using v210_row = void (*)(const uint8_t*, uint8_t*, uint8_t*, int64_t);
using p216_row = void (*)(const uint8_t*, const uint8_t*, uint8_t*, int64_t);

void from_v210(v210_row kernel, const uint8_t* src, std::ptrdiff_t src_stride, uint8_t* y,
               std::ptrdiff_t y_stride, uint8_t* uv, std::ptrdiff_t uv_stride, int32_t width,
               int32_t height) {
  if (detail::empty(width, height) || width < 2) return;
  for (int64_t r = 0; r < height; ++r)
    kernel(src + src_stride * r, y + y_stride * r, uv + uv_stride * r, width / 2);
}

void to_v210(p216_row kernel, const uint8_t* y, std::ptrdiff_t y_stride, const uint8_t* uv,
             std::ptrdiff_t uv_stride, uint8_t* dst, std::ptrdiff_t dst_stride, int32_t width,
             int32_t height) {
  if (detail::empty(width, height) || width < 2) return;
  for (int64_t r = 0; r < height; ++r)
    kernel(y + y_stride * r, uv + uv_stride * r, dst + dst_stride * r, width / 2);
}

}  // namespace

#define ZAV_V210_P216_DEFINE(WAY)                                                              \
  void convert_v210_to_p216(const uint8_t* src, std::ptrdiff_t src_stride, uint8_t* dst_y,     \
                            std::ptrdiff_t dst_y_stride, uint8_t* dst_uv,                      \
                            std::ptrdiff_t dst_uv_stride, int32_t width, int32_t height) {     \
    from_v210(WAY##_v210_to_p216, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, \
              width, height);                                                                  \
  }                                                                                            \
  void convert_p216_to_v210(const uint8_t* src_y, std::ptrdiff_t src_y_stride,                 \
                            const uint8_t* src_uv, std::ptrdiff_t src_uv_stride, uint8_t* dst, \
                            std::ptrdiff_t dst_stride, int32_t width, int32_t height) {        \
    to_v210(WAY##_p216_to_v210, src_y, src_y_stride, src_uv, src_uv_stride, dst, dst_stride,   \
            width, height);                                                                    \
  }

ZAV_V210_P216_DEFINE(vector)

namespace scalar {
ZAV_V210_P216_DEFINE(scalar)
}  // namespace scalar

#undef ZAV_V210_P216_DEFINE

}  // namespace zav::pixel
#endif  // HWY_ONCE
