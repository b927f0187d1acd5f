/* Built against an installed libzav only (pkg-config or find_package), as C99: the public
 * headers must stand on their own and the library must link by its installed name. */
#include <stdio.h>

#include <zav.h>

int main(void) {
  const ZAVlib_function_table* table = ZAVlib_v6_3_load();
  if (!ZAVlib_initialize() || !table || table->version != ZAVlib_version) {
    fprintf(stderr, "consumer: the installed library does not answer\n");
    return 1;
  }
  printf("%s\n", ZAVlib_version());
  ZAVlib_destroy();
  return 0;
}
