/*
 * Checks the bit writer against an independent one-bit-at-a-time reader. Fields are packed least
 * significant bit first into a caller-owned buffer of fixed capacity, align pads to the next byte,
 * and or_24 ORs a 24-bit value into bytes already written. Once capacity is exceeded the writer
 * stops storing but keeps counting bits. Each test owns its buffer and starts the writer with init
 * before any put.
 */
#include "codec/kestrel/kestrel_bit_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Processing::ZAV::Codecs::kestrel_bit_writer_t;

// Reads fields least significant bit first, one bit at a time: independent of the writer's word
// arithmetic.
uint32_t read_bits(const std::vector<uint8_t>& bytes, uint64_t& position, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i, ++position)
    v |= static_cast<uint32_t>((bytes[position / 8] >> (position % 8)) & 1) << i;
  return v;
}

// Bit 0 is 1, then 0110, then nine ones: byte 0 is 1110 1101 = 0xED and byte 1 holds the six
// remaining ones, 0x3F. byte_count rounds 14 bits up to 2.
TEST(kestrel_bit_writer, known_bytes) {
  std::vector<uint8_t> out(8, 0xCC);
  kestrel_bit_writer_t w;
  w.init(out.data(), 8);
  w.put(1, 1);
  w.put(6, 4);
  w.put(0x1FF, 9);
  EXPECT_EQ(14u, w.bit_position());
  EXPECT_EQ(2u, w.byte_count());
  EXPECT_EQ(0xED, out[0]);
  EXPECT_EQ(0x3F, out[1]);
  // The word store clears the bytes above the data.
  EXPECT_EQ(0, out[2]);
  EXPECT_EQ(0, out[3]);
  EXPECT_EQ(0xCC, out[4]);
  w.align();
  EXPECT_EQ(16u, w.bit_position());
  w.align();
  EXPECT_EQ(16u, w.bit_position());
  EXPECT_FALSE(w.overflowed());
}

TEST(kestrel_bit_writer, random_fields_read_back) {
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, int>> fields;
  std::vector<uint8_t> out(40000);
  kestrel_bit_writer_t w;
  w.init(out.data(), static_cast<uint32_t>(out.size()));
  for (int i = 0; i < 10000; ++i) {
    const int n = 1 + static_cast<int>(rng() % 24);
    const uint32_t v = rng() & ((1u << n) - 1);
    fields.emplace_back(v, n);
    w.put(v, n);
    // About one field in fifty is followed by an align, recorded as width -1 so the read-back
    // rounds its position up to a multiple of 8 at the same point.
    if (rng() % 50 == 0) {
      w.align();
      fields.emplace_back(0, -1);
    }
  }
  uint64_t position = 0;
  for (auto [v, n] : fields) {
    if (n < 0) {
      position = (position + 7) & ~uint64_t{7};
      continue;
    }
    ASSERT_EQ(v, read_bits(out, position, n));
  }
  EXPECT_EQ(position, w.bit_position());
}

TEST(kestrel_bit_writer, reserved_length_field) {
  std::vector<uint8_t> out(16, 0xFF);
  kestrel_bit_writer_t w;
  w.init(out.data(), 16);
  // The 24 zero bits reserve bytes 0..2, which or_24 later fills least significant byte first,
  // starting at byte offset 0.
  w.put(0, 24);
  w.put(0x5A, 8);
  w.align();
  w.or_24(0, 0x030201);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 0x5A}), std::vector<uint8_t>(out.begin(), out.begin() + 4));
  // set_bit_position mid-byte: the bits below it are written as zero by the next put.
  w.set_bit_position(3);
  w.put(1, 1);
  EXPECT_EQ(0x08, out[0]);
}

TEST(kestrel_bit_writer, stops_at_capacity_and_keeps_counting) {
  std::vector<uint8_t> out(12, 0xAB);
  kestrel_bit_writer_t w;
  w.init(out.data(), 8);  // bytes 8..11 act as a fence
  // 240 bits go against 64 bits of capacity: bit_position still reports 240, while the fence
  // bytes, and the or_24 reaching byte 8, are left untouched.
  for (int i = 0; i < 10; ++i) w.put(0xFFFFFF, 24);
  EXPECT_TRUE(w.overflowed());
  EXPECT_EQ(240u, w.bit_position());
  for (int i = 8; i < 12; ++i) EXPECT_EQ(0xAB, out[i]) << i;
  w.or_24(6, 1);
  EXPECT_EQ(0xAB, out[8]);
  w.reset();
  EXPECT_FALSE(w.overflowed());
}

}  // namespace
