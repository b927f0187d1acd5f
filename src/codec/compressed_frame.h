// Rules for compressed frames: which codes may start a long-GOP stream, whether a long-GOP
// sequence is unbroken, and where the coded data and the codec-configuration bytes of a payload
// lie.
//
// The payload of a long-GOP video frame and of a compressed-audio frame starts with a
// little-endian packet header:
//
//   offset  0  header_size     signed 32-bit   the coded data starts here (at least 44)
//   offset  4  fourcc          unsigned 32-bit code of the coded data
//   offset  8  pts             signed 64-bit
//   offset 16  dts             signed 64-bit
//   offset 24  sequence        unsigned 16-bit running number of the stream's frames
//   offset 32  flags           unsigned 32-bit bit 0: keyframe
//   offset 36  data_size       unsigned 32-bit length of the coded data
//   offset 40  extradata_size  unsigned 32-bit codec-configuration bytes, right after the data
//
// Payloads come from the network: a header is only used when it fits the payload and the data
// and configuration bytes it announces lie inside it. A payload whose header does not is refused:
// it is not a keyframe, it breaks the sequence and it has no data. Kestrel payloads have no such
// header and are never read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "codec/codec_desc.h"

namespace Processing::ZAV::Codecs {

constexpr size_t compressed_packet_header_min_size = 44;

struct compressed_packet_header {
  int32_t header_size;
  uint32_t fourcc;
  int64_t pts;
  int64_t dts;
  uint16_t sequence;
  uint32_t flags;
  uint32_t data_size;
  uint32_t extradata_size;
};

// A piece of a payload; (null, 0) when there is none.
struct payload_span {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

enum class frame_code_class {
  long_gop_video,
  intra_video,  // intra-coded or uncompressed video, Kestrel included
  compressed_audio,
  plain_audio,
  other,
};

// The class of a video or audio code. Video codes are looked up among the video classes, audio
// codes among the audio classes; a code of neither is `other`.
frame_code_class classify_video_code(uint32_t fourcc);
frame_code_class classify_audio_code(uint32_t fourcc);
// "KSQ0", "KSQ2", "KSQ3", "KSQ7" and their protected forms.
bool is_kestrel_payload_code(uint32_t fourcc);

// The header of a payload, when the payload holds one that fits: header_size at least 44 and
// header_size + data_size + extradata_size at most `size`.
std::optional<compressed_packet_header> read_compressed_packet_header(const uint8_t* data,
                                                                      size_t size);

// Long-GOP code: the keyframe flag of a valid header (false without one). Any other code: true.
bool compressed_keyframe_ok(const video_desc_t& in, const uint8_t* data, size_t size);

// Intra or uncompressed code: counter = 0, false. Long-GOP code: a keyframe resets the counter to
// its sequence, false; a frame whose sequence is counter + 1 (modulo 65536) moves it on, false;
// anything else (an invalid header included) is true with the counter unchanged. Any other code:
// counter = 0, true.
bool video_sequence_broken(uint16_t& counter, const video_desc_t& in, const uint8_t* data,
                           size_t size);

// Long-GOP code: the coded data; Kestrel payload: the whole payload; else (null, 0).
payload_span compressed_video_payload(const video_desc_t& in, const uint8_t* data, size_t size);
// Long-GOP code: the configuration bytes; else (null, 0).
payload_span compressed_video_extradata(const video_desc_t& in, const uint8_t* data, size_t size);
// Compressed audio: the coded data; plain audio: the whole payload; else (null, 0).
payload_span compressed_audio_payload(const audio_desc_t& in, const uint8_t* data, size_t size);
// Compressed audio: the configuration bytes; else (null, 0).
payload_span compressed_audio_extradata(const audio_desc_t& in, const uint8_t* data, size_t size);

}  // namespace Processing::ZAV::Codecs
