// The connection-state queries of a send handle from four threads at once while receivers come
// and go and the waiters are woken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "receiver_peer.h"
#include "send/send_context.h"
#include "support/eventually.h"
#include "support/test_env.h"

namespace {

TEST(send_connection_state, four_callers_wait_and_read_while_receivers_come_and_go) {
  zav::test::scoped_temp_dir temp;
  zav::test::scoped_env tmpdir{"TMPDIR", temp.path()};
  const ZAVlib_send_create_t settings{"state four", nullptr, true, true};
  zavlib_send_context* h = zavlib_send_context::create(&settings, nullptr, false);
  ASSERT_NE(nullptr, h);

  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      send_connection_state_t state;
      ZAVlib_tally_t tally;
      while (!done.load()) {
        switch (i) {
          case 0: h->get_connection_state(&state, 20); break;
          case 1: h->get_connection_state_summary(nullptr, nullptr, nullptr, 20); break;
          case 2: h->get_tally(&tally, 20); break;
          default: h->get_connection_state(nullptr, 0); break;
        }
        ++calls;
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    zav::test::receiver_peer peer(h->get_port());
    peer.send_metadata("<zav_tally on_program=\"true\" on_preview=\"true\"/>");
    h->get_no_connections(2000);
  }
  // On a loaded machine the callers may only just have started: let each run a few times.
  EXPECT_TRUE(zav::test::eventually([&] { return calls.load() > 4; }));
  done = true;
  for (auto& t : callers) t.join();
  EXPECT_GT(calls.load(), 4);
  zavlib_send_context::destroy(h);
}

}  // namespace
