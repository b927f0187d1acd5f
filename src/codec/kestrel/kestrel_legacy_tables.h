// The legacy encoder's code tables: one set per process, shared read-only by every legacy
// encoder, with the same codes as the slice encoder's (DC differentials by size code and value,
// every AC run/level pair as its table code and sign or as the 24-bit escape).
//
// The set is built on first use under a spin lock; every stream encoder asks for it when it is
// constructed, so the first ones may do so from several threads at once.
#pragma once

#include "codec/kestrel/kestrel_vlc_tables.h"

namespace Processing::ZAV::Codecs {

// Returns once the tables are complete, building them if no thread has yet. Any thread, any
// number of times; exactly one call per process builds.
void kestrel_legacy_encoder_init_tables();

// The tables. Complete once kestrel_legacy_encoder_init_tables has returned on some thread that
// happens before the caller.
const kestrel_vlc_tables_t& kestrel_legacy_code_tables();

// How many times this process built the tables: 0 before the first set-up, 1 after it.
int kestrel_legacy_table_builds();

}  // namespace Processing::ZAV::Codecs
