// Sample fetch of the Kestrel encoder: copies one 16x16 macroblock of the caller's picture into
// the macroblock coder's 8x8 blocks, scaled to the transform's input range (an 8-bit sample v
// becomes 8v, a 16-bit sample v becomes v >> 5), and the 4:2:2 to 4:2:0 chroma step.
//
// Slots: luma 0 top left, 1 top right, 2 bottom left, 3 bottom right; Cb 4 (rows 0-7) and 5
// (rows 8-15), Cr 8 and 9; 4:2:0 chroma from NV12 in 4 and 8; alpha 12..15 like luma.
//
// A fetch member takes the macroblock's top-left luma position. The full members need 16 columns
// and 16 rows inside the picture; the _rows members 16 columns and at least one row; the _width
// members at least one column and one row. Missing rows of a block that holds a picture row
// repeat its last picture row; blocks without a picture row, and columns past the right edge,
// are mid-level 1024 (the UYVY right edge repeats the row's last pixel pair instead).
//
// The vector members run on 128-bit vectors at every target (SSSE3 to AVX-512). Where the
// transform takes packed 4:2:2 straight from the picture (kestrel_fdct_quant_packed422: SSE4,
// AVX2, AVX-512), those macroblocks are not fetched. The scalar baseline target runs the twins.
#pragma once

#include <cstdint>

#include "codec/kestrel/kestrel_picture.h"

namespace Processing::ZAV::Codecs {

using kestrel_block_t = int16_t[64];
using kestrel_fetch_fn = void (*)(kestrel_block_t* blocks, const kestrel_picture_t& picture,
                                  int32_t x, int32_t y);
using kestrel_chroma_fn = void (*)(kestrel_block_t* blocks);

// Selectors: the member for (input layout, Kestrel type digit, kernel flags), or null when the
// combination has none. Flags bit 3 picks the vector members.
kestrel_fetch_fn kestrel_select_fetch(int32_t layout, int32_t type, int32_t flags);
kestrel_fetch_fn kestrel_select_fetch_rows(int32_t layout, int32_t type, int32_t flags);
kestrel_fetch_fn kestrel_select_fetch_width(int32_t layout, int32_t type, int32_t flags);
kestrel_chroma_fn kestrel_select_chroma_420(int32_t layout, int32_t type, int32_t flags);

#define KESTREL_FETCH_MEMBERS(name)                                                        \
  void kestrel_fetch_##name(kestrel_block_t*, const kestrel_picture_t&, int32_t, int32_t); \
  void kestrel_fetch_##name##_rows(kestrel_block_t*, const kestrel_picture_t&, int32_t,    \
                                   int32_t);                                               \
  void kestrel_fetch_##name##_width(kestrel_block_t*, const kestrel_picture_t&, int32_t,   \
                                    int32_t)
#define KESTREL_FETCH_PORTABLE(name)                                                          \
  void kestrel_fetch_##name##_portable(kestrel_block_t*, const kestrel_picture_t&, int32_t,   \
                                       int32_t);                                              \
  void kestrel_fetch_##name##_rows_portable(kestrel_block_t*, const kestrel_picture_t&,       \
                                            int32_t, int32_t)

KESTREL_FETCH_MEMBERS(uyvy);
KESTREL_FETCH_MEMBERS(yuy2);
KESTREL_FETCH_MEMBERS(p216);
KESTREL_FETCH_MEMBERS(nv12);
KESTREL_FETCH_MEMBERS(nv12_joined);
KESTREL_FETCH_MEMBERS(i422);
KESTREL_FETCH_MEMBERS(uyvy_alpha);
KESTREL_FETCH_MEMBERS(p216_alpha);
KESTREL_FETCH_PORTABLE(uyvy);
KESTREL_FETCH_PORTABLE(yuy2);
KESTREL_FETCH_PORTABLE(p216);
KESTREL_FETCH_PORTABLE(nv12);
KESTREL_FETCH_PORTABLE(nv12_joined);
KESTREL_FETCH_PORTABLE(uyvy_alpha);
KESTREL_FETCH_PORTABLE(p216_alpha);

// Plane readers: one 16x16 area of an 8-bit or 16-bit plane into slots first..first+3.
void kestrel_fetch_plane8(kestrel_block_t* blocks, int first, const void* plane, int32_t stride,
                          int32_t x, int32_t y, int32_t rows, int32_t columns);
void kestrel_fetch_plane8_portable(kestrel_block_t* blocks, int first, const void* plane,
                                   int32_t stride, int32_t x, int32_t y, int32_t rows,
                                   int32_t columns);
void kestrel_fetch_plane16(kestrel_block_t* blocks, int first, const void* plane, int32_t stride,
                           int32_t x, int32_t y, int32_t rows, int32_t columns);
void kestrel_fetch_plane16_portable(kestrel_block_t* blocks, int first, const void* plane,
                                    int32_t stride, int32_t x, int32_t y, int32_t rows,
                                    int32_t columns);

// 4:2:2 chroma (slots 4/5 and 8/9) to 4:2:0 (slots 4 and 8): rounded averages of row pairs.
void kestrel_chroma_422_to_420(kestrel_block_t* blocks);
void kestrel_chroma_422_to_420_portable(kestrel_block_t* blocks);

#undef KESTREL_FETCH_MEMBERS
#undef KESTREL_FETCH_PORTABLE

}  // namespace Processing::ZAV::Codecs
