// A slow, bit-at-a-time reader of the Kestrel syntax for encoder tests: it matches codes against
// the format's tables directly, so it shares no code with the encoder's packed tables.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "codec/kestrel/kestrel_tables.h"

namespace zav::test {

class kestrel_test_reader {
 public:
  kestrel_test_reader(const uint8_t* data, size_t size, uint64_t bit = 0)
      : data_(data), size_(size), position_(bit) {}

  uint32_t bit() {
    if (position_ / 8 >= size_) throw std::out_of_range("read past the end");
    const uint32_t b = (data_[position_ / 8] >> (position_ % 8)) & 1;
    ++position_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= bit() << i;
    return v;
  }
  uint64_t position() const { return position_; }
  void seek(uint64_t bit) { position_ = bit; }
  void align() { position_ = (position_ + 7) & ~uint64_t{7}; }

  // True when the next bits are `code` (consumed only then).
  bool match(const Processing::ZAV::Codecs::kestrel_vlc& code) {
    const uint64_t start = position_;
    if (position_ + code.length > 8 * size_) return false;
    if (bits(code.length) == code.bits) return true;
    position_ = start;
    return false;
  }

  // The DC differential: size code, then size bits.
  int dc(bool luma) {
    using namespace Processing::ZAV::Codecs;
    const auto& sizes = luma ? kestrel_dc_size_luma : kestrel_dc_size_chroma;
    for (int s = 0; s <= kestrel_dc_max_size; ++s)
      if (match(sizes[s])) return kestrel_dc_differential(bits(s), s);
    throw std::runtime_error("no DC size code");
  }

  // AC codes up to the end of block: the coefficients by zigzag position (0 stays 0).
  std::vector<int> ac() {
    using namespace Processing::ZAV::Codecs;
    std::vector<int> c(64, 0);
    int p = 1;
    for (;;) {
      if (match(kestrel_ac_end_of_block)) return c;
      int run, level;
      if (match(kestrel_ac_escape)) {
        run = static_cast<int>(bits(6));
        level = static_cast<int>(bits(12)) - kestrel_escape_level_offset;
      } else {
        const kestrel_ac_code* found = nullptr;
        for (const auto& e : kestrel_ac_codes)
          if (match(e.code)) {
            found = &e;
            break;
          }
        if (!found) throw std::runtime_error("no AC code");
        run = found->run;
        level = bit() ? -found->level : found->level;
      }
      p += run;
      if (p > 63) throw std::runtime_error("AC position past 63");
      c[p++] = level;
    }
  }

  // The blocks of one macroblock in coded order: true for those read with the luma DC table.
  static std::vector<bool> luma_blocks(int type) {
    std::vector<bool> b = {true, true, true, true, false, false};
    if (type != 0) b.insert(b.end(), {false, false});
    if (type == 7) b.insert(b.end(), {true, true, true, true});
    return b;
  }

  // One macroblock of the plain syntax; returns the DC differentials in coded order.
  std::vector<int> plain_macroblock(int type) {
    std::vector<int> dcs;
    for (bool luma : luma_blocks(type)) {
      dcs.push_back(dc(luma));
      ac();
    }
    return dcs;
  }

  // One row of `macroblocks` in the skip syntax; returns how many of them were skipped.
  int skip_row(int type, int macroblocks) {
    int skipped = 0;
    for (int left = macroblocks; left > 0;) {
      const int run = skip_run();
      if (run > left) throw std::runtime_error("skip run past the row");
      skipped += run;
      left -= run;
      if (left == 0) break;
      const bool plain = bit() != 0;
      const auto luma = luma_blocks(type);
      const size_t colour = type == 7 ? luma.size() - 4 : luma.size();
      for (size_t i = 0; i < luma.size(); ++i) {
        if (i == colour && bit() == 1) break;  // alpha flat
        block_prefixed(luma[i], plain);
      }
      --left;
    }
    return skipped;
  }

  void block_prefixed(bool luma, bool plain) {
    if (plain || bit() == 0) {
      dc(luma);
      ac();
    } else if (bit() == 1) {
      dc(luma);  // DC only
    }
  }

  // A skip-run code with its continuations: the number of skipped macroblocks.
  int skip_run() {
    int total = 0;
    for (;;) {
      int z = 0;
      while (z < 5 && bit() == 0) ++z;
      if (z == 5) {
        total += 31;
        continue;
      }
      return total + (1 << z) - 1 + static_cast<int>(bits(z));
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t position_;
};

}  // namespace zav::test
