/*
 * Writes and parses the video and audio type headers at fixed little-endian offsets. The writers
 * fill the current layout and append the text with its NUL. The readers check the size against the
 * version's minimum before loading anything, then reset the record and read the fields. They take
 * the timestamp and text only from the version that introduced them. The message overloads check
 * the message type and pass the header version with bit 15 cleared.
 */
#include "wire/type_headers.h"

#include <cstring>

#include "wire/byte_order.h"

namespace zav::reference {

namespace {

// The text at `offset` when a NUL ends it inside the header.
const char* terminated_text(const uint8_t* bytes, size_t size, size_t offset) {
  // An offset at or past the end means the layout has no room for text, so there is nothing to
  // take.
  if (offset >= size) return nullptr;
  // The NUL must lie in the bytes from the offset to the end. For a 57-byte version-3 video
  // header, that is just byte 56.
  if (!std::memchr(bytes + offset, 0, size - offset)) return nullptr;
  return reinterpret_cast<const char*>(bytes + offset);
}

}  // namespace

void write_video_type_header(uint8_t* out, const video_type_header& h, std::string_view text) {
  store_le(out, h.fourcc);
  store_le(out + 4, h.width);
  store_le(out + 8, h.height);
  store_le(out + 12, h.rate_numerator);
  store_le(out + 16, h.rate_denominator);
  store_le(out + 20, h.aspect_ratio);
  store_le(out + 24, h.frame_format);
  store_le(out + video_quality_offset, h.quality);
  store_le(out + video_quality_timestamp_offset, h.quality_timestamp);
  store_le(out + 40, h.timecode);
  store_le(out + 48, h.timestamp);
  // An empty view may have a null data pointer, so the copy is skipped. The NUL is still written,
  // so empty text gives a 57-byte video header or a 33-byte audio one.
  if (!text.empty()) std::memcpy(out + video_type_header_fixed, text.data(), text.size());
  out[video_type_header_fixed + text.size()] = 0;
}

void write_audio_type_header(uint8_t* out, const audio_type_header& h, std::string_view text) {
  store_le(out, h.fourcc);
  store_le(out + 4, h.samples);
  store_le(out + 8, h.channels);
  store_le(out + 12, h.sample_rate);
  store_le(out + 16, h.timecode);
  store_le(out + 24, h.timestamp);
  if (!text.empty()) std::memcpy(out + audio_type_header_fixed, text.data(), text.size());
  out[audio_type_header_fixed + text.size()] = 0;
}

bool read_video_type_header(uint16_t version, const uint8_t* bytes, size_t size,
                            video_type_header& out) {
  // The size is checked before `out` is touched, so a short header leaves the caller's record as
  // it was.
  if (!bytes || size < video_type_header_min_size(version)) return false;
  // The reset leaves has_timestamp false and metadata null for versions that lack them.
  out = {};
  out.fourcc = load_le<uint32_t>(bytes);
  out.width = load_le<int32_t>(bytes + 4);
  out.height = load_le<int32_t>(bytes + 8);
  out.rate_numerator = load_le<int32_t>(bytes + 12);
  out.rate_denominator = load_le<int32_t>(bytes + 16);
  out.aspect_ratio = load_le<float>(bytes + 20);
  out.frame_format = load_le<int32_t>(bytes + 24);
  out.quality = load_le<int32_t>(bytes + video_quality_offset);
  out.quality_timestamp = load_le<int64_t>(bytes + video_quality_timestamp_offset);
  out.timecode = load_le<int64_t>(bytes + 40);
  if (version >= 3) {
    out.has_timestamp = true;
    out.timestamp = load_le<int64_t>(bytes + 48);
    // The pointer aims into `bytes`, so it stays valid only while that buffer, usually the
    // message's type header, lives.
    out.metadata = terminated_text(bytes, size, video_type_header_fixed);
  }
  return true;
}

bool read_audio_type_header(uint16_t version, const uint8_t* bytes, size_t size,
                            audio_type_header& out) {
  if (!bytes || size < audio_type_header_min_size(version)) return false;
  out = {};
  out.fourcc = load_le<uint32_t>(bytes);
  out.samples = load_le<int32_t>(bytes + 4);
  out.channels = load_le<int32_t>(bytes + 8);
  out.sample_rate = load_le<int32_t>(bytes + 12);
  out.timecode = load_le<int64_t>(bytes + 16);
  if (version >= 2) {
    out.has_timestamp = true;
    out.timestamp = load_le<int64_t>(bytes + 24);
    // For a version-1 header of 24 bytes, `offset` 32 exceeds the size, so the text stays null.
    out.metadata = terminated_text(bytes, size, audio_type_header_fixed);
  }
  return true;
}

bool read_video_type_header(const wire_message& message, video_type_header& out) {
  return message.type() == message_type_video &&
         read_video_type_header(uint16_t(message.header()->version & 0x7fff), message.type_header(),
                                message.type_header_size(), out);
}

bool read_audio_type_header(const wire_message& message, audio_type_header& out) {
  return message.type() == message_type_audio &&
         read_audio_type_header(uint16_t(message.header()->version & 0x7fff), message.type_header(),
                                message.type_header_size(), out);
}

bool long_gop_keyframe_flag(const uint8_t* data, size_t size) {
  // At least 36 bytes are needed for the 4-byte word at offset 32 to lie inside the data.
  return data && size >= 36 && (load_le<uint32_t>(data + 32) & 1) != 0;
}

}  // namespace zav::reference
