// Colour conversion of decoded pictures: the FFmpeg video decoder receives planar and semi-planar
// pictures and delivers them in the layout the receiver asks for. One operation per source
// layout; each maps the target onto one pixel kernel of src/pixel (8-bit sources to RGB with
// BT.709, 16-bit sources with BT.2020) and returns false, writing nothing, for a target it does
// not make.
//
// Targets (stride s, height h; only the target's fourcc, width and height are read):
//   "UYVY"                    one plane, 2 bytes per pixel
//   "UYVA"                    the UYVY plane, then an 8-bit alpha plane at s x h, stride s / 2
//   "NV12"                    luma, then U,V pairs (one row per two luma rows) at s x h, stride s
//   "P216"                    16-bit luma, then 16-bit U,V pairs (4:2:2) at s x h, stride s
//   "RGBA" "RGBX" "BGRA" "BGRX" one plane, 4 bytes per pixel (alpha 255 without a source alpha)
// A target is also refused when its size is empty or its stride cannot hold a line of it.
//
// The object has no state; one instance may serve several threads.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/codec_desc.h"

namespace Processing::ZAV::Codecs::details {

// A decoded picture as FFmpeg delivers it: plane 0 is luma; strides are in bytes.
struct decoded_picture {
  const uint8_t* plane[4] = {};
  int32_t stride[4] = {};
};

class color_conversion {
 public:
  virtual ~color_conversion() = default;
  // Three 8-bit planes, 4:2:0.
  virtual bool from_i420(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                         int64_t stride) = 0;
  // Three 8-bit planes, 4:2:2.
  virtual bool from_yuv422p(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                            int64_t stride) = 0;
  // Three 8-bit planes, 4:2:2, and an 8-bit alpha plane (plane 3).
  virtual bool from_yuva422p(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                             int64_t stride) = 0;
  // 8-bit luma and interleaved 8-bit chroma, 4:2:0.
  virtual bool from_nv12(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                         int64_t stride) = 0;
  // Three 16-bit planes, 4:2:0, 10-bit samples in the low bits.
  virtual bool from_yuv420p16(const decoded_picture& src, const video_desc_t& target,
                              uint8_t* dst, int64_t stride) = 0;
  // 16-bit luma and interleaved 16-bit chroma, 4:2:0, samples in the high bits.
  virtual bool from_p016(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                         int64_t stride) = 0;
};

namespace color_conversion_impl {

// The one implementation, over the pixel kernels.
class color_conversion_pelkit final : public color_conversion {
 public:
  bool from_i420(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                 int64_t stride) override;
  bool from_yuv422p(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                    int64_t stride) override;
  bool from_yuva422p(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                     int64_t stride) override;
  bool from_nv12(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                 int64_t stride) override;
  bool from_yuv420p16(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                      int64_t stride) override;
  bool from_p016(const decoded_picture& src, const video_desc_t& target, uint8_t* dst,
                 int64_t stride) override;
};

}  // namespace color_conversion_impl

std::shared_ptr<color_conversion> make_color_conversion();

}  // namespace Processing::ZAV::Codecs::details
