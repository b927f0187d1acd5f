// The key that scrambles discovery-server messages before they are Base64-encoded, and the
// encode entry points that combine the two steps. The scrambling only keeps the messages from
// being read at a glance on the wire; it is not encryption and the key is no secret.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/text_encoders.h"

namespace Utilities::Encoding {

// The setting that holds the key: hexadecimal digits, two per byte (the default is in the key
// table).
inline constexpr char message_key_config_key[] = "zav.discovery.message_key";

// Bytes of a hexadecimal key text; nullopt for an empty text, an odd number of digits or a
// character that is not a hexadecimal digit.
std::optional<std::vector<uint8_t>> parse_message_key(const std::string& hex);

// The key of a setting's text; a text that is not a valid key gives the default key.
std::vector<uint8_t> message_key_from_setting(const std::string& text);

// The process-wide key, read from the configuration on first use and kept until the process
// ends; a configured text that is not a valid key gives the built-in default. Never empty.
const std::vector<uint8_t>& message_key_table();

// The text scrambled from key position offset, then encoded: with the caller's encoder (only its
// encode(), so a stream of messages can share one encoder and finish it once), or one-shot
// Base64 when encoder is null.
std::shared_ptr<std::string> keyed_encode(const std::string& text, uint64_t offset, IEncoder* encoder);
std::shared_ptr<std::string> keyed_encode_at(const std::string& text, const uint64_t& offset, IEncoder* encoder);
// As keyed_encode, then offset advances past the text, ready for the next piece of the stream.
std::shared_ptr<std::string> keyed_encode_advance(const std::string& text, uint64_t& offset, IEncoder* encoder);

}  // namespace Utilities::Encoding
