// What the video and audio decoding stages share: the copy of a frame's metadata text, the
// hand-out of a compressed packet as it arrived, and the rule that fills repeated timestamps.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "core/clock.h"
#include "recv/frame_allocator.h"

namespace zav::reference::recv {

// A copy of a metadata text that the application frees with delete[] (an empty text for null).
char* copy_metadata_text(const char* text);

// A timestamp equal to the last incoming one becomes the last delivered plus the duration
// (saturating); any other becomes the last incoming one. The result becomes the last delivered.
void fill_repeated_timestamp(int64_t& timestamp, int64_t duration, int64_t& last_incoming,
                             int64_t& last_delivered);

// Completes a pass-through frame whose description is filled in (`stride_or_size` = the packet
// size): a copy of the header's metadata text (messages with a timestamp always carry one) and
// its timestamp, or the receive time and no text for older messages, then a buffer from the
// allocator holding the packet. False, with nothing left allocated, when either could not be
// had.
template <typename Frame>
bool hand_out_packet(frame_allocator<Frame>& allocator, Frame& frame, bool has_timestamp,
                     int64_t timestamp, const char* metadata, const uint8_t* packet,
                     uint32_t size) {
  frame.data = nullptr;
  frame.metadata = nullptr;
  try {
    if (has_timestamp) {
      frame.metadata = copy_metadata_text(metadata);
      frame.timestamp = timestamp;
    } else {
      frame.timestamp = Utilities::Thread::now_100ns();
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  allocator.allocate(&frame);
  if (!frame.data) {
    delete[] frame.metadata;
    frame.metadata = nullptr;
    return false;
  }
  std::memcpy(const_cast<uint8_t*>(frame.data), packet, size);
  return true;
}

// The planar-float audio record of a captured "FLTp" frame (same buffer, same text).
inline void to_planar_audio(const ZAVlib_audio_frame_v3_t& from, ZAVlib_audio_frame_v2_t& to) {
  to.sample_rate = from.sample_rate;
  to.channel_count = from.channel_count;
  to.sample_count = from.sample_count;
  to.timecode = from.timecode;
  to.data = reinterpret_cast<float*>(const_cast<uint8_t*>(from.data));
  to.channel_stride = from.stride_or_size;
  to.metadata = from.metadata;
  to.timestamp = from.timestamp;
}

// Frees a frame's metadata text and gives its buffer back to the allocator; the record is left
// without either.
template <typename Frame>
void give_back_frame(frame_allocator<Frame>& allocator, Frame& frame) {
  delete[] frame.metadata;
  frame.metadata = nullptr;
  if (frame.data) allocator.release(&frame);
  frame.data = nullptr;
}

}  // namespace zav::reference::recv
