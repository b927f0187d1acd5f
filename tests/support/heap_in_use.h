// Bytes the process's allocator has handed out and not yet taken back, for tests that check
// that objects are freed: ASan's own count under the address sanitizer, glibc's otherwise.
#pragma once

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define ZAV_TEST_HEAP_FROM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZAV_TEST_HEAP_FROM_ASAN 1
#endif
#endif

#ifdef ZAV_TEST_HEAP_FROM_ASAN
#include <cstddef>
// The sanitizer runtime's count; its header is not installed everywhere.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zav::test {

inline uint64_t heap_in_use() {
#ifdef ZAV_TEST_HEAP_FROM_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // large blocks are mapped apart from the heap
#endif
}

}  // namespace zav::test
