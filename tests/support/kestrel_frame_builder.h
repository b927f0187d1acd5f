// Builds Kestrel frames bit by bit from the format's rules, for decoder tests and benchmarks that
// must not depend on an encoder. A picture is described block by block in coded order; the
// builder writes headers, slices or row chunks, DC differentials, AC codes and skip runs, and a
// reference model renders the picture the frame stands for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "codec/kestrel/kestrel_idct.h"
#include "codec/kestrel/kestrel_tables.h"

namespace zav::test::kestrel {

namespace kc = Processing::ZAV::Codecs;

// Least-significant-bit-first writer.
class bit_sink {
 public:
  void put(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      if ((pos_ >> 3) >= bytes_.size()) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_[pos_ >> 3] |= static_cast<uint8_t>(1u << (pos_ & 7));
      ++pos_;
    }
  }
  void put(kc::kestrel_vlc code) { put(code.bits, code.length); }
  void align() {
    while (pos_ & 7) put(0, 1);
  }
  uint64_t bits() const { return pos_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

enum class block_mode { plain, flat, dc_only };

struct block_spec {
  int dc = 1024;  // the DC value (in short-DC units when short DC is on); ignored when flat
  std::vector<std::pair<int, int>> ac;  // (run, level) in order
  block_mode mode = block_mode::plain;
  bool escape_all = false;  // code every AC pair with the escape
};

struct macroblock_spec {
  bool skipped = false;        // extended form only
  bool prefixes = false;       // extended form: mode bit 0, every block with a block-mode code
  bool alpha_flat = false;     // extended form, alpha types
  std::vector<block_spec> blocks;  // coded order; alpha blocks last
};

// Writes AC pairs and the end of block.
inline void put_ac(bit_sink& out, const block_spec& b) {
  for (auto [run, level] : b.ac) {
    const int mag = level < 0 ? -level : level;
    const kc::kestrel_ac_code* code = nullptr;
    for (const auto& e : kc::kestrel_ac_codes) {
      if (e.run == run && e.level == mag) code = &e;
    }
    if (code && !b.escape_all) {
      out.put(code->code);
      out.put(level < 0 ? 1 : 0, 1);
    } else {
      out.put(kc::kestrel_ac_escape);
      out.put(static_cast<uint32_t>(run), 6);
      out.put(static_cast<uint32_t>(level + 2048), 12);
    }
  }
  out.put(kc::kestrel_ac_end_of_block);
}

inline void put_dc(bit_sink& out, int& predictor, int dc, bool chroma) {
  const int diff = predictor - dc;
  const int size = kc::kestrel_dc_size(diff);
  out.put(chroma ? kc::kestrel_dc_size_chroma[size] : kc::kestrel_dc_size_luma[size]);
  out.put(kc::kestrel_dc_magnitude_bits(diff, size), size);
  predictor = dc;
}

struct frame_layout {
  int type = 2;
  int width = 16;
  int height = 16;   // pass height: the field height for a field pass
  uint8_t quality_code = 80;  // the extended form writes the same quality as quality + 100
  bool short_dc = false;  // extended form only
};

// Component of the i-th block in coded order: 0 luma, 1 Cb, 2 Cr, 3 alpha.
inline int component_of(int type, int i) {
  const int chroma = 2 * kc::kestrel_chroma_blocks(type);
  if (i < 4) return 0;
  if (i < 4 + chroma) return (i - 4) % 2 ? 2 : 1;
  return 3;
}

// Writes one macroblock. `pred` holds the four DC predictors; `extended` selects the skip
// syntax (the caller writes skip runs).
inline void put_macroblock(bit_sink& out, const frame_layout& f, const macroblock_spec& mb,
                           int pred[4], bool extended) {
  const int n = kc::kestrel_blocks_per_macroblock(f.type);
  if (extended) out.put(mb.prefixes ? 0 : 1, 1);
  for (int i = 0; i < n; ++i) {
    const int comp = component_of(f.type, i);
    if (comp == 3 && i == n - 4 && extended) {
      out.put(mb.alpha_flat ? 1 : 0, 1);
      if (mb.alpha_flat) break;
    }
    const block_spec& b = mb.blocks[i];
    if (extended && mb.prefixes) {
      if (b.mode == block_mode::flat) {
        out.put(kc::kestrel_block_mode_flat);
        continue;
      }
      if (b.mode == block_mode::dc_only) {
        out.put(kc::kestrel_block_mode_dc_only);
        put_dc(out, pred[comp], b.dc, comp == 1 || comp == 2);
        continue;
      }
      out.put(kc::kestrel_block_mode_plain);
    }
    put_dc(out, pred[comp], b.dc, comp == 1 || comp == 2);
    put_ac(out, b);
  }
}

// Describes the macroblock at (pass, macroblock row, macroblock column); column is the edge
// column's index (width / 16) for the right-edge macroblock.
using macroblock_source = std::function<macroblock_spec(int pass, int row, int column)>;

inline void put24(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  bytes[at] = v & 0xFF;
  bytes[at + 1] = (v >> 8) & 0xFF;
  bytes[at + 2] = (v >> 16) & 0xFF;
}

// The four slices of one regular-form pass, appended to `frame`.
inline void put_regular_pass(std::vector<uint8_t>& frame, const frame_layout& f, int pass,
                             const macroblock_source& source, bool with_edge = true) {
  const int rows = (f.height + 15) / 16, columns = f.width / 16;
  for (int k = 0; k < 4; ++k) {
    bit_sink s;
    s.put(0, 24);
    for (int row = k; row < rows; row += 4) {
      int pred[4] = {1024, 1024, 1024, 1024};
      for (int c = 0; c < columns; ++c) put_macroblock(s, f, source(pass, row, c), pred, false);
    }
    if (k == 3 && (f.width & 14) && with_edge) {
      for (int row = 0; row < rows; ++row) {
        int pred[4] = {1024, 1024, 1024, 1024};
        put_macroblock(s, f, source(pass, row, columns), pred, false);
      }
    }
    s.align();
    put24(s.bytes(), 0, static_cast<uint32_t>(s.bytes().size()));
    frame.insert(frame.end(), s.bytes().begin(), s.bytes().end());
  }
}

// A regular-form frame of one pass (progressive) or, with `interleaved`, two fields whose pass
// height is f.height each. The trailer is added when `trailer` is set.
inline std::vector<uint8_t> build_regular(const frame_layout& f, const macroblock_source& source,
                                          bool interleaved = false, bool trailer = true) {
  std::vector<uint8_t> frame = {f.quality_code, 4, 0, 0};
  put_regular_pass(frame, f, 0, source);
  if (interleaved) {
    put24(frame, 1, static_cast<uint32_t>(frame.size()));
    put_regular_pass(frame, f, 1, source);
  }
  if (trailer) {
    const uint8_t t[9] = {static_cast<uint8_t>(f.width), static_cast<uint8_t>(f.width >> 8),
                          static_cast<uint8_t>(f.height), static_cast<uint8_t>(f.height >> 8),
                          0, 'F', 'Q', 'S', 'K'};
    frame.insert(frame.end(), t, t + 9);
  }
  return frame;
}

// An extended-form frame: 8-byte header, one chunk per macroblock row with skip runs.
inline std::vector<uint8_t> build_extended(const frame_layout& f, const macroblock_source& source,
                                           bool high_bit_depth = false) {
  bit_sink h;
  h.put(static_cast<uint32_t>(kc::kestrel_quality_from_code(f.quality_code) + 100), 8);
  h.put(static_cast<uint32_t>(f.width), 16);
  h.put(static_cast<uint32_t>(f.height), 16);
  h.put(0, 4);
  h.put(static_cast<uint32_t>(f.type), 4);
  h.put(f.short_dc ? 3 : 0, 2);
  h.put(high_bit_depth ? 1 : 0, 1);
  h.put(0, 13);
  std::vector<uint8_t> frame = h.bytes();
  const int rows = (f.height + 15) / 16, columns = (f.width + 15) / 16;
  const int reset = f.short_dc ? 128 : 1024;
  for (int row = 0; row < rows; ++row) {
    bit_sink s;
    s.put(0, 24);
    int pred[4] = {reset, reset, reset, reset};
    int skipped = 0;
    auto flush = [&] {
      while (skipped > 30) {
        s.put(0, 5);
        skipped -= 31;
      }
      s.put(kc::kestrel_skip_run_code(skipped));
      skipped = 0;
    };
    for (int c = 0; c < columns; ++c) {
      const macroblock_spec mb = source(0, row, c);
      if (mb.skipped) {
        ++skipped;
        continue;
      }
      flush();
      put_macroblock(s, f, mb, pred, true);
    }
    if (skipped) flush();
    s.align();
    put24(s.bytes(), 0, static_cast<uint32_t>(s.bytes().size()));
    frame.insert(frame.end(), s.bytes().begin(), s.bytes().end());
  }
  return frame;
}

// ---------------------------------------------------------------------------------------------
// Reference model: the 11-bit (depth 16) or 8-bit (depth 0) samples of one block.

inline std::vector<int> render_block(const block_spec& b, int dc_coefficient, int flat_value,
                                     bool through_transform, int quality, int depth) {
  std::vector<int> out(64);
  auto clamp = [](int v) { return v < 1 ? 0 : std::min(v, 2047); };
  if (b.mode == block_mode::flat) {
    for (auto& v : out) v = depth ? clamp(flat_value) : clamp(flat_value) >> 3;
    return out;
  }
  if (!through_transform) {
    for (auto& v : out) v = depth ? clamp(dc_coefficient) : clamp(dc_coefficient) >> 3;
    return out;
  }
  alignas(16) int16_t block[64] = {};
  block[0] = static_cast<int16_t>(dc_coefficient);
  uint16_t mask = 0;
  int p = 1;
  for (auto [run, level] : b.ac) {
    p += run;
    const unsigned raster = kc::kestrel_zigzag_scan[p];
    block[kc::kestrel_coefficient_index(raster / 8, raster % 8)] = static_cast<int16_t>(level);
    mask |= static_cast<uint16_t>(1u << (raster / 8));
    ++p;
  }
  uint16_t raster_weights[64];
  kc::kestrel_build_weights(quality, raster_weights);
  int16_t weights[64];
  kc::kestrel_idct_table(reinterpret_cast<const int16_t*>(raster_weights), weights);
  if (depth) {
    kc::kestrel_idct16_scalar(block, mask, weights);
    for (int i = 0; i < 64; ++i) out[i] = block[i];
  } else {
    kc::kestrel_idct8_scalar(block, mask, weights);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) out[r * 8 + c] = bytes[(r / 2) * 32 + (r % 2) * 8 + c];
    }
  }
  return out;
}

// Full-resolution model planes of one pass: luma, Cb, Cr and alpha per pixel (chroma of 4:2:0
// and 4:2:2 repeated over the pixels it covers), in 8-bit or 11-bit samples.
struct model_picture {
  int width = 0, height = 0;
  std::vector<int> y, cb, cr, a;
  bool written(int x, int yy) const { return y[yy * width + x] >= 0; }
};

// Renders one pass as the format defines it (regular form when !extended). Pixels that the
// frame does not code stay -1.
inline model_picture render(const frame_layout& f, const macroblock_source& source, int pass,
                            bool extended, int depth, bool with_edge = true) {
  model_picture m;
  m.width = f.width;
  m.height = f.height;
  for (auto* p : {&m.y, &m.cb, &m.cr, &m.a}) p->assign(size_t(f.width) * f.height, -1);
  const int quality = kc::kestrel_quality_from_code(f.quality_code);
  const int rows = (f.height + 15) / 16;
  const int full_columns = f.width / 16;
  const int columns = extended ? (f.width + 15) / 16 : full_columns + ((f.width & 14) ? 1 : 0);
  const int reset = extended && f.short_dc ? 128 : 1024;
  const int scale = extended && f.short_dc ? 8 : 1;
  const int chroma_blocks = kc::kestrel_chroma_blocks(f.type);
  for (int row = 0; row < rows; ++row) {
    int pred[4] = {reset, reset, reset, reset};
    for (int c = 0; c < columns; ++c) {
      if (!extended && c == full_columns) {
        if (!with_edge) continue;
        for (auto& p : pred) p = reset;
      }
      macroblock_spec mb = source(pass, row, c);
      if (!extended) mb.skipped = mb.prefixes = mb.alpha_flat = false;  // extended-form syntax
      const int n = kc::kestrel_blocks_per_macroblock(f.type);
      std::vector<std::vector<int>> samples(n);
      for (int i = 0; i < n; ++i) {
        const int comp = component_of(f.type, i);
        block_spec b = mb.skipped || (comp == 3 && mb.alpha_flat) ? block_spec{}
                                                                              : mb.blocks[i];
        if (!mb.prefixes) b.mode = block_mode::plain;
        if (mb.skipped || (comp == 3 && mb.alpha_flat)) b.mode = block_mode::flat;
        if (b.mode != block_mode::flat) pred[comp] = b.dc;
        const bool transform = b.mode == block_mode::plain && (!b.ac.empty() || mb.prefixes);
        samples[i] = render_block(b, pred[comp] * scale, pred[comp] * scale, transform, quality,
                                  depth);
      }
      // Place the blocks.
      const int x0 = c * 16, y0 = row * 16;
      auto put = [&](std::vector<int>& plane, const std::vector<int>& s, int bx, int by, int sx,
                     int sy) {
        for (int yy = 0; yy < 8 * sy; ++yy) {
          for (int xx = 0; xx < 8 * sx; ++xx) {
            const int px = x0 + bx + xx, py = y0 + by + yy;
            const int limit_x = extended || c < full_columns ? f.width : (f.width & ~1);
            if (px >= limit_x || py >= f.height) continue;
            plane[size_t(py) * f.width + px] = s[(yy / sy) * 8 + xx / sx];
          }
        }
      };
      put(m.y, samples[0], 0, 0, 1, 1);
      put(m.y, samples[1], 8, 0, 1, 1);
      put(m.y, samples[2], 0, 8, 1, 1);
      put(m.y, samples[3], 8, 8, 1, 1);
      if (chroma_blocks == 1) {
        put(m.cb, samples[4], 0, 0, 2, 2);
        put(m.cr, samples[5], 0, 0, 2, 2);
      } else if (chroma_blocks == 2) {
        put(m.cb, samples[4], 0, 0, 2, 1);
        put(m.cr, samples[5], 0, 0, 2, 1);
        put(m.cb, samples[6], 0, 8, 2, 1);
        put(m.cr, samples[7], 0, 8, 2, 1);
      } else {  // 4:4:4: Cb0 top-left, Cb1 bottom-left, Cb2 top-right, Cb3 bottom-right
        put(m.cb, samples[4], 0, 0, 1, 1);
        put(m.cr, samples[5], 0, 0, 1, 1);
        put(m.cb, samples[6], 0, 8, 1, 1);
        put(m.cr, samples[7], 0, 8, 1, 1);
        put(m.cb, samples[8], 8, 0, 1, 1);
        put(m.cr, samples[9], 8, 0, 1, 1);
        put(m.cb, samples[10], 8, 8, 1, 1);
        put(m.cr, samples[11], 8, 8, 1, 1);
      }
      if (kc::kestrel_type_has_alpha(f.type)) {
        const int b = n - 4;
        put(m.a, samples[b], 0, 0, 1, 1);
        put(m.a, samples[b + 1], 8, 0, 1, 1);
        put(m.a, samples[b + 2], 0, 8, 1, 1);
        put(m.a, samples[b + 3], 8, 8, 1, 1);
      }
    }
  }
  return m;
}

// The chroma sample an output pixel pair carries: the model's value at the pair's left pixel for
// 4:2:0 and 4:2:2, the rounded mean of the pair for 4:4:4.
inline int chroma_of_pair(const model_picture& m, const std::vector<int>& plane, int type, int x,
                          int y) {
  const int a = plane[size_t(y) * m.width + x];
  if (type != 4 && type != 9) return a;
  const int b = x + 1 < m.width ? plane[size_t(y) * m.width + x + 1] : a;
  return (a + b + 1) >> 1;
}

}  // namespace zav::test::kestrel
