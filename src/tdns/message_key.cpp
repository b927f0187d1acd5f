/*
 * Turns the hexadecimal key setting into bytes, falling back to the built-in default when the
 * setting does not parse. The result is cached once per process. The keyed_encode functions XOR a
 * text with that key from a chosen position and then Base64-encode it, either one-shot or through
 * the caller's encoder.
 */
#include "tdns/message_key.h"

#include "core/config_store.h"
#include "core/unload_hook.h"
#include "tdns/key_xor.h"

namespace Utilities::Encoding {

namespace Config = Processing::ZAV::Config;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> build_message_key_table() {
  return message_key_from_setting(Config::config_store::get_string(nullptr, message_key_config_key));
}

}  // namespace

std::optional<std::vector<uint8_t>> parse_message_key(const std::string& hex) {
  // The even length checked here keeps hex[i + 1] inside the text in the loop.
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> key;
  key.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high nibble. Example: "1f" gives 0x1F, that is 31.
    key.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return key;
}

std::vector<uint8_t> message_key_from_setting(const std::string& text) {
  if (auto key = parse_message_key(text)) return *key;
  // The built-in default always parses (the tests hold it to that).
  return parse_message_key(Config::config_store::get_default_string(nullptr, message_key_config_key)).value();
}

const std::vector<uint8_t>& message_key_table() {
  // Never destroyed at exit (an unload frees it): connections left open keep scrambling.
  static const auto* key = Processing::ZAV::Plugins::Lib::keep_until_unload(
      new std::vector<uint8_t>(build_message_key_table()));
  return *key;
}

std::shared_ptr<std::string> keyed_encode(const std::string& text, uint64_t offset, IEncoder* encoder) {
  const bytes scrambled = Processing::ZAV::tDNS::Common::key_xor(reinterpret_cast<const uint8_t*>(text.data()),
                                                                 offset, text.size());
  // The caller's encoder only has its encode() called here. Finishing it is left to the caller.
  return std::make_shared<std::string>(encoder != nullptr ? encoder->encode(scrambled)
                                                          : encode(scrambled, base64_kind));
}

std::shared_ptr<std::string> keyed_encode_at(const std::string& text, const uint64_t& offset, IEncoder* encoder) {
  return keyed_encode(text, offset, encoder);
}

std::shared_ptr<std::string> keyed_encode_advance(const std::string& text, uint64_t& offset, IEncoder* encoder) {
  auto encoded = keyed_encode(text, offset, encoder);
  // Example: offset 0 and text "abc" scramble with key positions 0 to 2, and offset becomes 3. A
  // second piece continues at 3, so the pieces scramble as one text would.
  offset += text.size();
  return encoded;
}

}  // namespace Utilities::Encoding
