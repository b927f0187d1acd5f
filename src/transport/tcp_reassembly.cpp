/*
 * Covers the receiver's side after ordering. make_packet hands out metered receive buffers, and
 * message_block_pool recycles large mapped blocks while limiting their resident pages and how many
 * it keeps. reassembly takes ready entries one at a time, gathering a message's packets between
 * its first and last flags and dropping partial ones. A finished message is either lent as the one
 * block it lies in or copied into the destination.
 */
#include "transport/tcp_reassembly.h"

#include <sys/mman.h>

#include <algorithm>

#include "core/clock.h"
#include "core/trace.h"
#include "transport/tcp_pools.h"

namespace ZAV_tcp::tcp_details {

using Utilities::Thread::trace;

packet_ref make_packet(const meter_ref& meter) {
  const Processing::ZAV::Plugins::Lib::memory::allocator<recv_packet_t> allocator(&tcp_recv_packet_pool());
  // The whole buffer size is charged to the meter up front, however little is later read into it.
  packet_ref buffer = std::allocate_shared<recv_packet_t>(allocator);
  if (meter) {
    meter->bytes.fetch_add(tcp_receive_buffer_size, std::memory_order_relaxed);
    buffer->meter = meter;
  }
  return buffer;
}

message_block::message_block(size_t capacity) : capacity_(capacity) {
  // MAP_NORESERVE reserves address space only, and pages are committed when first written. On
  // failure bytes_ is not set, and give_back then declines the block.
  void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped != MAP_FAILED) bytes_ = static_cast<uint8_t*>(mapped);
}

message_block::~message_block() {
  // recycle(0) returns the meter's charge and skips madvise, since munmap releases the pages
  // anyway.
  recycle(0);
  if (bytes_) ::munmap(bytes_, capacity_);
}

void message_block::recycle(size_t keep_bytes) {
  if (meter) meter->bytes.fetch_sub(charged, std::memory_order_relaxed);
  charged = 0;
  constexpr size_t page = 4096;
  // Example: used 10000 and keep_bytes 5000 give keep 8192, so the 1808 bytes from 8192 on are
  // discarded and resident_ becomes min(max(resident_, 12288), 8192) = 8192.
  const size_t keep = (keep_bytes + page - 1) & ~(page - 1);
  if (bytes_ && used > keep && keep_bytes > 0) ::madvise(bytes_ + keep, used - keep, MADV_DONTNEED);
  resident_ = std::min(std::max(resident_, (used + page - 1) & ~(page - 1)), keep);
  used = 0;
}

std::shared_ptr<message_block_pool> message_block_pool::make(size_t capacity, meter_ref meter) {
  constexpr size_t page = 4096;
  // get() relies on shared_from_this, so the pool is made owned by a shared_ptr here; 10000 bytes
  // of capacity round up to 12288.
  return std::shared_ptr<message_block_pool>(new message_block_pool((capacity + page - 1) & ~(page - 1), std::move(meter)));
}

block_ref message_block_pool::get() {
  std::unique_ptr<message_block> block;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      block = std::move(free_.back());
      free_.pop_back();
      free_resident_ -= block->resident();
    }
  }
  if (!block) {
    block = std::make_unique<message_block>(capacity_);
    block->meter = meter_;
  }
  // The deleter holds the pool, so the pool outlives every block it lent.
  return block_ref(block.release(), [pool = shared_from_this()](message_block* b) { pool->give_back(b); });
}

size_t message_block_pool::kept() {
  std::lock_guard lock(mutex_);
  return free_.size();
}

void message_block_pool::give_back(message_block* block) {
  std::unique_ptr<message_block> owned(block);
  // Pages are trimmed before the lock. A block that is over kept_blocks, unmapped or over
  // kept_total_bytes is destroyed by `owned`.
  owned->recycle(kept_bytes);
  std::lock_guard lock(mutex_);
  if (free_.size() < kept_blocks && owned->bytes() && free_resident_ + owned->resident() <= kept_total_bytes) {
    free_resident_ += owned->resident();
    free_.push_back(std::move(owned));
  }
}

reassembly::reassembly(ZAV_multicast::buffer_destination_t& destination, const std::atomic<uint32_t>& waiting,
                       size_t max_message_packets)
    : destination_(destination), waiting_(waiting), max_packets_(std::max<size_t>(max_message_packets, 1)) {}

bool reassembly::take(ready_entry& entry) {
  switch (entry.kind) {
    case ready_entry::kind_type::stop:
      return false;
    case ready_entry::kind_type::resync:
      drop_incomplete("Packet lost. Incomplete message dropped.");
      // Packets are then passed over until the next first-flagged packet.
      skipping_ = true;
      return true;
    case ready_entry::kind_type::packet:
      break;
  }
  const message_header_t& header = entry.header;
  // A first packet while another is gathered means the previous one lost its end. A packet with
  // both flags is a whole one-packet message.
  if (header.flags & tcp_flag_first) {
    drop_incomplete("Message without its last packet dropped.");
    skipping_ = false;
  }
  if (skipping_) return true;
  // With max_packets_ 4, a fifth packet drops the four gathered and skips to the next first
  // packet.
  if (message_.size() == max_packets_) {
    drop_incomplete("Message too long. Incomplete message dropped.");
    skipping_ = true;
    return true;
  }
  total_ += header.length - tcp_header_size;
  message_.push_back(std::move(entry));
  if (header.flags & tcp_flag_last) {
    // Delivered while fewer than backlog_limit entries wait in the ordering queue, or while
    // caught_up_ns_ lies within backlog_patience_ns of now; otherwise the finished message is
    // dropped.
    if (waiting_.load(std::memory_order_relaxed) < backlog_limit ||
        caught_up_ns_ > Utilities::Thread::now_ns() - backlog_patience_ns) {
      deliver();
    } else {
      ++stats_.dropped_backlog;
      trace("zav:tcp", "Cannot keep up with incoming stream. Message dropped.");
    }
    message_.clear();
    total_ = 0;
  }
  return true;
}

void reassembly::drop_incomplete(const char* why) {
  // Nothing gathered means nothing counted or traced, so a resync between messages is silent.
  if (message_.empty()) return;
  ++stats_.dropped_incomplete;
  trace("zav:tcp", "%s", why);
  message_.clear();
  total_ = 0;
}

bool reassembly::lies_whole() const {
  const message_block* block = message_.front().block.get();
  // True only when the payloads run back to back from the block's start, so the message can be
  // lent in place.
  if (!block || message_.front().payload.get() != block->bytes()) return false;
  const uint8_t* next = block->bytes();
  for (const ready_entry& packet : message_) {
    if (packet.block.get() != block || packet.payload.get() != next) return false;
    next += packet.payload_size();
  }
  return true;
}

void reassembly::deliver() {
  if (lies_whole()) {
    ZAV_multicast::lent_message whole{message_.front().block->bytes(), total_, message_.front().block};
    if (destination_.take(whole)) {
      ++stats_.delivered;
    } else {
      ++stats_.refused;
    }
    return;
  }
  if (!destination_.begin(total_)) {
    ++stats_.refused;
    return;
  }
  for (const ready_entry& packet : message_) {
    const uint8_t* at = packet.payload.get();
    size_t left = packet.payload_size();
    while (left > 0) {
      const size_t taken = std::min(destination_.write(at, left), left);
      if (taken == 0) {  // the destination gave up on this message
        ++stats_.refused;
        return;
      }
      at += taken;
      left -= taken;
    }
  }
  // Reached only after every byte was taken; a refusal returns without calling end().
  destination_.end();
  ++stats_.delivered;
}

}  // namespace ZAV_tcp::tcp_details
