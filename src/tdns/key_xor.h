// The XOR step of discovery-server message encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Processing::ZAV::tDNS::Common {

// A copy of length bytes in which byte i is XORed with message key byte (offset + i) modulo the
// key's length (the key repeats). XOR is its own inverse: the same call unscrambles.
std::vector<uint8_t> key_xor(const uint8_t* data, uint64_t offset, size_t length);

}  // namespace Processing::ZAV::tDNS::Common
