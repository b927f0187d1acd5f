// Arbitrary bytes, cut into arbitrary reads, through the discovery-server message framing: every
// delivered message is terminated inside what was received, and the unfinished message never
// outgrows the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tdns/message_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Processing::ZAV::tDNS::Details::nul_framer;
  nul_framer framer(4096);
  size_t delivered = 0;
  size_t position = 0;
  while (position < size) {
    // The first byte of each step says how long the read is.
    const size_t take = std::min<size_t>(size - position, 1 + data[position] % 64u * 16u);
    std::memcpy(framer.prepare(take), data + position, take);
    const bool ok =
        framer.commit(take, [&](const char* text) { delivered += std::strlen(text) + 1; });
    if (!ok && framer.pending() != 0) __builtin_trap();
    if (framer.pending() > 4096) __builtin_trap();
    position += take;
  }
  if (delivered > size) __builtin_trap();
  return 0;
}
