// Reader of the least-significant-bit-first Kestrel bitstream: bit n of the stream is bit n mod 8
// of byte n / 8. The decoder reads headers and field offsets with it.
//
// The reader is bounded: it knows how many bytes the data holds and never loads beyond them.
// Bits past the end read as zeros, and overrun() tells the caller that a read went past the end,
// which in a frame from the network means a damaged frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::ZAV::Codecs {

struct kestrel_bit_reader_t {
  uint64_t position = 0;  // bits consumed since the start of the data
  const uint8_t* data_ = nullptr;
  size_t size = 0;        // bytes of data

  void init(const uint8_t* data, size_t bytes) {
    data_ = data;
    size = bytes;
    position = 0;
  }

  // The next n bits (n at most 25), first bit least significant, without consuming them.
  uint32_t peek(int n) const;
  void skip(uint64_t n) { position += n; }
  uint32_t read(int n) {
    const uint32_t v = peek(n);
    position += static_cast<uint64_t>(n);
    return v;
  }
  void align() { position = (position + 7) & ~uint64_t{7}; }
  uint64_t byte_count() const { return (position + 7) / 8; }
  void reset() { position = 0; }
  uint64_t bit_position() const { return position; }
  void set_bit_position(uint64_t p) { position = p; }
  const uint8_t* data() const { return data_; }
  void set_data(const uint8_t* d, size_t bytes) {
    data_ = d;
    size = bytes;
  }
  // True once the reader has consumed bits beyond the end of its data.
  bool overrun() const { return position > static_cast<uint64_t>(size) * 8; }
};

}  // namespace Processing::ZAV::Codecs
