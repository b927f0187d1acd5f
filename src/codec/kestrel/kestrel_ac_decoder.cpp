#include "codec/kestrel/kestrel_ac_decoder.h"

#include <array>

#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs {

namespace {

// One step decodes up to three codes that the next 12 bits complete and says what follows them:
//   bits 0-3   bits consumed by the step
//   bits 4-5   what follows the pairs: continue, end of block (consumed), escape (its 6-bit code
//              consumed) or a long code (nothing consumed; the 12 bits start with 7 zeros)
//   bit 6      the step holds at least one (run, level) pair
//   bits 8-15  how far the pairs move the position: the sum of run + 1 over them
//   bits 16+   three pairs, 16 bits each: the pair's position relative to the step's first
//              position (8 bits) and its signed level (8 bits). A step with fewer pairs repeats
//              its last one, so that every step stores three times without a branch.
// The pairs' positions are known from the table alone, so their stores do not wait for each
// other; only the position itself is carried from step to step.
enum step_kind : uint64_t { step_continue = 0, step_end = 1, step_escape = 2, step_long = 3 };
constexpr int step_pairs = 3;
constexpr uint64_t step_has_pairs = 1u << 6;

// A code that the first table cannot finish begins with seven zero bits; the next ten bits
// decide it. Entry: run (bits 0-5), signed level (bits 8-15), total length with sign (bits 16-20);
// length 0 marks the invalid run of twelve zero bits.
constexpr int long_prefix_bits = 7;
constexpr int long_index_bits = 10;

// Zigzag positions with the block row of each: raster index (bits 0-5) and 1 << row (bits 8-15).
// Positions past 63, which only a damaged block reaches, land on the DC with no row: the step
// that reaches them reports the damage, and a damaged block is never shown.
constexpr int scan_entries = 64 + step_pairs * 32;
constexpr std::array<uint16_t, scan_entries> make_scan() {
  std::array<uint16_t, scan_entries> scan{};
  for (int p = 0; p < 64; ++p) {
    scan[p] = static_cast<uint16_t>(kestrel_zigzag_scan[p] | (1u << (kestrel_zigzag_scan[p] >> 3)) << 8);
  }
  return scan;
}
constexpr std::array<uint16_t, scan_entries> scan = make_scan();

struct step_tables {
  std::array<uint64_t, 4096> steps{};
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
  for (uint32_t v = 0; v < 4096; ++v) {
    int used = 0, count = 0, advance = 0;
    uint64_t entry = 0, kind = step_continue, last_pair = 0;
    while (count < step_pairs) {
      const uint32_t rest = v >> used;
      const int left = 12 - used;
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
    t.steps[v] = entry | static_cast<uint64_t>(used) | kind << 4 |
                 (count > 0 ? step_has_pairs : 0) | static_cast<uint64_t>(advance) << 8;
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

const step_tables& tables() {
  static const step_tables t = build_tables();
  return t;
}
// Built while the library loads, so that the first decode does not pay for it.
[[maybe_unused]] const step_tables& tables_at_load = tables();

}  // namespace

kestrel_ac_result kestrel_decode_ac(int16_t* block, kestrel_window_reader_t& state) {
  const step_tables& t = tables();
  // A local copy, so that the window stays in registers across the block's stores.
  kestrel_window_reader_t reader = state;
  unsigned p = 1;
  unsigned mask = 0;
  // Escapes and long codes, one pair at a time with the position checked before the store.
  auto store = [&](unsigned run, int level) {
    p += run;
    if (p > kestrel_last_position) return false;
    block[kestrel_zigzag_scan[p]] = static_cast<int16_t>(level);
    mask |= scan[p] >> 8;
    ++p;
    return true;
  };
  auto done = [&](bool damaged) {
    state = reader;
    return kestrel_ac_result{static_cast<uint16_t>(mask), damaged};
  };
  for (;;) {
    // A refill leaves at least 56 bits: four steps of at most 12 bits each. The first step that
    // is not a plain continuation leaves the run.
    reader.refill();
    uint64_t e = 0;
    int i = 0;
    for (; i < 4; ++i) {
      e = t.steps[reader.peek(12)];
      if (e & step_has_pairs) {
        for (int k = 0; k < step_pairs; ++k) {
          const auto pair = static_cast<uint32_t>(e >> (16 + 16 * k));
          const uint16_t z = scan[p + (pair & 0xFF)];
          block[z & 0x3F] = static_cast<int8_t>(pair >> 8);
          mask |= z >> 8;
        }
        p += static_cast<unsigned>(e >> 8) & 0xFF;
        // Position 64 is the end of a full block; only the end of block may follow it.
        if (p > kestrel_last_position + 1) return done(true);
      }
      reader.consume(static_cast<int>(e & 15));
      if (((e >> 4) & 3) != step_continue) break;
    }
    if (i == 4) continue;
    switch (static_cast<step_kind>((e >> 4) & 3)) {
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
