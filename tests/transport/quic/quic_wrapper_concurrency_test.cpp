// Streams opened, filled and closed from four threads on shared connections while the peer keeps
// closing those connections: every send completes exactly once and nothing hangs.
#include <gtest/gtest.h>

#include <thread>

#include "quic_peers.h"

namespace {

using namespace zav::test::quic;

TEST(quic_wrapper_concurrency, streams_from_four_threads_while_the_peer_closes) {
  accepting_peer peer;
  ASSERT_TRUE(peer.started);
  auto library = make_library();
  vlm_quic::connection_manager_type manager(library);
  constexpr int threads = 4, rounds = 12, sends_per_stream = 8;
  const std::string message(16 * 1024, 'm');
  std::atomic<int> send_calls{0}, completions_seen{0}, succeeded{0}, streams_opened{0};
  std::atomic<bool> done{false};

  std::thread closer([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      // Once something got through, so that the test shows both sides of the race.
      if (succeeded == 0) continue;
      peer.for_each_connection([](vlm_quic::connection_type& c) { c.shutdown(); });
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        vlm_quic::stream_type stream(manager, options_to(peer.port));
        if (!stream.is_open() || !stream.open([] {}, nullptr)) continue;
        ++streams_opened;
        for (int i = 0; i < sends_per_stream; ++i) {
          ++send_calls;
          send_text(stream, message, [&](bool ok) {
            ++completions_seen;
            if (ok) ++succeeded;
          });
        }
        if (r % 2 == 0) stream.shutdown();
        stream.close();
      }
    });
  for (auto& w : workers) w.join();
  done = true;
  closer.join();
  // Every close waited for the end of its stream, so every send has completed by now.
  EXPECT_EQ(send_calls.load(), completions_seen.load());
  EXPECT_GT(streams_opened.load(), 0);
  EXPECT_GT(succeeded.load(), 0);
}

}  // namespace
