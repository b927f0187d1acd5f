// The encoder's input picture: one pass (a progressive frame or one field) of the caller's
// planes, read in place.
#pragma once

#include <cstdint>

namespace Processing::ZAV::Codecs {

struct kestrel_picture_t {
  int32_t width = 0;
  int32_t height = 0;
  const void* plane[4] = {};
  int32_t stride[4] = {};  // bytes; may be negative (bottom-up planes)
};

// Input layouts the encoder reads.
enum kestrel_layout : int32_t {
  kestrel_layout_uyvy = 0,          // 8-bit 4:2:2, bytes Cb Y Cr Y, plane 0
  kestrel_layout_yuy2 = 2,          // 8-bit 4:2:2, bytes Y Cb Y Cr, plane 0
  kestrel_layout_nv12_joined = 8,   // NV12 with the chroma plane after the luma, one stride
  kestrel_layout_p216 = 16,         // 16-bit luma plane 0, 16-bit Cb/Cr plane 1, alpha plane 2
  kestrel_layout_uyvy_alpha = 17,   // UYVY plane 0, 8-bit alpha plane 1
  kestrel_layout_nv12 = 257,        // 8-bit luma plane 0, Cb/Cr plane 1 (half height)
  kestrel_layout_i422 = 258,        // 8-bit planar 4:2:2: luma, Cb, Cr
};

}  // namespace Processing::ZAV::Codecs
