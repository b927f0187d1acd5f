#include "codec/kestrel/kestrel_mb_coder.h"

#include <algorithm>
#include <cstring>

#include "codec/kestrel/kestrel_fdct.h"
#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs {

namespace {

struct coded_block {
  uint8_t slot;
  uint8_t component;
};

// Blocks of each type in coding order.
constexpr coded_block order_420[] = {{0, kestrel_luma}, {1, kestrel_luma}, {2, kestrel_luma},
                                     {3, kestrel_luma}, {4, kestrel_cb},   {8, kestrel_cr}};
constexpr coded_block order_422[] = {{0, kestrel_luma}, {1, kestrel_luma}, {2, kestrel_luma},
                                     {3, kestrel_luma}, {4, kestrel_cb},   {8, kestrel_cr},
                                     {5, kestrel_cb},   {9, kestrel_cr}};
constexpr coded_block order_444[] = {
    {0, kestrel_luma}, {1, kestrel_luma}, {2, kestrel_luma}, {3, kestrel_luma},
    {4, kestrel_cb},   {8, kestrel_cr},   {5, kestrel_cb},   {9, kestrel_cr},
    {6, kestrel_cb},   {10, kestrel_cr},  {7, kestrel_cb},   {11, kestrel_cr}};
constexpr coded_block order_alpha[] = {
    {12, kestrel_alpha}, {13, kestrel_alpha}, {14, kestrel_alpha}, {15, kestrel_alpha}};

struct block_list {
  const coded_block* colour;
  int colour_count;
  bool alpha;
};

block_list blocks_of(int32_t type) {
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

inline void put_entry(kestrel_bit_writer_t& w, uint32_t e) { w.put(e >> 8, e & 0xFF); }

inline void code_dc(const kestrel_mb_coder_t& s, const kestrel_vlc_tables_t& t, uint8_t slot,
                    uint8_t component, kestrel_bit_writer_t& w) {
  const int32_t d = std::clamp<int32_t>(s.blocks[slot][0], -2048, 2047);
  put_entry(w, (uses_luma_table(component) ? t.dc_luma : t.dc_chroma)[d + 2048]);
}

// Bit i moves to bit 63 - i.
inline uint64_t reverse64(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  return __builtin_bswap64(x);
}

// DC code, AC codes of the non-zero coefficients, end of block.
inline void code_block(const kestrel_mb_coder_t& s, const kestrel_vlc_tables_t& t, uint8_t slot,
                       uint8_t component, kestrel_bit_writer_t& w) {
  code_dc(s, t, slot, component, w);
  const int16_t* block = s.blocks[slot];
  // Walked lowest bit first (bit i - 1 for scan position i): clearing the lowest bit does not
  // wait for the bit search, so the only chain from one coefficient to the next is one AND.
  // Levels are within +-2047 for any picture the fetch can produce; the mask only keeps a
  // damaged block inside the table.
  uint64_t mask = reverse64(s.ac_mask[slot]);
  int last = 0;
  while (mask) {
    const int position = __builtin_ctzll(mask) + 1;
    mask &= mask - 1;
    const int run = position - last - 1;
    last = position;
    put_entry(w, t.ac[((block[position] + 2048) & 4095) * 64 + run]);
  }
  w.put(kestrel_ac_end_of_block.bits, kestrel_ac_end_of_block.length);
}

// Under the prefix syntax: empty blocks cost "10", DC-only blocks "11" and their DC code, other
// blocks "0" and the whole block.
inline void code_block_prefixed(const kestrel_mb_coder_t& s, const kestrel_vlc_tables_t& t,
                                uint8_t slot, uint8_t component, bool plain,
                                kestrel_bit_writer_t& w) {
  if (plain) {
    code_block(s, t, slot, component, w);
    return;
  }
  switch (s.status[slot]) {
    case 0:
      w.put(kestrel_block_mode_flat.bits, kestrel_block_mode_flat.length);
      break;
    case 2:
      w.put(kestrel_block_mode_dc_only.bits, kestrel_block_mode_dc_only.length);
      code_dc(s, t, slot, component, w);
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

}  // namespace

void kestrel_mb_coder_init(kestrel_mb_coder_t& state, const int16_t* quant, bool skip_block,
                           bool short_dc, int32_t flags) {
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
  const block_list list = blocks_of(type);
  coded_block order[16];
  int count = 0;
  for (int i = 0; i < list.colour_count; ++i) order[count++] = list.colour[i];
  if (list.alpha)
    for (const auto& b : order_alpha) order[count++] = b;
  // The vector kernel set transforms and scans the macroblock's blocks in one call, several per
  // vector; the portable set goes block by block.
  int16_t* blocks[16] = {};
  uint64_t zero[16] = {};
  for (int i = 0; i < count; ++i) blocks[i] = state.blocks[order[i].slot];
  if (state.fdct == kestrel_fdct_quant && state.scan == kestrel_scan_mask) {
    kestrel_fdct_quant_scan_blocks(static_cast<unsigned>(count), blocks, state.quant, zero);
  } else {
    for (int i = 0; i < count; ++i) {
      state.fdct(blocks[i], state.quant);
      zero[i] = state.scan(blocks[i]);
    }
  }
  // The scan leaves the DC at position 0 and its mask bit is dropped here, so the DC is replaced
  // after the scan.
  for (int i = 0; i < count; ++i) {
    const coded_block& b = order[i];
    int16_t* block = blocks[i];
    const int16_t dc = block[0];
    block[0] = static_cast<int16_t>(state.predictor[b.component] - dc);
    state.predictor[b.component] = dc;
    state.ac_mask[b.slot] = ~zero[i] << 1;
    state.status[b.slot] =
        static_cast<uint8_t>((block[0] != 0 ? 2 : 0) | (state.ac_mask[b.slot] != 0 ? 1 : 0));
  }
}

// The coders work on a local copy of the writer: its fields then stay in registers, where the
// byte stores into the output would otherwise force a reload after every code.
void kestrel_code_mb(kestrel_mb_coder_t& state, const kestrel_vlc_tables_t& tables, int32_t type,
                     kestrel_bit_writer_t& out) {
  kestrel_bit_writer_t writer = out;
  const block_list list = blocks_of(type);
  for (int i = 0; i < list.colour_count; ++i)
    code_block(state, tables, list.colour[i].slot, list.colour[i].component, writer);
  if (list.alpha)
    for (const auto& b : order_alpha) code_block(state, tables, b.slot, b.component, writer);
  out = writer;
}

void kestrel_code_mb_skip(kestrel_mb_coder_t& state, const kestrel_vlc_tables_t& tables,
                          int32_t type, kestrel_bit_writer_t& out) {
  const block_list list = blocks_of(type);
  uint8_t any = 0, alpha_any = 0;
  int savings = 0;
  for (int i = 0; i < list.colour_count; ++i) {
    const auto& b = list.colour[i];
    any |= state.status[b.slot];
    savings += (b.component == kestrel_luma ? savings_luma : savings_chroma)[state.status[b.slot]];
  }
  if (list.alpha)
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
  const bool plain = state.savings < 0;
  writer.put(plain ? 1 : 0, 1);
  for (int i = 0; i < list.colour_count; ++i)
    code_block_prefixed(state, tables, list.colour[i].slot, list.colour[i].component, plain,
                        writer);
  if (list.alpha) {
    writer.put(alpha_any == 0 ? 1 : 0, 1);
    if (alpha_any != 0)
      for (const auto& b : order_alpha)
        code_block_prefixed(state, tables, b.slot, b.component, plain, writer);
  }
  out = writer;
}

void kestrel_flush_skip_run(kestrel_mb_coder_t& state, kestrel_bit_writer_t& writer) {
  write_skip_run(state, writer);
}

}  // namespace Processing::ZAV::Codecs
