// Many threads sending through one discovery-server connection: every message arrives whole,
// none is mixed with another, and each thread's messages keep their order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "probe_client.h"
#include "support/eventually.h"
#include "support/fake_discovery_server.h"
#include "tdns/client.h"

namespace {

using zav::test::fake_discovery_server;
using zav::test::probe_client;

// 8 threads of 150 messages each; check_arrivals expects exactly this many from every thread.
constexpr int thread_count = 8;
constexpr int per_thread = 150;

// Long enough that one write may take several system calls.
std::string text_of(int thread, int index) {
  // The filler is 500 + (37 * index % 3000) letters, since * and % bind before +. Index 100 gives
  // 500 + 700 = 1200 copies of the thread's letter ('c' for thread 2), so both the header and the
  // body show when a message is mixed with another.
  return "<m t=\"" + std::to_string(thread) + "\" i=\"" + std::to_string(index) + "\">" +
         std::string(static_cast<size_t>(500 + 37 * index % 3000),
                     static_cast<char>('a' + thread)) +
         "</m>";
}

// Reads thread and index from each header, rebuilds the text from them and demands equality, so a
// truncated or interleaved message fails. Per thread the indices must run 0, 1, 2, … in order and
// end at per_thread. decoded picks the server's decoded form instead of the bytes as received.
void check_arrivals(const std::vector<fake_discovery_server::message>& messages, bool decoded) {
  std::map<int, int> next;  // thread -> next index expected
  for (const auto& m : messages) {
    const std::string& text = decoded ? m.decoded : m.raw;
    int thread = -1, index = -1;
    ASSERT_EQ(2, std::sscanf(text.c_str(), "<m t=\"%d\" i=\"%d\"", &thread, &index))
        << text.substr(0, 40);
    ASSERT_EQ(text_of(thread, index), text);
    // operator[] starts a thread not seen before at 0.
    EXPECT_EQ(next[thread]++, index);
  }
  for (int t = 0; t < thread_count; ++t) EXPECT_EQ(per_thread, next[t]);
}

TEST(tdns_client_concurrency, threads_sending_at_once_never_interleave) {
  fake_discovery_server server;
  Processing::ZAV::tDNS::Details::client_timing timing;
  timing.reconnect_delay = std::chrono::milliseconds(50);
  Processing::ZAV::tDNS::Details::client hello(server.endpoint(), "", nullptr, timing);
  // Waiting for the empty hello makes sure the connection is up before the threads send; the hello
  // is erased again below.
  ASSERT_TRUE(server.wait_for_messages(1));  // the (empty) hello: connected
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&hello, t] {
      for (int i = 0; i < per_thread; ++i) hello.send(text_of(t, i), true);
    });
  }
  for (auto& thread : threads) thread.join();
  // 1 hello plus 8 × 150 = 1201 messages.
  ASSERT_TRUE(server.wait_for_messages(1 + thread_count * per_thread, std::chrono::seconds(60)));
  auto messages = server.messages();
  messages.erase(messages.begin());
  check_arrivals(messages, false);
}

TEST(tdns_client_concurrency, queued_messages_from_many_threads_arrive_encoded_and_whole) {
  fake_discovery_server server;
  probe_client c(server.endpoint(), false);
  c.client_async_connect();
  // Sends only after the probe has been answered as compatible.
  ASSERT_TRUE(zav::test::eventually([&] { return c.compatible == 1; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Alternates the single and the list form so both ways of queueing run at once.
        if (i % 2 == 0) {
          c.send_message(text_of(t, i));
        } else {
          c.send_messages({text_of(t, i)});
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(server.wait_for_messages(1 + thread_count * per_thread, std::chrono::seconds(60)));
  check_arrivals(server.non_probe_messages(), true);
}

}  // namespace

namespace {

TEST(tdns_client_concurrency, connections_dropped_and_teardown_while_threads_send) {
  fake_discovery_server server;
  auto c = std::make_unique<probe_client>(server.endpoint(), false);
  c->client_async_connect();
  ASSERT_TRUE(zav::test::eventually([&] { return c->compatible == 1; }));
  std::atomic<bool> sending{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Indices wrap at 50 and messages can be lost when a connection drops, so afterwards only
      // wholeness is checked, not order or count.
      for (int i = 0; sending; ++i) {
        c->send_message(text_of(t, i % 50));
        c->send_now(text_of(t, i % 50));
        std::this_thread::yield();
      }
    });
  }
  for (int drop = 0; drop < 3; ++drop) {
    ASSERT_TRUE(server.wait_for_open_connections(1));
    // Taken before dropping, so the wait needs a reconnection that follows this drop.
    const int before = c->reconnected;
    server.drop_connections();
    ASSERT_TRUE(zav::test::eventually([&] { return c->reconnected > before; }));
  }
  sending = false;
  for (auto& thread : threads) thread.join();
  // Every message that arrived is whole.
  for (const auto& m : server.non_probe_messages()) {
    int thread = -1, index = -1;
    ASSERT_EQ(2, std::sscanf(m.decoded.c_str(), "<m t=\"%d\" i=\"%d\"", &thread, &index));
    EXPECT_EQ(text_of(thread, index), m.decoded);
  }
  // Destroys the client after the senders have stopped but with the connection still open on the
  // server side.
  c.reset();  // while the server still has the connection open
}

}  // namespace
