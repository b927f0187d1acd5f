// The plain records that describe one audio or video frame on its way into and out of a codec,
// and the FourCC helpers the codec framework shares. The records are fixed in size (48 and 80
// bytes): the receiver copies them whole between its stages.
//
// `metadata` is never owned by a description: it points at the frame's XML text, which lives as
// long as the frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/video_format.h"

namespace Processing::ZAV::Codecs {

// FourCCs and frame formats are spelled as on the wire.
using zav::reference::make_fourcc;
using zav::reference::protected_fourcc;

// The AAC audio code.
constexpr uint32_t aac_fourcc = 0xFFu;

struct audio_desc_t {
  uint32_t struct_size;
  uint32_t data_size_in_bytes;  // input: the payload's size
  uint32_t fourcc;              // "FLTp", "fowt", "Opus", 255 (AAC), ...
  int32_t samples;              // per channel
  int32_t channels;
  int32_t sample_rate;
  int64_t timecode;   // 100 ns units
  int64_t timestamp;  // 100 ns units
  const char* metadata;

  // 48 bytes, "FLTp", 2 channels at 48000 Hz, everything else 0 or null.
  void set_defaults();
};

struct video_desc_t {
  uint32_t struct_size;
  uint32_t data_size_in_bytes;  // input: the payload's size; compress output: the frame's size
  uint32_t fourcc;              // pixel layout or codec
  int32_t width;
  int32_t height;  // for frame formats 1 and 2 the height of the one field carried
  uint8_t has_alpha;
  int32_t frame_rate_n;
  int32_t frame_rate_d;
  float aspect_ratio;    // 0: not given
  int32_t frame_format;  // 0 progressive, 1 first field alone, 2 second field alone, 3 interleaved
  int64_t timecode;      // 100 ns units
  int64_t timestamp;     // 100 ns units
  int32_t stream_kind;   // 1 full quality, 0 proxy
  int64_t extra;         // carried through unchanged by every codec
  const char* metadata;

  // 80 bytes, "UYVY", 30000/1001, progressive, full-quality stream, everything else 0 or null.
  void set_defaults();
};

static_assert(sizeof(audio_desc_t) == 48);
static_assert(sizeof(video_desc_t) == 80);
static_assert(offsetof(video_desc_t, frame_rate_n) == 24);
static_assert(offsetof(video_desc_t, timecode) == 40);
static_assert(offsetof(video_desc_t, extra) == 64);

// Frame formats of video_desc_t.
using zav::reference::video_frame_format;
using zav::reference::frame_format_progressive;
using zav::reference::frame_format_field_0;
using zav::reference::frame_format_field_1;
using zav::reference::frame_format_interleaved;

// Lines a picture of this description spans: twice the field's height for a single field.
constexpr int64_t coded_height(const video_desc_t& d) {
  return d.frame_format == frame_format_field_0 || d.frame_format == frame_format_field_1
             ? int64_t{2} * d.height
             : d.height;
}

}  // namespace Processing::ZAV::Codecs
