/*
 * Joins namespaces a and b through a middle namespace using two veth pairs. One thread in the
 * middle reads every frame from raw packet sockets and queues it for its due time. It then sends
 * the frame out of the opposite link. Along the way it can drop IPv4 frames at random or drop one
 * TCP flow, and it can hold one port's segments longer. It can also inject altered UDP copies. The
 * setters write atomics that the loop reads for each frame, so they take effect while the bridge
 * runs.
 */
#include "support/lossy_bridge.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>
#include <vector>

namespace zav::test {

namespace {

// Turns the link's offloads off, in the calling thread's namespace: checksum offload (a frame
// read from a packet socket would carry a partial checksum), segmentation and receive coalescing.
void offloads_off(const std::string& link) {
  // Any datagram socket serves as the handle for the ethtool ioctls.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for the offloads");
  for (const uint32_t command : {ETHTOOL_STXCSUM, ETHTOOL_SSG, ETHTOOL_STSO, ETHTOOL_SGSO,
                                 ETHTOOL_SGRO, ETHTOOL_SRXCSUM}) {
    ethtool_value value{command, 0};
    ifreq request{};
    // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, link.c_str(), IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&value);
    ::ioctl(fd, SIOCETHTOOL, &request);  // a link without the feature refuses; that is fine
  }
  ::close(fd);
}

// Opens a raw socket for every protocol, bound to one link, and throws when the link name is
// unknown (if_nametoindex gives 0) or bind fails.
int packet_socket(const std::string& link) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) throw std::runtime_error("no packet socket");
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
  if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind the packet socket to " + link);
  }
  // The FORCE options can exceed the system's buffer limits when privileged; a refusal is ignored.
  const int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  return fd;
}

}  // namespace

lossy_bridge::lossy_bridge(int net, double loss, std::chrono::microseconds delay, uint64_t seed)
    : net_(net), loss_(loss), delay_(delay), seed_(seed) {
  // The pid and net keep link names apart across processes and bridges while staying inside
  // IFNAMSIZ; pid 12345 with net 7 gives "lba2345_7".
  const std::string tag = std::to_string(::getpid() % 10000) + "_" + std::to_string(net);
  const std::string to_a = "lba" + tag, to_b = "lbb" + tag;
  const std::string a_end = "lxa" + tag, b_end = "lxb" + tag;
  a_link_ = a_end;
  b_link_ = b_end;
  // Each pair is made in the middle, and its peer end is moved into a or b.
  middle_.run("ip link add " + to_a + " type veth peer name " + a_end + " netns " + a.name());
  middle_.run("ip link add " + to_b + " type veth peer name " + b_end + " netns " + b.name());
  for (const auto& link : {to_a, to_b}) middle_.run("ip link set " + link + " mtu 1500 up");
  a.run("ip link set " + a_end + " mtu 1500 up");
  a.run("ip addr add " + address(1) + "/24 dev " + a_end);
  b.run("ip link set " + b_end + " mtu 1500 up");
  b.run("ip addr add " + address(2) + "/24 dev " + b_end);
  // The offload ioctl acts in the calling thread's namespace, so each end is handled from inside
  // its own namespace.
  a.within([&] { offloads_off(a_end); });
  b.within([&] { offloads_off(b_end); });
  int fds[2] = {-1, -1};
  // The sockets are opened inside the middle namespace so that they bind to its links.
  middle_.within([&] {
    offloads_off(to_a);
    offloads_off(to_b);
    fds[0] = packet_socket(to_a);
    fds[1] = packet_socket(to_b);
  });
  // The thread starts last, once every member it reads is set.
  thread_ = std::thread([this, fds] { run(fds[0], fds[1]); });
}

lossy_bridge::~lossy_bridge() {
  // The loop checks the flag at least every 20 ms, which bounds how long join waits.
  stop_ = true;
  thread_.join();
}

std::string lossy_bridge::address(int end) const {
  return "10." + std::to_string(net_) + ".0." + std::to_string(end);
}

void lossy_bridge::run(int fd_a, int fd_b) {
  using clock = std::chrono::steady_clock;
  struct held {
    clock::time_point due;
    int out;
    std::vector<uint8_t> frame;
  };
  // In arrival order, which is due order: one delay for all, and one for the slow port's.
  std::deque<held> queue, slow_queue;
  std::mt19937_64 random(seed_);
  std::uniform_real_distribution<double> chance(0, 1);
  std::array<uint8_t, 65536> buffer{};
  clock::time_point next_copy{};
  while (!stop_) {
    // Poll waits for 20 ms or until the earliest queued frame is due, whichever is sooner, but
    // never less than 0. A front due in 7 ms gives a wait of 7 ms.
    int wait_ms = 20;
    for (const auto* q : {&queue, &slow_queue}) {
      if (q->empty()) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(q->front().due - clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), wait_ms)));
    }
    pollfd fds[2] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
    ::poll(fds, 2, wait_ms);
    for (int i = 0; i < 2; ++i) {
      // Drains every readable frame without blocking until recvfrom returns nothing.
      while (fds[i].revents & POLLIN) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) break;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;  // what this bridge sent itself
        // EtherType bytes 0x0800 mark IPv4; only IPv4 frames are subject to loss, so ARP and other
        // frames always pass.
        const bool ip = n >= 14 && buffer[12] == 0x08 && buffer[13] == 0x00;
        if (ip && chance(random) < loss_) {
          ++dropped_;
          continue;
        }
        const auto now = clock::now();
        // The Ethernet header is 14 bytes, plus the IPv4 header length in 4-byte words. Length 5
        // gives 34, so the ports sit at bytes 34 to 37.
        const size_t header = ip ? 14 + size_t(buffer[14] & 0x0f) * 4 : 0;
        // Byte 23 is the IPv4 protocol field, and 6 is TCP. The key puts the smaller port first,
        // as drop_flow does, so ports 5000 and 80 match 80 << 16 | 5000 in either direction.
        if (const uint32_t flow = dropped_flow_; flow != 0 && ip && buffer[23] == 6 && size_t(n) >= header + 4) {
          const uint16_t from = uint16_t(buffer[header] << 8 | buffer[header + 1]);
          const uint16_t to = uint16_t(buffer[header + 2] << 8 | buffer[header + 3]);
          if ((uint32_t(std::min(from, to)) << 16 | std::max(from, to)) == flow) {
            ++dropped_;
            continue;
          }
        }
        // Slow frames get their own queue, so their longer delay cannot break the due order of the
        // main queue.
        if (const uint16_t slow = slow_port_; slow != 0 && ip && buffer[23] == 6 && size_t(n) >= header + 4 &&
            (uint16_t(buffer[header] << 8 | buffer[header + 1]) == slow ||
             uint16_t(buffer[header + 2] << 8 | buffer[header + 3]) == slow)) {
          slow_queue.push_back({now + delay_ + std::chrono::microseconds(slow_extra_us_.load()), i == 0 ? fd_b : fd_a,
                                std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
          continue;
        }
        const int per_second = copies_per_second_;
        // Copies come only from a's side and only from UDP (17) datagrams with payload. There is
        // at most one copy per 1'000'000 / per_second µs, so 4 a second gives one every 250000 µs.
        if (i == 0 && per_second > 0 && now >= next_copy && ip && buffer[23] == 17 &&
            size_t(n) > header + 8) {
          next_copy = now + std::chrono::microseconds(1'000'000 / per_second);
          std::vector<uint8_t> copy(buffer.begin(), buffer.begin() + n);
          // The uint16_t wraps the source port, so port 65535 becomes port 0.
          const uint16_t port = uint16_t((copy[header] << 8 | copy[header + 1]) + 1);
          copy[header] = uint8_t(port >> 8);
          copy[header + 1] = uint8_t(port);
          copy[header + 6] = copy[header + 7] = 0;  // no checksum: IPv4 allows it
          // Odd counts, meaning the second, fourth and later copies, have their payload after byte
          // 24 XORed.
          if (copied_ % 2 == 1)
            for (size_t at = header + 8 + 24; at < copy.size(); ++at) copy[at] ^= 0x5A;
          ++copied_;
          // The copy is queued before its original, so it arrives first.
          queue.push_back({now + delay_, fd_b, std::move(copy)});
        }
        queue.push_back({now + delay_, i == 0 ? fd_b : fd_a,
                         std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
      }
    }
    const auto now = clock::now();
    // Each queue is in due order, so sending stops at the first frame not yet due.
    for (auto* q : {&queue, &slow_queue}) {
      while (!q->empty() && q->front().due <= now) {
        ::send(q->front().out, q->front().frame.data(), q->front().frame.size(), 0);
        ++forwarded_;
        q->pop_front();
      }
    }
  }
  ::close(fd_a);
  ::close(fd_b);
}

}  // namespace zav::test
