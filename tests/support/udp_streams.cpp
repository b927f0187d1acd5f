/*
 * Turns a message into wire datagrams with the transport's packetizer and group batch, gives two
 * message sinks that record what a receiver hands over through begin, write and end, and wraps a
 * bound IPv4 UDP socket. recording_destination can refuse a message or take short writes.
 * waiting_destination can hold a receiving thread inside begin while a test waits for that, and
 * shares its finished messages under a mutex.
 */
#include "support/udp_streams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "transport/udp_group_batch.h"
#include "transport/udp_packetize.h"
#include "transport/udp_segment_control.h"

namespace zav::test {

std::vector<bytes> udp_datagrams_of(const bytes& message, uint16_t& counter, uint32_t stream_id,
                                    bool parity) {
  ZAV_multicast::packetize packetizer;
  const auto& results = packetizer([&](size_t i, size_t j) -> ZAV_multicast::udp_span {
    // Only the (0, 0) request gets the message; every other request gets an empty span.
    if (i == 0 && j == 0) return {message.data(), message.size()};
    return {};
  });
  std::vector<bytes> out;
  if (results.empty()) return out;
  ZAV_multicast::udp_group_batch batch;
  for (const ZAV_multicast::udp_group* group = results[0]->first_group; group; group = group->next) {
    // The two flags tell build whether the group is the first and the last of the list, so a
    // message of one group has both set.
    batch.build(*group, counter, group == results[0]->first_group, group->next == nullptr,
                stream_id, parity);
    for (size_t d = 0; d < batch.size(); ++d) out.push_back(batch.bytes(d));
  }
  return out;
}

ZAV_multicast::udp_datagram* make_udp_datagram(const bytes& data) {
  if (data.size() < ZAV_multicast::udp_header_size || data.size() > ZAV_multicast::udp_max_datagram)
    throw std::invalid_argument("datagram size");
  auto* datagram = ZAV_multicast::udp_datagram_pool::acquire();
  datagram->kind = ZAV_multicast::udp_datagram::kind_type::datagram;
  std::memcpy(datagram->bytes, data.data(), data.size());
  // A datagram of exactly udp_header_size bytes gets payload_length 0.
  datagram->payload_length = static_cast<uint32_t>(data.size() - ZAV_multicast::udp_header_size);
  return datagram;
}

bool recording_destination::begin(size_t total) {
  ++begun;
  announced = total;
  current_.clear();
  return !refuse;
}

size_t recording_destination::write(const uint8_t* data, size_t length) {
  // Forces short writes: with take_at_most 30, a write of 100 bytes keeps the first 30 and returns
  // 30.
  const size_t n = std::min(length, take_at_most);
  current_.insert(current_.end(), data, data + n);
  return n;
}

void recording_destination::end() {
  // Throws before recording, so a message shorter than announced never reaches messages.
  if (current_.size() != announced) throw std::logic_error("message shorter than announced");
  messages.push_back(std::move(current_));
  current_.clear();
}

bool waiting_destination::begin(size_t total) {
  std::unique_lock lock(mutex_);
  // blocked_ turns true only when this call is about to wait on a hold, which is what wait_held
  // waits for; the notify wakes it.
  blocked_ = hold_;
  changed_.notify_all();
  // Keeps the receiving thread inside begin until release() clears hold_.
  changed_.wait(lock, [this] { return !hold_; });
  blocked_ = false;
  current_.clear();
  current_.reserve(total);
  return true;
}

size_t waiting_destination::write(const uint8_t* data, size_t length) {
  // Appends without the lock; other threads see the message only after end moves it into messages_
  // under the lock.
  current_.insert(current_.end(), data, data + length);
  return length;
}

void waiting_destination::end() {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(current_));
  current_.clear();
  changed_.notify_all();
}

bool waiting_destination::wait_for(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked first, so a count already reached, or zero, returns true at once;
  // false means the time ran out short of count.
  return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

std::vector<bytes> waiting_destination::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

void waiting_destination::hold() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void waiting_destination::release() {
  std::lock_guard lock(mutex_);
  hold_ = false;
  changed_.notify_all();
}

bool waiting_destination::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return blocked_; });
}

namespace {

sockaddr_in ipv4(const std::string& address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // inet_pton returns 1 only for valid dotted IPv4 text; anything else, a host name included,
  // throws with the text.
  if (::inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1) throw std::invalid_argument(address);
  return out;
}

}  // namespace

plain_udp_socket::plain_udp_socket(const std::string& address, uint16_t port)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Room for the bursts of a large message; nothing fails when the system says no.
  const int room = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  const sockaddr_in local = ipv4(address, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "bind " + address);
  }
}

plain_udp_socket::~plain_udp_socket() { ::close(fd_); }

// Reads back the port actually bound, which is the system's choice when port 0 was given.
uint16_t plain_udp_socket::port() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

void plain_udp_socket::send_to(const bytes& data, const std::string& address, uint16_t port) const {
  const sockaddr_in target = ipv4(address, port);
  if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) < 0) {
    throw std::system_error(errno, std::generic_category(), "sendto " + address);
  }
}

bool plain_udp_socket::send_segmented(const bytes& data, uint16_t segment,
                                      const std::string& address, uint16_t port) const {
  sockaddr_in target = ipv4(address, port);
  // sendmsg only reads the buffer; the const_cast just fits iovec's non-const pointer.
  iovec vector{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr message{};
  message.msg_name = &target;
  message.msg_namelen = sizeof target;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  ZAV_multicast::udp_segment_control control;
  ZAV_multicast::set_udp_segment(message, control, segment);
  // True only when the whole buffer went out in one call; an error or a short count gives false
  // rather than the exception send_to throws.
  return ::sendmsg(fd_, &message, 0) == static_cast<ssize_t>(data.size());
}

std::optional<plain_udp_socket::datagram> plain_udp_socket::receive(int timeout_ms) const {
  pollfd readable{fd_, POLLIN, 0};
  // A timeout of 0 returns at once and a negative one waits indefinitely; a timeout and a poll
  // error both give nullopt.
  if (::poll(&readable, 1, timeout_ms) <= 0) return std::nullopt;
  datagram out;
  // 65536 bytes hold any UDP datagram, whose length field is 16 bits; the vector is then cut to
  // the received size.
  out.data.resize(65536);
  sockaddr_in source{};
  socklen_t length = sizeof source;
  const ssize_t n = ::recvfrom(fd_, out.data.data(), out.data.size(), 0,
                               reinterpret_cast<sockaddr*>(&source), &length);
  if (n < 0) return std::nullopt;
  out.data.resize(static_cast<size_t>(n));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
  out.address = text;
  out.port = ntohs(source.sin_port);
  return out;
}

}  // namespace zav::test
