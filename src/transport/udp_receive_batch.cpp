/*
 * Fills a fixed set of receive buffers with one recvmmsg call and hands their contents out one
 * datagram at a time, splitting a buffer the kernel coalesced by the segment size its control
 * message reports. The constructor lays out the buffers, source addresses and headers once;
 * receive refills only the header fields the kernel writes back; peek and advance then walk buffer
 * by buffer and segment by segment. The socket's overflow counter arrives in the same control
 * messages and take_dropped turns it into a count of new drops.
 */
#include "transport/udp_receive_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ZAV_multicast {
namespace {

// 256 KiB per socket: four buffers of the largest coalesced run, or 128 of one datagram each.
constexpr size_t memory_bytes = 4 * 65536;
constexpr size_t coalesced_buffer_bytes = 65536;
constexpr size_t single_buffer_bytes = 2048;  // room for a datagram longer than this transport's

}  // namespace

udp_receive_batch::udp_receive_batch(int fd, size_t max_datagram) : max_datagram_(max_datagram) {
  const int on = 1;
  coalescing_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  // Without coalescing a buffer holds one datagram, and one byte more than the largest allowed
  // lets a longer one show as oversized; with max_datagram 1500 the 2048 floor wins and count_ is
  // 262144 / 2048 = 128, with coalescing it is 4.
  buffer_bytes_ = coalescing_ ? coalesced_buffer_bytes
                              : std::min(coalesced_buffer_bytes,
                                         std::max(single_buffer_bytes, max_datagram + 1));
  count_ = memory_bytes / buffer_bytes_;
  memory_ = std::make_unique<uint8_t[]>(memory_bytes);
  slots_ = std::make_unique<slot[]>(count_);
  messages_ = std::make_unique<mmsghdr[]>(count_);
  // Names, iovecs and headers point into memory owned here that never moves, so they are wired
  // once; receive resets only the lengths and flags recvmmsg overwrites.
  for (size_t i = 0; i < count_; ++i) {
    slot& s = slots_[i];
    s.iov = {memory_.get() + i * buffer_bytes_, buffer_bytes_};
    msghdr& header = messages_[i].msg_hdr;
    header = {};
    header.msg_name = &s.source;
    header.msg_iov = &s.iov;
    header.msg_iovlen = 1;
  }
}

int udp_receive_batch::receive(int fd) {
  received_ = message_ = offset_ = 0;
  for (size_t i = 0; i < count_; ++i) {
    msghdr& header = messages_[i].msg_hdr;
    header.msg_namelen = sizeof slots_[i].source;
    header.msg_control = slots_[i].control.bytes;
    header.msg_controllen = sizeof slots_[i].control.bytes;
    header.msg_flags = 0;
  }
  int received;
  do {
    // Only EINTR is retried; EAGAIN or any other error returns -1 with received_ left at 0, so
    // peek reports nothing.
    received = ::recvmmsg(fd, messages_.get(), static_cast<unsigned>(count_), MSG_DONTWAIT, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received > 0) {
    received_ = static_cast<size_t>(received);
    segment_ = segment_of(0);
  }
  return received;
}

uint32_t udp_receive_batch::take_dropped() {
  // Unsigned subtraction stays right across the kernel counter's wrap: drops_ 3 after 4294967294
  // was taken gives 5.
  const uint32_t dropped = drops_ - drops_taken_;
  drops_taken_ = drops_;
  return dropped;
}

size_t udp_receive_batch::segment_of(size_t i) {
  msghdr& header = messages_[i].msg_hdr;
  const size_t length = messages_[i].msg_len;
  size_t segment = length;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int value;
      std::memcpy(&value, CMSG_DATA(c), sizeof value);
      // A reported size equal to or above the buffer's length means nothing was coalesced, so the
      // whole length stays one datagram.
      if (value > 0 && static_cast<size_t>(value) < length) segment = static_cast<size_t>(value);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
               c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      std::memcpy(&drops_, CMSG_DATA(c), sizeof drops_);
    }
  }
  return segment;
}

bool udp_receive_batch::peek(datagram_view& out) const {
  if (message_ >= received_) return false;
  const size_t length = messages_[message_].msg_len;
  const bool truncated = (messages_[message_].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  out.bytes = static_cast<const uint8_t*>(slots_[message_].iov.iov_base) + offset_;
  // With msg_len 3000 and segment 1400 the views start at offsets 0, 1400 and 2800, the last one
  // 200 bytes long.
  out.length = std::min(segment_, length - offset_);
  out.oversized = truncated || segment_ > max_datagram_;
  out.source = &slots_[message_].source;
  out.source_length = messages_[message_].msg_hdr.msg_namelen;
  return true;
}

void udp_receive_batch::advance() {
  if (message_ >= received_) return;
  offset_ += segment_;
  // A zero-length datagram is one datagram too.
  if (offset_ >= messages_[message_].msg_len) {
    offset_ = 0;
    if (++message_ < received_) segment_ = segment_of(message_);
  }
}

}  // namespace ZAV_multicast
