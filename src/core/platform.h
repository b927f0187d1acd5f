// Facts about the host and the running program that several areas share: where temporary files
// go, the host name and the program's own name.
#pragma once

#include <string>
#include <string_view>

// The directory for temporary files, always ending in "/": TMPDIR when it is set and not empty,
// else "/tmp/". Read anew on every call; the directory itself is not checked. A process running
// with elevated rights ignores TMPDIR.
std::string temp_dir();

// The host name in capitals (ASCII letters only), at most 64 characters; empty when the system
// cannot report one.
std::string host_name_upper();

// The base name of the running program without its last extension ("/usr/bin/studio.bin" gives
// "studio"); the process id in decimal when the program's path cannot be read. May be empty (a
// program named ".hidden").
std::string executable_base_name();

// The naming rule of executable_base_name applied to a given path: the text after the last "/",
// cut before its last ".".
std::string executable_base_name_from_path(std::string_view path);
