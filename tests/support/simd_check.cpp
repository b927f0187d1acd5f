/*
 * Supports the SIMD tests: a loop that pins Highway's dynamic dispatch to each compiled and
 * supported target in turn, and a byte buffer fenced with canaries.
 */
#include "support/simd_check.h"

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cstring>

namespace zav::test {

void for_each_simd_target(const std::function<void(const std::string& target)>& fn) {
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    fn(hwy::TargetName(target));
  }
  // Passing 0 clears the test override, so that Update makes the normal choice again.
  hwy::SetSupportedTargetsForTest(0);
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

// Laid out as guard, offset, size, then 64 plus guard bytes, all filled with the canary at first.
guarded_buffer::guarded_buffer(size_t size, size_t offset, uint8_t canary)
    : storage_(2 * guard + 64 + size + offset, canary), size_(size), offset_(offset),
      canary_(canary) {}

bool guarded_buffer::canaries_intact() const {
  const uint8_t* base = storage_.data();
  // Checks every byte from the storage's start up to the data, then from the data's end to the
  // storage's end.
  for (size_t i = 0; i < guard + offset_; ++i)
    if (base[i] != canary_) return false;
  for (size_t i = guard + offset_ + size_; i < storage_.size(); ++i)
    if (base[i] != canary_) return false;
  return true;
}

void guarded_buffer::fill_random(std::mt19937_64& rng) {
  for (size_t i = 0; i < size_; ++i) data()[i] = static_cast<uint8_t>(rng());
}

void guarded_buffer::fill(uint8_t value) { std::memset(data(), value, size_); }

std::vector<uint8_t> random_bytes(size_t size, std::mt19937_64& rng) {
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace zav::test
