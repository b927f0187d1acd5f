#include "transport/tcp_pools.h"

namespace ZAV_tcp::tcp_details {

// Built on first use, so that a transport object made by another static's constructor finds its
// pool ready; process-wide holders, so that a block released by a thread still running at exit
// never reaches a destroyed pool.
using Processing::ZAV::Plugins::Lib::memory::process_block_pool;

block_pool& tcp_wrap_message_pool() {
  static process_block_pool pool;
  return pool.get();
}

block_pool& tcp_send_message_pool() {
  static process_block_pool pool;
  return pool.get();
}

block_pool& tcp_packet_pool() {
  static process_block_pool pool;
  return pool.get();
}

block_pool& tcp_recv_packet_pool() {
  static process_block_pool pool;
  return pool.get();
}

}  // namespace ZAV_tcp::tcp_details
