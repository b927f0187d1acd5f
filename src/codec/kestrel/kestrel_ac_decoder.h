// AC coefficient decoding of Kestrel blocks, and the 64-bit window reader that the decoder's rows
// read their bits with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Processing::ZAV::Codecs {

// The decoder's bit reader: a 64-bit window whose bit 0 is the next bit of the stream, the number
// of valid bits in it, and the index of the next byte to load. It is bounded by `size`: loads
// never reach beyond it, and bits past it read as zeros.
//
// A refill ORs the 8 bytes at `next` in above the valid bits and advances `next` by whole bytes
// only, leaving 56 to 63 valid bits. The bits above the valid ones are always zeros or the very
// stream bits that belong there, so ORing over them changes nothing; and the address of the
// next refill is known before the bits of this one are consumed, which keeps the load off the
// decoding chain. ensure() keeps at least 30 bits, which covers every syntax element the decoder
// reads in one go.
struct kestrel_window_reader_t {
  uint64_t window = 0;
  unsigned bits = 0;  // valid bits in the window
  size_t next = 0;    // the next byte to load
  const uint8_t* data = nullptr;
  size_t size = 0;

  void start(const uint8_t* d, size_t bytes, uint64_t bit_position) {
    data = d;
    size = bytes;
    next = static_cast<size_t>(bit_position >> 3);
    window = 0;
    bits = 0;
    refill();
    consume(static_cast<int>(bit_position & 7));
  }
  void refill() { refill(window, bits, next); }
  // The same on a window, valid bits and next byte held apart from the reader (in registers).
  void refill(uint64_t& w, unsigned& b, size_t& n) const {
    w |= load(n) << b;
    n += (63 - b) >> 3;
    b |= 56;
  }
  void ensure() { ensure(30); }
  // At least n bits, n <= 56.
  void ensure(unsigned n) {
    if (bits < n) refill();
  }
  uint32_t peek(int n) const { return static_cast<uint32_t>(window) & ((1u << n) - 1u); }
  void consume(int n) {
    window >>= n;
    bits -= static_cast<unsigned>(n);
  }
  uint32_t read(int n) {
    const uint32_t v = peek(n);
    consume(n);
    return v;
  }
  uint64_t bit_position() const { return uint64_t{next} * 8 - bits; }
  // True once more bits were consumed than the data holds.
  bool overrun() const { return bit_position() > uint64_t{size} * 8; }

 private:
  uint64_t load(size_t at) const {
    uint64_t w = 0;
    if (at + 8 <= size) {
      std::memcpy(&w, data + at, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      w = __builtin_bswap64(w);
#endif
    } else {
      for (size_t i = 0; at + i < size && i < 8; ++i) {
        w |= static_cast<uint64_t>(data[at + i]) << (8 * i);
      }
    }
    return w;
  }
};

// Result of decoding one block's AC part, with the reader's window and valid bits after it (16
// bytes: they come back in registers, so that the next block's bits do not go through memory).
struct kestrel_ac_result {
  uint64_t window;
  uint32_t bits;
  // Bit r set when row r of the block may hold a coefficient: every row the zigzag order passes
  // up to the block's last coefficient (a clear bit promises an empty row).
  uint16_t row_mask;
  bool damaged;       // no valid code, or a position past 63: the block ended early
};

// Bits the reader must hold when kestrel_decode_ac starts: its first step reads them while the
// refill that follows is merged in.
constexpr unsigned kestrel_ac_entry_bits = 12;

// Decodes AC codes from the reader's position up to and including the end-of-block code into
// `block` (64 coefficients in the inverse transform's order, kestrel_coefficient_index; cleared by
// the caller), starting at zigzag position 1.
// Index 0 may be written (with 0 when the block is valid): the caller stores the DC afterwards.
// On damage the block holds no meaningful values (the decoder never shows a damaged block) and
// the reader's position is undefined.
//
// The window and its valid bits come in and go out by value; of `reader` only the rest is read
// and its next byte to load updated.
kestrel_ac_result kestrel_decode_ac(int16_t* block, uint64_t window, unsigned bits,
                                    kestrel_window_reader_t& reader);
// The same decoder with escapes taken inside its run of steps (faster where escapes are dense,
// slower elsewhere); the same blocks, results and damage for every input.
kestrel_ac_result kestrel_decode_ac_escapes_in_run(int16_t* block, uint64_t window,
                                                   unsigned bits,
                                                   kestrel_window_reader_t& reader);
template <bool escapes_in_run = false>
inline kestrel_ac_result kestrel_decode_ac(int16_t* block, kestrel_window_reader_t& reader) {
  const kestrel_ac_result r =
      escapes_in_run ? kestrel_decode_ac_escapes_in_run(block, reader.window, reader.bits, reader)
                     : kestrel_decode_ac(block, reader.window, reader.bits, reader);
  reader.window = r.window;
  reader.bits = r.bits;
  return r;
}

}  // namespace Processing::ZAV::Codecs
