// Video messages of the sender's intra codec for tests that feed a server directly: a payload of
// the given size, filled with one byte value.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/frame_messages.h"
#include "wire/wire_message.h"

namespace zav::test {

// A `width` x `height` frame at `rate` frames a second (numerator / denominator).
inline zav::reference::wire_message* video_message(uint32_t payload_size, int width = 64, int height = 32,
                                                   int32_t rate_numerator = 30000,
                                                   int32_t rate_denominator = 1001) {
  using namespace zav::reference;
  wire_message* m = wire_message::wire_message_owned(message_type_video, 0, 0, payload_size, 0);
  video_type_header f;
  f.fourcc = make_fourcc("KSQ2");
  f.width = width;
  f.height = height;
  f.rate_numerator = rate_numerator;
  f.rate_denominator = rate_denominator;
  write_video_type_header(m->type_header(), f, "");
  std::vector<uint8_t> bytes(payload_size, 0x5A);
  m->append_payload(bytes.data(), payload_size);
  m->frame_duration() = {static_cast<uint32_t>(rate_denominator), static_cast<uint32_t>(rate_numerator)};
  return m;
}

}  // namespace zav::test
