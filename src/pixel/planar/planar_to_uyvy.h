// Planar and semi-planar 8-bit pictures (I420/YV12, NV12, I422) to UYVY and AYUV: the sender's
// road from an application's planar frame to the codec's input layout. Sample values never
// change; 4:2:0 chroma becomes 4:2:2 (UYVY) or 4:4:4 (AYUV, alpha 255) by repetition alone: chroma
// row j serves picture rows 2j and 2j + 1, chroma column i pixels 2i and 2i + 1.
//
// Arguments: luma plane, luma stride, chroma plane(s) with stride(s), destination, destination
// stride, width, height; strides are signed byte counts (negative for bottom-up planes). A YV12
// picture is converted by passing its U plane as the U argument and its V plane as the V argument.
//
// What is left unwritten is part of the contract: a 4:2:0 source of odd height leaves the last
// destination row alone, an odd width the last pixel of every row. Callers that hand the picture on
// (the sender's conversion buffers, the receiver's frames) clear or edge-replicate those bytes. An
// empty picture (width or height of 0 or less), or a luma stride of 0, writes nothing; sizes are
// computed in 64 bits.
//
// Scalar twins of the same names live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

void convert_i420_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void convert_i420_to_ayuv(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void convert_nv12_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height);
void convert_nv12_to_ayuv(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height);
// Packed planes of an even width (luma stride = width, chroma strides = width / 2, destination
// stride = 2 x width) are converted as one run.
void convert_i422_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);

namespace scalar {
void convert_i420_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void convert_i420_to_ayuv(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
void convert_nv12_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height);
void convert_nv12_to_ayuv(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                          int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                          int32_t height);
void convert_i422_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                          int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride,
                          uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
