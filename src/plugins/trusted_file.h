// What a process with elevated rights checks before it uses a file its users could have placed:
// the plug-in list and the libraries it names. The check looks at the file already opened, not at
// a path that could be changed between a look and the use, and at every directory above the
// place the file was opened from, because whoever may write one of those directories may swap
// the file or the directories below it for others.
//
// A file or directory is trusted when it is owned by root or by the given user and is writable by
// neither group nor others. A directory writable by others is refused even with the sticky bit
// set (/tmp): such a process has no business loading code or settings from shared scratch space.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace Processing::ZAV::plugins {

// Why the file open as `fd` (whose fstat is `info`) is not to be trusted, or nothing when it is.
// Where the file lies is what the kernel reports for the descriptor, so links on the path
// that opened it are judged by what they led to.
std::optional<std::string> distrust_reason(int fd, const struct ::stat& info, uid_t user);

}  // namespace Processing::ZAV::plugins
