/*
 * Converts a decoded picture into the layout a target description names. check_target maps the
 * FourCC to a layout and validates the destination and stride. convert then takes that layout's
 * entry from the source format's kernel table and passes it the picture's four planes and strides;
 * for UYVA it also adds an alpha plane after the UYVY lines. Each from_ method of
 * color_conversion_pelkit binds one table, and make_color_conversion hands that class out behind
 * the color_conversion interface.
 */
#include "codec/color_conversion.h"

#include <cstdint>
#include <limits>

#include "pixel/nv12.h"
#include "pixel/p216_widen.h"
#include "pixel/planar/deep_420.h"
#include "pixel/planar/planar_to_uyvy.h"
#include "pixel/planar_rgb.h"
#include "pixel/plane_copy.h"

namespace Processing::ZAV::Codecs::details {

namespace {

namespace px = zav::pixel;

// RGBX and BGRX share the rgba and bgra layouts, so they get the same kernels and the same bytes.
enum class layout { uyvy, uyva, nv12, p216, rgba, bgra };

// A checked target: the layout, its size, its stride and its second plane (s x h bytes on).
struct target_plane {
  layout kind;
  int32_t w;
  int32_t h;
  int32_t s;
  uint8_t* dst;
  // Start of the second plane, s × h bytes after dst with no gap; NV12 and P216 chroma and UYVA
  // alpha go here.
  uint8_t* second;
};

bool layout_of(uint32_t fourcc, layout& kind) {
  switch (fourcc) {
    case make_fourcc("UYVY"): kind = layout::uyvy; return true;
    case make_fourcc("UYVA"): kind = layout::uyva; return true;
    case make_fourcc("NV12"): kind = layout::nv12; return true;
    case make_fourcc("P216"): kind = layout::p216; return true;
    case make_fourcc("RGBA"):
    case make_fourcc("RGBX"): kind = layout::rgba; return true;
    case make_fourcc("BGRA"):
    case make_fourcc("BGRX"): kind = layout::bgra; return true;
    default: return false;
  }
}

// Bytes of one line of the first plane.
int64_t line_bytes(layout kind, int64_t width) {
  // Minimum stride of the first plane: width 1920 needs 1920 bytes for NV12, 7680 for RGBA or
  // BGRA, and 3840 for the 2-byte layouts UYVY, UYVA and P216.
  switch (kind) {
    case layout::nv12: return width;
    case layout::rgba:
    case layout::bgra: return 4 * width;
    default: return 2 * width;
  }
}

// Refuses an unknown FourCC, a null dst, a width or height ≤ 0, and a stride below one line or
// above INT32_MAX. Precondition: dst holds h lines of s bytes, plus the second plane for NV12,
// P216 and UYVA.
bool check_target(const video_desc_t& target, uint8_t* dst, int64_t stride, target_plane& t) {
  if (!layout_of(target.fourcc, t.kind)) return false;
  if (!dst || target.width <= 0 || target.height <= 0) return false;
  // The int64 arithmetic keeps 4 × width from overflowing; the upper bound lets the stride fit the
  // kernels' int32 argument.
  if (stride < line_bytes(t.kind, target.width) || stride > std::numeric_limits<int32_t>::max())
    return false;
  t.w = target.width;
  t.h = target.height;
  t.s = static_cast<int32_t>(stride);
  t.dst = dst;
  // For UYVY at 1920 × 1080 with stride 3840, the second plane begins 4147200 bytes in.
  t.second = dst + stride * target.height;
  return true;
}

// The source's planes, for the kernels' argument lists.
struct planes {
  const uint8_t *y, *u, *v, *a;
  // Plane 1 carries interleaved U,V pairs for NV12 and P016 sources, whose kernels read only y and
  // u; a is read only by the alpha-carrying table.
  int32_t ys, us, vs, as;
};

// The kernels of one source layout, one per target; null where the target is refused. The "UYVA"
// target is the "UYVY" kernel followed by the alpha plane: the source's plane 3 when it has one,
// else opaque.
using kernel = void (*)(const planes& p, const target_plane& t);
// The tables below fill these fields by position, so the order must stay uyvy, rgba, bgra, nv12,
// p216, has_alpha; swapping two kernel fields still compiles.
struct source_kernels {
  kernel uyvy;
  kernel rgba;
  kernel bgra;
  kernel nv12;
  kernel p216;
  bool has_alpha;
};

bool convert(const source_kernels& k, const decoded_picture& src, const video_desc_t& target,
             uint8_t* dst, int64_t stride) {
  target_plane t;
  if (!check_target(target, dst, stride, t)) return false;
  kernel chosen = nullptr;
  switch (t.kind) {
    case layout::uyvy:
    case layout::uyva: chosen = k.uyvy; break;
    case layout::rgba: chosen = k.rgba; break;
    case layout::bgra: chosen = k.bgra; break;
    case layout::nv12: chosen = k.nv12; break;
    case layout::p216: chosen = k.p216; break;
  }
  // A null entry refuses the target before any byte is written; from_i420 or from_yuv422p asked
  // for P216 return false here.
  if (!chosen) return false;
  // Plane 3 and its stride are copied for every source; only the alpha table reads them.
  const planes p = {src.plane[0],  src.plane[1],  src.plane[2],  src.plane[3],
                    src.stride[0], src.stride[1], src.stride[2], src.stride[3]};
  chosen(p, t);
  // UYVA alpha is one byte per pixel at stride s/2. Since s ≥ 2 × width, s/2 ≥ width; stride 3841
  // at width 1920, for example, gives alpha lines of 1920 bytes.
  if (t.kind == layout::uyva) {
    if (k.has_alpha)
      px::copy_plane(p.a, p.as, t.second, t.s / 2, t.w, t.h);
    else
      px::fill_plane8(t.second, t.s / 2, t.w, t.h, 255);
  }
  return true;
}

constexpr source_kernels i420 = {
    [](const planes& p, const target_plane& t) {
      px::convert_i420_to_uyvy(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_i420_to_rgba_bt709(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_i420_to_bgra_bt709(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      // The NV12 target's chroma plane shares the first plane's stride.
      px::convert_i420_to_nv12(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.second, t.s, t.w,
                               t.h);
    },
    nullptr,
    false,
};

// Planar 4:2:2 sources have no NV12 or P216 target.
constexpr source_kernels yuv422p = {
    [](const planes& p, const target_plane& t) {
      px::convert_i422_to_uyvy(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_i422_to_rgba_bt709(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_i422_to_bgra_bt709(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.w, t.h);
    },
    nullptr,
    nullptr,
    false,
};

// The X forms carry the source's alpha too: they share the A kernels.
constexpr source_kernels yuva422p = {
    yuv422p.uyvy,
    [](const planes& p, const target_plane& t) {
      // RGB targets take plane 3 through the i422a kernels; UYVY reuses the plain 4:2:2 kernel,
      // and has_alpha makes UYVA copy plane 3.
      px::convert_i422a_to_rgba_bt709(p.y, p.ys, p.u, p.us, p.v, p.vs, p.a, p.as, t.dst, t.s, t.w,
                                      t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_i422a_to_bgra_bt709(p.y, p.ys, p.u, p.us, p.v, p.vs, p.a, p.as, t.dst, t.s, t.w,
                                      t.h);
    },
    nullptr,
    nullptr,
    true,
};

// NV12: plane 1 holds the U,V pairs.
constexpr source_kernels nv12 = {
    [](const planes& p, const target_plane& t) {
      px::convert_nv12_to_uyvy(p.y, p.ys, p.u, p.us, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_nv12_to_rgba_bt709(p.y, p.ys, p.u, p.us, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_nv12_to_bgra_bt709(p.y, p.ys, p.u, p.us, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      // Same layout on both sides, so the planes are copied.
      px::copy_nv12(p.y, p.ys, p.u, p.us, t.dst, t.s, t.second, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_nv12_to_p216(p.y, p.ys, p.u, p.us, t.dst, t.s, t.second, t.s, t.w, t.h);
    },
    false,
};

// RGB targets of the two deep tables go through the _bt2020 kernels, and those of the 8-bit tables
// through the _bt709 ones.
constexpr source_kernels yuv420p16 = {
    [](const planes& p, const target_plane& t) {
      px::convert_i420p10_to_uyvy(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_i420p10_to_rgba_bt2020(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_i420p10_to_bgra_bt2020(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      // This kernel and the P016 one take one stride for both NV12 planes.
      px::convert_i420p10_to_nv12(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.second, t.s, t.w,
                                  t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_i420p10_to_p216(p.y, p.ys, p.u, p.us, p.v, p.vs, t.dst, t.s, t.second, t.s, t.w,
                                  t.h);
    },
    false,
};

// P016: plane 1 holds the U,V pairs.
constexpr source_kernels p016 = {
    [](const planes& p, const target_plane& t) {
      px::convert_p016_to_uyvy(p.y, p.ys, p.u, p.us, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_p016_to_rgba_bt2020(p.y, p.ys, p.u, p.us, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_p016_to_bgra_bt2020(p.y, p.ys, p.u, p.us, t.dst, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_p016_to_nv12(p.y, p.ys, p.u, p.us, t.dst, t.second, t.s, t.w, t.h);
    },
    [](const planes& p, const target_plane& t) {
      px::convert_p016_to_p216(p.y, p.ys, p.u, p.us, t.dst, t.s, t.second, t.s, t.w, t.h);
    },
    false,
};

}  // namespace

namespace color_conversion_impl {

// Each from_ method only binds its source table to convert; the caller picks the method that
// matches the picture's layout.
bool color_conversion_pelkit::from_i420(const decoded_picture& src, const video_desc_t& target,
                                        uint8_t* dst, int64_t stride) {
  return convert(i420, src, target, dst, stride);
}
bool color_conversion_pelkit::from_yuv422p(const decoded_picture& src, const video_desc_t& target,
                                           uint8_t* dst, int64_t stride) {
  return convert(yuv422p, src, target, dst, stride);
}
bool color_conversion_pelkit::from_yuva422p(const decoded_picture& src,
                                            const video_desc_t& target, uint8_t* dst,
                                            int64_t stride) {
  return convert(yuva422p, src, target, dst, stride);
}
bool color_conversion_pelkit::from_nv12(const decoded_picture& src, const video_desc_t& target,
                                        uint8_t* dst, int64_t stride) {
  return convert(nv12, src, target, dst, stride);
}
bool color_conversion_pelkit::from_yuv420p16(const decoded_picture& src,
                                             const video_desc_t& target, uint8_t* dst,
                                             int64_t stride) {
  return convert(yuv420p16, src, target, dst, stride);
}
bool color_conversion_pelkit::from_p016(const decoded_picture& src, const video_desc_t& target,
                                        uint8_t* dst, int64_t stride) {
  return convert(p016, src, target, dst, stride);
}

}  // namespace color_conversion_impl

// Returns a new pelkit converter behind the color_conversion interface on every call.
std::shared_ptr<color_conversion> make_color_conversion() {
  return std::make_shared<color_conversion_impl::color_conversion_pelkit>();
}

}  // namespace Processing::ZAV::Codecs::details
