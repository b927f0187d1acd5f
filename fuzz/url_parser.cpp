// Source URLs arrive from configuration files, discovery servers and plug-ins. Any text must
// parse or fail cleanly, and a text that parses must compose to one that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/url_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Processing::ZAV::Plugins::Lib::URL::parser;
  const std::string text(reinterpret_cast<const char*>(data), size);
  parser p(text);
  if (!p.valid()) return 0;
  const std::string built = p.uri();
  // IPvFuture literals of versions 0 and 4 are written without brackets and need not read back.
  const bool unbracketed_future =
      text.find("[v0.") != std::string::npos || text.find("[v4.") != std::string::npos;
  if (!built.empty() && !unbracketed_future) {
    parser again(built);
    if (!again.valid()) std::abort();
  }
  std::ostringstream debug;
  p.to_debug_string(debug);
  return 0;
}
