// Output writers of the Kestrel decoder: they move one reconstructed macroblock from the work
// area's blocks into the caller's planes.
//
// The blocks are the work area's 16 slots (Y0, Y2, Y1, Y3; Cb 4/5 and Cr 6/7 as the left
// column, Cb 8/9 and Cr 10/11 as the right column of 4:4:4; A0, A2, A1, A3 in 12..15), each in
// the inverse transform's output layout for the depth: 8-bit samples with rows 2k and 2k + 1 at
// byte 32k, or 11-bit samples in 16-bit cells, row by row.
//
// A writer stores `lines` lines (1..16) of `pixels` pixels (1..16), line r at plane + r x stride:
// - UYVY and the P216 chroma plane hold whole pixel pairs, so they get pixels rounded up to even;
//   16-bit luma and both alpha planes get exactly `pixels` samples;
// - 16-bit samples are the 11-bit value shifted left by 5, 65535 for one that does not fit;
// - 4:4:4 chroma becomes 4:2:2 as the rounded mean (a + b + 1) >> 1 of each horizontal pair.
// Nothing outside those bytes is read or written.
#pragma once

#include <cstdint>

namespace Processing::ZAV::Codecs {

using kestrel_writer_fn = void (*)(const int16_t (*blocks)[64], uint8_t* const plane[3],
                                   const int32_t stride[3], int lines, int pixels);

// The writers for a type digit (0, 2, 4, 7, 9) and an output depth (0 or 16): the colour writer
// (planes 0 and, at depth 16, 1), the alpha writer from the alpha blocks (plane 2), and the fill
// for types without alpha (plane 2 opaque). The vector kernels, chosen for this processor:
kestrel_writer_fn kestrel_pixel_writer(int32_t type, int32_t depth);
kestrel_writer_fn kestrel_alpha_writer(int32_t depth);
kestrel_writer_fn kestrel_alpha_fill(int32_t depth);

// Their scalar twins: identical bytes, written for clarity.
kestrel_writer_fn kestrel_pixel_writer_scalar(int32_t type, int32_t depth);
kestrel_writer_fn kestrel_alpha_writer_scalar(int32_t depth);

}  // namespace Processing::ZAV::Codecs
