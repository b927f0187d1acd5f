#include "transport/tcp_acknowledged.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace ZAV_tcp::tcp_details {

namespace {

// The C library's record stops before the acknowledged byte count; the kernel's goes on with the
// pacing rate, the maximum pacing rate and then the count, each 64 bits.
struct tcp_info_with_acked {
  tcp_info base;
  uint64_t pacing_rate;
  uint64_t max_pacing_rate;
  uint64_t bytes_acked;
};

}  // namespace

bool read_acknowledged(int fd, acknowledged_state& out) {
  tcp_info_with_acked info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // A kernel older than the count gives a shorter record.
  if (length < offsetof(tcp_info_with_acked, bytes_acked) + sizeof info.bytes_acked) return false;
  int queued = 0;  // written and not yet acknowledged, sent or not
  if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return false;
  out.bytes_acked = info.bytes_acked;
  out.waiting = queued > 0;
  return true;
}

}  // namespace ZAV_tcp::tcp_details
