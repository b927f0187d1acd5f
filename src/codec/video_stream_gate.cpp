/*
 * Admits frames of the stored format unless their sequence breaks; a frame of a new format must
 * also pass the keyframe check, and only then becomes the stored format.
 */
#include "codec/video_stream_gate.h"

#include "codec/compressed_frame.h"

namespace Processing::ZAV::Codecs {

video_stream_gate_t::video_stream_gate_t() {
  last_.set_defaults();
}

bool video_stream_gate_t::accept(const video_desc_t& in, const uint8_t* data, size_t size) {
  if (in.fourcc == last_.fourcc && in.width == last_.width && in.height == last_.height)
    return !video_sequence_broken(counter_, in, data, size);
  // A refused frame leaves last_ as it was, so later frames of that format are checked as new
  // again.
  if (!compressed_keyframe_ok(in, data, size)) return false;
  if (video_sequence_broken(counter_, in, data, size)) return false;
  last_ = in;
  last_.metadata = nullptr;  // the frame's text does not outlive the frame
  return true;
}

}  // namespace Processing::ZAV::Codecs
