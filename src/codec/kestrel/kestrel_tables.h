// The constant tables of the Kestrel format, shared by its encoders and its decoder: type codes,
// the zigzag scan, the default intra matrix and quality scaling, the DC size codes, the AC
// run/level codes with their escape and end of block, the skip-run and block-mode codes, and the
// header and trailer layouts.
//
// Variable-length codes are kept in two forms. `text` is the code as a string of bits in stream
// order, first bit leftmost (blanks allowed for readability); `bits` is the same code as the
// integer a least-significant-bit-first packer writes: the first bit of the code in bit 0. So the
// code "10" has bits 1 and length 2, and "0110" has bits 6 and length 4.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/video_format.h"

namespace Processing::ZAV::Codecs {

// ---------------------------------------------------------------------------------------------
// Types and FourCCs

using zav::reference::make_fourcc;

constexpr uint32_t kestrel_fourcc_ksq0 = make_fourcc("KSQ0");  // 4:2:0
constexpr uint32_t kestrel_fourcc_ksq2 = make_fourcc("KSQ2");  // 4:2:2
constexpr uint32_t kestrel_fourcc_ksq4 = make_fourcc("KSQ4");  // 4:4:4
constexpr uint32_t kestrel_fourcc_ksq7 = make_fourcc("KSQ7");  // 4:2:2 + alpha
constexpr uint32_t kestrel_fourcc_ksq9 = make_fourcc("KSQ9");  // 4:4:4 + alpha

// True for the type digits the format defines: 0, 2, 4, 7 and 9.
constexpr bool kestrel_type_valid(int type) {
  return type == 0 || type == 2 || type == 4 || type == 7 || type == 9;
}
constexpr bool kestrel_type_has_alpha(int type) { return type == 7 || type == 9; }
// Chroma blocks per component in one macroblock: 1 (4:2:0), 2 (4:2:2) or 4 (4:4:4).
constexpr int kestrel_chroma_blocks(int type) {
  return type == 0 ? 1 : (type == 4 || type == 9) ? 4 : 2;
}
// Blocks in one macroblock in coded order: 4 luma, both chroma components, 4 alpha when present.
constexpr int kestrel_blocks_per_macroblock(int type) {
  return 4 + 2 * kestrel_chroma_blocks(type) + (kestrel_type_has_alpha(type) ? 4 : 0);
}

// The type digit of an upper-case Kestrel FourCC ("KSQ0", "KSQ2", "KSQ4", "KSQ7", "KSQ9"), or -1.
constexpr int kestrel_type_from_fourcc(uint32_t fourcc) {
  switch (fourcc) {
    case kestrel_fourcc_ksq0: return 0;
    case kestrel_fourcc_ksq2: return 2;
    case kestrel_fourcc_ksq4: return 4;
    case kestrel_fourcc_ksq7: return 7;
    case kestrel_fourcc_ksq9: return 9;
    default: return -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Geometry

constexpr int kestrel_macroblock_size = 16;
constexpr int kestrel_block_size = 8;
constexpr int kestrel_block_coefficients = 64;
// The regular form spreads the macroblock rows of a pass over this many slices, row r in
// slice r mod 4; the decoder and the encoders run one slice per worker.
constexpr int kestrel_regular_slices = 4;

// ---------------------------------------------------------------------------------------------
// Headers and trailer

// Byte 0 of every frame is the quality code. At most 100: regular form; above 100: extended form.
constexpr uint8_t kestrel_regular_max_quality_code = 100;
constexpr bool kestrel_is_extended_form(uint8_t quality_code) {
  return quality_code > kestrel_regular_max_quality_code;
}
// The quality a code stands for: 0..49 -> code + 50, 50..100 -> code, above 100 -> code - 100.
constexpr int kestrel_quality_from_code(uint8_t code) {
  return code < 50 ? code + 50 : code > 100 ? code - 100 : code;
}

// Regular form: quality code (1 byte), then the 24-bit pass field.
constexpr size_t kestrel_regular_header_size = 4;
// Pass field of a frame coded in one pass. Any other value in an interleaved frame is the byte
// offset of the first slice of field 1.
constexpr uint32_t kestrel_single_pass_field = 4;
// The lowest quality rate control steps down to when a frame overruns its byte budget.
constexpr int32_t kestrel_lowest_quality = 52;
// Slice and row-chunk lengths: 24-bit, counting their own 3 bytes.
constexpr int kestrel_length_field_bits = 24;
constexpr size_t kestrel_length_field_size = 3;

// Regular-form trailer, written byte-aligned after the last slice by the slice encoder.
constexpr size_t kestrel_trailer_size = 9;
constexpr size_t kestrel_trailer_width_offset = 0;        // 16-bit
constexpr size_t kestrel_trailer_pass_height_offset = 2;  // 16-bit
constexpr size_t kestrel_trailer_flags_offset = 4;        // 8-bit
constexpr size_t kestrel_trailer_tag_offset = 5;          // 32-bit
// The tag "KSQF" read most significant character first: the frame ends with 'F', 'Q', 'S', 'K'.
constexpr uint32_t kestrel_trailer_tag = 0x4B535146u;
constexpr uint8_t kestrel_trailer_short_dc = 0x03;        // flags bits 0-1: 3 when on
constexpr uint8_t kestrel_trailer_high_bit_depth = 0x04;  // flags bit 2
// A reader looks for the trailer only in frames of at least this many bytes.
constexpr size_t kestrel_trailer_min_frame_size = 16;

// Extended-form header: 64 bits, fields least significant bit first.
constexpr size_t kestrel_extended_header_size = 8;
constexpr int kestrel_extended_quality_shift = 0, kestrel_extended_quality_bits = 8;
constexpr int kestrel_extended_width_shift = 8, kestrel_extended_width_bits = 16;
constexpr int kestrel_extended_height_shift = 24, kestrel_extended_height_bits = 16;
constexpr int kestrel_extended_legacy_shift = 40, kestrel_extended_legacy_bits = 4;
constexpr int kestrel_extended_type_shift = 44, kestrel_extended_type_bits = 4;
constexpr int kestrel_extended_short_dc_shift = 48, kestrel_extended_short_dc_bits = 2;
constexpr int kestrel_extended_high_bit_depth_shift = 50;
// Short-DC value a writer stores (readers take any non-zero value as on).
constexpr uint32_t kestrel_extended_short_dc_on = 3;
// Byte 6 of the extended header holds the short-DC bits (0-1) and the high-bit-depth flag (2).
constexpr size_t kestrel_extended_flags_byte = 6;

// ---------------------------------------------------------------------------------------------
// Quantisation

// The default intra quantiser matrix in raster order (row x 8 + column).
inline constexpr std::array<uint8_t, 64> kestrel_default_intra_matrix = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,
};

// The decoder's dequantisation weights for one quality: weights[0] = 16 (the DC enters the
// inverse transform unweighted, 16 x DC >> 4 = DC), weights[i] = matrix[i] x (100 - quality),
// kept as 16-bit values.
void kestrel_build_weights(int quality, uint16_t weights[64]);

// DC reset values of the predictors: full precision and short DC (DC quantised by 8).
constexpr int16_t kestrel_dc_reset = 1024;
constexpr int16_t kestrel_dc_reset_short = 128;
constexpr int kestrel_short_dc_scale = 8;
// Reconstructed samples are 11-bit: 0..2047, 1024 mid-level.
constexpr int kestrel_sample_max = 2047;

// ---------------------------------------------------------------------------------------------
// Zigzag scan

// kestrel_zigzag_scan[p] is the raster index of zigzag position p.
inline constexpr std::array<uint8_t, 64> kestrel_zigzag_scan = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,   //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,  //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,  //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
// kestrel_zigzag_position[i] is the zigzag position of raster index i (the inverse scan).
inline constexpr std::array<uint8_t, 64> kestrel_zigzag_position = [] {
  std::array<uint8_t, 64> position{};
  for (int p = 0; p < 64; ++p) position[kestrel_zigzag_scan[p]] = static_cast<uint8_t>(p);
  return position;
}();

// ---------------------------------------------------------------------------------------------
// Variable-length codes

struct kestrel_vlc {
  uint32_t bits;   // the code, first bit in bit 0
  uint8_t length;  // in bits
};

// Reverses the low n bits of v: converts between the printed (first bit most significant) and the
// packed (first bit least significant) form of a code.
constexpr uint32_t kestrel_reverse_bits(uint32_t v, int n) {
  uint32_t r = 0;
  for (int i = 0; i < n; ++i) r |= ((v >> i) & 1u) << (n - 1 - i);
  return r;
}

// Parses a code written as a string of '0' and '1' in stream order (blanks ignored).
constexpr kestrel_vlc kestrel_vlc_from_text(const char* text) {
  kestrel_vlc code{0, 0};
  for (const char* c = text; *c; ++c) {
    if (*c == '0' || *c == '1') {
      code.bits |= static_cast<uint32_t>(*c - '0') << code.length;
      ++code.length;
    }
  }
  return code;
}

// DC size codes, sizes 0 to 11: luma (also used for alpha) and chroma.
constexpr int kestrel_dc_max_size = 11;
inline constexpr std::array<kestrel_vlc, 12> kestrel_dc_size_luma = {
    kestrel_vlc_from_text("100"),       kestrel_vlc_from_text("00"),
    kestrel_vlc_from_text("01"),        kestrel_vlc_from_text("101"),
    kestrel_vlc_from_text("110"),       kestrel_vlc_from_text("1110"),
    kestrel_vlc_from_text("11110"),     kestrel_vlc_from_text("111110"),
    kestrel_vlc_from_text("1111110"),   kestrel_vlc_from_text("11111110"),
    kestrel_vlc_from_text("111111110"), kestrel_vlc_from_text("111111111"),
};
inline constexpr std::array<kestrel_vlc, 12> kestrel_dc_size_chroma = {
    kestrel_vlc_from_text("00"),         kestrel_vlc_from_text("01"),
    kestrel_vlc_from_text("10"),         kestrel_vlc_from_text("110"),
    kestrel_vlc_from_text("1110"),       kestrel_vlc_from_text("11110"),
    kestrel_vlc_from_text("111110"),     kestrel_vlc_from_text("1111110"),
    kestrel_vlc_from_text("11111110"),   kestrel_vlc_from_text("111111110"),
    kestrel_vlc_from_text("1111111110"), kestrel_vlc_from_text("1111111111"),
};

// The size of a DC differential: the number of significant bits of |d| (0 for 0).
constexpr int kestrel_dc_size(int d) {
  unsigned m = static_cast<unsigned>(d < 0 ? -d : d);
  int s = 0;
  while (m) {
    ++s;
    m >>= 1;
  }
  return s;
}
// The size bits that follow the size code: d itself when positive, d + 2^size - 1 when negative.
constexpr uint32_t kestrel_dc_magnitude_bits(int d, int size) {
  return d < 0 ? static_cast<uint32_t>(d + (1 << size) - 1) : static_cast<uint32_t>(d);
}
// The differential a reader gets back from size bits v: 0 for size 0; v - (2^size - 1) when the
// top bit of v is clear; v otherwise.
// Without a branch: the top bit is as often set as clear (v is 0 when size is 0).
constexpr int kestrel_dc_differential(uint32_t v, int size) {
  const uint32_t top_clear = ((v << 1) >> size) ^ 1u;
  return static_cast<int>(v) - static_cast<int>(((1u << size) - 1u) & (0u - top_clear));
}

// One entry of the AC run/level code table. The code is followed by a sign bit (0 positive,
// 1 negative) that the table does not include.
struct kestrel_ac_code {
  uint8_t run;
  uint8_t level;  // magnitude, 1..40
  const char* text;
  kestrel_vlc code;
};
constexpr size_t kestrel_ac_code_count = 121;
constexpr kestrel_ac_code kestrel_ac_entry(uint8_t run, uint8_t level, const char* text) {
  return {run, level, text, kestrel_vlc_from_text(text)};
}
inline constexpr std::array<kestrel_ac_code, kestrel_ac_code_count> kestrel_ac_codes = {
    kestrel_ac_entry(0, 1, "10"),
    kestrel_ac_entry(0, 2, "110"),
    kestrel_ac_entry(0, 3, "0111"),
    kestrel_ac_entry(0, 4, "1110 0"),
    kestrel_ac_entry(0, 5, "1110 1"),
    kestrel_ac_entry(0, 6, "0001 01"),
    kestrel_ac_entry(0, 7, "0001 00"),
    kestrel_ac_entry(0, 8, "1111 011"),
    kestrel_ac_entry(0, 9, "1111 100"),
    kestrel_ac_entry(0, 10, "0010 0011"),
    kestrel_ac_entry(0, 11, "0010 0010"),
    kestrel_ac_entry(0, 12, "1111 1010"),
    kestrel_ac_entry(0, 13, "1111 1011"),
    kestrel_ac_entry(0, 14, "1111 1110"),
    kestrel_ac_entry(0, 15, "1111 1111"),
    kestrel_ac_entry(0, 16, "0000 0000 0111 11"),
    kestrel_ac_entry(0, 17, "0000 0000 0111 10"),
    kestrel_ac_entry(0, 18, "0000 0000 0111 01"),
    kestrel_ac_entry(0, 19, "0000 0000 0111 00"),
    kestrel_ac_entry(0, 20, "0000 0000 0110 11"),
    kestrel_ac_entry(0, 21, "0000 0000 0110 10"),
    kestrel_ac_entry(0, 22, "0000 0000 0110 01"),
    kestrel_ac_entry(0, 23, "0000 0000 0110 00"),
    kestrel_ac_entry(0, 24, "0000 0000 0101 11"),
    kestrel_ac_entry(0, 25, "0000 0000 0101 10"),
    kestrel_ac_entry(0, 26, "0000 0000 0101 01"),
    kestrel_ac_entry(0, 27, "0000 0000 0101 00"),
    kestrel_ac_entry(0, 28, "0000 0000 0100 11"),
    kestrel_ac_entry(0, 29, "0000 0000 0100 10"),
    kestrel_ac_entry(0, 30, "0000 0000 0100 01"),
    kestrel_ac_entry(0, 31, "0000 0000 0100 00"),
    kestrel_ac_entry(0, 32, "0000 0000 0011 000"),
    kestrel_ac_entry(0, 33, "0000 0000 0010 111"),
    kestrel_ac_entry(0, 34, "0000 0000 0010 110"),
    kestrel_ac_entry(0, 35, "0000 0000 0010 101"),
    kestrel_ac_entry(0, 36, "0000 0000 0010 100"),
    kestrel_ac_entry(0, 37, "0000 0000 0010 011"),
    kestrel_ac_entry(0, 38, "0000 0000 0010 010"),
    kestrel_ac_entry(0, 39, "0000 0000 0010 001"),
    kestrel_ac_entry(0, 40, "0000 0000 0010 000"),
    kestrel_ac_entry(1, 1, "010"),
    kestrel_ac_entry(1, 2, "0011 0"),
    kestrel_ac_entry(1, 3, "1111 001"),
    kestrel_ac_entry(1, 4, "0010 0111"),
    kestrel_ac_entry(1, 5, "0010 0000"),
    kestrel_ac_entry(1, 6, "0000 0000 1011 0"),
    kestrel_ac_entry(1, 7, "0000 0000 1010 1"),
    kestrel_ac_entry(1, 8, "0000 0000 0011 111"),
    kestrel_ac_entry(1, 9, "0000 0000 0011 110"),
    kestrel_ac_entry(1, 10, "0000 0000 0011 101"),
    kestrel_ac_entry(1, 11, "0000 0000 0011 100"),
    kestrel_ac_entry(1, 12, "0000 0000 0011 011"),
    kestrel_ac_entry(1, 13, "0000 0000 0011 010"),
    kestrel_ac_entry(1, 14, "0000 0000 0011 001"),
    kestrel_ac_entry(1, 15, "0000 0000 0001 0011"),
    kestrel_ac_entry(1, 16, "0000 0000 0001 0010"),
    kestrel_ac_entry(1, 17, "0000 0000 0001 0001"),
    kestrel_ac_entry(1, 18, "0000 0000 0001 0000"),
    kestrel_ac_entry(1, 19, "0000 0000 1100 0"),
    kestrel_ac_entry(1, 20, "0000 0000 1011 1"),
    kestrel_ac_entry(2, 1, "0010 1"),
    kestrel_ac_entry(2, 2, "0000 111"),
    kestrel_ac_entry(2, 3, "1111 1100"),
    kestrel_ac_entry(2, 4, "0000 0011 00"),
    kestrel_ac_entry(2, 5, "0000 0000 1010 0"),
    kestrel_ac_entry(2, 6, "0000 0001 1000"),
    kestrel_ac_entry(2, 7, "0000 0001 0100"),
    kestrel_ac_entry(2, 8, "0000 0001 0011"),
    kestrel_ac_entry(2, 9, "0000 0001 0000"),
    kestrel_ac_entry(2, 10, "0000 0000 1101 0"),
    kestrel_ac_entry(2, 11, "0000 0000 1100 1"),
    kestrel_ac_entry(3, 1, "0011 1"),
    kestrel_ac_entry(3, 2, "0010 0110"),
    kestrel_ac_entry(3, 3, "0000 0001 1100"),
    kestrel_ac_entry(3, 4, "0000 0000 1001 1"),
    kestrel_ac_entry(3, 5, "0000 0001 1011"),
    kestrel_ac_entry(4, 1, "0001 10"),
    kestrel_ac_entry(4, 2, "1111 1101"),
    kestrel_ac_entry(4, 3, "0000 0001 0010"),
    kestrel_ac_entry(4, 4, "0000 0001 1101"),
    kestrel_ac_entry(5, 1, "0001 11"),
    kestrel_ac_entry(5, 2, "0000 0010 0"),
    kestrel_ac_entry(5, 3, "0000 0000 1001 0"),
    kestrel_ac_entry(6, 1, "0000 110"),
    kestrel_ac_entry(6, 2, "0000 0001 1110"),
    kestrel_ac_entry(6, 3, "0000 0000 0001 0100"),
    kestrel_ac_entry(7, 1, "0000 100"),
    kestrel_ac_entry(7, 2, "0000 0001 0101"),
    kestrel_ac_entry(8, 1, "0000 101"),
    kestrel_ac_entry(8, 2, "0000 0001 0001"),
    kestrel_ac_entry(9, 1, "1111 000"),
    kestrel_ac_entry(9, 2, "0000 0000 1000 1"),
    kestrel_ac_entry(10, 1, "1111 010"),
    kestrel_ac_entry(10, 2, "0000 0000 1000 0"),
    kestrel_ac_entry(11, 1, "0010 0001"),
    kestrel_ac_entry(11, 2, "0000 0000 0001 1010"),
    kestrel_ac_entry(12, 1, "0010 0101"),
    kestrel_ac_entry(12, 2, "0000 0000 0001 1001"),
    kestrel_ac_entry(13, 1, "0010 0100"),
    kestrel_ac_entry(13, 2, "0000 0000 0001 1000"),
    kestrel_ac_entry(14, 1, "0000 0010 1"),
    kestrel_ac_entry(14, 2, "0000 0000 0001 0111"),
    kestrel_ac_entry(15, 1, "0000 0011 1"),
    kestrel_ac_entry(15, 2, "0000 0000 0001 0110"),
    kestrel_ac_entry(16, 1, "0000 0011 01"),
    kestrel_ac_entry(16, 2, "0000 0000 0001 0101"),
    kestrel_ac_entry(17, 1, "0000 0001 1111"),
    kestrel_ac_entry(18, 1, "0000 0001 1010"),
    kestrel_ac_entry(19, 1, "0000 0001 1001"),
    kestrel_ac_entry(20, 1, "0000 0001 0111"),
    kestrel_ac_entry(21, 1, "0000 0001 0110"),
    kestrel_ac_entry(22, 1, "0000 0000 1111 1"),
    kestrel_ac_entry(23, 1, "0000 0000 1111 0"),
    kestrel_ac_entry(24, 1, "0000 0000 1110 1"),
    kestrel_ac_entry(25, 1, "0000 0000 1110 0"),
    kestrel_ac_entry(26, 1, "0000 0000 1101 1"),
    kestrel_ac_entry(27, 1, "0000 0000 0001 1111"),
    kestrel_ac_entry(28, 1, "0000 0000 0001 1110"),
    kestrel_ac_entry(29, 1, "0000 0000 0001 1101"),
    kestrel_ac_entry(30, 1, "0000 0000 0001 1100"),
    kestrel_ac_entry(31, 1, "0000 0000 0001 1011"),
};

// The largest level magnitude with a table code for each run 0..31 (0 for runs above 31);
// every other (run, level) pair is coded with the escape.
constexpr int kestrel_ac_max_table_run = 31;
inline constexpr std::array<uint8_t, 64> kestrel_ac_max_level = [] {
  std::array<uint8_t, 64> max{};
  for (const auto& entry : kestrel_ac_codes) {
    if (entry.level > max[entry.run]) max[entry.run] = entry.level;
  }
  return max;
}();

// End of block: 0110. Escape: 000001, then the run as 6 bits and level + 2048 as 12 bits.
constexpr kestrel_vlc kestrel_ac_end_of_block = kestrel_vlc_from_text("0110");
constexpr kestrel_vlc kestrel_ac_escape = kestrel_vlc_from_text("000001");
constexpr int kestrel_escape_run_bits = 6;
constexpr int kestrel_escape_level_bits = 12;
constexpr int kestrel_escape_level_offset = 2048;
constexpr int kestrel_escape_length = 6 + kestrel_escape_run_bits + kestrel_escape_level_bits;
// A code position that starts with this many zero bits holds no valid code.
constexpr int kestrel_ac_invalid_zero_bits = 12;
// The longest table code including its sign bit.
constexpr int kestrel_ac_max_code_length = 17;
// The last zigzag position a coefficient can take.
constexpr int kestrel_last_position = 63;

// Skip runs (extended form): z zero bits (0..4), a one bit, then z bits v: run 2^z - 1 + v
// (0..30). Five zero bits alone skip 31 macroblocks and another skip-run code follows.
constexpr int kestrel_skip_run_max_code = 30;
constexpr int kestrel_skip_run_continue = 31;
constexpr int kestrel_skip_run_continue_bits = 5;
// The code of a run of 0..30 skipped macroblocks.
constexpr kestrel_vlc kestrel_skip_run_code(int n) {
  int z = 0;
  while ((2 << z) - 1 <= n) ++z;  // z = floor(log2(n + 1))
  const uint32_t v = static_cast<uint32_t>(n + 1 - (1 << z));
  return {(1u << z) | (v << (z + 1)), static_cast<uint8_t>(2 * z + 1)};
}

// Block-mode codes of a macroblock whose mode bit is 0 (extended form).
constexpr kestrel_vlc kestrel_block_mode_plain = kestrel_vlc_from_text("0");
constexpr kestrel_vlc kestrel_block_mode_flat = kestrel_vlc_from_text("10");
constexpr kestrel_vlc kestrel_block_mode_dc_only = kestrel_vlc_from_text("11");

}  // namespace Processing::ZAV::Codecs
