#include "send/buffer_item.h"

namespace zav::reference {

uint64_t buffer_item::wire_size() const {
  if (!message) return 0;
  const wire_header* header = chosen_header(*message, replacements());
  if (!header) return 0;
  return reference::wire_size(*header);
}

bool buffer_item::gather(scatter_list& out) const {
  if (!message) {
    out.clear();
    return false;
  }
  return gather_message(*message, replacements(), out);
}

scatter_list buffer_item::gather() const {
  scatter_list out;
  gather(out);
  return out;
}

Processing::ZAV::Plugins::Lib::memory::block_pool& send_item_pool() {
  static Processing::ZAV::Plugins::Lib::memory::process_block_pool pool;
  return pool.get();
}

}  // namespace zav::reference
