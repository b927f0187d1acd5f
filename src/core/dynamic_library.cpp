#include "core/dynamic_library.h"

#include <dlfcn.h>

void dynamic_library::open(const char* const* names, std::size_t count) {
  close();
  if (!names) return;
  for (std::size_t i = 0; i < count; ++i) {
    if (!names[i]) continue;
    if (void* opened = dlopen(names[i], RTLD_LAZY)) {
      handle = opened;
      name = names[i];
      return;
    }
  }
}

void* dynamic_library::symbol(const char* symbol_name) const {
  if (!handle || !symbol_name) return nullptr;
  return dlsym(handle, symbol_name);
}

bool dynamic_library::close() {
  if (!handle) return false;
  dlclose(handle);
  handle = nullptr;
  name.clear();
  return true;
}
