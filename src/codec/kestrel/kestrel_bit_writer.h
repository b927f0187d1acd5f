// The bit packer of the Kestrel encoders: fields are written least significant bit first, each
// put storing one unaligned 32-bit little-endian word.
//
// The writer is bounded by a capacity in bytes. A put whose word would reach past the capacity
// stores nothing and marks the writer as overflowed, but still advances the position, so the
// caller learns how large the output would have been and can re-encode with coarser quantisation
// (or give up) without anything being written past the buffer.
//
// kestrel_unchecked_bits takes over a writer for a run of fields whose worst-case size the caller
// has checked against the capacity (has_room): it keeps the pending bits in a 64-bit word and
// stores eight bytes per flush, without a capacity check per field. The bits and the position it
// hands back are those the writer's puts would have given; it may clear up to eight bytes after
// the data, all inside the room that was checked.
#pragma once

#include <cstdint>
#include <cstring>

namespace Processing::ZAV::Codecs {

class kestrel_bit_writer_t {
 public:
  void init(uint8_t* buffer, uint32_t capacity) {
    buffer_ = buffer;
    capacity_ = capacity;
    pending_ = 0;
    position_ = 0;
    overflow_ = false;
  }

  // Appends the n low bits of value; n + (position mod 8) must not exceed 31. The value must fit
  // in n bits. Up to 3 bytes after the field are overwritten with zeros.
  void put(uint32_t value, int n) {
    const uint32_t shift = position_ & 7;
    const uint32_t byte = position_ >> 3;
    const uint32_t word = pending_ | (value << shift);
    if (byte + 4 <= capacity_) {
      const uint32_t le = to_little_endian(word);
      std::memcpy(buffer_ + byte, &le, 4);
    } else {
      overflow_ = true;
    }
    pending_ = word >> ((static_cast<uint32_t>(n) + shift) & ~7u);
    position_ += static_cast<uint32_t>(n);
  }

  // Rounds the position up to a byte boundary. The fill bits are already zero in the buffer.
  void align() {
    position_ = (position_ + 7) & ~7u;
    pending_ = 0;
  }

  void reset() {
    pending_ = 0;
    position_ = 0;
    overflow_ = false;
  }

  uint32_t bit_position() const { return position_; }
  // Moves to a bit position; the bits below it in a partial byte are written as zero by the next
  // put.
  void set_bit_position(uint32_t position) {
    position_ = position;
    pending_ = 0;
  }
  uint32_t byte_count() const { return (position_ + 7) / 8; }
  uint8_t* buffer() const { return buffer_; }
  uint32_t capacity() const { return capacity_; }

  // True when `bits` more bits can go through a kestrel_unchecked_bits without reaching past the
  // capacity: then no put of them would overflow either.
  bool has_room(uint32_t bits) const {
    return static_cast<uint64_t>(position_ >> 3) + bits / 8 + 9 <= capacity_;
  }

  // True once any put could not be stored: the output is incomplete and must not be used.
  bool overflowed() const { return overflow_; }
  // Marks the output unusable for a reason the writer cannot see (a length field that is too
  // small for what was written).
  void set_overflow() { overflow_ = true; }

  // ORs a 24-bit value into the 24 bits at byte offset `at` (a reserved length field); the byte
  // after them keeps its value. Does nothing, and marks the overflow, when the word does not fit.
  void or_24(uint32_t at, uint32_t value) {
    if (static_cast<uint64_t>(at) + 4 > capacity_) {
      overflow_ = true;
      return;
    }
    uint32_t le;
    std::memcpy(&le, buffer_ + at, 4);
    le = to_little_endian(to_little_endian(le) | (value & 0xFFFFFFu));
    std::memcpy(buffer_ + at, &le, 4);
  }

 private:
  friend class kestrel_unchecked_bits;

  static uint32_t to_little_endian(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
  }

  uint8_t* buffer_ = nullptr;
  uint32_t pending_ = 0;
  uint32_t position_ = 0;
  uint32_t capacity_ = 0;
  bool overflow_ = false;
};

class kestrel_unchecked_bits {
 public:
  explicit kestrel_unchecked_bits(const kestrel_bit_writer_t& w)
      : out_(w.buffer_ + (w.position_ >> 3)), pending_(w.pending_), fill_(w.position_ & 7) {}

  // Appends the n low bits of value. Between flushes at most 56 bits may be put.
  void put(uint32_t value, uint32_t n) {
    pending_ |= static_cast<uint64_t>(value) << fill_;
    fill_ += n;
  }
  // A code table entry: code << 8 | length.
  void put_entry(uint32_t e) { put(e >> 8, e & 0xFF); }

  // Stores the pending word and moves past its whole bytes; fewer than 8 bits stay pending.
  void flush() {
    uint64_t le = pending_;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    le = __builtin_bswap64(le);
#endif
    std::memcpy(out_, &le, 8);
    out_ += fill_ >> 3;
    pending_ >>= fill_ & ~7u;
    fill_ &= 7;
  }

  // Hands the position back to the writer; the pending bits must have been flushed.
  void finish(kestrel_bit_writer_t& w) const {
    w.position_ = static_cast<uint32_t>(out_ - w.buffer_) * 8 + fill_;
    w.pending_ = static_cast<uint32_t>(pending_);
  }

 private:
  uint8_t* out_;
  uint64_t pending_;
  uint32_t fill_;
};

}  // namespace Processing::ZAV::Codecs
