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

/* Holds the library's process-wide state (configuration, open-file limit) until the matching
 * ZAVlib_destroy. Optional: every handle sets that state up itself when nothing holds it, so this
 * only keeps it alive between handles. Calls nest; the state is held from the first call to the
 * ZAVlib_destroy that balances it. Returns false only when the processor is not supported.
 * Any thread. */
ZAVLIB_API bool ZAVlib_initialize(void);

/* Balances one ZAVlib_initialize. Handles that still live keep the state they hold. Any thread. */
ZAVLIB_API void ZAVlib_destroy(void);

/* The library's build string. The pointer is constant and never freed; any thread. */
ZAVLIB_API const char* ZAVlib_version(void);

/* True when the library can run on this processor (always true on the platforms it builds for);
 * any thread. */
ZAVLIB_API bool ZAVlib_is_supported_CPU(void);

ZAVLIB_EXTERN_C_END

#endif
