#include "pixel/yuv_rgb.h"

#include <array>
#include <cstddef>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel/yuv_rgb.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "core/simd.h"
#include "pixel/conversion_frame.h"
#include "pixel/rgb_vectors-inl.h"

#ifndef ZAV_PIXEL_YUV_RGB_ONCE
#define ZAV_PIXEL_YUV_RGB_ONCE
namespace zav::pixel::yuv_rgb_detail {

struct request {
  uyvy_to_rgb_format format;
  const std::uint8_t* uyvy;
  std::int32_t uyvy_stride;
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
  for (std::ptrdiff_t k = 0; k < pairs; ++k, uyvy += 4, dst += 8) {
    for (int i = 0; i < 2; ++i) {
      const rgb_pixel p = yuv_to_rgb(uyvy[1 + 2 * i], uyvy[0], uyvy[2], M);
      std::uint8_t* out = dst + 4 * i;
      out[0] = O == rgb_order::bgr ? p.b : p.r;
      out[1] = p.g;
      out[2] = O == rgb_order::bgr ? p.r : p.b;
      out[3] = Alpha ? alpha[2 * k + i] : 255;
    }
  }
}

}  // namespace zav::pixel::yuv_rgb_detail
#endif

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
  const std::ptrdiff_t pairs = n / 2;
  std::ptrdiff_t done = 0;  // pairs converted by the vector loop
#if ZAV_HWY_VECTOR
  if constexpr (Vector) {
    // One 16-bit lane per pixel: luma from the high byte of each UYVY pixel, U and V copied from
    // the pair into both pixels' lanes by a byte shuffle. Every intermediate fits 16 bits: the
    // offsets are folded into constants, and B = ((74 Y - 1192) >> 6) + 2 u is the exact form
    // of (74 Y - 1192 + 128 u) >> 6.
    const hn::ScalableTag<std::int16_t> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::Repartition<std::uint8_t, decltype(d)> d8;
    const hn::Repartition<std::uint32_t, decltype(d)> d32;
    const hn::Rebind<std::uint8_t, decltype(d)> d8_half;
    const pixel_quad_order order{hn::Repartition<std::uint64_t, decltype(d)>()};
    constexpr yuv_to_rgb_coefficients c = yuv_to_rgb_set(M);
    alignas(16) static constexpr std::uint8_t u_index[16] = {0,    0x80, 0,  0x80, 4,    0x80,
                                                             4,    0x80, 8,  0x80, 8,    0x80,
                                                             12,   0x80, 12, 0x80};
    alignas(16) static constexpr std::uint8_t v_index[16] = {2,    0x80, 2,  0x80, 6,    0x80,
                                                             6,    0x80, 10, 0x80, 10,   0x80,
                                                             14,   0x80, 14, 0x80};
    const auto u_shuffle = hn::LoadDup128(d8, u_index);
    const auto v_shuffle = hn::LoadDup128(d8, v_index);
    const auto k74 = hn::Set(d, 74);
    const auto k_cr = hn::Set(d, static_cast<std::int16_t>(c.cr));
    const auto k_cgv = hn::Set(d, static_cast<std::int16_t>(c.cgv));
    const auto k_cgu = hn::Set(d, static_cast<std::int16_t>(c.cgu));
    const auto r_offset = hn::Set(d, static_cast<std::int16_t>(-1192 - 128 * c.cr));
    const auto g_offset = hn::Set(d, static_cast<std::int16_t>(-1192 + 128 * (c.cgv + c.cgu)));
    const auto y_offset = hn::Set(d, -1192);
    const auto b_offset = hn::Set(d, 256);
    const auto zero = hn::Zero(d);
    const auto k255 = hn::Set(d, 255);
    const auto opaque = hn::Set(du, 0xFF00);
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(hn::Lanes(d));  // pixels

    for (; 2 * done + step <= 2 * pairs; done += step / 2) {
      const auto raw = order.apply(load_plane<SourceAligned>(d8, uyvy + 4 * done));
      const auto y = hn::BitCast(d, hn::ShiftRight<8>(hn::BitCast(du, raw)));
      const auto u = hn::BitCast(d, hn::TableLookupBytesOr0(raw, u_shuffle));
      const auto v = hn::BitCast(d, hn::TableLookupBytesOr0(raw, v_shuffle));
      const auto y74 = y * k74;
      const auto r = hn::ShiftRight<6>(y74 + (v * k_cr + r_offset));
      const auto g = hn::ShiftRight<6>((y74 + g_offset) - (v * k_cgv + u * k_cgu));
      const auto b = hn::ShiftRight<6>(y74 + y_offset) + ((u + u) - b_offset);
      const auto rc = hn::BitCast(du, hn::Min(hn::Max(r, zero), k255));
      const auto gc = hn::BitCast(du, hn::Min(hn::Max(g, zero), k255));
      const auto bc = hn::BitCast(du, hn::Min(hn::Max(b, zero), k255));
      const auto first = O == rgb_order::bgr ? bc : rc;
      const auto third = O == rgb_order::bgr ? rc : bc;
      const auto low = hn::Or(first, hn::ShiftLeft<8>(gc));
      hn::VFromD<decltype(du)> high;
      if constexpr (Alpha) {
        const auto a = order.apply(hn::PromoteTo(du, hn::LoadU(d8_half, alpha + 2 * done)));
        high = hn::Or(third, hn::ShiftLeft<8>(a));
      } else {
        high = hn::Or(third, opaque);
      }
      std::uint8_t* out = dst + 8 * done;
      store_plane<DestinationAligned>(hn::BitCast(d8, hn::ZipLower(d32, low, high)), d8, out);
      store_plane<DestinationAligned>(hn::BitCast(d8, hn::ZipUpper(d32, low, high)), d8,
                                      out + 2 * step);
    }
  }
#endif
  convert_pairs<M, O, Alpha>(uyvy + 4 * done, Alpha ? alpha + 2 * done : nullptr, dst + 8 * done,
                             pairs - done);
}

template <yuv_matrix M, rgb_order O, bool Alpha, bool Vector>
void convert_picture(const request& r) {
  using source = frame_plane<const std::uint8_t>;
  const std::array<frame_plane<std::uint8_t>, 1> destination{
      {{r.dst, r.dst_stride, 4 * std::ptrdiff_t{r.width}}}};
  const source uyvy{r.uyvy, r.uyvy_stride, 2 * std::ptrdiff_t{r.width}};
  const auto make_kernel = [](auto source_aligned, auto destination_aligned) {
    return [](const auto& src, const auto& dst, std::ptrdiff_t n) {
      convert_run<M, O, Alpha, Vector, decltype(source_aligned)::value,
                  decltype(destination_aligned)::value>(src[0], Alpha ? src.back() : nullptr,
                                                        dst[0], n);
      return true;
    };
  };
  if constexpr (Alpha) {
    const std::array<source, 2> sources{
        {uyvy, {r.alpha, r.alpha_stride, std::ptrdiff_t{r.width}}}};
    run_frame_variants(sources, destination, r.width, r.height, make_kernel);
  } else {
    run_frame_variants(std::array<source, 1>{uyvy}, destination, r.width, r.height, make_kernel);
  }
}

template <bool Vector>
void convert_request(const request& r) {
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

void convert_uyvy_to_rgb_vector(const yuv_rgb_detail::request& r) { convert_request<true>(r); }
void convert_uyvy_to_rgb_pairs(const yuv_rgb_detail::request& r) { convert_request<false>(r); }

}  // namespace zav::pixel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zav::pixel {

HWY_EXPORT(convert_uyvy_to_rgb_vector);

void convert_uyvy_to_rgb(uyvy_to_rgb_format format, const std::uint8_t* uyvy,
                         std::int32_t uyvy_stride, const std::uint8_t* alpha,
                         std::int32_t alpha_stride, std::uint8_t* dst, std::int32_t dst_stride,
                         std::int32_t width, std::int32_t height) {
  HWY_DYNAMIC_DISPATCH(convert_uyvy_to_rgb_vector)
  ({format, uyvy, uyvy_stride, alpha, alpha_stride, dst, dst_stride, width, height});
}

void convert_uyvy_to_rgb_scalar(uyvy_to_rgb_format format, const std::uint8_t* uyvy,
                                std::int32_t uyvy_stride, const std::uint8_t* alpha,
                                std::int32_t alpha_stride, std::uint8_t* dst,
                                std::int32_t dst_stride, std::int32_t width, std::int32_t height) {
  HWY_STATIC_DISPATCH(convert_uyvy_to_rgb_pairs)
  ({format, uyvy, uyvy_stride, alpha, alpha_stride, dst, dst_stride, width, height});
}

namespace {

void uyvy_entry(yuv_matrix m, rgb_order o, const std::uint8_t* src, std::int32_t src_stride,
                std::uint8_t* dst, std::int32_t dst_stride, std::int32_t width,
                std::int32_t height) {
  convert_uyvy_to_rgb({m, o, false}, src, src_stride, nullptr, 0, dst, dst_stride, width, height);
}

void uyva_entry(yuv_matrix m, rgb_order o, const std::uint8_t* uyvy, std::int32_t uyvy_stride,
                const std::uint8_t* alpha, std::int32_t alpha_stride, std::uint8_t* dst,
                std::int32_t dst_stride, std::int32_t width, std::int32_t height) {
  convert_uyvy_to_rgb({m, o, true}, uyvy, uyvy_stride, alpha, alpha_stride, dst, dst_stride,
                      width, height);
}

}  // namespace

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
