// FNV-1a hashes. They shorten names that must fit a fixed size (lock files, mDNS instance names)
// and derive stream identifiers, so their values are part of what other processes and machines
// see: never change them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::ZAV::Plugins::Lib::strings {

inline constexpr uint32_t fnv1a_32_offset_basis = 0x811c9dc5u;
inline constexpr uint64_t fnv1a_64_offset_basis = 0xcbf29ce484222325ull;
inline constexpr uint32_t fnv1a_32_prime = 0x01000193u;
inline constexpr uint64_t fnv1a_64_prime = 0x100000001b3ull;

namespace detail {

template <typename Hash, Hash Prime>
constexpr Hash fnv1a_range(const unsigned char* p, size_t length, Hash hash) {
  for (size_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * Prime;
  return hash;
}

template <typename Hash, Hash Prime>
constexpr Hash fnv1a_text(const char* text, Hash hash) {
  for (; *text; ++text) hash = (hash ^ static_cast<unsigned char>(*text)) * Prime;
  return hash;
}

}  // namespace detail

// Every function continues from `seed`, so hashing a second text from the hash of a first gives
// the hash of the two joined. Start from the offset basis.
inline uint32_t fnv1a_32(const void* bytes, size_t length, uint32_t seed) {
  return detail::fnv1a_range<uint32_t, fnv1a_32_prime>(static_cast<const unsigned char*>(bytes),
                                                       length, seed);
}

constexpr uint32_t fnv1a_32_cstr(const char* text, uint32_t seed) {
  return detail::fnv1a_text<uint32_t, fnv1a_32_prime>(text, seed);
}

inline uint64_t fnv1a_64(const void* bytes, size_t length, uint64_t seed) {
  return detail::fnv1a_range<uint64_t, fnv1a_64_prime>(static_cast<const unsigned char*>(bytes),
                                                       length, seed);
}

constexpr uint64_t fnv1a_64_cstr(const char* text, uint64_t seed) {
  return detail::fnv1a_text<uint64_t, fnv1a_64_prime>(text, seed);
}

}  // namespace Processing::ZAV::Plugins::Lib::strings
