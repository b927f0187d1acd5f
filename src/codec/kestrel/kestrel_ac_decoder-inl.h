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
//              take the byte as its count); bits 6-7 what follows: continue, a long code
//              (its seven zero bits consumed: the next step looks it up in the long table), end
//              of block (consumed) or escape (its 6-bit code consumed)
//   byte 1     how far the pairs move the position: the sum of run + 1 over them
//   bytes 2-4  three pairs' positions relative to the step's first position
//   bytes 5-7  their signed levels.
// A step with fewer pairs repeats its last one, and a step with none holds three pairs that
// store 0 at index 0 (see `scan`), so that every step stores three times without a branch.
// The pairs' positions are known from the table alone, so their stores do not wait for each
// other; only the position itself is carried from step to step.
//
// A code that the first table cannot finish begins with seven zero bits; the ten bits after them
// decide it. The step that meets those seven zeros consumes them and stays in the run, and the
// next step takes its entry from the long table instead, which holds that one code; the long
// codes (about two a block on busy pictures) thus cost a step each and no exit from the run.
// Twelve zero bits hold no code: their long entry is an end of block that moves the position
// past 64, which the check after the run reports as damage.
enum step_kind : uint8_t { step_continue = 0, step_long = 1, step_end = 2, step_escape = 3 };
constexpr int step_pairs = 3;
constexpr int step_kind_shift = 6;
// The kinds from step_end on leave the run.
constexpr unsigned step_leaves = step_end << step_kind_shift;
// 12 bits: the step table (32 KiB) and its first bytes (4 KiB) still fit the first-level cache,
// and a step finishes more codes than with 11 bits (about 3 % less time per frame). Three steps
// follow each refill and leave at least 12 bits, from which the first step after the next refill
// reads its entry while the refill is merged in: the refill stays off the chain from step to step.
constexpr int step_bits = 12;
static_assert(step_bits == kestrel_ac_entry_bits);
constexpr int steps_per_refill = (56 - step_bits) / step_bits;

constexpr int long_prefix_bits = 7;
constexpr int long_index_bits = 10;
static_assert([] {
  for (const auto& e : kestrel_ac_codes) {
    if (e.code.length + 1 > step_bits && (e.code.bits & ((1u << long_prefix_bits) - 1u)) != 0) {
      return false;
    }
    if (e.code.length + 1 > long_prefix_bits + long_index_bits) return false;
  }
  return true;
}(), "every code longer than a step is the long prefix and at most ten bits more");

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

// The entry of twelve zero bits in the long table: no pairs, and a move that takes any position
// past 64 (see above).
constexpr int long_invalid_advance = 64;
static_assert(long_invalid_advance <= max_step_advance);

struct step_tables {
  // Byte 0 of each step again, on its own: the only byte on the chain from step to step (its bit
  // count shifts the window for the next lookup). A table of bytes first in the struct is read
  // with the index as it stands, which the processor does a cycle sooner than a scaled index.
  // The first table's 4096, then the long table's 1024 four times over: the step after a long
  // prefix ORs bit 12 into its twelve bits, and the long entry depends on the low ten alone.
  std::array<uint8_t, 2 << step_bits> used_kind{};
  // The first table's, then the long table's entries (there the index's bits 10 and 11 are
  // cleared, so that the long codes' steps keep to 8 KiB).
  std::array<step_entry, (1 << step_bits) + (1 << long_index_bits)> steps{};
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
  // Escapes, one pair at a time with the position checked before the store.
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
  // 1 << step_bits after a step that consumed a long code's seven zeros, else 0: it selects the
  // long table for the next step, which may be the first after the next refill.
  unsigned long_next = 0;
  for (;;) {
    // A refill leaves at least 56 bits, for steps_per_refill steps; the first of them reads the
    // at least step_bits there were before it. The first step that ends the block or meets an
    // escape leaves the run.
    const uint64_t before = reader.window;
    reader.refill();
    // The entries' first bytes summed: the low six bits are the bits used by the run (at most
    // 36); the kinds above them are read from the last entry alone.
    unsigned used = 0;
    unsigned e = 0;
    for (int i = 0; i < steps_per_refill; ++i) {
      const uint64_t window = i == 0 ? before : reader.window;
      const unsigned index = (static_cast<unsigned>(window) & ((1u << step_bits) - 1u)) | long_next;
      // The chain's byte first: the entry's seven loads become ready with it and, issued ahead
      // of it, would hold it back a cycle or two at the load ports (about 4 % of a frame). The
      // empty asm keeps the compiler from moving it after them.
      e = t.used_kind[index];
      asm("" : "+r"(e));
      // In the long table bits 10 and 11 go (1 << 12 less 1 << 10 is the two of them).
      const step_entry& s =
          t.steps[index & ~(long_next - (long_next >> (step_bits - long_index_bits)))];
      for (int k = 0; k < step_pairs; ++k) {
        block[at[s.position[k]]] = s.level[k];
      }
      at += s.advance;
      // The count is the entry's low six bits, of which a shift takes no more.
      reader.window >>= e & 63;
      used += e;
      long_next = (e & step_long << step_kind_shift) << (step_bits - step_kind_shift);
      if (e >= step_leaves) break;
    }
    static_assert(steps_per_refill * step_bits < 1 << step_kind_shift);
    reader.bits -= used & 63;
    // Position 64 is the end of a full block; only the end of block may follow it. Checked once
    // per refill: a damaged block's steps store on into index 0 (see `scan`).
    if (at > scan.data() + kestrel_last_position + 1) return done(true);
    if (e < step_leaves) continue;
    if (__builtin_expect(e < step_escape << step_kind_shift, 1)) return done(false);
    // An escape: its 6-bit code is consumed, its run and level follow.
    long_next = 0;
    reader.ensure();  // the escape's 18 bits
    const unsigned run = reader.read(kestrel_escape_run_bits);
    const int level =
        static_cast<int>(reader.read(kestrel_escape_level_bits)) - kestrel_escape_level_offset;
    if (run == kestrel_last_position || !store(run, level)) {
      return done(true);
    }
  }
}

}  // namespace Processing::ZAV::Codecs
