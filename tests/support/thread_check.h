// Helpers for tests of threads and of what a process holds.
#pragma once

#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/file_text.h"

namespace zav::test {

// Descriptors this process has open.
inline size_t open_descriptors() {
  size_t count = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
    closedir(fds);
  }
  return count;
}

// The platform name of the calling thread.
inline std::string current_thread_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Calls fn(directory) for each thread of this process whose name is `name`, with the thread's
// /proc/self/task/<tid> directory; false when the platform does not list the threads.
template <typename Fn>
bool for_each_thread_named(const std::string& name, Fn fn) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + task->d_name;
    std::string comm = read_text(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) fn(dir);
  }
  closedir(tasks);
  return true;
}

// Threads of this process whose name is `name`.
inline int threads_named(const std::string& name) {
  int count = 0;
  if (!for_each_thread_named(name, [&](const std::string&) { ++count; })) return -1;
  return count;
}

// Nanoseconds on a processor of the threads of this process whose name is `name`, summed (from
// their schedstat); -1 when the platform does not tell.
inline long long thread_cpu_ns_named(const std::string& name) {
  long long total = 0;
  bool known = false;
  for_each_thread_named(name, [&](const std::string& dir) {
    const std::string stat = read_text(dir + "/schedstat");
    if (stat.empty()) return;
    total += std::stoll(stat);
    known = true;
  });
  return known ? total : -1;
}

// threads_named once it equals `expected`, or after a few seconds whatever it is then: a thread
// names itself when it starts running, a little after it was created, and leaves the list a little
// after a join on it has returned.
inline int settled_threads_named(const std::string& name, int expected) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int count = threads_named(name);
  while (count != expected && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = threads_named(name);
  }
  return count;
}

}  // namespace zav::test
