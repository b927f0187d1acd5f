// Video to a receiver on another machine over multi-TCP, where frames are paced: callers that
// fall behind and catch up, or submit faster than the rate they declare, cost frames, never the
// connection. Two network namespaces joined by a veth pair stand for the two machines. The
// figures go to the test's output.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "core/logger.h"
#include "send/connection.h"
#include "send/server.h"
#include "support/eventually.h"
#include "support/network_namespace.h"
#include "transport/tcp_receive.h"
#include "receiver_peer.h"
#include "recording_owner.h"
#include "video_messages.h"

namespace {

using namespace std::chrono_literals;
using namespace zav::reference::send;
using clock_type = std::chrono::steady_clock;
using zav::test::eventually;
using zav::test::receiver_peer;
using zav::test::recording_owner;

class counting_destination final : public ZAV_multicast::buffer_destination_t {
 public:
  std::atomic<int> frames{0};
  bool begin(size_t) override { return true; }
  size_t write(const uint8_t*, size_t length) override { return length; }
  void end() override { ++frames; }
};

// The declared frame period, 1/59.94 s.
constexpr auto frame_period = std::chrono::nanoseconds(1'000'000'000LL * 1001 / 60000);

class burst_namespaces : public zav::test::two_machines_test {
 protected:
  burst_namespaces() : two_machines_test(93) {}

  void SetUp() override {
    two_machines_test::SetUp();
    if (IsSkipped()) return;
    frame = zav::reference::wire_message_ref::adopt(
        zav::test::video_message(400'000, 1920, 1080, 60000, 1001));
    owner.tcp = true;
    sender = a->within([&] {
      return std::make_unique<server>(&monitor, Processing::ZAV::Config::get_logger("zavs|burst test"),
                                      &owner, true, "cam", "HOST (cam)", nullptr, false, server_options{});
    });
    ASSERT_TRUE(sender->is_listening());
    receiver = b->within([&] {
      ZAV_tcp::receive::config_type config;
      config.peer = asio::ip::make_address("10.93.1.1");
      std::unique_ptr<ZAV_tcp::receive> r;
      for (uint16_t port = 25960; port < 26960 && !r; ++port) {
        config.port = port;
        r = std::make_unique<ZAV_tcp::receive>(config, &destination);
        if (r->failed()) r.reset();
      }
      return r;
    });
    ASSERT_TRUE(receiver);
    peer = b->within([&] { return std::make_unique<receiver_peer>(sender->port(), "10.93.1.1"); });
    ASSERT_TRUE(peer->connected());
    ASSERT_TRUE(peer->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>"));
    ASSERT_TRUE(peer->send_metadata("<zav_enabled_streams video=\"true\" video_tcp_port_v1=\"" +
                                    std::to_string(receiver->port()) + "\"/>"));
    ASSERT_TRUE(eventually([&] {
      bool ready = false;
      sender->for_each_connection([&](connection& c) { ready = c.has_transport(true, true); });
      return ready;
    }));
    // The control connection is read along, as a receiver does, for as long as the test runs:
    // messages come on it seldom.
    reader = std::thread([this] {
      while (!stop_reading) {
        pollfd p{peer->fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (!peer->read(20000)) {
          control_ended = true;
          return;
        }
      }
    });
  }

  void TearDown() override {
    sender.reset();
    stop_reading = true;
    if (reader.joinable()) reader.join();
    peer.reset();
    receiver.reset();
  }

  // Every frame is the one message made once, as connections share a message: how fast the
  // caller goes is then up to the library, not to making 400 kB under a sanitizer.
  void send_frame() {
    zav::reference::buffer_pack pack(zav::reference::message_type_video, false);
    pack.slots[0] = frame.get();
    sender->send(pack, nullptr);
  }

  // Whether the receiver kept its one connection throughout.
  bool kept_connection() {
    bool open = false;
    sender->for_each_connection([&](connection& c) { open = c.is_open(); });
    std::lock_guard lock(owner.mutex);
    return open && !control_ended && owner.connection_counts.size() == 1;
  }

  // 400 kB, about a 1080p frame of the intra codec, declaring 59.94 fps.
  zav::reference::wire_message_ref frame;
  zav::common::sender::monitor monitor;
  recording_owner owner;
  counting_destination destination;
  std::unique_ptr<server> sender;
  std::unique_ptr<ZAV_tcp::receive> receiver;
  std::unique_ptr<receiver_peer> peer;
  std::thread reader;
  std::atomic<bool> stop_reading{false}, control_ended{false};
};

// Paced at 59.94 fps, the caller stalls 300 ms at 2 s and at 6 s and sends the frames it owes at
// once. After each catch-up it goes on at its rate until the receiver has had more frames in all
// than had been sent by the end of the catch-up, so that a frame made after it has arrived,
// whatever the stall cost and however fast the machine carries the stream.
TEST_F(burst_namespaces, a_caller_that_stalls_and_catches_up_keeps_its_receiver) {
  const auto start = clock_type::now();
  // Only a receiver that gets no picture after a catch-up keeps the caller going this long.
  const auto give_up = start + 60s;
  int sent = 0;
  auto send_due = [&] {
    std::this_thread::sleep_until(start + frame_period * sent);
    send_frame();
    ++sent;
  };
  int after_catch_up[2] = {-1, -1};  // frames sent after each catch-up until one arrived
  for (int k = 0; k < 2; ++k) {
    const auto stall_at = start + std::chrono::seconds(2 + 4 * k);
    while (start + frame_period * sent < stall_at) send_due();
    std::this_thread::sleep_for(300ms);
    while (start + frame_period * sent < clock_type::now()) {
      send_frame();
      ++sent;
    }
    const int caught_up = sent;
    while (destination.frames <= caught_up && clock_type::now() < give_up && kept_connection())
      send_due();
    if (destination.frames > caught_up) after_catch_up[k] = sent - caught_up;
  }
  eventually([&] { return destination.frames >= sent; }, 3s);
  const int got = destination.frames;
  std::cout << "stalling caller: " << got << " of " << sent << " frames delivered ("
            << 100.0 * got / sent << "%); a frame made after each catch-up arrived within "
            << after_catch_up[0] << " and " << after_catch_up[1] << " frames\n";
  EXPECT_TRUE(kept_connection());
  EXPECT_GE(after_catch_up[0], 0);
  EXPECT_GE(after_catch_up[1], 0);
}

// A frame every millisecond, each declaring 1/59.94 s, for longer than the stall limit and until
// the receiver has had 125 of them and 300 went before their time at the declared rate: a caller
// far ahead of its rate costs frames, not the connection, and pictures keep coming.
TEST_F(burst_namespaces, a_caller_faster_than_its_rate_keeps_its_receiver) {
  constexpr int wanted = 125, ahead_wanted = 300;
  const auto start = clock_type::now();
  const auto at_least_until = start + connection::stall_limit + 1s;
  // Only a receiver that gets no pictures, or a caller held back to its rate, takes this long.
  const auto give_up = start + 60s;
  int sent = 0, ahead = 0;
  for (;;) {
    const auto now = clock_type::now();
    if (now >= give_up) break;
    if (now >= at_least_until && destination.frames >= wanted && ahead >= ahead_wanted) break;
    std::this_thread::sleep_until(start + 1ms * sent);
    if (clock_type::now() < start + frame_period * sent) ++ahead;
    send_frame();
    ++sent;
  }
  const auto seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  const int got = destination.frames;
  std::cout << "fast caller: " << sent << " frames in " << seconds << " s (" << ahead
            << " before their time), " << got << " delivered\n";
  EXPECT_TRUE(kept_connection());
  EXPECT_GE(ahead, ahead_wanted);
  EXPECT_GE(got, wanted);
}

}  // namespace
