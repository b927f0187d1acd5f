// Library lifetime, version and processor support.
#include "core/zavlib_init.h"
#include "zav_lib.h"

namespace {
// The build string is a fixed constant so that two builds of the same version report the same
// text.
constexpr char version_text[] = "ZAV SDK LINUX 13:10:53 Apr 13 2026 6.3.2.0";
}  // namespace

extern "C" {

ZAVLIB_API bool ZAVlib_initialize(void) {
  if (!ZAVlib_is_supported_CPU()) return false;
  try {
    zavlib_lifetime::initialize();
  } catch (...) {
    return false;  // out of memory: nothing is held
  }
  return true;
}

ZAVLIB_API void ZAVlib_destroy(void) { zavlib_lifetime::destroy(); }

ZAVLIB_API const char* ZAVlib_version(void) { return version_text; }

ZAVLIB_API bool ZAVlib_is_supported_CPU(void) { return true; }

}  // extern "C"
