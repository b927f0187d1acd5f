/*
 * Builds lookup tables that give each DC differential and each AC (run, signed level) pair its
 * code for a least-significant-bit-first packer, packed as code << 8 | length.
 * kestrel_shared_vlc_tables builds one instance on first use and hands it to every caller;
 * kestrel_dc_code reads its DC entries.
 */
#include "codec/kestrel/kestrel_vlc_tables.h"

#include <iterator>
#include <memory>
#include <mutex>

#include "codec/kestrel/kestrel_tables.h"

namespace Processing::ZAV::Codecs {

namespace {

// The longest code, the escape, has 24 bits, so the shift keeps all of it.
uint32_t entry(uint32_t code, int length) { return code << 8 | static_cast<uint32_t>(length); }

uint32_t dc_entry(const kestrel_vlc& size_code, int d) {
  const int size = kestrel_dc_size(d);
  // Luma d = -3: size 2, magnitude bits 0, size code "01" packs as 2, giving entry 2 << 8 | 4.
  const uint32_t code = size_code.bits | kestrel_dc_magnitude_bits(d, size) << size_code.length;
  return entry(code, size_code.length + size);
}

}  // namespace

void kestrel_build_vlc_tables(kestrel_vlc_tables_t& tables) {
  for (int d = -2047; d <= 2047; ++d) {
    const int size = kestrel_dc_size(d);
    tables.dc_luma[d + 2048] = dc_entry(kestrel_dc_size_luma[size], d);
    tables.dc_chroma[d + 2048] = dc_entry(kestrel_dc_size_chroma[size], d);
  }
  // -2048 has no code of its own: it is coded as -2047.
  tables.dc_luma[0] = tables.dc_luma[1];
  tables.dc_chroma[0] = tables.dc_chroma[1];

  // Escapes go in first so that the table codes written next replace them.
  for (int run = 0; run < 64; ++run)
    for (int level = -2048; level <= 2047; ++level) {
      const uint32_t escape = kestrel_ac_escape.bits |
                              static_cast<uint32_t>(run) << kestrel_ac_escape.length |
                              static_cast<uint32_t>(level + kestrel_escape_level_offset)
                                  << (kestrel_ac_escape.length + kestrel_escape_run_bits);
      tables.ac[kestrel_ac_index(run, level)] = entry(escape, kestrel_escape_length);
    }
  for (const auto& c : kestrel_ac_codes)
    for (int sign = 0; sign < 2; ++sign) {
      const int level = sign ? -c.level : c.level;
      // Run 0, level -1: code 1 | 1 << 2 = 5, length 3.
      tables.ac[kestrel_ac_index(c.run, level)] =
          entry(c.code.bits | static_cast<uint32_t>(sign) << c.code.length, c.code.length + 1);
    }
  for (uint32_t i = 64 * 4096; i < std::size(tables.ac); ++i) tables.ac[i] = 0;
}

const kestrel_vlc_tables_t& kestrel_shared_vlc_tables() {
  static const std::unique_ptr<kestrel_vlc_tables_t> tables = [] {
    auto t = std::make_unique<kestrel_vlc_tables_t>();
    kestrel_build_vlc_tables(*t);
    return t;
  }();
  return *tables;
}

kestrel_dc_code_t kestrel_dc_code(const kestrel_vlc_tables_t& tables, int32_t differential,
                                  bool luma) {
  // -2048 reads index 0, which holds the code of -2047.
  const int32_t d = differential < -2048 ? -2048 : differential > 2047 ? 2047 : differential;
  const uint32_t e = (luma ? tables.dc_luma : tables.dc_chroma)[d + 2048];
  return {e >> 8, static_cast<int>(e & 0xFF)};
}

}  // namespace Processing::ZAV::Codecs
