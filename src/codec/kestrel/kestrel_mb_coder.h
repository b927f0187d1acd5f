// Macroblock and block coding of the Kestrel encoder: transform, quantisation and DC prediction
// of the blocks one macroblock holds, and their entropy coding in the plain syntax or in the
// syntax with skip runs and block-mode prefixes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/kestrel/kestrel_bit_writer.h"
#include "codec/kestrel/kestrel_fdct.h"
#include "codec/kestrel/kestrel_fetch.h"
#include "codec/kestrel/kestrel_vlc_tables.h"

namespace Processing::ZAV::Codecs {

struct kestrel_mb_coder_t;

using kestrel_mb_transform_fn = void (*)(kestrel_mb_coder_t& state, int32_t type);
using kestrel_mb_code_fn = void (*)(kestrel_mb_coder_t& state, const kestrel_vlc_tables_t& tables,
                                    int32_t type, kestrel_bit_writer_t& writer);
using kestrel_fdct_fn = void (*)(int16_t* block, const int16_t* quant);
using kestrel_scan_fn = uint64_t (*)(int16_t* block);

// DC predictors, by component.
enum kestrel_component : int { kestrel_luma = 0, kestrel_cb = 1, kestrel_cr = 2, kestrel_alpha = 3 };

struct kestrel_mb_coder_t {
  // Slots 0-3 luma, 4-7 Cb, 8-11 Cr, 12-15 alpha: samples before the transform, quantised
  // coefficients in scan order after it in the coder's form (the AC levels times 16, see
  // kestrel_fdct_quant_scan_coded), the first replaced by the DC differential.
  alignas(64) kestrel_block_t blocks[16];
  int16_t dc_reset;
  int16_t predictor[4];
  const kestrel_quantiser_t* quant;
  kestrel_mb_transform_fn transform;
  kestrel_mb_code_fn code;
  kestrel_fdct_fn fdct;
  kestrel_scan_fn scan;
  // Per slot: 0 empty, 1 AC only, 2 DC change only, 3 both; AC mask with bit i - 1 set when
  // scan position i (1..63) is not zero.
  uint8_t status[16];
  uint64_t ac_mask[16];
  uint8_t any_coded;
  int8_t savings;
  uint32_t skip_count;  // skipped macroblocks not yet written
};

// Clears the state and installs the transform, the coder (skip syntax or plain) and the kernel
// set (flags bit 3: vector kernels).
void kestrel_mb_coder_init(kestrel_mb_coder_t& state, const kestrel_quantiser_t* quant,
                           bool skip_block, bool short_dc, int32_t flags);
// Reset value 128 with short DC, else 1024, and every predictor set to it.
void kestrel_mb_coder_set_dc_mode(kestrel_mb_coder_t& state, bool short_dc);
void kestrel_mb_coder_reset_dc(kestrel_mb_coder_t& state);

void kestrel_mb_transform(kestrel_mb_coder_t& state, int32_t type);
// True for the types whose blocks are the eight of 4:2:2 (two per chroma component, no alpha).
bool kestrel_mb_packed422_type(int32_t type);
// kestrel_mb_transform of such a type with the vector kernels, reading the macroblock straight
// from packed 8-bit 4:2:2 (see kestrel_fdct_quant_packed422). False, with the state untouched,
// where the running target has no such kernel.
bool kestrel_mb_transform_packed422(kestrel_mb_coder_t& state, const uint8_t* src,
                                    ptrdiff_t stride, bool luma_high);
void kestrel_code_mb(kestrel_mb_coder_t& state, const kestrel_vlc_tables_t& tables, int32_t type,
                     kestrel_bit_writer_t& writer);
void kestrel_code_mb_skip(kestrel_mb_coder_t& state, const kestrel_vlc_tables_t& tables,
                          int32_t type, kestrel_bit_writer_t& writer);
// Writes the pending skip run (the single code 1 when there is none) and clears it.
void kestrel_flush_skip_run(kestrel_mb_coder_t& state, kestrel_bit_writer_t& writer);

// Worst-case coded size of one macroblock of a type, in bits: every coefficient escaped, every
// prefix and flag present. Buffers sized from it never overflow.
constexpr uint32_t kestrel_mb_max_bits(int32_t type) {
  const uint32_t blocks = type == 0 ? 6 : type == 2 ? 8 : type == 7 ? 12 : type == 4 ? 12 : 16;
  // A prefix bit, the longest DC code (10 + 11 bits), 63 escapes of 24 bits, end of block.
  const uint32_t block_bits = 1 + 21 + 63 * 24 + 4;
  // Skip run code, mode bit and alpha flag.
  return blocks * block_bits + 3;
}

}  // namespace Processing::ZAV::Codecs
