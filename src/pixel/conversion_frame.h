// The frame that drives a row kernel over a picture: alignment classification, the one-run rule
// and the row loop, shared by the conversions between packed YUV and RGB.
//
// A kernel converts n consecutive pixels that start at the given plane positions and returns
// whether they were all opaque (kernels that test nothing return true). When every stride equals
// its plane's packed row size, or the picture has one row, the rows lie back to back and one
// kernel call converts width x height pixels, pairs continuing across row ends; otherwise the
// kernel runs once per row. Sizes are formed in 64 bits, and a width or height of 0 or less
// converts nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "pixel/pixel_align.h"

namespace zav::pixel {

// Which planes a kernel may assume 16-byte aligned: aa both groups, au the source only, ua the
// destination only, uu neither.
enum class kernel_variant : std::uint8_t { aa, au, ua, uu };

constexpr kernel_variant select_variant(bool source_aligned, bool destination_aligned) {
  return source_aligned ? (destination_aligned ? kernel_variant::aa : kernel_variant::au)
                        : (destination_aligned ? kernel_variant::ua : kernel_variant::uu);
}

// One plane of a conversion: its first row, its stride and its packed row size in bytes.
template <class Byte>
struct frame_plane {
  Byte* data;
  std::int32_t stride;
  std::ptrdiff_t packed;
};

// A group of planes is aligned when every pointer and every stride is a multiple of 16.
template <class Byte, std::size_t N>
bool group_aligned(const std::array<frame_plane<Byte>, N>& planes) {
  bool aligned = true;
  for (const auto& p : planes) aligned = aligned && is_aligned16_1plane(p.data, p.stride);
  return aligned;
}

// Runs kernel(sources, destinations, n) over the picture and returns the AND of its results
// (true when nothing was converted).
template <std::size_t S, std::size_t D, class Kernel>
bool run_frame(const std::array<frame_plane<const std::uint8_t>, S>& sources,
               const std::array<frame_plane<std::uint8_t>, D>& destinations, std::int32_t width,
               std::int32_t height, Kernel&& kernel) {
  if (width <= 0 || height <= 0) return true;
  std::array<const std::uint8_t*, S> src;
  std::array<std::uint8_t*, D> dst;
  bool packed = true;
  for (std::size_t i = 0; i < S; ++i) {
    src[i] = sources[i].data;
    packed = packed && sources[i].stride == sources[i].packed;
  }
  for (std::size_t i = 0; i < D; ++i) {
    dst[i] = destinations[i].data;
    packed = packed && destinations[i].stride == destinations[i].packed;
  }
  if (height == 1 || packed) return kernel(src, dst, std::ptrdiff_t{width} * height);

  bool all = true;
  for (std::int32_t row = 0; row < height; ++row) {
    all = kernel(src, dst, std::ptrdiff_t{width}) && all;
    for (std::size_t i = 0; i < S; ++i) src[i] += std::ptrdiff_t{sources[i].stride};
    for (std::size_t i = 0; i < D; ++i) dst[i] += std::ptrdiff_t{destinations[i].stride};
  }
  return all;
}

// Calls f(source_aligned, destination_aligned) with std::true_type or std::false_type for each:
// turns a variant into template arguments.
template <class F>
decltype(auto) with_variant(kernel_variant variant, F&& f) {
  using yes = std::true_type;
  using no = std::false_type;
  switch (variant) {
    case kernel_variant::aa: return f(yes{}, yes{});
    case kernel_variant::au: return f(yes{}, no{});
    case kernel_variant::ua: return f(no{}, yes{});
    case kernel_variant::uu: break;
  }
  return f(no{}, no{});
}

// Runs the frame with the kernel variant that the alignment of the two plane groups selects.
// make_kernel(source_aligned, destination_aligned) receives std::true_type or std::false_type for
// each and returns the kernel.
template <std::size_t S, std::size_t D, class MakeKernel>
bool run_frame_variants(const std::array<frame_plane<const std::uint8_t>, S>& sources,
                        const std::array<frame_plane<std::uint8_t>, D>& destinations,
                        std::int32_t width, std::int32_t height, MakeKernel&& make_kernel) {
  return with_variant(select_variant(group_aligned(sources), group_aligned(destinations)),
                      [&](auto source_aligned, auto destination_aligned) {
                        return run_frame(sources, destinations, width, height,
                                         make_kernel(source_aligned, destination_aligned));
                      });
}

// Calls f with std::true_type or std::false_type: turns a run-time choice into a template one.
template <class F>
decltype(auto) with_flag(bool flag, F&& f) {
  return flag ? f(std::true_type{}) : f(std::false_type{});
}

}  // namespace zav::pixel
