/*
 * Pushes wire messages through a local stream socket pair and checks that the reader rebuilds each
 * one exactly. draw_plans fixes every message up front: type, version, header and payload sizes,
 * offsets into shared random bytes, storage layout and how the payload is cut. build turns a plan
 * into a wire_message. A writer thread gathers and writes each message while the main thread reads
 * it and compares it against the same plan and bytes. Further tests cover the largest frame, a
 * peer that stops mid-message under an idle limit, and writing to a closed peer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "wire/message_framing.h"

namespace {

using namespace zav::reference;

// Selects the wire_message factory build uses: storage of its own, blocks from a block_pool, or
// external parts pointing into the source bytes.
enum class layout { owned, pooled, external };

// One message of the run, drawn up front so that the reading side knows what to expect.
struct plan {
  uint16_t type;
  uint16_t version;
  uint32_t type_header_size;  // 0: the type's default
  uint32_t payload_size;
  size_t type_header_from;  // offsets into the shared random bytes
  size_t payload_from;
  layout kind;
  std::vector<uint32_t> cuts;  // part (or append) lengths, zeros included; they sum to the size
};

// Payload offsets are drawn below source_size - payload_size, so even the 5 MiB first payload fits
// inside these 8 MiB.
constexpr size_t source_size = 8u << 20;

std::vector<plan> draw_plans(size_t count, std::mt19937_64& rng) {
  std::vector<plan> plans(count);
  for (size_t i = 0; i < count; ++i) {
    plan& p = plans[i];
    p.type = static_cast<uint16_t>(rng() % 3);
    // Version 0 about a third of the time, which the reader must turn into default_version(type);
    // otherwise 1 to 8.
    p.version = static_cast<uint16_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 8);
    // Half the time 0, otherwise the version-1 default plus up to 299 extra bytes.
    p.type_header_size =
        rng() % 2 ? 0 : default_type_header_size(p.type, 1) + static_cast<uint32_t>(rng() % 300);
    // About 90% of payloads are under 16 KiB, 9% between 64 KiB and 576 KiB, and 1% from 1 MiB to
    // just under 5 MiB.
    const unsigned band = rng() % 100;
    p.payload_size = static_cast<uint32_t>(band < 90   ? rng() % 16384
                                           : band < 99 ? 65536 + rng() % (512 << 10)
                                                       : (1u << 20) + rng() % (4u << 20));
    if (i == 0) p.payload_size = 5u << 20;  // one piece list beyond IOV_MAX for certain
    p.kind = static_cast<layout>(rng() % 3);
    p.type_header_from = rng() % (source_size - 1024);
    p.payload_from = rng() % (source_size - p.payload_size);
    uint32_t left = p.payload_size;
    while (left > 0) {
      // A fifth of cuts are empty. Otherwise 1 + rng % (left + 1) is clamped to left, e.g. left 10
      // gives 1 to 10, so the loop ends with the cuts summing exactly to payload_size.
      const uint32_t cut = rng() % 5 == 0 ? 0 : std::min<uint32_t>(left, 1 + rng() % (left + 1));
      p.cuts.push_back(cut);
      left -= cut;
    }
    // A quarter of plans get a trailing empty cut, empty payloads included.
    if (rng() % 4 == 0) p.cuts.push_back(0);
  }
  return plans;
}

// Returns a new message the caller must release, or nullptr. External parts point into source,
// which must outlive the message; the other layouts copy each cut, empty ones included, through
// append_payload and release the message if any append fails.
wire_message* build(const plan& p, const uint8_t* source, block_pool& pool) {
  wire_message* m = nullptr;
  switch (p.kind) {
    case layout::owned:
      m = wire_message::wire_message_owned(p.type, p.version, p.type_header_size, p.payload_size,
                                           0);
      break;
    case layout::pooled:
      m = wire_message::wire_message_pooled(p.type, p.version, p.type_header_size, p.payload_size,
                                            &pool);
      break;
    case layout::external: {
      std::vector<payload_part> parts;
      size_t at = p.payload_from;
      for (uint32_t cut : p.cuts) {
        parts.push_back({source + at, cut});
        at += cut;
      }
      m = wire_message::wire_message_external(p.type, p.version, p.type_header_size, parts,
                                              nullptr);
      break;
    }
  }
  if (!m) return nullptr;
  // Uses the message's resolved header size, which is the type default when the plan asked for 0.
  std::memcpy(m->type_header(), source + p.type_header_from, m->type_header_size());
  if (p.kind != layout::external) {
    size_t at = p.payload_from;
    for (uint32_t cut : p.cuts) {
      if (!m->append_payload(source + at, cut)) {
        m->release();
        return nullptr;
      }
      at += cut;
    }
  }
  return m;
}

TEST(message_framing, random_messages_arrive_byte_identical) {
  std::mt19937_64 rng(2024);
  std::vector<uint8_t> source(source_size);
  for (auto& b : source) b = static_cast<uint8_t>(rng());
  const std::vector<plan> plans = draw_plans(10000, rng);

  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  // The writing side does not block: partial writes and full-socket waits are part of the run.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  block_pool payload_pool;
  bool written = false;
  std::thread writer([&] {
    scatter_list pieces;
    for (const plan& p : plans) {
      // adopt takes over build's reference. Any null message, failed gather or failed write ends
      // the thread with written left false.
      wire_message_ref m = wire_message_ref::adopt(build(p, source.data(), payload_pool));
      if (!m || !gather_message(*m, {}, pieces) || !write_pieces(fds[0], pieces)) return;
    }
    written = true;
    // Closing the write side lets the reader see closed once the last message is read.
    shutdown(fds[0], SHUT_WR);
  });

  socket_source in(fds[1]);
  size_t index = 0;
  for (; index < plans.size(); ++index) {
    const plan& p = plans[index];
    const read_outcome out = read_message(in, read_role::from_sender);
    ASSERT_EQ(read_status::message, out.status) << index;
    wire_message_ref m = wire_message_ref::adopt(out.message);
    // Resolves the plan's zeros to the defaults the reader is expected to report.
    const uint16_t version = p.version ? p.version : default_version(p.type);
    const uint32_t type_header_size =
        p.type_header_size ? p.type_header_size : default_type_header_size(p.type, version);
    ASSERT_EQ(p.type, m->type()) << index;
    ASSERT_EQ(version, m->header()->version) << index;
    ASSERT_EQ(type_header_size, m->type_header_size()) << index;
    ASSERT_EQ(0,
              std::memcmp(source.data() + p.type_header_from, m->type_header(), type_header_size))
        << index;
    ASSERT_EQ(p.payload_size, m->payload_size()) << index;
    // However the payload was cut on the sending side, the reader hands it over as one part.
    ASSERT_EQ(p.payload_size, m->part_size(0)) << index;
    if (p.payload_size != 0) {
      ASSERT_EQ(0, std::memcmp(source.data() + p.payload_from, m->part_data(0), p.payload_size))
          << index;
    }
  }
  EXPECT_EQ(read_status::closed, read_message(in, read_role::from_sender).status);
  writer.join();
  EXPECT_TRUE(written);
  close(fds[0]);
  close(fds[1]);

  // Every block went back to its pool.
  EXPECT_EQ(message_pool().system_blocks(), int64_t{message_pool().cached_blocks()});
  // The counts match only when every block taken from the system is back in the cache.
  EXPECT_EQ(payload_pool.system_blocks(), int64_t{payload_pool.cached_blocks()});
  // clear hands the cached blocks back, so the system count drops to zero.
  payload_pool.clear();
  EXPECT_EQ(0, payload_pool.system_blocks());
}

// The largest frame the library writes, an 8K picture with alpha, read whole from a socket.
TEST(message_framing, an_8k_alpha_frame_arrives_whole) {
  const auto size = static_cast<uint32_t>(largest_frame_bytes);
  std::vector<uint64_t> words(size / 8);
  // Multiplying by an odd constant gives every word a distinct value, so a misplaced chunk fails
  // the compare.
  for (size_t i = 0; i < words.size(); ++i) words[i] = i * 0x9E3779B97F4A7C15u;
  const auto* payload = reinterpret_cast<const uint8_t*>(words.data());

  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  bool written = false;
  // This socket blocks, so write_pieces can finish only while the main thread reads, hence the
  // separate thread.
  std::thread writer([&] {
    const payload_part part{payload, size};
    wire_message_ref m = wire_message_ref::adopt(
        wire_message::wire_message_external(message_type_video, 0, 0, {&part, 1}, nullptr));
    scatter_list pieces;
    written = m && gather_message(*m, {}, pieces) && write_pieces(fds[0], pieces);
  });
  socket_source in(fds[1]);
  const read_outcome out = read_message(in, read_role::from_sender);
  writer.join();
  EXPECT_TRUE(written);
  ASSERT_EQ(read_status::message, out.status) << (out.reason ? out.reason : "");
  wire_message_ref m = wire_message_ref::adopt(out.message);
  ASSERT_EQ(size, m->payload_size());
  EXPECT_EQ(0, std::memcmp(payload, m->part_data(0), size));
  close(fds[0]);
  close(fds[1]);
}

// A connection may idle for as long as it likes between messages, but a peer that stops in the
// middle of one is dropped after the idle limit instead of holding the reader for ever.
TEST(message_framing, a_peer_that_stops_mid_message_is_dropped) {
  using namespace std::chrono_literals;
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  wire_message_ref m =
      wire_message_ref::adopt(wire_message::wire_message_owned(message_type_metadata, 1, 0, 5, 0));
  // The 5 bytes include the string's terminating NUL.
  m->append_payload("<x/>", 5);
  scatter_list pieces;
  ASSERT_TRUE(gather_message(*m, {}, pieces));
  std::vector<uint8_t> bytes;
  for (const auto& piece : pieces) bytes.insert(bytes.end(), piece.data, piece.data + piece.size);

  auto reading = std::async(std::launch::async, [&] {
    // The reader gives up after 100 ms without progress inside a message.
    socket_source in(fds[1], 100ms);
    const read_outcome first = read_message(in, read_role::from_sender);
    if (first.message) first.message->release();
    const read_outcome second = read_message(in, read_role::from_sender);
    if (second.message) second.message->release();
    return std::make_pair(first.status, second.status);
  });
  std::this_thread::sleep_for(300ms);  // idle between messages: allowed
  ASSERT_TRUE(write_pieces(fds[0], pieces));
  // Sends only the first 15 bytes of the same encoded message, so the second read starts a message
  // that never completes.
  ASSERT_TRUE(write_pieces(fds[0], {{bytes.data(), 15}}));  // the next one stops in its type header
  const bool ended = reading.wait_for(60s) == std::future_status::ready;
  // Makes sure a reader stuck past the 60 s wait returns, so reading.get() cannot hang.
  shutdown(fds[0], SHUT_RDWR);  // ends a reader that would otherwise wait for ever
  EXPECT_TRUE(ended);
  const auto [first, second] = reading.get();
  EXPECT_EQ(read_status::message, first);
  EXPECT_EQ(read_status::closed, second);
  close(fds[0]);
  close(fds[1]);
}

TEST(message_framing, write_fails_cleanly_when_the_peer_is_gone) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  // The peer is closed first, so write_pieces must report failure instead of letting SIGPIPE end
  // the process.
  close(fds[1]);
  const std::vector<uint8_t> bytes(100000, 7);
  EXPECT_FALSE(write_pieces(fds[0], {{bytes.data(), bytes.size()}}));  // no SIGPIPE
  close(fds[0]);
}

}  // namespace
