#include "plugins/trusted_file.h"

#include <unistd.h>

#include <vector>

namespace Processing::ZAV::plugins {

namespace {

bool trusted_owner(const struct ::stat& info, uid_t user) {
  return info.st_uid == 0 || info.st_uid == user;
}

bool writable_by_others(const struct ::stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Where the kernel says the open file lies; empty when it cannot say or the file was removed.
std::string opened_location(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> target(256);
  for (;;) {
    const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got < 0) return {};
    if (static_cast<std::size_t>(got) < target.size()) {
      std::string location(target.data(), static_cast<std::size_t>(got));
      // Paths of removed files, and of files the process cannot name (other mount namespaces),
      // are not absolute or carry the kernel's marker.
      constexpr const char* removed = " (deleted)";
      if (location.empty() || location[0] != '/' ||
          (location.size() >= 10 && location.compare(location.size() - 10, 10, removed) == 0)) {
        return {};
      }
      return location;
    }
    if (target.size() >= 65536) return {};
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::optional<std::string> distrust_reason(int fd, const struct ::stat& info, uid_t user) {
  if (!trusted_owner(info, user)) return std::string("owned by another user");
  if (writable_by_others(info)) return std::string("writable by group or others");
  const std::string location = opened_location(fd);
  if (location.empty()) return std::string("its location is unknown");
  // Every directory from the file's own up to the root.
  std::string directory = location;
  while (directory.size() > 1) {
    const std::size_t slash = directory.find_last_of('/');
    directory.resize(slash == 0 ? 1 : slash);
    struct ::stat above {};
    if (::lstat(directory.c_str(), &above) != 0 || !S_ISDIR(above.st_mode))
      return "directory " + directory + " cannot be examined";
    if (!trusted_owner(above, user)) return "directory " + directory + " is owned by another user";
    if (writable_by_others(above))
      return "directory " + directory + " is writable by group or others";
  }
  return std::nullopt;
}

}  // namespace Processing::ZAV::plugins
