// The sender's per-connection send item: one reference to the message chosen for a receiver and
// the blocks that, when not empty, replace the message's header, type header or payload on that
// connection (an older receiver gets a lower version and a shorter type header; a metadata
// payload may be rewritten for one receiver).
#pragma once

#include <cstdint>
#include <vector>

#include "core/block_pool.h"
#include "transport/wire_message.h"

namespace zav::reference {

struct buffer_item {
  wire_message_ref message;
  std::vector<uint8_t> header_copy;
  std::vector<uint8_t> type_header_copy;
  std::vector<uint8_t> payload_copy;

  wire_replacements replacements() const { return {header_copy, type_header_copy, payload_copy}; }

  // Bytes on the wire: 12 + type-header size + payload size of the header this connection sends;
  // 0 without a message or with a replacement header that is not 12 bytes.
  uint64_t wire_size() const;

  // The scatter list this connection sends (gather_message); false, with an empty list, when
  // there is no message or its pieces do not hold what the header declares.
  bool gather(scatter_list& out) const;
  scatter_list gather() const;
};

// The pool of the sender's send items.
Processing::ZAV::Plugins::Lib::memory::block_pool& send_item_pool();

}  // namespace zav::reference
