/*
 * Converts 8-bit I420, NV12, I422, and I422 with an alpha plane, to four-byte BGRA or RGBA under
 * BT.601 or BT.709. Every entry point builds a request, and convert_request turns its runtime
 * matrix, order and layout into template arguments. convert_picture then walks 4:2:0 row pairs or
 * single 4:2:2 rows, and convert_rows converts blocks of pixel pairs with vectors before
 * convert_pairs finishes the row one pair at a time. convert_planar_to_rgb picks the best compiled
 * target at run time, while convert_planar_to_rgb_scalar runs the static target's pair-only
 * variant.
 */
#include "pixel/planar_rgb.h"

#include <array>
#include <cstddef>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel/planar_rgb.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"
#include "pixel/conversion_frame.h"
#include "pixel/rgb_vectors-inl.h"

#ifndef ZAV_PIXEL_PLANAR_RGB_ONCE
#define ZAV_PIXEL_PLANAR_RGB_ONCE
namespace zav::pixel::planar_rgb_detail {

// One conversion call bundled together, so a dispatched function takes a single argument.
struct request {
  planar_to_rgb_format format;
  planar_source source;
  std::uint8_t* dst;
  std::int32_t dst_stride;
  std::int32_t width;
  std::int32_t height;
};

// The scalar loop: pixel pairs [from, to) of one row from the formulas. u is the UV plane row for
// NV12 (v unused); a is the alpha row with an alpha plane.
template <yuv_matrix M, rgb_order O, bool Nv12, bool Alpha>
void convert_pairs(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                   const std::uint8_t* a, std::uint8_t* dst, std::ptrdiff_t from,
                   std::ptrdiff_t to) {
  // k counts pixel pairs: pair k covers pixels 2k and 2k + 1 and writes 8 destination bytes from
  // dst + 8k.
  for (std::ptrdiff_t k = from; k < to; ++k) {
    // An NV12 row holds U at byte 2k and V at byte 2k + 1; separate planes hold them at byte k of
    // u and of v.
    const int cb = Nv12 ? u[2 * k] : u[k];
    const int cr = Nv12 ? u[2 * k + 1] : v[k];
    // Both pixels of the pair use the same chroma.
    for (int i = 0; i < 2; ++i) {
      const rgb_pixel p = yuv_to_rgb(y[2 * k + i], cb, cr, M);
      std::uint8_t* out = dst + 8 * k + 4 * i;
      // BGR order stores blue first and red third. The fourth byte is the alpha plane's sample
      // when there is one, otherwise 255.
      out[0] = O == rgb_order::bgr ? p.b : p.r;
      out[1] = p.g;
      out[2] = O == rgb_order::bgr ? p.r : p.b;
      out[3] = Alpha ? a[2 * k + i] : 255;
    }
  }
}

}  // namespace zav::pixel::planar_rgb_detail
#endif

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {
namespace {

using planar_rgb_detail::convert_pairs;
using planar_rgb_detail::request;

// Converts `pairs` pixel pairs of Rows luma rows (1, or the 2 rows of a 4:2:0 row pair) that
// share one chroma row.
template <yuv_matrix M, rgb_order O, bool Nv12, bool Alpha, bool Vector, int Rows>
void convert_rows(const std::array<const std::uint8_t*, 2>& y, const std::uint8_t* u,
                  const std::uint8_t* v, const std::array<const std::uint8_t*, 2>& a,
                  const std::array<std::uint8_t*, 2>& dst, std::ptrdiff_t pairs) {
  // Counts the pairs finished by the vector loop. It stays 0 without a vector build or with Vector
  // false, and convert_pairs then does the whole row.
  std::ptrdiff_t done = 0;  // pairs converted by the vector loop
#if ZAV_HWY_VECTOR
  if constexpr (Vector) {
    // The lanes of the UYVY conversion: each pixel's 16-bit lane gets its luma, or its pair's U
    // and V (each chroma pair doubled), in pixel_quad_order by way of pixel_split_order; the
    // chroma terms serve every row.
    const block_tag<std::int16_t> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::Repartition<std::uint8_t, decltype(d)> d8;
    const hn::Rebind<std::uint8_t, decltype(d)> d8_half;
    const auto split = pixel_split_order(d);
    const yuv_to_rgb_vectors<M, decltype(d)> yuv(d);
    const auto zero = hn::Zero(d8);
    // One 16-bit lane per pair, so each step covers lanes pairs, which is 2 x lanes pixels and 2 x
    // lanes luma bytes.
    const std::ptrdiff_t lanes = static_cast<std::ptrdiff_t>(hn::Lanes(d));

    for (; done + lanes <= pairs; done += lanes) {
      const std::ptrdiff_t at = 2 * done;  // first pixel
      hn::VFromD<decltype(du)> pair;        // U | V << 8 of the `lanes` pairs
      if constexpr (Nv12) {
        // NV12 keeps U and V adjacent, so 2 x lanes bytes read as 16-bit lanes give one pair per
        // lane.
        pair = hn::BitCast(du, hn::LoadU(d8, u + 2 * done));
      } else {
        // For separate planes, lanes U bytes and lanes V bytes are widened and V is moved to the
        // high byte, giving the same lanes as NV12.
        pair = hn::Or(hn::PromoteTo(du, hn::LoadU(d8_half, u + done)),
                      hn::ShiftLeft<8>(hn::PromoteTo(du, hn::LoadU(d8_half, v + done))));
      }
      pair = split.apply(pair);
      // Interleaving pair with itself doubles each pair, so every pixel lane holds its pair's
      // chroma. The lower halves feed c0 and the upper halves feed c1, matching the luma halves
      // zipped below. The chroma terms are computed once per step and reused for every row, so
      // both rows of a 4:2:0 pair share the work.
      const auto c0 = yuv.chroma(hn::BitCast(d8, hn::InterleaveLower(du, pair, pair)));
      const auto c1 = yuv.chroma(hn::BitCast(d8, hn::InterleaveUpper(du, pair, pair)));
      for (int row = 0; row < Rows; ++row) {
        // 2 x lanes luma bytes, reordered the same way as the chroma; zipping them with zero
        // widens them to 16-bit lanes.
        const auto luma = split.apply(hn::LoadU(d8, y[row] + at));
        hn::VFromD<decltype(d)> r0, g0, b0, r1, g1, b1;
        yuv.rgb(yuv.luma(hn::BitCast(d, hn::ZipLower(du, luma, zero))), c0, r0, g0, b0);
        yuv.rgb(yuv.luma(hn::BitCast(d, hn::ZipUpper(du, luma, zero))), c1, r1, g1, b1);
        // 255 gives opaque output unless an alpha plane supplies the fourth byte.
        hn::VFromD<decltype(d8)> fourth = hn::Set(d8, 255);
        if constexpr (Alpha) fourth = load_alpha(d8, split, a[row] + at);
        // At four bytes per pixel, the step's pixels start 4 x at bytes into the row.
        store_four_byte_pixels<O, false>(d, r0, g0, b0, r1, g1, b1, fourth, dst[row] + 4 * at);
      }
    }
  }
#endif
  // Pairs from done up to width / 2 go to the scalar loop. An odd last pixel lies beyond width / 2
  // pairs, so it is never written.
  for (int row = 0; row < Rows; ++row)
    convert_pairs<M, O, Nv12, Alpha>(y[row], u, v, a[row], dst[row], done, pairs);
}

template <yuv_matrix M, rgb_order O, planar_layout L, bool Vector>
void convert_picture(const request& r) {
  constexpr bool nv12 = L == planar_layout::nv12;
  constexpr bool alpha = L == planar_layout::i422a;
  const planar_source& s = r.source;
  const std::ptrdiff_t pairs = r.width / 2;
  // pairs <= 0 covers a width of 0, 1 or any negative value. With a luma stride of 0, nothing is
  // written.
  if (pairs <= 0 || r.height <= 0 || s.stride[0] == 0) return;
  // Row offsets are formed in ptrdiff_t rather than 32-bit int, and a negative stride steps upward
  // through memory.
  const auto at = [](const std::uint8_t* plane, std::int32_t stride, std::ptrdiff_t row) {
    return plane + row * std::ptrdiff_t{stride};
  };
  // Height 5 converts rows 0 to 3 as two pairs; NV12 passes v as null and reads U, V from plane 1.
  if constexpr (L == planar_layout::i420 || nv12) {
    // Row pairs share a chroma row; an odd last row is left alone.
    for (std::ptrdiff_t j = 0; j < r.height / 2; ++j) {
      convert_rows<M, O, nv12, false, Vector, 2>(
          {at(s.plane[0], s.stride[0], 2 * j), at(s.plane[0], s.stride[0], 2 * j + 1)},
          at(s.plane[1], s.stride[1], j), nv12 ? nullptr : at(s.plane[2], s.stride[2], j),
          {nullptr, nullptr},
          {r.dst + 2 * j * std::ptrdiff_t{r.dst_stride},
           r.dst + (2 * j + 1) * std::ptrdiff_t{r.dst_stride}},
          pairs);
    }
  } else {
    // Each 4:2:2 row has its own chroma row. Only I422A passes an alpha row, and only then does
    // convert_pairs read a.
    for (std::ptrdiff_t row = 0; row < r.height; ++row) {
      convert_rows<M, O, false, alpha, Vector, 1>(
          {at(s.plane[0], s.stride[0], row), nullptr}, at(s.plane[1], s.stride[1], row),
          at(s.plane[2], s.stride[2], row),
          {alpha ? at(s.plane[3], s.stride[3], row) : nullptr, nullptr},
          {r.dst + row * std::ptrdiff_t{r.dst_stride}, nullptr}, pairs);
    }
  }
}

template <bool Vector>
void convert_request(const request& r) {
  const planar_to_rgb_format& f = r.format;
  // with_flag hands the lambda a type whose ::value is the flag, turning runtime choices into
  // constants. Any matrix other than BT.709 runs as BT.601, and any order other than RGB runs as
  // BGR.
  with_flag(f.matrix == yuv_matrix::bt709, [&](auto bt709) {
    with_flag(f.order == rgb_order::rgb, [&](auto rgb) {
      constexpr yuv_matrix m = decltype(bt709)::value ? yuv_matrix::bt709 : yuv_matrix::bt601;
      constexpr rgb_order o = decltype(rgb)::value ? rgb_order::rgb : rgb_order::bgr;
      // Four layouts by two matrices by two orders give 16 instantiations of convert_picture per
      // Vector value. A layout outside these four writes nothing.
      switch (f.layout) {
        case planar_layout::i420:
          return convert_picture<m, o, planar_layout::i420, Vector>(r);
        case planar_layout::nv12:
          return convert_picture<m, o, planar_layout::nv12, Vector>(r);
        case planar_layout::i422:
          return convert_picture<m, o, planar_layout::i422, Vector>(r);
        case planar_layout::i422a:
          return convert_picture<m, o, planar_layout::i422a, Vector>(r);
      }
    });
  });
}

}  // namespace

// Both variants are compiled for every target, but only the vector one is exported for runtime
// dispatch.
void convert_planar_to_rgb_vector(const planar_rgb_detail::request& r) {
  convert_request<true>(r);
}
void convert_planar_to_rgb_pairs(const planar_rgb_detail::request& r) {
  convert_request<false>(r);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(convert_planar_to_rgb_vector);

void convert_planar_to_rgb(planar_to_rgb_format format, const planar_source& source,
                           std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                           std::int32_t height) {
  // Picks the best compiled target at run time and passes the arguments as one request.
  HWY_DYNAMIC_DISPATCH(convert_planar_to_rgb_vector)
  ({format, source, dst, dst_stride, width, height});
}

void convert_planar_to_rgb_scalar(planar_to_rgb_format format, const planar_source& source,
                                  std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                  std::int32_t height) {
  // HWY_STATIC_DISPATCH calls the target fixed at compile time. Its pairs variant skips the vector
  // loop, so only convert_pairs runs.
  HWY_STATIC_DISPATCH(convert_planar_to_rgb_pairs)
  ({format, source, dst, dst_stride, width, height});
}

namespace {

// I420 and I422 have no alpha plane, so plane 3 is null with stride 0; the i420 and i422 paths
// never read it.
void three_planes(yuv_matrix m, rgb_order o, planar_layout l, const std::uint8_t* y,
                  std::int32_t y_stride, const std::uint8_t* u, std::int32_t u_stride,
                  const std::uint8_t* v, std::int32_t v_stride, std::uint8_t* dst,
                  std::int32_t dst_stride, std::int32_t width, std::int32_t height) {
  convert_planar_to_rgb({m, o, l}, {{y, u, v, nullptr}, {y_stride, u_stride, v_stride, 0}}, dst,
                        dst_stride, width, height);
}

}  // namespace

// Defines an entry point whose matrix is fixed at compile time.
#define ZAV_PIXEL_THREE_PLANE(name, matrix, order, layout)                                     \
  void name(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* u,              \
            std::int32_t u_stride, const std::uint8_t* v, std::int32_t v_stride,              \
            std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,                   \
            std::int32_t height) {                                                             \
    three_planes(matrix, order, layout, y, y_stride, u, u_stride, v, v_stride, dst, dst_stride, \
                 width, height);                                                               \
  }
// Defines an entry point that takes the matrix as a number and maps it through matrix_from_number.
#define ZAV_PIXEL_THREE_PLANE_PICKER(name, order, layout)                                      \
  void name(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* u,              \
            std::int32_t u_stride, const std::uint8_t* v, std::int32_t v_stride,              \
            std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width, std::int32_t height, \
            std::int32_t matrix) {                                                             \
    three_planes(matrix_from_number(matrix), order, layout, y, y_stride, u, u_stride, v,      \
                 v_stride, dst, dst_stride, width, height);                                    \
  }
// First the fixed-matrix I420 and I422 entries, then the matrix-number entries; each one forwards
// to three_planes.
ZAV_PIXEL_THREE_PLANE(convert_i420_to_bgra_bt601, yuv_matrix::bt601, rgb_order::bgr,
                      planar_layout::i420)
ZAV_PIXEL_THREE_PLANE(convert_i420_to_bgra_bt709, yuv_matrix::bt709, rgb_order::bgr,
                      planar_layout::i420)
ZAV_PIXEL_THREE_PLANE(convert_i420_to_rgba_bt601, yuv_matrix::bt601, rgb_order::rgb,
                      planar_layout::i420)
ZAV_PIXEL_THREE_PLANE(convert_i420_to_rgba_bt709, yuv_matrix::bt709, rgb_order::rgb,
                      planar_layout::i420)
ZAV_PIXEL_THREE_PLANE(convert_i422_to_bgra_bt601, yuv_matrix::bt601, rgb_order::bgr,
                      planar_layout::i422)
ZAV_PIXEL_THREE_PLANE(convert_i422_to_bgra_bt709, yuv_matrix::bt709, rgb_order::bgr,
                      planar_layout::i422)
ZAV_PIXEL_THREE_PLANE(convert_i422_to_rgba_bt601, yuv_matrix::bt601, rgb_order::rgb,
                      planar_layout::i422)
ZAV_PIXEL_THREE_PLANE(convert_i422_to_rgba_bt709, yuv_matrix::bt709, rgb_order::rgb,
                      planar_layout::i422)
ZAV_PIXEL_THREE_PLANE_PICKER(convert_i420_to_bgra, rgb_order::bgr, planar_layout::i420)
ZAV_PIXEL_THREE_PLANE_PICKER(convert_i420_to_rgba, rgb_order::rgb, planar_layout::i420)
ZAV_PIXEL_THREE_PLANE_PICKER(convert_i422_to_bgra, rgb_order::bgr, planar_layout::i422)
ZAV_PIXEL_THREE_PLANE_PICKER(convert_i422_to_rgba, rgb_order::rgb, planar_layout::i422)
#undef ZAV_PIXEL_THREE_PLANE
#undef ZAV_PIXEL_THREE_PLANE_PICKER

#define ZAV_PIXEL_NV12(name, matrix, order, ...)                                                \
  void name(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* uv,             \
            std::int32_t uv_stride, std::uint8_t* dst, std::int32_t dst_stride,               \
            std::int32_t width, std::int32_t height __VA_ARGS__) {                            \
    convert_planar_to_rgb({matrix, order, planar_layout::nv12},                               \
                          {{y, uv, nullptr, nullptr}, {y_stride, uv_stride, 0, 0}}, dst,      \
                          dst_stride, width, height);                                         \
  }
ZAV_PIXEL_NV12(convert_nv12_to_bgra_bt601, yuv_matrix::bt601, rgb_order::bgr)
ZAV_PIXEL_NV12(convert_nv12_to_bgra_bt709, yuv_matrix::bt709, rgb_order::bgr)
ZAV_PIXEL_NV12(convert_nv12_to_rgba_bt601, yuv_matrix::bt601, rgb_order::rgb)
ZAV_PIXEL_NV12(convert_nv12_to_rgba_bt709, yuv_matrix::bt709, rgb_order::rgb)
ZAV_PIXEL_NV12(convert_nv12_to_bgra, matrix_from_number(matrix), rgb_order::bgr,
               , std::int32_t matrix)
ZAV_PIXEL_NV12(convert_nv12_to_rgba, matrix_from_number(matrix), rgb_order::rgb,
               , std::int32_t matrix)
#undef ZAV_PIXEL_NV12

#define ZAV_PIXEL_I422A(name, matrix, order, ...)                                               \
  void name(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* u,              \
            std::int32_t u_stride, const std::uint8_t* v, std::int32_t v_stride,              \
            const std::uint8_t* a, std::int32_t a_stride, std::uint8_t* dst,                  \
            std::int32_t dst_stride, std::int32_t width, std::int32_t height __VA_ARGS__) {   \
    convert_planar_to_rgb({matrix, order, planar_layout::i422a},                              \
                          {{y, u, v, a}, {y_stride, u_stride, v_stride, a_stride}}, dst,      \
                          dst_stride, width, height);                                         \
  }
ZAV_PIXEL_I422A(convert_i422a_to_bgra_bt601, yuv_matrix::bt601, rgb_order::bgr)
ZAV_PIXEL_I422A(convert_i422a_to_bgra_bt709, yuv_matrix::bt709, rgb_order::bgr)
ZAV_PIXEL_I422A(convert_i422a_to_rgba_bt601, yuv_matrix::bt601, rgb_order::rgb)
ZAV_PIXEL_I422A(convert_i422a_to_rgba_bt709, yuv_matrix::bt709, rgb_order::rgb)
ZAV_PIXEL_I422A(convert_i422a_to_bgra, matrix_from_number(matrix), rgb_order::bgr,
                , std::int32_t matrix)
ZAV_PIXEL_I422A(convert_i422a_to_rgba, matrix_from_number(matrix), rgb_order::rgb,
                , std::int32_t matrix)
#undef ZAV_PIXEL_I422A

}  // namespace zav::pixel
#endif  // HWY_ONCE
