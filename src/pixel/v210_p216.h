// Rows between V210 (16 bytes per 6 pixels, three 10-bit fields in each little-endian 32-bit word)
// and P216 (16-bit luma row, interleaved 16-bit U, V row, significant bits at the top).
//
// Pixels go in pairs (Y0 Y1 with Cb0 Cr0, then 2-3, then 4-5 of each group) while the pair lies
// inside the width: an odd last pixel is not converted. V210 to P216 places each field at the top
// of its word (v << 6); P216 to V210 keeps a word's top ten bits (w >> 6) and writes only the
// fields of the pairs it converts, so bits 30-31 and the fields of a partly filled last group keep
// what the destination held.
#pragma once

#include <cstdint>

namespace zav::pixel {

void v210_row_to_p216(const uint8_t* src, uint8_t* dst_y, uint8_t* dst_uv, int64_t width);
void p216_row_to_v210(const uint8_t* src_y, const uint8_t* src_uv, uint8_t* dst, int64_t width);

}  // namespace zav::pixel
