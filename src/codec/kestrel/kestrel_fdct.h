// Forward 8x8 DCT fused with quantisation, and the zigzag scan with its zero mask: the two
// kernels the encoder runs on every block.
//
// Input samples are 8 times the 8-bit sample value (0..2047); the transform keeps that scale, so
// a flat block of input v has the DC coefficient v and no AC. The quantiser multipliers are Q15
// (32767 is 1.0), in natural order; entry 0 is the DC multiplier.
//
// The kernels by target (blocks side by side in a vector; each gives its scalar twin's values):
//
//   kernel                        SSSE3/SSE4  AVX2  AVX-512  scan and masks
//   kestrel_fdct_quant_scan_*              1     2        4  SSSE3..AVX2: straight from the
//                                                            row pass's quads (four rows of a
//                                                            column, two columns to a vector),
//                                                            those whose lanes do not overlap
//                                                            blended, then byte shuffles per
//                                                            128 bits; quantised
//                                                            in scan order; zero masks from
//                                                            signed byte packs;
//                                                            AVX-512: two-vector lane permutes
//                                                            of the column-order block
//   kestrel_fdct_quant_packed422           1     2        4  as above (SSSE3: none); AVX-512
//                                                            holds the whole macroblock in two
//                                                            sets of vectors
//   kestrel_scan_mask                      1     1        1  byte shuffles
//
// The scalar baseline target runs the twins, and kestrel_fdct_quant_packed422 returns false there
// (the caller fetches, then transforms the blocks).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::ZAV::Codecs {

// The quantiser multipliers as the block-list kernels take them: in natural order, and the same
// in zigzag scan order (the order the kernels quantise in after the scan), made once per
// quantiser by kestrel_quantiser_prepare. scan_rows holds each row of eight of the scan order
// four times over, as the kernels load it for up to four blocks side by side.
struct kestrel_quantiser_t {
  alignas(32) int16_t natural[64];
  alignas(32) int16_t scan[64];
  alignas(64) int16_t scan_rows[8][32];
};
// Fills `quantiser` from 64 multipliers in natural order (which may be quantiser.natural).
void kestrel_quantiser_prepare(kestrel_quantiser_t& quantiser, const int16_t* natural);

// In place: samples in, quantised coefficients out, both row-major (index 8v + u).
void kestrel_fdct_quant(int16_t* block, const int16_t* quant);
// kestrel_fdct_quant then kestrel_scan_mask on each of `count` blocks, several at once where
// the vectors are wider than one block; zero_masks[i] receives block i's zero mask.
void kestrel_fdct_quant_scan_blocks(unsigned count, int16_t* const* blocks, const int16_t* quant,
                                    uint64_t* zero_masks);
// The same in the block coder's form: the DC at scan position 0 as it is, each AC level at
// positions 1..63 times 16 (its 12 low bits in the top 12, so that four times the stored value is
// the level's row in the coder's AC table), with the masks the coder walks: bit s - 1 of
// ac_masks[i] is set when scan position s (1..63) of block i holds a non-zero value. The form with
// natural-order multipliers prepares the quantiser on each call.
void kestrel_fdct_quant_scan_coded(unsigned count, int16_t* const* blocks,
                                   const kestrel_quantiser_t& quantiser, uint64_t* ac_masks);
void kestrel_fdct_quant_scan_coded(unsigned count, int16_t* const* blocks, const int16_t* quant,
                                   uint64_t* ac_masks);
void kestrel_fdct_quant_scan_coded_portable(unsigned count, int16_t* const* blocks,
                                            const int16_t* quant, uint64_t* ac_masks);
// One 16x16 macroblock of packed 8-bit 4:2:2 (16-bit pairs of chroma and luma, luma in the high
// byte for UYVY, in the low byte for YUY2; rows `stride` bytes apart) fetched as the fetch does
// (samples times 8) and run through kestrel_fdct_quant_scan_coded, without the samples going
// through memory: blocks[0..3] receive the luma blocks (top left, top right, bottom left,
// bottom right), blocks[4..7] Cb rows 0-7, Cr rows 0-7, Cb rows 8-15, Cr rows 8-15. False, with
// nothing done, where the running target has no such kernel (kestrel_fdct_has_packed422).
bool kestrel_fdct_quant_packed422(const uint8_t* src, ptrdiff_t stride, bool luma_high,
                                  int16_t* const* blocks, const kestrel_quantiser_t& quantiser,
                                  uint64_t* ac_masks);
bool kestrel_fdct_quant_packed422(const uint8_t* src, ptrdiff_t stride, bool luma_high,
                                  int16_t* const* blocks, const int16_t* quant, uint64_t* ac_masks);
bool kestrel_fdct_has_packed422();
// The scalar twin, on every target.
void kestrel_fdct_quant_packed422_portable(const uint8_t* src, ptrdiff_t stride, bool luma_high,
                                           int16_t* const* blocks, const int16_t* quant,
                                           uint64_t* ac_masks);
// The coder's mask of a block from its zero mask (kestrel_scan_mask's result).
uint64_t kestrel_coded_mask(uint64_t zero_mask);
// A block in scan order (kestrel_scan_mask's output), in place, into the coder's form (see
// kestrel_fdct_quant_scan_coded); returns its coder's mask.
uint64_t kestrel_to_coder_form(int16_t* block);
// The scalar twin, identical results.
void kestrel_fdct_quant_portable(int16_t* block, const int16_t* quant);
// The scalar twin's row step: the eight coefficients of one row of the column-transformed block,
// in place (row_index 0..7 picks the row's constants).
void kestrel_fdct_row(int16_t* row, int row_index);

// The same transform rounding every coefficient alike, (sum + 8) >> 4, where the kernels above
// bias the DC terms of rows 0, 1 and 4: the arrangement of the legacy encoder.
void kestrel_fdct_quant_uniform(int16_t* block, const int16_t* quant);
void kestrel_fdct_quant_uniform_portable(int16_t* block, const int16_t* quant);
void kestrel_fdct_row_rounded(int16_t* row, int row_index, bool uniform);

// In place: reorders the coefficients into zigzag order and returns the zero mask, in which bit
// 63 - i is set when the coefficient at scan position i is 0.
uint64_t kestrel_scan_mask(int16_t* block);
uint64_t kestrel_scan_mask_portable(int16_t* block);

}  // namespace Processing::ZAV::Codecs
