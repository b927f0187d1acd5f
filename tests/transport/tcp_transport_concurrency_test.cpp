// The multi-TCP sender and receiver over loopback: each against the other, and each against a
// hand-driven peer that writes or records raw packets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/tcp_proxy.h"
#include "support/tcp_streams.h"
#include "support/udp_streams.h"
#include "wire/message_limits.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

using namespace std::chrono_literals;
using ZAV_tcp::packetize;
using ZAV_tcp::receive;
using ZAV_tcp::tcp_span;
using sender_type = ZAV_tcp::send;
using zav::test::bytes;
using zav::test::eventually;
using zav::test::raw_tcp_peer;
using zav::test::raw_tcp_receiver;
using zav::test::tcp_packet_bytes;
using zav::test::unanswered_listener;
using zav::test::timed_destination;
using zav::test::waiting_destination;

const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");

bytes pattern(size_t n, uint8_t seed) {
  bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i >> 3) * 13 + i + seed);
  return out;
}

// Sends one message of the given bytes and waits for its completion.
struct message_sender {
  sender_type& sender;
  packetize packetizer{&sender};

  explicit message_sender(sender_type& s) : sender(s) {}

  sender_type::message_ref packetized(const bytes& message) {
    return packetizer([&](size_t m, size_t p) -> tcp_span {
      if (m != 0 || p != 0) return {};
      return {message.data(), message.size()};
    })[0];
  }

  bool send_and_wait(const bytes& message, sender_type::frame_duration_t duration = {1001, 30000}) {
    std::promise<bool> done;
    sender(packetized(message), duration, [&done](bool ok) { done.set_value(ok); });
    return done.get_future().get();
  }

  // Sends each message once the one before it has arrived. Sent back to back, a message still
  // waiting for the reassembly thread to be run when 64 packets of the next have come would be
  // dropped as not kept up with, which is not what these tests are about.
  template <typename Destination>
  void send_one_by_one(const std::vector<bytes>& messages, Destination& destination) {
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_TRUE(send_and_wait(messages[i]));
      ASSERT_TRUE(destination.wait_for(i + 1));
    }
  }
};

receive::config_type receiver_config(uint32_t gap_timeout_ms = 1000) {
  receive::config_type config;
  config.gap_timeout_ms = gap_timeout_ms;
  return config;
}

sender_type::config_type sender_config(uint16_t port, const asio::ip::address& address = loopback) {
  sender_type::config_type config;
  config.address = address;
  config.port = port;
  config.wait = 2'500'000;
  return config;
}

TEST(tcp_transport, local_receiver_gets_one_dial_and_one_dial_back_and_no_pacing_or_idle_markers) {
  waiting_destination destination;
  receive receiver(receiver_config(), &destination);
  ASSERT_FALSE(receiver.failed());
  sender_type sender(sender_config(receiver.port()));
  ASSERT_FALSE(sender.failed());
  EXPECT_TRUE(sender.receiver_is_local());
  EXPECT_GE(sender.port(), sender_type::first_listen_port);
  ASSERT_TRUE(eventually([&] { return sender.connection_count() == 2 && receiver.connection_count() == 2; }));

  std::mutex mutex;
  std::vector<sender_type::transmit_event> events;
  sender.set_transmit_observer([&](const sender_type::transmit_event& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  });
  message_sender messages(sender);
  const std::vector<bytes> sent = {pattern(16378, 1), pattern(16379, 2), pattern(3 << 20, 3), pattern(1, 4)};
  messages.send_one_by_one(sent, destination);
  EXPECT_EQ(sent, destination.messages());

  std::lock_guard lock(mutex);
  uint16_t sequence = 0;
  for (const auto& e : events) {
    EXPECT_FALSE(e.paced);
    EXPECT_EQ(2u, e.connections);
    EXPECT_EQ(sequence++, e.sequence);  // continuing from message to message
  }
  EXPECT_EQ(0u, receiver.control_count());
  EXPECT_EQ(2u, sender.connection_count());
}

// Compares each message's bytes with the expected ones as they arrive, without keeping a copy.
class checking_destination : public ZAV_multicast::buffer_destination_t {
 public:
  checking_destination(const uint8_t* expected, size_t size) : expected_(expected), size_(size) {}
  bool begin(size_t total) override {
    intact_ = total == size_;
    at_ = 0;
    return true;
  }
  size_t write(const uint8_t* data, size_t length) override {
    if (length > size_ - std::min(at_, size_) || std::memcmp(expected_ + at_, data, length) != 0)
      intact_ = false;
    at_ += length;
    return length;
  }
  void end() override {
    std::lock_guard lock(mutex_);
    if (!ended_) done_.set_value(intact_ && at_ == size_);
    ended_ = true;
  }
  std::future<bool> result() { return done_.get_future(); }

 private:
  const uint8_t* expected_;
  size_t size_, at_ = 0;
  bool intact_ = false;
  std::mutex mutex_;
  bool ended_ = false;
  std::promise<bool> done_;
};

// The largest frame the library writes, an 8K picture with alpha (about 200 MB, over 12000
// packets), arrives whole.
TEST(tcp_transport, an_8k_alpha_frame_arrives_whole) {
  bytes frame(static_cast<size_t>(zav::reference::largest_frame_bytes));
  auto* words = reinterpret_cast<uint64_t*>(frame.data());
  for (size_t i = 0; i < frame.size() / 8; ++i) words[i] = i * 0x9E3779B97F4A7C15u;
  checking_destination destination(frame.data(), frame.size());
  auto arrived = destination.result();
  receive receiver(receiver_config(), &destination);
  ASSERT_FALSE(receiver.failed());
  sender_type sender(sender_config(receiver.port()));
  ASSERT_FALSE(sender.failed());
  message_sender messages(sender);
  EXPECT_TRUE(messages.send_and_wait(frame));
  ASSERT_EQ(std::future_status::ready, arrived.wait_for(300s));
  EXPECT_TRUE(arrived.get());
  EXPECT_TRUE(eventually([&] { return receiver.message_counts().delivered == 1; }));
}

// Takes every descriptor the process may open, by lowering its limit and filling it; gives them
// back when it goes. Peers open their sockets beforehand: a descriptor left free would be taken
// by whichever thread asks first. The undefined-behaviour checker of the AddressSanitizer build
// needs descriptors of its own to check object types and reports false faults without them, so
// the tests that use it run in the other builds (ThreadSanitizer, release).
class descriptor_shortage {
 public:
  static bool usable() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
  }

  descriptor_shortage() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 64);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
  }
  ~descriptor_shortage() {
    for (int fd : fillers_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

// A connection arrives while the process has no descriptor to accept it with: each listener
// accepts it once descriptors are back, instead of accepting nothing more.
TEST(tcp_receive, a_listener_short_of_descriptors_accepts_again_when_they_are_back) {
  if (!descriptor_shortage::usable()) GTEST_SKIP() << "no descriptor shortage in this build";
  waiting_destination destination;
  receive receiver(receiver_config(), &destination);
  ASSERT_FALSE(receiver.failed());
  raw_tcp_peer peer;
  {
    descriptor_shortage shortage;
    peer.connect("127.0.0.1", receiver.port());
    std::this_thread::sleep_for(300ms);  // the accept fails meanwhile, at least once
  }
  ASSERT_TRUE(eventually([&] { return receiver.connection_count() >= 1; }));
  EXPECT_TRUE(peer.read_acknowledgment());
}

TEST(tcp_send, a_listener_short_of_descriptors_accepts_again_when_they_are_back) {
  if (!descriptor_shortage::usable()) GTEST_SKIP() << "no descriptor shortage in this build";
  raw_tcp_receiver receiver;
  sender_type sender(sender_config(receiver.port()));
  ASSERT_FALSE(sender.failed());
  ASSERT_TRUE(eventually([&] { return sender.connection_count() == 1; }));
  raw_tcp_peer dial_back;
  {
    descriptor_shortage shortage;
    dial_back.connect("127.0.0.1", sender.port());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(eventually([&] { return sender.connection_count() == 2; }));
}

TEST(tcp_send, packets_on_the_wire) {
  raw_tcp_receiver peer;
  sender_type sender(sender_config(peer.port()));
  ASSERT_FALSE(sender.failed());
  ASSERT_TRUE(eventually([&] { return sender.connection_count() == 1; }));
  message_sender messages(sender);
  const bytes a = pattern(16378, 1), b = pattern(16379, 2);
  EXPECT_TRUE(messages.send_and_wait(a));
  EXPECT_TRUE(messages.send_and_wait(b));
  ASSERT_TRUE(peer.wait_for_packets(3));
  std::this_thread::sleep_for(50ms);  // anything more (an idle marker) would show now
  const auto packets = peer.packets();
  ASSERT_EQ(3u, packets.size());
  struct expected_packet {
    uint16_t length, sequence;
    uint8_t flags;
  };
  const expected_packet expected[] = {{16384, 0, 0x03}, {16384, 1, 0x01}, {7, 2, 0x02}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(expected[i].length, packets[i].length);
    EXPECT_EQ(expected[i].sequence, packets[i].sequence);
    EXPECT_EQ(expected[i].flags, packets[i].flags);
  }
  EXPECT_EQ(a, packets[0].payload);
  bytes joined = packets[1].payload;
  joined.insert(joined.end(), packets[2].payload.begin(), packets[2].payload.end());
  EXPECT_EQ(b, joined);
}

// A sender whose receiver does not read: the first of four 32 MiB messages fills the socket
// buffers and holds the I/O thread (for up to a second, when the connection is dropped), and the
// other three wait for it.
struct stalled_sender {
  raw_tcp_receiver peer{"127.0.0.1", false};
  std::unique_ptr<sender_type> sender;
  std::unique_ptr<message_sender> messages;
  const bytes message = pattern(32 << 20, 7);
  std::mutex mutex;
  std::vector<bool> results;
  std::atomic<int> returned{0};

  void start() {
    sender = std::make_unique<sender_type>(sender_config(peer.port()));
    ASSERT_FALSE(sender->failed());
    messages = std::make_unique<message_sender>(*sender);
    ASSERT_TRUE(eventually([&] { return sender->connection_count() == 1; }));
    for (int i = 0; i < 4; ++i) post();
  }
  void post() {
    (*sender)(messages->packetized(message), {1001, 30000}, [this](bool ok) {
      std::lock_guard lock(mutex);
      results.push_back(ok);
    });
    ++returned;
  }
  std::vector<bool> completions() {
    std::lock_guard lock(mutex);
    return results;
  }
};

TEST(tcp_send, destruction_completes_the_messages_it_did_not_send_with_false) {
  stalled_sender s;
  s.start();
  EXPECT_TRUE(s.completions().empty());
  s.messages.reset();
  s.sender.reset();  // must not wait for the receiver
  EXPECT_EQ(std::vector<bool>(4, false), s.completions());
}

TEST(tcp_send, a_fifth_call_waits_until_the_io_thread_takes_a_message) {
  stalled_sender s;
  s.start();
  std::thread fifth([&] { s.post(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(4, s.returned.load());
  s.peer.start_reading();
  fifth.join();
  EXPECT_TRUE(eventually([&] { return s.completions().size() == 5; }, 60s));
  EXPECT_EQ(std::vector<bool>(5, true), s.completions());
}

// Sends `count` messages of `size` bytes and checks that each completes; returns them. With a
// destination, each message is sent once the one before has arrived, so that a slow build does
// not drop messages for falling behind.
std::vector<bytes> send_messages(message_sender& messages, size_t count, size_t size, uint8_t seed,
                                 waiting_destination* arrivals = nullptr) {
  const size_t arrived = arrivals ? arrivals->messages().size() : 0;
  std::vector<bytes> sent;
  for (size_t i = 0; i < count; ++i) {
    sent.push_back(pattern(size, static_cast<uint8_t>(seed + i)));
    EXPECT_TRUE(messages.send_and_wait(sent.back())) << i;
    if (arrivals) {
      EXPECT_TRUE(arrivals->wait_for(arrived + i + 1, 30s)) << i;
    }
  }
  return sent;
}

// Another host on the local network connects to the sender's port: it is refused before it can
// take a share of the packets, and the receiver gets every message.
TEST(tcp_send, a_local_host_that_is_not_the_receiver_cannot_join_the_stream) {
  waiting_destination destination;
  receive receiver(receiver_config(), &destination);
  ASSERT_FALSE(receiver.failed());
  sender_type sender(sender_config(receiver.port()));
  ASSERT_FALSE(sender.failed());
  ASSERT_TRUE(eventually([&] { return sender.connection_count() == 2; }));
  message_sender messages(sender);
  std::vector<bytes> sent;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    raw_tcp_peer rogue;
    rogue.bind("127.0.0.2");
    rogue.connect("127.0.0.1", sender.port());
    auto more = send_messages(messages, 100, 65536, static_cast<uint8_t>(round * 100), &destination);
    sent.insert(sent.end(), more.begin(), more.end());
    size_t received = 0;
    EXPECT_TRUE(rogue.closed_by_peer(5s, &received));
    EXPECT_EQ(0u, received);
    EXPECT_EQ(2u, sender.connection_count());
  }
  ASSERT_TRUE(destination.wait_for(sent.size(), 30s));
  EXPECT_EQ(sent, destination.messages());
  EXPECT_EQ(0u, receiver.message_counts().dropped_incomplete);
}

// A connection whose peer stops reading is passed over once it cannot take a packet, and given up
// once it has taken nothing for about a second while the other carried: the stream loses the
// packets it held and goes on over the others, without waiting on it meanwhile. (The sender dials
// a connection in its place, which the receiver here takes too: the list may be two again at once.)
TEST(tcp_send, a_connection_that_stops_reading_costs_its_packets_not_the_stream) {
  raw_tcp_receiver peer;
  sender_type sender(sender_config(peer.port()));
  ASSERT_FALSE(sender.failed());
  ASSERT_TRUE(eventually([&] { return sender.connection_count() == 1; }));
  // A dial-back from the address the sender reached, so admitted; it never reads.
  raw_tcp_peer stalled;
  stalled.shrink_receive_buffer();
  stalled.connect("127.0.0.1", sender.port());
  ASSERT_TRUE(eventually([&] { return sender.connection_count() == 2; }));
  std::mutex mutex;
  std::set<const void*> carried;  // the connections that the message's packets went to
  sender.set_transmit_observer([&](const sender_type::transmit_event& e) {
    std::lock_guard lock(mutex);
    if (e.connections == 2) carried.insert(e.connection);
  });
  message_sender messages(sender);
  size_t over_one = 0;  // messages that went over one connection while both were listed
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; sender.given_up_count() == 0 && std::chrono::steady_clock::now() < end; ++i) {
    {
      std::lock_guard lock(mutex);
      carried.clear();
    }
    EXPECT_TRUE(messages.send_and_wait(pattern(256 << 10, static_cast<uint8_t>(i))));
    {
      std::lock_guard lock(mutex);
      if (carried.size() == 1) ++over_one;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(1u, sender.given_up_count());
  // Messages went on over the other while it was held back: a sender that waited on it would have
  // carried none over one connection while both were listed.
  EXPECT_GE(over_one, 1u);
  EXPECT_TRUE(stalled.closed_by_peer(5s));
  // Every packet of the messages after it comes on the connections left.
  const size_t before = peer.packets().size();
  send_messages(messages, 10, 256 << 10, 77);
  EXPECT_TRUE(peer.wait_for_packets(before + 10 * 17, 30s));
}

// A stream of two connections, one of them through a relay that then stalls or resets only its
// sender's end (the receiver's end stays open and silent). The stream pauses, then goes on over
// the other connection, and every message sent once the sender has let the bad connection go
// arrives. A new one dialled through the relay takes its place: in place of one given up when it
// stalled, of one that ended when it was reset. The longest pause goes to the test's output.
TEST(tcp_transport, a_stalled_or_half_reset_connection_costs_a_pause_not_the_stream) {
  for (const bool stall : {true, false}) {
    SCOPED_TRACE(stall ? "relay stalled" : "sender's end reset");
    timed_destination destination;
    receive receiver(receiver_config(), &destination);
    ASSERT_FALSE(receiver.failed());
    zav::test::tcp_proxy relay(receiver.port(), 64 * 1024);
    sender_type sender(sender_config(relay.port()));
    ASSERT_FALSE(sender.failed());
    ASSERT_TRUE(eventually([&] { return sender.connection_count() == 2 && receiver.connection_count() == 2; }));
    message_sender messages(sender);
    using clock = timed_destination::clock;
    std::vector<clock::time_point> sent_at;
    // Before each send: whether the sender had let the bad connection go (given up, or lost: one
    // connection left, or a new one dialled through the relay), and whether it had two
    // connections again since.
    std::vector<bool> let_go, replaced;
    const auto send_for = [&](clock::duration span) {
      const auto end = clock::now() + span;
      while (clock::now() < end) {
        const auto number = static_cast<uint32_t>(sent_at.size());
        bytes message = pattern(48 << 10, static_cast<uint8_t>(number));
        std::memcpy(message.data(), &number, 4);
        sent_at.push_back(clock::now());
        const size_t listed = sender.connection_count();
        const bool gone = sender.given_up_count() > 0 || listed == 1 || relay.relays() > 1 ||
                          (!let_go.empty() && let_go.back());
        let_go.push_back(gone);
        replaced.push_back(gone && listed == 2);
        messages.send_and_wait(message);
        std::this_thread::sleep_for(10ms);
      }
    };
    send_for(500ms);
    const auto attacked = clock::now();
    if (stall)
      relay.stall();
    else
      relay.reset_client_side();
    send_for(6s);
    const auto last = static_cast<uint32_t>(sent_at.size() - 1);
    ASSERT_TRUE(eventually([&] {
      const auto a = destination.arrivals();
      return !a.empty() && a.back().first == last;
    }, 30s));
    const auto arrivals = destination.arrivals();
    clock::duration longest{};
    for (size_t i = 1; i < arrivals.size(); ++i)
      longest = std::max(longest, arrivals[i].second - arrivals[i - 1].second);
    std::vector<bool> came(sent_at.size(), false);
    for (const auto& [n, when] : arrivals)
      if (n < came.size()) came[n] = true;
    size_t lost = 0;
    clock::duration last_loss{};
    for (size_t n = 0; n < came.size(); ++n) {
      if (came[n]) continue;
      ++lost;
      last_loss = sent_at[n] - attacked;
      EXPECT_FALSE(let_go[n]) << n;
    }
    EXPECT_TRUE(std::find(let_go.begin(), let_go.end(), true) != let_go.end());
    const auto ms = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << (stall ? "stalled relay" : "reset sender end") << ": longest pause " << ms(longest) << " ms, "
              << lost << " of " << sent_at.size() << " messages lost, the last sent " << ms(last_loss)
              << " ms after the fault\n";
    EXPECT_LT(longest, 10s);
    EXPECT_EQ(stall ? 1u : 0u, sender.given_up_count());
    EXPECT_EQ(2u, sender.connection_count());
    EXPECT_EQ(2u, relay.relays());
    // Messages went over the new connection, and arrived.
    EXPECT_GE(std::count(replaced.begin(), replaced.end(), true), 100);
  }
}

// Raw peers connected to a receiver, each acknowledged.
struct raw_stream {
  waiting_destination destination;
  receive receiver;
  std::vector<std::unique_ptr<raw_tcp_peer>> peers;

  explicit raw_stream(uint32_t gap_timeout_ms = 1000, size_t peer_count = 3)
      : receiver(receiver_config(gap_timeout_ms), &destination) {
    EXPECT_FALSE(receiver.failed());
    for (size_t i = 0; i < peer_count; ++i) add_peer();
  }
  raw_tcp_peer& add_peer() {
    peers.push_back(std::make_unique<raw_tcp_peer>("127.0.0.1", receiver.port()));
    EXPECT_TRUE(peers.back()->read_acknowledgment());
    return *peers.back();
  }
};

// One host opens 40 connections to a receiver and sends nothing on them, before the sender
// comes and again while it streams: the idle ones give way, and the sender's connections, which
// carry packets, keep their places. The receiver's dial-backs to that host are refused at once,
// or go unanswered and stay under way.
TEST(tcp_receive, idle_connections_from_one_host_do_not_lock_out_the_sender) {
  for (const bool answered : {true, false}) {
    for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
      SCOPED_TRACE(std::string(host) + (answered ? ", dial-backs refused" : ", dial-backs unanswered"));
      waiting_destination destination;
      // A gap in the stream is no part of this test: a slow build must not have one given up.
      receive receiver(receiver_config(60'000), &destination);
      ASSERT_FALSE(receiver.failed());
      std::vector<std::unique_ptr<unanswered_listener>> listeners;
      std::vector<std::unique_ptr<raw_tcp_peer>> idle;
      // Connects 40 more idle peers; the kernel completes them before the receiver takes them in.
      const auto open_idle = [&] {
        const size_t first = idle.size();
        for (int i = 0; i < 40; ++i) {
          idle.push_back(std::make_unique<raw_tcp_peer>());
          if (answered) {
            idle.back()->bind(host);
          } else {
            listeners.push_back(std::make_unique<unanswered_listener>(host));
            idle.back()->bind_shared(host, listeners.back()->port());
          }
          idle.back()->connect("127.0.0.1", receiver.port());
        }
        return first;
      };
      // The receiver has taken every one of them in: acknowledged it, or closed it already to make
      // room for later ones.
      const auto all_taken = [&](size_t first) {
        for (size_t i = first; i < idle.size(); ++i) ASSERT_TRUE(idle[i]->answered(30s)) << i;
      };
      all_taken(open_idle());
      // A dial-back still under way holds no place.
      const size_t kept = receive::max_connections_per_address;
      EXPECT_TRUE(eventually([&] { return receiver.connection_count() <= kept; })) << receiver.connection_count();
      sender_type sender(sender_config(receiver.port()));
      ASSERT_FALSE(sender.failed());
      ASSERT_TRUE(eventually([&] { return sender.connection_count() == 2; }));
      message_sender messages(sender);
      auto sent = send_messages(messages, 20, 100'000, 1, &destination);
      const size_t second = open_idle();
      for (int part = 0; part < 2; ++part) {
        // While the receiver takes the second idle peers in, then once it has taken them all.
        const auto more = send_messages(messages, 10, 100'000, static_cast<uint8_t>(50 + part * 10), &destination);
        sent.insert(sent.end(), more.begin(), more.end());
        if (part == 0) all_taken(second);
      }
      ASSERT_TRUE(destination.wait_for(sent.size()));
      EXPECT_EQ(sent, destination.messages());
      EXPECT_EQ(2u, sender.connection_count());
    }
  }
}

TEST(tcp_receive, packets_arriving_2_0_1_on_three_connections_make_one_message) {
  raw_stream s;
  s.peers[2]->write(tcp_packet_bytes(2, 0x02, pattern(100, 2)));
  ASSERT_TRUE(eventually([&] { return s.receiver.parked_count() == 1; }));
  s.peers[0]->write(tcp_packet_bytes(0, 0x01, pattern(16378, 0)));
  s.peers[1]->write(tcp_packet_bytes(1, 0x00, pattern(16378, 1)));
  ASSERT_TRUE(s.destination.wait_for(1));
  bytes expected = pattern(16378, 0);
  for (const auto& part : {pattern(16378, 1), pattern(100, 2)}) expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(std::vector<bytes>{expected}, s.destination.messages());
  EXPECT_EQ(0u, s.receiver.parked_count());
}

TEST(tcp_receive, a_length_that_cannot_be_right_closes_that_connection_only) {
  raw_stream s(1000, 1);
  uint16_t sequence = 0;
  size_t delivered = 0;
  for (const uint16_t length : {0, 5, 16385, 65535}) {
    SCOPED_TRACE(length);
    raw_tcp_peer& hostile = s.add_peer();
    bytes header = tcp_packet_bytes(sequence, 0x03, {});
    header[0] = static_cast<uint8_t>(length);
    header[1] = static_cast<uint8_t>(length >> 8);
    hostile.write(header);
    EXPECT_TRUE(hostile.closed_by_peer());
    // The stream goes on over the other connection.
    s.peers[0]->write(tcp_packet_bytes(sequence++, 0x03, pattern(10, 9)));
    EXPECT_TRUE(s.destination.wait_for(++delivered));
  }
  EXPECT_EQ(4u, s.receiver.malformed_count());
}

TEST(tcp_receive, a_lost_packet_leads_to_resynchronisation_not_a_stall) {
  raw_stream s(100);
  // Message A is packets 0..2, message B packet 3; packet 1 never comes.
  s.peers[0]->write(tcp_packet_bytes(0, 0x01, pattern(50, 0)));
  s.peers[1]->write(tcp_packet_bytes(2, 0x02, pattern(50, 2)));
  s.peers[0]->write(tcp_packet_bytes(3, 0x03, pattern(50, 3)));
  ASSERT_TRUE(s.destination.wait_for(1));
  EXPECT_EQ(std::vector<bytes>{pattern(50, 3)}, s.destination.messages());
  // The lost packet turning up late is passed over. (The third connection, silent through the
  // gap, was closed as the one that lost it.)
  s.peers[0]->write(tcp_packet_bytes(1, 0x00, pattern(50, 1)));
  s.peers[0]->write(tcp_packet_bytes(4, 0x03, pattern(50, 4)));
  ASSERT_TRUE(s.destination.wait_for(2));
  EXPECT_EQ(pattern(50, 4), s.destination.messages()[1]);
}

// The connection that lost a packet sent the one before it, which let the other connection's
// parked packet through in the same turn, just ahead of the other's next packet, which parks:
// the gap is timed from that very turn. Silent through the gap all the same, it is closed as the
// one that lost the packet.
TEST(tcp_receive, a_connection_whose_last_packet_opened_the_gap_is_closed_as_silent_through_it) {
  raw_stream s(200, 2);
  // Packet 2 (of message 1, with packet 1) never comes.
  bytes both = tcp_packet_bytes(1, 0x01, pattern(30, 1));
  const bytes third = tcp_packet_bytes(3, 0x03, pattern(30, 3));
  both.insert(both.end(), third.begin(), third.end());
  s.peers[1]->write(both);
  ASSERT_TRUE(eventually([&] { return s.receiver.parked_count() == 1; }));
  s.peers[0]->write(tcp_packet_bytes(0, 0x03, pattern(30, 0)));
  ASSERT_TRUE(s.destination.wait_for(2));
  EXPECT_EQ((std::vector<bytes>{pattern(30, 0), pattern(30, 3)}), s.destination.messages());
  EXPECT_TRUE(s.peers[0]->closed_by_peer(5s));
}

// A connection is lost with a packet of the stream: once every connection left has a later
// packet parked, the gap cannot be filled and the stream goes on at once, without waiting out
// the gap time-out (a minute here).
TEST(tcp_receive, a_lost_connection_costs_its_packets_not_the_gap_time_out) {
  for (const bool lost_first : {true, false}) {
    SCOPED_TRACE(lost_first ? "lost before the others park" : "lost after they park");
    raw_stream s(60'000);
    s.peers[0]->write(tcp_packet_bytes(0, 0x03, pattern(40, 0)));
    ASSERT_TRUE(s.destination.wait_for(1));
    // Packet 1 went to the third connection, which is lost with it.
    if (lost_first) s.peers[2].reset();
    s.peers[0]->write(tcp_packet_bytes(2, 0x03, pattern(40, 2)));
    s.peers[1]->write(tcp_packet_bytes(3, 0x03, pattern(40, 3)));
    if (!lost_first) {
      ASSERT_TRUE(eventually([&] { return s.receiver.parked_count() == 2; }));
      s.peers[2].reset();
    }
    ASSERT_TRUE(s.destination.wait_for(3, 30s));
    EXPECT_EQ((std::vector<bytes>{pattern(40, 0), pattern(40, 2), pattern(40, 3)}), s.destination.messages());
  }
}

// A message of 1000 one-byte packets, each followed on its connection by three 16 KiB packets that
// the receiver passes over: each packet would pin a 64 KiB receive buffer of its own (about 65 MB
// for the message) if it were used in place; copied out, the message holds a few hundred KiB.
TEST(tcp_receive, small_packets_in_mostly_stale_buffers_are_copied_out) {
  raw_stream s(1000, 1);
  constexpr uint16_t count = 1000;
  bytes expected;
  bytes stream;
  for (uint16_t i = 0; i < count; ++i) {
    const bytes one(1, static_cast<uint8_t>(i * 7));
    expected.push_back(one[0]);
    const auto packet = tcp_packet_bytes(i, i == 0 ? ZAV_tcp::tcp_flag_first : 0, one);
    stream.insert(stream.end(), packet.begin(), packet.end());
    const auto stale = tcp_packet_bytes(static_cast<uint16_t>(i - 1), 0, bytes(ZAV_tcp::tcp_max_payload, 0xEE));
    for (int k = 0; k < 3; ++k) stream.insert(stream.end(), stale.begin(), stale.end());
  }
  const auto last = tcp_packet_bytes(count, ZAV_tcp::tcp_flag_last, {0x42});
  stream.insert(stream.end(), last.begin(), last.end());
  expected.push_back(0x42);

  s.destination.hold();  // the whole message stays held while it is being delivered
  s.peers[0]->write(stream);
  ASSERT_TRUE(s.destination.wait_held(30s));
  EXPECT_LT(s.receiver.pinned_bytes(), size_t{1} << 20);
  s.destination.release();
  ASSERT_TRUE(s.destination.wait_for(1));
  EXPECT_EQ(std::vector<bytes>{expected}, s.destination.messages());
}

// Beyond the storage limit the queued packets are dropped as when reassembly cannot keep up; the
// message after them arrives, and the storage is given back.
TEST(tcp_receive, a_message_that_pins_more_than_the_limit_is_dropped) {
  waiting_destination destination;
  receive::config_type config = receiver_config();
  config.max_pinned_bytes = 4 << 20;
  receive receiver(config, &destination);
  ASSERT_FALSE(receiver.failed());
  raw_tcp_peer peer("127.0.0.1", receiver.port());
  ASSERT_TRUE(peer.read_acknowledgment());
  bytes stream;
  uint16_t sequence = 0;
  for (int i = 0; i < 400; ++i) {  // 6.5 MB
    const auto packet = tcp_packet_bytes(sequence++, i == 0 ? ZAV_tcp::tcp_flag_first : 0,
                                         pattern(ZAV_tcp::tcp_max_payload, static_cast<uint8_t>(i)));
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  const auto end = tcp_packet_bytes(sequence++, ZAV_tcp::tcp_flag_last, {1});
  stream.insert(stream.end(), end.begin(), end.end());
  peer.write(stream);
  const size_t reading = ZAV_tcp::tcp_details::tcp_receive_buffer_size;
  EXPECT_TRUE(eventually([&] { return receiver.pinned_bytes() <= reading; })) << receiver.pinned_bytes();
  stream.clear();
  const bytes small = pattern(50'000, 9);
  for (size_t at = 0; at < small.size(); at += ZAV_tcp::tcp_max_payload) {
    const size_t n = std::min(ZAV_tcp::tcp_max_payload, small.size() - at);
    uint8_t flags = at == 0 ? ZAV_tcp::tcp_flag_first : 0;
    if (at + n == small.size()) flags |= ZAV_tcp::tcp_flag_last;
    const auto packet = tcp_packet_bytes(sequence++, flags, bytes(small.begin() + static_cast<ptrdiff_t>(at),
                                                                  small.begin() + static_cast<ptrdiff_t>(at + n)));
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  peer.write(stream);
  ASSERT_TRUE(destination.wait_for(1, 30s));
  EXPECT_EQ(std::vector<bytes>{small}, destination.messages());
  EXPECT_TRUE(eventually([&] { return receiver.message_counts().delivered == 1; }));
  EXPECT_TRUE(eventually([&] { return receiver.pinned_bytes() <= reading; })) << receiver.pinned_bytes();
}

TEST(tcp_receive, packets_split_over_reads_or_sharing_one_read_with_a_control_packet) {
  std::vector<bytes> delivered;
  {
    raw_stream s(1000, 1);
    raw_tcp_peer& peer = *s.peers[0];
    const bytes first = tcp_packet_bytes(0, 0x03, pattern(3000, 1));
    peer.write(bytes(first.begin(), first.begin() + 3));  // inside the header
    std::this_thread::sleep_for(20ms);
    peer.write(bytes(first.begin() + 3, first.begin() + 1000));  // inside the payload
    std::this_thread::sleep_for(20ms);
    bytes rest(first.begin() + 1000, first.end());
    for (const auto& next : {bytes(std::begin(ZAV_tcp::tcp_control_packet), std::end(ZAV_tcp::tcp_control_packet)),
                             tcp_packet_bytes(1, 0x03, pattern(20, 2))})
      rest.insert(rest.end(), next.begin(), next.end());
    peer.write(rest);
    ASSERT_TRUE(s.destination.wait_for(2));
    EXPECT_EQ(1u, s.receiver.control_count());
    // A message still incomplete when the receiver goes is not delivered.
    peer.write(tcp_packet_bytes(2, 0x01, pattern(20, 3)));
    std::this_thread::sleep_for(20ms);
    delivered = s.destination.messages();
  }
  EXPECT_EQ((std::vector<bytes>{pattern(3000, 1), pattern(20, 2)}), delivered);
}

}  // namespace

namespace {

// Unpaced packets go out several per write, yet on the wire the round robin is the one of packets
// sent one by one: consecutive packets alternate between the connections, each connection's
// sequence numbers rise, and messages of every length (a round's multiple, a part of one) arrive.
// A receiver and a sender on this machine, with the sender's two connections up once ready().
struct local_stream {
  waiting_destination destination;
  receive receiver{receiver_config(), &destination};
  sender_type sender{sender_config(receiver.port())};

  bool ready() {
    return !receiver.failed() && !sender.failed() && eventually([&] { return sender.connection_count() == 2; });
  }
};

TEST(tcp_transport, packets_gathered_per_connection_keep_the_round_robin) {
  local_stream stream;
  ASSERT_TRUE(stream.ready());
  auto& sender = stream.sender;
  auto& destination = stream.destination;
  std::mutex mutex;
  std::vector<sender_type::transmit_event> events;
  sender.set_transmit_observer([&](const sender_type::transmit_event& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  });
  message_sender messages(sender);
  std::vector<bytes> sent;
  for (const size_t packets : {1, 2, 7, 8, 9, 17, 29, 30, 31, 61, 100})
    sent.push_back(pattern(packets * ZAV_tcp::tcp_max_payload - 1, static_cast<uint8_t>(packets)));
  messages.send_one_by_one(sent, destination);
  EXPECT_EQ(sent, destination.messages());

  std::lock_guard lock(mutex);
  std::map<const void*, uint16_t> last;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(static_cast<uint16_t>(i), e.sequence);
    if (auto seen = last.find(e.connection); seen != last.end()) {
      EXPECT_LT(seen->second, e.sequence) << i;
    }
    last[e.connection] = e.sequence;
    // Within a message the connections take turns; a message starts on a connection of its own choosing.
    if (i > 0 && !(e.flags & ZAV_tcp::tcp_flag_first)) {
      EXPECT_NE(events[i - 1].connection, e.connection) << i;
    }
  }
  EXPECT_EQ(2u, last.size());
}

// A connection's share of a round goes out as one scatter list in which stretches that lie next
// to each other in memory are joined; parts that only border each other, parts from separate
// buffers and parts that straddle packets all arrive as they were.
TEST(tcp_transport, messages_of_scattered_parts_arrive_whole) {
  local_stream stream;
  ASSERT_TRUE(stream.ready());

  // Parts cut from one buffer (adjacent in memory) alternate with parts from buffers of their own.
  const bytes shared = pattern(200'000, 7);
  std::vector<bytes> own;
  own.reserve(10);
  std::vector<tcp_span> parts;
  size_t at = 0;
  for (const size_t length : {1, 2047, 2048, 2049, 16378, 16379, 5, 40'000, 3, 60'000}) {
    parts.push_back({shared.data() + at, length});
    at += length;
    own.push_back(pattern(length + 11, static_cast<uint8_t>(length)));
    parts.push_back({own.back().data(), own.back().size()});
  }
  bytes whole;
  for (const auto& part : parts) whole.insert(whole.end(), part.data, part.data + part.length);

  packetize packetizer(&stream.sender);
  std::promise<bool> done;
  const auto message = packetizer([&](size_t m, size_t p) { return m == 0 && p < parts.size() ? parts[p] : tcp_span{}; })[0];
  stream.sender(message, {1001, 30000}, [&done](bool ok) { done.set_value(ok); });
  EXPECT_TRUE(done.get_future().get());
  ASSERT_TRUE(stream.destination.wait_for(1));
  EXPECT_EQ(std::vector<bytes>{whole}, stream.destination.messages());
}

}  // namespace
