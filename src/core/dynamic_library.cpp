#include "core/dynamic_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Descriptors held open until a load is done, so that each number stays this call's.
class held_descriptors {
 public:
  held_descriptors() = default;
  held_descriptors(const held_descriptors&) = delete;
  held_descriptors& operator=(const held_descriptors&) = delete;
  ~held_descriptors() {
    for (int fd : fds_) ::close(fd);
  }
  // Takes ownership of `fd` (a valid descriptor); false, with `fd` closed, when there is no room.
  bool hold(int fd) {
    try {
      fds_.push_back(fd);
      return true;
    } catch (...) {
      ::close(fd);
      return false;
    }
  }

 private:
  std::vector<int> fds_;
};

std::string descriptor_name(int number) {
  return "/proc/self/fd/" + std::to_string(number);
}

}  // namespace

void* dlopen_descriptor(int fd) {
  held_descriptors held;
  // A stand-in the loader cannot load: a directory, which it fails to open or to read.
  const int blank = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (blank < 0 || !held.hold(blank)) return nullptr;
  for (;;) {
    // A number of our own, showing the stand-in, so that asking for its name cannot load a file
    // nor take a loaded one for it by device and inode: only a loaded object that carries the
    // name answers.
    const int number = ::fcntl(blank, F_DUPFD_CLOEXEC, 0);
    if (number < 0 || !held.hold(number)) return nullptr;
    const std::string name = descriptor_name(number);
    if (void* carried = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      dlclose(carried);  // taken: the number stays held and the next one is tried
      continue;
    }
    dlerror();  // the stand-in's expected failure is nobody's business
    // A name nothing carries: the loader opens it, and finds the file among what is loaded by
    // device and inode or maps it anew.
    if (::dup3(fd, number, O_CLOEXEC) != number) return nullptr;
    return dlopen(name.c_str(), RTLD_LAZY);
  }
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
