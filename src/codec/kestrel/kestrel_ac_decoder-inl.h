// The AC decoder's step loop, inline: the decoder's rows take it into their block loop, so that a
// block's end of block runs straight on into the next block's bits with the reader in registers.
// kestrel_decode_ac (kestrel_ac_decoder.h) is the same decoder out of line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/kestrel/kestrel_ac_decoder.h"
#include "codec/kestrel/kestrel_idct.h"
#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs {

namespace kestrel_ac_detail {

// One step decodes up to three codes that the next 12 bits complete and says what follows them.
// Its entry is eight bytes, each read on its own:
//   byte 0     bits 0-3 the bits consumed by the step (bits 4-5 are clear, so that a shift may
//              take the byte as its count); bits 6-7 what follows the pairs: continue, end of
//              block (consumed), escape (its 6-bit code consumed) or a long code (nothing
//              consumed; the 12 bits start with 7 zeros)
//   byte 1     how far the pairs move the position: the sum of run + 1 over them
//   bytes 2-4  three pairs' positions relative to the step's first position
//   bytes 5-7  their signed levels.
// A step with fewer pairs repeats its last one, and a step with none holds three pairs that
// store 0 at index 0 (see `scan`), so that every step stores three times without a branch.
// The pairs' positions are known from the table alone, so their stores do not wait for each
// other; only the position itself is carried from step to step.
enum step_kind : uint8_t { step_continue = 0, step_end = 1, step_escape = 2, step_long = 3 };
constexpr int step_pairs = 3;
constexpr int step_kind_shift = 6;
// 12 bits: the step table (32 KiB) and its first bytes (4 KiB) still fit the first-level cache,
// and a step finishes more codes than with 11 bits (about 3 % less time per frame). Three steps
// follow each refill and leave at least 12 bits, from which the first step after the next refill
// reads its entry while the refill is merged in: the refill stays off the chain from step to step.
constexpr int step_bits = 12;
static_assert(step_bits == kestrel_ac_entry_bits);
constexpr int steps_per_refill = (56 - step_bits) / step_bits;

// A code that the first table cannot finish begins with seven zero bits; the next ten bits
// decide it. Entry: run (bits 0-5), signed level (bits 8-15), total length with sign (bits 16-20);
// length 0 marks the invalid run of twelve zero bits.
constexpr int long_prefix_bits = 7;
constexpr int long_index_bits = 10;
static_assert([] {
  for (const auto& e : kestrel_ac_codes) {
    if (e.code.length + 1 > step_bits && (e.code.bits & ((1u << long_prefix_bits) - 1u)) != 0) {
      return false;
    }
  }
  return true;
}(), "every code longer than a step begins with the long prefix");

// How far one step may move the position: three of the table's longest runs.
constexpr int max_step_advance = [] {
  int run = 0;
  for (const auto& e : kestrel_ac_codes) run = e.run > run ? e.run : run;
  return step_pairs * (run + 1);
}();
// The pairs of a step without any: relative position 64, past every real position.
constexpr int no_pair_offset = 64;
static_assert(max_step_advance <= 0xFF, "a pair's relative position fits 8 bits");

// Zigzag positions: the index of each in the transform's coefficient order. The position is
// checked once per refill, so a damaged block's steps may run on past 63 for the rest of it, and a
// step without pairs stores at 64 past its position: all those entries are index 0. Index 0 is
// the DC, which the caller stores after the AC.
constexpr int scan_entries = 64 + steps_per_refill * max_step_advance + no_pair_offset + 1;
constexpr std::array<uint8_t, scan_entries> make_scan() {
  std::array<uint8_t, scan_entries> scan{};
  for (int p = 0; p < 64; ++p) {
    const unsigned row = kestrel_zigzag_scan[p] / 8u, column = kestrel_zigzag_scan[p] % 8u;
    scan[p] = static_cast<uint8_t>(kestrel_coefficient_index(row, column));
  }
  return scan;
}
inline constexpr std::array<uint8_t, scan_entries> scan = make_scan();

// The rows the zigzag order passes before position p (bit r for row r; positions 1 to p - 1):
// the row mask of a block whose last coefficient lies at p - 1. A bit may be set for a row that
// received none, which the inverse transform allows; it saves tracking the rows pair by pair.
constexpr std::array<uint8_t, scan_entries> make_rows_before() {
  std::array<uint8_t, scan_entries> rows{};
  unsigned seen = 0;
  for (int p = 0; p < scan_entries; ++p) {
    rows[p] = static_cast<uint8_t>(seen);
    if (p >= 1 && p < 64) seen |= 1u << (kestrel_zigzag_scan[p] / 8u);
  }
  return rows;
}
inline constexpr std::array<uint8_t, scan_entries> rows_before = make_rows_before();

struct step_entry {
  uint8_t used_kind;
  uint8_t advance;
  uint8_t position[3];
  int8_t level[3];
};
static_assert(sizeof(step_entry) == 8);

struct step_tables {
  // Byte 0 of each step again, on its own: the only byte on the chain from step to step (its bit
  // count shifts the window for the next lookup). A table of bytes first in the struct is read
  // with the index as it stands, which the processor does a cycle sooner than a scaled index.
  std::array<uint8_t, 1 << step_bits> used_kind{};
  std::array<step_entry, 1 << step_bits> steps{};
  std::array<uint32_t, 1 << long_index_bits> longs{};
};

// Built while the library loads (kestrel_ac_decoder.cpp), so that the first decode does not pay
// for it (nor any decode for a guard).
extern const step_tables tables;

}  // namespace kestrel_ac_detail

// kestrel_decode_ac, always inline (same contract).
[[gnu::always_inline]] inline kestrel_ac_result kestrel_decode_ac_inline(
    int16_t* block, uint64_t window, unsigned bits, kestrel_window_reader_t& state) {
  using namespace kestrel_ac_detail;
  const step_tables& t = tables;
  // A local copy, so that the window stays in registers across the block's stores.
  kestrel_window_reader_t reader = state;
  reader.window = window;
  reader.bits = bits;
  // The scan entry of the position: the steps' pairs are read relative to it, and it moves
  // by their advance, so that no position is added to each pair.
  const uint8_t* at = scan.data() + 1;
  // Escapes and long codes, one pair at a time with the position checked before the store.
  auto store = [&](unsigned run, int level) {
    const size_t p = static_cast<size_t>(at - scan.data()) + run;
    if (p > kestrel_last_position) return false;
    block[scan[p]] = static_cast<int16_t>(level);
    at = scan.data() + p + 1;
    return true;
  };
  auto done = [&](bool damaged) {
    // Only what decoding moves goes back.
    state.next = reader.next;
    return kestrel_ac_result{reader.window, reader.bits, rows_before[at - scan.data()], damaged};
  };
  for (;;) {
    // A refill leaves at least 56 bits, for steps_per_refill steps; the first of them reads the
    // at least step_bits there were before it. The first step that is not a plain continuation
    // leaves the run.
    const uint64_t before = reader.window;
    reader.refill();
    // The entries' first bytes summed: a plain continuation's is the bits it used (at most 12),
    // so the sum's low six bits are the bits used by the run and its top bits the kind of its
    // last step.
    unsigned used = 0;
    for (int i = 0; i < steps_per_refill; ++i) {
      const uint64_t window = i == 0 ? before : reader.window;
      const unsigned index = window & ((1u << step_bits) - 1u);
      // The chain's byte first: the entry's seven loads become ready with it and, issued ahead
      // of it, would hold it back a cycle or two at the load ports (about 4 % of a frame). The
      // empty asm keeps the compiler from moving it after them.
      unsigned e = t.used_kind[index];
      asm("" : "+r"(e));
      const step_entry& s = t.steps[index];
      for (int k = 0; k < step_pairs; ++k) {
        block[at[s.position[k]]] = s.level[k];
      }
      at += s.advance;
      // The count is the entry's low six bits, of which a shift takes no more.
      reader.window >>= e & 63;
      used += e;
      if (e >= 1u << step_kind_shift) break;
    }
    static_assert(steps_per_refill * step_bits < 1 << step_kind_shift);
    reader.bits -= used & 63;
    // Position 64 is the end of a full block; only the end of block may follow it. Checked once
    // per refill: a damaged block's steps store on into index 0 (see `scan`).
    if (at > scan.data() + kestrel_last_position + 1) return done(true);
    // The end of block first and on its own: it ends most runs that are not plain continuations,
    // ahead of the rarer long codes and escapes (about 2 % less time per frame than one chain of
    // comparisons for all the kinds).
    const auto kind = static_cast<step_kind>(used >> step_kind_shift);
    if (__builtin_expect(kind == step_end, 1)) return done(false);
    switch (kind) {
      case step_continue:
      case step_end:
        break;
      case step_escape: {
        reader.ensure();  // the escape's 18 bits
        const unsigned run = reader.read(kestrel_escape_run_bits);
        const int level =
            static_cast<int>(reader.read(kestrel_escape_level_bits)) - kestrel_escape_level_offset;
        if (run == kestrel_last_position || !store(run, level)) {
          return done(true);
        }
        break;
      }
      case step_long: {
        reader.ensure();  // up to 17 bits
        const uint32_t l = t.longs[(reader.peek(long_prefix_bits + long_index_bits) >>
                                    long_prefix_bits)];
        if (l == 0) return done(true);  // twelve zero bits: no code
        reader.consume(static_cast<int>(l >> 16));
        if (!store(l & 63, static_cast<int8_t>((l >> 8) & 0xFF))) {
          return done(true);
        }
        break;
      }
    }
  }
}

}  // namespace Processing::ZAV::Codecs
