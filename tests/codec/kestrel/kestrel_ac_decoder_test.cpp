#include "codec/kestrel/kestrel_ac_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/kestrel/kestrel_idct.h"
#include "codec/kestrel/kestrel_tables.h"
#include "support/kestrel_frame_builder.h"

namespace {

using namespace Processing::ZAV::Codecs;

// Decodes a block the slow way: one bit at a time, matching the printed code strings.
struct reference_result {
  int16_t block[64] = {};
  uint16_t mask = 0;    // the rows that received a coefficient
  uint16_t passed = 0;  // the rows the scan passed up to the last coefficient
  bool damaged = false;
  uint64_t bits = 0;
};

// The table codes as plain bit strings.
const std::map<std::string, const kestrel_ac_code*>& codes() {
  static const auto map = [] {
    std::map<std::string, const kestrel_ac_code*> m;
    for (const auto& e : kestrel_ac_codes) {
      std::string text;
      for (const char* c = e.text; *c; ++c) {
        if (*c != ' ') text += *c;
      }
      m[text] = &e;
    }
    return m;
  }();
  return map;
}

reference_result reference_decode(const std::vector<uint8_t>& data, uint64_t start) {
  reference_result r;
  r.bits = start;
  auto bit = [&](uint64_t n) { return (n >> 3) < data.size() ? (data[n >> 3] >> (n & 7)) & 1 : 0; };
  auto field = [&](int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(bit(r.bits++)) << i;
    return v;
  };
  int p = 1;
  for (;;) {
    std::string prefix;
    const kestrel_ac_code* match = nullptr;
    bool eob = false, escape = false;
    while (!match && !eob && !escape) {
      prefix += bit(r.bits++) ? '1' : '0';
      if (prefix == "0110") eob = true;
      if (prefix == "000001") escape = true;
      if (prefix == "000000000000") {
        r.damaged = true;
        return r;
      }
      const auto found = codes().find(prefix);
      if (found != codes().end()) match = found->second;
    }
    if (eob) return r;
    int run, level;
    if (escape) {
      run = static_cast<int>(field(6));
      level = static_cast<int>(field(12)) - 2048;
      if (run == 63) {
        r.damaged = true;
        return r;
      }
    } else {
      run = match->run;
      level = field(1) ? -match->level : match->level;
    }
    p += run;
    if (p > 63) {
      r.damaged = true;
      return r;
    }
    const unsigned raster = kestrel_zigzag_scan[p];
    r.block[kestrel_coefficient_index(raster / 8, raster % 8)] = static_cast<int16_t>(level);
    r.mask |= static_cast<uint16_t>(1u << (raster / 8));
    ++p;
    // Every row the scan passed up to here may be marked, and is.
    r.passed = 0;
    for (int q = 1; q < p; ++q) r.passed |= static_cast<uint16_t>(1u << (kestrel_zigzag_scan[q] / 8));
  }
}

// Random blocks written with the code table (mostly valid, some damaged), decoded by both.
TEST(kestrel_ac_decoder, table_decoder_equals_bit_by_bit_decoder) {
  std::mt19937_64 rng(3);
  const int blocks = 1000000;
  int damaged = 0;
  for (int n = 0; n < blocks; ++n) {
    zav::test::kestrel::bit_sink out;
    // Start at any bit offset, with the window anywhere from full to the bits the decoder
    // needs on entry (it reads its first step from them while it refills).
    const int lead = static_cast<int>(rng() % (57 - kestrel_ac_entry_bits));
    out.put(static_cast<uint32_t>(rng()), lead / 2);
    out.put(static_cast<uint32_t>(rng()), lead - lead / 2);
    zav::test::kestrel::block_spec b;
    int p = 1;
    const int kind = static_cast<int>(rng() % 16);
    while (p <= 63 && rng() % 6 != 0) {
      int run = kind < 8 ? static_cast<int>(rng() % 4) : static_cast<int>(rng() % 20);
      if (kind == 15) run = static_cast<int>(rng() % 64);  // often runs past 63
      const int level = kind < 12 ? static_cast<int>(rng() % 7) + 1
                                  : static_cast<int>(rng() % 4095) - 2047;
      b.ac.push_back({run, level == 0 ? 1 : (rng() & 1 ? -level : level)});
      p += run + 1;
    }
    b.escape_all = kind == 14;
    zav::test::kestrel::put_ac(out, b);
    if (kind == 13) out.put(0, 24);  // a trailing run of zeros after a truncation below
    std::vector<uint8_t> data = out.bytes();
    if (kind == 13) data.resize(data.size() - 4 + rng() % 3);
    for (int i = 0; i < 3; ++i) data.push_back(static_cast<uint8_t>(rng()));

    const reference_result want = reference_decode(data, static_cast<uint64_t>(lead));
    if (want.damaged) ++damaged;
    // Both forms of the decoder's run, escapes leaving it or taken inside it.
    for (const bool in_run : {false, true}) {
      kestrel_window_reader_t reader;
      reader.start(data.data(), data.size(), static_cast<uint64_t>(lead % 8));
      reader.consume(lead - lead % 8);
      ASSERT_GE(reader.bits, kestrel_ac_entry_bits);
      alignas(16) int16_t block[64] = {};
      const kestrel_ac_result got =
          in_run ? kestrel_decode_ac<true>(block, reader) : kestrel_decode_ac<false>(block, reader);
      ASSERT_EQ(want.damaged, got.damaged) << "block " << n << " in run " << in_run;
      if (want.damaged) continue;
      ASSERT_EQ(want.passed, got.row_mask) << "block " << n << " in run " << in_run;
      ASSERT_EQ(0, std::memcmp(want.block, block, sizeof block))
          << "block " << n << " in run " << in_run;
      ASSERT_EQ(want.bits, reader.bit_position()) << "block " << n << " in run " << in_run;
    }
  }
  EXPECT_GT(damaged, 1000);  // the damaged paths were exercised
  EXPECT_LT(damaged, blocks / 2);
}

// Long codes and escapes at the edges of the block and of the stream, each started at every bit
// offset a block may start at, so that they fall at every place in a step and between refills:
// the damaged ones must be found damaged, the others decode as the bit-by-bit decoder does, in
// both forms of the run.
TEST(kestrel_ac_decoder, long_codes_and_escapes_at_the_edges) {
  using zav::test::kestrel::bit_sink;
  auto code = [](bit_sink& out, int run, int level) {
    for (const auto& e : kestrel_ac_codes) {
      if (e.run == run && e.level == (level < 0 ? -level : level)) {
        out.put(e.code);
        out.put(level < 0 ? 1 : 0, 1);
        return;
      }
    }
    FAIL() << "no code for run " << run << " level " << level;
  };
  auto escape = [](bit_sink& out, int run, int level) {
    out.put(kestrel_ac_escape);
    out.put(static_cast<uint32_t>(run), 6);
    out.put(static_cast<uint32_t>(level + 2048), 12);
  };
  auto eob = [](bit_sink& out) { out.put(kestrel_ac_end_of_block); };
  struct test_case {
    const char* name;
    bool damaged;
    bool truncated;  // the data ends after the bits written
    std::function<void(bit_sink&)> write;
  };
  const std::vector<test_case> cases = {
      {"long code on position 63", false, false,
       [&](bit_sink& o) { escape(o, 56, 1); code(o, 5, -3); eob(o); }},
      {"long code past 63", true, false,
       [&](bit_sink& o) { escape(o, 58, 5); code(o, 6, 2); eob(o); }},
      {"long code after a full block", true, false,
       [&](bit_sink& o) { escape(o, 62, 1); code(o, 0, 40); eob(o); }},
      {"twelve zero bits first", true, false, [&](bit_sink& o) { o.put(0, 12); eob(o); }},
      {"twelve zero bits after pairs", true, false,
       [&](bit_sink& o) { code(o, 0, 1); code(o, 1, 1); o.put(0, 12); o.put(~0u, 8); eob(o); }},
      {"escape on position 63", false, false, [&](bit_sink& o) { escape(o, 62, -2048); eob(o); }},
      {"escape of run 63", true, false, [&](bit_sink& o) { escape(o, 63, 1); eob(o); }},
      {"escape past 63", true, false,
       [&](bit_sink& o) { code(o, 0, 1); escape(o, 62, 7); eob(o); }},
      {"code past 63", true, false,
       [&](bit_sink& o) { escape(o, 61, 1); code(o, 0, 1); code(o, 0, 1); eob(o); }},
      {"escapes and long codes in a row", false, false,
       [&](bit_sink& o) {
         escape(o, 0, 2047);
         escape(o, 3, -2047);
         code(o, 1, 8);
         code(o, 0, 1);
         escape(o, 2, 300);
         code(o, 0, 31);
         code(o, 16, -2);
         escape(o, 0, -1);
         eob(o);
       }},
      {"stream ends in an escape", true, true,
       [&](bit_sink& o) { code(o, 0, 1); o.put(kestrel_ac_escape); o.put(5, 6); }},
      {"stream ends in a long code", true, true,
       [&](bit_sink& o) { code(o, 1, 1); o.put(0, 7); o.put(1, 1); }},
  };
  for (const auto& c : cases) {
    for (int lead = 0; lead < 57 - static_cast<int>(kestrel_ac_entry_bits); ++lead) {
      bit_sink out;
      for (int i = 0; i < lead; ++i) out.put(i & 1, 1);
      c.write(out);
      std::vector<uint8_t> data = out.bytes();
      if (!c.truncated) data.resize(data.size() + 8, 0xFF);
      const reference_result want = reference_decode(data, static_cast<uint64_t>(lead));
      ASSERT_EQ(c.damaged, want.damaged) << c.name;
      for (const bool in_run : {false, true}) {
        const std::string at = std::string(c.name) + " at " + std::to_string(lead) +
                               (in_run ? ", escapes in the run" : "");
        kestrel_window_reader_t reader;
        reader.start(data.data(), data.size(), static_cast<uint64_t>(lead % 8));
        reader.consume(lead - lead % 8);
        ASSERT_GE(reader.bits, kestrel_ac_entry_bits);
        alignas(16) int16_t block[64] = {};
        const kestrel_ac_result got = in_run ? kestrel_decode_ac<true>(block, reader)
                                             : kestrel_decode_ac<false>(block, reader);
        ASSERT_EQ(c.damaged, got.damaged) << at;
        if (c.damaged) continue;
        EXPECT_EQ(want.passed, got.row_mask) << at;
        EXPECT_EQ(0, std::memcmp(want.block, block, sizeof block)) << at;
        EXPECT_EQ(want.bits, reader.bit_position()) << at;
      }
    }
  }
}

TEST(kestrel_ac_decoder, worked_examples) {
  // Four run-0 level-1 codes then the end of block: positions 1..4 (row and column 0 1, 1 0,
  // 2 0, 1 1), stored where the inverse transform reads them.
  zav::test::kestrel::bit_sink out;
  for (int i = 0; i < 4; ++i) out.put(1, 3);  // "10" then sign 0
  out.put(kestrel_ac_end_of_block);
  out.put(0, 32);
  kestrel_window_reader_t reader;
  reader.start(out.bytes().data(), out.bytes().size(), 0);
  alignas(16) int16_t block[64] = {};
  auto r = kestrel_decode_ac(block, reader);
  EXPECT_FALSE(r.damaged);
  EXPECT_EQ(0b111, r.row_mask);
  EXPECT_EQ(1, block[kestrel_coefficient_index(0, 1)]);
  EXPECT_EQ(1, block[kestrel_coefficient_index(1, 0)]);
  EXPECT_EQ(1, block[kestrel_coefficient_index(2, 0)]);
  EXPECT_EQ(1, block[kestrel_coefficient_index(1, 1)]);
  EXPECT_EQ(4, std::count(block, block + 64, int16_t{1}));
  EXPECT_EQ(16u, reader.bit_position());

  // An escape with run 62 lands on position 63; a level field of 2048 stores 0; the scan passed
  // every row.
  zav::test::kestrel::bit_sink esc;
  esc.put(kestrel_ac_escape);
  esc.put(62, 6);
  esc.put(2048, 12);
  esc.put(kestrel_ac_end_of_block);
  esc.put(0, 32);
  reader.start(esc.bytes().data(), esc.bytes().size(), 0);
  std::memset(block, 0, sizeof block);
  r = kestrel_decode_ac(block, reader);
  EXPECT_FALSE(r.damaged);
  EXPECT_EQ(0xFF, r.row_mask);
  EXPECT_EQ(0, block[kestrel_coefficient_index(7, 7)]);
}

}  // namespace
