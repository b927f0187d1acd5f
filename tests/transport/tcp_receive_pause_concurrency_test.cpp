// A multi-TCP receiver whose whole process stops for a moment (a long collection pause, swapping
// or a starved processor do that) while the sender streams on: the kernel keeps taking the
// connections' bytes until their windows close, and the sender waits. When the receiver runs
// again it finds its gaps past their time-out, with the missing packets waiting in its other
// connections.
#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/message_stream.h"
#include "support/receiver_process.h"
#include "support/tcp_streams.h"
#include "transport/tcp_packet.h"
#include "transport/tcp_send.h"

namespace {

using namespace std::chrono_literals;

// The receiver's process: run by the tests below, by filter.
TEST(tcp_receive_pause_child, DISABLED_receiver) { EXPECT_EQ(0, zav::test::serve_receiver_process()); }

std::vector<std::string> receiver_program() {
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  return {self, "--gtest_filter=tcp_receive_pause_child.DISABLED_receiver", "--gtest_also_run_disabled_tests"};
}

// Two peers, each with a message of one packet: the second message's packet comes first and parks
// its connection, the receiver stops, the first message's packet comes on the other connection,
// and the receiver runs again 1.5 s later, past the gap's time-out. The packet that came while it
// was stopped fills the gap: both messages arrive.
TEST(tcp_receive_pause_gap, a_gap_open_when_the_receiver_stops_is_filled_by_what_came_meanwhile) {
  zav::test::receiver_process receiver(receiver_program());
  ASSERT_NE(0, receiver.port());
  zav::test::raw_tcp_peer first("127.0.0.1", receiver.port()), second("127.0.0.1", receiver.port());
  ASSERT_TRUE(first.read_acknowledgment());
  ASSERT_TRUE(second.read_acknowledgment());
  const auto message = [](uint32_t number) {
    zav::test::bytes payload(64, static_cast<uint8_t>(number));
    std::memcpy(payload.data(), &number, 4);
    return zav::test::tcp_packet_bytes(static_cast<uint16_t>(number), ZAV_tcp::tcp_flag_first | ZAV_tcp::tcp_flag_last,
                                       payload);
  };
  second.write(message(1));
  std::this_thread::sleep_for(200ms);  // parked behind the gap
  receiver.pause();
  first.write(message(0));
  std::this_thread::sleep_for(1500ms);
  receiver.resume();
  EXPECT_TRUE(receiver.wait_for(1, 10s));
  receiver.finish();
  EXPECT_EQ((std::vector<uint32_t>{0, 1}), receiver.arrivals());
}

class tcp_receive_pause : public ::testing::TestWithParam<size_t> {};

// The receiver stops for 1.5 s, longer than its gap time-out, with messages every 10 ms: when it
// runs again, it takes what its connections hold before it gives any gap up, and the sender gives
// no connection up either. Every message arrives, each once and in order.
TEST_P(tcp_receive_pause, a_receiver_stopped_for_a_moment_loses_nothing_when_it_runs_again) {
  const size_t size = GetParam();
  zav::test::receiver_process receiver(receiver_program());
  ASSERT_NE(0, receiver.port());
  ZAV_tcp::send::config_type config;
  config.address = asio::ip::make_address("127.0.0.1");
  config.port = receiver.port();
  config.wait = 2'500'000;
  ZAV_tcp::send sender(config);
  ASSERT_FALSE(sender.failed());
  ASSERT_TRUE(zav::test::eventually([&] { return sender.connection_count() == 2; }));

  auto stream = std::make_unique<zav::test::message_stream>(sender, size, ZAV_tcp::send::frame_duration_t{1, 100});
  std::this_thread::sleep_for(500ms);
  receiver.pause();
  std::this_thread::sleep_for(1500ms);
  receiver.resume();
  std::this_thread::sleep_for(1s);
  stream->stop();
  const uint32_t sent = stream->sent();
  const uint32_t failed = stream->failed();
  stream.reset();
  ASSERT_GT(sent, 0u);
  receiver.wait_for(sent - 1, 20s);
  const auto counts = receiver.finish();
  const auto arrived = receiver.arrivals();

  std::vector<uint32_t> missing;
  for (uint32_t n = 0; n < sent; ++n)
    if (std::find(arrived.begin(), arrived.end(), n) == arrived.end()) missing.push_back(n);
  std::cout << size << " bytes: " << arrived.size() << " of " << sent << " arrived";
  if (counts)
    std::cout << "; receiver dropped " << counts->dropped_incomplete << " incomplete, " << counts->dropped_backlog
              << " behind a backlog";
  std::cout << "; " << sender.given_up_count() << " connections given up\n";
  EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()) &&
              std::adjacent_find(arrived.begin(), arrived.end()) == arrived.end());
  EXPECT_TRUE(missing.empty()) << missing.size() << " lost, the first " << missing.front();
  EXPECT_EQ(0u, failed);
  EXPECT_EQ(0u, sender.given_up_count());
}

INSTANTIATE_TEST_SUITE_P(sizes, tcp_receive_pause, ::testing::Values(size_t{200'000}, size_t{20'000}),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

}  // namespace
