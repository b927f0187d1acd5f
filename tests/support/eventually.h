// Waiting in tests for something that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace zav::test {

// Polls the predicate every 2 ms until it holds (true) or the time is up (false: its last answer).
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zav::test
