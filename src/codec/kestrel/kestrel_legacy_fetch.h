// Sample fetch of the legacy encoder: one 16x16 macroblock of 8-bit UYVY (and alpha) into the
// macroblock coder's blocks, each sample times 8. Unlike the slice encoder's fetch it pads rather
// than repeats: columns past the right edge and lines past the bottom are mid-level 1024 (alpha
// lines and columns 1023), which is what version-1 receivers were given.
//
// Slots as in the macroblock coder: luma 0 top left, 1 top right, 2 bottom left, 3 bottom right;
// Cb 4 and 5 (top and bottom 8 lines of the left 8 chroma columns), 6 and 7 (the right 8 columns,
// 4:4:4 only), Cr 8 to 11 likewise; alpha 12 to 15 like luma. The picture holds UYVY in plane 0
// and alpha in plane 1; a member for alpha given no alpha plane codes it opaque.
#pragma once

#include <cstdint>

#include "codec/kestrel/kestrel_fetch.h"

namespace Processing::ZAV::Codecs {

// Mid-level of the padding, and the alpha padding.
constexpr int16_t kestrel_legacy_pad = 1024;
constexpr int16_t kestrel_legacy_alpha_pad = 1023;

// The loader for a legacy mode (0/1 4:2:0 and 2/3 4:2:2, both loaded as 4:2:2; 4/5 4:4:4, each
// chroma sample repeated across the two columns of its pixel pair; odd modes with alpha). It
// reads min(16, width - x) columns and min(16, height - y) lines. Null for other modes.
kestrel_fetch_fn kestrel_legacy_select_loader(int32_t mode);

// 4:2:2 chroma (slots 4/5 and 8/9) to 4:2:0 (slots 4 and 8): each pair of lines averaged,
// rounded down.
void kestrel_legacy_chroma_420(kestrel_block_t* blocks);

}  // namespace Processing::ZAV::Codecs
