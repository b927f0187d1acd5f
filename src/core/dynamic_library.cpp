#include "core/dynamic_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <vector>

namespace {

// Whether the loader knows `handle` by `name`, rather than having found it as the same file
// loaded under another name.
bool known_by(void* handle, const std::string& name) {
  link_map* map = nullptr;
  return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name &&
         name == map->l_name;
}

}  // namespace

void* dlopen_descriptor(int fd) {
  // The loader opens "/proc/self/fd/N" itself, so it loads the file behind the descriptor. It
  // matches a name against what is loaded before it looks at any file, though, and descriptor
  // numbers are used again: a library loaded earlier through the same number (and still loaded)
  // would be taken for this one. Such a number is passed over for another number of the same
  // descriptor.
  std::vector<int> numbers;
  int number = fd;
  void* library = nullptr;
  for (int attempt = 0; attempt < 8 && number >= 0; ++attempt) {
    const std::string name = "/proc/self/fd/" + std::to_string(number);
    void* present = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!present) {
      library = dlopen(name.c_str(), RTLD_LAZY);
      break;
    }
    if (!known_by(present, name)) {
      library = present;  // this very file, loaded before under another name
      break;
    }
    dlclose(present);
    number = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (number >= 0) numbers.push_back(number);
  }
  for (int extra : numbers) close(extra);
  return library;
}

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
