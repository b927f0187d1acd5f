// A shared library opened at run time (FFmpeg's codec libraries and other optional parts).
#pragma once

#include <cstddef>
#include <string>

// Loads (lazy binding) the shared library open as `fd`, from that descriptor and not from a path
// that may since lead elsewhere; the caller keeps and closes `fd`. Null when it does not load.
//
// The loader is given the name "/proc/self/fd/N" of a number N that holds the file. It matches a
// name against every loaded object's name and the names it has since answered to before it opens
// anything, and numbers are used again, so a name that any loaded object carries could hand over
// another file's library. Such names are passed over: a number is first made to show something
// the loader cannot load, so only a carried name answers, and the file goes behind the first
// number whose name nothing carries (numbers stay held until the load is done; there is no limit
// but running out of descriptors). The loader then opens the file and compares device and inode
// with what is loaded: a file loaded before, under whatever name, is that library again.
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
