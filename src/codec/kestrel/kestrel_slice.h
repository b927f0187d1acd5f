// One slice of a Kestrel pass: a set of macroblock rows that one worker codes into its own
// output, with its own macroblock coder and the fetch members of the input layout.
//
// The regular form interleaves: slice k codes macroblock rows k, k + 4, ... behind one 24-bit
// length, and slice 3 ends with the right-edge column when the width is not a multiple of 16. The
// extended form gives each slice a band of consecutive rows, each row a chunk with its own 24-bit
// length and the skip syntax.
#pragma once

#include <algorithm>
#include <cstdint>

#include "codec/kestrel/kestrel_bit_writer.h"
#include "codec/kestrel/kestrel_fetch.h"
#include "codec/kestrel/kestrel_mb_coder.h"
#include "codec/kestrel/kestrel_picture.h"
#include "codec/kestrel/kestrel_vlc_tables.h"

namespace Processing::ZAV::Codecs {

struct kestrel_slice_t {
  int32_t index;
  int32_t x_end;    // the width
  int32_t y_end;    // last line + 1
  int32_t x_start;  // 0
  int32_t y_start;  // first line
  int32_t x, y;
  bool skip_block;
  bool ragged_right;  // width % 16 != 0
  kestrel_mb_coder_t coder;
  kestrel_fetch_fn fetch;
  kestrel_fetch_fn fetch_rows;
  kestrel_fetch_fn fetch_width;
  kestrel_chroma_fn chroma_420;  // 4:2:0 only
  // Full macroblocks of packed 8-bit 4:2:2 go straight from the picture into the transform:
  // 0 no, 1 luma in the high byte (UYVY), 2 in the low byte (YUY2).
  int8_t packed422;
  const kestrel_vlc_tables_t* tables;
  int32_t type;
};

// Stores the geometry and picks the members for (layout, type, flags). False when the
// combination has no fetch member.
bool kestrel_slice_setup(kestrel_slice_t& slice, const kestrel_quantiser_t* quant,
                         const kestrel_vlc_tables_t* tables, int32_t first_line, int32_t width,
                         int32_t end_line, int32_t layout, int32_t type, bool skip_block,
                         bool short_dc, int32_t flags, int32_t index);

// Rewinds the slice and resets its DC predictors for a pass with the given short-DC state.
void kestrel_slice_begin(kestrel_slice_t& slice, bool short_dc_active);

// Codes the slice with the writer (which starts at the slice's first byte) and returns its size
// in bytes. A length that does not fit its 24-bit field marks the writer as overflowed.
uint32_t kestrel_slice_encode(kestrel_slice_t& slice, const kestrel_picture_t& picture,
                              kestrel_bit_writer_t& writer);

// The largest number of bytes the slice can produce, plus the writer's slack.
uint64_t kestrel_slice_max_bytes(const kestrel_slice_t& slice);

// Splits `rows` macroblock rows into `parts` bands of consecutive rows of about equal cost, where
// cost(row) is the work that row takes: band j is rows first[j] .. first[j + 1] - 1, first[parts]
// is rows. Every band has at most max_rows rows (parts x max_rows must cover rows) and, when there
// are at least as many rows as bands, at least one.
template <class Cost>
void kestrel_balance_rows(int rows, int parts, int max_rows, int* first, Cost&& cost) {
  uint64_t total = 0;
  for (int r = 0; r < rows; ++r) total += cost(r);
  const int least = rows >= parts ? 1 : 0;
  uint64_t done = 0;
  int row = 0;
  for (int j = 0; j < parts; ++j) {
    first[j] = row;
    const int later = parts - 1 - j;  // bands after this one
    const int min_end = std::max(row + least, rows - later * max_rows);
    const int max_end = std::min(row + max_rows, rows - later * least);
    const uint64_t goal = total * static_cast<uint64_t>(j + 1) / static_cast<uint64_t>(parts);
    while (row < max_end) {
      const uint64_t c = cost(row);
      // The row joins this band while the band's share reaches past the row's middle.
      if (later > 0 && row >= min_end && done + c / 2 >= goal) break;
      done += c;
      ++row;
    }
  }
  first[parts] = rows;
}

}  // namespace Processing::ZAV::Codecs
