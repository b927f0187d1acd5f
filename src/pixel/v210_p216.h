// Pictures between V210 (16 bytes per 6 pixels, three 10-bit fields in each little-endian 32-bit
// word: Cb0 Y0 Cr0 | Y1 Cb2 Y2 | Cr2 Y3 Cb4 | Y4 Cr4 Y5) and P216 (16-bit luma plane, interleaved
// 16-bit U, V plane, significant bits at the top).
//
// Pixels go in pairs (Y0 Y1 with Cb0 Cr0, then 2-3, then 4-5 of each group) while the pair lies
// inside the width: an odd last pixel is not converted. V210 to P216 places each field at the top
// of its word (v << 6); P216 to V210 keeps a word's top ten bits (w >> 6) and writes only the
// fields of the pairs it converts, so bits 30-31 and the fields of a partly filled last group keep
// what the destination held. Neither reads past the last pair it converts.
//
// Arguments: source planes (pointer, signed byte stride), destination planes, width, height. A
// width below 2 or a height of 0 or less writes nothing; sizes are computed in 64 bits.
//
// Scalar twins of the same names live in zav::pixel::scalar.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::pixel {

#define ZAV_V210_P216_ENTRIES                                                                  \
  void convert_v210_to_p216(const uint8_t* src, std::ptrdiff_t src_stride, uint8_t* dst_y,     \
                            std::ptrdiff_t dst_y_stride, uint8_t* dst_uv,                      \
                            std::ptrdiff_t dst_uv_stride, int32_t width, int32_t height);      \
  void convert_p216_to_v210(const uint8_t* src_y, std::ptrdiff_t src_y_stride,                 \
                            const uint8_t* src_uv, std::ptrdiff_t src_uv_stride, uint8_t* dst, \
                            std::ptrdiff_t dst_stride, int32_t width, int32_t height);

ZAV_V210_P216_ENTRIES

namespace scalar {
ZAV_V210_P216_ENTRIES
}  // namespace scalar

#undef ZAV_V210_P216_ENTRIES

}  // namespace zav::pixel
