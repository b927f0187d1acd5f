#include "core/block_pool.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace Processing::ZAV::Plugins::Lib::memory {

namespace {

// The first word of a block: its capacity in bytes.
constexpr size_t capacity_word = 8;
// The payload starts at least this far into the block: capacity word, then the back pointer.
constexpr size_t header = 16;

uint64_t read_capacity(const void* block) {
  uint64_t capacity;
  std::memcpy(&capacity, block, sizeof capacity);
  return capacity;
}

void* block_of(const void* payload) {
  void* block;
  std::memcpy(&block, static_cast<const char*>(payload) - sizeof block, sizeof block);
  return block;
}

}  // namespace

block_pool::~block_pool() {
  drain();
}

size_t block_pool::block_size(size_t size, size_t alignment) {
  // max(size + 8, 4) is size + 8 for every unsigned size; 8 + 11 covers the back pointer and
  // what the rounding to the alignment may skip. No object may exceed PTRDIFF_MAX bytes.
  constexpr size_t limit = PTRDIFF_MAX;
  constexpr size_t fixed = 8 + 11;
  if (size > limit - fixed || alignment > limit - fixed - size) throw std::bad_alloc();
  return size + 8 + alignment + 11;
}

uint64_t block_pool::capacity_of(const void* payload) {
  return read_capacity(block_of(payload));
}

void* block_pool::allocate(size_t size, size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    throw std::invalid_argument("block_pool: alignment must be a power of two");
  }
  const size_t need = block_size(size, alignment);

  void* block = nullptr;
  while (void* cached = ring_.pop()) {
    const uint64_t capacity = read_capacity(cached);
    if (capacity >= need && capacity - need <= need) {
      block = cached;
      break;
    }
    free_block(cached);
  }
  if (!block) {
    block = ::operator new(need);
    system_blocks_.fetch_add(1, std::memory_order_relaxed);
    system_allocations_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t capacity = need;
    std::memcpy(block, &capacity, capacity_word);
  }

  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t payload = (start + header + alignment - 1) & ~(uintptr_t{alignment} - 1);
  std::memcpy(reinterpret_cast<void*>(payload - sizeof block), &block, sizeof block);
  return reinterpret_cast<void*>(payload);
}

void block_pool::release(void* payload) {
  if (!payload) return;
  void* const block = block_of(payload);
  const uint32_t count = release_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  if ((count & 0xff) == 0 || drained_.load(std::memory_order_relaxed) || !ring_.push(block)) {
    free_block(block);
  }
}

void block_pool::clear() {
  while (void* block = ring_.pop()) free_block(block);
}

void block_pool::drain() {
  drained_.store(true, std::memory_order_relaxed);
  clear();
}

void block_pool::add_user() {
  live_users_.fetch_add(1, std::memory_order_acq_rel);
}

void block_pool::remove_user() {
  if (live_users_.fetch_sub(1, std::memory_order_acq_rel) == 1) clear();
}

void block_pool::free_block(void* block) {
  system_blocks_.fetch_sub(1, std::memory_order_relaxed);
  ::operator delete(block);
}

}  // namespace Processing::ZAV::Plugins::Lib::memory
