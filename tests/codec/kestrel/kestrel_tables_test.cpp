/*
 * Checks the codec's constant tables and small helpers against independently written expectations:
 * AC, DC-size and skip-run codes, DC differential packing, zigzag order, quantiser weights,
 * quality codes, type tags and blocks per macroblock. Each variable-length code is turned into a
 * string of bits in stream order. The code sets are then checked for being prefix-free and for
 * filling their code space exactly. The tests share no state and may run in any order.
 */
#include "codec/kestrel/kestrel_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Processing::ZAV::Codecs;

// Packed codes hold their first stream bit in bit 0, so reading from the low bit upward gives
// stream order; for example bits 1 with length 3 gives "100".
std::string stream_bits(kestrel_vlc code) {
  std::string s;
  for (int i = 0; i < code.length; ++i) s += ((code.bits >> i) & 1u) ? '1' : '0';
  return s;
}

// Every code of a set is a string of stream bits; the set is prefix-free when no code starts
// another, and complete when the Kraft sum is exactly 1.
void expect_prefix_free_and_complete(const std::vector<std::string>& codes, const char* what) {
  // Every ordered pair is compared, so the check is quadratic in the code count; rfind(x, 0)
  // returns 0 only when codes[j] begins with codes[i].
  for (size_t i = 0; i < codes.size(); ++i) {
    for (size_t j = 0; j < codes.size(); ++j) {
      if (i != j) {
        EXPECT_NE(0u, codes[j].rfind(codes[i], 0))
            << what << ": " << codes[i] << " is a prefix of " << codes[j];
      }
    }
  }
  uint64_t kraft = 0;  // in units of 2^-32
  // A code of length L adds 2^(32-L), so this only holds for codes of at most 32 bits; a set whose
  // sum is 2^32 leaves no bit string undecodable.
  for (const auto& c : codes) kraft += uint64_t{1} << (32 - c.size());
  EXPECT_EQ(uint64_t{1} << 32, kraft) << what << " does not fill its code space";
}

TEST(kestrel_tables, ac_codes_with_sign_escape_and_end_of_block_fill_the_code_space) {
  std::vector<std::string> codes;
  for (const auto& e : kestrel_ac_codes) {
    EXPECT_EQ(kestrel_vlc_from_text(e.text).bits, e.code.bits);
    // A sign bit follows each AC code, so each table entry covers two complete stream codes.
    codes.push_back(stream_bits(e.code) + "0");
    codes.push_back(stream_bits(e.code) + "1");
  }
  codes.push_back(stream_bits(kestrel_ac_end_of_block));
  codes.push_back(stream_bits(kestrel_ac_escape));
  EXPECT_EQ("0110", codes[codes.size() - 2]);
  EXPECT_EQ("000001", codes.back());
  // The only strings left over are those that begin with twelve zero bits.
  codes.push_back(std::string(kestrel_ac_invalid_zero_bits, '0'));
  expect_prefix_free_and_complete(codes, "AC");

  size_t longest = 0;
  // The added 1 counts the sign bit, so the maximum length is measured with the sign included.
  for (const auto& e : kestrel_ac_codes) longest = std::max<size_t>(longest, e.code.length + 1u);
  EXPECT_EQ(static_cast<size_t>(kestrel_ac_max_code_length), longest);
  // This matches the reader's escape path: the 6-bit escape code, a 6-bit run and a 12-bit level
  // make 24 bits.
  EXPECT_EQ(24, kestrel_escape_length);
}

TEST(kestrel_tables, ac_table_holds_exactly_the_listed_run_level_pairs) {
  // Largest level per run: runs 0..31; every level from 1 up to it has a code.
  const int expected_max[32] = {40, 20, 11, 5, 4, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                2,  1,  1,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::set<std::pair<int, int>> pairs;
  for (const auto& e : kestrel_ac_codes) {
    // A false second from emplace means the same run and level pair appears twice in the table.
    EXPECT_TRUE(pairs.emplace(e.run, e.level).second) << int(e.run) << "/" << int(e.level);
  }
  EXPECT_EQ(kestrel_ac_code_count, pairs.size());
  // Runs 32 to 63 must have a maximum level of 0, so the table has no codes for them.
  for (int run = 0; run < 64; ++run) {
    const int max = run < 32 ? expected_max[run] : 0;
    EXPECT_EQ(max, kestrel_ac_max_level[run]) << "run " << run;
    for (int level = 1; level <= max; ++level) {
      EXPECT_TRUE(pairs.count({run, level})) << run << "/" << level;
    }
  }
  // The pairs beyond the classic table sit on code words it leaves free.
  const std::pair<std::pair<int, int>, const char*> extra[] = {
      {{1, 19}, "0000 0000 1100 0"}, {{1, 20}, "0000 0000 1011 1"},
      {{2, 6}, "0000 0001 1000"},    {{2, 7}, "0000 0001 0100"},
      {{2, 8}, "0000 0001 0011"},    {{2, 9}, "0000 0001 0000"},
      {{2, 10}, "0000 0000 1101 0"}, {{2, 11}, "0000 0000 1100 1"},
      {{3, 5}, "0000 0001 1011"},    {{4, 4}, "0000 0001 1101"}};
  for (const auto& [pair, text] : extra) {
    bool found = false;
    for (const auto& e : kestrel_ac_codes) {
      if (e.run == pair.first && e.level == pair.second) {
        found = true;
        EXPECT_EQ(kestrel_vlc_from_text(text).bits, e.code.bits) << text;
        EXPECT_EQ(kestrel_vlc_from_text(text).length, e.code.length) << text;
      }
    }
    EXPECT_TRUE(found) << pair.first << "/" << pair.second;
  }
}

TEST(kestrel_tables, dc_size_codes_are_prefix_free_and_complete) {
  for (const auto* table : {&kestrel_dc_size_luma, &kestrel_dc_size_chroma}) {
    std::vector<std::string> codes;
    for (const auto& c : *table) codes.push_back(stream_bits(c));
    expect_prefix_free_and_complete(codes, table == &kestrel_dc_size_luma ? "luma" : "chroma");
  }
  EXPECT_EQ("100", stream_bits(kestrel_dc_size_luma[0]));
  EXPECT_EQ("111111111", stream_bits(kestrel_dc_size_luma[11]));
  EXPECT_EQ("00", stream_bits(kestrel_dc_size_chroma[0]));
  EXPECT_EQ("1111111111", stream_bits(kestrel_dc_size_chroma[11]));
  // Packed form: the first stream bit is bit 0, so "100" is the integer 1.
  EXPECT_EQ(1u, kestrel_dc_size_luma[0].bits);
}

TEST(kestrel_tables, dc_differential_bits_round_trip) {
  // The range covers every 12-bit signed differential, and for each one the magnitude bits must
  // fit in the chosen size.
  for (int d = -2047; d <= 2047; ++d) {
    const int size = kestrel_dc_size(d);
    ASSERT_LE(size, kestrel_dc_max_size);
    const uint32_t v = kestrel_dc_magnitude_bits(d, size);
    ASSERT_LT(v, 1u << size) << d;
    ASSERT_EQ(d, kestrel_dc_differential(v, size)) << d;
  }
  // Predictor 1024, size 2: the integer 3 gives DC 1021 and the integer 0 gives DC 1027.
  EXPECT_EQ(1021, 1024 - kestrel_dc_differential(3, 2));
  EXPECT_EQ(1027, 1024 - kestrel_dc_differential(0, 2));
}

TEST(kestrel_tables, zigzag_scan_walks_neighbours_and_inverts) {
  const uint8_t start[10] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
  for (int p = 0; p < 10; ++p) EXPECT_EQ(start[p], kestrel_zigzag_scan[p]);
  std::set<int> seen;
  for (int p = 0; p < 64; ++p) {
    seen.insert(kestrel_zigzag_scan[p]);
    EXPECT_EQ(p, kestrel_zigzag_position[kestrel_zigzag_scan[p]]);
    if (p > 0) {
      const int a = kestrel_zigzag_scan[p - 1], b = kestrel_zigzag_scan[p];
      // Consecutive scan positions must be in neighbouring cells, at most one row and one column
      // apart in the 8x8 block.
      EXPECT_LE(std::abs(a / 8 - b / 8), 1) << p;
      EXPECT_LE(std::abs(a % 8 - b % 8), 1) << p;
    }
  }
  EXPECT_EQ(64u, seen.size());
}

TEST(kestrel_tables, skip_run_codes) {
  // Worked case for n = 4: 4 = (2^2 - 1) + 1, so the code is two zeros, a one, then the remainder
  // in 2 bits with the low bit first, which is 5 bits in all.
  const std::pair<int, kestrel_vlc> expected[] = {
      {0, {1, 1}},  {1, {2, 3}},  {2, {6, 3}},   {3, {4, 5}},
      {4, {12, 5}}, {5, {20, 5}}, {6, {28, 5}},  {7, {8, 7}},
      {14, {8 + 16 * 7, 7}}, {15, {16, 9}}, {30, {16 + 32 * 15, 9}}};
  for (const auto& [n, code] : expected) {
    EXPECT_EQ(code.bits, kestrel_skip_run_code(n).bits) << n;
    EXPECT_EQ(code.length, kestrel_skip_run_code(n).length) << n;
  }
  EXPECT_EQ("00110", stream_bits(kestrel_skip_run_code(4)));
}

TEST(kestrel_tables, weights_quality_codes_and_types) {
  uint16_t w[64];
  // Quality 96 must give exactly this first row, and the last cell must equal 83 * 4 = 332.
  kestrel_build_weights(96, w);
  const uint16_t row0[8] = {16, 64, 76, 88, 104, 108, 116, 136};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(row0[i], w[i]);
  EXPECT_EQ(83 * 4, w[63]);
  kestrel_build_weights(100, w);
  EXPECT_EQ(16, w[0]);
  // At quality 100 the DC weight stays 16 while the AC weights drop to 0.
  EXPECT_EQ(0, w[1]);

  // Codes above 100 are the extended form; 199 maps back to quality 99.
  EXPECT_EQ(80, kestrel_quality_from_code(30));
  EXPECT_EQ(100, kestrel_quality_from_code(100));
  EXPECT_EQ(99, kestrel_quality_from_code(199));
  EXPECT_FALSE(kestrel_is_extended_form(100));
  EXPECT_TRUE(kestrel_is_extended_form(101));

  EXPECT_EQ(2, kestrel_type_from_fourcc(kestrel_fourcc_ksq2));
  EXPECT_EQ(-1, kestrel_type_from_fourcc(make_fourcc("KSQ1")));
  // Types 4 and 7 both have 12 blocks, while type 9 has 16.
  EXPECT_EQ(6, kestrel_blocks_per_macroblock(0));
  EXPECT_EQ(8, kestrel_blocks_per_macroblock(2));
  EXPECT_EQ(12, kestrel_blocks_per_macroblock(4));
  EXPECT_EQ(12, kestrel_blocks_per_macroblock(7));
  EXPECT_EQ(16, kestrel_blocks_per_macroblock(9));
  // The trailer tag: a frame's last four bytes are 'F', 'Q', 'S', 'K'.
  EXPECT_EQ(make_fourcc("FQSK"), kestrel_trailer_tag);
}

}  // namespace
