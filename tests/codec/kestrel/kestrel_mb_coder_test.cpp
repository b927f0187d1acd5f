#include "codec/kestrel/kestrel_mb_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/kestrel/kestrel_tables.h"
#include "kestrel_test_reader.h"

namespace {

using namespace Processing::ZAV::Codecs;
using zav::test::kestrel_test_reader;

// A code given as its bits in stream order.
struct stream_code {
  uint32_t value;
  int length;
};
stream_code code_of(const char* text) {
  const kestrel_vlc v = kestrel_vlc_from_text(text);
  return {v.bits, v.length};
}
stream_code unpack(uint32_t entry) { return {entry >> 8, static_cast<int>(entry & 0xFF)}; }

TEST(kestrel_vlc_tables, known_codes) {
  const kestrel_vlc_tables_t& t = kestrel_shared_vlc_tables();
  struct dc_case {
    int d;
    bool luma;
    const char* text;
  };
  const dc_case dc_cases[] = {
      {0, true, "100"},        {0, false, "00"},          {3, true, "01 11"},
      {-3, true, "01 00"},     {1, false, "01 1"},        {-1, false, "01 0"},
      {2047, true, "111111111 11111111111"},             {-2047, true, "111111111 00000000000"},
      {-2048, true, "111111111 00000000000"},            {-5, false, "110 010"},
  };
  for (const auto& c : dc_cases) {
    const auto got = kestrel_dc_code(t, c.d, c.luma);
    const auto want = code_of(c.text);
    EXPECT_EQ(want.value, got.code) << c.d;
    EXPECT_EQ(want.length, got.length) << c.d;
  }
  struct ac_case {
    int run, level;
    const char* text;
  };
  const ac_case ac_cases[] = {
      {0, 1, "10 0"},
      {0, -3, "0111 1"},
      {1, 19, "0000 0000 1100 0 0"},  // one of the pairs beyond the classic table
      {4, -4, "0000 0001 1101 1"},
      {31, 1, "0000 0000 0001 1011 0"},
      // Escapes: 000001, the run in 6 bits and level + 2048 in 12 bits, LSB first.
      {37, -1, "000001 101001 111111111110"},  // level -1 is 2047: eleven ones, a zero
      {0, 41, "000001 000000 100101000001"},
      {32, 1, "000001 000001 100000000001"},
      {3, 6, "000001 110000 011000000001"},
  };
  for (const auto& c : ac_cases) {
    const auto got = unpack(t.ac[kestrel_ac_index(c.run, c.level)]);
    const auto want = code_of(c.text);
    EXPECT_EQ(want.value, got.value) << c.run << "/" << c.level;
    EXPECT_EQ(want.length, got.length) << c.run << "/" << c.level;
  }
}

struct coder_fixture : ::testing::Test {
  kestrel_quantiser_t quant;
  kestrel_mb_coder_t state;
  std::vector<uint8_t> out = std::vector<uint8_t>(1 << 16);
  kestrel_bit_writer_t writer;

  void SetUp() override {
    for (auto& q : quant.natural) q = 32767;
    kestrel_quantiser_prepare(quant, quant.natural);
    writer.init(out.data(), static_cast<uint32_t>(out.size()));
  }
  void flat_macroblock(int16_t luma, int16_t chroma = 1024, int16_t alpha = 1024) {
    for (int s = 0; s < 16; ++s) {
      const int16_t v = s < 4 ? luma : s < 12 ? chroma : alpha;
      for (auto& x : state.blocks[s]) x = v;
    }
  }
  kestrel_test_reader reader() const { return kestrel_test_reader(out.data(), out.size()); }
};

TEST_F(coder_fixture, skip_runs) {
  kestrel_mb_coder_init(state, &quant, true, false, 8);
  // 31 skipped macroblocks, then a coded one: 00000, then the code of 0.
  for (int i = 0; i < 31; ++i) {
    flat_macroblock(1024);
    kestrel_mb_transform(state, 2);
    kestrel_code_mb_skip(state, kestrel_shared_vlc_tables(), 2, writer);
  }
  EXPECT_EQ(0u, writer.bit_position());
  EXPECT_EQ(31u, state.skip_count);
  flat_macroblock(1048);
  kestrel_mb_transform(state, 2);
  kestrel_code_mb_skip(state, kestrel_shared_vlc_tables(), 2, writer);
  auto r = reader();
  EXPECT_EQ(0u, r.bits(5));
  EXPECT_EQ(1u, r.bit());
  // 35 skipped: 00000 then the 5-bit code of 4 (0, 0, 1, 1, 0).
  writer.reset();
  state.skip_count = 35;
  kestrel_flush_skip_run(state, writer);
  r = reader();
  EXPECT_EQ(0u, r.bits(5));
  for (uint32_t b : {0u, 0u, 1u, 1u, 0u}) EXPECT_EQ(b, r.bit());
  EXPECT_EQ(10u, writer.bit_position());
  EXPECT_EQ(0u, state.skip_count);
  // Every count reads back.
  for (uint32_t n : {0u, 1u, 2u, 6u, 7u, 30u, 31u, 62u, 67u, 200u}) {
    writer.reset();
    state.skip_count = n;
    kestrel_flush_skip_run(state, writer);
    r = reader();
    EXPECT_EQ(static_cast<int>(n), r.skip_run()) << n;
    EXPECT_EQ(writer.bit_position(), r.position()) << n;
  }
}

TEST_F(coder_fixture, block_mode_prefixes) {
  kestrel_mb_coder_init(state, &quant, true, false, 8);
  // Luma 1048 in all four blocks: Y0 changes the DC by -24, Y1..Y3 are then empty; chroma empty.
  flat_macroblock(1048);
  kestrel_mb_transform(state, 2);
  EXPECT_EQ(2, state.status[0]);
  EXPECT_EQ(0, state.status[1]);
  kestrel_code_mb_skip(state, kestrel_shared_vlc_tables(), 2, writer);
  EXPECT_EQ(2 + 3 * 5 + 4 * 4, state.savings);
  auto r = reader();
  EXPECT_EQ(1u, r.bit());  // skip run 0
  EXPECT_EQ(0u, r.bit());  // prefixes on
  EXPECT_EQ(3u, r.bits(2));  // 1, 1: DC only
  EXPECT_EQ(-24, r.dc(true));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(1u, r.bits(2)) << i;  // 1, 0: flat
  EXPECT_EQ(writer.bit_position(), r.position());
  EXPECT_EQ(1048, state.predictor[kestrel_luma]);

  // An empty block among noisy ones, where the sum turns negative and every block is coded
  // whole: the empty luma block costs 100 + 0110.
  writer.reset();
  kestrel_mb_coder_init(state, &quant, true, false, 8);
  std::mt19937 rng(1);
  flat_macroblock(1024);
  for (int s : {1, 2, 3, 4, 5, 8, 9})
    for (auto& x : state.blocks[s]) x = static_cast<int16_t>(8 * (rng() % 256));
  kestrel_mb_transform(state, 2);
  kestrel_code_mb_skip(state, kestrel_shared_vlc_tables(), 2, writer);
  EXPECT_EQ(5 - 7, state.savings);
  r = reader();
  EXPECT_EQ(1u, r.bit());
  EXPECT_EQ(1u, r.bit());  // plain blocks
  EXPECT_EQ(0, r.dc(true));
  EXPECT_EQ(std::vector<int>(64, 0), r.ac());
  EXPECT_EQ(2u + 7u, r.position());
}

TEST_F(coder_fixture, alpha_flag_and_savings) {
  kestrel_mb_coder_init(state, &quant, true, false, 8);
  flat_macroblock(1048, 1024, 1024);
  kestrel_mb_transform(state, 7);
  kestrel_code_mb_skip(state, kestrel_shared_vlc_tables(), 7, writer);
  // Four empty alpha blocks count 4 x 5 in the sum.
  EXPECT_EQ(2 + 3 * 5 + 4 * 4 + 4 * 5, state.savings);
  auto r = reader();
  r.bits(2);
  r.bits(2);
  r.dc(true);
  for (int i = 0; i < 7; ++i) r.bits(2);
  EXPECT_EQ(1u, r.bit());  // alpha flat
  EXPECT_EQ(writer.bit_position(), r.position());

  // A changed alpha DC: flag 0, then the alpha blocks with prefixes.
  writer.reset();
  flat_macroblock(1048, 1024, 2040);
  kestrel_mb_transform(state, 7);
  kestrel_code_mb_skip(state, kestrel_shared_vlc_tables(), 7, writer);
  r = reader();
  r.bits(2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(1u, r.bits(2));  // luma unchanged now, chroma flat
  EXPECT_EQ(0u, r.bit());
  EXPECT_EQ(3u, r.bits(2));
  EXPECT_EQ(1024 - 2040, r.dc(true));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1u, r.bits(2));
  EXPECT_EQ(writer.bit_position(), r.position());
}

// Plain syntax: every block's DC differential and AC coefficients read back as the transform
// left them, for every type.
TEST_F(coder_fixture, plain_macroblocks_read_back) {
  std::mt19937 rng(9);
  for (int type : {0, 2, 7}) {
    for (bool short_dc : {false, true}) {
      writer.reset();
      kestrel_mb_coder_init(state, &quant, false, short_dc, 8);
      quant.natural[0] = short_dc ? 4096 : 32767;
      for (int i = 1; i < 64; ++i) quant.natural[i] = static_cast<int16_t>(2000 + rng() % 30000);
      kestrel_quantiser_prepare(quant, quant.natural);
      std::vector<std::vector<int>> expected;
      for (int mb = 0; mb < 3; ++mb) {
        for (auto& b : state.blocks)
          for (auto& x : b) x = static_cast<int16_t>(rng() % 2048);
        kestrel_mb_transform(state, type);
        const std::vector<int> slots =
            type == 0   ? std::vector<int>{0, 1, 2, 3, 4, 8}
            : type == 2 ? std::vector<int>{0, 1, 2, 3, 4, 8, 5, 9}
                        : std::vector<int>{0, 1, 2, 3, 4, 8, 5, 9, 12, 13, 14, 15};
        for (int s : slots) {
          // The AC values are held as their levels times 16.
          expected.emplace_back(state.blocks[s], state.blocks[s] + 64);
          for (int p = 1; p < 64; ++p) expected.back()[p] >>= 4;
          expected.back().push_back(s < 4 || s >= 12);
        }
        kestrel_code_mb(state, kestrel_shared_vlc_tables(), type, writer);
      }
      ASSERT_FALSE(writer.overflowed());
      auto r = reader();
      for (const auto& e : expected) {
        EXPECT_EQ(e[0], r.dc(e[64] != 0));
        const auto ac = r.ac();
        for (int p = 1; p < 64; ++p) ASSERT_EQ(e[p], ac[p]) << "type " << type << " pos " << p;
      }
      EXPECT_EQ(writer.bit_position(), r.position());
    }
  }
}

// The longest codes back to back: every coded block's DC differential at the range's end and
// its AC levels all escaped, so that the bits the unchecked writer holds between two stores reach
// their most. Counts of one, two, 62 and 63 coefficients end the AC codes on either code of a
// pair; with prefixes, empty and DC-only blocks sit between the coded ones.
TEST_F(coder_fixture, longest_codes_between_flushes_read_back) {
  struct block_case {
    int16_t dc;
    int coefficients;  // at scan positions 1.., levels +-1500 (all escaped)
  };
  // Type 2's coding order: slots 0, 1, 2, 3, 4, 8, 5, 9.
  const block_case blocks[8] = {{2047, 63}, {-2047, 62}, {2047, 1}, {0, 0},
                                {-2047, 2}, {2047, 63},  {0, 0},    {-2047, 0}};
  constexpr int slots[8] = {0, 1, 2, 3, 4, 8, 5, 9};
  for (bool skip : {false, true}) {
    writer.reset();
    kestrel_mb_coder_init(state, &quant, skip, false, 8);
    for (int i = 0; i < 8; ++i) {
      int16_t* b = state.blocks[slots[i]];
      std::fill(b, b + 64, int16_t{0});
      b[0] = blocks[i].dc;
      state.ac_mask[slots[i]] = 0;
      for (int p = 1; p <= blocks[i].coefficients; ++p) {
        b[p] = static_cast<int16_t>(p % 2 ? 1500 * 16 : -1500 * 16);  // the coder's form
        state.ac_mask[slots[i]] |= uint64_t{1} << (p - 1);
      }
      state.status[slots[i]] = static_cast<uint8_t>((blocks[i].dc != 0 ? 2 : 0) |
                                                    (blocks[i].coefficients ? 1 : 0));
    }
    for (int mb = 0; mb < 2; ++mb) state.code(state, kestrel_shared_vlc_tables(), 2, writer);
    ASSERT_FALSE(writer.overflowed());
    // Two of the statuses save bits and six cost one each: prefixes on.
    if (skip) {
      ASSERT_GE(state.savings, 0);
    }
    auto r = reader();
    for (int mb = 0; mb < 2; ++mb) {
      if (skip) {
        ASSERT_EQ(0, r.skip_run()) << mb;
        ASSERT_EQ(0u, r.bit()) << mb;  // prefixes on
      }
      for (int i = 0; i < 8; ++i) {
        const bool luma = slots[i] < 4;
        const block_case& c = blocks[i];
        if (skip) {
          if (c.coefficients == 0) {
            ASSERT_EQ(c.dc != 0 ? 3u : 1u, r.bits(2)) << mb << "/" << i;
            if (c.dc != 0) {
              EXPECT_EQ(c.dc, r.dc(luma)) << mb << "/" << i;
            }
            continue;
          }
          ASSERT_EQ(0u, r.bit()) << mb << "/" << i;
        }
        EXPECT_EQ(c.dc, r.dc(luma)) << mb << "/" << i;
        const auto ac = r.ac();
        for (int p = 1; p < 64; ++p)
          ASSERT_EQ(p <= c.coefficients ? (p % 2 ? 1500 : -1500) : 0, ac[p])
              << skip << " " << mb << "/" << i << " pos " << p;
      }
    }
    EXPECT_EQ(writer.bit_position(), r.position()) << skip;
  }
}

TEST(kestrel_mb_coder, worst_case_bound_holds_for_noise) {
  kestrel_quantiser_t quant;
  for (auto& q : quant.natural) q = 32767;
  kestrel_quantiser_prepare(quant, quant.natural);
  kestrel_mb_coder_t state;
  kestrel_mb_coder_init(state, &quant, true, false, 8);
  std::vector<uint8_t> out(1 << 20);
  kestrel_bit_writer_t writer;
  std::mt19937 rng(4);
  for (int type : {0, 2, 7}) {
    uint32_t largest = 0;
    for (int mb = 0; mb < 200; ++mb) {
      writer.init(out.data(), static_cast<uint32_t>(out.size()));
      for (auto& b : state.blocks)
        for (auto& x : b) x = static_cast<int16_t>(rng() % 2 ? 2040 : 0);
      kestrel_mb_coder_reset_dc(state);
      kestrel_mb_transform(state, type);
      kestrel_code_mb_skip(state, kestrel_shared_vlc_tables(), type, writer);
      largest = std::max(largest, writer.bit_position());
    }
    EXPECT_LE(largest, kestrel_mb_max_bits(type)) << type;
  }
}

// A macroblock whose worst case fits in the room left is coded without a capacity check per
// code; the others put by put. Whatever the capacity, the writer must overflow exactly where the
// put-by-put rule says (a put overflows when its 4-byte word would reach past the capacity), keep
// counting the position, store every byte before that point as with room to spare, and write
// nothing past the capacity.
TEST(kestrel_mb_coder, capacity_checks_overflow_where_every_put_would) {
  std::mt19937 rng(21);
  kestrel_quantiser_t quant;
  quant.natural[0] = 32767;
  for (int i = 1; i < 64; ++i) quant.natural[i] = static_cast<int16_t>(3000 + rng() % 29000);
  kestrel_quantiser_prepare(quant, quant.natural);
  // Noisy macroblocks, then DC-only ones, then skipped ones (the same flat value again).
  std::vector<std::vector<int16_t>> samples;
  for (int mb = 0; mb < 40; ++mb) {
    std::vector<int16_t> v(16 * 64);
    const int kind = mb % 5;
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = kind < 2   ? static_cast<int16_t>(rng() % 2048)
             : kind == 2 ? int16_t{1024}
                         : static_cast<int16_t>(8 * (100 + mb / 5));
    samples.push_back(std::move(v));
  }
  constexpr uint8_t fence = 0xA5;
  struct outcome {
    bool overflowed;
    uint32_t position;
  };
  for (bool skip : {true, false}) {
    auto code_all = [&](std::vector<uint8_t>& out, uint32_t capacity) {
      out.assign(capacity + 16, fence);
      kestrel_bit_writer_t writer;
      writer.init(out.data(), capacity);
      kestrel_mb_coder_t state;
      kestrel_mb_coder_init(state, &quant, skip, false, 8);
      for (const auto& v : samples) {
        std::memcpy(state.blocks, v.data(), v.size() * sizeof(int16_t));
        kestrel_mb_transform(state, 2);
        state.code(state, kestrel_shared_vlc_tables(), 2, writer);
      }
      if (skip) kestrel_flush_skip_run(state, writer);
      writer.put(5, 3);  // the last put, at a known place
      return outcome{writer.overflowed(), writer.bit_position()};
    };
    std::vector<uint8_t> reference;
    const outcome roomy = code_all(reference, 1 << 20);
    ASSERT_FALSE(roomy.overflowed);
    const uint32_t needed = ((roomy.position - 3) >> 3) + 4;
    std::vector<uint32_t> capacities;
    for (uint32_t c = needed - 12; c <= needed + 12; ++c) capacities.push_back(c);
    for (uint32_t c = 0; c < needed; c += 53) capacities.push_back(c);
    std::vector<uint8_t> out;
    for (uint32_t capacity : capacities) {
      const outcome got = code_all(out, capacity);
      EXPECT_EQ(capacity < needed, got.overflowed) << "skip " << skip << " capacity " << capacity;
      EXPECT_EQ(roomy.position, got.position) << capacity;
      const uint32_t stored = got.overflowed ? (capacity > 4 ? capacity - 4 : 0)
                                             : (roomy.position + 7) / 8;
      ASSERT_EQ(0, std::memcmp(reference.data(), out.data(), stored)) << capacity;
      for (uint32_t i = capacity; i < capacity + 16; ++i) ASSERT_EQ(fence, out[i]) << capacity;
    }
  }
}

}  // namespace
