/*
 * Implements the shared helpers of the multi-TCP transport and the device instance's interruptible
 * I/O. The instance owns one eventfd that interrupt() makes readable once. write_gathered and
 * poll_interruptible poll it, and wait_until checks the matching flag, so a single interrupt()
 * ends every blocking wait at once. The destructor interrupts before stop(), so that handlers
 * stuck writing to a peer that stopped reading return and the device's threads can finish.
 */
#include "transport/tcp_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <system_error>

#include "core/clock.h"

namespace ZAV_tcp::tcp_details {

void set_int_option(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

void close_socket(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool is_loopback(const asio::ip::address& address) {
  return network::is_local_address(address, std::vector<asio::ip::address>{});
}

std::vector<network::network_adapter_t> usable_adapters(const std::vector<network::network_adapter_t>& machine,
                                                        const std::vector<network::subnet_t>& filter) {
  // An empty filter places no restriction: every adapter of the machine is a candidate before the
  // preference is applied.
  auto adapters = filter.empty() ? machine : network::filter_adapters_by_subnets(machine, filter);
  return network::select_preferred_adapters(adapters);
}

void collapse_indistinct_adapters(std::vector<network::network_adapter_t>& adapters) {
  if (!adapters.empty() && !network::adapters_share_hardware_address(adapters)) return;
  network::network_adapter_t wildcard;
  wildcard.address = asio::ip::address_v4::any();
  wildcard.netmask = asio::ip::address_v4::any();
  wildcard.first_link_rate = network::default_link_rate;
  wildcard.second_link_rate = network::default_link_rate;
  wildcard.kind = network::default_adapter_kind;
  adapters = {wildcard};
}

peer_filter::peer_filter(const asio::ip::address& known_peer) : known_peer_(known_peer) {
  for (const auto& adapter : network::enumerate_adapters(true)) {
    // Only IPv4 adapters yield subnets, so allows() matches only IPv4 or mapped peers against
    // them; an IPv6 peer passes only as the known peer or as loopback.
    if (adapter.address.is_v4() && adapter.netmask.is_v4()) subnets_.push_back({adapter.address, adapter.netmask});
  }
}

asio::ip::address plain_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool peer_filter::allows(const asio::ip::address& address) const {
  const asio::ip::address plain = plain_address(address);
  // Mapped addresses are unwrapped first, so ::ffff:a.b.c.d matches a known peer stored as IPv4.
  // An unspecified known peer matches no one.
  if (!known_peer_.is_unspecified() && plain == known_peer_) return true;
  if (is_loopback(plain)) return true;
  if (!plain.is_v4()) return false;
  return std::any_of(subnets_.begin(), subnets_.end(),
                     [&](const network::subnet_t& subnet) { return network::subnet_contains(subnet, plain); });
}

instance::instance(unsigned thread_count, int priority)
    : ZAV_multicast::details::device::instance(thread_count, priority) {
  // Non-blocking, so that the single write in interrupt() cannot stall; close-on-exec keeps the
  // descriptor out of child processes.
  interrupt_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (interrupt_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

instance::~instance() {
  interrupt();
  stop();
  ::close(interrupt_fd_);
}

void instance::interrupt() {
  // Only the first call writes. Nothing here reads the counter back, so the descriptor stays
  // readable for every later poll.
  if (interrupted_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(interrupt_fd_, &one, sizeof one);
}

bool instance::write_packet(asio::ip::tcp::socket& socket, const iovec* entries, uint32_t count,
                            const hold_test* hold) {
  iovec rest[tcp_max_entries];
  // Entries beyond tcp_max_entries are dropped. The local copy lets write_gathered consume the
  // list without changing the caller's entries.
  count = std::min(count, tcp_max_entries);
  std::copy(entries, entries + count, rest);
  size_t written = 0;
  return write_gathered(socket, rest, count, written, hold);
}

bool instance::write_gathered(asio::ip::tcp::socket& socket, iovec* at, size_t count, size_t& written_total,
                              const hold_test* hold) {
  written_total = 0;
  if (!socket.is_open()) return false;
  const int fd = socket.native_handle();
  int64_t progress_ns = Utilities::Thread::now_ns();  // when the socket last took bytes
  while (count > 0) {
    msghdr message{};
    message.msg_iov = at;
    // sendmsg takes at most IOV_MAX entries per call; the rest go out in later rounds as `at`
    // advances.
    message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    // Non-blocking whatever the descriptor's mode, so that a full buffer is waited for below,
    // where an interruption can end the wait.
    const ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const int64_t now = Utilities::Thread::now_ns();
      // Time left before the socket counts as unwritable, measured from its last progress: with
      // the 1 s limit and the last progress 300 ms ago, poll waits 700 ms.
      int64_t left_ns = progress_ns + unwritable_limit_ns - now;
      if (hold) {
        if ((*hold)(progress_ns)) return false;
        // With a hold test the limit no longer ends the write; the test is asked again after each
        // wait of recheck_ns (50 ms).
        left_ns = recheck_ns;
      } else if (left_ns <= 0) {
        return false;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {interrupt_fd_, POLLIN, 0}};
      // Rounded up to whole milliseconds, so a small positive remainder never becomes a zero
      // time-out and a busy loop: 1 ns gives 1 ms.
      const int timeout_ms = static_cast<int>((left_ns + 999'999) / 1'000'000);
      if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return false;
      // Checked before the socket's state: once interrupted, the eventfd stays readable, so every
      // later wait ends here too.
      if (fds[1].revents & POLLIN) return false;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      continue;
    }
    progress_ns = Utilities::Thread::now_ns();
    written_total += static_cast<size_t>(written);
    size_t done = static_cast<size_t>(written);
    // Skips the entries sent whole and trims the first partly sent one. For example, with entries
    // of 6 and 100 bytes and 50 written, the 6-byte entry is skipped and 56 bytes of the second
    // remain, from 44 bytes in.
    while (count > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<uint8_t*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return true;
}

bool instance::poll_interruptible(std::vector<pollfd>& fds, int64_t timeout_ns) {
  // The eventfd is appended only for this poll and removed after it, so the caller's vector comes
  // back with just its own entries and their revents.
  fds.push_back({interrupt_fd_, POLLIN, 0});
  const int timeout_ms = static_cast<int>((std::max<int64_t>(timeout_ns, 0) + 999'999) / 1'000'000);
  const int polled = ::poll(fds.data(), fds.size(), timeout_ms);
  const bool woken = polled > 0 && (fds.back().revents & POLLIN);
  fds.pop_back();
  if (polled < 0) {
    for (auto& entry : fds) entry.revents = 0;
    // A signal is not an error: the caller goes on unless the interruption arrived meanwhile.
    return errno == EINTR && !interrupted();
  }
  return !woken && !interrupted();
}

bool instance::wait_until(int64_t deadline_ns) {
  // In slices, so that an interruption ends the wait soon; the slices end exactly at the
  // deadline, as a sleep that rounds to whole milliseconds could return before it.
  constexpr int64_t slice_ns = 10'000'000;
  for (;;) {
    if (interrupted()) return false;
    const int64_t now = Utilities::Thread::now_ns();
    if (now >= deadline_ns) return true;
    // For example, 25 ms before the deadline it sleeps 10, 10, then 5 ms, checking the flag
    // between slices.
    Utilities::Thread::sleep_until_ns(std::min(deadline_ns, now + slice_ns));
  }
}

}  // namespace ZAV_tcp::tcp_details
