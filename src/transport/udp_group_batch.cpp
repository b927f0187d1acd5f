#include "transport/udp_group_batch.h"

#include <cerrno>
#include <cstring>

namespace ZAV_multicast {
namespace {

// A datagram socket sends a datagram whole or not at all; should a kernel ever report less, the
// datagram goes again whole, but not forever.
constexpr int max_partial_resends = 3;

}  // namespace

void udp_group_batch::build(const udp_group& group, uint16_t& counter, bool first, bool last,
                            uint32_t stream_id, bool parity) {
  count_ = 0;
  for (size_t k = 0; k < udp_data_per_group; ++k) {
    uint8_t flags = 0;
    if (k == 0 && first) flags |= udp_flag_first;
    if (k == udp_data_per_group - 1 && last) flags |= udp_flag_last;
    uint8_t* header = headers_[k];
    udp_packet_header{counter++, flags, stream_id}.write(header);

    datagram& d = datagrams_[count_++];
    d.iov[0] = {header, udp_header_size};
    d.iov_count = 1;
    d.length = udp_header_size;
    const udp_chunk& chunk = group.chunks[k];
    for (int32_t s = 0; s < chunk.span_count; ++s) {
      d.iov[d.iov_count++] = {const_cast<uint8_t*>(chunk.spans[s].data), chunk.spans[s].length};
    }
    d.length += chunk.length;

    if (!parity) continue;
    if (k == 0) {
      std::memcpy(header_xor_, header, udp_header_size);
    } else {
      for (size_t i = 0; i < udp_header_size; ++i) header_xor_[i] ^= header[i];
    }
  }

  if (parity) {
    uint8_t* header = headers_[udp_data_per_group];
    const uint8_t flags = headers_[0][2] | headers_[udp_data_per_group - 1][2];
    udp_packet_header{counter, flags, stream_id}.write(header);
    store_le32(byte_count_, static_cast<uint32_t>(group.byte_count));

    datagram& d = datagrams_[count_++];
    d.iov[0] = {header, udp_header_size};
    d.iov[1] = {header_xor_, udp_header_size};
    d.iov_count = 2;
    for (int32_t s = 0; s < group.parity.span_count; ++s) {
      d.iov[d.iov_count++] = {const_cast<uint8_t*>(group.parity.spans[s].data),
                              group.parity.spans[s].length};
    }
    d.iov[d.iov_count++] = {byte_count_, sizeof byte_count_};
    d.length = udp_parity_overhead + group.parity.length;
  }
  // The parity number is used up also when no parity datagram goes out, so that groups stay
  // aligned to 16 sequence numbers.
  ++counter;
}

std::vector<uint8_t> udp_group_batch::bytes(size_t i) const {
  std::vector<uint8_t> out;
  out.reserve(datagrams_[i].length);
  for (int v = 0; v < datagrams_[i].iov_count; ++v) {
    const auto* base = static_cast<const uint8_t*>(datagrams_[i].iov[v].iov_base);
    out.insert(out.end(), base, base + datagrams_[i].iov[v].iov_len);
  }
  return out;
}

size_t udp_group_batch::send(int fd, const sockaddr* destination,
                             socklen_t destination_length) const {
  // Indices of the datagrams still to send, in order.
  size_t queue[udp_group_span];
  int resends[udp_group_span] = {};
  size_t queued = count_;
  for (size_t i = 0; i < queued; ++i) queue[i] = i;

  mmsghdr messages[udp_group_span];
  size_t sent = 0;
  while (queued != 0) {
    for (size_t i = 0; i < queued; ++i) {
      const datagram& d = datagrams_[queue[i]];
      msghdr& header = messages[i].msg_hdr;
      header = {};
      header.msg_name = const_cast<sockaddr*>(destination);
      header.msg_namelen = destination ? destination_length : 0;
      header.msg_iov = const_cast<iovec*>(d.iov);
      header.msg_iovlen = static_cast<size_t>(d.iov_count);
      messages[i].msg_len = 0;
    }
    const int result = ::sendmmsg(fd, messages, static_cast<unsigned>(queued), MSG_NOSIGNAL);
    if (result < 0) {
      if (errno == EINTR) continue;
      break;  // the rest of the group is lost; parity may still repair one datagram
    }
    if (result == 0) break;

    size_t kept = 0;
    for (size_t i = 0; i < static_cast<size_t>(result); ++i) {
      const size_t index = queue[i];
      if (messages[i].msg_len >= datagrams_[index].length) {
        ++sent;
      } else if (++resends[index] <= max_partial_resends) {
        queue[kept++] = index;  // only part went out: the whole datagram goes again
      }
    }
    for (size_t i = static_cast<size_t>(result); i < queued; ++i) queue[kept++] = queue[i];
    queued = kept;
  }
  return sent;
}

}  // namespace ZAV_multicast
