/*
 * Loads libzav.so the way an application that binds at run time does: it resolves one symbol, the
 * loader of the versioned function table, and calls the library through that table.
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

  const ZAVlib_function_table* (*load)(void) =
      (const ZAVlib_function_table* (*)(void))dlsym(library, "ZAVlib_v6_3_load");
  const ZAVlib_function_table* zav = load ? load() : NULL;
  if (!zav || !zav->initialize || !zav->destroy || !zav->version) {
    fprintf(stderr, "zav_demo: %s offers no usable function table\n", path);
    dlclose(library);
    return 1;
  }

  if (!zav->initialize()) {
    fprintf(stderr, "zav_demo: this processor is not supported\n");
    dlclose(library);
    return 1;
  }
  printf("libzav version: %s\n", zav->version());
  zav->destroy();

  dlclose(library);
  return 0;
}
