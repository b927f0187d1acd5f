// The multi-TCP receiver's dial-backs to a port that never answers, as a sender behind a firewall
// that drops unanswered dials leaves them (its reopened connections leave from ports nobody
// listens on): here a listener whose queue is held full, so that the dial waits as it would for
// the two minutes the system tries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "support/message_stream.h"
#include "support/tcp_streams.h"
#include "support/udp_streams.h"
#include "transport/tcp_dial_backs.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

using namespace std::chrono_literals;
using ZAV_tcp::receive;
using zav::test::bytes;
using zav::test::eventually;
using zav::test::raw_tcp_peer;
using zav::test::tcp_packet_bytes;
using zav::test::timed_destination;
using zav::test::unanswered_listener;
using clock_type = std::chrono::steady_clock;

// A gap time-out that no test here waits out: a gap they see given up was given up at once.
receive::config_type receiver_config() {
  receive::config_type config;
  config.gap_timeout_ms = 60'000;
  return config;
}

std::unique_ptr<ZAV_tcp::send> sender_to(const receive& receiver) {
  ZAV_tcp::send::config_type config;
  config.address = asio::ip::make_address("127.0.0.1");
  config.port = receiver.port();
  config.wait = 2'500'000;
  return std::make_unique<ZAV_tcp::send>(config);
}

// A peer that joins the receiver from the listener's port, as a sender's dials leave from its
// own listening port: the receiver's dial-back to it goes unanswered.
std::unique_ptr<raw_tcp_peer> join_from(const unanswered_listener& listener, uint16_t receiver_port,
                                        const std::string& host = "127.0.0.1") {
  auto peer = std::make_unique<raw_tcp_peer>();
  peer->bind_shared(host, listener.port());
  peer->connect("127.0.0.1", receiver_port);
  return peer;
}

// Whether the numbers arrived are 0 .. count - 1 but `missing`, each once and in order.
::testing::AssertionResult arrived_in_order(const std::vector<uint32_t>& arrived, uint32_t count,
                                            std::vector<uint32_t> missing = {}) {
  std::vector<uint32_t> expected;
  for (uint32_t n = 0; n < count; ++n)
    if (std::find(missing.begin(), missing.end(), n) == missing.end()) expected.push_back(n);
  if (arrived == expected) return ::testing::AssertionSuccess();
  auto result = ::testing::AssertionFailure() << arrived.size() << " of " << expected.size() << " arrived:";
  for (const uint32_t n : arrived) result << ' ' << n;
  return result;
}

std::vector<uint32_t> numbers(timed_destination& destination) {
  std::vector<uint32_t> out;
  for (const auto& [number, when] : destination.arrivals()) out.push_back(number);
  return out;
}

// The sender streams a numbered message every 10 ms while a second "sender" joins from a port that
// never answers and leaves again: the receiver's dial-back to it is no connection of the stream
// while it waits, it is given up after a few seconds, and the stream loses nothing meanwhile.
TEST(tcp_receive, a_dial_back_never_answered_is_no_connection_and_is_given_up_while_the_stream_goes_on) {
  timed_destination destination;
  receive receiver(receiver_config(), &destination);
  ASSERT_FALSE(receiver.failed());
  const auto sender = sender_to(receiver);
  ASSERT_FALSE(sender->failed());
  ASSERT_TRUE(eventually([&] { return sender->connection_count() == 2 && receiver.connection_count() == 2; }));
  zav::test::message_stream stream(*sender, 20'000, {1, 100});

  unanswered_listener listener;
  const auto joined = clock_type::now();  // no later than the dial-back starts
  auto joining = join_from(listener, receiver.port());
  ASSERT_TRUE(joining->read_acknowledgment());
  ASSERT_TRUE(eventually([&] { return listener.dials_waiting() == 1; }));
  // The sender's two and the one that joined.
  EXPECT_EQ(3u, receiver.connection_count());
  joining.reset();
  EXPECT_TRUE(eventually([&] { return receiver.connection_count() == 2; })) << receiver.connection_count();
  EXPECT_TRUE(eventually([&] { return listener.dials_waiting() == 0; }, 30s));
  const auto waited = clock_type::now() - joined;
  std::cout << "dial-back given up after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
  // Not before its time: a dial-back on a slow path may take a second attempt.
  EXPECT_GE(waited, std::chrono::nanoseconds(receive::dial_back_timeout_ns));

  std::this_thread::sleep_for(200ms);
  stream.stop();
  const uint32_t sent = stream.sent();
  ASSERT_TRUE(eventually([&] { return destination.arrivals().size() >= sent; }, 30s)) << numbers(destination).size();
  EXPECT_TRUE(arrived_in_order(numbers(destination), sent));
  EXPECT_EQ(0u, stream.failed());
  EXPECT_EQ(2u, receiver.connection_count());
}

// Three peers carry a numbered stream round robin, a message of one packet every 10 ms; the
// receiver's dial-back to one of them never connects. Another is lost with a message: once the
// two left have parked behind it, the gap is given up at once, not after the time-out, although
// the dial-back is still under way.
TEST(tcp_receive, a_gap_left_by_a_lost_connection_is_given_up_at_once_while_a_dial_back_waits) {
  timed_destination destination;
  receive receiver(receiver_config(), &destination);
  ASSERT_FALSE(receiver.failed());
  unanswered_listener listener;
  std::vector<std::unique_ptr<raw_tcp_peer>> peers;
  peers.push_back(std::make_unique<raw_tcp_peer>("127.0.0.1", receiver.port()));
  peers.push_back(std::make_unique<raw_tcp_peer>("127.0.0.1", receiver.port()));
  peers.push_back(join_from(listener, receiver.port()));
  for (const auto& peer : peers) ASSERT_TRUE(peer->read_acknowledgment());
  // The first two peers' dial-backs are refused at once; the third's waits.
  ASSERT_TRUE(eventually([&] { return listener.dials_waiting() == 1; }));
  EXPECT_TRUE(eventually([&] { return receiver.connection_count() == 3; })) << receiver.connection_count();

  constexpr uint32_t count = 40, lost = 4;  // message 4 goes to the second peer, which is lost with it
  std::vector<raw_tcp_peer*> turns{peers[0].get(), peers[1].get(), peers[2].get()};
  for (uint32_t n = 0; n < count; ++n) {
    raw_tcp_peer* peer = turns[n % turns.size()];
    if (n == lost) {
      ASSERT_EQ(peers[1].get(), peer);
      ASSERT_EQ(1u, listener.dials_waiting());  // under way still, as the gap opens
      peers[1].reset();
      turns.erase(turns.begin() + 1);  // message 5 goes to the third peer, as it would have
      continue;
    }
    bytes payload(64, static_cast<uint8_t>(n));
    std::memcpy(payload.data(), &n, 4);
    peer->write(tcp_packet_bytes(static_cast<uint16_t>(n), ZAV_tcp::tcp_flag_first | ZAV_tcp::tcp_flag_last, payload));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eventually([&] { return destination.arrivals().size() >= count - 1; }, 20s))
      << arrived_in_order(numbers(destination), count, {lost}).message();
  EXPECT_TRUE(arrived_in_order(numbers(destination), count, {lost}));
  const auto arrivals = destination.arrivals();
  const auto pause = arrivals[lost].second - arrivals[lost - 1].second;  // across the gap
  std::cout << "messages " << lost - 1 << " and " << lost + 1 << " arrived "
            << std::chrono::duration_cast<std::chrono::milliseconds>(pause).count() << " ms apart\n";
}

// Local hosts join from 40 ports that never answer and leave each time at once, so that no
// connection of theirs is left to evict, nor more than four from one host: the receiver's
// dial-backs to them stay within their bound, and hold no place that the sender, which comes
// next, needs.
TEST(tcp_receive, dial_backs_never_answered_stay_bounded_and_lock_no_sender_out) {
  timed_destination destination;
  receive receiver(receiver_config(), &destination);
  ASSERT_FALSE(receiver.failed());
  std::vector<std::unique_ptr<unanswered_listener>> listeners;
  for (int i = 0; i < 40; ++i) {
    const std::string host = "127.0.0." + std::to_string(2 + i % 10);
    listeners.push_back(std::make_unique<unanswered_listener>(host));
    auto peer = join_from(*listeners.back(), receiver.port(), host);
    // Acknowledged, or refused and closed (no place left): either way taken in.
    ASSERT_TRUE(peer->answered(30s)) << i;
  }
  // The receiver starts a dial-back after its acknowledgment and before it reads the connection,
  // whose end it sees then: once no connection is left, the last dial-back has started.
  EXPECT_TRUE(eventually([&] { return receiver.connection_count() == 0; })) << receiver.connection_count();
  std::vector<const unanswered_listener*> dialled;
  for (const auto& listener : listeners) dialled.push_back(listener.get());
  const size_t waiting = unanswered_listener::dials_waiting(dialled);
  std::cout << waiting << " dial-backs under way\n";
  EXPECT_LE(waiting, receive::max_dial_backs_under_way);

  const auto sender = sender_to(receiver);
  ASSERT_FALSE(sender->failed());
  ASSERT_TRUE(eventually([&] { return sender->connection_count() == 2 && receiver.connection_count() == 2; }))
      << sender->connection_count() << ' ' << receiver.connection_count();
  {
    zav::test::message_stream stream(*sender, 20'000, {1, 100});
    std::this_thread::sleep_for(300ms);
    stream.stop();
    ASSERT_TRUE(eventually([&] { return destination.arrivals().size() >= stream.sent(); }, 30s));
    EXPECT_TRUE(arrived_in_order(numbers(destination), stream.sent()));
  }
}

// A socket dialling 127.0.0.1:port without waiting for the answer.
struct dial_socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  explicit dial_socket(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ~dial_socket() { ::close(fd); }
};

// Dial-backs under way, one whose connection the kernel has made (its handler not run yet) and
// one still waiting for an answer, both past their deadline or at the bound of dials under way:
// only the one waiting is abandoned, at its deadline or to make room, and a dial is not started
// when every one under way has connected.
TEST(tcp_receive, a_dial_back_connected_before_its_handler_runs_is_not_abandoned) {
  zav::test::raw_tcp_receiver answering;  // answers every dial
  unanswered_listener silent;
  const dial_socket connected(answering.port()), waiting(silent.port());
  ASSERT_TRUE(eventually([&] { return ZAV_tcp::tcp_details::dial_connected(connected.fd); }));
  ASSERT_FALSE(ZAV_tcp::tcp_details::dial_connected(waiting.fd));
  const auto past = clock_type::now() - 1s;

  ZAV_tcp::tcp_details::dials_under_way<int> at_deadline(8);
  std::optional<int> evicted;
  ASSERT_TRUE(at_deadline.add(1, connected.fd, past, evicted));
  ASSERT_TRUE(at_deadline.add(2, waiting.fd, past + 1ms, evicted));
  EXPECT_FALSE(evicted);
  EXPECT_EQ(std::vector<int>{2}, at_deadline.take_overdue(clock_type::now()));
  EXPECT_EQ(1u, at_deadline.size());
  EXPECT_TRUE(at_deadline.any_connected());
  EXPECT_FALSE(at_deadline.next_deadline()) << "the timer would fire again and again for a dial it leaves";
  at_deadline.remove(1);
  EXPECT_TRUE(at_deadline.empty());

  ZAV_tcp::tcp_details::dials_under_way<int> at_bound(2);
  ASSERT_TRUE(at_bound.add(1, connected.fd, past, evicted));
  ASSERT_TRUE(at_bound.add(2, waiting.fd, past, evicted));
  ASSERT_TRUE(at_bound.add(3, connected.fd, past, evicted));
  EXPECT_EQ(std::optional<int>(2), evicted);
  evicted.reset();
  EXPECT_FALSE(at_bound.add(4, waiting.fd, past, evicted));
  EXPECT_FALSE(evicted);
  EXPECT_EQ(2u, at_bound.size());
}

}  // namespace
