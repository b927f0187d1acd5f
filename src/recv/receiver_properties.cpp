/*
 * Turns arriving video and audio messages into monitor properties, reporting each kind only when
 * its transport or its header format changes. on_media dispatches by message type to report_mode
 * plus report_video or report_audio. Each of these compares against stored state under its own
 * lock and sends every property of that kind in one call. reset forgets the stored state so the
 * next message reports afresh, and unless a delegate serves it also blanks the properties. The
 * static name functions map receive modes and FourCCs to property texts.
 */
#include "recv/receiver_properties.h"

#include <cstdio>

#include "codec/codec_desc.h"
#include "recv/frame_allocator.h"
#include "wire/type_headers.h"

namespace zav::reference::recv {

namespace {

using Processing::ZAV::Codecs::make_fourcc;

std::string decimal(int32_t value) {
  return std::to_string(value);
}

}  // namespace

const char* receiver_properties::receive_mode_name(int32_t mode) {
  static const char* const names[] = {"single-tcp", "udp-unicast", "udp-multicast", "multi-tcp",
                                      "rudp"};
  // Modes outside 0 to 4 map to an empty text.
  return mode >= 0 && mode < 5 ? names[mode] : "";
}

const char* receiver_properties::video_codec_name(uint32_t fourcc, bool* has_alpha) {
  struct row {
    uint32_t fourcc;
    const char* name;
    bool alpha;
  };
  static const row rows[] = {
      {make_fourcc("KSQ0"), "ksq0", false}, {make_fourcc("KSQ2"), "ksq2", false},
      {make_fourcc("KSQ7"), "ksq7", true},  {make_fourcc("H264"), "h264", false},
      {make_fourcc("A264"), "h264", true},  {make_fourcc("HEVC"), "h265", false},
      {make_fourcc("AEVC"), "h265", true},
  };
  // Protected FourCCs are looked up by their unprotected form, so a protected stream reports the
  // same codec name as a plain one.
  const uint32_t plain = is_protected_fourcc(fourcc) ? unprotected_fourcc(fourcc) : fourcc;
  for (const row& r : rows) {
    if (r.fourcc != plain) continue;
    if (has_alpha) *has_alpha = r.alpha;
    return r.name;
  }
  // An unknown codec reports no alpha and an empty name.
  if (has_alpha) *has_alpha = false;
  return "";
}

const char* receiver_properties::audio_codec_name(uint32_t fourcc) {
  // AAC and PCM match only these exact raw values, checked without unprotecting; Opus matches in
  // protected form too.
  if (fourcc == 255 || fourcc == 0x808080FFu) return "aac";
  const uint32_t plain = is_protected_fourcc(fourcc) ? unprotected_fourcc(fourcc) : fourcc;
  if (plain == make_fourcc("Opus")) return "opus";
  if (fourcc == make_fourcc("fowt") || fourcc == make_fourcc("sowt")) return "pcm";
  return "";
}

void receiver_properties::on_media(const wire_message& message, int32_t mode) {
  // Without a monitor nothing is tracked. Messages other than video and audio are ignored.
  if (monitor_ == nullptr) return;
  const bool video = message.type() == message_type_video;
  if (!video && message.type() != message_type_audio) return;
  // Kind 0 is video and 1 is audio; it indexes modes_.
  report_mode(video ? 0 : 1, mode);
  if (video)
    report_video(message);
  else
    report_audio(message);
}

void receiver_properties::report_mode(int kind, int32_t mode) {
  std::lock_guard guard(mode_mutex_);
  // Several transport threads may call at once, so the mutex keeps the compare and the store
  // together; only a changed mode is reported.
  if (modes_[kind] == mode) return;
  modes_[kind] = mode;
  monitor_->set_property(kind == 0 ? "video-receive-mode" : "audio-receive-mode",
                         receive_mode_name(mode));
}

void receiver_properties::report_video(const wire_message& message) {
  video_type_header header;
  if (!read_video_type_header(message, header)) return;
  video_format format;
  format.valid = true;
  format.fourcc = header.fourcc;
  format.width = header.width;
  // Frame formats 1 and 2 carry one field, so the height is doubled to a frame height: a 540-line
  // field reports 1080. Only format 0 counts as progressive.
  const bool single_field = header.frame_format == 1 || header.frame_format == 2;
  format.frame_height = single_field ? header.height * 2 : header.height;
  format.numerator = header.rate_numerator;
  format.denominator = header.rate_denominator;
  format.progressive = header.frame_format == 0 ? 1 : 0;
  if (header.metadata != nullptr) format.colour.parse_xml(header.metadata, "zav_metadata_group");
  {
    // The usual unchanged case takes only a shared lock. The comparison repeats under the
    // exclusive lock because another thread may have stored the same format between the two locks.
    std::shared_lock read(video_lock_);
    if (video_ == format) return;
  }
  std::unique_lock write(video_lock_);
  if (video_ == format) return;
  video_ = format;
  bool alpha = false;
  const char* codec_name = video_codec_name(format.fourcc, &alpha);
  char resolution[32];
  char rate[32];
  // 32 bytes hold two 32-bit integers with a separator, such as "1920x1080".
  std::snprintf(resolution, sizeof resolution, "%dx%d", format.width, format.frame_height);
  std::snprintf(rate, sizeof rate, "%d/%d", format.numerator, format.denominator);
  using namespace Processing::ZAV;
  monitor_->set_properties({
      {"video-present", "true"},
      {"video-resolution", resolution},
      {"video-frame-rate", rate},
      {"video-frame-type", format.progressive ? "progressive" : "interlaced"},
      {"video-color-primaries", color_primaries_name(format.colour.primaries(), true)},
      {"video-transfer-function", color_transfer_name(format.colour.transfer(), true)},
      {"video-matrix-coefficients", color_matrix_name(format.colour.matrix(), true)},
      {"video-codec", codec_name},
      {"video-has-alpha", alpha ? "true" : "false"},
  });
}

void receiver_properties::report_audio(const wire_message& message) {
  audio_type_header header;
  if (!read_audio_type_header(message, header)) return;
  const audio_format format{true, header.fourcc, header.channels, header.sample_rate};
  std::lock_guard guard(audio_mutex_);
  if (audio_ == format) return;
  audio_ = format;
  monitor_->set_properties({{"audio-present", "true"},
                            {"audio-channels", decimal(format.channels)},
                            {"audio-sample-rate", decimal(format.sample_rate)},
                            {"audio-codec", audio_codec_name(format.fourcc)}});
}

void receiver_properties::connected(const std::string& address_text) {
  // Only a top-level receiver reports the source address and the connection state.
  if (monitor_ == nullptr || !top_level_) return;
  monitor_->set_properties({{"source-url", address_text}, {"connection-state", "connected"}});
}

// The stored state is cleared even when a delegate serves. valid is false in the cleared state and
// true in every parsed format, so the next message always reports again.
void receiver_properties::reset(bool full, bool with_delegate) {
  {
    std::unique_lock write(video_lock_);
    video_ = {};
  }
  {
    std::lock_guard guard(audio_mutex_);
    audio_ = {};
  }
  {
    std::lock_guard guard(mode_mutex_);
    modes_[0] = modes_[1] = -1;
  }
  if (monitor_ == nullptr || with_delegate) return;
  common::property_list pairs;
  // A full reset empties every format property. Otherwise only the receive modes are emptied, and
  // the presence flags turn false in both cases.
  if (full) {
    for (const char* name :
         {"audio-codec", "audio-channels", "audio-sample-rate", "audio-receive-mode",
          "video-codec", "video-resolution", "video-frame-rate", "video-frame-type",
          "video-color-primaries", "video-transfer-function", "video-matrix-coefficients",
          "video-has-alpha", "video-receive-mode"})
      pairs.emplace_back(name, "");
  } else {
    pairs.emplace_back("audio-receive-mode", "");
    pairs.emplace_back("video-receive-mode", "");
  }
  pairs.emplace_back("audio-present", "false");
  pairs.emplace_back("video-present", "false");
  if (top_level_) {
    pairs.emplace_back("source-url", "");
    pairs.emplace_back("connection-state", "disconnected");
  }
  monitor_->set_properties(pairs);
}

}  // namespace zav::reference::recv
