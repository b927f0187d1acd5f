// Colour information in frame metadata received from peers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/color_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  Processing::ZAV::color_info info;
  info.parse_xml(xml.c_str(), "zav_metadata_group");
  info.to_xml();
  return 0;
}
