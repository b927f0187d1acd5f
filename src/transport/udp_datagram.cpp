#include "transport/udp_datagram.h"

#include <new>

namespace ZAV_multicast::udp_datagram_pool {

udp_datagram* acquire() { return new udp_datagram; }

void release(udp_datagram* datagram) { delete datagram; }

void join() {}

void leave() {}

}  // namespace ZAV_multicast::udp_datagram_pool
