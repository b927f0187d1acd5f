#include "codec/kestrel/kestrel_slice.h"

#include "codec/kestrel/kestrel_fdct.h"
#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs {

namespace {

constexpr uint32_t max_length_field = (1u << kestrel_length_field_bits) - 1;

// Regular-form rows step over the other three slices; extended-form bands are consecutive.
int32_t row_step(const kestrel_slice_t& s) {
  return s.skip_block ? kestrel_macroblock_size : kestrel_regular_slices * kestrel_macroblock_size;
}

void code_macroblock(kestrel_slice_t& s, const kestrel_picture_t& picture, kestrel_fetch_fn fetch,
                     kestrel_bit_writer_t& writer) {
  fetch(s.coder.blocks, picture, s.x, s.y);
  if (s.chroma_420) s.chroma_420(s.coder.blocks);
  s.coder.transform(s.coder, s.type);
  s.coder.code(s.coder, *s.tables, s.type, writer);
}

// A full macroblock of packed 4:2:2 with the fused fetch and transform, or the fetch and the
// transform where the kernels running now (not those at set-up) have no fused one.
void code_packed422(kestrel_slice_t& s, const kestrel_picture_t& picture,
                    kestrel_bit_writer_t& writer) {
  const uint8_t* src = static_cast<const uint8_t*>(picture.plane[0]) +
                       static_cast<ptrdiff_t>(s.y) * picture.stride[0] + 2 * s.x;
  if (!kestrel_mb_transform_packed422(s.coder, src, picture.stride[0], s.packed422 == 1)) {
    code_macroblock(s, picture, s.fetch, writer);
    return;
  }
  s.coder.code(s.coder, *s.tables, s.type, writer);
}

// Closes a length field opened at `start` (a byte offset) once the writer is aligned.
void close_length(kestrel_bit_writer_t& writer, uint32_t start) {
  writer.align();
  const uint32_t length = writer.byte_count() - start;
  if (length > max_length_field) {
    writer.or_24(start, max_length_field);
    // Mark the output unusable: the length cannot be represented.
    writer.set_overflow();
    return;
  }
  writer.or_24(start, length);
}

}  // namespace

bool kestrel_slice_setup(kestrel_slice_t& s, const kestrel_quantiser_t* quant,
                         const kestrel_vlc_tables_t* tables, int32_t first_line, int32_t width,
                         int32_t end_line, int32_t layout, int32_t type, bool skip_block,
                         bool short_dc, int32_t flags, int32_t index) {
  s.index = index;
  s.x_start = 0;
  s.x_end = width;
  s.y_start = first_line;
  s.y_end = end_line;
  s.x = 0;
  s.y = first_line;
  s.skip_block = skip_block;
  s.ragged_right = width % kestrel_macroblock_size != 0;
  s.fetch = kestrel_select_fetch(layout, type, flags);
  s.fetch_rows = kestrel_select_fetch_rows(layout, type, flags);
  s.fetch_width = kestrel_select_fetch_width(layout, type, flags);
  s.chroma_420 = kestrel_select_chroma_420(layout, type, flags);
  s.packed422 = 0;
  if (s.fetch && !s.chroma_420 && kestrel_mb_packed422_type(type) && kestrel_fdct_has_packed422())
    s.packed422 = s.fetch == kestrel_fetch_uyvy ? 1 : s.fetch == kestrel_fetch_yuy2 ? 2 : 0;
  s.tables = tables;
  s.type = type;
  kestrel_mb_coder_init(s.coder, quant, skip_block, short_dc, flags);
  return s.fetch && s.fetch_rows && s.fetch_width;
}

void kestrel_slice_begin(kestrel_slice_t& s, bool short_dc_active) {
  s.x = s.x_start;
  s.y = s.y_start;
  s.coder.skip_count = 0;
  kestrel_mb_coder_set_dc_mode(s.coder, short_dc_active);
}

uint32_t kestrel_slice_encode(kestrel_slice_t& s, const kestrel_picture_t& picture,
                              kestrel_bit_writer_t& writer) {
  const int32_t width = s.x_end, height = picture.height;
  const int32_t step = row_step(s);
  uint32_t field = 0;  // byte offset of the open length field
  writer.put(0, kestrel_length_field_bits);

  for (s.y = s.y_start; s.y < s.y_end; s.y += step) {
    if (s.skip_block && s.y != s.y_start) {
      field = writer.byte_count();
      writer.put(0, kestrel_length_field_bits);
    }
    const bool full_height = height - s.y >= kestrel_macroblock_size;
    for (s.x = s.x_start; s.x < width; s.x += kestrel_macroblock_size) {
      if (width - s.x >= kestrel_macroblock_size && full_height && s.packed422)
        code_packed422(s, picture, writer);
      else if (width - s.x >= kestrel_macroblock_size)
        code_macroblock(s, picture, full_height ? s.fetch : s.fetch_rows, writer);
      else if (s.skip_block)
        code_macroblock(s, picture, s.fetch_width, writer);
    }
    if (s.skip_block) {
      if (s.coder.skip_count != 0) kestrel_flush_skip_run(s.coder, writer);
      close_length(writer, field);
    }
    kestrel_mb_coder_reset_dc(s.coder);
  }

  if (!s.skip_block) {
    // The right-edge column closes slice 3: one macroblock per row of the pass, top down.
    if (s.ragged_right && s.index == kestrel_regular_slices - 1) {
      s.x = width - width % kestrel_macroblock_size;
      for (s.y = 0; s.y < height; s.y += kestrel_macroblock_size) {
        kestrel_mb_coder_reset_dc(s.coder);
        code_macroblock(s, picture, s.fetch_width, writer);
      }
      kestrel_mb_coder_reset_dc(s.coder);
    }
    close_length(writer, 0);
  }
  return writer.byte_count();
}

uint64_t kestrel_slice_max_bytes(const kestrel_slice_t& s) {
  const int64_t width = s.x_end;
  const int64_t step = row_step(s);
  const int64_t rows = s.y_end > s.y_start ? (s.y_end - s.y_start + step - 1) / step : 0;
  const int64_t columns = (width + kestrel_macroblock_size - 1) / kestrel_macroblock_size;
  int64_t macroblocks = rows * columns;
  // Slice 3 of the regular form also codes the edge column of every row of the pass.
  if (!s.skip_block && s.ragged_right && s.index == kestrel_regular_slices - 1)
    macroblocks += (s.y_end + kestrel_macroblock_size - 1) / kestrel_macroblock_size;
  // Per row a length field, a trailing skip run and alignment; the slice's own length field.
  const uint64_t bits = static_cast<uint64_t>(macroblocks) * kestrel_mb_max_bits(s.type) +
                        static_cast<uint64_t>(rows) * (kestrel_length_field_bits + 64) + 64;
  return bits / 8 + 8;
}

}  // namespace Processing::ZAV::Codecs
