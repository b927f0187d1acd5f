/*
 * Drives the discovery-server client against a fake server or bare sockets. It covers the hello
 * sent on each connection and zero-terminated texts split across reads. It covers reconnection
 * after the server stops, after an overlong incoming text, and after a peer that reads nothing. It
 * also covers abort, connect time-out, a throwing callback and the encoder. counting_owner counts
 * the lost and reconnected calls the client makes, and received_texts gathers callback texts under
 * a lock so the test thread may read them while they arrive; tests poll both with eventually.
 */
#include "tdns/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/fake_discovery_server.h"
#include "support/tcp_streams.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Processing::ZAV::tDNS::Details::client;
using Processing::ZAV::tDNS::Details::client_timing;
using zav::test::eventually;
using zav::test::fake_discovery_server;

// Short delays so that several connect attempts and retries fit inside a test's waits.
client_timing quick_timing() {
  client_timing timing;
  timing.reconnect_delay = 50ms;
  timing.connect_timeout = 2s;
  timing.wait_slice = 20ms;
  return timing;
}

struct received_texts {
  std::mutex mutex;
  std::vector<std::string> texts;
  void operator()(const char* text) {
    std::lock_guard<std::mutex> lock(mutex);
    texts.emplace_back(text);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  }
};

struct counting_owner : Processing::ZAV::tDNS::Details::reconnection_handler {
  std::atomic<int> lost{0};
  std::atomic<int> reconnected{0};
  void on_connection_lost() override { ++lost; }
  void on_reconnected() override { ++reconnected; }
};

// wait_for_connection needs a held unique_lock; a local mutex serves since nothing else shares it.
// True when the wait ended without the connection having failed.
bool connected(client& c) {
  std::mutex mutex;
  std::unique_lock<std::mutex> lock(mutex);
  c.wait_for_connection(lock);
  return !c.connection_failed();
}

TEST(tdns_client, hello_form_frames_both_ways) {
  fake_discovery_server server;
  server.set_probe_answer(fake_discovery_server::probe_answer::silent);  // a hello is no probe here
  received_texts received;
  client hello(
      server.endpoint(), "<query/>", [&](const char* text) { received(text); }, quick_timing());
  ASSERT_TRUE(connected(hello));
  ASSERT_TRUE(server.wait_for_messages(1));
  EXPECT_EQ("<query/>", server.messages()[0].raw);  // unencoded, on the first connection too

  // A zero byte ends each text, whatever the read boundaries. "par" and "t" join into "part", "a"
  // ends at the next zero, and "b" ends at the first zero of the last send. That send's other two
  // zeros yield two empty texts.
  server.send_bytes("par");
  server.send_bytes("t\0a\0b"s);
  server.send_bytes("\0\0\0"s);
  const std::vector<std::string> expected = {"part", "a", "b", "", ""};
  EXPECT_TRUE(eventually([&] { return received.get().size() >= expected.size(); }));
  EXPECT_EQ(expected, received.get());

  EXPECT_TRUE(hello.send("one", false));
  EXPECT_TRUE(hello.send("two", true));
  ASSERT_TRUE(server.wait_for_messages(3));
  EXPECT_EQ("one", server.messages()[1].raw);  // no encoder set: sent as given
  EXPECT_EQ("two", server.messages()[2].raw);

  // Every new connection gets the hello again.
  server.drop_connections();
  // Dropping forces a second connection (index 1), whose first message is the hello again.
  ASSERT_TRUE(server.wait_for_connections(2));
  ASSERT_TRUE(server.wait_for_messages(4));
  EXPECT_EQ("<query/>", server.messages()[3].raw);
  EXPECT_EQ(1u, server.messages()[3].connection);
}

TEST(tdns_client, server_down_at_start_then_restarted) {
  fake_discovery_server server;
  server.stop();
  counting_owner owner;
  client owned(server.endpoint(), nullptr, &owner, quick_timing());
  ASSERT_TRUE(eventually([&] { return owner.lost >= 2; }));  // every attempt fails and is reported
  EXPECT_EQ(0, owner.reconnected);
  server.start();
  ASSERT_TRUE(eventually(
      [&] { return owner.reconnected == 1; }));  // the first success counts as a reconnection
  ASSERT_TRUE(connected(owned));
}

TEST(tdns_client, a_restarted_server_gets_reconnected) {
  fake_discovery_server server;
  counting_owner owner;
  client owned(server.endpoint(), nullptr, &owner, quick_timing());
  ASSERT_TRUE(connected(owned));
  ASSERT_TRUE(server.wait_for_open_connections(1));
  EXPECT_EQ(0, owner.reconnected);
  server.stop();
  ASSERT_TRUE(eventually([&] { return owner.lost >= 1; }));
  server.start();
  ASSERT_TRUE(eventually([&] { return owner.reconnected == 1; }));
  // Sent raw after the reconnection; it is the first message the restarted server records.
  EXPECT_TRUE(owned.send("after", true));
  ASSERT_TRUE(server.wait_for_messages(1));
  EXPECT_EQ("after", server.messages()[0].raw);
}

TEST(tdns_client, an_endless_message_ends_the_connection) {
  fake_discovery_server server;
  counting_owner owner;
  received_texts received;
  client_timing timing = quick_timing();
  timing.max_message = 4096;
  client owned(
      server.endpoint(), [&](const char* text) { received(text); }, &owner, timing);
  ASSERT_TRUE(server.wait_for_open_connections(1));
  server.send_bytes(std::string(3000, 'x') + '\0');  // under the limit: delivered
  // 10000 bytes with no zero exceed max_message 4096: the connection is ended (one lost, one
  // reconnection) and none of these bytes is delivered.
  server.send_bytes(std::string(10000, 'y'));
  ASSERT_TRUE(eventually([&] { return owner.reconnected == 1; }));
  EXPECT_EQ(1, owner.lost);
  ASSERT_EQ(1u, received.get().size());
  EXPECT_EQ(3000u, received.get()[0].size());
}

TEST(tdns_client, abort_refuses_sends_and_ends_waits) {
  fake_discovery_server server;
  server.stop();  // nobody listens: the client keeps retrying
  counting_owner owner;
  client owned(server.endpoint(), nullptr, &owner, quick_timing());
  EXPECT_TRUE(owned.send("lost", false));  // accepted, but there is no connection to carry it
  EXPECT_FALSE(owned.connection_failed());
  owned.abort();
  EXPECT_TRUE(owned.is_aborted());
  EXPECT_FALSE(owned.send("refused", false));
  // After abort, a wait for the connection ends at once and reports failure.
  EXPECT_FALSE(connected(owned));
  EXPECT_TRUE(owned.connection_failed());
  server.start();
  // The endpoint stays as given even though no connection was ever made.
  EXPECT_EQ(owned.remote_endpoint(), server.endpoint());
}

TEST(tdns_client, a_connect_that_hangs_times_out) {
  // A listener whose accept queue is full answers no further handshake: connects to it hang.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 0));
  // Port 0 in bind lets the kernel pick one; getsockname reads it back into address, with length
  // used both in and out.
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This connection takes the only place in the backlog-0 queue, so the client's handshakes go
  // unanswered.
  ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address));

  counting_owner owner;
  client_timing timing = quick_timing();
  timing.connect_timeout = 200ms;
  {
    // The inner scope destroys the client before the listener and filler are closed.
    client owned(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), ntohs(address.sin_port)),
        nullptr, &owner, timing);
    EXPECT_TRUE(
        eventually([&] { return owner.lost >= 2; }, 20s));  // each attempt gives up and retries
    EXPECT_EQ(0, owner.reconnected);
  }
  ::close(filler);
  ::close(listener);
}

TEST(tdns_client, a_throwing_callback_costs_only_its_message) {
  fake_discovery_server server;
  server.set_probe_answer(fake_discovery_server::probe_answer::silent);
  received_texts received;
  client hello(
      server.endpoint(), "<query/>",
      [&](const char* text) {
        if (std::string(text) == "boom") throw std::runtime_error("handler failed");
        received(text);
      },
      quick_timing());
  ASSERT_TRUE(server.wait_for_messages(1));
  // Three texts in one read, and the callback throws on the middle one. The other two still arrive
  // in order, and the server sees a single accepted connection, so the exception did not end the
  // connection.
  server.send_bytes("before\0boom\0after\0"s);
  EXPECT_TRUE(eventually([&] { return received.get().size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"before", "after"}), received.get());
  EXPECT_EQ(1u, server.connections_accepted());
}

// Prefixes "E:" when encoding and decodes unchanged, so the wire shows which texts went through
// the encoder.
struct upper_encoder : Processing::ZAV::tDNS::Details::msg_encoder {
  std::shared_ptr<std::string> encode(const std::string& text) override {
    return std::make_shared<std::string>("E:" + text);
  }
  std::string decode(const std::string& text) override { return text; }
};

TEST(tdns_client, the_encoder_applies_to_texts_that_are_not_raw) {
  fake_discovery_server server;
  counting_owner owner;
  upper_encoder encoder;
  client owned(server.endpoint(), nullptr, &owner, quick_timing());
  owned.set_encoder(&encoder);
  ASSERT_TRUE(connected(owned));
  // false sends through the encoder; true sends the text as given.
  owned.send("a", false);
  owned.send("b", true);
  ASSERT_TRUE(server.wait_for_messages(2));
  EXPECT_EQ("E:a", server.messages()[0].raw);
  EXPECT_EQ("b", server.messages()[1].raw);
}

// A server that reads nothing while the client keeps sending: past the unwritten-bytes cap the
// connection is given up and made again, instead of the queue growing for as long as it lasts.
TEST(tdns_client, a_server_that_reads_nothing_is_reconnected_past_the_unwritten_cap) {
  zav::test::raw_tcp_receiver silent("127.0.0.1", false);
  counting_owner owner;
  client_timing timing = quick_timing();
  timing.max_unwritten_bytes = 1 << 20;
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), silent.port());
  client owned(server, nullptr, &owner, timing);
  ASSERT_TRUE(connected(owned));
  // Far more than the socket buffers and the cap hold together.
  const std::string chunk(64 * 1024, 'm');
  // Up to 1024 chunks of 64 KiB, 64 MiB in all, stopping once a loss is reported; a short sleep
  // after every 64 chunks (4 MiB) gives the writer time to run.
  for (int i = 0; i < 1024 && owner.lost == 0; ++i) {
    owned.send(chunk, true);
    if (i % 64 == 63) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(eventually([&] { return owner.lost >= 1; }));
  EXPECT_TRUE(eventually([&] { return silent.connections() >= 2; })) << "connected again";
  EXPECT_TRUE(owned.wait_for_writes(5s)) << "nothing of the stuck connection waits any more";
}

}  // namespace
