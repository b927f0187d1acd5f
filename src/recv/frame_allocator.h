// The receive handle's frame allocators: every picture and audio buffer a receive handle hands to
// the application comes from one of them, and every free call gives it back through them.
//
// An allocator fills a frame record's `data` and `stride_or_size` for the description already in
// the record (dimensions and FourCC, or sample rate, channels, sample count and FourCC; for a
// compressed packet its size in `stride_or_size`). It remembers, for each buffer it handed out,
// the free routine and user pointer that were in force, so that a buffer keeps being released
// correctly after the callbacks changed, and it releases every buffer still outstanding when it
// is destroyed. By default buffers come from a recycling block pool of its own, 32-byte aligned,
// so a running stream allocates from the system only while its frame sizes grow.
//
// Calling order: construct (the default pair is installed), allocate and release from any
// threads, destroy once no thread uses it. Decoding threads allocate while application threads
// release; free functions run with the allocator's lock held and must not call back into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "core/block_pool.h"
#include "zav_structs.h"

namespace zav::reference::recv {

// Limits of what a receiver accepts from a sender or builds for the application; anything
// outside them is refused before a size is computed, so no size overflows.
struct frame_limits {
  static constexpr int32_t max_video_dimension = 32768;  // pixels or lines
  static constexpr int32_t max_audio_channels = 1024;
  static constexpr int32_t max_audio_samples = 1 << 20;     // per channel and frame
  static constexpr uint64_t max_buffer_bytes = 0x7FFFFFFF;  // one frame buffer
};

// Rounded up to a multiple of 32 (every stride and compressed size the default rule writes).
constexpr uint64_t round_up_32(uint64_t x) {
  return (x + 31) & ~uint64_t{31};
}

// Sizes by the default rules. Each returns false for a description it refuses: an unknown
// FourCC, a dimension, count or packet size <= 0 or beyond frame_limits. On success `stride` is
// what goes into `stride_or_size` and `bytes` the buffer size.
bool default_video_layout(const ZAVlib_video_frame_v2_t& frame, int32_t& stride, uint64_t& bytes);
bool default_audio_layout(const ZAVlib_audio_frame_v3_t& frame, int32_t& stride, uint64_t& bytes);
// The bytes a filled video record's buffer spans at the record's own stride (a compressed
// packet: its size); false for what default_video_layout would refuse or a stride <= 0.
bool video_record_bytes(const ZAVlib_video_frame_v2_t& frame, uint64_t& bytes);

// The frame-specific parts of an allocator: the default size rule and the record given to a free
// function at destruction.
template <typename Frame>
struct frame_traits;

template <>
struct frame_traits<ZAVlib_video_frame_v2_t> {
  static bool layout(const ZAVlib_video_frame_v2_t& f, int32_t& stride, uint64_t& bytes) {
    return default_video_layout(f, stride, bytes);
  }
  static ZAVlib_video_frame_v2_t release_record(const uint8_t* data);
};

template <>
struct frame_traits<ZAVlib_audio_frame_v3_t> {
  static bool layout(const ZAVlib_audio_frame_v3_t& f, int32_t& stride, uint64_t& bytes) {
    return default_audio_layout(f, stride, bytes);
  }
  static ZAVlib_audio_frame_v3_t release_record(const uint8_t* data);
};

template <typename Frame>
class frame_allocator {
 public:
  using alloc_function = bool (*)(void* user, Frame* frame);
  using free_function = bool (*)(void* user, Frame* frame);

  frame_allocator();
  // Releases every outstanding buffer through its own free function, then empties the pool.
  ~frame_allocator();
  frame_allocator(const frame_allocator&) = delete;
  frame_allocator& operator=(const frame_allocator&) = delete;

  // Installs an application's pair; when either is null the default pair (over the embedded
  // pool) is installed instead. Buffers already handed out keep their own free function.
  void set_callbacks(void* user, alloc_function alloc, free_function free);

  // Fills `data` and `stride_or_size` of a described frame. True for any non-null record: the
  // caller learns from `data` whether it got a buffer. Any thread.
  bool allocate(Frame* frame);

  // Gives back the buffer at the frame's `data`: false when this allocator does not know it (a
  // frame of another handle, one freed already), else the free function's result. Any thread.
  bool release(Frame* frame);

  // Buffers handed out and not yet released.
  size_t outstanding_count() const;
  // The embedded pool, for tests that watch blocks come back.
  const Processing::ZAV::Plugins::Lib::memory::block_pool& pool() const { return pool_; }

  static bool default_alloc(void* user, Frame* frame);
  static bool default_free(void* user, Frame* frame);

 private:
  struct outstanding_entry {
    free_function free;
    void* user;
    const uint8_t* data;
  };

  // Shared while an allocation function runs; exclusive while recording a new buffer, releasing
  // and exchanging callbacks.
  mutable std::shared_mutex lock_;
  alloc_function alloc_fn_;
  free_function free_fn_;
  void* user_;
  std::vector<outstanding_entry> outstanding_;
  Processing::ZAV::Plugins::Lib::memory::block_pool pool_;
};

using video_frame_allocator = frame_allocator<ZAVlib_video_frame_v2_t>;
using audio_frame_allocator = frame_allocator<ZAVlib_audio_frame_v3_t>;

extern template class frame_allocator<ZAVlib_video_frame_v2_t>;
extern template class frame_allocator<ZAVlib_audio_frame_v3_t>;

}  // namespace zav::reference::recv
