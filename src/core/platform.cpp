#include "core/platform.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Host names are at most 64 characters on Linux; one more for the terminator.
constexpr std::size_t host_name_capacity = 65;
constexpr std::size_t link_target_capacity = 4096;

}  // namespace

std::string temp_dir() {
  // secure_getenv: a setuid program must not let its caller move its lock and log files.
  const char* dir = secure_getenv("TMPDIR");
  if (!dir || !*dir) return "/tmp/";
  std::string result(dir);
  if (result.back() != '/') result.push_back('/');
  return result;
}

std::string host_name_upper() {
  char name[host_name_capacity] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  name[sizeof name - 1] = '\0';
  std::string result(name);
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

std::string executable_base_name_from_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

std::string executable_base_name() {
  // The BSD names are kept so that the same code serves systems that mount procfs that way.
  static constexpr const char* links[] = {"/proc/self/exe", "/proc/curproc/file",
                                          "/proc/curproc/exe"};
  char target[link_target_capacity];
  for (const char* link : links) {
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) continue;
    target[length] = '\0';
    return executable_base_name_from_path(
        std::string_view(target, static_cast<std::size_t>(length)));
  }
  char pid[16];
  std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  return pid;
}
