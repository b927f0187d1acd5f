#include "codec/kestrel/kestrel_ac_decoder.h"

#include <array>

#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs {

namespace {

// One step decodes up to three codes that the next 11 bits complete and says what follows them:
//   bits 0-3   bits consumed by the step (bits 4-5 are clear, so that a shift may take the
//              entry's low six bits as its count)
//   bits 6-7   what follows the pairs: continue, end of block (consumed), escape (its 6-bit code
//              consumed) or a long code (nothing consumed; the 11 bits start with 7 zeros)
//   bits 8-15  how far the pairs move the position: the sum of run + 1 over them
//   bits 16+   three pairs, 16 bits each: the pair's position relative to the step's first
//              position (8 bits) and its signed level (8 bits). A step with fewer pairs repeats
//              its last one, and a step with none holds three zero pairs (a 0 stored at the
//              position, which holds 0 already), so that every step stores three times without
//              a branch.
// Coefficients are stored in scan order, so a pair's index is the position itself: the stores
// need nothing but the table and the position carried from step to step.
enum step_kind : uint64_t { step_continue = 0, step_end = 1, step_escape = 2, step_long = 3 };
constexpr int step_pairs = 3;
constexpr int step_kind_shift = 6;
// 11 bits: the table (16 KiB) leaves room in the first-level cache, and five steps follow
// each refill.
constexpr int step_bits = 11;
constexpr int steps_per_refill = 56 / step_bits;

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

struct step_tables {
  std::array<uint64_t, 1 << step_bits> steps{};
  std::array<uint32_t, 1 << long_index_bits> longs{};
};

// Matches one table code with its sign at the low end of `bits` (n bits available). Returns the
// code's length with sign, or 0 when no code fits.
int match_code(uint32_t bits, int n, int& run, int& level) {
  for (const auto& e : kestrel_ac_codes) {
    const int len = e.code.length + 1;
    if (len > n) continue;
    if ((bits & ((1u << e.code.length) - 1u)) != e.code.bits) continue;
    run = e.run;
    level = ((bits >> e.code.length) & 1u) ? -e.level : e.level;
    return len;
  }
  return 0;
}

step_tables build_tables() {
  step_tables t;
  for (uint32_t v = 0; v < (1u << step_bits); ++v) {
    int used = 0, count = 0, advance = 0;
    uint64_t entry = 0, kind = step_continue, last_pair = 0;
    while (count < step_pairs) {
      const uint32_t rest = v >> used;
      const int left = step_bits - used;
      if (left >= kestrel_ac_end_of_block.length &&
          (rest & 0xF) == kestrel_ac_end_of_block.bits) {
        used += kestrel_ac_end_of_block.length;
        kind = step_end;
        break;
      }
      if (left >= kestrel_ac_escape.length && (rest & 0x3F) == kestrel_ac_escape.bits) {
        used += kestrel_ac_escape.length;
        kind = step_escape;
        break;
      }
      int run = 0, level = 0;
      const int len = match_code(rest, left, run, level);
      if (len == 0) {
        if (count == 0) kind = step_long;
        break;
      }
      last_pair = static_cast<uint64_t>(advance + run) | static_cast<uint64_t>(level & 0xFF) << 8;
      entry |= last_pair << (16 + 16 * count);
      advance += run + 1;
      ++count;
      used += len;
    }
    for (int i = count; count > 0 && i < step_pairs; ++i) entry |= last_pair << (16 + 16 * i);
    t.steps[v] = entry | static_cast<uint64_t>(used) | kind << step_kind_shift |
                 static_cast<uint64_t>(advance) << 8;
  }
  for (uint32_t i = 0; i < t.longs.size(); ++i) {
    const uint32_t bits = i << long_prefix_bits;  // seven zero bits, then the ten bits
    int run = 0, level = 0;
    const int len = match_code(bits, long_prefix_bits + long_index_bits, run, level);
    t.longs[i] = len == 0 ? 0
                          : static_cast<uint32_t>(run) |
                                static_cast<uint32_t>(static_cast<uint8_t>(level)) << 8 |
                                static_cast<uint32_t>(len) << 16;
  }
  return t;
}

// Built while the library loads, so that the first decode does not pay for it (nor any decode
// for a guard).
const step_tables tables = build_tables();

}  // namespace

kestrel_ac_result kestrel_decode_ac(int16_t* coefficients, kestrel_window_reader_t& state) {
  // A step moves the position by at most three runs of up to 31 and their codes.
  static_assert(64 + steps_per_refill * step_pairs * 32 <= kestrel_ac_array,
                "the steps of one refill may store past the block");
  const step_tables& t = tables;
  // A local copy, so that the window stays in registers across the block's stores.
  kestrel_window_reader_t reader = state;
  // The next position p is at - coefficients. Position 64 is the end of a full block; only the
  // end of block may follow it.
  int16_t* at = coefficients + 1;
  int16_t* const end = coefficients + kestrel_last_position + 1;
  unsigned zero_rows = 0;
  // A step without pairs stores 0 at the position, which for a full block is index 64: often
  // the next block of the caller's work area, put back on the way out.
  const int16_t after_end = *end;
  // Escapes and long codes, one pair at a time with the position checked before the store.
  auto store = [&](unsigned run, int level) {
    at += run;
    if (at >= end) return false;
    *at++ = static_cast<int16_t>(level);
    return true;
  };
  auto done = [&](bool damaged) {
    *end = after_end;
    // Only what decoding moves goes back.
    state.window = reader.window;
    state.bits = reader.bits;
    state.next = reader.next;
    return kestrel_ac_result{static_cast<uint16_t>(zero_rows), damaged};
  };
  for (;;) {
    // A refill leaves at least 56 bits, for steps_per_refill steps. The first step that is not a
    // plain continuation leaves the run.
    reader.refill();
    uint64_t e = 0;
    int i = 0;
    for (; i < steps_per_refill; ++i) {
      e = t.steps[reader.peek(step_bits)];
      for (int k = 0; k < step_pairs; ++k) {
        const auto pair = static_cast<uint32_t>(e >> (16 + 16 * k));
        at[pair & 0xFF] = static_cast<int8_t>(pair >> 8);
      }
      at += (e >> 8) & 0xFF;
      // The count is the entry's low six bits, of which a shift takes no more.
      reader.window >>= e & 63;
      reader.bits -= static_cast<unsigned>(e & 15);
      if ((e >> step_kind_shift & 3) != step_continue) break;
    }
    // Checked once per refill: a damaged block's steps store on past the end, into the spill.
    if (at > end) return done(true);
    if (i == steps_per_refill) continue;
    switch (static_cast<step_kind>(e >> step_kind_shift & 3)) {
      case step_continue:
        break;
      case step_end:
        return done(false);
      case step_escape: {
        reader.ensure();  // the escape's 18 bits
        const unsigned run = reader.read(kestrel_escape_run_bits);
        const int level =
            static_cast<int>(reader.read(kestrel_escape_level_bits)) - kestrel_escape_level_offset;
        if (run == kestrel_last_position || !store(run, level)) {
          return done(true);
        }
        // A level of 0 leaves no trace in the coefficients: its row is reported instead.
        if (level == 0) zero_rows |= 1u << (kestrel_zigzag_scan[at - 1 - coefficients] >> 3);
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
