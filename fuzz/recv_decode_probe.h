// One pass of arbitrary bytes through the receiver's decoding stages, shared by the libFuzzer
// target fuzz_recv_decode_stage and the randomised test that runs in CI. The first bytes choose
// the settings and the message's version and type-header size; the rest is the type header and
// the payload. Every frame that comes out is checked and freed; a sanitizer or the trap reports a
// fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "recv/audio_decode_stage.h"
#include "recv/receiver_settings.h"
#include "recv/video_decode_stage.h"
#include "wire/wire_message.h"

namespace zav::fuzz {

inline void check_video_frame(const ZAVlib_video_frame_v2_t& f) {
  if (f.data && f.stride_or_size <= 0) __builtin_trap();
  if (f.metadata) (void)std::strlen(f.metadata);
}

inline void recv_decode_probe(const uint8_t* data, size_t size) {
  using namespace zav::reference;
  using namespace zav::reference::recv;
  if (size < 6) return;
  const bool audio = data[0] & 1;
  static const int32_t video_classes[] = {0, 1, 2, 3, 4, 5, 6};
  static const int32_t layouts[] = {0, 1, 2, 3, 4, 8, 5};
  receiver_settings settings;
  settings.video_passthrough_class = video_classes[(data[0] >> 1) % 7];
  settings.audio_passthrough_class = (data[0] >> 4) % 7;
  settings.passthrough_mask = data[1];
  const bool fields_separately = data[2] & 1;
  const int32_t layout = layouts[(data[2] >> 1) % 7];
  const uint16_t version = data[3] % 9;
  const uint32_t type_header_size = data[4] % 96;
  data += 5;
  size -= 5;
  const uint32_t th = type_header_size < size ? type_header_size : uint32_t(size);
  const wire_header header{version, uint16_t(audio ? message_type_audio : message_type_video), th,
                           uint32_t(size - th)};
  wire_message_ref message =
      wire_message_ref::adopt(wire_message::wire_message_from_header(header, 0));
  if (!message) return;
  if (th) std::memcpy(message->type_header(), data, th);
  if (size > th) message->append_payload(data + th, uint32_t(size - th));

  uint32_t fourcc = 0;
  if (th >= 4) std::memcpy(&fourcc, data, 4);

  if (audio) {
    audio_decode_stage stage(settings);
    ZAVlib_audio_frame_v3_t frame{};
    for (bool got = stage.decode_packet(*message, frame); got; got = stage.next_frame(frame)) {
      stage.fill_timestamp(frame);
      delete[] frame.metadata;
      if (!settings.audio_allocator.release(&frame)) __builtin_trap();
    }
  } else {
    video_decode_stage stage(settings, layout, layout, data[0] & 0x80, fields_separately);
    ZAVlib_video_frame_v2_t frame{};
    int frames = 0;
    for (bool got = stage.decode_packet(*message, frame); got && frames < 4;
         got = stage.next_frame(fourcc, frame), ++frames) {
      check_video_frame(frame);
      stage.fill_timestamp(frame);
      delete[] frame.metadata;
      if (!settings.video_allocator.release(&frame)) __builtin_trap();
    }
  }
  // Every buffer a stage took came back: none is lost when a frame is refused.
  if (settings.video_allocator.outstanding_count() || settings.audio_allocator.outstanding_count())
    __builtin_trap();
}

}  // namespace zav::fuzz
