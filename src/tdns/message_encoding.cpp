/*
 * Encodes a message with the shared keyed encoder, scrambling from key position 0 and then
 * applying one-shot Base64. Decodes by running those steps in reverse.
 */
#include "tdns/message_encoding.h"

#include "tdns/message_key.h"
#include "core/text_encoders.h"
#include "tdns/key_xor.h"

namespace Processing::ZAV::tDNS::Details {

namespace {

bool in_base64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

std::shared_ptr<std::string> encode_message(const std::string& text) {
  return Utilities::Encoding::keyed_encode(text, 0, nullptr);
}

std::string decode_message(const std::string& text) {
  // "A" is the digit of six zero bits.
  std::string clean = text;
  for (char& c : clean) {
    // Replacing, rather than dropping, keeps the number of Base64 digits. Bytes after a stray
    // character therefore keep their positions and their key offsets.
    if (!in_base64_alphabet(c)) c = 'A';
  }
  const auto bytes = Utilities::Encoding::decode(clean, Utilities::Encoding::base64_kind);
  const auto plain = Common::key_xor(bytes.data(), 0, bytes.size());
  return std::string(plain.begin(), plain.end());
}

}  // namespace Processing::ZAV::tDNS::Details
