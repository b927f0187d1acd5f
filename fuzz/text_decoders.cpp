// Base64 and Base85 decoding of arbitrary text, split in two pieces at a point the input picks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text_encoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int kind = data[0] & 1;
  const size_t cut = data[1] % (size - 1);
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  auto decoder = Utilities::Encoding::create_decoder(kind);
  try {
    decoder->decode(text.substr(0, cut));
    decoder->decode(text.substr(cut));
    decoder->finish();
  } catch (const Utilities::Encoding::decode_error&) {
  }
  return 0;
}
