/*
 * Plain Base64 encoding, a lenient decoder and two byte-copy helpers. Encoding packs each 3 bytes
 * into 24 bits and writes four 6-bit alphabet indices. Decoding shifts 6 bits at a time into an
 * accumulator and emits a byte whenever 8 are held.
 */
#include "core/base64_text.h"

#include <string_view>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, -1 for any other character.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::vector<uint8_t> decode(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && sextet(text[n]) >= 0) ++n;
  std::vector<uint8_t> out;
  // The extra 2 covers a tail of 2 or 3 characters: n = 7 reserves 6 and yields 5 bytes.
  out.reserve(n / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;  // bits waiting in `bits`
  for (std::size_t i = 0; i < n; ++i) {
    bits = (bits << 6) | static_cast<uint32_t>(sextet(text[i]));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(bits >> held));
      // Only the bits not yet emitted are kept, so the accumulator never holds more than 12 bits.
      // The 2, 4 or 6 bits left at the end are dropped; a lone last character gives 6 bits and no
      // byte.
      bits &= (1u << held) - 1;
    }
  }
  return out;
}

}  // namespace

std::string base64_encode_bytes(const uint8_t* bytes, int32_t length) {
  if (!bytes || length <= 0) return {};
  const std::size_t size = static_cast<std::size_t>(length);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  if (const std::size_t rest = size - i; rest > 0) {
    // One trailing byte 0x4D gives group 0x4D0000: index 19 'T', index 16 'Q', then "==", so the
    // result is "TQ==".
    const uint32_t group = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode_vector(const std::vector<uint8_t>& bytes) {
  // Larger inputs than a signed 32-bit length can describe are not encoded in part.
  if (bytes.size() > INT32_MAX) return {};
  return base64_encode_bytes(bytes.data(), static_cast<int32_t>(bytes.size()));
}

std::vector<uint8_t> base64_decode_text(const char* text) {
  return text ? decode(text) : std::vector<uint8_t>();
}

std::vector<uint8_t> base64_decode_string(const std::string& text) {
  return decode(text);
}

std::vector<uint8_t> copy_bytes(const std::vector<uint8_t>& bytes) {
  return bytes;
}

std::vector<uint8_t> copy_bytes_keyed(const std::vector<uint8_t>& bytes, const char*) {
  return bytes;
}
