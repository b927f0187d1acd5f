/*
 * Builds metadata messages whose payload is the text plus a NUL and whose type header holds the
 * timecode. A control message is the same message with flag byte 0 forced to 0.
 */
#include "wire/frame_messages.h"

#include <cstring>

namespace zav::reference {

wire_message* make_metadata_message(std::string_view text, int64_t timecode, uint16_t version) {
  // A size of 0xFFFFFFFF or more would overflow the 32-bit payload once the NUL is added.
  if (text.size() >= 0xFFFFFFFFu) return nullptr;
  const uint32_t payload = static_cast<uint32_t>(text.size() + 1);
  wire_message* m = wire_message::wire_message_owned(message_type_metadata, version, 0, payload, 0);
  if (!m) return nullptr;
  std::memcpy(m->type_header(), &timecode, sizeof timecode);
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

}  // namespace zav::reference
