// The incoming-stream router behind the process's QUIC server: a stream reaches the owner of the
// key it starts with, however the key's bytes arrive, and nobody else; a stream with a key that
// nobody registered (any more) is shut down.
#include <gtest/gtest.h>

#include "quic_peers.h"
#include "transport/quic/stream_router.h"

namespace {

using namespace zav::test::quic;
using ZAV_quic::make_stream_key;
using ZAV_quic::details::get_receiver;
using ZAV_quic::details::get_server;

std::string key_text(uint32_t id) {
  const auto key = ZAV_quic::make_stream_key(id);
  return std::string(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
}

// Writes chosen bytes to the process's server on one stream of its own connection, each piece
// acknowledged before the next goes, so that the receiver sees the pieces apart.
class raw_sender {
 public:
  explicit raw_sender(uint16_t port)
      : library(make_library()), manager(library), stream(manager, options_to(port)) {
    opened = stream.open(
        [this] {
          std::lock_guard lock(mutex);
          closed = true;
          changed.notify_all();
        },
        [](const uint8_t*, uint32_t length) { return length; });
  }
  ~raw_sender() { stream = vlm_quic::stream_type(); }

  bool send(const std::string& piece) {
    completions done;
    if (!send_text(stream, piece, done.callback())) return false;
    return done.wait_count(1) && done.succeeded() == 1;
  }
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return closed; });
  }

  vlm_quic::library_handle library;
  vlm_quic::connection_manager_type manager;
  vlm_quic::stream_type stream;
  bool opened = false;
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
};

// Takes over the stream the router hands it and records what arrives on it.
struct stream_owner {
  ~stream_owner() {
    std::unique_ptr<vlm_quic::stream_type> held;
    {
      std::lock_guard lock(mutex);
      held = std::move(stream);
    }
    if (held) held->close();
  }
  ZAV_quic::details::receiver_type::handler_type handler() {
    return [this](vlm_quic::stream_type& offered) {
      auto taken = std::make_unique<vlm_quic::stream_type>(std::move(offered));
      auto* raw = taken.get();
      {
        std::lock_guard lock(mutex);
        ++handed;
        stream = std::move(taken);
      }
      raw->open([] {}, [this](const uint8_t* data, uint32_t length) {
        std::lock_guard lock(mutex);
        received.append(reinterpret_cast<const char*>(data), length);
        changed.notify_all();
        return length;
      });
    };
  }
  bool wait_received(const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return received == text; });
  }
  int handed_count() {
    std::lock_guard lock(mutex);
    return handed;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<vlm_quic::stream_type> stream;
  std::string received;
  int handed = 0;
};

TEST(quic_stream_key, the_id_goes_into_the_first_four_bytes_only) {
  const auto one = make_stream_key(1);
  const auto other = make_stream_key(256);
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i < 2, one.bytes[i] != other.bytes[i]);
  }
  EXPECT_EQ(make_stream_key(0x12345678), make_stream_key(0x12345678));
}

TEST(quic_stream_router, hands_a_stream_to_its_key_however_the_key_arrives) {
  auto server = get_server();
  ASSERT_FALSE(server->failed());
  auto router = get_receiver();
  struct row {
    const char* name;
    std::vector<size_t> cuts;  // the key and "payload" sent in pieces that end at these offsets
  };
  const std::vector<row> rows = {
      {"in one piece with the payload", {}},
      {"5, 7 and 4 bytes, then the payload", {5, 12, 16}},
      {"10 bytes, then the rest of the key with the payload", {10}},
      {"1 byte, then everything else", {1}},
  };
  uint32_t id = 100;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    stream_owner owner;
    router->add_stream_key(make_stream_key(++id), owner.handler());
    raw_sender sender(server->port());
    ASSERT_TRUE(sender.opened);
    const std::string bytes = key_text(id) + "payload";
    size_t at = 0;
    for (size_t cut : r.cuts) {
      ASSERT_TRUE(sender.send(bytes.substr(at, cut - at)));
      at = cut;
    }
    ASSERT_TRUE(sender.send(bytes.substr(at)));
    EXPECT_TRUE(owner.wait_received("payload"));
    EXPECT_EQ(1, owner.handed_count());
  }
}

TEST(quic_stream_router, shuts_down_a_stream_whose_key_nobody_holds) {
  auto server = get_server();
  auto router = get_receiver();
  const size_t pending_before = router->pending_count();
  stream_owner owner, second_owner;
  router->add_stream_key(make_stream_key(7), owner.handler());
  // A second registration of the key keeps the first owner.
  router->add_stream_key(make_stream_key(7), second_owner.handler());

  raw_sender first(server->port());
  ASSERT_TRUE(first.send(key_text(7) + "first"));
  EXPECT_TRUE(owner.wait_received("first"));

  struct row {
    const char* name;
    uint32_t id;
  };
  for (const row& r : {row{"a key nobody registered", 8}, row{"a key already handed over", 7}}) {
    SCOPED_TRACE(r.name);
    raw_sender stray(server->port());
    ASSERT_TRUE(stray.send(key_text(r.id) + "stray"));
    EXPECT_TRUE(stray.wait_closed());
    EXPECT_TRUE(zav::test::eventually([&] { return router->pending_count() == pending_before; }));
  }
  // The first stream is not disturbed, and nothing reached the second owner.
  ASSERT_TRUE(first.send("more"));
  EXPECT_TRUE(owner.wait_received("firstmore"));
  EXPECT_EQ(1, owner.handed_count());
  EXPECT_EQ(0, second_owner.handed_count());
}

TEST(quic_stream_router, a_stream_that_ends_inside_its_key_only_leaves_the_pending_list) {
  auto server = get_server();
  auto router = get_receiver();
  const size_t pending_before = router->pending_count();
  stream_owner owner;
  router->add_stream_key(make_stream_key(9), owner.handler());
  {
    raw_sender sender(server->port());
    ASSERT_TRUE(sender.send(key_text(9).substr(0, 8)));
    EXPECT_TRUE(zav::test::eventually([&] { return router->pending_count() == pending_before + 1; }));
  }
  // Its connection went with it.
  EXPECT_TRUE(zav::test::eventually([&] { return router->pending_count() == pending_before; }));
  EXPECT_EQ(0, owner.handed_count());
  // The key is still there for the stream that carries it whole.
  raw_sender sender(server->port());
  ASSERT_TRUE(sender.send(key_text(9) + "late"));
  EXPECT_TRUE(owner.wait_received("late"));
}

}  // namespace
