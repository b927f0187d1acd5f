#include "transport/tcp_pools.h"

namespace ZAV_tcp::tcp_details {

// Built on first use, so that a transport object made by another static's constructor finds its
// pool ready.
block_pool& tcp_wrap_message_pool() {
  static block_pool pool;
  return pool;
}

block_pool& tcp_send_message_pool() {
  static block_pool pool;
  return pool;
}

block_pool& tcp_packet_pool() {
  static block_pool pool;
  return pool;
}

block_pool& tcp_recv_packet_pool() {
  static block_pool pool;
  return pool;
}

}  // namespace ZAV_tcp::tcp_details
