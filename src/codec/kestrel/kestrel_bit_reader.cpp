/*
 * Assembles up to four bytes from the current byte as a little-endian word, with zeros past the
 * end of the data, then drops the bit offset within the byte.
 */
#include "codec/kestrel/kestrel_bit_reader.h"

#include <cstring>

namespace Processing::ZAV::Codecs {

uint32_t kestrel_bit_reader_t::peek(int n) const {
  const uint64_t byte = position >> 3;
  uint32_t word = 0;
  if (byte + 4 <= size) {
    uint8_t b[4];
    std::memcpy(b, data_ + byte, 4);
    word = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  } else {
    for (uint64_t i = 0; i < 4 && byte + i < size; ++i) {
      word |= static_cast<uint32_t>(data_[byte + i]) << (8 * i);
    }
  }
  // Dropping up to 7 offset bits leaves at least 25 valid bits, which is where the header's limit
  // on n comes from.
  word >>= (position & 7);
  return n >= 32 ? word : word & ((1u << n) - 1u);
}

}  // namespace Processing::ZAV::Codecs
