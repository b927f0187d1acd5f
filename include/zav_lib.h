/* libzav: library lifetime, version and processor support. */
#ifndef ZAV_LIB_H
#define ZAV_LIB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(ZAV_BUILDING_LIBRARY)
#define ZAVLIB_API __attribute__((visibility("default")))
#else
#define ZAVLIB_API
#endif

#ifdef __cplusplus
#define ZAVLIB_EXTERN_C_BEGIN extern "C" {
#define ZAVLIB_EXTERN_C_END }
#else
#define ZAVLIB_EXTERN_C_BEGIN
#define ZAVLIB_EXTERN_C_END
#endif

ZAVLIB_EXTERN_C_BEGIN

/* The library's build string. The pointer is constant and never freed; any thread. */
ZAVLIB_API const char* ZAVlib_version(void);

/* True when the library can run on this processor (always true on the platforms it builds for);
 * any thread. */
ZAVLIB_API bool ZAVlib_is_supported_CPU(void);

ZAVLIB_EXTERN_C_END

#endif
