// What a native receiver reports to its receive handle's monitor: the transport each kind of
// stream arrives over, the format of the video and audio it receives, and (for a top-level
// receiver) the source address in use and the connection state. Each report is made only when
// something changed, with all changed properties of a kind in one call, so the per-frame cost is
// one header read and one comparison.
//
// Threads: on_media runs on the transports' threads, several at once; connected and reset on the
// reconnect thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/monitor.h"
#include "core/color_info.h"
#include "wire/wire_message.h"

namespace zav::reference::recv {

class receiver_properties {
 public:
  // monitor may be null (nothing is reported); top_level: the receiver has no parent.
  receiver_properties(common::receiver::monitor* monitor, bool top_level)
      : monitor_(monitor), top_level_(top_level) {}

  // One video or audio message that arrived over receive mode `mode` (0 single TCP, 1 UDP
  // unicast, 2 UDP multicast, 3 multi-TCP, 4 QUIC); only while no delegate serves.
  void on_media(const wire_message& message, int32_t mode);
  // A connection to the source stands at this address.
  void connected(const std::string& address_text);
  // The connection ended (full: the receiver stops, every format property is emptied);
  // with_delegate: a delegate reports for the receiver, only the stored state is forgotten.
  void reset(bool full, bool with_delegate);

  // The property values of a receive mode and of the codecs, by FourCC.
  static const char* receive_mode_name(int32_t mode);
  static const char* video_codec_name(uint32_t fourcc, bool* has_alpha);
  static const char* audio_codec_name(uint32_t fourcc);

 private:
  struct video_format {
    bool valid = false;
    uint32_t fourcc = 0;
    int32_t width = 0, frame_height = 0, numerator = 0, denominator = 0, progressive = -1;
    Processing::ZAV::color_info colour;
    bool operator==(const video_format&) const = default;
  };
  struct audio_format {
    bool valid = false;
    uint32_t fourcc = 0;
    int32_t channels = 0, sample_rate = 0;
    bool operator==(const audio_format&) const = default;
  };

  void report_mode(int kind, int32_t mode);
  void report_video(const wire_message& message);
  void report_audio(const wire_message& message);

  common::receiver::monitor* const monitor_;
  const bool top_level_;
  std::mutex mode_mutex_;
  int32_t modes_[2] = {-1, -1};  // video, audio
  std::shared_mutex video_lock_;
  video_format video_;
  std::mutex audio_mutex_;
  audio_format audio_;
};

}  // namespace zav::reference::recv
