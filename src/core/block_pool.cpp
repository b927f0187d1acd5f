#include "core/block_pool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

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

// Blocks of 2 MiB and more (decoded pictures of HD video and larger, a compressed frame's room for
// its worst case) are mappings of their own, aligned to 2 MiB, whole 2 MiB pages long and marked
// for huge pages where the system offers them. The pool frees a block now and then (every 256th
// release), and the next picture then lands in fresh memory: in 4 KiB pages a 1080p picture takes
// about a thousand page faults, some 10 ms of the decoding threads' time in a virtual machine, on
// that one frame; in huge pages, two. A huge page is resident whole once any of it is written, so
// a block may take up to 2 MiB more memory than it uses (a compressed frame's mostly unwritten
// room: one 2 MiB page where its bytes took a few hundred KiB).
constexpr size_t huge_page = size_t{1} << 21;

size_t mapped_length(uint64_t capacity) {
  return static_cast<size_t>((capacity + huge_page - 1) & ~uint64_t{huge_page - 1});
}

void* map_block(size_t need) {
  const size_t length = mapped_length(need);
  // One page more than the block, so that an aligned start lies inside; the rest is unmapped.
  void* const mapped = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t start = (first + huge_page - 1) & ~uintptr_t{huge_page - 1};
  if (start > first) munmap(mapped, start - first);
  const uintptr_t after = first + length + huge_page;
  if (after > start + length) munmap(reinterpret_cast<void*>(start + length), after - start - length);
  void* const block = reinterpret_cast<void*>(start);
  // Refused where huge pages are off: the block then takes small pages as before.
  madvise(block, length, MADV_HUGEPAGE);
  // The checker of the test build sees past the capacity as it would past a heap block.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + need, length - need);
  return block;
}

void unmap_block(void* block, uint64_t capacity) {
  const size_t length = mapped_length(capacity);
  ASAN_UNPOISON_MEMORY_REGION(block, length);
  munmap(block, length);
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
    block = need >= huge_page ? map_block(need) : ::operator new(need);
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
  const uint64_t capacity = read_capacity(block);
  if (capacity >= huge_page)
    unmap_block(block, capacity);
  else
    ::operator delete(block);
}

}  // namespace Processing::ZAV::Plugins::Lib::memory
