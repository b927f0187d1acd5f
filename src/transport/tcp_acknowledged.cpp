#include "transport/tcp_acknowledged.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "transport/tcp_packet.h"

namespace ZAV_tcp::tcp_details {

namespace {

// The C library's record stops before the acknowledged byte count; the kernel's goes on, and a
// recent one's ends with the peer's window. Laid out as the kernel lays it out; a kernel that
// knows fewer fields fills fewer and says so in the length.
struct kernel_tcp_info {
  tcp_info base;
  uint64_t pacing_rate;
  uint64_t max_pacing_rate;
  uint64_t bytes_acked;
  uint64_t bytes_received;
  uint32_t segs_out;
  uint32_t segs_in;
  uint32_t notsent_bytes;
  uint32_t min_rtt;
  uint32_t data_segs_in;
  uint32_t data_segs_out;
  uint64_t delivery_rate;
  uint64_t busy_time;
  uint64_t rwnd_limited;
  uint64_t sndbuf_limited;
  uint32_t delivered;
  uint32_t delivered_ce;
  uint64_t bytes_sent;
  uint64_t bytes_retrans;
  uint32_t dsack_dups;
  uint32_t reord_seen;
  uint32_t rcv_ooopack;
  uint32_t snd_wnd;
};
static_assert(offsetof(kernel_tcp_info, bytes_acked) == 120);
static_assert(offsetof(kernel_tcp_info, snd_wnd) == 228);

template <typename Field>
constexpr bool filled(socklen_t length, size_t offset, const Field&) {
  return length >= offset + sizeof(Field);
}

// The kernel sends nothing into a window narrower than a segment (on loopback a segment is
// 64 KB): such a window is as closed as a zero one. False when the kernel does not say.
bool window_closed(const kernel_tcp_info& info, socklen_t length) {
  return filled(length, offsetof(kernel_tcp_info, snd_wnd), info.snd_wnd) &&
         info.snd_wnd < std::max<uint32_t>(info.base.tcpi_snd_mss, 1);
}

}  // namespace

bool read_acknowledged(int fd, acknowledged_state& out) {
  kernel_tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // A kernel older than the count gives a shorter record.
  if (!filled(length, offsetof(kernel_tcp_info, bytes_acked), info.bytes_acked)) return false;
  out.bytes_acked = info.bytes_acked;
  out.in_flight = info.base.tcpi_unacked > 0;
  out.unsent = filled(length, offsetof(kernel_tcp_info, notsent_bytes), info.notsent_bytes) ? info.notsent_bytes : 0;
  out.queued = out.in_flight || out.unsent > 0;
  out.window_open = !window_closed(info, length);
  out.window = filled(length, offsetof(kernel_tcp_info, snd_wnd), info.snd_wnd) ? info.snd_wnd : 0;
  out.round_trip_ns = static_cast<int64_t>(info.base.tcpi_rtt) * 1000;
  out.retransmit_timeout_ns = static_cast<int64_t>(info.base.tcpi_rto) * 1000;
  out.backoff = info.base.tcpi_backoff;
  out.since_last_ack_ns = static_cast<int64_t>(info.base.tcpi_last_ack_recv) * 1'000'000;
  out.since_last_send_ns = static_cast<int64_t>(info.base.tcpi_last_data_sent) * 1'000'000;
  return true;
}

int64_t send_room(int fd, int64_t parked_limit, uint32_t* parked_unsent) {
  if (parked_unsent) *parked_unsent = 0;
  uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof memory;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
      length < (SK_MEMINFO_WMEM_QUEUED + 1) * sizeof memory[0])
    return std::numeric_limits<int64_t>::max();
  const int64_t size = memory[SK_MEMINFO_SNDBUF];
  const int64_t held = memory[SK_MEMINFO_WMEM_QUEUED];
  if (held >= parked_limit) {
    // Only bytes that wait unsent make a closed window worth waiting on: the kernel sends them
    // the moment it opens, which is what wake_when_sent() watches for.
    kernel_tcp_info info{};
    socklen_t info_length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length) == 0 && window_closed(info, info_length) &&
        filled(info_length, offsetof(kernel_tcp_info, notsent_bytes), info.notsent_bytes) && info.notsent_bytes > 0) {
      if (parked_unsent) *parked_unsent = info.notsent_bytes;
      return 0;
    }
  }
  const int64_t spare = size - held;
  // The kernel goes on taking a write while its buffer is not full at each segment it opens, and
  // counts a segment's bookkeeping with its bytes: an eighth and a few kilobytes cover that where
  // segments are large (loopback, and interfaces that offload segmentation; there a write of
  // 240 KiB needs what it carries and no more). Where they are small a write may stop short, and
  // its rest is waited for as before.
  int64_t room = (spare - 8192) * 8 / 9;
  // Writable as poll says so: a third of the buffer spare.
  if (3 * spare >= size) room = std::max<int64_t>(room, tcp_max_packet);
  return std::max<int64_t>(room, 0);
}

void wake_when_sent(int fd, uint32_t unsent) {
  // The kernel polls a socket writable while twice its unsent bytes stay below the mark, and takes
  // writes while they stay below it.
  const int mark = static_cast<int>(std::min<uint64_t>(uint64_t{unsent} * 2, std::numeric_limits<int>::max()));
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark);
}

}  // namespace ZAV_tcp::tcp_details
