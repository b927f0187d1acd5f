// The control message that turns one send into a run of datagrams of one size, cut by the kernel
// or the adapter (UDP segmentation): the datagrams on the wire are those of one send each.
#pragma once

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace ZAV_multicast {

struct udp_segment_control {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
};

// Gives message the control data in control, asking for datagrams of `segment` bytes (the last
// may be shorter).
inline void set_udp_segment(msghdr& message, udp_segment_control& control, uint16_t segment) {
  std::memset(control.bytes, 0, sizeof control.bytes);
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
}

}  // namespace ZAV_multicast
