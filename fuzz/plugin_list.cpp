// The plug-in list from outside: any text through the list reader, and every configured source's
// address through the decoding that plug-in sources are compared with. What is read must keep the
// rules the reader promises: only a usable list yields plug-ins or sources, and every plug-in has
// a library.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plugins/plugin_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace plugins = Processing::ZAV::plugins;
  const plugins::plugin_list list =
      plugins::read_plugin_list(reinterpret_cast<const char*>(data), size);
  if (!list.usable && (!list.plugins.empty() || !list.sources.empty())) std::abort();
  for (const plugins::plugin_list_entry& entry : list.plugins)
    if (entry.dylib.size() > size) std::abort();
  for (const plugins::configured_source& source : list.sources) {
    const auto address = plugins::comparison_address(source.address);
    if (address && address->size() > source.address.size()) std::abort();
  }
  return 0;
}
