/*
 * Hands out udp_datagram buffers from one process-wide block pool, building each in place on
 * acquire and destroying it on release. join and leave count the pool's users.
 */
#include "transport/udp_datagram.h"

#include <new>

#include "core/block_pool.h"

namespace ZAV_multicast::udp_datagram_pool {
namespace {

using Processing::ZAV::Plugins::Lib::memory::block_pool;

constexpr size_t alignment = 16;

// Process-wide; drained when the library unloads.
block_pool pool;

}  // namespace

udp_datagram* acquire() { return new (pool.allocate(sizeof(udp_datagram), alignment)) udp_datagram; }

void release(udp_datagram* datagram) {
  if (!datagram) return;
  // The object was built with placement new, so its destructor must run here before the pool takes
  // the block back.
  datagram->~udp_datagram();
  pool.release(datagram);
}

void join() { pool.add_user(); }

void leave() { pool.remove_user(); }

}  // namespace ZAV_multicast::udp_datagram_pool
