// Inverse transforms of the Kestrel decoder: dequantisation and an 8x8 inverse DCT per block,
// written back in place either as 8-bit samples (in the paired-row layout the output writers read)
// or as 11-bit samples in 16-bit cells, and the flat fills for blocks that hold only a DC.
//
// Coefficient blocks are 64 signed 16-bit values in the order the first pass reads them (see
// kestrel_coefficient_index; the AC decoder stores them so). The DC (index 0) arrives already
// reconstructed on the 11-bit scale (1024 = mid-level); the AC values are quantised levels that the
// transform multiplies by the dequantisation table, held in the same order (16-bit product, then
// >> 4). The table's entry 0 is 16 so that the DC passes unchanged.
//
// A row mask accompanies each block: a clear bit k promises that row k holds no coefficient (its
// cells are 0, the DC of row 0 aside), and the transform takes a shortcut for that row.
//
// Output layouts, both in the block's own 128 bytes:
// - 8-bit: row r at byte offset (r / 2) x 32 + (r mod 2) x 8; bytes 16-31 of every 32-byte quarter
//   are left untouched;
// - 16-bit: row r at byte offset r x 16, samples 0..2047.
//
// The kernels by target (blocks side by side in a vector; each gives its scalar twin's values):
//
//   kernel                           SSSE3/SSE4  AVX2  AVX-512
//   kestrel_idct8/16_blocks                   1     2        4 (a pair left over: 2)
//   kestrel_idct8_uyvy422_kernel           none     2        8: the whole macroblock in two
//                                                             vectors, lines by lane permutes
//
// Where the UYVY kernel is none, the decoder transforms the blocks, then writes UYVY.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::ZAV::Codecs {

// Where the coefficient of block row `row` and column `column` is held: rows 0-3 in the first 32
// cells, rows 4-7 in the last; within them, eight cells per pair of columns (0, 4), (2, 6),
// (1, 3), (5, 7), which the first pass combines, each row's two side by side. A block's first
// pass then reads each eight cells as they stand, and a block without rows 4-7 only the first
// 32. The DC stays at index 0.
constexpr unsigned kestrel_coefficient_index(unsigned row, unsigned column) {
  constexpr uint8_t pair_of[8] = {0, 2, 1, 2, 0, 3, 1, 3};
  constexpr uint8_t side_of[8] = {0, 0, 0, 1, 1, 0, 1, 1};
  return 32 * (row / 4) + 8 * pair_of[column] + 2 * (row % 4) + side_of[column];
}

// Reorders a dequantisation table from raster order into the coefficient order.
void kestrel_idct_table(const int16_t raster[64], int16_t ordered[64]);

void kestrel_idct8(int16_t* block, uint16_t row_mask, const int16_t* table);
void kestrel_idct16(int16_t* block, uint16_t row_mask, const int16_t* table);
void kestrel_idct8_blocks(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                          const int16_t* table);
void kestrel_idct16_blocks(unsigned count, int16_t* const* blocks, const uint16_t* row_masks,
                           const int16_t* table);

// The best of kestrel_idct8_blocks (eight) or kestrel_idct16_blocks for this processor, resolved
// once, for callers that transform many groups of blocks.
using kestrel_idct_blocks_fn = void (*)(unsigned, int16_t* const*, const uint16_t*, const int16_t*);
kestrel_idct_blocks_fn kestrel_idct_kernel(bool eight);

// A full 16x16 macroblock of 8-bit 4:2:2 transformed and written as 16 lines of UYVY at out,
// line r at out + r x stride, as kestrel_idct8_blocks followed by the 4:2:2 UYVY writer would,
// without touching the blocks. Slots 0-7 of `blocks` are the macroblock's (luma 0, 1 the left
// column, 2, 3 the right; Cb 4, 5; Cr 6, 7); the `count` coded ones (pointers into them, with
// their row masks) are transformed, every other slot holds a flat block whose first sample alone
// counts (as kestrel_dc_fill8 or kestrel_dc_mark8 leaves it; its other cells may hold anything,
// and may be read). Returns false, having done nothing, when a coded block's DC lies beyond
// -2048..2047 (never in a valid stream); the caller then takes the separate steps.
using kestrel_idct_uyvy422_fn = bool (*)(const int16_t (*blocks)[64], unsigned count,
                                         int16_t* const* coded, const uint16_t* row_masks,
                                         const int16_t* table, uint8_t* out, ptrdiff_t stride);
// The kernel for this processor, or nullptr where the vectors have none.
kestrel_idct_uyvy422_fn kestrel_idct8_uyvy422_kernel();

// The scalar twins: identical results, written for clarity.
void kestrel_idct8_scalar(int16_t* block, uint16_t row_mask, const int16_t* table);
void kestrel_idct16_scalar(int16_t* block, uint16_t row_mask, const int16_t* table);
bool kestrel_idct8_uyvy422_scalar(const int16_t (*blocks)[64], unsigned count,
                                  int16_t* const* coded, const uint16_t* row_masks,
                                  const int16_t* table, uint8_t* out, ptrdiff_t stride);

// Flat blocks. The caller clamps dc to 0..2047. The 8-bit fill writes dc >> 3 (truncated, unlike
// the transform's rounding) into the 8-bit layout; the 16-bit fill writes dc into all 64 cells.
void kestrel_dc_fill8(int16_t* block, unsigned dc);
void kestrel_dc_fill16(int16_t* block, unsigned dc);
// Only the first sample of the 8-bit fill: all of a flat block that kestrel_idct8_uyvy422 uses.
inline void kestrel_dc_mark8(int16_t* block, unsigned dc) {
  *reinterpret_cast<uint8_t*>(block) = static_cast<uint8_t>(dc >> 3);
}

}  // namespace Processing::ZAV::Codecs
