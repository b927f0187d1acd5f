// What the sender's frame builders put into wire messages: the type headers of video, audio and
// metadata messages, the FourCC families that decide the flag bytes, and the metadata message that
// carries both application XML and the library's own control elements.
//
// Video type header (version 7, 57 bytes + text), little-endian: FourCC, width, height, rate
// numerator, rate denominator, aspect ratio (float), field mode (0 progressive, 1 field 0,
// 2 field 1, 3 interleaved), quality (1 full, 0 proxy; per receiver), quality timestamp (8; per
// receiver), timecode (8), timestamp (8), then the frame's metadata text and its NUL.
// Audio type header (version 5, 33 bytes + text): FourCC, samples per channel, channels, sample
// rate, timecode (8), timestamp (8), then the text and its NUL.
// Metadata type header (version 3, 8 bytes): the timecode; the payload is the text and its NUL.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/wire_message.h"

namespace zav::reference::send {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}

// Every byte of the FourCC has bit 7 set.
constexpr bool is_protected_fourcc(uint32_t code) { return (code & 0x80808080u) == 0x80808080u; }
// The code with bit 7 cleared in every byte.
constexpr uint32_t unprotected_fourcc(uint32_t code) { return code & 0x7F7F7F7Fu; }
// "KSQ?" or "ksq?", plain or protected.
bool is_kestrel_family(uint32_t code);
// "H264", "A264" (plain or protected).
bool is_h264_family(uint32_t code);
// "HEVC", "AEVC" (plain or protected).
bool is_hevc_family(uint32_t code);

struct video_header_fields {
  uint32_t fourcc = 0;
  int32_t width = 0;
  int32_t height = 0;  // of one field for field frames
  int32_t rate_numerator = 0;
  int32_t rate_denominator = 0;
  float aspect_ratio = 0;
  int32_t field_mode = 0;  // wire code: 0 progressive, 1 field 0, 2 field 1, 3 interleaved
  int32_t quality = 1;
  int64_t timecode = 0;
  int64_t timestamp = 0;
};
constexpr uint32_t video_type_header_fixed = 56;
constexpr uint32_t video_quality_offset = 28;
constexpr uint32_t video_quality_timestamp_offset = 32;

struct audio_header_fields {
  uint32_t fourcc = 0;
  int32_t samples = 0;
  int32_t channels = 0;
  int32_t sample_rate = 0;
  int64_t timecode = 0;
  int64_t timestamp = 0;
};
constexpr uint32_t audio_type_header_fixed = 32;

// Writes the fixed part and the text (with its NUL) into a type header of at least fixed + text
// + 1 bytes.
void write_video_type_header(uint8_t* out, const video_header_fields& f, std::string_view text);
void write_audio_type_header(uint8_t* out, const audio_header_fields& f, std::string_view text);
video_header_fields read_video_type_header(const uint8_t* in);

// A metadata message: the text and its NUL as payload, the timecode as type header, flag byte 0
// cleared when the text begins with "<zav_" (the library's own elements); version 0 is the default
// (3). Null when the message cannot be built.
wire_message* make_metadata_message(std::string_view text, int64_t timecode, uint16_t version = 0);
// A control element of the library: the same, with flag byte 0 always cleared.
wire_message* make_control_message(std::string_view text, uint16_t version = 0);

}  // namespace zav::reference::send
