#include "wire/frame_messages.h"

#include <cstring>

namespace zav::reference::send {

namespace {

template <typename T>
void put(uint8_t* out, uint32_t offset, T value) {
  std::memcpy(out + offset, &value, sizeof value);
}

template <typename T>
T get(const uint8_t* in, uint32_t offset) {
  T value;
  std::memcpy(&value, in + offset, sizeof value);
  return value;
}

}  // namespace

bool is_kestrel_family(uint32_t code) {
  const uint32_t plain = unprotected_fourcc(code) & 0x00FFFFFFu;
  return plain == (fourcc('K', 'S', 'Q', 0) & 0x00FFFFFFu) ||
         plain == (fourcc('k', 's', 'q', 0) & 0x00FFFFFFu);
}

bool is_h264_family(uint32_t code) {
  const uint32_t plain = unprotected_fourcc(code);
  return plain == fourcc('H', '2', '6', '4') || plain == fourcc('A', '2', '6', '4');
}

bool is_hevc_family(uint32_t code) {
  const uint32_t plain = unprotected_fourcc(code);
  return plain == fourcc('H', 'E', 'V', 'C') || plain == fourcc('A', 'E', 'V', 'C');
}

void write_video_type_header(uint8_t* out, const video_header_fields& f, std::string_view text) {
  put(out, 0, f.fourcc);
  put(out, 4, f.width);
  put(out, 8, f.height);
  put(out, 12, f.rate_numerator);
  put(out, 16, f.rate_denominator);
  put(out, 20, f.aspect_ratio);
  put(out, 24, f.field_mode);
  put(out, video_quality_offset, f.quality);
  put(out, video_quality_timestamp_offset, int64_t{0});
  put(out, 40, f.timecode);
  put(out, 48, f.timestamp);
  std::memcpy(out + video_type_header_fixed, text.data(), text.size());
  out[video_type_header_fixed + text.size()] = 0;
}

video_header_fields read_video_type_header(const uint8_t* in) {
  video_header_fields f;
  f.fourcc = get<uint32_t>(in, 0);
  f.width = get<int32_t>(in, 4);
  f.height = get<int32_t>(in, 8);
  f.rate_numerator = get<int32_t>(in, 12);
  f.rate_denominator = get<int32_t>(in, 16);
  f.aspect_ratio = get<float>(in, 20);
  f.field_mode = get<int32_t>(in, 24);
  f.quality = get<int32_t>(in, video_quality_offset);
  f.timecode = get<int64_t>(in, 40);
  f.timestamp = get<int64_t>(in, 48);
  return f;
}

void write_audio_type_header(uint8_t* out, const audio_header_fields& f, std::string_view text) {
  put(out, 0, f.fourcc);
  put(out, 4, f.samples);
  put(out, 8, f.channels);
  put(out, 12, f.sample_rate);
  put(out, 16, f.timecode);
  put(out, 24, f.timestamp);
  if (!text.empty()) std::memcpy(out + audio_type_header_fixed, text.data(), text.size());
  out[audio_type_header_fixed + text.size()] = 0;
}

wire_message* make_metadata_message(std::string_view text, int64_t timecode, uint16_t version) {
  if (text.size() >= 0xFFFFFFFFu) return nullptr;
  const uint32_t payload = static_cast<uint32_t>(text.size() + 1);
  wire_message* m = wire_message::wire_message_owned(message_type_metadata, version, 0, payload, 0);
  if (!m) return nullptr;
  put(m->type_header(), 0, timecode);
  uint8_t* bytes = m->extend_payload(payload);
  if (!bytes) {
    m->release();
    return nullptr;
  }
  std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = 0;
  m->flag0() = text.starts_with("<zav_") ? 0 : 1;
  return m;
}

wire_message* make_control_message(std::string_view text, uint16_t version) {
  wire_message* m = make_metadata_message(text, 0, version);
  if (m) m->flag0() = 0;
  return m;
}

}  // namespace zav::reference::send
