#include "transport/tcp_acknowledged.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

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

}  // namespace

bool read_acknowledged(int fd, acknowledged_state& out) {
  kernel_tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // A kernel older than the count gives a shorter record.
  if (!filled(length, offsetof(kernel_tcp_info, bytes_acked), info.bytes_acked)) return false;
  out.bytes_acked = info.bytes_acked;
  out.in_flight = info.base.tcpi_unacked > 0;
  out.queued = out.in_flight || (filled(length, offsetof(kernel_tcp_info, notsent_bytes), info.notsent_bytes) &&
                                 info.notsent_bytes > 0);
  out.window_open = !filled(length, offsetof(kernel_tcp_info, snd_wnd), info.snd_wnd) || info.snd_wnd > 0;
  out.round_trip_ns = static_cast<int64_t>(info.base.tcpi_rtt) * 1000;
  return true;
}

int64_t since_last_acknowledgment_ns(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      !filled(length, offsetof(tcp_info, tcpi_last_ack_recv), info.tcpi_last_ack_recv))
    return -1;
  return static_cast<int64_t>(info.tcpi_last_ack_recv) * 1'000'000;
}

}  // namespace ZAV_tcp::tcp_details
