/*
 * Applies the repeating message key to a copy of a byte range, beginning at the key position that
 * a stream offset selects.
 */
#include "tdns/key_xor.h"

#include "tdns/message_key.h"

namespace Processing::ZAV::tDNS::Common {

std::vector<uint8_t> key_xor(const uint8_t* data, uint64_t offset, size_t length) {
  std::vector<uint8_t> out(data, data + length);
  const std::vector<uint8_t>& key = Utilities::Encoding::message_key_table();
  // Reducing the 64-bit offset modulo the key length gives a start inside the key: with a 4-byte
  // key, offset 10 starts at key byte 2.
  size_t position = static_cast<size_t>(offset % key.size());
  for (uint8_t& byte : out) {
    byte ^= key[position];
    if (++position == key.size()) position = 0;
  }
  return out;
}

}  // namespace Processing::ZAV::tDNS::Common
