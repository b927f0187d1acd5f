#include "codec/kestrel/kestrel_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "codec/kestrel/kestrel_ac_decoder-inl.h"
#include "codec/kestrel/kestrel_bit_reader.h"
#include "codec/kestrel/kestrel_decoder_workers.h"
#include "codec/kestrel/kestrel_idct.h"
#include "codec/kestrel/kestrel_slice.h"
#include "codec/kestrel/kestrel_tables.h"
#include "codec/kestrel/kestrel_writers.h"

namespace Processing::ZAV::Codecs {

namespace {

// Component of a block: its DC predictor and DC size table.
enum component : int { comp_luma = 0, comp_cb = 1, comp_cr = 2, comp_alpha = 3 };

// Block slots of the work area. Luma: 0 top-left, 1 bottom-left, 2 top-right, 3 bottom-right (the
// left column, then the right). Cb: 4 and 5 the left column (top, bottom; 4 alone in 4:2:0), 8 and
// 9 the right column of 4:4:4; Cr likewise 6, 7, 10, 11. Alpha as luma in 12..15.
constexpr int luma_slots[4] = {0, 2, 1, 3};  // coded order Y0, Y1, Y2, Y3
constexpr int alpha_slots[4] = {12, 14, 13, 15};
// Chroma in coded order: (Cb, Cr) pairs.
constexpr int chroma_slots[8] = {4, 6, 5, 7, 8, 10, 9, 11};

// DC decoding: indexed by the next 10 bits, the size code and its size bits together (bits
// 0-5: one shift takes both off the window, so that the next block's bits do not wait for the
// size), the code's length (bits 6-9) and the size (bits 10-13), for the size bits' value.
constexpr int dc_lookup_bits = 10;
constexpr int dc_code_shift = 6;
constexpr int dc_size_shift = 10;
static_assert([] {
  for (const auto* codes : {&kestrel_dc_size_luma, &kestrel_dc_size_chroma}) {
    for (const auto& c : *codes) {
      if (c.length > dc_lookup_bits) return false;
    }
  }
  return true;
}(), "every DC size code fits the lookup");
static_assert(dc_lookup_bits + kestrel_dc_max_size < 1 << dc_code_shift);

struct dc_size_tables {
  std::array<uint16_t, 1 << dc_lookup_bits> luma{}, chroma{};
};

dc_size_tables build_dc_tables() {
  dc_size_tables t;
  auto fill = [](std::array<uint16_t, 1 << dc_lookup_bits>& table,
                 const std::array<kestrel_vlc, 12>& codes) {
    for (uint32_t v = 0; v < table.size(); ++v) {
      for (int size = 0; size <= kestrel_dc_max_size; ++size) {
        const kestrel_vlc c = codes[size];
        if ((v & ((1u << c.length) - 1u)) == c.bits) {
          table[v] = static_cast<uint16_t>((c.length + size) | c.length << dc_code_shift |
                                           size << dc_size_shift);
          break;
        }
      }
    }
  };
  fill(t.luma, kestrel_dc_size_luma);
  fill(t.chroma, kestrel_dc_size_chroma);
  return t;
}

const dc_size_tables dc_tables = build_dc_tables();

// Clears one 128-byte block with plain vector stores; left to memset, the compiler may pick a
// string instruction whose start-up costs more than the stores themselves.
inline void clear_block(int16_t* block) {
  using lanes = int16_t __attribute__((vector_size(16), aligned(16), may_alias));
  auto* v = reinterpret_cast<lanes*>(block);
  for (int i = 0; i < 8; ++i) v[i] = lanes{};
}

int16_t wrap16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
unsigned clamp_fill(int v) { return v < 1 ? 0u : v > kestrel_sample_max ? 2047u : unsigned(v); }

}  // namespace

// Work area of one slice job, on the job's stack.
struct alignas(32) kestrel_slice_work_t {
  int16_t blocks[16][64];
  int16_t weights[64];
  uint8_t* plane[3];
  int32_t stride[3];
  uint8_t short_dc;
  int16_t predictor[4];
  int32_t type;
  int32_t depth;
  uint8_t skip_syntax;
  uint16_t lines;  // lines of the current row, 1..16
};

// Per-worker state: the job record the decode call fills in, and its outcome.
struct kestrel_row_decoder_t {
  const uint8_t* frame = nullptr;
  size_t frame_size = 0;
  size_t start = 0;      // regular form: the slice's offset; extended: the group's first chunk
  size_t length = 0;     // regular form: the slice's length
  int first_row = 0;     // extended form: the group of rows
  int row_count = 0;
  int slice_index = 0;
  uint8_t* plane[3] = {};
  int32_t stride[3] = {};
  kestrel_decoder_t* ctx = nullptr;
  bool damaged = false;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Slice and row decoding

class slice_decoder {
 public:
  slice_decoder(kestrel_decoder_t& ctx, const kestrel_row_decoder_t& job, bool skip_syntax)
      : job_(job) {
    std::memset(&w_, 0, sizeof w_);
    kestrel_idct_table(ctx.weights, w_.weights);  // in the order the AC decoder stores
    w_.type = ctx.type;
    w_.depth = ctx.depth;
    w_.skip_syntax = skip_syntax ? 1 : 0;
    w_.short_dc = skip_syntax && ctx.short_dc ? 3 : 0;
    const bool eight = ctx.depth == 0;
    idct_ = kestrel_idct_kernel(eight);
    if (eight && kestrel_chroma_blocks(ctx.type) == 2 && !kestrel_type_has_alpha(ctx.type)) {
      uyvy422_ = kestrel_idct8_uyvy422_kernel();
    }
    fill_ = eight ? kestrel_dc_fill8 : kestrel_dc_fill16;
    pixels_ = kestrel_pixel_writer(ctx.type, ctx.depth);
    if (!job.plane[2]) {
      alpha_ = nullptr;
    } else if (kestrel_type_has_alpha(ctx.type)) {
      alpha_ = kestrel_alpha_writer(ctx.depth);
    } else {
      alpha_ = kestrel_alpha_fill(ctx.depth);
    }
    for (int i = 0; i < 3; ++i) w_.stride[i] = job.stride[i];
    alpha_blocks_ = kestrel_type_has_alpha(ctx.type);
    chroma_pairs_ = kestrel_chroma_blocks(ctx.type);
    // 4:2:0 and 4:2:2 without alpha blocks: the UYVY writer moves a flat block's value as it is.
    flat_uyvy_ = eight && !alpha_blocks_ && chroma_pairs_ <= 2;
    // 8-bit output: a pixel is 2 bytes of UYVY and 1 of alpha; 16-bit: 2 bytes in every plane.
    pixel_bytes_[0] = 2;
    pixel_bytes_[1] = 2;
    pixel_bytes_[2] = eight ? 1 : 2;
  }

  // Bounds the reader to [start, start + length) of the frame, at a bit offset from start.
  void start_reader(size_t start, size_t length, uint64_t bit) {
    reader_.start(job_.frame + start, length, bit);
  }
  uint64_t bit_position() const { return reader_.bit_position(); }
  uint32_t read_bits(int n) {
    reader_.ensure();
    return reader_.read(n);
  }

  // Decodes one row of macroblocks: `pixels` wide, `lines` high, with its top-left pixel at
  // (x, 0) of the given plane rows. Returns false when the row is damaged.
  bool decode_row(uint8_t* const rows[3], int x, int pixels, int lines) {
    return escapes_in_run_ ? decode_row<true>(rows, x, pixels, lines)
                           : decode_row<false>(rows, x, pixels, lines);
  }

  // The AC decoder's form for the rows to come (see kestrel_decode_ac_inline); the first form
  // counts the escapes and the coded blocks it decodes.
  void take_escapes_in_run(bool in_run) { escapes_in_run_ = in_run; }
  unsigned escapes() const { return escapes_; }
  unsigned coded_blocks() const { return coded_blocks_; }

 private:
  template <bool escapes_in_run>
  bool decode_row(uint8_t* const rows[3], int x, int pixels, int lines) {
    uint8_t* planes[3];
    for (int i = 0; i < 3; ++i) {
      planes[i] = rows[i] ? rows[i] + static_cast<ptrdiff_t>(x) * pixel_bytes_[i] : nullptr;
    }
    w_.lines = static_cast<uint16_t>(lines);
    const int16_t reset = w_.short_dc ? kestrel_dc_reset_short : kestrel_dc_reset;
    for (auto& p : w_.predictor) p = reset;
    int remaining = pixels;
    bool intact = true;
    while (remaining > 0) {
      bool prefixes = false;
      if (w_.skip_syntax) {
        const int left = (remaining + 15) / 16;
        int run = read_skip_run(left);
        // A run past the row's end is clipped to it, which keeps the picture as good as it can
        // be, but the frame is damaged: the skipped macroblocks beyond the end have no place.
        if (run > left) {
          run = left;
          intact = false;
        }
        if (run > 0) {
          // Nothing is read during the run: the reader is past its data for all of it or none.
          if (reader_.overrun()) return false;
          if (flat_uyvy_) {
            write_flat_uyvy(planes[0], std::min(16 * run, remaining));
            while (run-- > 0) write(planes, remaining, false);
          } else {
            fill_skipped();
            while (run-- > 0) write(planes, remaining);
          }
          if (remaining <= 0) break;
        }
        reader_.ensure();
        prefixes = reader_.read(1) == 0;
      }
      if (!decode_macroblock<escapes_in_run>(prefixes) || reader_.overrun()) return false;
      if (!escapes_in_run) coded_blocks_ += count_;
      write_coded(planes, remaining);
    }
    return intact;
  }

  // A decoded macroblock: its transform, then its pixels; a whole one of 8-bit 4:2:2 in one step
  // where the processor has the kernel.
  void write_coded(uint8_t* planes[3], int& remaining) {
    const bool whole = uyvy422_ && remaining >= 16 && w_.lines == 16 &&
                       uyvy422_(w_.blocks, count_, coded_, masks_, w_.weights, planes[0],
                                w_.stride[0]);
    if (!whole) {
      if (uyvy422_) fill_marked();
      idct_(count_, coded_, masks_, w_.weights);
    }
    write(planes, remaining, !whole);
  }

  // Fills the flat blocks of a 4:2:2 macroblock whose first samples alone were set.
  void fill_marked() {
    unsigned coded = 0;
    for (unsigned b = 0; b < count_; ++b) coded |= 1u << ((coded_[b] - w_.blocks[0]) / 64);
    for (unsigned slot = 0; slot < 8; ++slot) {
      const unsigned value = reinterpret_cast<const uint8_t*>(w_.blocks[slot])[0];
      if (!((coded >> slot) & 1u)) kestrel_dc_fill8(w_.blocks[slot], value << 3);
    }
  }

  // A run of skipped macroblocks of 8-bit UYVY: every pixel pair of its lines is the same four
  // bytes, which the blocks and the writer would give one macroblock at a time.
  void write_flat_uyvy(uint8_t* plane, int pixels) const {
    const auto sample = [&](int component) { return clamp_fill(flat_value(component)) >> 3; };
    const uint32_t pair = sample(comp_cb) | sample(comp_luma) << 8 | sample(comp_cr) << 16 |
                          sample(comp_luma) << 24;
    uint8_t line[64];
    for (int i = 0; i < 64; i += 4) std::memcpy(line + i, &pair, 4);
    const size_t bytes = 4 * static_cast<size_t>((pixels + 1) / 2);
    for (int r = 0; r < w_.lines; ++r) {
      uint8_t* out = plane + static_cast<ptrdiff_t>(r) * w_.stride[0];
      size_t done = 0;
      for (; done + sizeof line <= bytes; done += sizeof line) std::memcpy(out + done, line, sizeof line);
      std::memcpy(out + done, line, bytes - done);
    }
  }

  void write(uint8_t* planes[3], int& remaining, bool pixels = true) {
    const int n = std::min(16, remaining);
    if (pixels) pixels_(w_.blocks, planes, w_.stride, w_.lines, n);
    if (alpha_) alpha_(w_.blocks, planes, w_.stride, w_.lines, n);
    for (int i = 0; i < 3; ++i) {
      if (planes[i]) planes[i] += 16 * pixel_bytes_[i];
    }
    remaining -= n;
  }

  // A run of skipped macroblocks; one longer than the `left` macroblocks of the row comes back as
  // left + 1. Continuation codes are always followed by a further code, also when they reach
  // the row's end exactly.
  int read_skip_run(int left) {
    int run = 0;
    for (;;) {
      reader_.ensure();
      const uint32_t bits = reader_.peek(kestrel_skip_run_continue_bits);
      if (bits == 0) {
        reader_.consume(kestrel_skip_run_continue_bits);
        run += kestrel_skip_run_continue;
        if (run > left) return left + 1;
        continue;
      }
      const int z = __builtin_ctz(bits);
      reader_.consume(z + 1);
      run += (1 << z) - 1 + static_cast<int>(reader_.read(z));
      return std::min(run, left + 1);
    }
  }

  int flat_value(int component) const {
    return w_.predictor[component] * (w_.short_dc ? kestrel_short_dc_scale : 1);
  }

  // Every block of a skipped macroblock is flat at its component's predictor.
  void fill_skipped() {
    for (int s : luma_slots) fill_(w_.blocks[s], clamp_fill(flat_value(comp_luma)));
    for (int i = 0; i < 2 * chroma_pairs_; ++i) {
      fill_(w_.blocks[chroma_slots[i]], clamp_fill(flat_value(i % 2 ? comp_cr : comp_cb)));
    }
    if (alpha_blocks_) {
      for (int s : alpha_slots) fill_(w_.blocks[s], clamp_fill(flat_value(comp_alpha)));
    }
  }

  // What decoding a macroblock's blocks moves, kept in registers while it runs: the reader's
  // window, valid bits and next byte (the AC decoder takes the first two by value and the next
  // byte through reader_), the DC predictors and the count of coded blocks. Copied field by
  // field: a copy of the whole reader would load what was stored in parts, which the processor
  // cannot forward.
  struct macroblock_state {
    uint64_t window;
    unsigned bits;
    size_t next;
    int predictor[4];
    unsigned count;
    int dc_scale;  // kestrel_short_dc_scale with short DC, else 1
  };

  template <bool escapes_in_run>
  bool decode_macroblock(bool prefixes) {
    macroblock_state m;
    m.window = reader_.window;
    m.bits = reader_.bits;
    m.next = reader_.next;
    for (int c = 0; c < 4; ++c) m.predictor[c] = w_.predictor[c];
    m.count = 0;
    m.dc_scale = w_.short_dc ? kestrel_short_dc_scale : 1;
    const bool ok = decode_blocks<escapes_in_run>(m, prefixes);
    reader_.window = m.window;
    reader_.bits = m.bits;
    reader_.next = m.next;
    for (int c = 0; c < 4; ++c) w_.predictor[c] = static_cast<int16_t>(m.predictor[c]);
    count_ = m.count;
    return ok;
  }

  template <bool escapes_in_run>
  [[gnu::always_inline]] bool decode_blocks(macroblock_state& m, bool prefixes) {
    for (int s : luma_slots) {
      if (!decode_block<comp_luma, escapes_in_run>(m, s, prefixes)) return false;
    }
    for (int i = 0; i < chroma_pairs_; ++i) {
      if (!decode_block<comp_cb, escapes_in_run>(m, chroma_slots[2 * i], prefixes) ||
          !decode_block<comp_cr, escapes_in_run>(m, chroma_slots[2 * i + 1], prefixes)) {
        return false;
      }
    }
    if (alpha_blocks_) {
      ensure(m, 1);
      const bool flat = w_.skip_syntax && (m.window & 1) != 0;
      if (w_.skip_syntax) consume(m, 1);
      if (flat) {
        const unsigned value = clamp_fill(m.predictor[comp_alpha] * m.dc_scale);
        for (int s : alpha_slots) fill(w_.blocks[s], value);
      } else {
        for (int s : alpha_slots) {
          if (!decode_block<comp_alpha, escapes_in_run>(m, s, prefixes)) return false;
        }
      }
    }
    return true;
  }

  // A flat block of a decoded macroblock. Its first sample alone, where that is all the one-step
  // kernel reads, is stored here rather than through a call, which would have the macroblock's
  // state in registers saved and restored around it.
  void fill(int16_t* block, unsigned value) const {
    if (uyvy422_) {
      kestrel_dc_mark8(block, value);
    } else {
      fill_(block, value);
    }
  }

  void ensure(macroblock_state& m, unsigned n) const {
    if (m.bits < n) reader_.refill(m.window, m.bits, m.next);
  }
  static void consume(macroblock_state& m, unsigned n) {
    m.window >>= n;
    m.bits -= n;
  }

  template <int comp, bool escapes_in_run>
  [[gnu::always_inline]] bool decode_block(macroblock_state& m, int slot, bool prefixes) {
    int16_t* block = w_.blocks[slot];
    // The block-mode bit, the longest DC code with its size bits, and what the AC decoder needs
    // (a DC-only block's second mode bit takes the place of the AC bits).
    ensure(m, 1 + 10 + kestrel_dc_max_size + kestrel_ac_entry_bits);
    int dc;
    if (prefixes) {
      if (m.window & 1) {
        const bool dc_only = (m.window & 2) != 0;  // 11: DC only; 10: flat at the predictor
        consume(m, 2);
        fill(block, clamp_fill(dc_only ? decode_dc<comp, 0>(m) : m.predictor[comp] * m.dc_scale));
        return true;
      }
      dc = decode_dc<comp, 1>(m);  // 0: coded
    } else {
      dc = decode_dc<comp, 0>(m);
      if ((m.window & 15) == kestrel_ac_end_of_block.bits) {
        consume(m, 4);
        fill(block, clamp_fill(dc));
        return true;
      }
    }
    clear_block(block);
    reader_.next = m.next;
    const kestrel_ac_result ac = kestrel_decode_ac_inline<escapes_in_run>(block, m.window, m.bits,
                                                                             reader_, escapes_);
    m.window = ac.window;
    m.bits = ac.bits;
    m.next = reader_.next;
    if (ac.damaged) return false;
    block[0] = static_cast<int16_t>(dc);
    coded_[m.count] = block;
    masks_[m.count] = ac.row_mask;
    ++m.count;
    return true;
  }

  // Reads the DC part that starts `lead` bits into the window (which holds the code and its size
  // bits) and returns the block's DC coefficient.
  template <int comp, int lead>
  static int decode_dc(macroblock_state& m) {
    static_assert(lead == 0 || lead == 1);
    const auto& table = (comp == comp_cb || comp == comp_cr) ? dc_tables.chroma : dc_tables.luma;
    constexpr uint64_t index_mask = (uint64_t{1} << dc_lookup_bits) - 1;
    unsigned e;
    if constexpr (lead == 1) {
      // The entries are two bytes: the window's bits 1-10 in place are the entry's byte offset,
      // so that the lookup does not wait for a shift.
      uint16_t entry;
      std::memcpy(&entry,
                  reinterpret_cast<const uint8_t*>(table.data()) + (m.window & index_mask << 1),
                  sizeof entry);
      e = entry;
    } else {
      e = table[m.window & index_mask];
    }
    const uint64_t window = m.window >> lead;
    const int size = static_cast<int>(e >> dc_size_shift);
    const auto v = static_cast<uint32_t>(window >> ((e >> dc_code_shift) & 15)) &
                   ((1u << size) - 1u);
    m.window = window >> (e & 63);
    m.bits -= lead + (e & 63);
    const int diff = kestrel_dc_differential(v, size);
    const int16_t dc = wrap16(m.predictor[comp] - diff);
    m.predictor[comp] = dc;
    return wrap16(dc * m.dc_scale);
  }

  const kestrel_row_decoder_t& job_;
  kestrel_slice_work_t w_;
  kestrel_window_reader_t reader_;
  int16_t* coded_[16] = {};
  uint16_t masks_[16] = {};
  unsigned count_ = 0;  // coded blocks of the last macroblock, in coded_ and masks_
  bool escapes_in_run_ = false;
  unsigned escapes_ = 0;       // met by the first form
  unsigned coded_blocks_ = 0;  // decoded by the first form
  void (*idct_)(unsigned, int16_t* const*, const uint16_t*, const int16_t*) = nullptr;
  kestrel_idct_uyvy422_fn uyvy422_ = nullptr;
  void (*fill_)(int16_t*, unsigned) = nullptr;
  kestrel_writer_fn pixels_ = nullptr;
  kestrel_writer_fn alpha_ = nullptr;
  bool alpha_blocks_ = false;
  bool flat_uyvy_ = false;  // skipped macroblocks are written as runs of one UYVY pixel pair
  int chroma_pairs_ = 1;
  int pixel_bytes_[3] = {};
};

uint32_t read24(const uint8_t* p) { return p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16; }

uint8_t* advance(uint8_t* plane, int32_t stride, ptrdiff_t lines) {
  return plane ? plane + lines * stride : nullptr;
}

// Regular form: slice k holds macroblock rows k, k + 4, ... of the pass; slice 3 ends with the
// edge column when the width is not a multiple of 16.
bool decode_regular_slice(kestrel_decoder_t& ctx, const kestrel_row_decoder_t& job,
                          slice_decoder& d) {
  d.start_reader(job.start, job.length, kestrel_length_field_bits);
  const int k = job.slice_index;
  const int step = ctx.whole_frame ? 1 : 2;
  const int full_height = ctx.height / (16 * step) * (16 * step);
  const int leftover = (ctx.height - full_height) / step;
  const int columns = ctx.width / 16;
  auto rows_at = [&](int row_lines, uint8_t* out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = advance(job.plane[i], job.stride[i], row_lines);
  };
  int y = 16 * step * k;
  int done = 0;
  uint8_t* rows[3];
  for (; y < full_height; y += 64 * step, ++done) {
    rows_at(16 * k + 64 * done, rows);
    if (!d.decode_row(rows, 0, columns * 16, 16)) return false;
  }
  if (y < ctx.height && leftover != 0) {
    rows_at(16 * k + 64 * done, rows);
    if (!d.decode_row(rows, 0, columns * 16, leftover)) return false;
  }
  const int edge = ctx.width & 14;
  if (k == 3 && edge != 0 && uint64_t{job.length} * 8 > d.bit_position() + 32) {
    int row = 0;
    for (int ey = 0; ey < ctx.height; ey += 16 * step, ++row) {
      const int lines = ey < full_height ? 16 : leftover;
      if (lines == 0) break;  // odd heights in fields: a row of no lines is not coded
      rows_at(16 * row, rows);
      if (!d.decode_row(rows, ctx.width & ~15, edge, lines)) return false;
    }
  }
  return true;
}

// Extended form: the job decodes its group of row chunks, each bounded by its own length.
bool decode_extended_slice(kestrel_decoder_t& ctx, const kestrel_row_decoder_t& job,
                           slice_decoder& d) {
  size_t offset = job.start;
  bool ok = true;
  for (int row = job.first_row; row < job.first_row + job.row_count; ++row) {
    const size_t length = read24(job.frame + offset);  // checked by the caller
    d.start_reader(offset, length, kestrel_length_field_bits);
    uint8_t* rows[3];
    for (int i = 0; i < 3; ++i) rows[i] = advance(job.plane[i], job.stride[i], 16 * row);
    // A damaged chunk does not stop the others: each starts at its own length.
    if (!d.decode_row(rows, 0, ctx.width, std::min(16, ctx.height - 16 * row))) ok = false;
    offset += length;
  }
  return ok;
}

// The pieces of one pass: the regular form's four slices, or groups of row chunks of the
// extended form, piece k being rows first[k] .. first[k + 1] - 1 from byte start[k].
struct pass_pieces {
  kestrel_decoder_t* ctx;
  const int* first;
  const size_t* start;
  int pass_index;
};

// The AC decoder's escapes-in-run form pays where escapes are dense and costs every other block
// a little (see kestrel_decode_ac_inline). A piece takes it when the first form, in the last
// frame that counted, met more than escapes_in_run_above escapes per 16 coded blocks; it counts
// again every recount_frames frames, so that a changing picture goes back.
constexpr unsigned escapes_in_run_above = 8;
constexpr int recount_frames = 32;

template <typename Decode>
bool decode_piece(kestrel_piece_form_t& form, slice_decoder& d, Decode decode) {
  const bool in_run = form.escapes_in_run && form.frames < recount_frames;
  d.take_escapes_in_run(in_run);
  const bool ok = decode();
  if (in_run) {
    ++form.frames;
  } else {
    form.escapes_in_run = d.escapes() * 16 > escapes_in_run_above * d.coded_blocks();
    form.frames = 0;
  }
  return ok;
}

void piece_job(void* arg, int piece, int thread) {
  const auto& pieces = *static_cast<const pass_pieces*>(arg);
  kestrel_decoder_t& ctx = *pieces.ctx;
  kestrel_piece_form_t& form = ctx.piece_forms[pieces.pass_index][piece];
  if (!ctx.extended) {
    kestrel_row_decoder_t& job = *ctx.row_decoders[piece];
    slice_decoder d(ctx, job, false);
    job.damaged = !decode_piece(form, d, [&] { return decode_regular_slice(ctx, job, d); });
    return;
  }
  // A copy of the thread's own record on this stack: the records lie side by side, and writing
  // them for every piece would bounce their cache lines between the threads.
  kestrel_row_decoder_t job = *ctx.row_decoders[thread];
  job.start = pieces.start[piece];
  job.first_row = pieces.first[piece];
  job.row_count = pieces.first[piece + 1] - pieces.first[piece];
  slice_decoder d(ctx, job, true);
  if (!decode_piece(form, d, [&] { return decode_extended_slice(ctx, job, d); })) {
    ctx.row_decoders[thread]->damaged = true;
  }
}

}  // namespace

bool kestrel_decoder_available() { return true; }

bool kestrel_is_high_bit_depth(const uint8_t* frame, size_t size) {
  if (!frame || size == 0) return false;
  if (kestrel_is_extended_form(frame[0])) {
    return size > kestrel_extended_flags_byte &&
           (frame[kestrel_extended_flags_byte] & kestrel_trailer_high_bit_depth) != 0;
  }
  if (size < kestrel_trailer_min_frame_size) return false;
  const uint8_t* tag = frame + size - 4;
  // The tag is stored as a little-endian 32-bit number.
  const uint32_t value = tag[0] | tag[1] << 8 | tag[2] << 16 | static_cast<uint32_t>(tag[3]) << 24;
  return value == kestrel_trailer_tag && (frame[size - 5] & kestrel_trailer_high_bit_depth) != 0;
}

uint64_t kestrel_min_frame_size(int32_t type, int32_t width, int32_t pass_height, int32_t passes,
                                bool extended) {
  if (!kestrel_type_valid(type) || width < 1 || pass_height < 1 || passes < 1) return 0;
  const uint64_t mb = kestrel_macroblock_size, w = uint64_t(width), h = uint64_t(pass_height);
  if (extended) {
    const uint64_t rows = (h + mb - 1) / mb, row_macroblocks = (w + mb - 1) / mb;
    const uint64_t skip_bits =
        row_macroblocks / kestrel_skip_run_continue * kestrel_skip_run_continue_bits;
    return kestrel_extended_header_size + rows * (kestrel_length_field_size + skip_bits / 8);
  }
  constexpr uint64_t min_block_bits = 6;
  const uint64_t block_bits =
      (w / mb) * (h / mb) * uint64_t(kestrel_blocks_per_macroblock(type)) * min_block_bits;
  return kestrel_regular_header_size +
         uint64_t(passes) * (kestrel_regular_slices * kestrel_length_field_size + block_bits / 8);
}

bool kestrel_decoder_create(kestrel_decoder_t* ctx, int32_t type, int32_t width, int32_t height,
                            bool whole_frame) {
  if (!ctx || !kestrel_type_valid(type) || width < 1 || width > 65535 || height < 1 ||
      height > 65535) {
    return false;
  }
  *ctx = kestrel_decoder_t{};
  ctx->type = type;
  ctx->width = width;
  ctx->height = height;
  ctx->whole_frame = whole_frame ? 1 : 0;
  ctx->cached_quality = 96;
  uint16_t weights[64];
  kestrel_build_weights(96, weights);
  std::memcpy(ctx->weights, weights, sizeof weights);
  for (auto& r : ctx->row_decoders) {
    r = new (std::nothrow) kestrel_row_decoder_t();
    if (!r) {
      kestrel_decoder_destroy(ctx);
      return false;
    }
  }
  ctx->workers = kestrel_decoder_workers_create();
  return true;
}

void kestrel_decoder_destroy(kestrel_decoder_t* ctx) {
  if (!ctx) return;
  kestrel_decoder_workers_destroy(ctx->workers);
  ctx->workers = nullptr;
  for (auto& r : ctx->row_decoders) {
    delete r;
    r = nullptr;
  }
}

bool kestrel_decoder_decode(kestrel_decoder_t* ctx, const uint8_t* frame, size_t size,
                            uint8_t* plane0, int32_t stride0, uint8_t* plane1, int32_t stride1,
                            uint8_t* plane2, int32_t stride2, int32_t depth) {
  if (!ctx || !frame || size < kestrel_regular_header_size) return false;
  if (read24(frame + 1) == kestrel_single_pass_field || kestrel_is_extended_form(frame[0])) {
    ctx->whole_frame = 1;
    return kestrel_decoder_decode_pass(ctx, frame, size, plane0, stride0, plane1, stride1, plane2,
                                       stride2, 0, depth);
  }
  ctx->whole_frame = 0;
  const bool first = kestrel_decoder_decode_pass(ctx, frame, size, plane0, 2 * stride0, plane1,
                                                 2 * stride1, plane2, 2 * stride2, 0, depth);
  const bool second = kestrel_decoder_decode_pass(
      ctx, frame, size, advance(plane0, stride0, 1), 2 * stride0, advance(plane1, stride1, 1),
      2 * stride1, advance(plane2, stride2, 1), 2 * stride2, 1, depth);
  return first && second;
}

bool kestrel_decoder_decode_pass(kestrel_decoder_t* ctx, const uint8_t* frame, size_t size,
                                 uint8_t* plane0, int32_t stride0, uint8_t* plane1,
                                 int32_t stride1, uint8_t* plane2, int32_t stride2,
                                 int32_t pass_index, int32_t depth) {
  if (!ctx || !ctx->row_decoders[0] || !frame || size < kestrel_regular_header_size || !plane0 ||
      (depth != 0 && depth != 16) || (depth == 16 && !plane1) ||
      (pass_index != 0 && pass_index != 1)) {
    return false;
  }
  ctx->depth = depth;
  kestrel_bit_reader_t header;
  header.init(frame, size);
  const auto code = static_cast<uint8_t>(header.read(8));
  const int quality = kestrel_quality_from_code(code);
  if (quality != ctx->cached_quality) {
    uint16_t weights[64];
    kestrel_build_weights(quality, weights);
    std::memcpy(ctx->weights, weights, sizeof weights);
    ctx->cached_quality = static_cast<uint8_t>(quality);
  }
  ctx->extended = kestrel_is_extended_form(code) ? 1 : 0;

  uint8_t* planes[3] = {plane0, depth == 16 ? plane1 : nullptr, plane2};
  const int32_t strides[3] = {stride0, stride1, stride2};
  auto prepare = [&](kestrel_row_decoder_t* job, int index) {
    job->ctx = ctx;
    job->frame = frame;
    job->frame_size = size;
    job->slice_index = index;
    job->damaged = false;
    for (int i = 0; i < 3; ++i) {
      job->plane[i] = planes[i];
      job->stride[i] = strides[i];
    }
  };

  constexpr int max_pieces = kestrel_decoder_max_pieces;
  int first[max_pieces + 1];
  size_t start[max_pieces];
  int piece_count = kestrel_regular_slices;
  int lanes[kestrel_decoder_threads + 1];
  if (ctx->extended) {
    if (size < kestrel_extended_header_size) return false;
    header.skip(kestrel_extended_width_bits + kestrel_extended_height_bits +
                kestrel_extended_legacy_bits + kestrel_extended_type_bits);
    ctx->short_dc = header.read(kestrel_extended_short_dc_bits) != 0 ? 1 : 0;
    // Walk every row chunk once, so that the jobs only read chunks known to lie in the frame.
    constexpr int max_rows = (65535 + 15) / 16;
    const int rows = (ctx->height + 15) / 16;
    uint32_t lengths[max_rows];
    size_t offset = kestrel_extended_header_size;
    for (int row = 0; row < rows; ++row) {
      if (size - offset < kestrel_length_field_size) return false;
      const size_t length = read24(frame + offset);
      if (length < kestrel_length_field_size || length > size - offset) return false;
      lengths[row] = static_cast<uint32_t>(length);
      offset += length;
    }
    // Then cut the pass into pieces that the threads take in turn: single rows, or groups of
    // rows of about equal work when there are many. A row costs its coded bytes plus what
    // transforming and writing its pixels costs, whether it carries bits or not: measured on
    // 1080p photographs, a row takes about as long as 2.5 bytes per pixel of width more than its
    // bytes alone (3000-6000 bytes' worth at 1920).
    piece_count = std::min(rows, max_pieces);
    const auto row_cost = [&](int row) -> uint64_t {
      return lengths[row] + static_cast<uint64_t>(ctx->width) * 5 / 2;
    };
    kestrel_balance_rows(rows, piece_count, rows, first, row_cost);
    offset = kestrel_extended_header_size;
    uint64_t cost[max_pieces];
    for (int k = 0; k < piece_count; ++k) {
      start[k] = offset;
      cost[k] = 0;
      for (int row = first[k]; row < first[k + 1]; ++row) {
        offset += lengths[row];
        cost[k] += row_cost(row);
      }
    }
    // Each thread's lane of neighbouring pieces: about an equal share of the work.
    kestrel_balance_rows(piece_count, kestrel_decoder_threads, piece_count, lanes,
                         [&](int k) { return cost[k]; });
    for (int j = 0; j < kestrel_decoder_threads; ++j) prepare(ctx->row_decoders[j], j);
  } else {
    ctx->short_dc = 0;
    size_t offset = kestrel_regular_header_size;
    if (pass_index == 1) {
      offset = read24(frame + 1);
      if (offset < kestrel_regular_header_size || offset >= size) return false;
    }
    for (int k = 0; k < kestrel_regular_slices; ++k) {
      if (size - offset < kestrel_length_field_size) return false;
      const size_t length = read24(frame + offset);
      if (length < kestrel_length_field_size || length > size - offset) return false;
      prepare(ctx->row_decoders[k], k);
      ctx->row_decoders[k]->start = offset;
      ctx->row_decoders[k]->length = length;
      offset += length;
    }
  }

  pass_pieces pieces{ctx, first, start, pass_index};
  kestrel_decoder_workers_run(ctx->workers, piece_job, &pieces, piece_count,
                              ctx->extended ? lanes : nullptr);
  bool ok = true;
  for (auto* r : ctx->row_decoders) ok = ok && !r->damaged;
  return ok;
}

}  // namespace Processing::ZAV::Codecs
