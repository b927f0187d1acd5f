// An uncompressed or compressed video frame as the send handle hands it to its sender, and the
// geometry of the sender's proxy variant with its fixed-point down-scalers.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/video_format.h"

namespace zav::reference {

namespace send {

struct video_plane {
  const uint8_t* data = nullptr;
  int32_t stride = 0;  // or the size of a compressed packet
};

struct video_frame {
  std::vector<video_plane> planes;
  uint32_t data_size = 0;  // compressed packets only
  int32_t width = 0;
  int32_t height = 0;  // of one field for field modes 1 and 2
  int32_t rate_numerator = 0;
  int32_t rate_denominator = 0;
  int32_t field_mode = 0;  // 0 progressive, 1 first field, 2 second field, 3 interleaved
  float aspect_ratio = 0;
  int64_t timecode = 0;
  int64_t timestamp = 0;
};

// The largest picture side the sender takes.
constexpr int32_t max_picture_side = 16384;

struct proxy_size_t {
  int32_t width = 0;
  int32_t height = 0;
  bool needed = false;  // false: the full-quality variant serves as the proxy
};
// The proxy of a picture no larger than 640x640: `height` is one field's for field modes 1 and
// 2. Sizes are at least 2 and even.
proxy_size_t proxy_size(int32_t width, int32_t height, int32_t field_mode);

// Bilinear and nearest down-scalers in 16.16 fixed point (the output is never larger than the
// source). Strides in bytes. scale_uyvy runs on vectors; its scalar twin of the same name in
// `scalar` gives the same bytes.
void scale_uyvy(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void scale_plane8(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                  uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void scale_plane16(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                   uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void scale_cbcr16(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                  uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);

namespace scalar {
void scale_uyvy(const uint8_t* src, int32_t src_stride, int32_t src_width, int32_t src_height,
                uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
}  // namespace scalar

}  // namespace send
}  // namespace zav::reference
