// The process-wide pools of the multi-TCP transport. Packetized messages, the slabs of their
// further packet records, the hand-over records of the sending side and the receive buffers all
// recycle through these, so a running stream makes no heap allocation per message. They live
// until the process exits; the last packetizer, and the last receiver, to go clears its pool.
#pragma once

#include "core/block_pool.h"

namespace ZAV_tcp::tcp_details {

using Processing::ZAV::Plugins::Lib::memory::block_pool;

block_pool& tcp_wrap_message_pool();
block_pool& tcp_send_message_pool();
block_pool& tcp_packet_pool();
block_pool& tcp_recv_packet_pool();

}  // namespace ZAV_tcp::tcp_details
