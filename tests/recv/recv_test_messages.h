// Received video and audio messages as the transports hand them to the receiver, for the
// decoding-stage tests and the fuzz target's corpus.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wire/wire_message.h"
#include "zav_structs.h"

namespace zav::test {

struct video_fields {
  uint32_t fourcc = ZAVLIB_FOURCC('K', 'S', 'Q', '2');
  int32_t width = 64;
  int32_t height = 32;
  int32_t rate_numerator = 30000;
  int32_t rate_denominator = 1001;
  float aspect = 2.0f;
  int32_t frame_format = 0;
  int32_t quality = 1;
  int64_t quality_timestamp = 0;
  int64_t timecode = 1234;
  int64_t timestamp = 5678;
  std::string metadata;
};

struct audio_fields {
  uint32_t fourcc = ZAVLIB_FOURCC('F', 'L', 'T', 'p');
  int32_t samples = 1600;
  int32_t channels = 2;
  int32_t sample_rate = 48000;
  int64_t timecode = 1234;
  int64_t timestamp = 5678;
  std::string metadata;
};

template <typename T>
void put_le(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// The type header a sender of this message version writes.
inline std::vector<uint8_t> video_type_header_bytes(uint16_t version, const video_fields& f) {
  std::vector<uint8_t> b(version >= 3 ? 57 + f.metadata.size() : 48, 0);
  put_le(b, 0, f.fourcc);
  put_le(b, 4, f.width);
  put_le(b, 8, f.height);
  put_le(b, 12, f.rate_numerator);
  put_le(b, 16, f.rate_denominator);
  put_le(b, 20, f.aspect);
  put_le(b, 24, f.frame_format);
  put_le(b, 28, f.quality);
  put_le(b, 32, f.quality_timestamp);
  put_le(b, 40, f.timecode);
  if (version >= 3) {
    put_le(b, 48, f.timestamp);
    std::memcpy(b.data() + 56, f.metadata.data(), f.metadata.size());
  }
  return b;
}

inline std::vector<uint8_t> audio_type_header_bytes(uint16_t version, const audio_fields& f) {
  std::vector<uint8_t> b(version >= 2 ? 33 + f.metadata.size() : 24, 0);
  put_le(b, 0, f.fourcc);
  put_le(b, 4, f.samples);
  put_le(b, 8, f.channels);
  put_le(b, 12, f.sample_rate);
  put_le(b, 16, f.timecode);
  if (version >= 2) {
    put_le(b, 24, f.timestamp);
    std::memcpy(b.data() + 32, f.metadata.data(), f.metadata.size());
  }
  return b;
}

// A received message: the given type header and payload in a message built from its header.
inline zav::reference::wire_message_ref received_message(uint16_t type, uint16_t version,
                                                         const std::vector<uint8_t>& type_header,
                                                         const std::vector<uint8_t>& payload) {
  using namespace zav::reference;
  const wire_header h{version, type, uint32_t(type_header.size()), uint32_t(payload.size())};
  wire_message_ref m = wire_message_ref::adopt(wire_message::wire_message_from_header(h, 0));
  if (!type_header.empty()) std::memcpy(m->type_header(), type_header.data(), type_header.size());
  if (!payload.empty()) m->append_payload(payload.data(), uint32_t(payload.size()));
  return m;
}

inline zav::reference::wire_message_ref video_message(uint16_t version, const video_fields& f,
                                                      const std::vector<uint8_t>& payload) {
  return received_message(zav::reference::message_type_video, version,
                          video_type_header_bytes(version, f), payload);
}

inline zav::reference::wire_message_ref audio_message(uint16_t version, const audio_fields& f,
                                                      const std::vector<uint8_t>& payload) {
  return received_message(zav::reference::message_type_audio, version,
                          audio_type_header_bytes(version, f), payload);
}

// A long-GOP (H.264 / HEVC) or AAC payload of real coded data: the 44-byte packet header, the
// data and, after it, the codec-configuration bytes.
inline std::vector<uint8_t> long_gop_payload(uint32_t fourcc, uint16_t sequence, bool keyframe,
                                             const std::vector<uint8_t>& data, int64_t pts,
                                             int64_t dts,
                                             const std::vector<uint8_t>& extradata = {}) {
  // Sized once and copied into: g++ 12 at -O3 warns falsely on an insert behind the header.
  std::vector<uint8_t> p(44 + data.size() + extradata.size(), 0);
  put_le<int32_t>(p, 0, 44);
  put_le<uint32_t>(p, 4, fourcc);
  put_le<int64_t>(p, 8, pts);
  put_le<int64_t>(p, 16, dts);
  put_le<uint16_t>(p, 24, sequence);
  put_le<uint32_t>(p, 32, keyframe ? 1u : 0u);
  put_le<uint32_t>(p, 36, uint32_t(data.size()));
  put_le<uint32_t>(p, 40, uint32_t(extradata.size()));
  if (!data.empty()) std::memcpy(p.data() + 44, data.data(), data.size());
  if (!extradata.empty())
    std::memcpy(p.data() + 44 + data.size(), extradata.data(), extradata.size());
  return p;
}

// The same with `data_size` filler bytes of data, times 0 and no configuration bytes.
inline std::vector<uint8_t> long_gop_payload(uint32_t fourcc, uint16_t sequence, bool keyframe,
                                             uint32_t data_size) {
  return long_gop_payload(fourcc, sequence, keyframe, std::vector<uint8_t>(data_size, 0x5A), 0, 0);
}

}  // namespace zav::test
