// Outside XML through the bounded parse: in place with the default flags, and the non-destructive
// well-formedness test.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/xml_parse.h"
#include "core/xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  is_valid_xml(text);
  rapidxml::xml_document<char> doc;
  try {
    parse_xml_bounded(doc, text.data());
  } catch (const rapidxml::parse_error&) {
  }
  return 0;
}
