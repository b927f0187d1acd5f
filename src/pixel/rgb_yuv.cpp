/*
 * Converts 8-bit RGB pixels to packed UYVY, optionally copying alpha into its own plane, once for
 * each target Highway builds. Each public entry packs its arguments into a request.
 * convert_request turns the format's runtime fields into template arguments. convert_picture
 * describes the source and destination planes and hands a kernel factory to run_frame_variants.
 * convert_run converts one run with a vector loop and then the scalar pair loop for what is left,
 * and its opaque result flows back to the caller's all_opaque pointer. The vector and scalar
 * entries differ only in whether that vector loop is compiled in.
 */
#include "pixel/rgb_yuv.h"

#include <array>
#include <cstddef>

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes this file once per enabled target, so everything outside the
// ZAV_PIXEL_RGB_YUV_ONCE and HWY_ONCE guards is compiled again in each target's namespace.
#define HWY_TARGET_INCLUDE "pixel/rgb_yuv.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"
#include "pixel/conversion_frame.h"
#include "pixel/rgb_vectors-inl.h"

#ifndef ZAV_PIXEL_RGB_YUV_ONCE
#define ZAV_PIXEL_RGB_YUV_ONCE
namespace zav::pixel::rgb_yuv_detail {

// The arguments of one public call, gathered so a single value can pass through
// HWY_DYNAMIC_DISPATCH or HWY_STATIC_DISPATCH. The entries fill it by aggregate initialization, so
// the field order must match their argument order. all_opaque may be null.
struct request {
  rgb_to_uyvy_format format;
  const std::uint8_t* src;
  std::int32_t src_stride;
  std::uint8_t* uyvy;
  std::int32_t uyvy_stride;
  std::uint8_t* alpha;
  std::int32_t alpha_stride;
  std::int32_t width;
  std::int32_t height;
  bool* all_opaque;
};

// Bytes per source pixel, used both for the source row width handed to the frame and for stepping
// through pixels.
constexpr std::ptrdiff_t source_bytes(rgb_to_uyvy_mode mode) {
  return mode == rgb_to_uyvy_mode::bgr24 ? 3 : 4;
}

// The scalar loop: `pairs` pixel pairs from the formulas, one pair at a time. Returns the AND of
// `opaque` with the alpha bytes of the converted pixels.
template <yuv_matrix M, rgb_order O, rgb_to_uyvy_mode Mode, bool AlphaPlane>
unsigned convert_pairs(const std::uint8_t* src, std::uint8_t* uyvy, std::uint8_t* alpha,
                       std::ptrdiff_t pairs, unsigned opaque) {
  constexpr std::ptrdiff_t bytes = source_bytes(Mode);
  // Red sits at byte 2 in BGR order and at byte 0 in RGB order, and blue takes the other end: BGRA
  // gives r_at = 2 and b_at = 0. Green is byte 1 either way.
  constexpr int r_at = O == rgb_order::bgr ? 2 : 0;
  constexpr int b_at = 2 - r_at;
  // Each step reads two source pixels (6 bytes for bgr24, 8 otherwise) and writes one 4-byte U,
  // Y0, V, Y1 group.
  for (std::ptrdiff_t k = 0; k < pairs; ++k, src += 2 * bytes, uyvy += 4) {
    const std::uint8_t* p0 = src;
    const std::uint8_t* p1 = src + bytes;
    const int r0 = p0[r_at], g0 = p0[1], b0 = p0[b_at];
    const int r1 = p1[r_at], g1 = p1[1], b1 = p1[b_at];
    if constexpr (Mode == rgb_to_uyvy_mode::bgr24) {
      // U is taken from the left pixel only and V from the right one, with no averaging across the
      // pair.
      uyvy[0] = bgr24_chroma_u(r0, g0, b0);
      uyvy[1] = bgr24_luma(r0, g0, b0);
      uyvy[2] = bgr24_chroma_v(r1, g1, b1);
      uyvy[3] = bgr24_luma(r1, g1, b1);
    } else if constexpr (Mode == rgb_to_uyvy_mode::premul) {
      // Premultiplied mode passes each pixel's own alpha byte to the formulas together with its
      // color.
      uyvy[0] = premul_chroma_u(r0, g0, b0, p0[3]);
      uyvy[1] = premul_luma(r0, g0, b0, p0[3]);
      uyvy[2] = premul_chroma_v(r1, g1, b1, p1[3]);
      uyvy[3] = premul_luma(r1, g1, b1, p1[3]);
    } else {
      uyvy[0] = rgb_chroma_u(r0, g0, b0, M);
      uyvy[1] = rgb_luma(r0, g0, b0, M);
      uyvy[2] = rgb_chroma_v(r1, g1, b1, M);
      uyvy[3] = rgb_luma(r1, g1, b1, M);
    }
    // Only straight 4-byte pixels reach this with AlphaPlane set (see convert_request), so byte 3
    // always exists here.
    if constexpr (AlphaPlane) {
      alpha[2 * k] = p0[3];
      alpha[2 * k + 1] = p1[3];
      // The AND stays 255 only while every alpha byte is 255. A single 254 clears bit 0, and the
      // result can never return to 255.
      opaque &= p0[3] & p1[3];
    }
  }
  return opaque;
}

}  // namespace zav::pixel::rgb_yuv_detail
#endif

HWY_BEFORE_NAMESPACE();
namespace zav::pixel::HWY_NAMESPACE {
namespace {

using rgb_yuv_detail::convert_pairs;
using rgb_yuv_detail::request;

// Converts n pixels from their first pair on (a lone last pixel is left alone) and returns
// whether every converted pixel had alpha 255 (always true without an alpha plane).
template <yuv_matrix M, rgb_order O, rgb_to_uyvy_mode Mode, bool AlphaPlane, bool Vector,
          bool SourceAligned, bool DestinationAligned>
bool convert_run(const std::uint8_t* src, std::uint8_t* uyvy, std::uint8_t* alpha,
                 std::ptrdiff_t n) {
  // An odd n leaves its last pixel untouched: n = 7 gives 3 pairs, and pixel 6 is neither read nor
  // written.
  const std::ptrdiff_t pairs = n / 2;
  std::ptrdiff_t done = 0;  // pairs converted by the vector loop
  // Starts with all bits set, so the AND over alpha bytes equals 255 exactly when every pixel is
  // opaque. Without an alpha plane it stays 255 and the run reports true.
  unsigned opaque = 255;
#if ZAV_HWY_VECTOR
  // 24-bit pixels have no vector path. They, and every Vector = false build, go straight to
  // convert_pairs with done = 0.
  if constexpr (Vector && Mode != rgb_to_uyvy_mode::bgr24) {
    // One 16-bit lane per pixel: the even 16-bit halves of the source pixels hold bytes 0 and 1,
    // the odd halves bytes 2 and 3, and byte multiply-adds over the two give the sums. Luma fits
    // 15 bits; the chroma sums fit signed 16 bits, each lane taking the U coefficients for a left
    // pixel and the V ones for a right pixel, so that chroma | luma << 8 is the UYVY pixel.
    const hn::ScalableTag<std::int16_t> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::Repartition<std::uint8_t, decltype(d)> d8;
    const hn::Rebind<std::uint8_t, decltype(d)> d8_half;
    constexpr rgb_to_yuv_coefficients c = rgb_to_yuv_set(M);
    constexpr int yg = Mode == rgb_to_uyvy_mode::premul ? 80 : c.yg;
    constexpr bool bgr = O == rgb_order::bgr;
    // Coefficients of bytes 0 and 1 (B or R, then G) and of bytes 2 and 3 (R or B, then alpha).
    const auto y01 = byte_pair(d, bgr ? c.yb : c.yr, yg);
    // The alpha byte gets coefficient 0 in both sums. It only affects premul output, where it
    // scales the sums afterwards.
    const auto y23 = byte_pair(d, bgr ? c.yr : c.yb, 0);
    // OddEven takes odd lanes from its first argument. Even lanes (left pixels of pairs) therefore
    // get the U coefficients and odd lanes (right pixels) get V.
    const auto c01 = hn::OddEven(byte_pair(d, bgr ? c.vb : c.vr, c.vg),
                                 byte_pair(d, bgr ? c.ub : c.ur, c.ug));
    const auto c23 = hn::OddEven(byte_pair(d, bgr ? c.vr : c.vb, 0),
                                 byte_pair(d, bgr ? c.ur : c.ub, 0));
    // 2048 is 16 << 7, so (sum + 2048) >> 7 equals (sum >> 7) + 16. For example, sum = 12800 gives
    // 14848 >> 7 = 116, which is 100 + 16.
    const auto y_round = hn::Set(d, 2048);
    const auto chroma_offset = hn::Set(d, 128);
    auto alpha_and = hn::Set(du, 0xFF);
    // One lane per pixel, so each iteration converts step pixels (step / 2 pairs). It reads 4 *
    // step source bytes and writes 2 * step UYVY bytes.
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(hn::Lanes(d));  // pixels

    // Runs only while a whole step fits inside the pairs. With step = 8 and n = 21 there are 10
    // pairs: the loop converts 8 pairs, the scalar tail converts 2, and pixel 20 is skipped.
    for (; 2 * done + step <= 2 * pairs; done += step / 2) {
      // 8 source bytes per pair of 4-byte pixels.
      const std::uint8_t* in = src + 8 * done;
      const auto x0 = hn::BitCast(du, load_plane<SourceAligned>(d8, in));
      // Each load holds 2 * step bytes, half of the step's pixels, so the second load starts 2 *
      // step bytes on.
      const auto x1 = hn::BitCast(du, load_plane<SourceAligned>(d8, in + 2 * step));
      // x0 is the lower argument, so pixel order is kept. The even 16-bit halves give bytes 0 and
      // 1 of each pixel, and the odd halves give bytes 2 and 3.
      const auto bytes01 = hn::BitCast(d8, hn::ConcatEven(du, x1, x0));
      const auto bytes23 = hn::BitCast(d8, hn::ConcatOdd(du, x1, x0));
      const auto luma_sum = mul_add_bytes(d, bytes01, y01) + mul_add_bytes(d, bytes23, y23);
      const auto chroma_sum = mul_add_bytes(d, bytes01, c01) + mul_add_bytes(d, bytes23, c23);
      hn::VFromD<decltype(d)> y, chroma;
      if constexpr (Mode == rgb_to_uyvy_mode::premul) {
        // (sum * a) >> 8: exact from the high and low halves of the 32-bit products.
        const auto a = hn::BitCast(d, hn::ShiftRight<8>(hn::BitCast(du, bytes23)));
        // Luma sums are non-negative and below 2^15, and a << 8 is below 2^16. The unsigned
        // MulHigh therefore returns (sum * a * 256) >> 16 = (sum * a) >> 8 exactly. For example,
        // sum = 10000 and a = 255 give 9960, and (9960 + 2048) >> 7 = 93.
        y = hn::BitCast(d, hn::MulHigh(hn::BitCast(du, luma_sum), hn::ShiftLeft<8>(hn::BitCast(du, a))));
        y = hn::ShiftRight<7>(y + y_round);
        // Chroma sums are signed, so bits 8 to 23 of sum * a are rebuilt from the signed high half
        // and the low half. For example, sum = 1000 and a = 128 give the product 128000: high = 1,
        // low = 0xF400, scaled = 256 | 244 = 500, and chroma = (500 >> 8) + 128 = 129.
        const auto high = hn::MulHigh(chroma_sum, a);
        const auto low = hn::BitCast(du, chroma_sum * a);
        const auto scaled = hn::Or(hn::ShiftLeft<8>(high), hn::BitCast(d, hn::ShiftRight<8>(low)));
        chroma = hn::ShiftRight<8>(scaled) + chroma_offset;
      } else {
        y = hn::ShiftRight<7>(luma_sum + y_round);
        // The arithmetic shift floors toward minus infinity: sum = -300 gives -2 and chroma 126.
        chroma = hn::ShiftRight<8>(chroma_sum) + chroma_offset;
      }
      store_plane<DestinationAligned>(hn::BitCast(d8, hn::Or(chroma, hn::ShiftLeft<8>(y))), d8,
                                      uyvy + 4 * done);
      if constexpr (AlphaPlane) {
        const auto a = hn::ShiftRight<8>(hn::BitCast(du, bytes23));
        // Each 16-bit alpha is at most 255, so demoting it writes one byte per pixel, step bytes
        // per iteration.
        hn::StoreU(hn::DemoteTo(d8_half, hn::BitCast(d, a)), d8_half, alpha + 2 * done);
        alpha_and = hn::And(alpha_and, a);
      }
    }
    if constexpr (AlphaPlane) {
      // The vector lanes are checked once, after the loop. A zero here also zeroes the scalar
      // tail's result, since ANDing with 0 stays 0.
      if (!hn::AllTrue(du, hn::Eq(alpha_and, hn::Set(du, 0xFF)))) opaque = 0;
    }
  }
#endif
  constexpr std::ptrdiff_t bytes = rgb_yuv_detail::source_bytes(Mode);
  // The tail resumes at the first unconverted pair. Per pair it advances 2 * bytes source bytes, 4
  // UYVY bytes and 2 alpha bytes.
  opaque = convert_pairs<M, O, Mode, AlphaPlane>(src + 2 * bytes * done, uyvy + 4 * done,
                                                 AlphaPlane ? alpha + 2 * done : nullptr,
                                                 pairs - done, opaque);
  return opaque == 255;
}

// Describes the planes of one request, runs the kernel over the frame, and writes *all_opaque only
// when the caller passed a pointer.
template <yuv_matrix M, rgb_order O, rgb_to_uyvy_mode Mode, bool AlphaPlane, bool Vector>
void convert_picture(const request& r) {
  using destination = frame_plane<std::uint8_t>;
  // Row byte widths are width * 3 or width * 4 for the source, 2 * width for UYVY and width for
  // alpha, all computed in ptrdiff_t.
  const std::array<frame_plane<const std::uint8_t>, 1> source{
      {{r.src, r.src_stride, rgb_yuv_detail::source_bytes(Mode) * r.width}}};
  const destination uyvy{r.uyvy, r.uyvy_stride, 2 * std::ptrdiff_t{r.width}};
  // run_frame_variants gets a factory, not a kernel. The ::value of its two arguments selects the
  // SourceAligned and DestinationAligned variants of load_plane and store_plane in convert_run.
  const auto make_kernel = [](auto source_aligned, auto destination_aligned) {
    return [](const auto& src, const auto& dst, std::ptrdiff_t n) {
      // With two destinations, dst.back() is the alpha plane. With one destination it would be the
      // UYVY plane, so it is used only under AlphaPlane.
      return convert_run<M, O, Mode, AlphaPlane, Vector, decltype(source_aligned)::value,
                         decltype(destination_aligned)::value>(
          src[0], dst[0], AlphaPlane ? dst.back() : nullptr, n);
    };
  };
  // Stays true without an alpha plane, matching convert_run, which reports opaque whenever no
  // alpha is read.
  bool opaque = true;
  if constexpr (AlphaPlane) {
    const std::array<destination, 2> destinations{
        {uyvy, {r.alpha, r.alpha_stride, std::ptrdiff_t{r.width}}}};
    opaque = run_frame_variants(source, destinations, r.width, r.height, make_kernel);
  } else {
    // The result is dropped here because no alpha bytes were inspected.
    run_frame_variants(source, std::array<destination, 1>{uyvy}, r.width, r.height, make_kernel);
  }
  if (r.all_opaque) *r.all_opaque = opaque;
}

// Vector = false removes the vector loop from every instantiation, which gives the scalar twin.
template <bool Vector>
void convert_request(const request& r) {
  const rgb_to_uyvy_format& f = r.format;
  // Only the families that exist are built: composited and 24-bit sources are BT.709 only, and
  // only straight BGRA and RGBA write an alpha plane.
  if (f.mode == rgb_to_uyvy_mode::bgr24) {
    // 24-bit sources ignore order, matrix and alpha_plane. They are always read as B, G, R with
    // BT.709 and no alpha plane.
    return convert_picture<yuv_matrix::bt709, rgb_order::bgr, rgb_to_uyvy_mode::bgr24, false,
                           Vector>(r);
  }
  // with_flag hands each lambda a tag whose ::value is the boolean, so every runtime combination
  // selects its own instantiation. That makes 11 per value of Vector: one bgr24, plus, for each of
  // the 2 orders, one premul and four straight (two matrices, with or without an alpha plane).
  with_flag(f.order == rgb_order::rgb, [&](auto rgb) {
    constexpr rgb_order order = decltype(rgb)::value ? rgb_order::rgb : rgb_order::bgr;
    // Premultiplied sources ignore matrix and alpha_plane.
    if (f.mode == rgb_to_uyvy_mode::premul) {
      return convert_picture<yuv_matrix::bt709, order, rgb_to_uyvy_mode::premul, false, Vector>(
          r);
    }
    // Any matrix other than bt709 is converted as BT.601.
    with_flag(f.matrix == yuv_matrix::bt709, [&](auto bt709) {
      with_flag(f.alpha_plane, [&](auto alpha) {
        convert_picture<decltype(bt709)::value ? yuv_matrix::bt709 : yuv_matrix::bt601, order,
                        rgb_to_uyvy_mode::straight, decltype(alpha)::value, Vector>(r);
      });
    });
  });
}

}  // namespace

// The vector-loop entry, compiled per target. HWY_EXPORT below registers only this one for dynamic
// dispatch.
void convert_rgb_to_uyvy_vector(const rgb_yuv_detail::request& r) { convert_request<true>(r); }
// The scalar twin. convert_rgb_to_uyvy_scalar reaches it through HWY_STATIC_DISPATCH, which calls
// the statically compiled target's copy.
void convert_rgb_to_uyvy_pairs(const rgb_yuv_detail::request& r) { convert_request<false>(r); }

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(convert_rgb_to_uyvy_vector);

void convert_rgb_to_uyvy(rgb_to_uyvy_format format, const std::uint8_t* src,
                         std::int32_t src_stride, std::uint8_t* uyvy, std::int32_t uyvy_stride,
                         std::uint8_t* alpha, std::int32_t alpha_stride, std::int32_t width,
                         std::int32_t height, bool* all_opaque) {
  // Calls the best target for the running CPU, passing the arguments in request field order as one
  // request.
  HWY_DYNAMIC_DISPATCH(convert_rgb_to_uyvy_vector)
  ({format, src, src_stride, uyvy, uyvy_stride, alpha, alpha_stride, width, height, all_opaque});
}

void convert_rgb_to_uyvy_scalar(rgb_to_uyvy_format format, const std::uint8_t* src,
                                std::int32_t src_stride, std::uint8_t* uyvy,
                                std::int32_t uyvy_stride, std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::int32_t width,
                                std::int32_t height, bool* all_opaque) {
  HWY_STATIC_DISPATCH(convert_rgb_to_uyvy_pairs)
  ({format, src, src_stride, uyvy, uyvy_stride, alpha, alpha_stride, width, height, all_opaque});
}

namespace {

void uyva_entry(yuv_matrix m, rgb_order o, const std::uint8_t* src, std::int32_t src_stride,
                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::uint8_t* alpha,
                std::int32_t alpha_stride, std::int32_t width, std::int32_t height,
                bool* all_opaque) {
  // UYVA is straight mode with an alpha plane.
  convert_rgb_to_uyvy({m, o, rgb_to_uyvy_mode::straight, true}, src, src_stride, uyvy,
                      uyvy_stride, alpha, alpha_stride, width, height, all_opaque);
}

void uyvy_entry(yuv_matrix m, rgb_order o, rgb_to_uyvy_mode mode, const std::uint8_t* src,
                std::int32_t src_stride, std::uint8_t* uyvy, std::int32_t uyvy_stride,
                std::int32_t width, std::int32_t height) {
  // Null alpha and stride 0 are never read without an alpha plane, and a null all_opaque is
  // skipped.
  convert_rgb_to_uyvy({m, o, mode, false}, src, src_stride, uyvy, uyvy_stride, nullptr, 0, width,
                      height, nullptr);
}

}  // namespace

void convert_bgra_to_uyva_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::int32_t width, std::int32_t height,
                                bool* all_opaque) {
  uyva_entry(yuv_matrix::bt601, rgb_order::bgr, src, src_stride, uyvy, uyvy_stride, alpha,
             alpha_stride, width, height, all_opaque);
}
void convert_bgra_to_uyva_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::int32_t width, std::int32_t height,
                                bool* all_opaque) {
  uyva_entry(yuv_matrix::bt709, rgb_order::bgr, src, src_stride, uyvy, uyvy_stride, alpha,
             alpha_stride, width, height, all_opaque);
}
void convert_rgba_to_uyva_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::int32_t width, std::int32_t height,
                                bool* all_opaque) {
  uyva_entry(yuv_matrix::bt601, rgb_order::rgb, src, src_stride, uyvy, uyvy_stride, alpha,
             alpha_stride, width, height, all_opaque);
}
void convert_rgba_to_uyva_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::int32_t width, std::int32_t height,
                                bool* all_opaque) {
  uyva_entry(yuv_matrix::bt709, rgb_order::rgb, src, src_stride, uyvy, uyvy_stride, alpha,
             alpha_stride, width, height, all_opaque);
}

// The X entries use straight mode without an alpha plane. The fourth byte has coefficient 0 in the
// vector path and is never read by the scalar formulas, so it cannot change the output.
void convert_bgrx_to_uyvy_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::int32_t width,
                                std::int32_t height) {
  uyvy_entry(yuv_matrix::bt601, rgb_order::bgr, rgb_to_uyvy_mode::straight, src, src_stride, uyvy,
             uyvy_stride, width, height);
}
void convert_bgrx_to_uyvy_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::int32_t width,
                                std::int32_t height) {
  uyvy_entry(yuv_matrix::bt709, rgb_order::bgr, rgb_to_uyvy_mode::straight, src, src_stride, uyvy,
             uyvy_stride, width, height);
}
void convert_rgbx_to_uyvy_bt601(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::int32_t width,
                                std::int32_t height) {
  uyvy_entry(yuv_matrix::bt601, rgb_order::rgb, rgb_to_uyvy_mode::straight, src, src_stride, uyvy,
             uyvy_stride, width, height);
}
void convert_rgbx_to_uyvy_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                std::uint8_t* uyvy, std::int32_t uyvy_stride, std::int32_t width,
                                std::int32_t height) {
  uyvy_entry(yuv_matrix::bt709, rgb_order::rgb, rgb_to_uyvy_mode::straight, src, src_stride, uyvy,
             uyvy_stride, width, height);
}
void convert_bgra_to_uyvy_premul_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                       std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                       std::int32_t width, std::int32_t height) {
  uyvy_entry(yuv_matrix::bt709, rgb_order::bgr, rgb_to_uyvy_mode::premul, src, src_stride, uyvy,
             uyvy_stride, width, height);
}
void convert_rgba_to_uyvy_premul_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                       std::uint8_t* uyvy, std::int32_t uyvy_stride,
                                       std::int32_t width, std::int32_t height) {
  uyvy_entry(yuv_matrix::bt709, rgb_order::rgb, rgb_to_uyvy_mode::premul, src, src_stride, uyvy,
             uyvy_stride, width, height);
}
// 3-byte pixels always take the scalar pair loop, even through the dispatched entry.
void convert_bgr24_to_uyvy_bt709(const std::uint8_t* src, std::int32_t src_stride,
                                 std::uint8_t* uyvy, std::int32_t uyvy_stride, std::int32_t width,
                                 std::int32_t height) {
  uyvy_entry(yuv_matrix::bt709, rgb_order::bgr, rgb_to_uyvy_mode::bgr24, src, src_stride, uyvy,
             uyvy_stride, width, height);
}

}  // namespace zav::pixel
#endif  // HWY_ONCE
