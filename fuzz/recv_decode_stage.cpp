// Feeds arbitrary video and audio messages to the receiver's decoding stages: random type
// headers (every version, every size) and payloads under every pass-through setting and layout.
#include <cstddef>
#include <cstdint>

#include "recv_decode_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zav::fuzz::recv_decode_probe(data, size);
  return 0;
}
