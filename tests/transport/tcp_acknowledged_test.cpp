// What the multi-TCP sender reads from the kernel about a connection's peer, on a loopback pair
// whose reading end the test reads or leaves alone: the window that tells a peer that reads from
// one that does not, and the wake-up of a connection parked behind a closed window.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "transport/tcp_acknowledged.h"

namespace {

using namespace std::chrono_literals;
using ZAV_tcp::tcp_details::acknowledged_state;
using ZAV_tcp::tcp_details::read_acknowledged;
using ZAV_tcp::tcp_details::send_room;
using ZAV_tcp::tcp_details::wake_when_sent;
using zav::test::eventually;

// A connected loopback pair: `writer` sends, `reader` has a small receive buffer (as a relay's
// may) and is read only when the test says so.
struct loopback_pair {
  int writer = -1, reader = -1;

  explicit loopback_pair(int send_buffer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int receive_buffer = 64 * 1024, on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    EXPECT_EQ(0, ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address));
    reader = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~loopback_pair() {
    ::close(writer);
    ::close(reader);
  }

  acknowledged_state state() const {
    acknowledged_state s;
    EXPECT_TRUE(read_acknowledged(writer, s));
    return s;
  }
  // Writes the bytes and waits until the reader's kernel has acknowledged them.
  acknowledged_state write_acknowledged(size_t bytes) {
    const uint64_t before = state().bytes_acked;
    const std::vector<char> data(bytes, 'x');
    EXPECT_EQ(static_cast<ssize_t>(bytes), ::send(writer, data.data(), bytes, MSG_NOSIGNAL | MSG_DONTWAIT));
    EXPECT_TRUE(eventually([&] { return state().bytes_acked == before + bytes; }));
    return state();
  }
  void read_all() {
    std::vector<char> buffer(1 << 20);
    while (::recv(reader, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
  }
  bool writable(int timeout_ms) const {
    pollfd p{writer, POLLOUT, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLOUT);
  }
};

// The sender's sign of a peer that stopped reading: each write its kernel takes in narrows the
// window, and a read widens it again at the next acknowledgment.
TEST(tcp_acknowledged, a_peer_that_reads_nothing_narrows_its_window_and_a_read_widens_it) {
  loopback_pair pair(1 << 20);
  uint32_t window = pair.write_acknowledged(1000).window;
  ASSERT_GT(window, 0u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const uint32_t narrower = pair.write_acknowledged(1000).window;
    EXPECT_LT(narrower, window);
    window = narrower;
  }
  pair.read_all();
  EXPECT_GT(pair.write_acknowledged(1000).window, window);
}

// The sender times a peer's silence from the first send after its last answer: a write that its
// peer acknowledged left no send after the answer, and both times grow as nothing more happens.
TEST(tcp_acknowledged, a_write_its_peer_acknowledged_leaves_no_send_after_the_answer) {
  loopback_pair pair(1 << 20);
  pair.write_acknowledged(1000);
  std::this_thread::sleep_for(60ms);
  const acknowledged_state s = pair.state();
  EXPECT_GE(s.since_last_ack_ns, 40'000'000);
  EXPECT_GE(s.since_last_send_ns, s.since_last_ack_ns);
  EXPECT_LT(s.since_last_send_ns, 10'000'000'000);
}

// A connection parked behind a closed window polls writable, its buffer having room, so nothing
// would end a wait for it; armed, it polls writable only once the window opens and the kernel
// sends some of the bytes that wait, and disarmed it is as before.
TEST(tcp_acknowledged, a_parked_connection_polls_writable_once_its_waiting_bytes_leave) {
  loopback_pair pair(2 << 20);
  constexpr int64_t parked_limit = 1 << 20;
  const std::vector<char> data(1200 * 1024, 'x');
  ASSERT_EQ(static_cast<ssize_t>(data.size()), ::send(pair.writer, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
  uint32_t unsent = 0;
  ASSERT_TRUE(eventually([&] { return send_room(pair.writer, parked_limit, &unsent) == 0 && unsent > 0; }));
  EXPECT_FALSE(pair.state().window_open);
  EXPECT_TRUE(pair.writable(0));

  wake_when_sent(pair.writer, unsent);
  EXPECT_FALSE(pair.writable(0));
  pair.read_all();
  EXPECT_TRUE(pair.writable(10'000));
  uint32_t left = 0;
  send_room(pair.writer, parked_limit, &left);
  EXPECT_LT(left, unsent);

  wake_when_sent(pair.writer, 0);
  EXPECT_TRUE(pair.writable(0));
}

// A closed window parks a connection only once its buffer holds the limit: below it the room
// counts, and nothing is said to wait.
TEST(tcp_acknowledged, a_closed_window_parks_only_a_connection_holding_the_limit) {
  loopback_pair pair(2 << 20);
  const std::vector<char> data(300 * 1024, 'x');
  ASSERT_EQ(static_cast<ssize_t>(data.size()), ::send(pair.writer, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
  ASSERT_TRUE(eventually([&] { return !pair.state().window_open; }));
  uint32_t unsent = 1;
  EXPECT_GT(send_room(pair.writer, 1 << 20, &unsent), 0);
  EXPECT_EQ(0u, unsent);
  EXPECT_EQ(0, send_room(pair.writer, 64 * 1024, &unsent));
  EXPECT_GT(unsent, 0u);
}

}  // namespace
