#include "pixel/planar/deep_420.h"

#ifndef ZAV_PIXEL_DEEP_420_SHARED
#define ZAV_PIXEL_DEEP_420_SHARED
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
using d8x = hn::Full128<uint8_t>;
using d16x = hn::Full128<uint16_t>;
using di16x = hn::Full128<int16_t>;
using w16 = hn::Vec<d16x>;
using b8 = hn::Vec<d8x>;

HWY_INLINE const uint16_t* words(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }
HWY_INLINE uint16_t* words(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }

// 8-bit reduction of every lane (0..255, still in 16-bit lanes).
HWY_INLINE w16 narrow(w16 w, int shift) {
  return hn::And(hn::ShiftRightSame(w, shift), hn::Set(d16x(), 0xFF));
}
// Sixteen 16-bit lanes holding 0..255 as bytes in order: lo's lanes, then hi's.
HWY_INLINE b8 bytes(w16 lo, w16 hi) {
  const d8x d8;
  const hn::Half<d8x> dh;
  return hn::Combine(d8, hn::DemoteTo(dh, hn::BitCast(di16x(), hi)),
                     hn::DemoteTo(dh, hn::BitCast(di16x(), lo)));
}
// Even and odd pixels of signed 16-bit channel values to bytes in pixel order, clamped to 0..255
// (the demotion saturates, which is the scalar clamp: below 0 gives 0, above 254 gives 255).
HWY_INLINE b8 channel_bytes(hn::Vec<di16x> even, hn::Vec<di16x> odd) {
  const d8x d8;
  const hn::Half<d8x> dh;
  const di16x di;
  return hn::Combine(d8, hn::DemoteTo(dh, hn::InterleaveUpper(di, even, odd)),
                     hn::DemoteTo(dh, hn::InterleaveLower(even, odd)));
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

// Eight pairs (16 pixels) per step, in 32-bit lanes: the blue sum leaves the 16-bit range, and
// an I420P10 word above 1023 enters unmasked (up to 16383).
void rgb_row_kernel(const uint8_t* y, deep_chroma c, uint8_t* dst, int64_t pairs,
                    const deep_rgb& p) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  const d8x d8;
  const hn::Full128<int32_t> d32;
  const hn::Full128<uint32_t> du32;
  const hn::Half<d16x> dh16;
  const hn::Half<di16x> dhi;
  const auto cr = hn::Set(d32, p.cr), cgv = hn::Set(d32, p.cgv), cgu = hn::Set(d32, p.cgu),
             cb = hn::Set(d32, p.cb), k128 = hn::Set(d32, 128), k74 = hn::Set(d32, 74),
             k1192 = hn::Set(d32, 1192);
  const b8 opaque = hn::Set(d8, 255);
  // Half h (0 lower, 1 upper) of a vector of words, reduced, in 32-bit lanes.
  const auto reduced = [&](w16 w, int h) {
    const auto half = h ? hn::UpperHalf(dh16, w) : hn::LowerHalf(dh16, w);
    return hn::BitCast(d32, hn::ShiftRightSame(hn::PromoteTo(du32, half), p.shift));
  };
  // Two halves of 32-bit channel values, shifted by 6, as saturated 16-bit lanes.
  const auto join = [&](hn::Vec<decltype(d32)> lo, hn::Vec<decltype(d32)> hi) {
    return hn::Combine(di16x(), hn::DemoteTo(dhi, hn::ShiftRight<6>(hi)),
                       hn::DemoteTo(dhi, hn::ShiftRight<6>(lo)));
  };
  for (; k + 8 <= pairs; k += 8) {
    w16 cu, cv, ye, yo;
    load_chroma(c, k, cu, cv);
    hn::LoadInterleaved2(d16, words(y) + 2 * k, ye, yo);
    hn::Vec<decltype(d32)> ch[3][2][2];  // [r, g, b][even, odd][lower, upper half]
    for (int h = 0; h < 2; ++h) {
      const auto u = hn::Sub(reduced(cu, h), k128), v = hn::Sub(reduced(cv, h), k128);
      const auto rv = hn::Mul(v, cr), gvu = hn::Add(hn::Mul(v, cgv), hn::Mul(u, cgu)),
                 bu = hn::Mul(u, cb);
      for (int odd = 0; odd < 2; ++odd) {
        const auto l = hn::Sub(hn::Mul(reduced(odd ? yo : ye, h), k74), k1192);
        ch[0][odd][h] = hn::Add(l, rv);
        ch[1][odd][h] = hn::Sub(l, gvu);
        ch[2][odd][h] = hn::Add(l, bu);
      }
    }
    b8 out[3];
    for (int i = 0; i < 3; ++i)
      out[i] = channel_bytes(join(ch[i][0][0], ch[i][0][1]), join(ch[i][1][0], ch[i][1][1]));
    if (p.rgb_order)
      hn::StoreInterleaved4(out[0], out[1], out[2], opaque, d8, dst + 8 * k);
    else
      hn::StoreInterleaved4(out[2], out[1], out[0], opaque, d8, dst + 8 * k);
  }
#endif
  detail::rgb_row_scalar(y, c, dst, k, pairs, p);
}

// Sixteen pairs per step: U, even luma, V, odd luma interleaved.
void uyvy_row_kernel(const uint8_t* y, deep_chroma c, uint8_t* dst, int64_t pairs, int shift) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  const d8x d8;
  for (; k + 16 <= pairs; k += 16) {
    w16 u0, v0, u1, v1, e0, o0, e1, o1;
    load_chroma(c, k, u0, v0);
    load_chroma(c, k + 8, u1, v1);
    hn::LoadInterleaved2(d16, words(y) + 2 * k, e0, o0);
    hn::LoadInterleaved2(d16, words(y) + 2 * k + 16, e1, o1);
    hn::StoreInterleaved4(bytes(narrow(u0, shift), narrow(u1, shift)),
                          bytes(narrow(e0, shift), narrow(e1, shift)),
                          bytes(narrow(v0, shift), narrow(v1, shift)),
                          bytes(narrow(o0, shift), narrow(o1, shift)), d8, dst + 4 * k);
  }
#endif
  detail::uyvy_row_scalar(y, c, dst, k, pairs, shift);
}

void narrow_row_kernel(const uint8_t* src, uint8_t* dst, int64_t count, int shift) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  for (; i + 16 <= count; i += 16)
    hn::StoreU(bytes(narrow(hn::LoadU(d16, words(src) + i), shift),
                     narrow(hn::LoadU(d16, words(src) + i + 8), shift)),
               d8x(), dst + i);
#endif
  detail::narrow_row_scalar(src, dst, i, count, shift);
}

void widen_row_kernel(const uint8_t* src, uint8_t* dst, int64_t count, int shift) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  for (; i + 8 <= count; i += 8)
    hn::StoreU(hn::ShiftLeftSame(hn::LoadU(d16, words(src) + i), shift), d16, words(dst) + i);
#endif
  detail::widen_row_scalar(src, dst, i, count, shift);
}

void narrow_pairs_kernel(const uint8_t* u, const uint8_t* v, uint8_t* dst, int64_t pairs,
                         int shift) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  for (; k + 16 <= pairs; k += 16) {
    const b8 ub = bytes(narrow(hn::LoadU(d16, words(u) + k), shift),
                        narrow(hn::LoadU(d16, words(u) + k + 8), shift));
    const b8 vb = bytes(narrow(hn::LoadU(d16, words(v) + k), shift),
                        narrow(hn::LoadU(d16, words(v) + k + 8), shift));
    hn::StoreInterleaved2(ub, vb, d8x(), dst + 2 * k);
  }
#endif
  detail::narrow_pairs_scalar(u, v, dst, k, pairs, shift);
}

void widen_pairs_kernel(const uint8_t* u, const uint8_t* v, uint8_t* dst, int64_t pairs,
                        int shift) {
  int64_t k = 0;
#if ZAV_HWY_VECTOR
  const d16x d16;
  for (; k + 8 <= pairs; k += 8)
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

HWY_EXPORT(rgb_row_kernel);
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
  void (*rgb)(const uint8_t*, deep_chroma, uint8_t*, int64_t, const deep_rgb&);
  void (*uyvy)(const uint8_t*, deep_chroma, uint8_t*, int64_t, int);
  void (*narrow_row)(const uint8_t*, uint8_t*, int64_t, int);
  void (*widen_row)(const uint8_t*, uint8_t*, int64_t, int);
  void (*narrow_pairs)(const uint8_t*, const uint8_t*, uint8_t*, int64_t, int);
  void (*widen_pairs)(const uint8_t*, const uint8_t*, uint8_t*, int64_t, int);
};

const kernels vector_kernels{
    [](const uint8_t* y, deep_chroma c, uint8_t* d, int64_t n, const deep_rgb& p) {
      HWY_DYNAMIC_DISPATCH(rgb_row_kernel)(y, c, d, n, p);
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
    [](const uint8_t* y, deep_chroma c, uint8_t* d, int64_t n, const deep_rgb& p) {
      detail::rgb_row_scalar(y, c, d, 0, n, p);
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
    for (int64_t r = 2 * j; r < 2 * j + 2; ++r)
      k.rgb(row(s.y, s.y_stride, r), s.chroma(j), row(dst, dst_stride, r), width / 2, p);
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
