// When the multi-TCP sender gives a connection up because its peer acknowledges nothing: only
// while another connection's acknowledgments go on and the silent one has bytes on their way
// with its peer's window open, and a new connection takes its place; and because its peer reads
// nothing of it: only for longer than the receiver waits for a missing packet, while another
// connection is read. A stream of numbered messages runs through each fault: an outage of the
// whole path, a long path, a relay that stops reading a connection for a while or for good, a
// slow path, one connection's path stopping for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "support/file_text.h"
#include "support/lossy_bridge.h"
#include "support/message_stream.h"
#include "support/network_namespace.h"
#include "support/tcp_proxy.h"
#include "support/test_env.h"
#include "support/udp_streams.h"
#include "transport/tcp_receive.h"
#include "transport/tcp_send.h"

namespace {

using namespace std::chrono_literals;
using ZAV_tcp::packetize;
using ZAV_tcp::receive;
using ZAV_tcp::tcp_span;
using sender_type = ZAV_tcp::send;
using clock_type = std::chrono::steady_clock;
using zav::test::eventually;
using zav::test::message_stream;
using zav::test::timed_destination;

// One sender and one receiver, each with one adapter: the sender's dial and the receiver's
// dial-back. Over a link between two network namespaces, over a bridge between two, or over
// loopback through a relay that carries the dial (the dial-back goes straight to the sender).
struct stream_path {
  std::unique_ptr<zav::test::network_namespace> sending, receiving;
  std::string sender_link;
  std::unique_ptr<zav::test::lossy_bridge> bridge;
  std::unique_ptr<zav::test::tcp_proxy> relay;
  timed_destination destination;
  std::unique_ptr<receive> receiver;
  std::unique_ptr<sender_type> sender;

  void over_link(int net) {
    sending = std::make_unique<zav::test::network_namespace>();
    receiving = std::make_unique<zav::test::network_namespace>();
    const std::string prefix = "10." + std::to_string(net) + ".0.";
    sender_link = zav::test::connect_namespaces(*sending, prefix + "1/24", *receiving, prefix + "2/24").first;
    open_receiver(*receiving);
    open_sender(*sending, prefix + "2");
  }

  // `slow_dial`: added to each way of the dial's path (the dial-back's stays short).
  void over_bridge(int net, std::chrono::microseconds slow_dial) {
    bridge = std::make_unique<zav::test::lossy_bridge>(net, 0.0, 0us, 1);
    sender_link = bridge->a_link();
    open_receiver(bridge->b);
    if (slow_dial.count() != 0) bridge->slow_port(receiver->port(), slow_dial);
    open_sender(bridge->a, bridge->address(2));
  }

  void open_receiver(const zav::test::network_namespace& b) {
    receiver = b.within([&] { return std::make_unique<receive>(receive::config_type{}, &destination); });
  }

  void open_sender(const zav::test::network_namespace& a, const std::string& to) {
    sender = zav::test::sender_within(a, to, receiver->port(), 5'000'000);
  }

  // `logger`: where the sender logs what it gives up and replaces.
  void over_relay(uint32_t gap_timeout_ms, std::shared_ptr<Processing::ZAV::Config::logger> logger = nullptr) {
    receive::config_type config;
    config.gap_timeout_ms = gap_timeout_ms;
    receiver = std::make_unique<receive>(config, &destination);
    relay = std::make_unique<zav::test::tcp_proxy>(receiver->port(), 64 * 1024);
    sender_type::config_type sender_config;
    sender_config.address = asio::ip::make_address("127.0.0.1");
    sender_config.port = relay->port();
    sender_config.wait = 2'500'000;
    sender_config.logger = std::move(logger);
    sender_config.log_prefix = "10.0.0.9:1234 video";
    sender = std::make_unique<sender_type>(sender_config);
  }

  // The outage of the whole path as the sender sees it: its link goes down.
  void link(bool up) const {
    (sending ? *sending : bridge->a).run("ip link set " + sender_link + (up ? " up" : " down"));
  }

  ~stream_path() {
    // The sender first: it may be waiting on a connection that the bridge or relay holds.
    sender.reset();
    receiver.reset();
  }
};

// A logger at info level writing into `dir`, and the lines it wrote there.
std::shared_ptr<Processing::ZAV::Config::logger> info_logger(const zav::test::scoped_temp_dir& dir) {
  return std::make_shared<Processing::ZAV::Config::logger>(
      "zavs", Processing::ZAV::Config::log_settings{true, "info", dir.path()});
}

// A stream over the relay (see over_relay) whose receiver waits a second for a missing packet and
// whose sender logs into `dir`, once it has its two connections; none when it does not get them.
std::unique_ptr<stream_path> logged_relay_path(const zav::test::scoped_temp_dir& dir) {
  auto path = std::make_unique<stream_path>();
  path->over_relay(1000, info_logger(dir));
  if (path->sender->failed() || !eventually([&] { return path->sender->connection_count() == 2; }, 20s)) return nullptr;
  return path;
}

std::vector<std::string> logged_lines(const zav::test::scoped_temp_dir& dir) {
  return zav::test::lines_of(zav::test::read_text(Processing::ZAV::Config::log_file_path(dir.path())));
}

// Waits until the connection the fault struck has been given up (how long that took from
// `fault` goes to the output) and a new one has taken its place.
void expect_given_up_and_replaced(stream_path& path, clock_type::time_point fault, std::chrono::seconds within) {
  EXPECT_TRUE(eventually([&] { return path.sender->given_up_count() == 1; }, within));
  std::cout << "given up after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - fault).count() << " ms\n";
  EXPECT_TRUE(eventually([&] { return path.sender->connection_count() == 2; }, 30s))
      << path.sender->connection_count();
}

struct give_up_case {
  const char* name;
  enum { link, bridge, relay } path;
  std::chrono::microseconds slow_dial;  // on the bridge
  uint32_t gap_timeout_ms;              // the receiver's, behind the relay
  size_t message_bytes;
  sender_type::frame_duration_t frame;
  std::function<void(stream_path&, message_stream&)> fault;
  uint64_t given_up;  // connections given up by the end
  // Whether every message must arrive (from the last give-up on). After an outage of the whole
  // path the connections come back as their retransmission timers run out, which may be further
  // apart than the receiver waits for a missing packet.
  bool lossless;
};

TEST(tcp_send_give_up, only_a_connection_whose_own_path_stops_is_given_up_and_another_takes_its_place) {
  const sender_type::frame_duration_t frame{1001, 60000}, audio{480, 48000};
  const auto outages = [](stream_path& path, message_stream&) {
    for (int i = 0; i < 3; ++i) {
      path.link(false);
      std::this_thread::sleep_for(800ms);
      path.link(true);
      std::this_thread::sleep_for(1700ms);
    }
  };
  // The relay stops reading the dial for a while, then reads on.
  const auto relay_stalled_for = [](std::chrono::milliseconds hold) {
    return [hold](stream_path& path, message_stream&) {
      path.relay->stall();
      std::this_thread::sleep_for(hold);
      path.relay->resume();
      std::this_thread::sleep_for(1s);
    };
  };
  const give_up_case cases[] = {
      // Whichever connection's last acknowledgment came first, and whichever comes back first.
      {"three outages of the whole path, 0.8 s each, 2.5 s apart, video-sized messages", give_up_case::link, 0us, 0,
       200'000, frame, outages, 0, false},
      {"the same with audio-sized messages, one connection each", give_up_case::link, 0us, 0, 2'000, audio, outages,
       0, false},
      // After each pause the dial waits a round trip for its first acknowledgment while the
      // dial-back's come at once.
      {"the dial on a round trip of 0.6 s beside a short one, in bursts", give_up_case::bridge, 300'000us, 0, 2'000,
       frame,
       [](stream_path&, message_stream& stream) {
         for (int i = 0; i < 3; ++i) {
           stream.pause(1500ms);
           std::this_thread::sleep_for(2500ms);
         }
       },
       0, true},
      // The dial's window, on a round trip of half a second, takes less than its share of the
      // stream: the receiver parks the dial-back's packets behind the dial's, which come late,
      // and reads them each time a missing packet comes, more slowly than they arrive. The
      // dial-back's window narrows with every acknowledgment while the dial's peer reads on, but
      // the receiver is waiting for the dial: neither is given up.
      {"the dial on a round trip of 0.5 s that cannot carry its share, beside a short one", give_up_case::bridge,
       250'000us, 0, 20'000, frame, [](stream_path&, message_stream&) { std::this_thread::sleep_for(4s); }, 0,
       false},
      // The relay stops reading the dial for less than the receiver waits for a missing packet:
      // the dial's window closes while the receiver parks the dial-back's packets behind it, and
      // once the relay reads again nothing is lost and no connection is given up.
      {"a relay that stops reading the dial for less than the gap time-out", give_up_case::relay, 0us, 1000, 10'000,
       frame, relay_stalled_for(700ms), 0, true},
      // The same for two seconds, past the limit for a connection unread while another is read,
      // with a receiver that waits for a missing packet as long as it takes: it reads nothing of
      // the dial-back meanwhile either, so neither connection is given up.
      {"a relay that stops reading the dial while the receiver reads nothing else", give_up_case::relay, 0us, 30'000,
       10'000, frame, relay_stalled_for(2s), 0, true},
      // The relay stops reading the dial for good: the receiver gives the gap up and reads the
      // dial-back again while the dial stays unread, which is given up soon after and dialled
      // again through the relay; from then on every message arrives. The messages are small: the
      // relay's kernel takes them in for seconds before the dial's window closes, and the dial
      // goes on taking them meanwhile.
      {"a relay that stops reading the dial for good", give_up_case::relay, 0us, 1000, 1'000, frame,
       [](stream_path& path, message_stream&) {
         const auto stalled = clock_type::now();
         path.relay->stall();
         expect_given_up_and_replaced(path, stalled, 5s);
         std::this_thread::sleep_for(1s);
       },
       1, true},
      // The relay carries the dial at a fifth of its share for three seconds, as a slow path
      // would: the connection is passed over while a megabyte waits behind its closed window and
      // takes packets again when it has room; its peer acknowledging what it takes, it is not
      // given up. (What waited behind it then comes at once, more than the receiver keeps up
      // with: it may drop some.) The receiver waits for its packets as long as they take. On
      // loopback a closed window opens again only once a largest segment's room (64 KB) is free:
      // at a tenth of its share that took the relay 1.07 s, so close to the limit for an unread
      // connection that a relay woken late on a busy machine passed for one that stopped reading.
      {"a connection on a slow path", give_up_case::relay, 0us, 30'000, 20'000, frame,
       [](stream_path& path, message_stream&) {
         path.relay->limit(120'000);
         std::this_thread::sleep_for(3s);
         path.relay->limit(0);
         std::this_thread::sleep_for(1s);
       },
       0, false},
      // The dial's path drops everything for good: given up, and, since a dial from the same
      // ports would meet the same fate, dialled again from a port of the system's choice.
      {"one connection's path stops while the other's carries", give_up_case::bridge, 0us, 0, 20'000, frame,
       [](stream_path& path, message_stream&) {
         path.bridge->drop_flow(path.sender->port(), path.receiver->port());
         expect_given_up_and_replaced(path, clock_type::now(), 20s);
         std::this_thread::sleep_for(2s);
       },
       1, true},
      // The dial's path stops for good during an outage of the whole path: the dial-back, back
      // after the outage, has not been acknowledged all through the dial's silence, which is
      // therefore kept until it has gone ten seconds without an acknowledgment; then, the
      // dial-back carrying, it is given up and dialled again like any other.
      {"one connection's path stops for good in an outage of the whole path", give_up_case::bridge, 0us, 0, 2'000,
       frame,
       [](stream_path& path, message_stream&) {
         const auto stopped = clock_type::now();
         path.link(false);
         path.bridge->drop_flow(path.sender->port(), path.receiver->port());
         std::this_thread::sleep_for(1s);
         path.link(true);
         expect_given_up_and_replaced(path, stopped, 20s);
         std::this_thread::sleep_for(1s);
       },
       1, true},
      // The relay passes nothing more of the dial on, and the receiver, which waits a fifth of a
      // second for a missing packet here (less than any of the sender's rules waits), closes it
      // as silent through a gap; the relay passes the end on, and the sender dials a connection
      // in its place through the relay. None is given up.
      {"the receiver closes the dial as silent through a gap", give_up_case::relay, 0us, 200, 1'000, frame,
       [](stream_path& path, message_stream&) {
         path.relay->stall_toward_target();
         EXPECT_TRUE(eventually([&] { return path.relay->relays() == 2; }, 20s));
         EXPECT_TRUE(eventually([&] { return path.sender->connection_count() == 2; }, 20s));
         std::this_thread::sleep_for(1s);
       },
       0, false},
  };
  if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
  int net = 161;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_path path;
    if (c.path == give_up_case::link)
      path.over_link(net++);
    else if (c.path == give_up_case::bridge)
      path.over_bridge(net++, c.slow_dial);
    else
      path.over_relay(c.gap_timeout_ms);
    ASSERT_FALSE(path.sender->failed());
    ASSERT_TRUE(eventually([&] { return path.sender->connection_count() == 2; }, 20s));
    auto stream = std::make_unique<message_stream>(*path.sender, c.message_bytes, c.frame,
                                                   [&] { return path.sender->given_up_count(); });
    std::this_thread::sleep_for(1s);
    const uint32_t before_fault = stream->sent();
    c.fault(path, *stream);
    std::this_thread::sleep_for(1s);
    stream->stop();
    const uint32_t sent = stream->sent();
    const uint32_t first_after_give_up = stream->first_in(c.given_up);
    EXPECT_EQ(0u, stream->failed());  // the sender never ran out of connections
    stream.reset();

    EXPECT_EQ(c.given_up, path.sender->given_up_count());
    EXPECT_EQ(2u, path.sender->connection_count());
    // The stream carried on: every message from the last give-up on arrives (with none given up,
    // every message); the longest pause goes to the output.
    ASSERT_TRUE(eventually([&] {
      const auto a = path.destination.arrivals();
      return !a.empty() && a.back().first == sent - 1;
    }, 30s));
    const auto arrivals = path.destination.arrivals();
    std::vector<bool> came(sent, false);
    for (const auto& arrival : arrivals)
      if (arrival.first < sent) came[arrival.first] = true;
    const auto kept_from = came.begin() + (c.given_up == 0 ? 0 : first_after_give_up);
    if (c.lossless) {
      EXPECT_EQ(kept_from - came.begin() + std::count(kept_from, came.end(), true), came.end() - came.begin())
          << "the first lost: " << std::find(kept_from, came.end(), false) - came.begin();
    }
    clock_type::duration longest{};
    for (size_t i = 1; i < arrivals.size(); ++i) {
      if (arrivals[i].first >= before_fault) longest = std::max(longest, arrivals[i].second - arrivals[i - 1].second);
    }
    std::cout << c.name << ": longest pause " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
              << " ms, " << std::count(came.begin(), came.end(), false) << " of " << sent << " messages lost\n";
  }
}

}  // namespace

// A path that stops for good: with nothing to show that another connection carries, none is
// given up early, and after ten seconds without an acknowledgment the connections go and the
// messages complete with false (the owner then drops the stream). With large messages the
// writes are held back by full buffers, with small ones they are not.
TEST(tcp_send_give_up, a_path_that_stops_for_good_ends_the_stream_after_ten_seconds) {
  if (!zav::test::network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
  int net = 171;
  for (const size_t size : {size_t{200'000}, size_t{2'000}}) {
    SCOPED_TRACE(size);
    stream_path path;
    path.over_link(net++);
    ASSERT_TRUE(eventually([&] { return path.sender->connection_count() == 2; }, 20s));
    message_stream stream(*path.sender, size, {1001, 60000});
    std::this_thread::sleep_for(1s);
    path.link(false);
    const auto stopped = clock_type::now();
    EXPECT_TRUE(eventually([&] { return stream.failed() > 0; }, 40s));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - stopped);
    std::cout << size << "-byte messages: the stream ended " << after.count() << " ms after the path stopped\n";
    EXPECT_GE(after, 9s);
    EXPECT_EQ(0u, path.sender->connection_count());
    EXPECT_EQ(0u, path.sender->given_up_count());
    stream.stop();
  }
}

// A path that ends every connection through it after a few kilobytes, by no longer reading it
// (each is given up as unread) or by resetting it (each ends under the stream): the dial is
// replaced, and so is each replacement soon after it joins; each such replacement waits longer for
// its dial (a second, then two, four, eight), while the stream goes on over the dial-back. Every
// give-up, end and replacement is in the log, with the rule that gave it up and the connection's
// addresses.
TEST(tcp_send_give_up, replacements_that_a_path_ends_at_once_are_dialled_ever_more_seldom) {
  struct row {
    const char* name;
    void (zav::test::tcp_proxy::*fault)(size_t);
    bool given_up;  // the sender gives each up, rather than hearing it end
  };
  const row rows[] = {{"stopped", &zav::test::tcp_proxy::stall_after, true},
                      {"reset", &zav::test::tcp_proxy::reset_after, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    zav::test::scoped_temp_dir log_dir;
    auto path = logged_relay_path(log_dir);
    ASSERT_TRUE(path);
    message_stream stream(*path->sender, 1'000, {1, 100});
    std::this_thread::sleep_for(1s);
    const auto stopped = clock_type::now();
    ((*path->relay).*r.fault)(10'000);
    // Each stopped connection is given up some 1.3 s after it stopped, and a reset one leaves at
    // once; without the pauses a replacement would be dialled every 1.5 s or so, ten times in
    // 15 s, or every fifth of a second. Each dial goes through the relay.
    std::vector<clock_type::duration> dials;
    while (clock_type::now() - stopped < 15s) {
      if (path->relay->relays() > dials.size() + 1) dials.push_back(clock_type::now() - stopped);
      std::this_thread::sleep_for(10ms);
    }
    const uint32_t sent_before_end = stream.sent();
    stream.stop();
    for (const auto& at : dials)
      std::cout << r.name << ": dialled at " << std::chrono::duration_cast<std::chrono::milliseconds>(at).count()
                << " ms\n";
    EXPECT_GE(dials.size(), 3u);
    EXPECT_LE(dials.size(), 6u);
    // The pauses grow: the last gap between dials is the longest by a margin.
    if (dials.size() >= 3) {
      EXPECT_GT(dials.back() - dials[dials.size() - 2], dials[1] - dials[0] + 1s);
    }
    EXPECT_EQ(0u, stream.failed());
    // The dial-back carried on: most messages came.
    const auto arrivals = path->destination.arrivals();
    EXPECT_GT(arrivals.size(), size_t(sent_before_end) * 6 / 10);

    // A line for each give-up (more than a second apart) and each replacement that joined, or the
    // count of them in the sender's last line; a line for the ends, which may come closer.
    const uint64_t given_up = path->sender->given_up_count();
    EXPECT_EQ(r.given_up, given_up > 0);
    path.reset();
    size_t given_up_lines = 0, ended_lines = 0, joined_lines = 0, last_lines = 0;
    for (const std::string& line : logged_lines(log_dir)) {
      if (line.find("10.0.0.9:1234 video multi-TCP connection 127.0.0.1:") == std::string::npos) {
        if (line.find("10.0.0.9:1234 video multi-TCP: ") != std::string::npos) ++last_lines;
        continue;
      }
      const auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
      EXPECT_FALSE(has(" to 0.0.0.0:0 ")) << "the peer of a connection whose socket was reset: " << line;
      if (has(" given up: unread for ") && has("; 1 given up since the last note")) ++given_up_lines;
      if (has(" ended by its peer or its path, to be replaced; ")) ++ended_lines;
      if (has(" joined in place of one that left; 1 joined since the last note")) ++joined_lines;
    }
    EXPECT_EQ(given_up, given_up_lines);
    EXPECT_EQ(!r.given_up, ended_lines > 0);
    EXPECT_GE(joined_lines + 1, given_up_lines);
    EXPECT_GE(joined_lines + 2, dials.size());
    EXPECT_LE(last_lines, 1u);
  }
}

// The receiver ends on purpose a connection that never carried the stream (one that reached an
// adapter it does not use, an idle one evicted to make room): it leaves the list and nothing is
// dialled in its place, which the receiver would end again. The dial's own opening counts as a
// byte acknowledged; that is not carrying.
TEST(tcp_send_give_up, a_connection_that_ends_before_it_carried_is_not_replaced) {
  zav::test::scoped_temp_dir log_dir;
  auto path = logged_relay_path(log_dir);
  ASSERT_TRUE(path);
  ASSERT_EQ(1u, path->relay->relays());
  path->relay->reset_client_side();
  ASSERT_TRUE(eventually([&] { return path->sender->connection_count() == 1; }, 20s));
  // Messages over the dial-back, whose acknowledgments would let a replacement be dialled at once.
  message_stream stream(*path->sender, 1'000, {1, 100});
  EXPECT_TRUE(eventually([&] { return path->destination.arrivals().size() >= 50; }, 30s));
  stream.stop();
  EXPECT_EQ(1u, path->relay->relays());
  EXPECT_EQ(1u, path->sender->connection_count());
  EXPECT_EQ(0u, path->sender->given_up_count());
  path.reset();
  size_t ended_lines = 0;
  for (const std::string& line : logged_lines(log_dir)) {
    if (line.find(" ended by its peer or its path") == std::string::npos) continue;
    ++ended_lines;
    EXPECT_EQ(std::string::npos, line.find("to be replaced")) << line;
  }
  EXPECT_EQ(1u, ended_lines);
}

// A replacement that the receiver acknowledges and ends at once, before it carried anything (it
// arrived on an adapter the receiver does not use, say), leaves its place owed: the sender dials
// again, each time later, and once the receiver keeps a dial the stream has its two connections
// again. Every end of a replacement is in the log as one to be replaced.
TEST(tcp_send_give_up, a_replacement_that_ends_before_it_carried_is_dialled_again) {
  zav::test::scoped_temp_dir log_dir;
  auto path = logged_relay_path(log_dir);
  ASSERT_TRUE(path);
  message_stream stream(*path->sender, 1'000, {1, 10});
  // Each message goes to one connection, the first of a random turn: twenty leave the dial
  // without one once in a million.
  ASSERT_TRUE(eventually([&] { return path->destination.arrivals().size() >= 20; }, 30s));
  // Each dial through the relay from now on is ended 10 ms after its acknowledgment, while the
  // next message is most likely further off. The dial, which carried, is reset while no message
  // is on its way, so that the receiver has no gap to wait out meanwhile (nor a connection that
  // it leaves unread while the relay reads a replacement). The sender gives none up: those that
  // join end before the judge could.
  stream.pause(1s);
  std::this_thread::sleep_for(300ms);
  path->relay->end_after_answer(10ms);
  path->relay->reset_client_side();
  ASSERT_TRUE(eventually([&] { return path->relay->relays() >= 4; }, 30s))
      << path->relay->relays() << " relayed, " << path->sender->connection_count() << " connections, "
      << path->sender->given_up_count() << " given up";
  path->relay->end_after_answer(0ms);
  const size_t ended = path->relay->relays();  // those that the relay may still end
  EXPECT_TRUE(eventually([&] { return path->relay->relays() > ended && path->sender->connection_count() == 2; }, 30s))
      << path->sender->connection_count();
  stream.stop();
  EXPECT_EQ(0u, stream.failed());
  EXPECT_EQ(0u, path->sender->given_up_count());
  path.reset();
  // The carrying dial's end and those of the replacements that joined (one that the sender saw
  // ended with its acknowledgment never did), a line at most every second.
  size_t ended_lines = 0;
  for (const std::string& line : logged_lines(log_dir)) {
    if (line.find(" ended by its peer or its path") == std::string::npos) continue;
    EXPECT_NE(std::string::npos, line.find(" ended by its peer or its path, to be replaced; ")) << line;
    ++ended_lines;
  }
  EXPECT_GE(ended_lines, 1u);
}

// A receiver that leaves closes all its connections at once, and its owner lets the sender go
// then or soon after: no connection is logged as ended to be replaced, nor with an address that
// its socket no longer knows, and nothing is logged above info.
TEST(tcp_send_give_up, a_receiver_that_leaves_is_not_logged_as_connections_to_replace) {
  for (const bool sender_stays : {true, false}) {
    SCOPED_TRACE(sender_stays ? "the sender stays until every connection has ended" : "the sender goes at once");
    zav::test::scoped_temp_dir log_dir;
    auto path = logged_relay_path(log_dir);
    ASSERT_TRUE(path);
    message_stream stream(*path->sender, 20'000, {1, 100});
    EXPECT_TRUE(eventually([&] { return path->destination.arrivals().size() >= 5; }, 30s));
    path->receiver.reset();
    if (sender_stays) {
      EXPECT_TRUE(eventually([&] { return path->sender->connection_count() == 0; }, 30s));
      std::this_thread::sleep_for(1s);  // past any wait for the stream to go on without one
    }
    stream.stop();
    path.reset();
    size_t lines = 0;
    for (const std::string& line : logged_lines(log_dir)) {
      if (line.find(" multi-TCP") == std::string::npos) continue;
      ++lines;
      EXPECT_EQ(std::string::npos, line.find("to be replaced")) << line;
      EXPECT_EQ(std::string::npos, line.find("0.0.0.0:0")) << line;
      EXPECT_EQ(std::string::npos, line.find("warning")) << line;
    }
    EXPECT_GE(lines, sender_stays ? 1u : 0u);
  }
}
