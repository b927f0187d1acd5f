// The processor's spin-wait hint, issued by lock-free loops that find another thread in the middle
// of the same step. It tells the core that this is a busy wait (saving power and giving a sibling
// hyper-thread the pipeline) without giving up the time slice.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Utilities::Thread {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

}  // namespace Utilities::Thread
