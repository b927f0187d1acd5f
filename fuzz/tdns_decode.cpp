// Any text through the discovery-server message decoding, and back: decoding never fails, and
// encoding what it gave decodes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tdns/message_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Processing::ZAV::tDNS::Details;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = decode_message(text);
  if (decode_message(*encode_message(decoded)) != decoded) __builtin_trap();
  if (decode_message(*encode_message(text)) != text) __builtin_trap();
  return 0;
}
