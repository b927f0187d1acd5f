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
//   byte 0     bits 0-5 the bits consumed by the step (a shift takes no more of the byte as its
//              count); bits 6-7 what follows: continue, a long code (its seven zero bits
//              consumed), an escape (its 6-bit code consumed) or the end of block (consumed)
//   byte 1     how far the pairs move the position: the sum of run + 1 over them
//   bytes 2-4  three pairs' positions relative to the step's first position
//   bytes 5-7  their signed levels.
// A step with fewer pairs repeats its last one, and a step with none holds three pairs that
// store 0 at index 0 (see `scan`), so that every step stores three times without a branch.
// The pairs' positions are known from the table alone, so their stores do not wait for each
// other; only the position itself is carried from step to step.
//
// A code that the first table cannot finish begins with seven zero bits, and the ten bits after
// them decide it: the step that meets those seven zeros consumes them, and the next step takes
// its entry from the long table, which holds that one code: a long code costs a step and no exit
// from the run.
// Escapes have two forms of the run. In the first an escape's code leaves the run, which reads
// its run and level and returns into it. In the second (escapes_in_run) the next step takes its
// entry from the escape table by the 6-bit run and consumes the run and the 12-bit level, the
// level coming from the window itself into the step's last store: an escape costs a step where
// leaving the run cost a mispredicted branch, but every plain step pays for the level's
// extraction and mask. The second pays on pictures dense in escapes (about one a block), the
// first on the others; the decoder chooses between them from the escapes it counted.
// Twelve zero bits hold no code: their long entry moves the position past 64 and ends the block,
// which the check after the run reports as damage, as it does an escape's run that passes 63.
enum step_kind : uint8_t { step_continue = 0, step_long = 1, step_escape = 2, step_end = 3 };
constexpr int step_pairs = 3;
constexpr int step_kind_shift = 6;
// The kinds from step_escape on leave the first form's run; only step_end the second's.
constexpr unsigned step_leaves = step_end << step_kind_shift;
constexpr unsigned step_escape_leaves = step_escape << step_kind_shift;
// 12 bits: the step table (32 KiB) and its first bytes (4 KiB) still fit the first-level cache,
// and a step finishes more codes than with 11 bits (about 3 % less time per frame). Three steps
// follow each refill and leave at least 12 bits, from which the first step after the next refill
// reads its entry while the refill is merged in: the refill stays off the chain from step to step.
constexpr int step_bits = 12;
static_assert(step_bits == kestrel_ac_entry_bits);
constexpr int steps_per_refill = 3;
// In the second form an escape's run and level take one step of 18 bits. So that three steps
// still leave 12 bits of the 56 a refill gives, the step that ends with an escape's code uses at
// most 8 bits (two escapes in one run then take 18 + 8 + 18); one whose pairs leave less stops
// before the code. The first form shares the tables: such a step costs it a step per escape.
constexpr int escape_body_bits = kestrel_escape_run_bits + kestrel_escape_level_bits;
constexpr int max_escape_step_bits = 8;
static_assert(2 * escape_body_bits + max_escape_step_bits <= 56 - step_bits);
static_assert(escape_body_bits + 2 * step_bits <= 56 - step_bits);
// The sum of a run's counts stays below the kinds.
static_assert(2 * escape_body_bits + max_escape_step_bits < 1 << step_kind_shift);
// The escape table's index: the run and two bits of the level, on which its entries do not
// depend (fewer bits would take a longer mask).
constexpr int escape_index_bits = 8;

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
// An escape's run moves the position by at most 64, less than a step of table codes.
static_assert((1 << kestrel_escape_run_bits) <= max_step_advance);

// The tables of a step's kind: the long table at 1 << 12, the escape table at 2 << 12.
constexpr unsigned table_of(step_kind kind) { return static_cast<unsigned>(kind) << step_bits; }

struct step_tables {
  // Byte 0 of each step again, on its own: the only byte on the chain from step to step (its bit
  // count shifts the window for the next lookup). A table of bytes first in the struct is read
  // with the index as it stands, which the processor does a cycle sooner than a scaled index.
  // The first table's 4096, then the long and the escape tables' repeated to 4096 each: the
  // step after a long code's zeros or an escape's code ORs its table's bits into its twelve
  // window bits, and the entries there depend on the low ten or six alone.
  std::array<uint8_t, 3 << step_bits> used_kind{};
  // The entries: the index without the bits on which they do not depend, so that the long and
  // escape tables keep to 8 and 2 KiB.
  std::array<step_entry, table_of(step_escape) + (1 << escape_index_bits)> steps{};
};

// Built while the library loads (kestrel_ac_decoder.cpp), so that the first decode does not pay
// for it (nor any decode for a guard).
extern const step_tables tables;

}  // namespace kestrel_ac_detail

// kestrel_decode_ac, always inline (same contract), in either form of the run (see above): both
// give the same blocks, results and damage for every input. The first form adds the escapes it
// meets to `escapes`; the second leaves it alone.
template <bool escapes_in_run>
[[gnu::always_inline]] inline kestrel_ac_result kestrel_decode_ac_inline(
    int16_t* block, uint64_t window, unsigned bits, kestrel_window_reader_t& state,
    unsigned& escapes) {
  using namespace kestrel_ac_detail;
  const step_tables& t = tables;
  // A local copy, so that the window stays in registers across the block's stores.
  kestrel_window_reader_t reader = state;
  reader.window = window;
  reader.bits = bits;
  // The scan entry of the position: the steps' pairs are read relative to it, and it moves
  // by their advance, so that no position is added to each pair.
  const uint8_t* at = scan.data() + 1;
  auto done = [&](bool damaged) {
    // Only what decoding moves goes back.
    state.next = reader.next;
    return kestrel_ac_result{reader.window, reader.bits, rows_before[at - scan.data()], damaged};
  };
  // The table of the next step (table_of its kind), which may be the first after the next
  // refill, and the index bits its entries depend on.
  unsigned table = 0;
  [[maybe_unused]] unsigned entry_bits = (1u << step_bits) - 1u;
  constexpr unsigned leaves = escapes_in_run ? step_leaves : step_escape_leaves;
  for (;;) {
    // A refill leaves at least 56 bits, for steps_per_refill steps; the first of them reads the
    // at least step_bits there were before it.
    const uint64_t before = reader.window;
    reader.refill();
    // The entries' first bytes summed: the low six bits are the bits used by the run (at most
    // 44); the kinds above them are read from the last entry alone.
    unsigned used = 0;
    unsigned e = 0;
    for (int i = 0; i < steps_per_refill; ++i) {
      const uint64_t window = i == 0 ? before : reader.window;
      const unsigned index = (static_cast<unsigned>(window) & ((1u << step_bits) - 1u)) | table;
      // The chain's byte first: the entry's seven loads become ready with it and, issued ahead
      // of it, would hold it back a cycle or two at the load ports (about 4 % of a frame). The
      // empty asm keeps the compiler from moving it after them.
      e = t.used_kind[index];
      asm("" : "+r"(e));
      // In the long table bits 10 and 11 go (1 << 12 less 1 << 10 is the two of them); the
      // second form's escape table keeps to its low eight.
      const step_entry& s =
          escapes_in_run ? t.steps[index & (entry_bits | table)]
                         : t.steps[index & ~(table - (table >> (step_bits - long_index_bits)))];
      if constexpr (escapes_in_run) {
        // An escape's level, from the refilled window (the first step's 12 bits may be all that
        // `before` holds): the last store's value when this step is an escape's.
        const int escape_level =
            static_cast<int>((reader.window >> kestrel_escape_run_bits) &
                             ((1u << kestrel_escape_level_bits) - 1u)) -
            kestrel_escape_level_offset;
        // Taken by a mask (the escape table's bit 13 spread), as a branch would guess wrong at
        // every escape; an escape entry's own last level is 0.
        const int escape_mask = static_cast<int>(table << (31 - (step_bits + 1))) >> 31;
        const int last_level = s.level[2] + (escape_level & escape_mask);
        block[at[s.position[0]]] = s.level[0];
        block[at[s.position[1]]] = s.level[1];
        block[at[s.position[2]]] = static_cast<int16_t>(last_level);
      } else {
        for (int k = 0; k < step_pairs; ++k) {
          block[at[s.position[k]]] = s.level[k];
        }
      }
      at += s.advance;
      // The count is the entry's low six bits, of which a shift takes no more.
      reader.window >>= e & 63;
      used += e;
      if constexpr (escapes_in_run) {
        // Kind k selects table k, whose entries depend on the low 12 - 2k bits.
        const unsigned kind_bits = e & (3u << step_kind_shift);
        table = kind_bits << (step_bits - step_kind_shift);
        entry_bits = ((1u << step_bits) - 1u) >> (kind_bits >> (step_kind_shift - 1));
      } else {
        // Only the long table is selected here; the kinds that leave select none.
        table = (e & step_long << step_kind_shift) << (step_bits - step_kind_shift);
      }
      if (e >= leaves) break;
    }
    reader.bits -= used & 63;
    // Position 64 is the end of a full block; only the end of block may follow it. Checked once
    // per refill: a damaged block's steps store on into index 0 (see `scan`).
    if (at > scan.data() + kestrel_last_position + 1) return done(true);
    if (e < leaves) continue;
    if (escapes_in_run || __builtin_expect(e >= step_leaves, 1)) return done(false);
    // An escape: its 6-bit code is consumed, its run and level follow, one pair with the
    // position checked before the store.
    ++escapes;
    reader.ensure();  // the escape's 18 bits
    const unsigned run = reader.read(kestrel_escape_run_bits);
    const int level =
        static_cast<int>(reader.read(kestrel_escape_level_bits)) - kestrel_escape_level_offset;
    const size_t p = static_cast<size_t>(at - scan.data()) + run;
    if (run == kestrel_last_position || p > kestrel_last_position) return done(true);
    block[scan[p]] = static_cast<int16_t>(level);
    at = scan.data() + p + 1;
  }
}

}  // namespace Processing::ZAV::Codecs
