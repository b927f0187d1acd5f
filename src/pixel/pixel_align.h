// 16-byte alignment tests with which the conversion entry functions pick their kernel variants.
// A plane counts as aligned when its first row and, through its stride, every later row start on a
// 16-byte boundary. Pure functions: they read no memory and cannot fail.
#pragma once

#include <cstdint>

namespace zav::pixel {

inline bool is_aligned16_1plane(const void* p, std::int32_t stride) {
  return ((reinterpret_cast<std::uintptr_t>(p) | static_cast<std::uintptr_t>(
                                                      static_cast<std::intptr_t>(stride))) &
          15u) == 0;
}

inline bool is_aligned16_2planes(const void* p0, std::int32_t stride0, const void* p1,
                                 std::int32_t stride1) {
  return is_aligned16_1plane(p0, stride0) && is_aligned16_1plane(p1, stride1);
}

inline bool is_aligned16_3planes(const void* p0, std::int32_t stride0, const void* p1,
                                 std::int32_t stride1, const void* p2, std::int32_t stride2) {
  return is_aligned16_2planes(p0, stride0, p1, stride1) && is_aligned16_1plane(p2, stride2);
}

// Second names of the same tests, kept for the callers that use them.
inline bool is_aligned16_1plane_b(const void* p, std::int32_t stride) {
  return is_aligned16_1plane(p, stride);
}
inline bool is_aligned16_2planes_b(const void* p0, std::int32_t stride0, const void* p1,
                                   std::int32_t stride1) {
  return is_aligned16_2planes(p0, stride0, p1, stride1);
}
inline bool is_aligned16_2planes_c(const void* p0, std::int32_t stride0, const void* p1,
                                   std::int32_t stride1) {
  return is_aligned16_2planes(p0, stride0, p1, stride1);
}

}  // namespace zav::pixel
