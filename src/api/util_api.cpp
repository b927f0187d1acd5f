// Exported V210 and P216 conversions of whole video frames.
#include <cstddef>
#include <cstdint>

#include "pixel/v210_p216.h"
#include "zav_util.h"

namespace {

constexpr uint32_t fourcc_v210 = ZAVLIB_FOURCC('V', '2', '1', '0');
constexpr uint32_t fourcc_p216 = ZAVLIB_FOURCC('P', '2', '1', '6');

// A line stride of 0 stands for the layout's natural one: 128 bytes per 48 pixels for V210, two
// bytes per pixel for P216.
std::ptrdiff_t v210_stride(const ZAVlib_video_frame_v2_t& f) {
  return f.stride_or_size != 0 ? f.stride_or_size
                               : (std::ptrdiff_t{f.width} + 47) / 48 * 128;
}
std::ptrdiff_t p216_stride(const ZAVlib_video_frame_v2_t& f) {
  return f.stride_or_size != 0 ? f.stride_or_size : 2 * std::ptrdiff_t{f.width};
}

// Copies the record's description and sets the FourCC; true when there is a picture to convert.
bool describe(const ZAVlib_video_frame_v2_t& src, ZAVlib_video_frame_v2_t& dst, uint32_t fourcc) {
  dst.width = src.width;
  dst.height = src.height;
  dst.fourcc = fourcc;
  dst.rate_numerator = src.rate_numerator;
  dst.rate_denominator = src.rate_denominator;
  dst.aspect_ratio = src.aspect_ratio;
  dst.field_mode = src.field_mode;
  dst.timecode = src.timecode;
  dst.metadata = src.metadata;
  dst.timestamp = src.timestamp;
  return dst.data != nullptr && src.data != nullptr && src.width > 0 && src.height > 0;
}

}  // namespace

extern "C" {

ZAVLIB_API void ZAVlib_util_V210_to_P216(const ZAVlib_video_frame_v2_t* src_v210,
                                         ZAVlib_video_frame_v2_t* dst_p216) {
  if (src_v210 == nullptr || dst_p216 == nullptr) return;
  if (!describe(*src_v210, *dst_p216, fourcc_p216)) return;
  const std::ptrdiff_t in = v210_stride(*src_v210), out = p216_stride(*dst_p216);
  // The picture is the caller's buffer, handed over through the record's read-only data pointer.
  auto* luma = const_cast<uint8_t*>(dst_p216->data);
  zav::pixel::convert_v210_to_p216(src_v210->data, in, luma, out, luma + out * src_v210->height,
                                   out, src_v210->width, src_v210->height);
}

ZAVLIB_API void ZAVlib_util_P216_to_V210(const ZAVlib_video_frame_v2_t* src_p216,
                                         ZAVlib_video_frame_v2_t* dst_v210) {
  if (src_p216 == nullptr || dst_v210 == nullptr) return;
  if (!describe(*src_p216, *dst_v210, fourcc_v210)) return;
  const std::ptrdiff_t in = p216_stride(*src_p216), out = v210_stride(*dst_v210);
  const uint8_t* luma = src_p216->data;
  zav::pixel::convert_p216_to_v210(luma, in, luma + in * src_p216->height, in,
                                   const_cast<uint8_t*>(dst_v210->data), out, src_p216->width,
                                   src_p216->height);
}

}  // extern "C"
