/*
 * Converts 8-bit UYVY 4:2:2 pictures to RGB in three layouts: four-byte pixels (R/B order chosen,
 * alpha 255 or taken from a separate one-byte-per-pixel plane), three separate R, G and B planes,
 * or packed 24-bit BGR. The file is compiled once per Highway target; the guarded detail namespace
 * holds the request structs and the scalar pair loops that every target shares. Public entries
 * fill a request and either dispatch at run time to a vector variant or statically to a pairs-only
 * variant. Runtime choices become template parameters, run_frame or run_frame_variants walks the
 * rows, and each row kernel runs whole vector iterations before the scalar loop finishes the
 * remaining pairs; a lone last pixel of an odd width is not written.
 */
#include "pixel/yuv_rgb.h"

#include <array>
#include <cstddef>

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes the file named here once per enabled target, so everything outside
// the ZAV_PIXEL_YUV_RGB_ONCE guard and the HWY_ONCE block is compiled again in each target's
// namespace.
#define HWY_TARGET_INCLUDE "pixel/yuv_rgb.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"
#include "pixel/conversion_frame.h"
#include "pixel/rgb_vectors-inl.h"

#ifndef ZAV_PIXEL_YUV_RGB_ONCE
#define ZAV_PIXEL_YUV_RGB_ONCE
namespace zav::pixel::yuv_rgb_detail {

// Bundles the arguments of one four-byte or BGR24 conversion so each exported per-target function
// has a single parameter; the entries fill it by aggregate initialisation, so the field order here
// must match theirs.
struct request {
  uyvy_to_rgb_format format;
  // Strides are in bytes; width and height are in pixels and rows.
  const std::uint8_t* uyvy;
  std::int32_t uyvy_stride;
  // One byte per pixel, read only when format.alpha_plane is set; entries without alpha pass null
  // and a zero stride.
  const std::uint8_t* alpha;
  std::int32_t alpha_stride;
  std::uint8_t* dst;
  std::int32_t dst_stride;
  std::int32_t width;
  std::int32_t height;
};

// The scalar loop: `pairs` pixel pairs from the formulas, one pair at a time.
template <yuv_matrix M, rgb_order O, bool Alpha>
void convert_pairs(const std::uint8_t* uyvy, const std::uint8_t* alpha, std::uint8_t* dst,
                   std::ptrdiff_t pairs) {
  // A pair is four UYVY bytes (U, Y0, V, Y1) and becomes two four-byte pixels, hence the steps of
  // 4 and 8; pair k = 1 reads source bytes 4..7 and writes destination bytes 8..15.
  for (std::ptrdiff_t k = 0; k < pairs; ++k, uyvy += 4, dst += 8) {
    for (int i = 0; i < 2; ++i) {
      // For i = 0 the luma is byte 1 (Y0), for i = 1 it is byte 3 (Y1); both pixels share U at
      // byte 0 and V at byte 2.
      const rgb_pixel p = yuv_to_rgb(uyvy[1 + 2 * i], uyvy[0], uyvy[2], M);
      std::uint8_t* out = dst + 4 * i;
      // O decides only whether R or B comes first; G is always byte 1.
      out[0] = O == rgb_order::bgr ? p.b : p.r;
      out[1] = p.g;
      out[2] = O == rgb_order::bgr ? p.r : p.b;
      // Pixel i of pair k is pixel 2k + i of the row; when Alpha is false the alpha pointer is
      // never read, so it may be null.
      out[3] = Alpha ? alpha[2 * k + i] : 255;
    }
  }
}

// Same role as request for the planar output; rgb holds the R, G and B plane pointers in that
// order, all sharing dst_stride.
struct planar_request {
  yuv_matrix matrix;
  const std::uint8_t* uyvy;
  std::int32_t uyvy_stride;
  std::array<std::uint8_t*, 3> rgb;
  std::int32_t dst_stride;
  std::int32_t width;
  std::int32_t height;
};

// The scalar loop of planar RGB.
template <yuv_matrix M>
void convert_pairs_planar(const std::uint8_t* uyvy, std::uint8_t* r, std::uint8_t* g,
                          std::uint8_t* b, std::ptrdiff_t pairs) {
  // Each plane holds one byte per pixel, so pair k writes indexes 2k and 2k + 1 of every plane.
  for (std::ptrdiff_t k = 0; k < pairs; ++k, uyvy += 4) {
    for (int i = 0; i < 2; ++i) {
      const rgb_pixel p = yuv_to_rgb(uyvy[1 + 2 * i], uyvy[0], uyvy[2], M);
      r[2 * k + i] = p.r;
      g[2 * k + i] = p.g;
      b[2 * k + i] = p.b;
    }
  }
}

// The scalar loop of 24-bit BGR, with its own constants.
template <yuv_matrix M>
void convert_pairs_bgr24(const std::uint8_t* uyvy, std::uint8_t* dst, std::ptrdiff_t pairs) {
  // Three bytes per pixel, six per pair, stored B, G, R; yuv_to_rgb24 is a different function from
  // the one the four-byte and planar loops use, so results may differ from those paths.
  for (std::ptrdiff_t k = 0; k < pairs; ++k, uyvy += 4, dst += 6) {
    for (int i = 0; i < 2; ++i) {
      const rgb_pixel p = yuv_to_rgb24(uyvy[1 + 2 * i], uyvy[0], uyvy[2], M);
      dst[3 * i] = p.b;
      dst[3 * i + 1] = p.g;
      dst[3 * i + 2] = p.r;
    }
  }
}

}  // namespace zav::pixel::yuv_rgb_detail
#endif

// Everything up to HWY_AFTER_NAMESPACE is built for the current target; the anonymous namespace
// keeps each target's helpers private to it.
HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {
namespace {

using yuv_rgb_detail::convert_pairs;
using yuv_rgb_detail::request;

// Converts n pixels from their first pair on; a lone last pixel is left alone.
template <yuv_matrix M, rgb_order O, bool Alpha, bool Vector, bool SourceAligned,
          bool DestinationAligned>
void convert_run(const std::uint8_t* uyvy, const std::uint8_t* alpha, std::uint8_t* dst,
                 std::ptrdiff_t n) {
  // For n = 7, pairs = 3 and pixel 6 is never touched.
  const std::ptrdiff_t pairs = n / 2;
  std::ptrdiff_t done = 0;  // pairs converted by the vector loop
#if ZAV_HWY_VECTOR
  // Instantiations with Vector false skip this block entirely, so the pairs entry points convert
  // with the scalar loop alone.
  if constexpr (Vector) {
    // One 16-bit lane per pixel, each UYVY pixel's lane holding its chroma byte and its luma
    // byte; the packs and the interleaving stores work per 128-bit block, which
    // pixel_quad_order prepares for.
    const block_tag<std::int16_t> d;
    // The same register viewed as bytes: one load of 2 * lanes bytes covers lanes UYVY pixels at
    // two bytes each.
    const hn::Repartition<std::uint8_t, decltype(d)> d8;
    const auto order = pixel_quad_order(d);
    const auto split = pixel_split_order(d);
    const yuv_to_rgb_vectors<M, decltype(d)> yuv(d);
    const std::ptrdiff_t lanes = static_cast<std::ptrdiff_t>(hn::Lanes(d));
    // With 128-bit blocks of eight int16 lanes, one iteration covers 16 pixels: 32 UYVY bytes in,
    // 64 output bytes out.
    const std::ptrdiff_t step = 2 * lanes;  // pixels per iteration

    // R, G and B of the `lanes` pixels at `at`, before the clamp.
    const auto pixels = [&](std::ptrdiff_t at, auto& r, auto& g, auto& b) {
      // Two UYVY bytes per pixel, so pixel `at` starts at byte 2 * at.
      const auto raw = order.apply(load_plane<SourceAligned>(d8, uyvy + 2 * at));
      yuv.rgb(yuv.luma_from_high_bytes(raw), yuv.chroma_of_uyvy(raw), r, g, b);
    };

    // Runs only while a whole step fits inside the paired pixels; with pairs = 20 and step = 16,
    // the loop runs at done = 0 and done = 8, stops at done = 16 because 32 + 16 > 40, and leaves
    // 4 pairs to the scalar loop.
    for (; 2 * done + step <= 2 * pairs; done += step / 2) {
      const std::ptrdiff_t at = 2 * done;
      hn::VFromD<decltype(d)> r0, g0, b0, r1, g1, b1;
      pixels(at, r0, g0, b0);
      pixels(at + lanes, r1, g1, b1);
      // Without an alpha plane the fourth byte is 255, matching the scalar loop, so the two paths
      // agree at the seam.
      hn::VFromD<decltype(d8)> fourth = hn::Set(d8, 255);
      if constexpr (Alpha) fourth = load_alpha(d8, split, alpha + at);
      // Four output bytes per pixel.
      store_four_byte_pixels<O, DestinationAligned>(d, r0, g0, b0, r1, g1, b1, fourth,
                                                    dst + 4 * at);
    }
  }
#endif
  // Continues from the first unconverted pair: 4 UYVY bytes, 8 output bytes and 2 alpha bytes per
  // pair; when pairs - done is 0 the loop does nothing.
  convert_pairs<M, O, Alpha>(uyvy + 4 * done, Alpha ? alpha + 2 * done : nullptr, dst + 8 * done,
                             pairs - done);
}

// Builds the plane descriptions with row widths in bytes (4 * width out, 2 * width in, width for
// alpha), computed in ptrdiff_t so the products do not overflow int32.
template <yuv_matrix M, rgb_order O, bool Alpha, bool Vector>
void convert_picture(const request& r) {
  using source = frame_plane<const std::uint8_t>;
  const std::array<frame_plane<std::uint8_t>, 1> destination{
      {{r.dst, r.dst_stride, 4 * std::ptrdiff_t{r.width}}}};
  const source uyvy{r.uyvy, r.uyvy_stride, 2 * std::ptrdiff_t{r.width}};
  // run_frame_variants calls this with two compile-time flags for source and destination alignment
  // and gets back the row kernel for that combination, read through decltype(...)::value.
  const auto make_kernel = [](auto source_aligned, auto destination_aligned) {
    // src and dst are the row pointers of the planes in the order given below, n the pixel count
    // of the row.
    return [](const auto& src, const auto& dst, std::ptrdiff_t n) {
      convert_run<M, O, Alpha, Vector, decltype(source_aligned)::value,
                  decltype(destination_aligned)::value>(src[0], Alpha ? src.back() : nullptr,
                                                        dst[0], n);
      return true;
    };
  };
  if constexpr (Alpha) {
    // The alpha plane is put last so the kernel can reach it with src.back().
    const std::array<source, 2> sources{
        {uyvy, {r.alpha, r.alpha_stride, std::ptrdiff_t{r.width}}}};
    run_frame_variants(sources, destination, r.width, r.height, make_kernel);
  } else {
    run_frame_variants(std::array<source, 1>{uyvy}, destination, r.width, r.height, make_kernel);
  }
}

// Only source alignment is a template parameter because the plane stores are always unaligned
// StoreU.
template <yuv_matrix M, bool Vector, bool SourceAligned>
void convert_run_planar(const std::uint8_t* uyvy, std::uint8_t* r, std::uint8_t* g,
                        std::uint8_t* b, std::ptrdiff_t n) {
  const std::ptrdiff_t pairs = n / 2;
  std::ptrdiff_t done = 0;  // pairs converted by the vector loop
#if ZAV_HWY_VECTOR
  if constexpr (Vector) {
    // The lanes of convert_run in pixel order, narrowed with saturation into each plane.
    const block_tag<std::int16_t> d;
    const hn::Repartition<std::uint8_t, decltype(d)> d8;
    const hn::Rebind<std::uint8_t, decltype(d)> d8_half;
    const yuv_to_rgb_vectors<M, decltype(d)> yuv(d);
    const std::ptrdiff_t lanes = static_cast<std::ptrdiff_t>(hn::Lanes(d));
    // One vector of lanes pixels per iteration (lanes / 2 pairs), taken only while it fits wholly
    // within the paired pixels.
    for (; 2 * done + lanes <= 2 * pairs; done += lanes / 2) {
      const std::ptrdiff_t at = 2 * done;
      const auto raw = load_plane<SourceAligned>(d8, uyvy + 2 * at);
      hn::VFromD<decltype(d)> rv, gv, bv;
      yuv.rgb(yuv.luma_from_high_bytes(raw), yuv.chroma_of_uyvy(raw), rv, gv, bv);
      // DemoteTo to the half-width byte tag saturates, so values below 0 or above 255 become 0 or
      // 255; d8_half has as many lanes as d.
      hn::StoreU(hn::DemoteTo(d8_half, rv), d8_half, r + at);
      hn::StoreU(hn::DemoteTo(d8_half, gv), d8_half, g + at);
      hn::StoreU(hn::DemoteTo(d8_half, bv), d8_half, b + at);
    }
  }
#endif
  // Finishes the leftover pairs at one byte per pixel per plane and four UYVY bytes per pair.
  yuv_rgb_detail::convert_pairs_planar<M>(uyvy + 4 * done, r + 2 * done, g + 2 * done,
                                          b + 2 * done, pairs - done);
}

// Returns true to fit the kernel shape run_frame expects.
template <yuv_matrix M, bool Vector>
bool convert_run_bgr24(const std::uint8_t* uyvy, std::uint8_t* dst, std::ptrdiff_t n) {
  const std::ptrdiff_t pairs = n / 2;
  std::ptrdiff_t done = 0;  // pairs converted by the vector loop
#if ZAV_HWY_VECTOR
  if constexpr (Vector) {
    // One 32-bit lane per pixel (the sums exceed 16 bits): the pixel's UYVY bytes widened, luma
    // from the high byte, U and V from the even and odd lanes' low bytes.
    const hn::ScalableTag<std::int32_t> d;
    const hn::Rebind<std::uint16_t, decltype(d)> d16;
    const hn::Repartition<std::uint8_t, decltype(d16)> d8_pixels;
    const hn::Rebind<std::uint8_t, decltype(d)> d8;
    constexpr bool bt601 = M == yuv_matrix::bt601;
    // For Y = 235 the luma term is 235 * 298 = 70030, beyond int16, which is why these lanes are
    // 32 bits wide.
    const auto luma = hn::Set(d, 298);
    const auto b_luma = hn::Set(d, bt601 ? 298 : 299);
    const auto r_v = hn::Set(d, bt601 ? 409 : 459);
    const auto g_u = hn::Set(d, bt601 ? 99 : 54);
    const auto g_v = hn::Set(d, bt601 ? 207 : 136);
    const auto b_u = hn::Set(d, bt601 ? 517 : 541);
    // Traced with bt601, Y = 235 and U = V = 128: R = (70030 + 128 * 409 - 56865) >> 8 = 65517 >>
    // 8 = 255.
    const auto r_offset = hn::Set(d, bt601 ? -56865 : -63240);
    const auto g_offset = hn::Set(d, bt601 ? 34680 : 19635);
    const auto b_offset = hn::Set(d, bt601 ? -70635 : -73695);
    const auto low_byte = hn::Set(d, 0xFF);
    const std::ptrdiff_t lanes = static_cast<std::ptrdiff_t>(hn::Lanes(d));
    for (; 2 * done + lanes <= 2 * pairs; done += lanes / 2) {
      const std::ptrdiff_t at = 2 * done;
      // Loads lanes pixels, reads each as a uint16 with chroma in the low byte and luma in the
      // high byte, and zero-extends it to 32 bits.
      const auto px = hn::BitCast(
          d, hn::PromoteTo(hn::RebindToUnsigned<decltype(d)>(),
                           hn::BitCast(d16, hn::LoadU(d8_pixels, uyvy + 2 * at))));
      const auto y = hn::ShiftRight<8>(px);
      const auto chroma = hn::And(px, low_byte);
      // Even lanes carry U and odd lanes carry V; DupEven and DupOdd copy each to both pixels of
      // its pair, which relies on at being even, as it always is since done counts pairs.
      const auto u = hn::DupEven(chroma);
      const auto v = hn::DupOdd(chroma);
      const auto y298 = y * luma;
      // Negative sums stay negative after the arithmetic shift and are clamped to 0 by the
      // saturating DemoteTo below, just as sums above 255 are clamped to 255.
      const auto r = hn::ShiftRight<8>(y298 + v * r_v + r_offset);
      const auto g = hn::ShiftRight<8>(y298 + g_offset - (u * g_u + v * g_v));
      const auto b = hn::ShiftRight<8>(y * b_luma + u * b_u + b_offset);
      // Interleaving B, G and R yields three bytes per pixel starting at byte 3 * at.
      hn::StoreInterleaved3(hn::DemoteTo(d8, b), hn::DemoteTo(d8, g), hn::DemoteTo(d8, r), d8,
                            dst + 3 * at);
    }
  }
#endif
  // The same seam as convert_run: 4 UYVY bytes and 6 output bytes per finished pair.
  yuv_rgb_detail::convert_pairs_bgr24<M>(uyvy + 4 * done, dst + 6 * done, pairs - done);
  return true;
}

// Uses run_frame with a single kernel, so this path has no alignment variants.
template <yuv_matrix M, bool Vector>
void convert_bgr24_picture(const request& r) {
  const std::ptrdiff_t w = r.width;
  const std::array<frame_plane<const std::uint8_t>, 1> source{{{r.uyvy, r.uyvy_stride, 2 * w}}};
  const std::array<frame_plane<std::uint8_t>, 1> destination{{{r.dst, r.dst_stride, 3 * w}}};
  run_frame(source, destination, r.width, r.height,
            [](const auto& s, const auto& d, std::ptrdiff_t n) {
              return convert_run_bgr24<M, Vector>(s[0], d[0], n);
            });
}

template <bool Vector>
void convert_bgr24_request(const request& r) {
  // Only bt601 is tested for; every other matrix value takes the bt709 path.
  if (r.format.matrix == yuv_matrix::bt601) {
    return convert_bgr24_picture<yuv_matrix::bt601, Vector>(r);
  }
  convert_bgr24_picture<yuv_matrix::bt709, Vector>(r);
}

template <yuv_matrix M, bool Vector>
void convert_planar_picture(const yuv_rgb_detail::planar_request& r) {
  const std::ptrdiff_t w = r.width;
  const std::array<frame_plane<const std::uint8_t>, 1> source{{{r.uyvy, r.uyvy_stride, 2 * w}}};
  const std::array<frame_plane<std::uint8_t>, 3> planes{
      {{r.rgb[0], r.dst_stride, w}, {r.rgb[1], r.dst_stride, w}, {r.rgb[2], r.dst_stride, w}}};
  // The destination alignment flag is ignored because convert_run_planar stores unaligned.
  run_frame_variants(source, planes, r.width, r.height, [](auto source_aligned, auto) {
    return [](const auto& src, const auto& dst, std::ptrdiff_t n) {
      convert_run_planar<M, Vector, decltype(source_aligned)::value>(src[0], dst[0], dst[1],
                                                                      dst[2], n);
      return true;
    };
  });
}

template <bool Vector>
void convert_planar_request(const yuv_rgb_detail::planar_request& r) {
  // As in convert_bgr24_request, any matrix other than bt601 takes the bt709 path.
  if (r.matrix == yuv_matrix::bt601) return convert_planar_picture<yuv_matrix::bt601, Vector>(r);
  convert_planar_picture<yuv_matrix::bt709, Vector>(r);
}

template <bool Vector>
void convert_request(const request& r) {
  // Nested with_flag calls turn three runtime choices into compile-time constants, giving eight
  // convert_picture instantiations for each Vector value; here the bt709 flag picks bt709 and
  // anything else picks bt601.
  with_flag(r.format.matrix == yuv_matrix::bt709, [&](auto bt709) {
    with_flag(r.format.order == rgb_order::rgb, [&](auto rgb) {
      with_flag(r.format.alpha_plane, [&](auto alpha) {
        convert_picture<decltype(bt709)::value ? yuv_matrix::bt709 : yuv_matrix::bt601,
                        decltype(rgb)::value ? rgb_order::rgb : rgb_order::bgr,
                        decltype(alpha)::value, Vector>(r);
      });
    });
  });
}

}  // namespace

// Vector variants are exported for dynamic dispatch; the pairs variants instantiate the same code
// with Vector false and are reached by static dispatch.
void convert_uyvy_to_rgb_vector(const yuv_rgb_detail::request& r) { convert_request<true>(r); }
void convert_uyvy_to_rgb_pairs(const yuv_rgb_detail::request& r) { convert_request<false>(r); }
void convert_uyvy_to_bgr24_vector(const yuv_rgb_detail::request& r) {
  convert_bgr24_request<true>(r);
}
void convert_uyvy_to_bgr24_pairs(const yuv_rgb_detail::request& r) {
  convert_bgr24_request<false>(r);
}
void convert_uyvy_to_rgbp_vector(const yuv_rgb_detail::planar_request& r) {
  convert_planar_request<true>(r);
}
void convert_uyvy_to_rgbp_pairs(const yuv_rgb_detail::planar_request& r) {
  convert_planar_request<false>(r);
}

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

// Builds the per-target tables HWY_DYNAMIC_DISPATCH reads; the pairs variants are not exported.
HWY_EXPORT(convert_uyvy_to_rgb_vector);
HWY_EXPORT(convert_uyvy_to_rgbp_vector);
HWY_EXPORT(convert_uyvy_to_bgr24_vector);

void convert_uyvy_to_rgb(uyvy_to_rgb_format format, const std::uint8_t* uyvy,
                         std::int32_t uyvy_stride, const std::uint8_t* alpha,
                         std::int32_t alpha_stride, std::uint8_t* dst, std::int32_t dst_stride,
                         std::int32_t width, std::int32_t height) {
  // Picks the best target the running CPU supports, then fills the request in its field order.
  HWY_DYNAMIC_DISPATCH(convert_uyvy_to_rgb_vector)
  ({format, uyvy, uyvy_stride, alpha, alpha_stride, dst, dst_stride, width, height});
}

void convert_uyvy_to_rgb_scalar(uyvy_to_rgb_format format, const std::uint8_t* uyvy,
                                std::int32_t uyvy_stride, const std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::uint8_t* dst,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height) {
  // HWY_STATIC_DISPATCH calls the variant built for the compile-time static target directly, with
  // no table lookup; this one uses only the scalar pair loop.
  HWY_STATIC_DISPATCH(convert_uyvy_to_rgb_pairs)
  ({format, uyvy, uyvy_stride, alpha, alpha_stride, dst, dst_stride, width, height});
}

namespace {

// Four-byte conversion without an alpha plane: alpha_plane false, null alpha pointer and zero
// stride.
void uyvy_entry(yuv_matrix m, rgb_order o, const std::uint8_t* src, std::int32_t src_stride,
                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                std::int32_t height) {
  convert_uyvy_to_rgb({m, o, false}, src, src_stride, nullptr, 0, dst, dst_stride, width, height);
}

// Same as uyvy_entry but with alpha_plane set, so the alpha plane is read one byte per pixel.
void uyva_entry(yuv_matrix m, rgb_order o, const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                const std::uint8_t* alpha, std::int32_t alpha_stride, std::uint8_t* dst,
                std::int32_t dst_stride, std::int32_t width, std::int32_t height) {
  convert_uyvy_to_rgb({m, o, true}, uyvy, uyvy_stride, alpha, alpha_stride, dst, dst_stride,
                      width, height);
}

}  // namespace

// The fixed-matrix, fixed-order wrappers below differ only in the matrix and order they pass.
void convert_uyvy_to_bgra_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height) {
  uyvy_entry(yuv_matrix::bt601, rgb_order::bgr, src, src_stride, dst, dst_stride, width, height);
}
void convert_uyvy_to_bgra_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height) {
  uyvy_entry(yuv_matrix::bt709, rgb_order::bgr, src, src_stride, dst, dst_stride, width, height);
}
void convert_uyvy_to_rgba_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height) {
  uyvy_entry(yuv_matrix::bt601, rgb_order::rgb, src, src_stride, dst, dst_stride, width, height);
}
void convert_uyvy_to_rgba_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height) {
  uyvy_entry(yuv_matrix::bt709, rgb_order::rgb, src, src_stride, dst, dst_stride, width, height);
}
// The numeric matrix argument is turned into a yuv_matrix by matrix_from_number before dispatch.
void convert_uyvy_to_bgra(const std::uint8_t* src, std::int32_t src_stride, std::uint8_t* dst,
                          std::int32_t dst_stride, std::int32_t width, std::int32_t height,
                          std::int32_t matrix) {
  uyvy_entry(matrix_from_number(matrix), rgb_order::bgr, src, src_stride, dst, dst_stride, width,
             height);
}
void convert_uyvy_to_rgba(const std::uint8_t* src, std::int32_t src_stride, std::uint8_t* dst,
                          std::int32_t dst_stride, std::int32_t width, std::int32_t height,
                          std::int32_t matrix) {
  uyvy_entry(matrix_from_number(matrix), rgb_order::rgb, src, src_stride, dst, dst_stride, width,
             height);
}

// {r, g, b} fills planar_request::rgb in that order, so convert_run_planar writes R through
// dst[0], G through dst[1] and B through dst[2].
void convert_uyvy_to_rgbp_family(yuv_matrix matrix, const std::uint8_t* src,
                                 std::int32_t src_stride, std::uint8_t* r, std::uint8_t* g,
                                 std::uint8_t* b, std::int32_t dst_stride, std::int32_t width,
                                 std::int32_t height) {
  HWY_DYNAMIC_DISPATCH(convert_uyvy_to_rgbp_vector)
  ({matrix, src, src_stride, {r, g, b}, dst_stride, width, height});
}
// Scalar twin of convert_uyvy_to_rgbp_family, through the static target.
void convert_uyvy_to_rgbp_scalar(yuv_matrix matrix, const std::uint8_t* src,
                                 std::int32_t src_stride, std::uint8_t* r, std::uint8_t* g,
                                 std::uint8_t* b, std::int32_t dst_stride, std::int32_t width,
                                 std::int32_t height) {
  HWY_STATIC_DISPATCH(convert_uyvy_to_rgbp_pairs)
  ({matrix, src, src_stride, {r, g, b}, dst_stride, width, height});
}
void convert_uyvy_to_rgbp_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* r, std::uint8_t* g, std::uint8_t* b,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height) {
  convert_uyvy_to_rgbp_family(yuv_matrix::bt601, src, src_stride, r, g, b, dst_stride, width,
                              height);
}
void convert_uyvy_to_rgbp_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* r, std::uint8_t* g, std::uint8_t* b,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height) {
  convert_uyvy_to_rgbp_family(yuv_matrix::bt709, src, src_stride, r, g, b, dst_stride, width,
                              height);
}
void convert_uyvy_to_rgbp(const std::uint8_t* src, std::int32_t src_stride, std::uint8_t* r,
                          std::uint8_t* g, std::uint8_t* b, std::int32_t dst_stride,
                          std::int32_t width, std::int32_t height, std::int32_t matrix) {
  convert_uyvy_to_rgbp_family(matrix_from_number(matrix), src, src_stride, r, g, b, dst_stride,
                              width, height);
}

void convert_uyvy_to_bgr24_family(yuv_matrix matrix, const std::uint8_t* src,
                                  std::int32_t src_stride, std::uint8_t* dst,
                                  std::int32_t dst_stride, std::int32_t width,
                                  std::int32_t height) {
  // Reuses request; the BGR24 path reads only format.matrix, so the order and alpha fields here
  // and the null alpha plane are never used.
  HWY_DYNAMIC_DISPATCH(convert_uyvy_to_bgr24_vector)
  ({{matrix, rgb_order::bgr, false}, src, src_stride, nullptr, 0, dst, dst_stride, width, height});
}
void convert_uyvy_to_bgr24_scalar(yuv_matrix matrix, const std::uint8_t* src,
                                  std::int32_t src_stride, std::uint8_t* dst,
                                  std::int32_t dst_stride, std::int32_t width,
                                  std::int32_t height) {
  // Scalar twin of convert_uyvy_to_bgr24_family, through the static target.
  HWY_STATIC_DISPATCH(convert_uyvy_to_bgr24_pairs)
  ({{matrix, rgb_order::bgr, false}, src, src_stride, nullptr, 0, dst, dst_stride, width, height});
}

void convert_uyvy_to_bgr24_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                 std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                 std::int32_t height) {
  convert_uyvy_to_bgr24_family(yuv_matrix::bt601, src, src_stride, dst, dst_stride, width, height);
}
void convert_uyvy_to_bgr24_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                 std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                 std::int32_t height) {
  convert_uyvy_to_bgr24_family(yuv_matrix::bt709, src, src_stride, dst, dst_stride, width, height);
}
// Numeric-matrix variant, converted with matrix_from_number like the four-byte and planar entries.
void convert_uyvy_to_bgr24(const std::uint8_t* src, std::int32_t src_stride, std::uint8_t* dst,
                           std::int32_t dst_stride, std::int32_t width, std::int32_t height,
                           std::int32_t matrix) {
  convert_uyvy_to_bgr24_family(matrix_from_number(matrix), src, src_stride, dst, dst_stride, width, height);
}

// Alpha-plane wrappers: each forwards to uyva_entry with its fixed matrix and order, the last two
// taking the matrix as a number.
void convert_uyva_to_bgra_bt601(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                const std::uint8_t* alpha, std::int32_t alpha_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height) {
  uyva_entry(yuv_matrix::bt601, rgb_order::bgr, uyvy, uyvy_stride, alpha, alpha_stride, dst,
             dst_stride, width, height);
}
void convert_uyva_to_bgra_bt709(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                const std::uint8_t* alpha, std::int32_t alpha_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height) {
  uyva_entry(yuv_matrix::bt709, rgb_order::bgr, uyvy, uyvy_stride, alpha, alpha_stride, dst,
             dst_stride, width, height);
}
void convert_uyva_to_rgba_bt601(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                const std::uint8_t* alpha, std::int32_t alpha_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height) {
  uyva_entry(yuv_matrix::bt601, rgb_order::rgb, uyvy, uyvy_stride, alpha, alpha_stride, dst,
             dst_stride, width, height);
}
void convert_uyva_to_rgba_bt709(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                const std::uint8_t* alpha, std::int32_t alpha_stride,
                                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                                std::int32_t height) {
  uyva_entry(yuv_matrix::bt709, rgb_order::rgb, uyvy, uyvy_stride, alpha, alpha_stride, dst,
             dst_stride, width, height);
}
void convert_uyva_to_bgra(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                          const std::uint8_t* alpha, std::int32_t alpha_stride, std::uint8_t* dst,
                          std::int32_t dst_stride, std::int32_t width, std::int32_t height,
                          std::int32_t matrix) {
  uyva_entry(matrix_from_number(matrix), rgb_order::bgr, uyvy, uyvy_stride, alpha, alpha_stride,
             dst, dst_stride, width, height);
}
void convert_uyva_to_rgba(const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                          const std::uint8_t* alpha, std::int32_t alpha_stride, std::uint8_t* dst,
                          std::int32_t dst_stride, std::int32_t width, std::int32_t height,
                          std::int32_t matrix) {
  uyva_entry(matrix_from_number(matrix), rgb_order::rgb, uyvy, uyvy_stride, alpha, alpha_stride,
             dst, dst_stride, width, height);
}

}  // namespace zav::pixel
#endif  // HWY_ONCE
