// The process's resident memory from /proc, for tests that check what a peer can make the library
// hold. Under the sanitizers the process's own footprint is large and varies, so tests compare the
// peak during an attack with the resident size before it (reset_peak_rss, then peak_rss_growth).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace zav::test {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), 0 when it cannot be read.
inline uint64_t proc_status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// Starts a new peak: the peak resident size becomes the current one. Returns that size.
inline uint64_t reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return proc_status_bytes("VmRSS");
}

// How far the peak resident size rose above `baseline` (from reset_peak_rss).
inline uint64_t peak_rss_growth(uint64_t baseline) {
  const uint64_t peak = proc_status_bytes("VmHWM");
  return peak > baseline ? peak - baseline : 0;
}

}  // namespace zav::test
