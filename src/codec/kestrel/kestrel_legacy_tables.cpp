#include "codec/kestrel/kestrel_legacy_tables.h"

#include <sched.h>

#include <atomic>
#include <cstdint>

namespace Processing::ZAV::Codecs {

namespace {

// Zero-initialised storage, so nothing runs at load time and the set-up below owns the first
// write. About a mebibyte, touched only by processes that code legacy frames.
kestrel_vlc_tables_t legacy_tables;

// The spin lock and the built flag. A thread that finds the lock taken yields rather than spins:
// the builder runs for milliseconds, and the waiters may outnumber the processors.
std::atomic<uint8_t> building{0};
std::atomic<uint8_t> built{0};
std::atomic<int> builds{0};

}  // namespace

void kestrel_legacy_encoder_init_tables() {
  if (built.load(std::memory_order_acquire)) return;
  while (building.exchange(1, std::memory_order_acquire)) sched_yield();
  if (!built.load(std::memory_order_acquire)) {
    kestrel_build_vlc_tables(legacy_tables);
    builds.fetch_add(1, std::memory_order_relaxed);
    built.store(1, std::memory_order_release);
  }
  building.store(0, std::memory_order_release);
}

const kestrel_vlc_tables_t& kestrel_legacy_code_tables() {
  return legacy_tables;
}

int kestrel_legacy_table_builds() {
  return builds.load(std::memory_order_relaxed);
}

}  // namespace Processing::ZAV::Codecs
