#include "transport/udp_group_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace ZAV_multicast {
namespace {

// A datagram socket sends a datagram whole or not at all; should a kernel ever report less, the
// datagram goes again whole, but not forever.
constexpr int max_partial_resends = 3;

// Errors with which a socket refuses a segmented send that it would take datagram by datagram.
bool is_segmentation_refusal(int error) {
  return error == EINVAL || error == EIO || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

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
    zav::reference::store_le(byte_count_, static_cast<uint32_t>(group.byte_count));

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

size_t udp_group_batch::send(int fd, const sockaddr* destination, socklen_t destination_length,
                             bool* segmentation) const {
  run runs[udp_group_span];
  size_t run_count = 0;
  const bool segmented = segmentation && *segmentation;
  for (size_t i = 0; i < count_;) {
    size_t j = i + 1;
    if (segmented) {
      const size_t length = datagrams_[i].length;
      while (j < count_ && datagrams_[j].length == length) ++j;
      if (j < count_ && datagrams_[j].length < length) ++j;  // a shorter one may end the run
    }
    runs[run_count++] = {i, j - i};
    i = j;
  }
  size_t refused = run_count;
  size_t sent = send_runs(fd, destination, destination_length, runs, run_count, refused);
  if (refused == run_count) return sent;

  // Segmentation refused: the rest goes datagram by datagram, from now on.
  *segmentation = false;
  run_count = 0;
  for (size_t i = runs[refused].first; i < count_; ++i) runs[run_count++] = {i, 1};
  return sent + send_runs(fd, destination, destination_length, runs, run_count, refused);
}

size_t udp_group_batch::send_runs(int fd, const sockaddr* destination, socklen_t destination_length,
                                  const run* runs, size_t run_count, size_t& refused) const {
  // Every datagram's scatter list, one after another, so that a run's lists are one array.
  iovec iov[udp_group_span * max_iov];
  size_t iov_at[udp_group_span + 1];
  size_t at = 0;
  for (size_t i = 0; i < count_; ++i) {
    iov_at[i] = at;
    for (int v = 0; v < datagrams_[i].iov_count; ++v) iov[at++] = datagrams_[i].iov[v];
  }
  iov_at[count_] = at;

  union control_space {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  control_space control[udp_group_span];

  // Indices of the runs still to send, in order.
  size_t queue[udp_group_span];
  int resends[udp_group_span] = {};
  size_t queued = run_count;
  for (size_t i = 0; i < queued; ++i) queue[i] = i;

  mmsghdr messages[udp_group_span];
  size_t sent = 0;
  while (queued != 0) {
    for (size_t i = 0; i < queued; ++i) {
      const run& r = runs[queue[i]];
      msghdr& header = messages[i].msg_hdr;
      header = {};
      header.msg_name = const_cast<sockaddr*>(destination);
      header.msg_namelen = destination ? destination_length : 0;
      header.msg_iov = iov + iov_at[r.first];
      header.msg_iovlen = iov_at[r.first + r.count] - iov_at[r.first];
      if (r.count > 1) {
        header.msg_control = control[i].bytes;
        header.msg_controllen = sizeof control[i].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = static_cast<uint16_t>(datagrams_[r.first].length);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      messages[i].msg_len = 0;
    }
    const int result = ::sendmmsg(fd, messages, static_cast<unsigned>(queued), MSG_NOSIGNAL);
    if (result < 0) {
      if (errno == EINTR) continue;
      if (runs[queue[0]].count > 1 && is_segmentation_refusal(errno)) refused = queue[0];
      break;  // the rest of the group is lost; parity may still repair one datagram
    }
    if (result == 0) break;

    size_t kept = 0;
    for (size_t i = 0; i < static_cast<size_t>(result); ++i) {
      const run& r = runs[queue[i]];
      size_t length = 0;
      for (size_t d = r.first; d < r.first + r.count; ++d) length += datagrams_[d].length;
      if (messages[i].msg_len >= length) {
        sent += r.count;
      } else if (++resends[queue[i]] <= max_partial_resends) {
        queue[kept++] = queue[i];  // only part went out: the whole run goes again
      }
    }
    for (size_t i = static_cast<size_t>(result); i < queued; ++i) queue[kept++] = queue[i];
    queued = kept;
  }
  return sent;
}

}  // namespace ZAV_multicast
