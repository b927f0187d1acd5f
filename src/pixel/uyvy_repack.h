// UYVY repacking: V210 in, YUY2 in both directions, and UYVY out to NV16, NV12, I422 and I420.
// Sample values never change; only their places do (V210 samples lose their two low bits).
//
// Conventions of every conversion in src/pixel: source planes (pointer, signed byte stride), then
// destination planes, then width and height in pixels; sizes in 64 bits; an empty picture (width
// or height of 0 or less) writes nothing. Layouts with shared chroma are converted in whole pixel
// pairs: a lone last pixel of an odd width is neither read nor written. Pictures whose planes all
// follow each other without gaps (or of height 1) are converted as one run.
//
// Each conversion has a scalar twin of the same name in zav::pixel::scalar that writes the same
// bytes without vector instructions (the tests' oracle).
#pragma once

#include <cstdint>

namespace zav::pixel {

// 10-bit V210 (16 bytes per 6 pixels) to UYVY: each byte is a sample's top 8 bits, truncated.
void convert_v210_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height);
// Exchanges the two bytes of every 16-bit unit; the same operation serves both directions.
void convert_uyvy_to_yuy2(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height);
void convert_yuy2_to_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height);
void convert_uyvy_to_nv16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height);
void convert_uyvy_to_i422(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_u, int32_t dst_u_stride,
                          uint8_t* dst_v, int32_t dst_v_stride, int32_t width, int32_t height);
// 4:2:2 to 4:2:0: chroma row k comes from source row 2k alone (no averaging); an odd height
// writes (height + 1) / 2 chroma rows, the last from the last source row.
void convert_uyvy_to_nv12(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height);
void convert_uyvy_to_i420(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_u, int32_t dst_u_stride,
                          uint8_t* dst_v, int32_t dst_v_stride, int32_t width, int32_t height);

namespace scalar {
void convert_uyvy_to_yuy2(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                          int32_t dst_stride, int32_t width, int32_t height);
void convert_uyvy_to_nv16(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height);
void convert_uyvy_to_i422(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_u, int32_t dst_u_stride,
                          uint8_t* dst_v, int32_t dst_v_stride, int32_t width, int32_t height);
void convert_uyvy_to_nv12(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride,
                          int32_t width, int32_t height);
void convert_uyvy_to_i420(const uint8_t* src, int32_t src_stride, uint8_t* dst_y,
                          int32_t dst_y_stride, uint8_t* dst_u, int32_t dst_u_stride,
                          uint8_t* dst_v, int32_t dst_v_stride, int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
