// A shared library opened at run time (FFmpeg's codec libraries and other optional parts).
#pragma once

#include <cstddef>
#include <string>

// Loads (lazy binding) the shared library open as `fd`, from that descriptor and not from a path
// that may since lead elsewhere; the caller keeps and closes `fd`. Null when it does not load.
void* dlopen_descriptor(int fd);

class dynamic_library {
 public:
  // Tries the candidate file names in order (null entries are skipped) with lazy binding and keeps
  // the first that opens. When none opens the wrapper stays empty; no error text is kept, callers
  // test is_null() and treat what needs the library as unavailable. Opening again while a library
  // is open closes the old one first.
  void open(const char* const* names, std::size_t count);

  // The address of a symbol, or null when no library is open or the name is not found.
  void* symbol(const char* name) const;

  // Closes an open library; true when one was open.
  bool close();

  bool is_null() const { return handle == nullptr; }
  const std::string& library_name() const { return name; }

  // Destroying the wrapper leaves the library loaded: its owners hand out function pointers that
  // may outlive them.

  void* handle = nullptr;
  std::string name;
};
