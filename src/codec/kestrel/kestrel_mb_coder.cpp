#include "codec/kestrel/kestrel_mb_coder.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "codec/kestrel/kestrel_fdct.h"
#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs {

namespace {

struct coded_block {
  uint8_t slot;
  uint8_t component;
};

// Blocks of each type in coding order: the colour blocks, then for the types with alpha the four
// alpha blocks (the 4:2:2 list's last four).
constexpr coded_block order_420[] = {{0, kestrel_luma}, {1, kestrel_luma}, {2, kestrel_luma},
                                     {3, kestrel_luma}, {4, kestrel_cb},   {8, kestrel_cr}};
constexpr coded_block order_422[] = {
    {0, kestrel_luma},   {1, kestrel_luma},   {2, kestrel_luma},   {3, kestrel_luma},
    {4, kestrel_cb},     {8, kestrel_cr},     {5, kestrel_cb},     {9, kestrel_cr},
    {12, kestrel_alpha}, {13, kestrel_alpha}, {14, kestrel_alpha}, {15, kestrel_alpha}};
constexpr coded_block order_444[] = {
    {0, kestrel_luma},   {1, kestrel_luma},   {2, kestrel_luma},   {3, kestrel_luma},
    {4, kestrel_cb},     {8, kestrel_cr},     {5, kestrel_cb},     {9, kestrel_cr},
    {6, kestrel_cb},     {10, kestrel_cr},    {7, kestrel_cb},     {11, kestrel_cr},
    {12, kestrel_alpha}, {13, kestrel_alpha}, {14, kestrel_alpha}, {15, kestrel_alpha}};
constexpr std::span<const coded_block, 4> order_alpha(order_422 + 8, 4);

struct block_list {
  const coded_block* colour;
  int colour_count;
  bool alpha;
};

struct transform_list {
  const coded_block* blocks;
  int count;
};

transform_list transform_order(int32_t type) {
  switch (type) {
    case 0:
      return {order_420, 6};
    case 4:
      return {order_444, 12};
    case 7:
      return {order_422, 12};
    case 9:
      return {order_444, 16};
    default:
      return {order_422, 8};
  }
}

constexpr block_list blocks_of(int32_t type) {
  switch (type) {
    case 0:
      return {order_420, 6, false};
    case 4:
      return {order_444, 12, false};
    case 7:
      return {order_422, 8, true};
    case 9:
      return {order_444, 12, true};
    default:
      return {order_422, 8, false};
  }
}

constexpr bool uses_luma_table(uint8_t component) {
  return component == kestrel_luma || component == kestrel_alpha;
}

// The writer with its capacity checked on every put: for the macroblocks that may reach past the
// capacity, where the writer's overflow rule decides what is stored.
struct checked_bits {
  kestrel_bit_writer_t& w;
  void put(uint32_t value, uint32_t n) { w.put(value, static_cast<int>(n)); }
  void put_entry(uint32_t e) { w.put(e >> 8, static_cast<int>(e & 0xFF)); }
  void flush() {}
};

// The block coders put at most 56 bits between flushes: a flush follows the DC code (with its
// prefix, at most 2 + 21 bits) and the first AC code (24 bits at most), every second AC code
// after that, and the end of block.

template <class Bits>
[[gnu::always_inline]] inline void put_dc(const kestrel_mb_coder_t& s,
                                          const kestrel_vlc_tables_t& t, uint8_t slot,
                                          uint8_t component, Bits& w) {
  const int32_t d = std::clamp<int32_t>(s.blocks[slot][0], -2048, 2047);
  w.put_entry((uses_luma_table(component) ? t.dc_luma : t.dc_chroma)[d + 2048]);
}

// DC code, AC codes of the non-zero coefficients, end of block.
template <class Bits>
[[gnu::always_inline]] inline void code_block(const kestrel_mb_coder_t& s,
                                              const kestrel_vlc_tables_t& t, uint8_t slot,
                                              uint8_t component, Bits& w) {
  put_dc(s, t, slot, component, w);
  // Bit i - 1 stands for scan position i, walked lowest bit first: clearing the lowest bit does
  // not wait for the bit search, so the only chain from one coefficient to the next is one AND.
  // The AC values are in the coder's form (level times 16), so a coefficient's entry is one
  // scaled add away; any 16 bits stay inside the table.
  const uint16_t* ac = reinterpret_cast<const uint16_t*>(s.blocks[slot] + 1);
  uint64_t mask = s.ac_mask[slot];
  uint64_t last = 0;  // scan position after the previous coefficient, less one
  if (mask) {
    const uint64_t at = static_cast<uint64_t>(__builtin_ctzll(mask));
    mask &= mask - 1;
    w.put_entry(t.ac[kestrel_ac_index_of_stored(ac[at]) + at]);
    last = at + 1;
  }
  w.flush();
  while (mask) {
    uint64_t at = static_cast<uint64_t>(__builtin_ctzll(mask));
    mask &= mask - 1;
    w.put_entry(t.ac[kestrel_ac_index_of_stored(ac[at]) + (at - last)]);
    last = at + 1;
    if (!mask) break;
    at = static_cast<uint64_t>(__builtin_ctzll(mask));
    mask &= mask - 1;
    w.put_entry(t.ac[kestrel_ac_index_of_stored(ac[at]) + (at - last)]);
    last = at + 1;
    w.flush();
  }
  w.put(kestrel_ac_end_of_block.bits, kestrel_ac_end_of_block.length);
  w.flush();
}

// Under the prefix syntax: empty blocks cost "10", DC-only blocks "11" and their DC code, other
// blocks "0" and the whole block.
template <class Bits>
[[gnu::always_inline]] inline void code_block_prefixed(const kestrel_mb_coder_t& s,
                                                       const kestrel_vlc_tables_t& t, uint8_t slot,
                                                       uint8_t component, bool plain, Bits& w) {
  if (plain) {
    code_block(s, t, slot, component, w);
    return;
  }
  switch (s.status[slot]) {
    case 0:
      w.put(kestrel_block_mode_flat.bits, kestrel_block_mode_flat.length);
      w.flush();
      break;
    case 2:
      w.put(kestrel_block_mode_dc_only.bits, kestrel_block_mode_dc_only.length);
      put_dc(s, t, slot, component, w);
      w.flush();
      break;
    default:
      w.put(kestrel_block_mode_plain.bits, kestrel_block_mode_plain.length);
      code_block(s, t, slot, component, w);
      break;
  }
}

inline void write_skip_run(kestrel_mb_coder_t& state, kestrel_bit_writer_t& writer) {
  uint32_t n = state.skip_count;
  while (n > kestrel_skip_run_max_code) {
    writer.put(0, kestrel_skip_run_continue_bits);
    n -= kestrel_skip_run_continue;
  }
  const kestrel_vlc code = kestrel_skip_run_code(static_cast<int>(n));
  writer.put(code.bits, code.length);
  state.skip_count = 0;
}

// Bits the block-mode prefixes save per block status (0 empty, 1 AC only, 2 DC only, 3 both).
constexpr int8_t savings_luma[4] = {5, -1, 2, -1};
constexpr int8_t savings_chroma[4] = {4, -1, 2, -1};

// The masks leave out the DC at position 0, so the DC is replaced after the scan.
void predict_dc(kestrel_mb_coder_t& state, const coded_block* order, int count,
                int16_t* const* blocks, const uint64_t* ac_masks) {
  for (int i = 0; i < count; ++i) {
    const coded_block& b = order[i];
    int16_t* block = blocks[i];
    const int16_t dc = block[0];
    block[0] = static_cast<int16_t>(state.predictor[b.component] - dc);
    state.predictor[b.component] = dc;
    state.ac_mask[b.slot] = ac_masks[i];
    state.status[b.slot] =
        static_cast<uint8_t>((block[0] != 0 ? 2 : 0) | (state.ac_mask[b.slot] != 0 ? 1 : 0));
  }
}

}  // namespace

void kestrel_mb_coder_init(kestrel_mb_coder_t& state, const kestrel_quantiser_t* quant,
                           bool skip_block, bool short_dc, int32_t flags) {
  std::memset(static_cast<void*>(&state), 0, sizeof(state));
  state.quant = quant;
  state.transform = kestrel_mb_transform;
  state.code = skip_block ? kestrel_code_mb_skip : kestrel_code_mb;
  const bool vector = (flags & 8) != 0;
  state.fdct = vector ? kestrel_fdct_quant : kestrel_fdct_quant_portable;
  state.scan = vector ? kestrel_scan_mask : kestrel_scan_mask_portable;
  kestrel_mb_coder_set_dc_mode(state, short_dc);
}

void kestrel_mb_coder_set_dc_mode(kestrel_mb_coder_t& state, bool short_dc) {
  state.dc_reset = short_dc ? kestrel_dc_reset_short : kestrel_dc_reset;
  kestrel_mb_coder_reset_dc(state);
}

void kestrel_mb_coder_reset_dc(kestrel_mb_coder_t& state) {
  for (int16_t& p : state.predictor) p = state.dc_reset;
}

void kestrel_mb_transform(kestrel_mb_coder_t& state, int32_t type) {
  const auto [order, count] = transform_order(type);
  // The vector kernel set transforms and scans the macroblock's blocks in one call, several per
  // vector; the portable set goes block by block. Only the first `count` entries are used.
  int16_t* blocks[16];
  uint64_t ac_masks[16];
  for (int i = 0; i < count; ++i) blocks[i] = state.blocks[order[i].slot];
  if (state.fdct == kestrel_fdct_quant && state.scan == kestrel_scan_mask) {
    kestrel_fdct_quant_scan_coded(static_cast<unsigned>(count), blocks, *state.quant, ac_masks);
  } else {
    for (int i = 0; i < count; ++i) {
      state.fdct(blocks[i], state.quant->natural);
      state.scan(blocks[i]);
      ac_masks[i] = kestrel_to_coder_form(blocks[i]);
    }
  }
  predict_dc(state, order, count, blocks, ac_masks);
}

bool kestrel_mb_packed422_type(int32_t type) {
  return transform_order(type).blocks == order_422 && transform_order(type).count == 8;
}

bool kestrel_mb_transform_packed422(kestrel_mb_coder_t& state, const uint8_t* src,
                                    ptrdiff_t stride, bool luma_high) {
  int16_t* blocks[8];
  uint64_t ac_masks[8];
  for (int i = 0; i < 8; ++i) blocks[i] = state.blocks[order_422[i].slot];
  if (!kestrel_fdct_quant_packed422(src, stride, luma_high, blocks, *state.quant, ac_masks))
    return false;
  predict_dc(state, order_422, 8, blocks, ac_masks);
  return true;
}

namespace {

// The colour blocks of a type's list one after another. Unrolled for the unchecked writer: each
// block's slot and DC table are then constants, and each block's branches its own. The checked
// writer, which serves only the last macroblocks before the capacity, keeps one copy.
template <block_list List, class Bits, size_t... I>
[[gnu::always_inline]] inline void code_colour(const kestrel_mb_coder_t& state,
                                               const kestrel_vlc_tables_t& tables, bool plain,
                                               Bits& w, std::index_sequence<I...>) {
  if constexpr (std::is_same_v<Bits, kestrel_unchecked_bits>) {
    (code_block_prefixed(state, tables, List.colour[I].slot, List.colour[I].component, plain, w),
     ...);
  } else {
    for (const auto& b : std::span(List.colour, List.colour_count))
      code_block_prefixed(state, tables, b.slot, b.component, plain, w);
  }
}

template <block_list List, class Bits>
[[gnu::always_inline]] inline void code_plain(const kestrel_mb_coder_t& state,
                                              const kestrel_vlc_tables_t& tables, Bits& w) {
  code_colour<List>(state, tables, true, w, std::make_index_sequence<List.colour_count>());
  if constexpr (List.alpha)
    for (const auto& b : order_alpha) code_block(state, tables, b.slot, b.component, w);
}

template <block_list List, class Bits>
[[gnu::always_inline]] inline void code_prefixed(const kestrel_mb_coder_t& state,
                                                 const kestrel_vlc_tables_t& tables,
                                                 bool alpha_coded, Bits& w) {
  const bool plain = state.savings < 0;
  w.put(plain ? 1 : 0, 1);
  code_colour<List>(state, tables, plain, w, std::make_index_sequence<List.colour_count>());
  if constexpr (List.alpha) {
    w.put(alpha_coded ? 0 : 1, 1);
    w.flush();
    if (alpha_coded)
      for (const auto& b : order_alpha)
        code_block_prefixed(state, tables, b.slot, b.component, plain, w);
  }
}

// The coders work on a local copy of the writer: its fields then stay in registers, where the
// byte stores into the output would otherwise force a reload after every code. A macroblock
// whose worst case fits in the room left is coded without a capacity check per code.
template <int32_t Type>
void code_mb(kestrel_mb_coder_t& state, const kestrel_vlc_tables_t& tables, int32_t type,
             kestrel_bit_writer_t& out) {
  constexpr block_list list = blocks_of(Type);
  kestrel_bit_writer_t writer = out;
  if (writer.has_room(kestrel_mb_max_bits(type))) {
    kestrel_unchecked_bits bits(writer);
    code_plain<list>(state, tables, bits);
    bits.finish(writer);
  } else {
    checked_bits bits{writer};
    code_plain<list>(state, tables, bits);
  }
  out = writer;
}

template <int32_t Type>
void code_mb_skip(kestrel_mb_coder_t& state, const kestrel_vlc_tables_t& tables, int32_t type,
                  kestrel_bit_writer_t& out) {
  constexpr block_list list = blocks_of(Type);
  uint8_t any = 0, alpha_any = 0;
  int savings = 0;
  for (int i = 0; i < list.colour_count; ++i) {
    const auto& b = list.colour[i];
    any |= state.status[b.slot];
    savings += (b.component == kestrel_luma ? savings_luma : savings_chroma)[state.status[b.slot]];
  }
  if constexpr (list.alpha)
    for (const auto& b : order_alpha) {
      alpha_any |= state.status[b.slot];
      savings += savings_luma[state.status[b.slot]];
    }
  any |= alpha_any;
  state.any_coded = any;
  state.savings = static_cast<int8_t>(savings);
  if (any == 0) {
    ++state.skip_count;
    return;
  }
  kestrel_bit_writer_t writer = out;
  write_skip_run(state, writer);
  if (writer.has_room(kestrel_mb_max_bits(type))) {
    kestrel_unchecked_bits bits(writer);
    code_prefixed<list>(state, tables, alpha_any != 0, bits);
    bits.finish(writer);
  } else {
    checked_bits bits{writer};
    code_prefixed<list>(state, tables, alpha_any != 0, bits);
  }
  out = writer;
}

// Calls f with a constant type that has the block list of `type`.
template <class F>
void with_list_type(int32_t type, F&& f) {
  switch (type) {
    case 0:
      return f(std::integral_constant<int32_t, 0>());
    case 4:
      return f(std::integral_constant<int32_t, 4>());
    case 7:
      return f(std::integral_constant<int32_t, 7>());
    case 9:
      return f(std::integral_constant<int32_t, 9>());
    default:
      return f(std::integral_constant<int32_t, 2>());
  }
}

}  // namespace

void kestrel_code_mb(kestrel_mb_coder_t& state, const kestrel_vlc_tables_t& tables, int32_t type,
                     kestrel_bit_writer_t& out) {
  with_list_type(type, [&](auto t) { code_mb<decltype(t)::value>(state, tables, type, out); });
}

void kestrel_code_mb_skip(kestrel_mb_coder_t& state, const kestrel_vlc_tables_t& tables,
                          int32_t type, kestrel_bit_writer_t& out) {
  with_list_type(type, [&](auto t) { code_mb_skip<decltype(t)::value>(state, tables, type, out); });
}

void kestrel_flush_skip_run(kestrel_mb_coder_t& state, kestrel_bit_writer_t& writer) {
  write_skip_run(state, writer);
}

}  // namespace Processing::ZAV::Codecs
