// The type headers of video, audio and metadata messages: one record per header, the writer the
// sender fills its messages with, and the reader both ends use. The bytes may come from a peer,
// so every field is read only after the header's size has been checked against the message
// version's layout, and the metadata text is taken only when its terminating NUL lies inside the
// header.
//
// Video type header (little-endian): 0 FourCC, 4 width, 8 height (of one field for field-coded
// frames), 12 rate numerator, 16 rate denominator, 20 aspect ratio (float), 24 frame format
// (video_frame_format), 28 quality (1 full, 0 proxy; per receiver), 32 quality timestamp (per
// receiver), 40 timecode; from message version 3 on also 48 timestamp and 56 the metadata text
// and its NUL. Versions up to 2 carry 48 bytes, later ones at least 57 (the sender writes
// version 7).
//
// Audio type header: 0 FourCC, 4 samples per channel, 8 channels, 12 sample rate, 16 timecode;
// from message version 2 on also 24 timestamp and 32 the metadata text and its NUL. Version 1
// carries 24 bytes, later ones at least 33 (the sender writes version 5).
//
// Metadata type header (version 3, 8 bytes): the timecode; the payload is the text and its NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/video_format.h"
#include "wire/wire_message.h"

namespace zav::reference {

constexpr uint32_t video_type_header_min_size(uint16_t version) {
  return version >= 3 ? 57 : 48;
}
constexpr uint32_t audio_type_header_min_size(uint16_t version) {
  return version >= 2 ? 33 : 24;
}

// The fixed parts (before the text) of the current layouts, and the per-receiver fields of the
// video header.
constexpr uint32_t video_type_header_fixed = 56;
constexpr uint32_t video_quality_offset = 28;
constexpr uint32_t video_quality_timestamp_offset = 32;
constexpr uint32_t audio_type_header_fixed = 32;

struct video_type_header {
  uint32_t fourcc = 0;
  int32_t width = 0;
  int32_t height = 0;  // of one field for field frames
  int32_t rate_numerator = 0;
  int32_t rate_denominator = 0;
  float aspect_ratio = 0;
  int32_t frame_format = frame_format_progressive;  // a video_frame_format from a peer: any value
  int32_t quality = 1;
  int64_t quality_timestamp = 0;
  int64_t timecode = 0;
  bool has_timestamp = false;  // message version 3 and later
  int64_t timestamp = 0;
  // The metadata text inside the header (version 3 and later), NUL-terminated; null when the
  // message has none or its text is not terminated inside the header. The writer takes its text
  // apart.
  const char* metadata = nullptr;
};

struct audio_type_header {
  uint32_t fourcc = 0;
  int32_t samples = 0;  // per channel
  int32_t channels = 0;
  int32_t sample_rate = 0;
  int64_t timecode = 0;
  bool has_timestamp = false;  // message version 2 and later
  int64_t timestamp = 0;
  const char* metadata = nullptr;
};

// Write the current layout (video version 3 and later, audio version 2 and later): the fixed
// part and the text with its NUL, into a type header of at least fixed + text + 1 bytes.
void write_video_type_header(uint8_t* out, const video_type_header& h, std::string_view text);
void write_audio_type_header(uint8_t* out, const audio_type_header& h, std::string_view text);

// False when the type header is shorter than its version's layout; `out` is then left alone.
bool read_video_type_header(uint16_t version, const uint8_t* bytes, size_t size,
                            video_type_header& out);
bool read_audio_type_header(uint16_t version, const uint8_t* bytes, size_t size,
                            audio_type_header& out);

// The same for a message of the matching type (false for any other type).
bool read_video_type_header(const wire_message& message, video_type_header& out);
bool read_audio_type_header(const wire_message& message, audio_type_header& out);

// The long-GOP keyframe flag: bit 0 of the little-endian 32-bit word at byte 32 of the compressed
// data. Data too short to hold that word is not a keyframe.
bool long_gop_keyframe_flag(const uint8_t* data, size_t size);

}  // namespace zav::reference
