// Host-and-port texts as peers send them in stream negotiation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/address_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The raw input goes in with its length and has no terminating nul.
  Processing::ZAV::Plugins::Lib::network::parse_stream_endpoint(reinterpret_cast<const char*>(data), size, 7);
  // Both start at zero, so they hold defined values whatever the parse does.
  uint32_t address = 0, mask = 0;
  // Gets the same bytes, copied into a std::string.
  Processing::ZAV::Plugins::Lib::network::parse_cidr(std::string(reinterpret_cast<const char*>(data), size), address, mask);
  return 0;
}
