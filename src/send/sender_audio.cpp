// The sender's audio and metadata paths: planar float audio into the library's own layout,
// compressed packets passed through, and metadata texts (the capabilities element goes to the
// server instead of the receivers' frame streams).
#include <cstring>
#include <limits>

#include "codec/fowt.h"
#include "core/xml_text.h"
#include "wire/frame_messages.h"
#include "send/sender.h"

namespace zav::reference::send {

namespace {

using Processing::ZAV::Config::log_level;

// The trailing space makes sure that only an element named exactly zav_capabilities matches.
constexpr const char capabilities_prefix[] = "<zav_capabilities ";

// Null or malformed text makes the audio go out with no text, rather than being refused.
std::string_view frame_text(const char* metadata) {
  return metadata && is_valid_xml(metadata) ? std::string_view(metadata) : std::string_view();
}

// The type-header size for a frame text, 0 when it does not fit 32 bits.
uint32_t audio_type_header_size(std::string_view text) {
  // Guards the sum fixed + 1 + size against 32-bit overflow; 0 is the failure value that callers
  // treat as a refusal.
  if (text.size() > std::numeric_limits<uint32_t>::max() - audio_type_header_fixed - 1) return 0;
  return static_cast<uint32_t>(audio_type_header_fixed + 1 + text.size());
}

void stamp_audio(wire_message* message, uint32_t code, const audio_frame& frame,
                 std::string_view text) {
  write_audio_type_header(message->type_header(),
                          {.fourcc = code,
                           .samples = frame.samples,
                           .channels = frame.channels,
                           .sample_rate = frame.sample_rate,
                           .timecode = frame.timecode,
                           .timestamp = frame.timestamp},
                          text);
  // The duration is samples over sample rate; 1024 samples at 48000 Hz give {1024, 48000}.
  message->frame_duration() = {static_cast<uint32_t>(frame.samples),
                               static_cast<uint32_t>(frame.sample_rate)};
}

}  // namespace

wire_message* sender::audio_message(uint32_t code, const audio_frame& frame, const char* metadata,
                                    uint32_t payload_capacity) {
  const std::string_view text = frame_text(metadata);
  const uint32_t header_size = audio_type_header_size(text);
  // Refused before any block is taken from audio_pool_.
  if (header_size == 0) return nullptr;
  wire_message* message = wire_message::wire_message_pooled(message_type_audio, 0, header_size,
                                                            payload_capacity, &audio_pool_);
  if (message) stamp_audio(message, code, frame, text);
  return message;
}

void sender::send_one(uint16_t type, wire_message* message) {
  buffer_pack pack(type, true);
  pack.slots[0] = message;
  if (server_) server_->send(pack, nullptr);
}

bool sender::send_float_audio(const audio_frame& frame, const char* metadata) {
  if (logger_->is_enabled_for(log_level::trace))
    logger_->log(log_level::trace, "%s: %d samples, %d channels @ %d Hz", "send_fltp_audio",
                 frame.samples, frame.channels, frame.sample_rate);
  // A size of 0 is refused here; a negative stride fails the stride check below.
  if (!frame.data || frame.size == 0) return false;
  if (frame.samples <= 0 || frame.channels <= 0 || frame.sample_rate <= 0) return false;
  // The channel planes follow each other at the stride: one shorter than a channel's samples
  // (or negative) would read outside the caller's buffer.
  if (frame.size < int64_t(frame.samples) * int64_t(sizeof(float)) ||
      frame.size > std::numeric_limits<int32_t>::max())
    return false;
  const size_t capacity = Processing::ZAV::Codecs::fowt_max_size(frame.samples, frame.channels);
  if (capacity == 0) return false;
  wire_message* message = audio_message(make_fourcc("fowt"), frame, metadata,
                                        static_cast<uint32_t>(capacity));
  if (!message) return false;
  // The reference releases the message on every early return below; detach hands it on to the
  // server.
  wire_message_ref hold = wire_message_ref::adopt(message);
  // The payload is first grown to the worst-case size, then cut to the bytes actually encoded.
  uint8_t* out = message->extend_payload(static_cast<uint32_t>(capacity));
  if (!out) return false;
  const size_t size = Processing::ZAV::Codecs::fowt_encode(
      reinterpret_cast<const float*>(frame.data), static_cast<int32_t>(frame.size), frame.samples,
      frame.channels, out, capacity);
  if (size == 0 || !message->resize_payload(static_cast<uint32_t>(size))) return false;
  send_one(message_type_audio, hold.detach());
  return true;
}

bool sender::send_compressed_audio(uint32_t code, const audio_frame& frame,
                                   std::shared_ptr<const void> owner, const char* metadata) {
  if (logger_->is_enabled_for(log_level::trace))
    logger_->log(log_level::trace, "%s: %d samples, %d channels @ %d Hz", "send_compressed_audio",
                 frame.samples, frame.channels, frame.sample_rate);
  if (!frame.data || frame.size <= 0) return false;
  if (frame.size > std::numeric_limits<uint32_t>::max()) return false;
  const auto size = static_cast<uint32_t>(frame.size);
  wire_message_ref message;
  // With an owner, the message refers to the caller's bytes and the owner's reference travels with
  // the message.
  if (owner) {
    // The caller's bytes stay alive with the owner: no copy, whatever the embedded settings say.
    const std::string_view text = frame_text(metadata);
    const uint32_t header_size = audio_type_header_size(text);
    if (header_size == 0) return false;
    const payload_part part{frame.data, size};
    message = wire_message_ref::adopt(wire_message::wire_message_external(
        message_type_audio, 0, header_size, std::span<const payload_part>(&part, 1),
        std::move(owner)));
    if (!message) return false;
    stamp_audio(message.get(), code, frame, text);
  } else {
    // Without an owner, a pooled message sized to the packet takes a copy of the bytes.
    message = wire_message_ref::adopt(audio_message(code, frame, metadata, size));
    if (!message || !message->append_payload(frame.data, size)) return false;
  }
  message->flag1() = 1;
  message->flag2() = 1;
  // flag6 is set only for protected codes.
  message->flag6() = is_protected_fourcc(code) ? 1 : 0;
  send_one(message_type_audio, message.detach());
  return true;
}

void sender::send_metadata(const char* text, int64_t timecode) {
  const bool trace = logger_->is_enabled_for(log_level::trace);
  if (!text) {
    // A null text is only traced, never sent.
    if (trace) logger_->log(log_level::trace, "%s: %s", "send_metadata", "(null)");
    return;
  }
  if (trace) logger_->log(log_level::trace, "%s: %s", "send_metadata", text);
  // Malformed XML is dropped without a log entry.
  if (!is_valid_xml(text)) return;
  if (std::strncmp(text, capabilities_prefix, sizeof capabilities_prefix - 1) == 0) {
    // Capabilities replace what receivers are told at connection time instead of going out as a
    // frame.
    if (server_) server_->add_connection_metadata(text, timecode, true, true, true);
    return;
  }
  wire_message* message = make_metadata_message(text, timecode);
  if (message) send_one(message_type_metadata, message);
}

}  // namespace zav::reference::send
