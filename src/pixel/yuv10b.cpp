/*
 * Converts rows between a blocked 10-bit 4:2:2 layout and several other forms: P216, 8-bit U Y V Y
 * bytes, Y/UV/alpha planes premultiplied on the way in, a lone luma plane, and a black fill. A row
 * is a run of 40-byte blocks of 8 pixel pairs. Each block holds 32 high bytes (Y even, U, Y odd, V
 * per pair) followed by 8 bytes, one per pair, carrying each sample's next two bits. Every public
 * function walks the rows through for_each_row and hands whole pairs to a row function from
 * vector_rows or scalar_rows. A vector kernel converts full blocks with load_block and
 * store_block, then passes the rest of the row, starting at a block boundary, to the scalar row,
 * which addresses each pair through place.
 */
#include "pixel/yuv10b.h"

#ifndef ZAV_PIXEL_YUV10B_SHARED
#define ZAV_PIXEL_YUV10B_SHARED
#include "pixel/pixel_rows.h"

namespace zav::pixel::detail {

// The four 16-bit samples of one pair, in block order.
struct pair16 {
  // Each field is a 16-bit sample of which only bits 15..6 are stored. Bits 5..0 are dropped on
  // write and come back as 0 on read.
  uint32_t ye, u, yo, v;
};

// The position of pair k of a row: its high bytes and its low-bit byte.
struct pair_place {
  // Both are byte offsets from the start of the row.
  int64_t high, low;
};
inline pair_place place(int64_t k) {
  // A block is 40 bytes: 8 pairs of 4 high bytes, then 8 low-bit bytes. Example: k = 10 gives
  // block 1 and in_block 2, so high = 48 and low = 74. A partial last block keeps full-block
  // positions, so a row of 3 pairs touches bytes 0..11 and 32..34.
  const int64_t block = k / 8, in_block = k % 8;
  return {40 * block + 4 * in_block, 40 * block + 32 + in_block};
}

inline void write_pair(uint8_t* row_start, int64_t k, const pair16& s) {
  const pair_place at = place(k);
  uint8_t* h = row_start + at.high;
  // The high bytes are sample bits 15..8.
  h[0] = static_cast<uint8_t>(s.ye >> 8);
  h[1] = static_cast<uint8_t>(s.u >> 8);
  h[2] = static_cast<uint8_t>(s.yo >> 8);
  h[3] = static_cast<uint8_t>(s.v >> 8);
  // Each sample's bits 7..6 go into two bits of the byte: Y even at 1..0, U at 3..2, Y odd at
  // 5..4, V at 7..6. Example: Y even 0x1040 stores high byte 0x10 and field value 1.
  row_start[at.low] = static_cast<uint8_t>((s.ye >> 6 & 3) | (s.u >> 6 & 3) << 2 |
                                           (s.yo >> 6 & 3) << 4 | (s.v >> 6 & 3) << 6);
}

inline pair16 read_pair(const uint8_t* row_start, int64_t k) {
  const pair_place at = place(k);
  const uint8_t* h = row_start + at.high;
  const uint32_t low = row_start[at.low];
  // Each sample is rebuilt as its high byte << 8 with its two bits at 7..6 and zeros below.
  // Example: high byte 0x10 with field value 1 gives 0x1040.
  auto sample = [&](int i) { return uint32_t{h[i]} << 8 | (low >> (2 * i) & 3) << 6; };
  // Low-bit fields are in the order Y even, U, Y odd, V, as the high bytes.
  return {sample(0), sample(1), sample(2), sample(3)};
}

// Row functions: pairs k0..pairs-1 of one row (k0 a multiple of 8, the start of a block).
inline void yuv10b_to_p216_scalar(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t k0,
                                  int64_t pairs) {
  // P216 holds Y even and Y odd at y + 4k, and U and V at uv + 4k, each as a 16-bit sample.
  for (int64_t k = k0; k < pairs; ++k) {
    const pair16 s = read_pair(src, k);
    store16(y + 4 * k, s.ye), store16(y + 4 * k + 2, s.yo);
    store16(uv + 4 * k, s.u), store16(uv + 4 * k + 2, s.v);
  }
}
inline void yuv10b_to_uyvy_scalar(const uint8_t* src, uint8_t* dst, int64_t k0, int64_t pairs) {
  for (int64_t k = k0; k < pairs; ++k) {
    // Only the high bytes are read and the low-bit byte is skipped, so each output byte is its
    // sample's top 8 bits.
    const uint8_t* h = src + place(k).high;
    uint8_t* o = dst + 4 * k;
    // Each pair yields 4 output bytes at dst + 4k, in the order U, Y even, V, Y odd.
    o[0] = h[1], o[1] = h[0], o[2] = h[3], o[3] = h[2];
  }
}
inline void p216_to_yuv10b_scalar(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t k0,
                                  int64_t pairs) {
  for (int64_t k = k0; k < pairs; ++k)
    write_pair(dst, k, {load16(y + 4 * k), load16(uv + 4 * k), load16(y + 4 * k + 2),
                        load16(uv + 4 * k + 2)});
}
inline void pa16_to_yuv10b_scalar(const uint8_t* y, const uint8_t* uv, const uint8_t* a,
                                  uint8_t* dst, int64_t k0, int64_t pairs) {
  for (int64_t k = k0; k < pairs; ++k) {
    // Both chroma samples of a pair use the even pixel's alpha ae, and only Y odd uses ao. The
    // vector kernel does the same.
    const uint32_t ae = load16(a + 4 * k), ao = load16(a + 4 * k + 2);
    // The third argument is 4096 for luma and 32768 for chroma, the same values
    // yuv10b_black_scalar writes as Y and as U, V.
    write_pair(dst, k,
               {premultiply16(load16(y + 4 * k), ae, 4096), premultiply16(load16(uv + 4 * k), ae, 32768),
                premultiply16(load16(y + 4 * k + 2), ao, 4096),
                premultiply16(load16(uv + 4 * k + 2), ae, 32768)});
  }
}
inline void plane16_to_yuv10b_scalar(const uint8_t* y, uint8_t* dst, int64_t k0, int64_t pairs) {
  for (int64_t k = k0; k < pairs; ++k)
    write_pair(dst, k, {load16(y + 4 * k), 0x8000, load16(y + 4 * k + 2), 0x8000});
}
inline void yuv10b_black_scalar(uint8_t* dst, int64_t k0, int64_t pairs) {
  // 0x1000 stores high byte 0x10 with low-bit field 0, and 0x8000 stores high byte 0x80.
  for (int64_t k = k0; k < pairs; ++k) write_pair(dst, k, {0x1000, 0x8000, 0x1000, 0x8000});
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_YUV10B_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target.h compiles this file again for each SIMD target. The guard above keeps the shared
// scalar rows to a single definition.
#define HWY_TARGET_INCLUDE "pixel/yuv10b.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"
#include "pixel/premultiply16-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

// Full blocks one at a time: 8 pairs in 16-bit lanes (one lane per pair for each of Y even, U,
// Y odd and V), 32 high bytes and 8 low-bit bytes. The partial block goes through the scalar row.
#if ZAV_HWY_VECTOR
using dw_t = hn::Full128<uint16_t>;
using vw_t = hn::Vec<dw_t>;
using dlow_t = hn::Rebind<uint8_t, dw_t>;  // the 8 low-bit bytes of a block

// Writes one 40-byte block from 8 lanes each of Y even, U, Y odd and V, where lane i is pair i of
// the block. Callers pass dst + 5k with k a multiple of 8.
HWY_INLINE void store_block(vw_t ye, vw_t u, vw_t yo, vw_t v, uint8_t* block) {
  const dw_t d;
  const vw_t high_byte = hn::Set(d, 0xFF00);
  // Little-endian words Ye | U << 8 and Yo | V << 8 of high bytes: the block's byte order.
  hn::StoreInterleaved2(hn::Or(hn::ShiftRight<8>(ye), hn::And(u, high_byte)),
                        hn::Or(hn::ShiftRight<8>(yo), hn::And(v, high_byte)), d, as16(block));
  // Each sample's bits 7..6 are moved into its field: Y even by >> 6, U by >> 4, Y odd by >> 2,
  // and V stays in place. This matches write_pair.
  const vw_t low = hn::Or(
      hn::Or(hn::And(hn::ShiftRight<6>(ye), hn::Set(d, 0x03)), hn::And(hn::ShiftRight<4>(u), hn::Set(d, 0x0C))),
      hn::Or(hn::And(hn::ShiftRight<2>(yo), hn::Set(d, 0x30)), hn::And(v, hn::Set(d, 0xC0))));
  // Every lane is at most 0xFF, so the signed narrowing keeps the values unchanged. The 8
  // resulting bytes land at bytes 32..39 of the block.
  hn::StoreU(hn::DemoteTo(dlow_t(), hn::BitCast(hn::Full128<int16_t>(), low)), dlow_t(), block + 32);
}

HWY_INLINE void load_block(const uint8_t* block, vw_t& ye, vw_t& u, vw_t& yo, vw_t& v) {
  const dw_t d;
  vw_t w0, w1;
  // Lane i of w0 holds Y even's high byte in bits 7..0 and U's in bits 15..8. w1 holds Y odd and V
  // the same way. After promotion, each low-bit byte sits in bits 7..0 of its lane.
  hn::LoadInterleaved2(d, as16(block), w0, w1);
  const vw_t low = hn::PromoteTo(d, hn::LoadU(dlow_t(), block + 32));
  const vw_t high_byte = hn::Set(d, 0xFF00), top_bits = hn::Set(d, 0xC0);
  // Shifting w0 left by 8 drops U's byte and moves the 0x03 field to bits 7..6. The other samples
  // bring their two bits to 7..6 and keep them with top_bits, as read_pair does.
  ye = hn::Or(hn::ShiftLeft<8>(w0), hn::ShiftLeft<6>(hn::And(low, hn::Set(d, 0x03))));
  u = hn::Or(hn::And(w0, high_byte), hn::And(hn::ShiftLeft<4>(low), top_bits));
  yo = hn::Or(hn::ShiftLeft<8>(w1), hn::And(hn::ShiftLeft<2>(low), top_bits));
  v = hn::Or(hn::And(w1, high_byte), hn::And(low, top_bits));
}
#endif

void yuv10b_to_p216_kernel(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t pairs) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const dw_t d;
  // Example: pairs = 21 runs blocks at k = 0 and k = 8, then leaves pairs 16..20 to the scalar
  // row, which reads from source byte 80.
  for (; k + 8 <= pairs; k += 8) {
    vw_t ye, u, yo, v;
    load_block(src + 5 * k, ye, u, yo, v);
    // Interleaving the Y even and Y odd lanes gives the Y plane in pixel order. Interleaving U and
    // V gives the interleaved chroma plane.
    hn::StoreInterleaved2(ye, yo, d, as16(y + 4 * k));
    hn::StoreInterleaved2(u, v, d, as16(uv + 4 * k));
  }
#endif
  detail::yuv10b_to_p216_scalar(src, y, uv, k, pairs);
}

// Only the high bytes: each 16-bit unit Y, U (or Y, V) becomes U, Y (V, Y).
void yuv10b_to_uyvy_kernel(const uint8_t* src, uint8_t* dst, int64_t pairs) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const dw_t d;
  // Swaps the two bytes of each 16-bit lane, so Y even, U becomes U, Y even.
  const auto swap = [](vw_t w) { return hn::Or(hn::ShiftLeft<8>(w), hn::ShiftRight<8>(w)); };
  for (; k + 8 <= pairs; k += 8) {
    // A block's 32 high bytes are read as two 16-byte halves at +0 and +16 and become 32 output
    // bytes. The low-bit bytes at +32 are never read, and the next block starts at +40 (5 × 8).
    hn::StoreU(swap(hn::LoadU(d, as16(src + 5 * k))), d, as16(dst + 4 * k));
    hn::StoreU(swap(hn::LoadU(d, as16(src + 5 * k + 16))), d, as16(dst + 4 * k + 16));
  }
#endif
  detail::yuv10b_to_uyvy_scalar(src, dst, k, pairs);
}

void p216_to_yuv10b_kernel(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int64_t pairs) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const dw_t d;
  for (; k + 8 <= pairs; k += 8) {
    vw_t ye, yo, u, v;
    // Splits Y even from Y odd and U from V, with lane i holding pair k + i.
    hn::LoadInterleaved2(d, as16(y + 4 * k), ye, yo);
    hn::LoadInterleaved2(d, as16(uv + 4 * k), u, v);
    store_block(ye, u, yo, v, dst + 5 * k);
  }
#endif
  detail::p216_to_yuv10b_scalar(y, uv, dst, k, pairs);
}

void pa16_to_yuv10b_kernel(const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* dst,
                           int64_t pairs) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const dw_t d;
  for (; k + 8 <= pairs; k += 8) {
    vw_t ye, yo, u, v, ae, ao;
    hn::LoadInterleaved2(d, as16(y + 4 * k), ye, yo);
    hn::LoadInterleaved2(d, as16(uv + 4 * k), u, v);
    hn::LoadInterleaved2(d, as16(a + 4 * k), ae, ao);
    // V is premultiplied with ae, as in pa16_to_yuv10b_scalar.
    store_block(premultiply16(d, ye, ae, 4096), premultiply16(d, u, ae, 32768),
                premultiply16(d, yo, ao, 4096), premultiply16(d, v, ae, 32768), dst + 5 * k);
  }
#endif
  detail::pa16_to_yuv10b_scalar(y, uv, a, dst, k, pairs);
}

void plane16_to_yuv10b_kernel(const uint8_t* y, uint8_t* dst, int64_t pairs) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const dw_t d;
  const vw_t neutral = hn::Set(d, 0x8000);
  for (; k + 8 <= pairs; k += 8) {
    vw_t ye, yo;
    hn::LoadInterleaved2(d, as16(y + 4 * k), ye, yo);
    store_block(ye, neutral, yo, neutral, dst + 5 * k);
  }
#endif
  detail::plane16_to_yuv10b_scalar(y, dst, k, pairs);
}

void yuv10b_black_kernel(uint8_t* dst, int64_t pairs) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const dw_t d;
  const vw_t black = hn::Set(d, 0x1000), neutral = hn::Set(d, 0x8000);
  for (; k + 8 <= pairs; k += 8) store_block(black, neutral, black, neutral, dst + 5 * k);
#endif
  detail::yuv10b_black_scalar(dst, k, pairs);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// HWY_EXPORT builds per-target tables of these kernels. HWY_DYNAMIC_DISPATCH indexes those tables
// with the target chosen at run time.
HWY_EXPORT(yuv10b_to_p216_kernel);
HWY_EXPORT(yuv10b_to_uyvy_kernel);
HWY_EXPORT(p216_to_yuv10b_kernel);
HWY_EXPORT(pa16_to_yuv10b_kernel);
HWY_EXPORT(plane16_to_yuv10b_kernel);
HWY_EXPORT(yuv10b_black_kernel);

namespace {

using detail::row;

// The row functions of one way (vector or scalar), each converting a row's whole pairs.
struct yuv10b_rows {
  void (*to_p216)(const uint8_t*, uint8_t*, uint8_t*, int64_t);
  void (*to_uyvy)(const uint8_t*, uint8_t*, int64_t);
  void (*from_p216)(const uint8_t*, const uint8_t*, uint8_t*, int64_t);
  void (*from_pa16)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int64_t);
  void (*from_plane16)(const uint8_t*, uint8_t*, int64_t);
  void (*black)(uint8_t*, int64_t);
};

// Each captureless lambda converts to a function pointer of yuv10b_rows and forwards to the
// dispatched kernel. That kernel then finishes the row with the scalar code.
const yuv10b_rows vector_rows{
    [](const uint8_t* s, uint8_t* y, uint8_t* uv, int64_t n) {
      HWY_DYNAMIC_DISPATCH(yuv10b_to_p216_kernel)(s, y, uv, n);
    },
    [](const uint8_t* s, uint8_t* d, int64_t n) { HWY_DYNAMIC_DISPATCH(yuv10b_to_uyvy_kernel)(s, d, n); },
    [](const uint8_t* y, const uint8_t* uv, uint8_t* d, int64_t n) {
      HWY_DYNAMIC_DISPATCH(p216_to_yuv10b_kernel)(y, uv, d, n);
    },
    [](const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* d, int64_t n) {
      HWY_DYNAMIC_DISPATCH(pa16_to_yuv10b_kernel)(y, uv, a, d, n);
    },
    [](const uint8_t* y, uint8_t* d, int64_t n) { HWY_DYNAMIC_DISPATCH(plane16_to_yuv10b_kernel)(y, d, n); },
    [](uint8_t* d, int64_t n) { HWY_DYNAMIC_DISPATCH(yuv10b_black_kernel)(d, n); }};

// These rows start at pair 0, so no vector code runs.
const yuv10b_rows scalar_rows{
    [](const uint8_t* s, uint8_t* y, uint8_t* uv, int64_t n) {
      detail::yuv10b_to_p216_scalar(s, y, uv, 0, n);
    },
    [](const uint8_t* s, uint8_t* d, int64_t n) { detail::yuv10b_to_uyvy_scalar(s, d, 0, n); },
    [](const uint8_t* y, const uint8_t* uv, uint8_t* d, int64_t n) {
      detail::p216_to_yuv10b_scalar(y, uv, d, 0, n);
    },
    [](const uint8_t* y, const uint8_t* uv, const uint8_t* a, uint8_t* d, int64_t n) {
      detail::pa16_to_yuv10b_scalar(y, uv, a, d, 0, n);
    },
    [](const uint8_t* y, uint8_t* d, int64_t n) { detail::plane16_to_yuv10b_scalar(y, d, 0, n); },
    [](uint8_t* d, int64_t n) { detail::yuv10b_black_scalar(d, 0, n); }};

// Calls fn(r, pairs) for every row r: no one-run shortcut, whole pairs only.
template <class Fn>
void for_each_row(int32_t width, int32_t height, Fn fn) {
  if (detail::empty(width, height)) return;
  // pairs = width / 2, so width 7 converts 3 pairs and leaves pixel 6 of every row untouched.
  for (int32_t r = 0; r < height; ++r) fn(r, int64_t{width / 2});
}

void to_p216(const yuv10b_rows& k, const uint8_t* src, int32_t src_stride, uint8_t* y,
             int32_t y_stride, uint8_t* uv, int32_t uv_stride, int32_t width, int32_t height) {
  for_each_row(width, height, [&](int32_t r, int64_t pairs) {
    k.to_p216(row(src, src_stride, r), row(y, y_stride, r), row(uv, uv_stride, r), pairs);
  });
}
void to_uyvy(const yuv10b_rows& k, const uint8_t* src, int32_t src_stride, uint8_t* dst,
             int32_t dst_stride, int32_t width, int32_t height) {
  for_each_row(width, height, [&](int32_t r, int64_t pairs) {
    k.to_uyvy(row(src, src_stride, r), row(dst, dst_stride, r), pairs);
  });
}
void from_p216(const yuv10b_rows& k, const uint8_t* y, int32_t y_stride, const uint8_t* uv,
               int32_t uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  for_each_row(width, height, [&](int32_t r, int64_t pairs) {
    k.from_p216(row(y, y_stride, r), row(uv, uv_stride, r), row(dst, dst_stride, r), pairs);
  });
}
void from_pa16(const yuv10b_rows& k, const uint8_t* y, int32_t y_stride, const uint8_t* uv,
               int32_t uv_stride, const uint8_t* a, int32_t a_stride, uint8_t* dst,
               int32_t dst_stride, int32_t width, int32_t height) {
  for_each_row(width, height, [&](int32_t r, int64_t pairs) {
    k.from_pa16(row(y, y_stride, r), row(uv, uv_stride, r), row(a, a_stride, r),
                row(dst, dst_stride, r), pairs);
  });
}
void from_plane16(const yuv10b_rows& k, const uint8_t* y, int32_t y_stride, uint8_t* dst,
                  int32_t dst_stride, int32_t width, int32_t height) {
  for_each_row(width, height, [&](int32_t r, int64_t pairs) {
    k.from_plane16(row(y, y_stride, r), row(dst, dst_stride, r), pairs);
  });
}
void black(const yuv10b_rows& k, uint8_t* dst, int32_t stride, int32_t width, int32_t height) {
  for_each_row(width, height,
               [&](int32_t r, int64_t pairs) { k.black(row(dst, stride, r), pairs); });
}

}  // namespace

// Defines the six public entries over one yuv10b_rows table, using the same row walk for each.
#define ZAV_YUV10B_DEFINE(ROWS)                                                                     \
  void convert_yuv10b_to_p216(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,               \
                              int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,         \
                              int32_t width, int32_t height) {                                      \
    to_p216(ROWS, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width, height);      \
  }                                                                                                 \
  void convert_yuv10b_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,                 \
                              int32_t dst_stride, int32_t width, int32_t height) {                  \
    to_uyvy(ROWS, src, src_stride, dst, dst_stride, width, height);                                 \
  }                                                                                                 \
  void convert_p216_to_yuv10b(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,    \
                              int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride,              \
                              int32_t width, int32_t height) {                                      \
    from_p216(ROWS, src_y, src_y_stride, src_uv, src_uv_stride, dst, dst_stride, width, height);    \
  }                                                                                                 \
  void convert_pa16_to_yuv10b_premul(const uint8_t* src_y, int32_t src_y_stride,                    \
                                     const uint8_t* src_uv, int32_t src_uv_stride,                  \
                                     const uint8_t* src_alpha, int32_t src_alpha_stride,            \
                                     uint8_t* dst, int32_t dst_stride, int32_t width,               \
                                     int32_t height) {                                              \
    from_pa16(ROWS, src_y, src_y_stride, src_uv, src_uv_stride, src_alpha, src_alpha_stride, dst,   \
              dst_stride, width, height);                                                           \
  }                                                                                                 \
  void convert_plane16_to_yuv10b(const uint8_t* src, int32_t src_stride, uint8_t* dst,              \
                                 int32_t dst_stride, int32_t width, int32_t height) {               \
    from_plane16(ROWS, src, src_stride, dst, dst_stride, width, height);                            \
  }                                                                                                 \
  void fill_yuv10b_black(uint8_t* dst, int32_t stride, int32_t width, int32_t height) {             \
    black(ROWS, dst, stride, width, height);                                                        \
  }

// The public entries use the dispatching rows, while zav::pixel::scalar gets the same entries over
// scalar_rows.
ZAV_YUV10B_DEFINE(vector_rows)

namespace scalar {
ZAV_YUV10B_DEFINE(scalar_rows)
}  // namespace scalar

#undef ZAV_YUV10B_DEFINE

}  // namespace zav::pixel
#endif  // HWY_ONCE
