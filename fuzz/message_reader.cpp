// Feeds arbitrary bytes to the message reader of a TCP connection, in both directions: every
// outcome must be a whole message, a clean end or a refusal.
#include <cstddef>
#include <cstdint>

#include "wire/message_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zav::reference;
  if (size == 0) return 0;
  // The first byte picks the direction; small caps keep declared sizes cheap.
  const read_role role = data[0] & 1 ? read_role::from_receiver : read_role::from_sender;
  read_limits limits;
  limits.max_metadata_text = 1u << 16;
  limits.max_metadata_payload = 1u << 20;
  limits.max_media_payload = 1u << 20;
  memory_source source(data + 1, size - 1);
  for (;;) {
    const read_outcome out = read_message(source, role, limits);
    if (out.status != read_status::message) break;
    wire_message_ref message = wire_message_ref::adopt(out.message);
    scatter_list pieces;
    if (!gather_message(*message, {}, pieces)) __builtin_trap();
  }
  return 0;
}
