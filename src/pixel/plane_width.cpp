/*
 * Converts the sample width of single planes, such as 16 to 8 bits or 10 and 12 to 16 bits. Each
 * conversion is described once as a width_rule, whose apply function holds the scalar formula.
 * convert_width walks the rows, or the whole plane at once when both planes are gapless, and hands
 * each run to a kernel. The public functions pass vector_run, which dispatches to the per-target
 * width_run_kernel; that kernel converts whole vectors through width_vectors and finishes the tail
 * with width_run_scalar. The scalar twins pass width_run_scalar directly.
 */
#include "pixel/plane_width.h"

#ifndef ZAV_PIXEL_PLANE_WIDTH_SHARED
#define ZAV_PIXEL_PLANE_WIDTH_SHARED
#include "pixel/pixel_rows.h"

namespace zav::pixel::detail {

// Each rule fixes a source and a destination sample size, read back through source_bytes and
// destination_bytes, and apply gives the per-sample formula that the vector paths must also
// produce.
enum class width_rule : int { high_byte, ten_to_8, ten_to_16, twelve_to_16, eight_to_16_full };

// Examples: high_byte turns 0x1234 into 0x12, ten_to_8 turns 0x3FF into 255, ten_to_16 turns 512
// into 32768 + 32 = 32800, and eight_to_16_full turns 128 into 32896.
inline uint32_t apply(width_rule rule, uint32_t x) {
  switch (rule) {
    case width_rule::high_byte: return x >> 8;
    case width_rule::ten_to_8: return (x >> 2) & 0xFF;
    case width_rule::ten_to_16: return ((x << 6) + (x >> 4)) & 0xFFFF;
    case width_rule::twelve_to_16: return ((x << 4) + (x >> 8)) & 0xFFFF;
    case width_rule::eight_to_16_full: return x * 257;
  }
  // This line is reached only by a value outside the five enumerators.
  return 0;
}

inline int source_bytes(width_rule rule) { return rule == width_rule::eight_to_16_full ? 1 : 2; }
inline int destination_bytes(width_rule rule) {
  return rule == width_rule::high_byte || rule == width_rule::ten_to_8 ? 1 : 2;
}

// n counts samples, not bytes, and sample i sits at byte i or 2i depending on each side's width.
// This function serves the scalar twins and the tail that the vector kernel leaves.
void width_run_scalar(const uint8_t* src, uint8_t* dst, int64_t n, width_rule rule) {
  const int sb = source_bytes(rule), db = destination_bytes(rule);
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t x = sb == 1 ? src[i] : load16(src + 2 * i);
    const uint32_t y = apply(rule, x);
    if (db == 1)
      dst[i] = static_cast<uint8_t>(y);
    else
      store16(dst + 2 * i, y);
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_PLANE_WIDTH_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel/plane_width.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

#if ZAV_HWY_VECTOR
// Converts whole vectors only and returns the number of samples done; the remaining samples, fewer
// than one vector, are left to the caller.
template <detail::width_rule rule>
HWY_INLINE int64_t width_vectors(const uint8_t* src, uint8_t* dst, int64_t n) {
  using detail::width_rule;
  const d8_t d8;
  const d16_t d16;
  const int64_t lanes8 = static_cast<int64_t>(hn::Lanes(d8));
  const int64_t lanes16 = static_cast<int64_t>(hn::Lanes(d16));
  int64_t i = 0;
  if constexpr (rule == width_rule::high_byte || rule == width_rule::ten_to_8) {
    // Each step reads two vectors of 16-bit samples (2 x lanes8 bytes) and stores lanes8 bytes, so
    // every step advances lanes8 samples.
    for (; i + lanes8 <= n; i += lanes8) {
      v16_t a = hn::BitCast(d16, hn::LoadU(d8, src + 2 * i));
      v16_t b = hn::BitCast(d16, hn::LoadU(d8, src + 2 * i + lanes8));
      if constexpr (rule == width_rule::high_byte) {
        hn::StoreU(high_bytes(a, b), d8, dst + i);
      } else {
        hn::StoreU(low_bytes(hn::ShiftRight<2>(a), hn::ShiftRight<2>(b)), d8, dst + i);
      }
    }
  } else if constexpr (rule == width_rule::eight_to_16_full) {
    for (; i + lanes8 <= n; i += lanes8) {
      const v8_t v = hn::LoadU(d8, src + i);
      // Interleaving v with itself writes each byte twice, giving the word (x << 8) | x, which
      // equals x x 257: 0xAB becomes 0xABAB, that is 43947.
      hn::StoreInterleaved2(v, v, d8, dst + 2 * i);
    }
  } else {
    // 16-bit lanes drop any bits shifted above bit 15 and wrap the sum, which matches the scalar &
    // 0xFFFF.
    for (; i + lanes16 <= n; i += lanes16) {
      const v16_t x = hn::BitCast(d16, hn::LoadU(d8, src + 2 * i));
      v16_t y;
      if constexpr (rule == width_rule::ten_to_16)
        y = hn::Add(hn::ShiftLeft<6>(x), hn::ShiftRight<4>(x));
      else
        y = hn::Add(hn::ShiftLeft<4>(x), hn::ShiftRight<8>(x));
      hn::StoreU(hn::BitCast(d8, y), d8, dst + 2 * i);
    }
  }
  return i;
}
#endif

// The switch turns the run-time rule into a template argument, so each loop is compiled for one
// rule.
void width_run_kernel(const uint8_t* src, uint8_t* dst, int64_t n, detail::width_rule rule) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  using detail::width_rule;
  switch (rule) {
    case width_rule::high_byte: i = width_vectors<width_rule::high_byte>(src, dst, n); break;
    case width_rule::ten_to_8: i = width_vectors<width_rule::ten_to_8>(src, dst, n); break;
    case width_rule::ten_to_16: i = width_vectors<width_rule::ten_to_16>(src, dst, n); break;
    case width_rule::twelve_to_16: i = width_vectors<width_rule::twelve_to_16>(src, dst, n); break;
    case width_rule::eight_to_16_full:
      i = width_vectors<width_rule::eight_to_16_full>(src, dst, n);
      break;
  }
#endif
  // The tail starts i samples in: for high_byte with lanes8 = 16 and n = 40, the vectors cover 32
  // samples, so the scalar code starts 64 source bytes and 32 destination bytes in and converts 8.
  detail::width_run_scalar(src + detail::source_bytes(rule) * i,
                           dst + detail::destination_bytes(rule) * i, n - i, rule);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(width_run_kernel);

namespace {

using detail::width_rule;
using run_kernel = void (*)(const uint8_t*, uint8_t*, int64_t, width_rule);

void vector_run(const uint8_t* src, uint8_t* dst, int64_t n, width_rule rule) {
  HWY_DYNAMIC_DISPATCH(width_run_kernel)(src, dst, n, rule);
}

void convert_width(run_kernel kernel, width_rule rule, const uint8_t* src, int32_t src_stride,
                   uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  // Each plane is tested at its own sample size, for example 2 bytes per source sample and 1 per
  // destination sample for ten_to_8. A single run is possible only when both planes pass.
  const bool gapless = detail::packed(src_stride, width, detail::source_bytes(rule)) &&
                       detail::packed(dst_stride, width, detail::destination_bytes(rule));
  // For each run, the lambda takes a row index r and a sample count n and passes the row pointers
  // from detail::row to the kernel.
  detail::for_each_run(width, height, gapless, [&](int64_t r, int64_t n) {
    kernel(detail::row(src, src_stride, r), detail::row(dst, dst_stride, r), n, rule);
  });
}

}  // namespace

void convert_plane16_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height) {
  convert_width(vector_run, width_rule::high_byte, src, src_stride, dst, dst_stride, width, height);
}
void convert_plane10_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height) {
  convert_width(vector_run, width_rule::ten_to_8, src, src_stride, dst, dst_stride, width, height);
}
void convert_plane10_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height) {
  convert_width(vector_run, width_rule::ten_to_16, src, src_stride, dst, dst_stride, width, height);
}
void convert_plane12_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height) {
  convert_width(vector_run, width_rule::twelve_to_16, src, src_stride, dst, dst_stride, width,
                height);
}
void convert_plane8_to_plane16_full(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                    int32_t dst_stride, int32_t width, int32_t height) {
  convert_width(vector_run, width_rule::eight_to_16_full, src, src_stride, dst, dst_stride, width,
                height);
}

namespace scalar {

// The scalar twins pass width_run_scalar as the kernel, so they differ from the public functions
// only in the per-run code.
void convert_plane16_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height) {
  convert_width(detail::width_run_scalar, width_rule::high_byte, src, src_stride, dst, dst_stride,
                width, height);
}
void convert_plane10_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height) {
  convert_width(detail::width_run_scalar, width_rule::ten_to_8, src, src_stride, dst, dst_stride,
                width, height);
}
void convert_plane10_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height) {
  convert_width(detail::width_run_scalar, width_rule::ten_to_16, src, src_stride, dst, dst_stride,
                width, height);
}
void convert_plane12_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height) {
  convert_width(detail::width_run_scalar, width_rule::twelve_to_16, src, src_stride, dst,
                dst_stride, width, height);
}
void convert_plane8_to_plane16_full(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                    int32_t dst_stride, int32_t width, int32_t height) {
  convert_width(detail::width_run_scalar, width_rule::eight_to_16_full, src, src_stride, dst,
                dst_stride, width, height);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
