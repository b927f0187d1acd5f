// The two codec interfaces of the codec framework. A codec decides in its constructor whether it
// takes the stream it was built for and keeps the verdict in `failed`; the factories keep the
// first candidate that accepts.
//
// process_frame takes one frame and describes in `out` the frame that output_frame will deliver
// next (an `out` whose fourcc is 0: nothing ready yet). A codec may keep the payload pointer until
// the following output_frame, so the caller keeps the payload alive until then; the payload is
// writable (the Kestrel paths rewrite the first four bytes of single-field frames). On false `out`
// is all zero.
//
// output_frame writes the ready frame into `dst` in the layout that `requested` names and
// describes in `out` the next ready frame (all zero when none), so callers loop while `out` names
// a frame. For audio `stride` is the distance between channel planes; for video the line stride,
// or for the compress port the capacity of `dst`, in bytes.
//
// One thread uses a codec at a time; codecs take no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec_desc.h"

namespace Processing::ZAV::Codecs::codec_interface {

class audio {
 public:
  virtual ~audio() = default;
  virtual bool process_frame(audio_desc_t& out, const audio_desc_t& in, uint8_t* data,
                             size_t size) = 0;
  virtual bool output_frame(audio_desc_t& out, const audio_desc_t& requested, uint8_t* dst,
                            int32_t stride) = 0;
};

class video {
 public:
  virtual ~video() = default;
  virtual bool process_frame(video_desc_t& out, const video_desc_t& in, uint8_t* data,
                             size_t size) = 0;
  virtual bool output_frame(video_desc_t& out, const video_desc_t& requested, uint8_t* dst,
                            int64_t stride) = 0;
  // True while the codec refuses a stream it accepted because one of its pictures was larger
  // than its frames declared: it takes packets again from the stream's next sound keyframe.
  virtual bool refusing_pictures() const { return false; }
};

}  // namespace Processing::ZAV::Codecs::codec_interface
