// Helpers for tests of threads.
#pragma once

#include <pthread.h>

#include <string>

namespace zav::test {

// The platform name of the calling thread.
inline std::string current_thread_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace zav::test
