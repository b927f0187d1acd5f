#include "zav_lib.h"

namespace {
// The build string is a fixed constant so that two builds of the same version report the same
// text.
constexpr char version_text[] = "ZAV SDK LINUX 13:10:53 Apr 13 2026 6.3.2.0";
}  // namespace

extern "C" ZAVLIB_API const char* ZAVlib_version(void) { return version_text; }

extern "C" ZAVLIB_API bool ZAVlib_is_supported_CPU(void) { return true; }
