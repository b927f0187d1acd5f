// Sends arbitrary datagrams over loopback to a real UDP receiver: its socket filter (length and
// stream id), its ring, the decoding thread's probe answers and flags check, and the reassembly
// window behind them, with every message checked by the destination.
//
// Records: one control byte (bit 0: which of two senders, on 127.0.0.1 and 127.0.0.2; bit 1: keep
// the stream id of the bytes instead of the receiver's), a 16-bit length (taken modulo 1501, so
// that short and truncated datagrams come too), then that many datagram bytes.
//
// One receiver serves the whole run. To keep each input's effect its own, every input ends with
// a fence: a small message far ahead of anything the input can send, whose delivery shows that
// everything before it has been taken, and which leaves the window empty with a known base. The
// input's sequence numbers are read relative to that base, from 128 behind it to 16384 ahead,
// where they cannot move the base further than the fence can reach.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "counting_destination.h"
#include "transport/udp_receive.h"

namespace {

namespace udp = ZAV_multicast;

constexpr uint32_t stream_id = 0x5a5a0001;
constexpr size_t fence_chunk = 8;
constexpr size_t fence_bytes = udp::udp_data_per_group * fence_chunk;  // 120
constexpr uint16_t behind = 128;
constexpr uint16_t ahead = 16384;
constexpr uint16_t fence_distance = 32768;

// Checks every message as counting_destination does, and recognises the fence by its content.
class fence_destination : public zav::fuzz::counting_destination {
 public:
  bool begin(size_t total) override {
    collecting_ = total == fence_bytes;
    received_.clear();
    return counting_destination::begin(total);
  }
  size_t write(const uint8_t* bytes, size_t length) override {
    const size_t taken = counting_destination::write(bytes, length);
    if (collecting_) received_.insert(received_.end(), bytes, bytes + taken);
    return taken;
  }
  void end() override {
    counting_destination::end();
    if (!collecting_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (received_ == expected_) {
      arrived_ = true;
      changed_.notify_all();
    }
  }

  void expect(const std::vector<uint8_t>& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = content;
    arrived_ = false;
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return arrived_; });
  }

 private:
  // Decoding thread only.
  bool collecting_ = false;
  std::vector<uint8_t> received_;
  // Shared with the fuzzing thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> expected_;
  bool arrived_ = false;
};

int sender_socket(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &local.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("udp_receive fuzz: sender socket");
    __builtin_trap();
  }
  return fd;
}

struct harness {
  fence_destination destination;
  udp::receive receiver{udp::receive::config_unicast_type{asio::ip::address_v4::any(), 0,
                                                          stream_id, {}},
                        destination};
  std::array<int, 2> senders{sender_socket("127.0.0.1"), sender_socket("127.0.0.2")};
  sockaddr_in target{};
  uint16_t base = 0;  // the window's base since the last fence
  std::mt19937_64 nonces{std::random_device{}()};

  harness() {
    if (receiver.failed()) {
      std::fprintf(stderr, "udp_receive fuzz: the receiver did not start\n");
      __builtin_trap();
    }
    target.sin_family = AF_INET;
    target.sin_port = htons(receiver.port());
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }

  void send(int fd, const uint8_t* bytes, size_t length) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (::sendto(fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&target),
                   sizeof target) >= 0 ||
          errno != EAGAIN) {
        return;
      }
      usleep(100);
    }
  }

  // Probe echoes come back to the senders: nobody reads them.
  void drain() {
    uint8_t sink[udp::udp_max_datagram];
    for (int fd : senders)
      while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
  }

  // A one-group message far ahead of the base, sent twice: the first datagram to arrive is taken
  // for a stray, the second confirms the jump, the window restarts at the fence's group, and the
  // copies complete it. Its delivery moves the base just past it.
  void fence() {
    const uint16_t group = static_cast<uint16_t>(base + fence_distance) & ~0xF;
    std::vector<uint8_t> content(fence_bytes);
    const uint64_t nonce = nonces();
    for (size_t i = 0; i < fence_bytes; ++i) content[i] = static_cast<uint8_t>(nonce >> (8 * (i % 8)));
    destination.expect(content);
    for (int copy = 0; copy < 2; ++copy) {
      for (uint16_t k = 0; k < udp::udp_data_per_group; ++k) {
        uint8_t datagram[udp::udp_header_size + fence_chunk];
        udp::udp_packet_header header;
        header.sequence = static_cast<uint16_t>(group + k);
        header.flags = (k == 0 ? udp::udp_flag_first : 0) |
                       (k == udp::udp_data_per_group - 1 ? udp::udp_flag_last : 0);
        header.stream_id = stream_id;
        header.write(datagram);
        std::memcpy(datagram + udp::udp_header_size, content.data() + k * fence_chunk, fence_chunk);
        send(senders[0], datagram, sizeof datagram);
      }
    }
    if (!destination.wait(std::chrono::seconds(10))) {
      std::fprintf(stderr, "udp_receive fuzz: the fence message never arrived\n");
      __builtin_trap();
    }
    base = static_cast<uint16_t>(group + udp::udp_group_span);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the receiver's threads may still run while the process exits.
  static harness* h = new harness;
  std::vector<uint8_t> datagram;
  while (size >= 3) {
    const uint8_t control = data[0];
    size_t length = static_cast<size_t>(data[1] | data[2] << 8) % 1501;
    data += 3;
    size -= 3;
    length = std::min(length, size);
    datagram.assign(data, data + length);
    data += length;
    size -= length;
    if (length >= 2) {
      const uint16_t offset = static_cast<uint16_t>((datagram[0] | datagram[1] << 8) % (behind + ahead));
      const uint16_t sequence = static_cast<uint16_t>(h->base - behind + offset);
      datagram[0] = static_cast<uint8_t>(sequence);
      datagram[1] = static_cast<uint8_t>(sequence >> 8);
    }
    if (!(control & 2) && length >= udp::udp_header_size) zav::reference::store_le(datagram.data() + 3, stream_id);
    h->send(h->senders[control & 1], datagram.data(), datagram.size());
  }
  h->fence();
  h->drain();
  return 0;
}
