// Little-endian loads and stores of the fixed-size integers and floats the wire carries: the
// one reader and writer of multi-byte fields for every layer that spells bytes itself (type
// headers, compressed packet headers, UDP datagrams, KVM messages). The pointers need no
// alignment; the caller has checked that the bytes are there.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zav::reference {

static_assert(std::endian::native == std::endian::little,
              "wire fields are copied in their little-endian form");

template <typename T>
inline T load_le(const uint8_t* p) {
  static_assert(std::is_arithmetic_v<T>);
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
inline void store_le(uint8_t* p, T value) {
  static_assert(std::is_arithmetic_v<T>);
  std::memcpy(p, &value, sizeof value);
}

// The 24-bit fields (slice and chunk lengths of compressed pictures), low byte first.
inline uint32_t load_le24(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
}

inline void store_le24(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
}

}  // namespace zav::reference
