// Sample-width conversions of single planes (luma, one chroma plane or alpha alike): 16-bit to
// 8-bit by the high byte, 10-bit containers to 8-bit, 10- and 12-bit to full-range 16-bit, and
// 8-bit to full-range 16-bit. 16-bit samples are little-endian; 10- and 12-bit samples sit in the
// low bits of 16-bit words.
//
// Every function takes source, source stride, destination, destination stride, width (samples),
// height (rows); sizes in 64 bits, an empty picture writes nothing, and planes whose rows follow
// each other without gaps (or of height 1) are converted as one run. Scalar twins of the same
// names live in zav::pixel::scalar.
#pragma once

#include <cstdint>

namespace zav::pixel {

// x >> 8: the 16-bit alpha a x 257 of a PA16 picture comes back as exactly a.
void convert_plane16_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height);
// (x >> 2) & 0xFF: no rounding and no clamp (0x400 gives 0).
void convert_plane10_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height);
// ((x << 6) + (x >> 4)) & 0xFFFF: 1023 becomes 65535.
void convert_plane10_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height);
// ((x << 4) + (x >> 8)) & 0xFFFF: 4095 becomes 65535.
void convert_plane12_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height);
// x x 257: 0 and 255 map to 0 and 65535.
void convert_plane8_to_plane16_full(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                    int32_t dst_stride, int32_t width, int32_t height);

namespace scalar {
void convert_plane16_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height);
void convert_plane10_to_plane8(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                               int32_t dst_stride, int32_t width, int32_t height);
void convert_plane10_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height);
void convert_plane12_to_plane16(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                int32_t dst_stride, int32_t width, int32_t height);
void convert_plane8_to_plane16_full(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                    int32_t dst_stride, int32_t width, int32_t height);
}  // namespace scalar

}  // namespace zav::pixel
