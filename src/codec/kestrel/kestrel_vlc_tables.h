// The encoder's code tables: every DC differential and every AC (run, level) pair joined with its
// sign or fixed-length suffix into one value in packing order, so that coding a coefficient is one
// lookup and one put.
#pragma once

#include <cstdint>

namespace Processing::ZAV::Codecs {

struct kestrel_vlc_tables_t {
  // DC differentials -2048..2047 at index d + 2048: code << 8 | length.
  uint32_t dc_luma[4096];
  uint32_t dc_chroma[4096];
  // AC pairs: run 0..63 and level -2048..2047 at index (level mod 4096) * 64 + run: code << 8 |
  // length (the table code with its sign bit, or the 24-bit escape). Level-major, so that the
  // small levels that make up nearly every block share a few kilobytes of cache whatever the run.
  // The last row's runs past 63 are empty codes, so that a coefficient stored in the coder's form
  // (kestrel_ac_index_of_stored) stays inside the table whatever its 16 bits.
  uint32_t ac[64 * 4096 + 64];
};

// Index into kestrel_vlc_tables_t::ac of level 0 of a coefficient's 16 bits (levels outside
// -2048..2047 wrap into that range), to which the run is added.
constexpr uint32_t kestrel_ac_index_of(uint16_t coefficient) {
  return (coefficient & 4095u) * 64;
}
// The same from a coefficient in the coder's form (its level times 16, see
// kestrel_fdct_quant_scan_coded): one scaled add from the stored 16 bits.
constexpr uint64_t kestrel_ac_index_of_stored(uint16_t stored) {
  return uint64_t{stored} * 4;
}
// Index into kestrel_vlc_tables_t::ac of (run 0..63, level -2048..2047).
constexpr uint32_t kestrel_ac_index(uint32_t run, int32_t level) {
  return kestrel_ac_index_of(static_cast<uint16_t>(level)) + run;
}

void kestrel_build_vlc_tables(kestrel_vlc_tables_t& tables);

// The tables shared by every encoder of the process, built on first use; any thread.
const kestrel_vlc_tables_t& kestrel_shared_vlc_tables();

struct kestrel_dc_code_t {
  uint32_t code;
  int length;
};
kestrel_dc_code_t kestrel_dc_code(const kestrel_vlc_tables_t& tables, int32_t differential,
                                  bool luma);

}  // namespace Processing::ZAV::Codecs
