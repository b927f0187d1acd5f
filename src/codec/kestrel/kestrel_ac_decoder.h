// AC coefficient decoding of Kestrel blocks, and the 64-bit window reader that the decoder's rows
// read their bits with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Processing::ZAV::Codecs {

// The decoder's bit reader: a 64-bit window whose bit 0 is the next bit of the stream, the byte
// index of the window's first byte and the bit offset within it. It is bounded by `size`: loads
// never reach beyond it, and bits past it read as zeros. ensure() keeps at least 30 bits in the
// window, which covers every syntax element the decoder reads in one go.
struct kestrel_window_reader_t {
  uint64_t window = 0;
  size_t byte_index = 0;
  unsigned offset = 0;  // bits of the window's first byte and beyond already consumed
  const uint8_t* data = nullptr;
  size_t size = 0;

  void start(const uint8_t* d, size_t bytes, uint64_t bit_position) {
    data = d;
    size = bytes;
    byte_index = static_cast<size_t>(bit_position >> 3);
    offset = static_cast<unsigned>(bit_position & 7);
    load();
  }
  void ensure() {
    if (offset > 34) {
      byte_index += offset >> 3;
      offset &= 7;
      load();
    }
  }
  uint32_t peek(int n) const { return static_cast<uint32_t>(window) & ((1u << n) - 1u); }
  void consume(int n) {
    window >>= n;
    offset += static_cast<unsigned>(n);
  }
  uint32_t read(int n) {
    const uint32_t v = peek(n);
    consume(n);
    return v;
  }
  uint64_t bit_position() const { return uint64_t{byte_index} * 8 + offset; }
  // True once more bits were consumed than the data holds.
  bool overrun() const { return bit_position() > uint64_t{size} * 8; }

 private:
  void load() {
    uint64_t w = 0;
    if (byte_index + 8 <= size) {
      uint8_t b[8];
      std::memcpy(b, data + byte_index, 8);
      for (int i = 7; i >= 0; --i) w = (w << 8) | b[i];
    } else {
      for (size_t i = 0; i < 8 && byte_index + i < size; ++i) {
        w |= static_cast<uint64_t>(data[byte_index + i]) << (8 * i);
      }
    }
    window = w >> offset;
  }
};

// Result of decoding one block's AC part.
struct kestrel_ac_result {
  uint16_t row_mask;  // bit r set when row r of the block received a coefficient
  bool damaged;       // no valid code, or a position past 63: the block ended early
};

// Decodes AC codes from the reader's position up to and including the end-of-block code into
// `block` (64 coefficients in raster order, cleared by the caller), starting at zigzag position 1.
// On damage the block holds no meaningful values (the decoder never shows a damaged block) and
// the reader's position is undefined.
kestrel_ac_result kestrel_decode_ac(int16_t* block, kestrel_window_reader_t& reader);

}  // namespace Processing::ZAV::Codecs
