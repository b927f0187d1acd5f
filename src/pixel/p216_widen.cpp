/*
 * Widens 8-bit pictures into 16-bit P216-style planes by putting each byte in the high byte of a
 * little-endian sample; it also interleaves two 16-bit planes and splits UYVY into Y and U,V
 * planes. Each operation has a scalar row loop that also finishes the rows of its Highway kernel.
 * A widen_kernels table holds one function per operation and is filled once with dispatching
 * wrappers and once with the scalar loops. Every driver takes that table, so both public
 * namespaces share the same row and stride logic. 4:2:0 chroma drivers write each source row to
 * two destination rows through chroma_rows.
 */
#include "pixel/p216_widen.h"

#ifndef ZAV_PIXEL_P216_WIDEN_SHARED
#define ZAV_PIXEL_P216_WIDEN_SHARED
#include "pixel/pixel_rows.h"

namespace zav::pixel::detail {

void widen_scalar(const uint8_t* src, uint8_t* dst, int64_t n) {
  // Sample x becomes x << 8, so 0x80 becomes 0x8000 with byte 0x00 first; n is a sample count and
  // the output is 2n bytes.
  for (int64_t i = 0; i < n; ++i) store16(dst + 2 * i, src[i] << 8);
}

void widen_uv_scalar(const uint8_t* u, const uint8_t* v, uint8_t* dst, int64_t n) {
  for (int64_t j = 0; j < n; ++j) {
    // Output bytes 4j..4j+3 hold U and then V widened, so each pair takes 4 bytes.
    store16(dst + 4 * j, u[j] << 8);
    store16(dst + 4 * j + 2, v[j] << 8);
  }
}

void interleave16_scalar(const uint8_t* a, const uint8_t* b, uint8_t* dst, int64_t n) {
  for (int64_t j = 0; j < n; ++j) {
    store16(dst + 4 * j, load16(a + 2 * j));
    store16(dst + 4 * j + 2, load16(b + 2 * j));
  }
}

void uyvy_to_p216_scalar(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t n) {
  // n counts pixels; each 4-byte UYVY group U, Y0, V, Y1 yields two Y samples and one U,V pair,
  // and an odd n leaves its last pixel unwritten.
  for (int64_t k = 0; k < n / 2; ++k) {
    const uint8_t* p = src + 4 * k;
    store16(uv + 4 * k, p[0] << 8);
    store16(y + 4 * k, p[1] << 8);
    store16(uv + 4 * k + 2, p[2] << 8);
    store16(y + 4 * k + 2, p[3] << 8);
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_P216_WIDEN_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel/p216_widen.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

void widen_kernel(const uint8_t* src, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d8));
  for (; i + lanes <= n; i += lanes)
    hn::StoreInterleaved2(hn::Zero(d8), hn::LoadU(d8, src + i), d8, dst + 2 * i);
#endif
  detail::widen_scalar(src + i, dst + 2 * i, n - i);
}

void widen_uv_kernel(const uint8_t* u, const uint8_t* v, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d8));
  for (; i + lanes <= n; i += lanes)
    hn::StoreInterleaved4(hn::Zero(d8), hn::LoadU(d8, u + i), hn::Zero(d8), hn::LoadU(d8, v + i),
                          d8, dst + 4 * i);
#endif
  detail::widen_uv_scalar(u + i, v + i, dst + 4 * i, n - i);
}

void interleave16_kernel(const uint8_t* a, const uint8_t* b, uint8_t* dst, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const d16_t d16;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d16));
  // Each lane is one 16-bit sample, so a pass reads lanes samples from each plane and writes 2 *
  // lanes samples.
  for (; i + lanes <= n; i += lanes)
    hn::StoreInterleaved2(hn::BitCast(d16, hn::LoadU(d8, a + 2 * i)),
                          hn::BitCast(d16, hn::LoadU(d8, b + 2 * i)), d16, as16(dst + 4 * i));
#endif
  detail::interleave16_scalar(a + 2 * i, b + 2 * i, dst + 4 * i, n - i);
}

void uyvy_to_p216_kernel(const uint8_t* src, uint8_t* y, uint8_t* uv, int64_t n) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  // One pass splits 4 * Lanes(d8) source bytes, that is step pixels, into step Y samples and step
  // / 2 U,V pairs; step is even, so the scalar tail starts on a pair.
  const int64_t step = 2 * static_cast<int64_t>(hn::Lanes(d8));
  const v8_t zero = hn::Zero(d8);
  for (; i + step <= n; i += step) {
    v8_t u, y0, v, y1;
    hn::LoadInterleaved4(d8, src + 2 * i, u, y0, v, y1);
    // The zero vectors put 0 in every low byte, giving Y0 << 8, Y1 << 8 and U << 8, V << 8, as in
    // the scalar loop.
    hn::StoreInterleaved4(zero, y0, zero, y1, d8, y + 2 * i);
    hn::StoreInterleaved4(zero, u, zero, v, d8, uv + 2 * i);
  }
#endif
  detail::uyvy_to_p216_scalar(src + 2 * i, y + 2 * i, uv + 2 * i, n - i);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(widen_kernel);
HWY_EXPORT(widen_uv_kernel);
HWY_EXPORT(interleave16_kernel);
HWY_EXPORT(uyvy_to_p216_kernel);

namespace {

using detail::packed;
using detail::row;

// Function table for the four row operations, so each driver below runs with either the dispatched
// Highway kernels or the scalar loops.
struct widen_kernels {
  void (*widen)(const uint8_t*, uint8_t*, int64_t);
  void (*widen_uv)(const uint8_t*, const uint8_t*, uint8_t*, int64_t);
  void (*interleave16)(const uint8_t*, const uint8_t*, uint8_t*, int64_t);
  void (*from_uyvy)(const uint8_t*, uint8_t*, uint8_t*, int64_t);
};

// Captureless lambdas convert to the plain function pointers the table needs; each dispatch call
// selects the target at run time.
const widen_kernels vector_kernels{
    [](const uint8_t* s, uint8_t* d, int64_t n) { HWY_DYNAMIC_DISPATCH(widen_kernel)(s, d, n); },
    [](const uint8_t* u, const uint8_t* v, uint8_t* d, int64_t n) {
      HWY_DYNAMIC_DISPATCH(widen_uv_kernel)(u, v, d, n);
    },
    [](const uint8_t* a, const uint8_t* b, uint8_t* d, int64_t n) {
      HWY_DYNAMIC_DISPATCH(interleave16_kernel)(a, b, d, n);
    },
    [](const uint8_t* s, uint8_t* y, uint8_t* uv, int64_t n) {
      HWY_DYNAMIC_DISPATCH(uyvy_to_p216_kernel)(s, y, uv, n);
    }};

const widen_kernels scalar_kernels{detail::widen_scalar, detail::widen_uv_scalar,
                                   detail::interleave16_scalar, detail::uyvy_to_p216_scalar};

void plane8_to_plane16(const widen_kernels& k, const uint8_t* src, int32_t src_stride,
                       uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height) {
  // The gapless flag tells for_each_run whether the source stride passes packed at 1 byte per
  // sample and the destination stride at 2 bytes.
  detail::for_each_run(width, height, packed(src_stride, width, 1) && packed(dst_stride, width, 2),
                       [&](int64_t r, int64_t n) {
                         k.widen(row(src, src_stride, r), row(dst, dst_stride, r), n);
                       });
}

// Each source chroma row to two destination rows.
template <class Widen>
void chroma_rows(int32_t rows, uint8_t* dst, int32_t dst_stride, Widen widen) {
  for (int32_t r = 0; r < rows; ++r) {
    // The row index is doubled in 64 bits, so a large rows count cannot overflow int32; rows 2r
    // and 2r + 1 receive identical content.
    widen(r, row(dst, dst_stride, 2 * int64_t{r}));
    widen(r, row(dst, dst_stride, 2 * int64_t{r} + 1));
  }
}

void nv12_uv_to_p216_uv(const widen_kernels& k, const uint8_t* src, int32_t src_stride,
                        uint8_t* dst, int32_t dst_stride, int64_t bytes, int32_t rows) {
  // A non-positive byte count means there is no work; a rows count of zero or below skips the loop
  // in chroma_rows.
  if (bytes <= 0) return;
  chroma_rows(rows, dst, dst_stride,
              [&](int32_t r, uint8_t* d) { k.widen(row(src, src_stride, r), d, bytes); });
}

void nv12_to_p216(const widen_kernels& k, const uint8_t* y, int32_t y_stride, const uint8_t* uv,
                  int32_t uv_stride, uint8_t* dy, int32_t dy_stride, uint8_t* duv,
                  int32_t duv_stride, int32_t width, int32_t height) {
  if (detail::empty(width, height)) return;
  // The Y plane takes width samples, and the chroma call below passes width itself as its byte
  // count.
  plane8_to_plane16(k, y, y_stride, dy, dy_stride, width, height);
  // Uses height / 2 chroma rows: a height of 5 writes source rows 0 and 1 to destination rows 0 to
  // 3 and leaves row 4.
  nv12_uv_to_p216_uv(k, uv, uv_stride, duv, duv_stride, width, height / 2);
}

void i420_uv_to_p216_uv(const widen_kernels& k, const uint8_t* u, int32_t u_stride,
                        const uint8_t* v, int32_t v_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t chroma_width, int32_t chroma_rows_count) {
  if (detail::empty(chroma_width, chroma_rows_count)) return;
  chroma_rows(chroma_rows_count, dst, dst_stride, [&](int32_t r, uint8_t* d) {
    // chroma_width samples from each plane become 4 * chroma_width bytes per destination row.
    k.widen_uv(row(u, u_stride, r), row(v, v_stride, r), d, chroma_width);
  });
}

void interleave_pair(const widen_kernels& k, const uint8_t* a, int32_t a_stride, const uint8_t* b,
                     int32_t b_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                     int32_t height) {
  if (detail::empty(width, height)) return;
  // Always goes row by row; each row interleaves width samples from both sources into 2 * width
  // samples.
  for (int32_t r = 0; r < height; ++r)
    k.interleave16(row(a, a_stride, r), row(b, b_stride, r), row(dst, dst_stride, r), width);
}

void uyvy_to_p216(const widen_kernels& k, const uint8_t* src, int32_t src_stride, uint8_t* y,
                  int32_t y_stride, uint8_t* uv, int32_t uv_stride, int32_t width,
                  int32_t height) {
  // UYVY and both P216 planes use 2 bytes per pixel, so each stride is checked with 2.
  const bool gapless =
      packed(src_stride, width, 2) && packed(y_stride, width, 2) && packed(uv_stride, width, 2);
  detail::for_each_run(width, height, gapless, [&](int64_t r, int64_t n) {
    k.from_uyvy(row(src, src_stride, r), row(y, y_stride, r), row(uv, uv_stride, r), n);
  });
}

int64_t nv12_uv_bytes(int32_t picture_width) {
  // Rounds up to whole pairs in 64 bits: picture_width 5 gives 2 * 3 = 6 bytes, INT32_MAX gives
  // 2^31 without overflow, and zero or negative gives 0.
  return picture_width <= 0 ? 0 : 2 * ((int64_t{picture_width} + 1) / 2);
}

}  // namespace

void convert_uyvy_to_p216(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height) {
  uyvy_to_p216(vector_kernels, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width,
               height);
}
void convert_plane8_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height) {
  plane8_to_plane16(vector_kernels, src, src_stride, dst, dst_stride, width, height);
}
void convert_nv12_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,
                          uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height) {
  nv12_to_p216(vector_kernels, src_y, src_y_stride, src_uv, src_uv_stride, dst_y, dst_y_stride,
               dst_uv, dst_uv_stride, width, height);
}
void convert_i420_uv_to_p216_uv(const uint8_t* src_u, int32_t src_u_stride, const uint8_t* src_v,
                                int32_t src_v_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t chroma_width, int32_t chroma_rows) {
  i420_uv_to_p216_uv(vector_kernels, src_u, src_u_stride, src_v, src_v_stride, dst, dst_stride,
                     chroma_width, chroma_rows);
}
void convert_nv12_uv_to_p216_uv(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t picture_width, int32_t chroma_rows) {
  // The byte count from nv12_uv_bytes is 0 for a non-positive picture width, which makes
  // nv12_uv_to_p216_uv return at once.
  nv12_uv_to_p216_uv(vector_kernels, src, src_stride, dst, dst_stride,
                     nv12_uv_bytes(picture_width), chroma_rows);
}
void interleave_plane16_pair(const uint8_t* src_first, int32_t src_first_stride,
                             const uint8_t* src_second, int32_t src_second_stride, uint8_t* dst,
                             int32_t dst_stride, int32_t width, int32_t height) {
  interleave_pair(vector_kernels, src_first, src_first_stride, src_second, src_second_stride, dst,
                  dst_stride, width, height);
}

namespace scalar {

void convert_uyvy_to_p216(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height) {
  // The scalar entry points reach the same drivers with scalar_kernels, so only the row functions
  // differ from the dispatched versions.
  uyvy_to_p216(scalar_kernels, src, src_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width,
               height);
}
void convert_plane8_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height) {
  plane8_to_plane16(scalar_kernels, src, src_stride, dst, dst_stride, width, height);
}
void convert_nv12_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride,
                          uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height) {
  nv12_to_p216(scalar_kernels, src_y, src_y_stride, src_uv, src_uv_stride, dst_y, dst_y_stride,
               dst_uv, dst_uv_stride, width, height);
}
void convert_i420_uv_to_p216_uv(const uint8_t* src_u, int32_t src_u_stride, const uint8_t* src_v,
                                int32_t src_v_stride, uint8_t* dst, int32_t dst_stride,
                                int32_t chroma_width, int32_t chroma_rows) {
  i420_uv_to_p216_uv(scalar_kernels, src_u, src_u_stride, src_v, src_v_stride, dst, dst_stride,
                     chroma_width, chroma_rows);
}
void convert_nv12_uv_to_p216_uv(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t picture_width, int32_t chroma_rows) {
  nv12_uv_to_p216_uv(scalar_kernels, src, src_stride, dst, dst_stride,
                     nv12_uv_bytes(picture_width), chroma_rows);
}
void interleave_plane16_pair(const uint8_t* src_first, int32_t src_first_stride,
                             const uint8_t* src_second, int32_t src_second_stride, uint8_t* dst,
                             int32_t dst_stride, int32_t width, int32_t height) {
  interleave_pair(scalar_kernels, src_first, src_first_stride, src_second, src_second_stride, dst,
                  dst_stride, width, height);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
