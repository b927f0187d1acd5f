// Plain Base64 (RFC 4648 alphabet, "=" padding) for short texts: paths in the apps list, stored
// addresses of the plug-in list, KVM commands. The streaming encoders of Utilities::Encoding are
// separate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 4 characters per started group of 3 bytes; empty for empty input, a null pointer or a negative
// length.
std::string base64_encode_bytes(const uint8_t* bytes, int32_t length);
std::string base64_encode_vector(const std::vector<uint8_t>& bytes);

// Decodes the leading run of alphabet characters and ignores the rest of the text: "=", white
// space, "-", "_" and the terminator all end it. A last group of 2 or 3 characters gives 1 or 2
// bytes, a single one nothing. Never fails; a null text gives no bytes.
std::vector<uint8_t> base64_decode_text(const char* text);
std::vector<uint8_t> base64_decode_string(const std::string& text);

std::vector<uint8_t> copy_bytes(const std::vector<uint8_t>& bytes);

// Stored addresses of the plug-in list pass through here; they are kept as plain copies, so the
// key is not used.
std::vector<uint8_t> copy_bytes_keyed(const std::vector<uint8_t>& bytes, const char* key);
