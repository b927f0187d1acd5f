#include "tdns/uuid.h"

#include <cstring>
#include <mutex>
#include <random>

namespace Processing::ZAV::tDNS {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Positions of the dashes in the 36-character form.
bool is_dash_position(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

bool uuid_is_valid_v4(const uuid& id) {
  return (id[6] & 0xF0) == 0x40 && (id[8] & 0xC0) == 0x80;
}

bool uuid_equal(const uuid& a, const uuid& b) {
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool uuid_less(const uuid& a, const uuid& b) {
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

void uuid_assign(uuid& to, const uuid& from) {
  to = from;
}

// Every random bit of the identifier comes from the random device itself. A generator seeded with
// one 32-bit draw could give only 2^32 distinct identifiers, so among the 100,000 endpoints a
// discovery server may list two would likely share one.
uuid uuid_generate_v4() {
  std::random_device device("default");
  uuid id;
  for (size_t i = 0; i < id.size(); i += 4) {
    const uint32_t word = device();
    std::memcpy(id.data() + i, &word, 4);
  }
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string uuid_to_string(const uuid& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    text += digits[id[i] >> 4];
    text += digits[id[i] & 0x0F];
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
  }
  return text;
}

// The same acceptance as the pattern
// ^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[4][a-fA-F0-9]{3}-[89abAB][a-fA-F0-9]{3}-[a-fA-F0-9]{12}$.
uuid uuid_from_string(const std::string& text) {
  uuid id{};
  if (text.size() != 36) return id;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_dash_position(i) ? text[i] != '-' : hex_value(text[i]) < 0) return id;
  }
  const char variant = text[19];
  if (text[14] != '4' || !(variant == '8' || variant == '9' || variant == 'a' || variant == 'b' ||
                           variant == 'A' || variant == 'B')) {
    return id;
  }
  size_t byte = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (is_dash_position(i)) ++i;
    id[byte++] = static_cast<uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
  }
  return id;
}

std::string random_id_text() {
  static constexpr char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mutex mutex;
  static std::mt19937 generator = [] {
    std::random_device device("default");
    return std::mt19937(device());
  }();
  std::uniform_int_distribution<int> distribution(0, 61);
  std::string text(63, ' ');
  std::lock_guard<std::mutex> lock(mutex);
  for (char& c : text) c = alphabet[distribution(generator)];
  return text;
}

}  // namespace Processing::ZAV::tDNS
