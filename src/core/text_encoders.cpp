/*
 * Converts bytes to Base64 or Base85 text and back, in pieces. Each object keeps the input tail
 * that does not yet fill a group in pending_, puts it in front of the next call's input, and turns
 * it into a shortened last group in finish(). A decoder checks the new text before using it and
 * assigns pending_ only after every group of the call has decoded, so a thrown decode_error leaves
 * the decoder as it was. The one-shot functions run one call, then finish() when something is
 * pending.
 */
#include "core/text_encoders.h"

#include <array>

namespace Utilities::Encoding {

namespace {

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t not_in_alphabet = -1;

// Character -> 6-bit value; "=" reads as 0 and is counted separately.
constexpr std::array<int8_t, 256> make_base64_values() {
  std::array<int8_t, 256> values{};
  for (auto& value : values) value = not_in_alphabet;
  for (int i = 0; i < 64; ++i) values[static_cast<uint8_t>(base64_alphabet[i])] = static_cast<int8_t>(i);
  values['='] = 0;
  return values;
}
constexpr auto base64_values = make_base64_values();

constexpr char base85_first = '!';
constexpr char base85_last = 'u';
constexpr uint32_t base85_powers[5] = {85u * 85 * 85 * 85, 85u * 85 * 85, 85u * 85, 85u, 1u};

// Checked before any state changes, so a rejected call leaves the decoder untouched.
void check_base64_text(const std::string& text) {
  for (char c : text) {
    if (base64_values[static_cast<uint8_t>(c)] == not_in_alphabet) {
      throw decode_error("Base64 text holds a character outside the alphabet");
    }
  }
}

void check_base85_text(const std::string& text) {
  for (char c : text) {
    if (c < base85_first || c > base85_last) throw decode_error("Base85 text holds a character outside \"!\"..\"u\"");
  }
}

// One group of up to 4 characters (fewer only at the end): 6 bits each, "=" as zero bits.
void decode_base64_group(const char* group, size_t length, size_t output_bytes, bytes& out) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value = (value << 6) | (i < length ? static_cast<uint32_t>(base64_values[static_cast<uint8_t>(group[i])]) : 0u);
  }
  // The four sextets fill the low 24 bits, so the bytes sit at shifts 16, 8 and 0. A group with
  // two padding characters asks for one byte, and its zero bits are never read.
  for (size_t i = 0; i < output_bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (16 - 8 * i)));
}

void encode_base85_group(const uint8_t* group, char digits[5]) {
  uint32_t value = (uint32_t{group[0]} << 24) | (uint32_t{group[1]} << 16) | (uint32_t{group[2]} << 8) | group[3];
  // Digits come out least significant first, filling from the last slot, so digits[0] is the most
  // significant; four zero bytes give "!!!!!".
  for (int i = 4; i >= 0; --i) {
    digits[i] = static_cast<char>(base85_first + value % 85);
    value /= 85;
  }
}

// Five digits to a 32-bit value; more than 32 bits is no encoder's output.
uint32_t decode_base85_group(const char* digits) {
  // Summed in 64 bits because five digits of up to 84 reach 85^5 - 1, beyond the 32-bit range; the
  // check below then sees the excess instead of losing it to wraparound.
  uint64_t value = 0;
  for (int i = 0; i < 5; ++i) value += uint64_t(static_cast<uint8_t>(digits[i] - base85_first)) * base85_powers[i];
  if (value > 0xFFFFFFFFu) throw decode_error("Base85 group exceeds 32 bits");
  return static_cast<uint32_t>(value);
}

void append_big_endian(uint32_t value, size_t count, bytes& out) {
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (24 - 8 * i)));
}

}  // namespace

namespace Base64 {

std::string encoder::encode(const bytes& data) {
  std::string out;
  out.reserve((pending_.size() + data.size()) / 3 * 4);
  size_t used = 0;
  uint8_t group[3];
  size_t filled = pending_.size();
  // The up to two bytes left by the previous call lead the first group. For example, 2 pending and
  // 5 new bytes give two groups (8 characters) and leave 1 byte pending.
  for (size_t i = 0; i < filled; ++i) group[i] = pending_[i];
  while (true) {
    while (filled < 3 && used < data.size()) group[filled++] = data[used++];
    if (filled < 3) break;
    const uint32_t value = (uint32_t{group[0]} << 16) | (uint32_t{group[1]} << 8) | group[2];
    for (int shift = 18; shift >= 0; shift -= 6) out += base64_alphabet[(value >> shift) & 63];
    filled = 0;
  }
  pending_.assign(group, group + filled);
  return out;
}

std::string encoder::finish() {
  if (pending_.empty()) return {};
  // One leftover byte yields 2 significant characters and two bytes yield 3; '=' fills the rest of
  // the four. For example, the single byte 0x01 gives "AQ==".
  const uint32_t value = (uint32_t{pending_[0]} << 16) | (pending_.size() > 1 ? uint32_t{pending_[1]} << 8 : 0u);
  std::string out;
  out += base64_alphabet[(value >> 18) & 63];
  out += base64_alphabet[(value >> 12) & 63];
  out += pending_.size() > 1 ? base64_alphabet[(value >> 6) & 63] : '=';
  out += '=';
  pending_.clear();
  return out;
}

bytes decoder::decode(const std::string& text) {
  check_base64_text(text);
  std::string joined = pending_ + text;
  bytes out;
  out.reserve(joined.size() / 4 * 3);
  size_t position = 0;
  for (; position + 4 <= joined.size(); position += 4) {
    const char* group = joined.data() + position;
    size_t padding = 0;
    // Every '=' in the group cuts one byte wherever it stands, so "xx==" yields 1 byte and "xxx="
    // 2; three or four '=' yield none.
    for (size_t i = 0; i < 4; ++i) padding += group[i] == '=';
    decode_base64_group(group, 4, padding < 3 ? 3 - padding : 0, out);
  }
  pending_ = joined.substr(position);
  return out;
}

bytes decoder::finish() {
  std::string group;
  for (char c : pending_) {
    if (c != '=') group += c;
  }
  pending_.clear();
  bytes out;
  // With padding dropped, 2 or 3 remaining characters carry 12 or 18 bits, enough for 1 or 2
  // bytes. A lone character has fewer than 8 bits and gives nothing.
  if (group.size() >= 2) decode_base64_group(group.data(), group.size(), group.size() - 1, out);
  return out;
}

}  // namespace Base64

namespace Base85 {

std::string encoder::encode(const bytes& data) {
  pending_.insert(pending_.end(), data.begin(), data.end());
  std::string out;
  out.reserve(pending_.size() / 4 * 5);
  size_t position = 0;
  char digits[5];
  for (; position + 4 <= pending_.size(); position += 4) {
    encode_base85_group(pending_.data() + position, digits);
    out.append(digits, 5);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(position));
  return out;
}

std::string encoder::finish() {
  if (pending_.empty()) return {};
  // The tail is zero-filled to a whole group, and only pending_.size() + 1 digits are kept: 1 byte
  // gives 2 digits, 3 bytes give 4.
  uint8_t group[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < pending_.size(); ++i) group[i] = pending_[i];
  char digits[5];
  encode_base85_group(group, digits);
  std::string out(digits, pending_.size() + 1);
  pending_.clear();
  return out;
}

bytes decoder::decode(const std::string& text) {
  check_base85_text(text);
  std::string joined = pending_ + text;
  bytes out;
  out.reserve(joined.size() / 5 * 4);
  size_t position = 0;
  for (; position + 5 <= joined.size(); position += 5) {
    append_big_endian(decode_base85_group(joined.data() + position), 4, out);
  }
  pending_ = joined.substr(position);
  return out;
}

bytes decoder::finish() {
  if (pending_.empty()) return {};
  const size_t count = pending_.size();
  std::string group = pending_;
  // Missing digits become 'u', the highest digit. The encoder cut the low digits of a zero-filled
  // value, so the filled value exceeds it by less than 85^(5 - count). That excess stays inside
  // the zeroed low bytes and leaves the count - 1 top bytes as encoded.
  group.resize(5, base85_last);
  pending_.clear();
  bytes out;
  append_big_endian(decode_base85_group(group.data()), count - 1, out);
  return out;
}

}  // namespace Base85

std::unique_ptr<IEncoder> create_encoder(encoding_kind kind) {
  if (kind == base85_kind) return std::make_unique<Base85::encoder>();
  return std::make_unique<Base64::encoder>();
}

std::unique_ptr<IDecoder> create_decoder(encoding_kind kind) {
  if (kind == base85_kind) return std::make_unique<Base85::decoder>();
  return std::make_unique<Base64::decoder>();
}

std::string encode(const bytes& data, encoding_kind kind) {
  auto encoder = create_encoder(kind);
  std::string out = encoder->encode(data);
  if (encoder->has_pending()) out += encoder->finish();
  return out;
}

bytes decode(const std::string& text, encoding_kind kind) {
  auto decoder = create_decoder(kind);
  bytes out = decoder->decode(text);
  if (decoder->has_pending()) {
    const bytes tail = decoder->finish();
    out.insert(out.end(), tail.begin(), tail.end());
  }
  return out;
}

}  // namespace Utilities::Encoding
