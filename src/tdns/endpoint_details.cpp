#include "tdns/endpoint_details.h"

namespace Processing::ZAV::tDNS::Common {

bool same_name(const endpoint_details* a, const endpoint_details* b) {
  return a->name() == b->name();
}

size_t record_footprint(const endpoint_details& record) {
  // Measured on a release build: a listener holding 98,000 records of short texts grew by about
  // 560 bytes a record, list, index and name entries included; the estimate stays above that.
  constexpr size_t per_record = 512;
  constexpr size_t per_text = 32;
  auto text = [](const std::string& s) { return per_text + s.size(); };
  // The name is kept twice: in the record and as the key that finds it by name.
  size_t size = per_record + 2 * text(record.name()) + text(record.input_name()) +
                text(record.metadata());
  for (const std::string& group : record.groups()) size += text(group);
  for (const auto& command : record.control_capabilities()) {
    size += text(command.name);
    for (const auto& arg : command.args) size += text(arg.type) + text(arg.name);
  }
  for (const auto& property : record.monitor_capabilities())
    size += text(property.name) + text(property.type) + text(property.value);
  return size;
}

}  // namespace Processing::ZAV::tDNS::Common
