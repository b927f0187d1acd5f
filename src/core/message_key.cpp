/*
 * Turns a hex key string into bytes and scrambles text with key_xor at a stream offset before
 * encoding it. message_key_table parses the built-in hex key once, on first use, and keeps the
 * bytes for the process. keyed_encode passes the text and offset to key_xor, then encodes the
 * result with the caller's encoder or with base64. keyed_encode_advance then moves the offset on
 * by the text's length, so consecutive texts use consecutive offsets.
 */
#include "core/message_key.h"

#include "tdns/key_xor.h"

namespace Utilities::Encoding {

// 125 bytes; both ends of a discovery-server connection must use the same key.
const char default_message_key_hex[] =
    "9c2ea32608c3495d5f2a40780d660a5b45b44dbb1863522660"
    "d3a9e43bb91fa737b8a1e93b21447db0146a78d2ec4002212f"
    "a7af1c54c557978bfe42c75f87a7c5953d37e9a1d16910394b"
    "650625534e5ccdb594deecd592b1b7a1bc71394b59e2535cb5"
    "432f3672a2020260816b141d1fee27df5200f5d51d1a0e06f6";

namespace {

// Accepts either letter case; -1 marks any other character, and parse_message_key rejects the
// whole string on it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> build_message_key_table() {
  // A key that fails to parse gives an empty table, not an error.
  if (auto key = parse_message_key(default_message_key_hex)) return *key;
  return {};
}

}  // namespace

std::optional<std::vector<uint8_t>> parse_message_key(const std::string& hex) {
  // Each byte needs two digits, so "abc" is rejected, as is the empty string.
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> key;
  key.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high nibble: "3f" gives 3 << 4 | 15 = 63.
    key.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return key;
}

const std::vector<uint8_t>& message_key_table() {
  // A function-local static, built on the first call; C++ serialises concurrent first calls.
  static const std::vector<uint8_t> key = build_message_key_table();
  return key;
}

std::shared_ptr<std::string> keyed_encode(const std::string& text, uint64_t offset, IEncoder* encoder) {
  const bytes scrambled = Processing::ZAV::tDNS::Common::key_xor(reinterpret_cast<const uint8_t*>(text.data()),
                                                                 offset, text.size());
  // Without an encoder, the scrambled bytes go to base64.
  return std::make_shared<std::string>(encoder != nullptr ? encoder->encode(scrambled)
                                                          : encode(scrambled, base64_kind));
}

// The offset is only read, never moved on.
std::shared_ptr<std::string> keyed_encode_at(const std::string& text, const uint64_t& offset, IEncoder* encoder) {
  return keyed_encode(text, offset, encoder);
}

std::shared_ptr<std::string> keyed_encode_advance(const std::string& text, uint64_t& offset, IEncoder* encoder) {
  auto encoded = keyed_encode(text, offset, encoder);
  // Advanced after encoding: 5 bytes encoded at offset 10 leave the offset at 15.
  offset += text.size();
  return encoded;
}

}  // namespace Utilities::Encoding
