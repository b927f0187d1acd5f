// Helpers for comparing SIMD kernels with their scalar twins, checkasm style: every target the
// processor supports, random input, odd sizes, every start offset and canaries around outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace zav::test {

// Runs fn once for every SIMD target that this build compiled and this processor supports, with
// dispatch forced to that target, then gives dispatch back to the normal choice. fn receives the
// target's name for failure messages.
void for_each_simd_target(const std::function<void(const std::string& target)>& fn);

// A byte buffer whose usable range starts `offset` bytes past a 64-byte aligned address and is
// fenced on both sides by canary bytes, so that a kernel writing outside it is caught.
class guarded_buffer {
 public:
  guarded_buffer(size_t size, size_t offset = 0, uint8_t canary = 0xA5);

  uint8_t* data() { return storage_.data() + guard + offset_; }
  const uint8_t* data() const { return storage_.data() + guard + offset_; }
  size_t size() const { return size_; }

  // True when every canary byte is still intact.
  bool canaries_intact() const;

  void fill_random(std::mt19937_64& rng);
  void fill(uint8_t value);

  static constexpr size_t guard = 64;

 private:
  std::vector<uint8_t> storage_;
  size_t size_;
  size_t offset_;
  uint8_t canary_;
};

std::vector<uint8_t> random_bytes(size_t size, std::mt19937_64& rng);

}  // namespace zav::test
