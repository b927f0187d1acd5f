/*
 * Converts three-plane I420 into NV12 or NV16 by copying the Y plane unchanged and interleaving
 * each U and V chroma row into one U,V row. A Highway kernel, compiled once per target,
 * interleaves whole vectors and leaves the remainder to the scalar loop. The exported wrappers
 * reach that kernel through runtime dispatch. The dispatched and the scalar entry points both hand
 * their merge function to one driver, i420_to_semiplanar, which either merges all chroma in a
 * single run or loops over rows.
 */
#include "pixel/nv12.h"

#ifndef ZAV_PIXEL_NV12_SHARED
#define ZAV_PIXEL_NV12_SHARED
#include "pixel/pixel_rows.h"
#include "pixel/plane_copy.h"

namespace zav::pixel::detail {

// U[i], V[i] to pair i of an interleaved U,V row.
void merge_uv_scalar(const uint8_t* u, const uint8_t* v, uint8_t* uv, int64_t pairs) {
  // Writes 2 * pairs bytes; with pairs zero or negative the loop does not run and nothing is
  // written.
  for (int64_t i = 0; i < pairs; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
}

}  // namespace zav::pixel::detail
#endif  // ZAV_PIXEL_NV12_SHARED

#undef HWY_TARGET_INCLUDE
// foreach_target includes this file again for each Highway target; the SHARED guard above keeps
// the scalar helper defined only once across those passes.
#define HWY_TARGET_INCLUDE "pixel/nv12.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel/pixel_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {

void merge_uv_kernel(const uint8_t* u, const uint8_t* v, uint8_t* uv, int64_t pairs) {
  int64_t i = 0;
#if ZAV_HWY_VECTOR
  const d8_t d8;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d8));
  // Each pass reads lanes bytes of U and of V and stores 2 * lanes interleaved bytes; with 16
  // lanes and 40 pairs, two passes cover pairs 0 to 31.
  for (; i + lanes <= pairs; i += lanes)
    hn::StoreInterleaved2(hn::LoadU(d8, u + i), hn::LoadU(d8, v + i), d8, uv + 2 * i);
#endif
  // Finishes the pairs the vector loop left, or all of them when vectors are off; in the example
  // above that is pairs 32 to 39.
  detail::merge_uv_scalar(u + i, v + i, uv + 2 * i, pairs - i);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// HWY_EXPORT builds the per-target table that HWY_DYNAMIC_DISPATCH selects from at run time.
HWY_EXPORT(merge_uv_kernel);

namespace {

using detail::row;
using merge_kernel = void (*)(const uint8_t*, const uint8_t*, uint8_t*, int64_t);

void vector_merge(const uint8_t* u, const uint8_t* v, uint8_t* uv, int64_t pairs) {
  HWY_DYNAMIC_DISPATCH(merge_uv_kernel)(u, v, uv, pairs);
}

// `copies` U,V rows (1 for NV12, 2 for NV16) per chroma row.
void i420_to_semiplanar(merge_kernel merge, int copies, const uint8_t* y, int32_t y_stride,
                        const uint8_t* u, int32_t u_stride, const uint8_t* v, int32_t v_stride,
                        uint8_t* dy, int32_t dy_stride, uint8_t* uv, int32_t uv_stride,
                        int32_t width, int32_t height) {
  if (detail::empty(width, height)) return;
  copy_plane(y, y_stride, dy, dy_stride, width, height);
  // Integer halves drop the odd tail: a 7 by 5 picture gives 2 chroma rows of 3 pairs, so its last
  // luma row and last column get no chroma.
  const int32_t rows = height / 2, pairs = width / 2;
  // One run for gapless chroma of an even width (with an odd one the planes' rows would not line
  // up); 4:2:0 to 4:2:2 always goes row by row.
  if (copies == 1 && (rows == 1 || (width % 2 == 0 && u_stride == pairs && v_stride == pairs &&
                                     uv_stride == width)))
    return merge(u, v, uv, detail::area(pairs, rows));
  // For NV16 (copies 2) chroma row r fills destination rows 2r and 2r + 1; with 5 luma rows, rows
  // 0 to 3 are written and row 4 is not.
  for (int32_t r = 0; r < rows; ++r)
    for (int c = 0; c < copies; ++c)
      merge(row(u, u_stride, r), row(v, v_stride, r), row(uv, uv_stride, copies * r + c), pairs);
}

}  // namespace

void convert_i420_to_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                          int32_t dst_uv_stride, int32_t width, int32_t height) {
  i420_to_semiplanar(vector_merge, 1, src_y, src_y_stride, src_u, src_u_stride, src_v,
                     src_v_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width, height);
}
void convert_i420_to_nv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                          int32_t dst_uv_stride, int32_t width, int32_t height) {
  i420_to_semiplanar(vector_merge, 2, src_y, src_y_stride, src_u, src_u_stride, src_v,
                     src_v_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width, height);
}

namespace scalar {

void convert_i420_to_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                          int32_t dst_uv_stride, int32_t width, int32_t height) {
  i420_to_semiplanar(detail::merge_uv_scalar, 1, src_y, src_y_stride, src_u, src_u_stride, src_v,
                     src_v_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width, height);
}
void convert_i420_to_nv16(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                          int32_t dst_uv_stride, int32_t width, int32_t height) {
  i420_to_semiplanar(detail::merge_uv_scalar, 2, src_y, src_y_stride, src_u, src_u_stride, src_v,
                     src_v_stride, dst_y, dst_y_stride, dst_uv, dst_uv_stride, width, height);
}

}  // namespace scalar
}  // namespace zav::pixel
#endif  // HWY_ONCE
