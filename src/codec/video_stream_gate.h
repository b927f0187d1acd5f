// The receiver's per-stream gate in front of the video decoder: refuses frames that cannot be
// decoded, that is the first frame of a new format unless it may start a stream (a long-GOP code
// needs a keyframe), a long-GOP frame after a gap in its sequence, and every frame of a code that
// the compressed-frame rules do not classify as video.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec_desc.h"

namespace Processing::ZAV::Codecs {

class video_stream_gate_t {
 public:
  // Starts from the video defaults with the sequence counter at 0.
  video_stream_gate_t();

  bool accept(const video_desc_t& in, const uint8_t* data, size_t size);

  const video_desc_t& last_accepted() const { return last_; }
  uint16_t counter() const { return counter_; }

 private:
  video_desc_t last_;
  uint16_t counter_ = 0;
};

}  // namespace Processing::ZAV::Codecs
