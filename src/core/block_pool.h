// Recycles heap blocks between threads without locks, so that a running stream allocates from the
// system only while its sizes grow. A block carries its own capacity (its first word) and its
// start (the word before the address handed out), so the pool needs no side table and any pool
// accepts any of its blocks back.
//
// A request of n bytes at alignment a needs a block of n + a + 19 bytes. A cached block is reused
// for a request when its capacity lies between the need and twice the need; blocks met outside
// that band are freed, so a pool that served large requests sheds them once smaller ones come.
// Every 256th release frees its block even when the ring has room, and a release into a full ring
// frees it: a pool never holds more than 256 blocks and shrinks after a burst. Blocks of 2 MiB and
// more come from mappings of their own, in huge pages where the system has them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/sequence_ring.h"

namespace Processing::ZAV::Plugins::Lib::memory {

class block_pool {
 public:
  block_pool() = default;
  // Drains the pool.
  ~block_pool();
  block_pool(const block_pool&) = delete;
  block_pool& operator=(const block_pool&) = delete;

  // Returns `size` usable bytes aligned to `alignment` (a power of two; every user passes 8).
  // Throws std::bad_alloc when the heap is exhausted or the size cannot be represented, and
  // std::invalid_argument for an alignment that is not a power of two. Any thread.
  void* allocate(size_t size, size_t alignment);

  // Gives a block back (null is ignored). Any thread.
  void release(void* payload);

  // Frees every cached block; the pool stays usable. May run while others allocate and release.
  void clear();

  // Clears the pool for the end of its life: blocks released afterwards are freed at once.
  void drain();

  // The pool's live users, for owners that share one pool: each adds itself while it exists and
  // the one that takes the count back to 0 clears the pool.
  void add_user();
  void remove_user();
  uint32_t users() const { return live_users_.load(std::memory_order_acquire); }

  // The block size a request needs: max(size + 8, 4) + alignment + 11. Throws std::bad_alloc
  // when that exceeds PTRDIFF_MAX.
  static size_t block_size(size_t size, size_t alignment);
  // The recorded capacity of the block behind a payload pointer.
  static uint64_t capacity_of(const void* payload);

  // Blocks this pool took from the system and has not freed, cached ones included; with
  // cached_blocks, what a test needs to see that every block came back.
  int64_t system_blocks() const { return system_blocks_.load(std::memory_order_acquire); }
  uint32_t cached_blocks() const { return ring_.size(); }
  // Blocks ever taken from the system: what a steady stream costs in heap allocations.
  int64_t system_allocations() const {
    return system_allocations_.load(std::memory_order_relaxed);
  }

 private:
  void free_block(void* block);

  std::atomic<uint32_t> live_users_{0};
  std::atomic<uint32_t> release_counter_{0};
  std::atomic<int64_t> system_blocks_{0};
  std::atomic<int64_t> system_allocations_{0};
  std::atomic<bool> drained_{false};
  block_ring ring_;
};

// A pool that serves the whole process. The pool object itself is never destroyed, so a block
// released while static objects are being destroyed at exit stays safe; when this holder is
// destroyed the pool is drained and later releases free their block at once. The pool lives in
// the holder's own static storage, not on the heap, so a library unloaded and loaded again
// leaves nothing behind.
class process_block_pool {
 public:
  process_block_pool() : pool_(new (storage_) block_pool) {}
  ~process_block_pool() { pool_->drain(); }
  process_block_pool(const process_block_pool&) = delete;
  process_block_pool& operator=(const process_block_pool&) = delete;

  block_pool& get() { return *pool_; }

 private:
  alignas(block_pool) unsigned char storage_[sizeof(block_pool)];
  block_pool* pool_;
};

// Lets shared objects and their control blocks live in pool blocks (std::allocate_shared).
template <typename T>
class allocator {
 public:
  using value_type = T;

  explicit allocator(block_pool* pool) noexcept : pool_(pool) {}
  template <typename U>
  allocator(const allocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    constexpr size_t alignment = alignof(T) > 8 ? alignof(T) : 8;
    return static_cast<T*>(pool_->allocate(n * sizeof(T), alignment));
  }
  void deallocate(T* p, size_t) noexcept { pool_->release(p); }

  block_pool* pool() const noexcept { return pool_; }

  template <typename U>
  bool operator==(const allocator<U>& other) const noexcept {
    return pool_ == other.pool();
  }

 private:
  block_pool* pool_;
};

}  // namespace Processing::ZAV::Plugins::Lib::memory
