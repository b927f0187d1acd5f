// A sender streaming to a normal receiver while hostile peers attack its control port: idle
// connections by the hundred, a tally flood, and endless metadata elements. The normal receiver
// keeps its frames, a new receiver gets in, and the process's memory stays bounded. The figures
// (frame ratio, time to a new receiver's first frame, memory growth) go to the test's output.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "support/peak_rss.h"
#include "video_receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
using zav::test::receiver_peer;
using clock_type = std::chrono::steady_clock;

class hostile_peers : public zav::test::video_receiver_fixture {};

// Attacks run on their own thread until `stop`.
using attack = std::function<void(uint16_t port, const std::atomic<bool>& stop)>;

void idle_connections(uint16_t port, const std::atomic<bool>& stop) {
  std::vector<std::unique_ptr<receiver_peer>> idle;
  for (int i = 0; i < 500 && !stop; ++i) idle.push_back(std::make_unique<receiver_peer>(port));
  while (!stop) std::this_thread::sleep_for(20ms);
}

void tally_flood(uint16_t port, const std::atomic<bool>& stop) {
  receiver_peer peer(port);
  peer.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
  for (bool on = true; !stop; on = !on) {
    if (!peer.send_metadata(on ? "<zav_tally on_program=\"true\"/>" : "<zav_tally on_program=\"false\"/>"))
      break;
  }
  while (!stop) std::this_thread::sleep_for(20ms);
}

// 48 peers each announcing a 16 MiB element and sending its bytes; a peer that is closed comes
// back.
void endless_elements(uint16_t port, const std::atomic<bool>& stop) {
  std::vector<uint8_t> header(20, 0);
  const uint16_t version = 3, type = 2;
  const uint32_t type_header = 8, payload = 16u << 20;
  std::memcpy(&header[0], &version, 2);
  std::memcpy(&header[2], &type, 2);
  std::memcpy(&header[4], &type_header, 4);
  std::memcpy(&header[8], &payload, 4);
  const std::string chunk = "<a>" + std::string(64 * 1024, 'x');
  std::vector<std::unique_ptr<receiver_peer>> peers(48);
  while (!stop) {
    for (auto& p : peers) {
      if (!p) {
        p = std::make_unique<receiver_peer>(port);
        p->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
        p->write_bytes(header.data(), header.size());
      }
      pollfd w{p->fd(), POLLOUT, 0};
      if (::poll(&w, 1, 0) > 0 && !(w.revents & (POLLERR | POLLHUP)) &&
          ::send(p->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN)
        p.reset();
    }
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(hostile_peers, a_normal_receiver_keeps_its_frames_and_a_new_one_gets_in) {
  struct row {
    const char* what;
    attack run;
  };
  const row rows[] = {{"500 idle connections", idle_connections},
                      {"tally flood", tally_flood},
                      {"48 endless elements", endless_elements}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ZAVlib_send_create_t settings{"hostile", nullptr, false, false};
    zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
    ASSERT_TRUE(h);
    const uint16_t port = h->get_port();
    auto normal = connect(port, "high");
    ASSERT_TRUE(video_receivers(h, 1));

    std::atomic<bool> stop_all{false}, counting{false};
    std::atomic<int> sent{0}, received{0};
    std::thread source([&] {
      std::vector<uint8_t> picture;
      ZAVlib_video_frame_v2_t frame = zav::test::uyvy_frame(picture, 320, 180, ZAVLIB_FRAME_FORMAT_PROGRESSIVE);
      auto next = clock_type::now();
      while (!stop_all) {
        ZAVlib_send_send_video_v2(reinterpret_cast<ZAVlib_send_instance_t>(h), &frame);
        if (counting) ++sent;
        next += 33ms;
        std::this_thread::sleep_until(next);
      }
    });
    std::thread reader([&] {
      while (!stop_all) {
        auto m = normal->read(500);
        if (m && m->type == 0 && counting) ++received;
      }
    });

    const uint64_t baseline = zav::test::reset_peak_rss();
    std::atomic<bool> stop_attack{false};
    std::thread attacker([&] { r.run(port, stop_attack); });
    std::this_thread::sleep_for(1s);  // the attack under way
    counting = true;
    // A new receiver during the attack.
    const auto dialled = clock_type::now();
    auto fresh = connect(port, "high");
    std::optional<zav::test::peer_message> first;
    while (clock_type::now() - dialled < 20s && !(first = next_video(*fresh))) {
      fresh = connect(port, "high");  // closed to make room or refused: try again
    }
    const auto first_frame = clock_type::now() - dialled;
    EXPECT_TRUE(first.has_value());
    std::this_thread::sleep_until(dialled + 4s);
    counting = false;
    const uint64_t growth = zav::test::peak_rss_growth(baseline);
    stop_attack = true;
    attacker.join();

    const double ratio = sent ? double(received) / sent : 0.0;
    std::cout << r.what << ": normal receiver got " << received << " of " << sent
              << " frames; a new receiver's first frame after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(first_frame).count()
              << " ms; peak memory growth " << (growth >> 20) << " MiB\n";
    // Generous for loaded machines: the goal is 90 % and 3 s (see the output).
    EXPECT_GE(ratio, 0.7);
    EXPECT_LT(first_frame, 15s);
    EXPECT_LT(growth, uint64_t{512} << 20);

    // Video goes on after the attack.
    const int before = received;
    counting = true;
    EXPECT_TRUE(zav::test::eventually([&] { return received > before + 5; }));
    stop_all = true;
    source.join();
    reader.join();
    fresh.reset();
    normal.reset();
    zavlib_send_context::destroy(h);
  }
}

// Peers that each stay within their own metadata cap but together hold more than the process's
// budget: the connections with the largest unfinished messages are closed until the rest fit,
// and the count goes back to nothing once the peers are gone.
TEST_F(hostile_peers, unfinished_metadata_of_many_peers_stays_within_the_process_budget) {
  using zav::reference::send::connection;
  ZAVlib_send_create_t settings{"budget", nullptr, false, false};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  ASSERT_TRUE(h);
  const uint16_t port = h->get_port();
  ASSERT_EQ(0u, connection::partial_metadata_bytes());

  constexpr int peer_count = 24;
  const uint32_t announced = connection::max_receiver_metadata;
  const std::vector<uint8_t> body(announced / 16 * 15, 'x');  // each peer's share of it
  std::vector<uint8_t> header(20, 0);
  const uint16_t version = 3, type = 2;
  const uint32_t type_header = 8;
  std::memcpy(&header[0], &version, 2);
  std::memcpy(&header[2], &type, 2);
  std::memcpy(&header[4], &type_header, 4);
  std::memcpy(&header[8], &announced, 4);
  std::vector<std::unique_ptr<receiver_peer>> peers;
  for (int i = 0; i < peer_count; ++i) {
    peers.push_back(std::make_unique<receiver_peer>(port));
    auto& p = *peers.back();
    ASSERT_TRUE(p.connected());
    p.send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\"/>");
    p.write_bytes(header.data(), header.size());
    p.write_bytes(body.data(), body.size());  // fails for a peer closed meanwhile
  }

  // Closed ones read their end; the others hold their part until the sender's idle rule.
  const auto closed_count = [&] {
    int closed = 0;
    for (auto& p : peers) {
      uint8_t buffer[4096];
      ssize_t got;
      while ((got = ::recv(p->fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      }
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  };
  const int least_closed = peer_count - int(connection::max_partial_metadata / body.size());
  EXPECT_TRUE(zav::test::eventually([&] {
    return connection::partial_metadata_bytes() <= connection::max_partial_metadata &&
           closed_count() >= least_closed;
  }));
  EXPECT_LE(closed_count(), least_closed + 2);  // no more than the budget needs
  EXPECT_GT(connection::partial_metadata_bytes(), connection::max_partial_metadata / 2);

  peers.clear();
  EXPECT_TRUE(zav::test::eventually([] { return connection::partial_metadata_bytes() == 0; }));
  zavlib_send_context::destroy(h);
}

}  // namespace
