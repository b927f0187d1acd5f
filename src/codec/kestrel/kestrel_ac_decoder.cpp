#include "codec/kestrel/kestrel_ac_decoder.h"

#include <array>

#include "codec/kestrel/kestrel_ac_decoder-inl.h"
#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs {

namespace kestrel_ac_detail {

namespace {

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

void pad_pairs(step_entry& entry, int count) {
  for (int i = count; i < step_pairs; ++i) {
    entry.position[i] = count > 0 ? entry.position[count - 1] : no_pair_offset;
    entry.level[i] = count > 0 ? entry.level[count - 1] : 0;
  }
}

step_tables build_tables() {
  step_tables t;
  constexpr uint32_t long_prefix_mask = (1u << long_prefix_bits) - 1u;
  for (uint32_t v = 0; v < (1u << step_bits); ++v) {
    int used = 0, count = 0, advance = 0;
    step_entry entry{};
    uint8_t kind = step_continue;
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
        // The escape's code, in a step that leaves room for its body (see
        // max_escape_step_bits); else the next step starts with it.
        if (used + kestrel_ac_escape.length <= max_escape_step_bits) {
          used += kestrel_ac_escape.length;
          kind = step_escape;
        }
        break;
      }
      int run = 0, level = 0;
      const int len = match_code(rest, left, run, level);
      if (len == 0) {
        // A code the step cannot finish: at the step's start it is a long code (every shorter
        // one matched), after pairs only once its seven zeros are all here.
        if (count == 0 || (left >= long_prefix_bits && (rest & long_prefix_mask) == 0)) {
          used += long_prefix_bits;
          kind = step_long;
        }
        break;
      }
      entry.position[count] = static_cast<uint8_t>(advance + run);
      entry.level[count] = static_cast<int8_t>(level);
      advance += run + 1;
      ++count;
      used += len;
    }
    pad_pairs(entry, count);
    entry.used_kind = static_cast<uint8_t>(used | kind << step_kind_shift);
    entry.advance = static_cast<uint8_t>(advance);
    t.steps[v] = entry;
    t.used_kind[v] = entry.used_kind;
  }
  for (uint32_t i = 0; i < (1u << long_index_bits); ++i) {
    const uint32_t bits = i << long_prefix_bits;  // seven zero bits, then the ten bits
    int run = 0, level = 0;
    const int len = match_code(bits, long_prefix_bits + long_index_bits, run, level);
    step_entry entry{};
    if (len == 0) {  // twelve zero bits: no code
      pad_pairs(entry, 0);
      entry.used_kind = static_cast<uint8_t>(step_end << step_kind_shift);
      entry.advance = long_invalid_advance;
    } else {
      entry.position[0] = static_cast<uint8_t>(run);
      entry.level[0] = static_cast<int8_t>(level);
      pad_pairs(entry, 1);
      entry.used_kind = static_cast<uint8_t>(len - long_prefix_bits);
      entry.advance = static_cast<uint8_t>(run + 1);
    }
    t.steps[table_of(step_long) + i] = entry;
  }
  // An escape's run and level: the run's three stores at its position, of which the decoder
  // gives the last the level.
  for (uint32_t i = 0; i < (1u << escape_index_bits); ++i) {
    const uint32_t run = i & ((1u << kestrel_escape_run_bits) - 1u);
    step_entry entry{};
    entry.position[0] = static_cast<uint8_t>(run);
    pad_pairs(entry, 1);
    entry.used_kind = static_cast<uint8_t>(escape_body_bits);
    entry.advance = static_cast<uint8_t>(run + 1);
    t.steps[table_of(step_escape) + i] = entry;
  }
  for (uint32_t v = 0; v < (1u << step_bits); ++v) {
    t.used_kind[table_of(step_long) + v] =
        t.steps[table_of(step_long) + (v & ((1u << long_index_bits) - 1u))].used_kind;
    t.used_kind[table_of(step_escape) + v] =
        t.steps[table_of(step_escape) + (v & ((1u << escape_index_bits) - 1u))].used_kind;
  }
  return t;
}

}  // namespace

const step_tables tables = build_tables();

}  // namespace kestrel_ac_detail

kestrel_ac_result kestrel_decode_ac(int16_t* block, uint64_t window, unsigned bits,
                                    kestrel_window_reader_t& state) {
  unsigned escapes = 0;
  return kestrel_decode_ac_inline<false>(block, window, bits, state, escapes);
}

kestrel_ac_result kestrel_decode_ac_escapes_in_run(int16_t* block, uint64_t window,
                                                   unsigned bits,
                                                   kestrel_window_reader_t& state) {
  unsigned escapes = 0;
  return kestrel_decode_ac_inline<true>(block, window, bits, state, escapes);
}

}  // namespace Processing::ZAV::Codecs
