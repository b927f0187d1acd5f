/*
 * Sizes and hands out frame buffers for received video and audio. The default rules give each
 * FourCC a stride and byte count: from the packet size for compressed data, and from picture or
 * sample dimensions otherwise. Default callbacks take blocks from pool_. Every buffer handed out
 * is recorded with the free function and user value current at that moment. Buffers allocated
 * before set_callbacks switches callbacks therefore still go back through the callbacks that made
 * them, and the destructor releases any the application never returned.
 */
#include "recv/frame_allocator.h"

#include <mutex>
#include <new>

#include "wire/audio_format.h"
#include "wire/video_format.h"

namespace zav::reference::recv {

using Processing::ZAV::Plugins::Lib::memory::block_pool;

namespace {

using zav::reference::make_fourcc;

// Compressed video FourCCs the default rule sizes by their packet size (their protected forms
// too).
constexpr uint32_t compressed_video[] = {
    make_fourcc("KSQ0"), make_fourcc("KSQ2"), make_fourcc("KSQ7"), make_fourcc("ksq0"),
    make_fourcc("ksq2"), make_fourcc("ksq7"), make_fourcc("H264"), make_fourcc("h264"),
    make_fourcc("A264"), make_fourcc("a264"), make_fourcc("HEVC"), make_fourcc("hevc"),
    make_fourcc("AEVC"), make_fourcc("aevc")};

constexpr uint32_t fourcc_aac_protected = 0x808080FFu;
constexpr uint32_t fourcc_opus_protected = 0xF3F5F0CFu;

bool is_compressed_video(uint32_t fourcc) {
  for (uint32_t c : compressed_video) {
    // This matches each listed FourCC and also its form with the top bit of every byte set.
    if (fourcc == c || fourcc == (c | 0x80808080u)) return true;
  }
  return false;
}

// A compressed packet: the size stays in stride_or_size, the buffer is that rounded up to 32.
bool packet_layout(int32_t size, int32_t& stride, uint64_t& bytes) {
  if (size <= 0) return false;
  stride = size;
  // Example: a 1000-byte packet keeps 1000 as its size and gets a 1024-byte buffer.
  bytes = round_up_32(uint64_t(uint32_t(size)));
  return true;
}

bool within(uint64_t bytes) {
  // A zero total, from an unknown FourCC or a zero dimension, is refused along with anything above
  // the buffer limit.
  return bytes > 0 && bytes <= frame_limits::max_buffer_bytes;
}

}  // namespace

namespace {

// The bytes of an uncompressed picture whose first plane's lines are `s` bytes apart (the other
// planes follow the default rule's proportions); 0 for a FourCC the rule does not know.
uint64_t picture_bytes(uint32_t fourcc, uint64_t h, uint64_t s) {
  switch (fourcc) {
    case make_fourcc("UYVY"):
    case make_fourcc("BGRA"):
    case make_fourcc("BGRX"):
    case make_fourcc("RGBA"):
    case make_fourcc("RGBX"):
      return s * h;
    case make_fourcc("UYVA"):
      return s * h + s * h / 2;  // the alpha plane follows the picture
    case make_fourcc("P216"):
    case make_fourcc("NV12"):
      return s * h * 2;
    case make_fourcc("PA16"):
      return s * h * 3;
    case make_fourcc("I420"):
    case make_fourcc("YV12"):
      // Two chroma planes follow, each with half the lines (rounded up) and half the stride. At
      // 1920x1080 with stride 1920, that is 2,073,600 + 2 x 540 x 960 = 3,110,400 bytes.
      return s * h + 2 * ((h + 1) / 2) * (s / 2);
    default:
      return 0;
  }
}

bool within_video_limits(const ZAVlib_video_frame_v2_t& f) {
  return f.width > 0 && f.height > 0 && f.width <= frame_limits::max_video_dimension &&
         f.height <= frame_limits::max_video_dimension;
}

}  // namespace

bool default_video_layout(const ZAVlib_video_frame_v2_t& f, int32_t& stride, uint64_t& bytes) {
  if (is_compressed_video(f.fourcc)) return packet_layout(f.stride_or_size, stride, bytes);
  if (!within_video_limits(f)) return false;
  const uint64_t w = uint64_t(f.width), e = (w + 1) & ~uint64_t{1};
  uint64_t s = 0;
  switch (f.fourcc) {
    case make_fourcc("UYVY"):
      // Example: UYVY at width 1921 needs 3842 bytes per line, rounded up to 3872.
      s = round_up_32(2 * w);
      break;
    case make_fourcc("UYVA"):
    case make_fourcc("P216"):
    case make_fourcc("PA16"):
      s = round_up_32(2 * e);
      break;
    case make_fourcc("NV12"):
    case make_fourcc("I420"):
    case make_fourcc("YV12"):
      s = round_up_32(e);
      break;
    case make_fourcc("BGRA"):
    case make_fourcc("BGRX"):
    case make_fourcc("RGBA"):
    case make_fourcc("RGBX"):
      s = round_up_32(4 * w);
      break;
    default:
      return false;
  }
  const uint64_t total = picture_bytes(f.fourcc, uint64_t(f.height), s);
  if (!within(total)) return false;
  stride = int32_t(s);
  bytes = total;
  return true;
}

// Unlike the default layout, this uses the stride already in the frame. For compressed video, it
// counts the exact packet size without rounding.
bool video_record_bytes(const ZAVlib_video_frame_v2_t& f, uint64_t& bytes) {
  if (is_compressed_video(f.fourcc)) {
    if (f.stride_or_size <= 0) return false;
    bytes = uint64_t(f.stride_or_size);
    return true;
  }
  if (!within_video_limits(f) || f.stride_or_size <= 0) return false;
  const uint64_t total = picture_bytes(f.fourcc, uint64_t(f.height), uint64_t(f.stride_or_size));
  if (!within(total)) return false;
  bytes = total;
  return true;
}

bool default_audio_layout(const ZAVlib_audio_frame_v3_t& f, int32_t& stride, uint64_t& bytes) {
  switch (f.fourcc) {
    case fourcc_aac:
    case fourcc_aac_protected:
    case fourcc_opus:
    case fourcc_opus_protected:
      return packet_layout(f.stride_or_size, stride, bytes);
    case make_fourcc("FLTp"): {
      if (f.sample_count <= 0 || f.channel_count <= 0 ||
          f.sample_count > frame_limits::max_audio_samples ||
          f.channel_count > frame_limits::max_audio_channels) {
        return false;
      }
      // Each channel is its own plane of 4-byte samples with the stride rounded up to 32. Example:
      // 1001 samples give 4004 bytes and a stride of 4032, so two channels take 8064 bytes.
      const uint64_t s = round_up_32(4 * uint64_t(f.sample_count));
      const uint64_t total = s * uint64_t(f.channel_count);
      if (!within(total)) return false;
      stride = int32_t(s);
      bytes = total;
      return true;
    }
    default:
      return false;
  }
}

// This is the record a free callback receives for a buffer whose frame is no longer at hand. Only
// data is real; the other fields are fixed defaults, with timecode INT64_MAX.
ZAVlib_video_frame_v2_t frame_traits<ZAVlib_video_frame_v2_t>::release_record(const uint8_t* data) {
  ZAVlib_video_frame_v2_t f{};
  f.fourcc = make_fourcc("UYVY");
  f.rate_numerator = 30000;
  f.rate_denominator = 1001;
  f.field_mode = ZAVLIB_FRAME_FORMAT_PROGRESSIVE;
  f.timecode = INT64_MAX;
  f.data = data;
  return f;
}

ZAVlib_audio_frame_v3_t frame_traits<ZAVlib_audio_frame_v3_t>::release_record(const uint8_t* data) {
  ZAVlib_audio_frame_v3_t f{};
  f.sample_rate = 48000;
  f.channel_count = 2;
  f.timecode = INT64_MAX;
  f.fourcc = make_fourcc("FLTp");
  f.data = data;
  return f;
}

template <typename Frame>
frame_allocator<Frame>::frame_allocator()
    : alloc_fn_(&default_alloc), free_fn_(&default_free), user_(&pool_) {}

template <typename Frame>
frame_allocator<Frame>::~frame_allocator() {
  for (const outstanding_entry& e : outstanding_) {
    Frame record = frame_traits<Frame>::release_record(e.data);
    // Each leftover buffer goes back through the callback that allocated it, before pool_.drain
    // runs.
    e.free(e.user, &record);
  }
  outstanding_.clear();
  pool_.drain();
}

template <typename Frame>
void frame_allocator<Frame>::set_callbacks(void* user, alloc_function alloc, free_function free) {
  std::unique_lock guard(lock_);
  // A null alloc or free function restores both defaults, with the pool as user. Buffers already
  // recorded keep their own free function either way.
  if (alloc && free) {
    alloc_fn_ = alloc;
    free_fn_ = free;
    user_ = user;
  } else {
    alloc_fn_ = &default_alloc;
    free_fn_ = &default_free;
    user_ = &pool_;
  }
}

template <typename Frame>
bool frame_allocator<Frame>::allocate(Frame* frame) {
  if (!frame) return false;
  free_function free_fn;
  void* user;
  {
    std::shared_lock guard(lock_);
    free_fn = free_fn_;
    user = user_;
    // The callback runs under the shared lock, so set_callbacks cannot swap the pair mid-call. Any
    // non-null frame returns true; whether a buffer was obtained shows only in frame->data, and
    // nothing is recorded without one.
    if (!alloc_fn_(user, frame) || !frame->data) return true;
  }
  std::unique_lock guard(lock_);
  try {
    outstanding_.push_back({free_fn, user, frame->data});
  } catch (const std::bad_alloc&) {
    // A buffer nobody records could never be released: give it back now.
    free_fn(user, frame);
    frame->data = nullptr;
  }
  return true;
}

template <typename Frame>
bool frame_allocator<Frame>::release(Frame* frame) {
  if (!frame || !frame->data) return false;
  std::unique_lock guard(lock_);
  for (size_t i = 0; i < outstanding_.size(); ++i) {
    // Buffers are found by data pointer with a linear search and removed by moving the last entry
    // into their place. An unknown pointer frees nothing and returns false.
    if (outstanding_[i].data != frame->data) continue;
    const outstanding_entry e = outstanding_[i];
    const bool result = e.free(e.user, frame);
    outstanding_[i] = outstanding_.back();
    outstanding_.pop_back();
    return result;
  }
  return false;
}

template <typename Frame>
size_t frame_allocator<Frame>::outstanding_count() const {
  std::shared_lock guard(lock_);
  return outstanding_.size();
}

template <typename Frame>
bool frame_allocator<Frame>::default_alloc(void* user, Frame* frame) {
  int32_t stride = 0;
  uint64_t bytes = 0;
  if (!frame_traits<Frame>::layout(*frame, stride, bytes)) return false;
  try {
    // stride_or_size is written only once the block is obtained; a bad_alloc from the pool becomes
    // a false result.
    frame->data = static_cast<uint8_t*>(static_cast<block_pool*>(user)->allocate(bytes, 32));
  } catch (const std::bad_alloc&) {
    return false;
  }
  frame->stride_or_size = stride;
  return true;
}

template <typename Frame>
bool frame_allocator<Frame>::default_free(void* user, Frame* frame) {
  if (frame->data) static_cast<block_pool*>(user)->release(const_cast<uint8_t*>(frame->data));
  return true;
}

template class frame_allocator<ZAVlib_video_frame_v2_t>;
template class frame_allocator<ZAVlib_audio_frame_v3_t>;

}  // namespace zav::reference::recv
