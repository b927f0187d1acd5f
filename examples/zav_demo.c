/*
 * Loads libzav.so the way an application that binds at run time does, and prints its version.
 * Usage: zav_demo [path to libzav.so]
 */
#include <dlfcn.h>
#include <stdio.h>

#include "zav.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "libzav.so";
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "zav_demo: cannot load %s: %s\n", path, dlerror());
    return 1;
  }

  const char* (*version)(void) = (const char* (*)(void))dlsym(library, "ZAVlib_version");
  if (!version) {
    fprintf(stderr, "zav_demo: %s exports no ZAVlib_version\n", path);
    dlclose(library);
    return 1;
  }
  printf("libzav version: %s\n", version());

  dlclose(library);
  return 0;
}
