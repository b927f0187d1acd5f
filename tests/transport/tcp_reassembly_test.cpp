#include "transport/tcp_reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "core/clock.h"
#include "support/tcp_streams.h"
#include "support/udp_streams.h"
#include "transport/tcp_packet_intake.h"
#include "transport/tcp_packet_order.h"

namespace {

using namespace ZAV_tcp;
using namespace ZAV_tcp::tcp_details;
using zav::test::bytes;
using zav::test::recording_destination;
using zav::test::tcp_packet_bytes;
using order_type = packet_order<int>;
using kind = order_type::outcome::kind_type;

// Packets lie behind others in their receive buffers; the test packets lie this far in.
constexpr size_t at = 40;

packet_ref packet(uint16_t sequence, uint8_t flags, const bytes& payload) {
  packet_ref out = make_packet();
  message_header_t{static_cast<uint16_t>(tcp_header_size + payload.size()), sequence, 0, flags}.write(out->bytes + at);
  if (!payload.empty()) std::memcpy(out->bytes + at + tcp_header_size, payload.data(), payload.size());
  return out;
}

size_t valid_of(const packet_ref& p) { return message_header_t::read(p->bytes + at).length; }

bytes payload(uint16_t sequence, size_t n = 10) {
  bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(sequence * 7 + i);
  return out;
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The receiver's ordering and reassembly, driven by hand: a resumed connection offers its
// packet again, which may in turn resume another.
struct ordered_stream {
  recording_destination destination;
  order_type order;
  reassembly reassembler{destination, order.waiting()};
  std::vector<ready_entry> taken;
  std::vector<int> resumed_connections;
  bool stopped = false;
  int64_t now = 0;

  explicit ordered_stream(size_t max_ready = reassembly::default_max_message_packets) : order(max_ready) {}

  kind offer(int connection, const packet_ref& p) {
    const auto header = message_header_t::read(p->bytes + at);
    auto result = order.offer(connection, p, at, valid_of(p), header.sequence, header.flags, now);
    const kind first = result.kind;
    while (result.resumed) {
      const auto entry = *result.resumed;
      resumed_connections.push_back(entry.connection);
      EXPECT_EQ(at, entry.start);
      const auto h = message_header_t::read(entry.buffer->bytes + entry.start);
      result = order.offer(entry.connection, entry.buffer, entry.start, entry.valid, h.sequence, h.flags, now);
      EXPECT_EQ(kind::queued, result.kind);
    }
    return first;
  }

  // Passes over the messages queued so far without reassembling them: the tests that walk the
  // sequence numbers round to the wrap need only the order's state, not 65,000 message blocks.
  void skip() {
    order.take_ready(taken);
    taken.clear();
  }

  void drain() {
    order.take_ready(taken);
    for (auto& entry : taken) {
      if (!reassembler.take(entry)) stopped = true;
    }
    taken.clear();
  }
};

TEST(tcp_packet_order, arrival_2_0_1_on_three_connections_gives_one_message_in_order) {
  ordered_stream s;
  const auto p2 = packet(2, tcp_flag_last, payload(2));
  auto result = s.order.offer(3, p2, at, valid_of(p2), 2, tcp_flag_last, 0);
  EXPECT_EQ(kind::parked, result.kind);
  EXPECT_FALSE(result.wake);  // the gap is timed from here, by the reassembly thread's next wait
  EXPECT_EQ(1u, s.order.parked());

  EXPECT_EQ(kind::queued, s.offer(1, packet(0, tcp_flag_first, payload(0))));
  const auto p1 = packet(1, 0, payload(1));
  result = s.order.offer(2, p1, at, valid_of(p1), 1, 0, 0);
  ASSERT_TRUE(result.resumed);  // packet 1 makes packet 2 due: connection 3 reads on
  EXPECT_EQ(3, result.resumed->connection);
  EXPECT_EQ(p2, result.resumed->buffer);
  EXPECT_EQ(0u, s.order.parked());
  result = s.order.offer(3, p2, at, valid_of(p2), 2, tcp_flag_last, 0);
  EXPECT_EQ(kind::queued, result.kind);
  EXPECT_TRUE(result.wake);

  s.drain();
  ASSERT_EQ(1u, s.destination.messages.size());
  EXPECT_EQ(concat({payload(0), payload(1), payload(2)}), s.destination.messages[0]);
}

TEST(tcp_packet_order, sequence_numbers_wrap_from_65535_to_0) {
  ordered_stream s;
  for (uint32_t i = 0; i < 65535; ++i) {
    ASSERT_EQ(kind::queued, s.offer(1, packet(static_cast<uint16_t>(i), tcp_flag_first | tcp_flag_last, {})));
    if (i % 1024 == 0) s.skip();
  }
  s.skip();
  EXPECT_EQ(65535u, s.order.expected());
  // 0 comes early on one connection, 65535 on another.
  EXPECT_EQ(kind::parked, s.offer(2, packet(0, tcp_flag_last, payload(0))));
  EXPECT_EQ(kind::queued, s.offer(1, packet(65535, tcp_flag_first, payload(65535))));
  s.drain();
  EXPECT_EQ(1u, s.order.expected());
  EXPECT_EQ(concat({payload(65535), payload(0)}), s.destination.messages.back());
}

TEST(tcp_packet_order, a_gap_that_does_not_fill_drops_its_message_and_resynchronises) {
  ordered_stream s;
  constexpr int64_t timeout = 1'000'000'000;
  // Message A is packets 0, 1, 2; message B is packet 3. Packet 1 is lost.
  EXPECT_EQ(kind::queued, s.offer(1, packet(0, tcp_flag_first, payload(0))));
  s.now = 100;
  EXPECT_EQ(kind::parked, s.offer(2, packet(2, tcp_flag_last, payload(2))));
  EXPECT_EQ(kind::parked, s.offer(1, packet(3, tcp_flag_first | tcp_flag_last, payload(3))));
  ASSERT_TRUE(s.order.gap_deadline(timeout));
  EXPECT_EQ(100 + timeout, *s.order.gap_deadline(timeout));
  s.drain();
  EXPECT_TRUE(s.destination.messages.empty());

  auto resumed = s.order.resynchronise(100 + timeout);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(2, resumed->connection);
  EXPECT_EQ(kind::queued, s.offer(resumed->connection, resumed->buffer));  // resumes packet 3 too
  EXPECT_EQ(0u, s.order.parked());
  EXPECT_FALSE(s.order.gap_deadline(timeout));
  s.drain();
  ASSERT_EQ(1u, s.destination.messages.size());
  EXPECT_EQ(payload(3), s.destination.messages[0]);
  EXPECT_EQ(1u, s.reassembler.stats().dropped_incomplete);

  // The lost packet turning up late is passed over; the stream goes on.
  EXPECT_EQ(kind::stale, s.offer(3, packet(1, 0, payload(1))));
  EXPECT_EQ(kind::queued, s.offer(1, packet(4, tcp_flag_first | tcp_flag_last, payload(4))));
  s.drain();
  EXPECT_EQ(payload(4), s.destination.messages.back());
}

TEST(tcp_packet_order, resynchronisation_picks_the_earliest_parked_packet_across_the_wrap) {
  ordered_stream s;
  for (uint16_t i = 0; i < 65530; ++i) s.offer(1, packet(i, tcp_flag_first | tcp_flag_last, {}));
  s.skip();
  EXPECT_EQ(kind::parked, s.offer(2, packet(3, tcp_flag_first | tcp_flag_last, payload(3))));
  EXPECT_EQ(kind::parked, s.offer(3, packet(65533, tcp_flag_first | tcp_flag_last, payload(65533))));
  const auto resumed = s.order.resynchronise(0);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(3, resumed->connection);
}

TEST(tcp_packet_order, a_stuck_reassembly_thread_empties_the_queue_and_resynchronises) {
  ordered_stream s(8);
  for (uint16_t i = 0; i < 7; ++i) s.offer(1, packet(i, i == 0 ? tcp_flag_first : 0, payload(i)));
  EXPECT_EQ(7u, s.order.waiting().load());
  s.offer(1, packet(7, tcp_flag_last, payload(7)));
  EXPECT_EQ(1u, s.order.waiting().load());  // only the mark is left
  s.offer(1, packet(8, tcp_flag_last, payload(8)));  // the tail of the broken message
  s.offer(1, packet(9, tcp_flag_first | tcp_flag_last, payload(9)));
  s.drain();
  ASSERT_EQ(1u, s.destination.messages.size());
  EXPECT_EQ(payload(9), s.destination.messages[0]);
}

TEST(tcp_packet_order, wakes_reassembly_at_message_ends_and_every_1024_packets) {
  order_type order;
  std::vector<bool> wakes;
  for (uint16_t i = 0; i < 2100; ++i) {
    const uint8_t flags = i == 99 || i == 2099 ? tcp_flag_last : 0;
    wakes.push_back(order.offer(1, packet(i, flags, {}), at, 6, i, flags, 0).wake);
  }
  for (size_t i = 0; i < wakes.size(); ++i)
    EXPECT_EQ(i == 99 || i == 1023 || i == 2047 || i == 2099, wakes[i]) << i;
}

TEST(tcp_packet_order, random_interleavings_over_four_connections_keep_every_message_whole) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 20; ++round) {
    ordered_stream s;
    std::vector<bytes> sent;
    std::array<std::deque<packet_ref>, 4> connections;
    uint16_t sequence = 0;
    for (int m = 0; m < 30; ++m) {
      bytes message(1 + random() % 60000);
      for (auto& b : message) b = static_cast<uint8_t>(random());
      sent.push_back(message);
      for (size_t at = 0; at < message.size();) {
        const size_t n = std::min<size_t>(message.size() - at, 1 + random() % tcp_max_payload);
        uint8_t flags = (at == 0 ? tcp_flag_first : 0) | (at + n == message.size() ? tcp_flag_last : 0);
        connections[random() % 4].push_back(packet(sequence++, flags, bytes(message.begin() + at, message.begin() + at + n)));
        at += n;
      }
    }
    // Each connection delivers its packets in order; which connection is read next is random,
    // and a connection whose packet was parked is read again only once that packet went out.
    std::array<bool, 4> parked{};
    for (;;) {
      std::vector<int> readable;
      for (int c = 0; c < 4; ++c) {
        if (!parked[c] && !connections[c].empty()) readable.push_back(c);
      }
      if (readable.empty()) break;
      const int c = readable[random() % readable.size()];
      s.resumed_connections.clear();
      if (s.offer(c, connections[c].front()) == kind::parked) parked[c] = true;
      connections[c].pop_front();
      for (int resumed : s.resumed_connections) parked[resumed] = false;
      if (random() % 8 == 0) s.drain();
    }
    s.drain();
    EXPECT_EQ(0u, s.order.parked());
    ASSERT_EQ(sent, s.destination.messages) << "round " << round;
  }
}

struct entry_spec {
  int sequence;  // -1: resync mark, -2: stop
  uint8_t flags;
};

TEST(tcp_reassembly, delivers_whole_messages_and_drops_broken_ones) {
  struct reassembly_case {
    const char* name;
    std::vector<entry_spec> entries;
    std::vector<std::vector<int>> delivered;  // sequences whose payloads make each message
    uint32_t waiting = 0;
    size_t max_packets = reassembly::default_max_message_packets;
    int64_t caught_up_ago_ns = -1;  // when the queue was last found empty; -1: never
  };
  constexpr int64_t patience = reassembly::backlog_patience_ns;
  constexpr size_t any_length = reassembly::default_max_message_packets;
  const reassembly_case cases[] = {
      {"three packets", {{0, 1}, {1, 0}, {2, 2}}, {{0, 1, 2}}},
      {"single packets", {{0, 3}, {1, 3}}, {{0}, {1}}},
      {"first without last is dropped", {{0, 1}, {1, 0}, {2, 3}}, {{2}}},
      {"resync drops the message and skips to a first packet", {{0, 1}, {-1, 0}, {5, 2}, {6, 0}, {7, 3}}, {{7}}},
      {"too long for the limit", {{0, 1}, {1, 0}, {2, 0}, {3, 2}, {4, 1}, {5, 2}}, {{4, 5}}, 0, 3},
      {"at the limit", {{0, 1}, {1, 0}, {2, 2}}, {{0, 1, 2}}, 0, 3},
      {"64 waiting drop the message", {{0, 3}}, {}, 64},
      {"63 waiting do not", {{0, 3}}, {{0}}, 63},
      {"64 waiting just after the queue was empty do not (a burst)", {{0, 3}}, {{0}}, 64, any_length, patience / 2},
      {"64 waiting longer after it drop the message", {{0, 3}}, {}, 64, any_length, patience * 2},
      {"stop leaves an incomplete message undelivered", {{0, 3}, {1, 1}, {-2, 0}, {2, 2}}, {{0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_destination destination;
    std::atomic<uint32_t> waiting{c.waiting};
    reassembly reassembler(destination, waiting, c.max_packets);
    if (c.caught_up_ago_ns >= 0) reassembler.caught_up(Utilities::Thread::now_ns() - c.caught_up_ago_ns);
    bool running = true;
    for (const auto& e : c.entries) {
      ready_entry entry;
      if (e.sequence == -1) {
        entry.kind = ready_entry::kind_type::resync;
      } else if (e.sequence == -2) {
        entry.kind = ready_entry::kind_type::stop;
      } else {
        entry = ready_entry::packet_at(
            packet(static_cast<uint16_t>(e.sequence), e.flags, payload(static_cast<uint16_t>(e.sequence))), at);
      }
      if (!running) break;
      running = reassembler.take(entry);
    }
    std::vector<bytes> expected;
    for (const auto& m : c.delivered) {
      bytes b;
      for (int sequence : m) {
        const auto p = payload(static_cast<uint16_t>(sequence));
        b.insert(b.end(), p.begin(), p.end());
      }
      expected.push_back(b);
    }
    EXPECT_EQ(expected, destination.messages);
  }
}

TEST(tcp_reassembly, destination_that_refuses_or_takes_little_at_a_time) {
  std::atomic<uint32_t> waiting{0};
  const bytes big(16378, 0x5A);
  const auto feed = [&](reassembly& r) {
    ready_entry a = ready_entry::packet_at(packet(0, tcp_flag_first, big), at);
    ready_entry b = ready_entry::packet_at(packet(1, tcp_flag_last, payload(1)), at);
    r.take(a);
    r.take(b);
  };
  recording_destination slow;
  slow.take_at_most = 1000;
  reassembly slow_reassembly(slow, waiting);
  feed(slow_reassembly);
  ASSERT_EQ(1u, slow.messages.size());
  EXPECT_EQ(concat({big, payload(1)}), slow.messages[0]);
  EXPECT_EQ(16388u, slow.announced);

  recording_destination refusing;
  refusing.refuse = true;
  reassembly refused(refusing, waiting);
  feed(refused);
  EXPECT_TRUE(refusing.messages.empty());
  EXPECT_EQ(1u, refused.stats().refused);

  // A write that takes nothing abandons the message instead of spinning on it.
  recording_destination stuck;
  stuck.take_at_most = 0;
  reassembly abandoned(stuck, waiting);
  feed(abandoned);
  EXPECT_TRUE(stuck.messages.empty());
  EXPECT_EQ(1u, abandoned.stats().refused);
}

// Records the messages lent whole apart from those that came through write().
struct lending_destination : recording_destination {
  std::vector<ZAV_multicast::lent_message> lent;
  bool take(ZAV_multicast::lent_message& message) override {
    lent.push_back(message);
    return true;
  }
};

TEST(tcp_reassembly, payloads_back_to_back_from_a_block_start_are_lent_whole_else_written) {
  const meter_ref meter = std::make_shared<storage_meter>();
  const auto pool = message_block_pool::make(1 << 20, meter);
  // Payloads 0 and 1 laid out in a block from `first` on, `gap` bytes apart.
  const auto entries = [&](size_t first, size_t gap) {
    const block_ref block = pool->get();
    std::vector<ready_entry> out;
    size_t at_byte = first;
    for (uint16_t sequence = 0; sequence < 2; ++sequence) {
      const bytes p = payload(sequence, 3000);
      std::memcpy(block->bytes() + at_byte, p.data(), p.size());
      ready_entry entry;
      entry.header = {static_cast<uint16_t>(tcp_header_size + p.size()), sequence, 0,
                      sequence == 0 ? tcp_flag_first : tcp_flag_last};
      entry.block = block;
      entry.payload = packet_data(block, block->bytes() + at_byte);
      out.push_back(std::move(entry));
      at_byte += p.size() + gap;
    }
    return out;
  };
  const bytes whole = concat({payload(0, 3000), payload(1, 3000)});
  struct layout_case {
    size_t first, gap;
    bool lent;
  };
  for (const auto& c : {layout_case{0, 0, true}, layout_case{16, 0, false}, layout_case{0, 8, false}}) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.gap);
    lending_destination destination;
    std::atomic<uint32_t> waiting{0};
    reassembly reassembler(destination, waiting);
    for (auto& entry : entries(c.first, c.gap)) reassembler.take(entry);
    EXPECT_EQ(1u, reassembler.stats().delivered);
    if (c.lent) {
      ASSERT_EQ(1u, destination.lent.size());
      EXPECT_TRUE(destination.messages.empty());
      const auto& m = destination.lent[0];
      EXPECT_EQ(whole, bytes(m.bytes, m.bytes + m.size));
      EXPECT_NE(nullptr, m.keep);  // the block stays while the destination holds it
    } else {
      EXPECT_TRUE(destination.lent.empty());
      EXPECT_EQ(std::vector<bytes>{whole}, destination.messages);
    }
  }
  // By default a lent message goes through begin(), write() and end().
  recording_destination plain;
  std::atomic<uint32_t> waiting{0};
  reassembly reassembler(plain, waiting);
  for (auto& entry : entries(0, 0)) reassembler.take(entry);
  EXPECT_EQ(std::vector<bytes>{whole}, plain.messages);
}

// The receiver's intake driven by hand over two connections, as its reads would fill them: a
// packet whose header came first has its payload read into its block, one that came early waits
// with only its header read, and the message is lent whole.
struct hand_intake {
  packet_intake<int> intake{64 << 20, 1000};
  std::array<read_position, 2> at;
  std::array<bool, 2> parked{};
  std::vector<packet_intake<int>::parked_packet> resumed;
  size_t largest_read = 0;

  hand_intake() {
    for (auto& a : at) a.buffer = intake.make_buffer();
  }
  // Lets connection `c` read `data` as one read would: its payload under way first, the packets
  // read ahead, then the buffer's room; returns what did not fit.
  bytes read(int c, const bytes& data) {
    const size_t n = intake.read_bytes(at[static_cast<size_t>(c)], data.data(), data.size());
    largest_read = std::max(largest_read, n);
    take(c);
    return bytes(data.begin() + static_cast<ptrdiff_t>(n), data.end());
  }
  void take(int c) {
    parked[static_cast<size_t>(c)] =
        intake.take(c, at[static_cast<size_t>(c)], resumed, 0).kind == packet_intake<int>::stop_kind::parked;
    while (!resumed.empty()) {
      auto next = std::move(resumed.back());
      resumed.pop_back();
      at[static_cast<size_t>(next.connection)] = packet_intake<int>::resume(std::move(next));
      take(next.connection);
    }
  }
  // Reads all of `data` on `c`, read after read, while the connection is not parked.
  bytes read_all(int c, bytes data) {
    while (!data.empty() && !parked[static_cast<size_t>(c)]) data = read(c, data);
    return data;
  }
  // Hands what is ready to a reassembly, as its thread would.
  void deliver(reassembly& reassembler) {
    std::vector<ready_entry> work;
    {
      std::lock_guard lock(intake.mutex());
      intake.order().take_ready(work);
    }
    for (auto& entry : work) reassembler.take(entry);
  }
};

TEST(tcp_reassembly, blocks_of_a_burst_are_kept_for_the_next_one_within_the_byte_budget) {
  const meter_ref meter = std::make_shared<storage_meter>();
  const size_t capacity = size_t{40} << 20;  // address space only: no page is touched here
  const auto pool = message_block_pool::make(capacity, meter);
  // `count` blocks at once, each with `used` bytes laid out, all given back together.
  const auto burst = [&](size_t count, size_t used) {
    std::vector<block_ref> blocks;
    std::vector<const uint8_t*> addresses;
    for (size_t i = 0; i < count; ++i) {
      blocks.push_back(pool->get());
      blocks.back()->used = used;
      addresses.push_back(blocks.back()->bytes());
    }
    std::sort(addresses.begin(), addresses.end());
    return addresses;
  };
  // Ten messages of a megabyte back to back: the next ten take the same blocks (nothing mapped
  // or faulted in anew).
  const auto first = burst(10, size_t{1} << 20);
  EXPECT_EQ(10u, pool->kept());
  EXPECT_EQ(first, burst(10, size_t{1} << 20));
  // Blocks of the largest messages keep at most kept_bytes each, and the pool no more than
  // kept_total_bytes of them.
  burst(10, capacity);
  EXPECT_EQ(message_block_pool::kept_total_bytes / message_block_pool::kept_bytes, pool->kept());
  EXPECT_EQ(0u, meter->bytes.load());
}

TEST(tcp_packet_intake, payloads_are_read_into_the_block_and_the_message_is_lent_whole) {
  hand_intake h;
  const bytes p0 = payload(0, tcp_max_payload), p1 = payload(1, tcp_max_payload), p2 = payload(2, 5000);
  const bytes on0 = concat({tcp_packet_bytes(0, tcp_flag_first, p0), tcp_packet_bytes(2, tcp_flag_last, p2)});
  const bytes on1 = tcp_packet_bytes(1, 0, p1);
  // Packet 1 comes first: its connection parks with only the header read.
  bytes rest1 = h.read_all(1, on1);
  EXPECT_TRUE(h.parked[1]);
  EXPECT_EQ(p1.size(), rest1.size());
  // Packet 0's payload goes into its block; then packet 1 is due and connection 1 reads on into
  // the block, while connection 0 waits with packet 2's header.
  bytes rest0 = h.read_all(0, on0);
  EXPECT_TRUE(h.parked[0]);
  EXPECT_EQ(p2.size(), rest0.size());
  EXPECT_FALSE(h.parked[1]);
  ASSERT_TRUE(h.at[1].direct);
  EXPECT_EQ(tcp_max_payload, h.at[1].direct_left);
  EXPECT_TRUE(h.read_all(1, rest1).empty());
  EXPECT_FALSE(h.parked[0]);
  ASSERT_TRUE(h.at[0].direct);
  EXPECT_TRUE(h.read_all(0, rest0).empty());

  lending_destination destination;
  {
    reassembly reassembler(destination, h.intake.order().waiting());
    h.deliver(reassembler);
  }
  ASSERT_EQ(1u, destination.lent.size());
  const auto& m = destination.lent[0];
  EXPECT_EQ(concat({p0, p1, p2}), bytes(m.bytes, m.bytes + m.size));
  EXPECT_GE(h.intake.pinned_bytes(), m.size);  // counted while lent
  destination.lent.clear();
  EXPECT_EQ(2 * tcp_receive_buffer_size, h.intake.pinned_bytes());  // only the two buffers
}

TEST(tcp_packet_intake, a_connection_lost_while_its_payload_is_read_costs_that_message_only) {
  hand_intake h;
  const bytes lost = tcp_packet_bytes(0, tcp_flag_first, payload(0, tcp_max_payload));
  EXPECT_TRUE(h.read_all(0, bytes(lost.begin(), lost.begin() + 50)).empty());
  ASSERT_TRUE(h.at[0].direct);
  h.intake.abandon(h.at[0]);  // its connection ends here
  bytes rest = h.read_all(1, concat({tcp_packet_bytes(1, tcp_flag_last, payload(1, 4000)),
                                     tcp_packet_bytes(2, tcp_flag_first | tcp_flag_last, payload(2, 4000))}));
  EXPECT_TRUE(h.parked[1]);  // packet 0 will not come: the gap is given up
  std::optional<packet_intake<int>::parked_packet> due;
  {
    std::lock_guard lock(h.intake.mutex());
    due = h.intake.order().resynchronise(0);
  }
  ASSERT_TRUE(due);
  h.at[1] = packet_intake<int>::resume(std::move(*due));
  h.take(1);
  EXPECT_TRUE(h.read_all(1, rest).empty());
  recording_destination destination;
  reassembly reassembler(destination, h.intake.order().waiting());
  h.deliver(reassembler);
  EXPECT_EQ(std::vector<bytes>{payload(2, 4000)}, destination.messages);
}

// Messages cut into packets of the given payload sizes, numbered from 0, and dealt to two
// connections: the packets' streams per connection, and the messages' payloads.
struct dealt_stream {
  std::array<bytes, 2> on;
  std::vector<bytes> messages;
};
dealt_stream deal(const std::vector<std::vector<size_t>>& messages, int (*connection_of)(uint16_t)) {
  dealt_stream out;
  uint16_t sequence = 0;
  for (const auto& sizes : messages) {
    bytes whole;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const uint8_t flags = static_cast<uint8_t>((i == 0 ? tcp_flag_first : 0) | (i + 1 == sizes.size() ? tcp_flag_last : 0));
      const bytes p = payload(sequence, sizes[i]);
      whole.insert(whole.end(), p.begin(), p.end());
      const bytes packet = tcp_packet_bytes(sequence, flags, p);
      bytes& stream = out.on[static_cast<size_t>(connection_of(sequence))];
      stream.insert(stream.end(), packet.begin(), packet.end());
      ++sequence;
    }
    out.messages.push_back(std::move(whole));
  }
  return out;
}

std::vector<size_t> full_packets(size_t count, size_t last) {
  std::vector<size_t> sizes(count, tcp_max_payload);
  sizes.push_back(last);
  return sizes;
}

TEST(tcp_packet_intake, packets_read_ahead_land_in_place_or_move_where_they_belong) {
  constexpr size_t P = tcp_max_payload;
  const auto in_turn = [](uint16_t s) { return s % 2; };
  const auto in_runs_of_three = [](uint16_t s) { return (s / 3) % 2; };
  struct case_type {
    const char* name;
    std::vector<std::vector<size_t>> messages;
    int (*connection_of)(uint16_t);
    size_t read_size;  // bytes offered to one read
    int first;         // the connection read first
  };
  const case_type cases[] = {
      {"full packets, the second connection read first", {full_packets(15, P), full_packets(19, P)}, in_turn, 1 << 20, 1},
      {"short last packets, the next message behind each", {full_packets(9, 5000), full_packets(4, 100), {P}, full_packets(12, 7)},
       in_turn, 1 << 20, 0},
      {"a message's first packet where its predecessor's next was foreseen", {full_packets(2, P), full_packets(2, 300), full_packets(8, P)},
       in_turn, 1 << 20, 0},
      {"reads ending inside payloads and headers", {full_packets(13, 4000), full_packets(9, P)}, in_turn, 40'003, 1},
      {"packets dealt in runs: other numbers than foreseen", {full_packets(17, 2000), full_packets(11, P)}, in_runs_of_three, 1 << 20, 0},
      {"a short packet inside a message moves those read ahead behind it", {{P, P, P, 3000, P, P, P, P, P, P, P, 10}},
       in_turn, 1 << 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hand_intake h;
    dealt_stream stream = deal(c.messages, c.connection_of);
    // The connections take turns, one read each while they can read.
    for (int turn = 0, idle = 0; idle < 2 && turn < 100000; ++turn) {
      const int k = (c.first + turn) % 2;
      bytes& data = stream.on[static_cast<size_t>(k)];
      if (data.empty() || h.parked[static_cast<size_t>(k)]) {
        ++idle;
        continue;
      }
      idle = 0;
      const size_t offered = std::min(c.read_size, data.size());
      bytes rest = h.read(k, bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(offered)));
      rest.insert(rest.end(), data.begin() + static_cast<ptrdiff_t>(offered), data.end());
      data = std::move(rest);
    }
    EXPECT_TRUE(stream.on[0].empty() && stream.on[1].empty());
    EXPECT_GT(h.largest_read, 2 * tcp_max_packet);  // packets were read ahead
    lending_destination destination;
    {
      reassembly reassembler(destination, h.intake.order().waiting());
      h.deliver(reassembler);
    }
    std::vector<bytes> got = destination.messages;
    for (const auto& m : destination.lent) got.emplace_back(m.bytes, m.bytes + m.size);
    EXPECT_EQ(c.messages.size(), destination.lent.size());  // each laid out whole in its block
    EXPECT_EQ(stream.messages, got);
    destination.lent.clear();
    EXPECT_EQ(2 * tcp_receive_buffer_size, h.intake.pinned_bytes());
  }
}

TEST(tcp_packet_intake, messages_back_to_back_are_read_into_place_whichever_connection_each_starts_on) {
  // 1080p frames (28 full packets and a short one) over two connections, each starting on the
  // connection the sender picks; the connections take turns, reading all they are offered.
  constexpr size_t frames = 6;
  const auto dealt = [](uint16_t s) {
    constexpr int starts[frames] = {0, 1, 1, 0, 1, 0};
    return (s % 29 + starts[s / 29]) % 2;
  };
  hand_intake h;
  dealt_stream stream = deal(std::vector<std::vector<size_t>>(frames, full_packets(28, 11'416)), dealt);
  for (int turn = 0, idle = 0; idle < 2 && turn < 100000; ++turn) {
    bytes& data = stream.on[static_cast<size_t>(turn % 2)];
    if (data.empty() || h.parked[static_cast<size_t>(turn % 2)]) {
      ++idle;
      continue;
    }
    idle = 0;
    data = h.read(turn % 2, data);
  }
  EXPECT_TRUE(stream.on[0].empty() && stream.on[1].empty());
  lending_destination destination;
  {
    reassembly reassembler(destination, h.intake.order().waiting());
    h.deliver(reassembler);
  }
  ASSERT_EQ(frames, destination.lent.size());
  for (size_t m = 0; m < frames; ++m) {
    const auto& lent = destination.lent[m];
    EXPECT_EQ(stream.messages[m], bytes(lent.bytes, lent.bytes + lent.size));
  }
  // Each read goes where its packets belong: what is copied besides (the first packets, before
  // the connections' strides are known, and the bytes of a next message behind a short last
  // packet) stays a small part of the stream. Predicting a message's packets from the step into
  // its first packet, or beyond the length of the messages before, copies a quarter or more.
  const size_t total = frames * 470'000;
  EXPECT_LT(h.intake.copied_bytes(), total / 8);
}

TEST(tcp_packet_intake, a_connection_lost_while_it_reads_ahead_frees_the_places_it_foresaw) {
  hand_intake h;
  // Message 0: packets 0-5, dealt in turn; connection 0 is lost inside packet 2, while it reads
  // packets 4, 6, 8... ahead. Messages 1 (packet 6) and 2 (packets 7-16) then come on connection
  // 1 alone; message 2 is laid out in message 0's block, where those packets were foreseen.
  const dealt_stream stream =
      deal({full_packets(5, 1000), {100}, full_packets(9, 3000)}, [](uint16_t s) { return s < 6 ? s % 2 : 1; });
  const auto second_message = stream.on[1].begin() + 2 * tcp_max_packet + tcp_header_size + 1000;
  bytes rest1 = h.read_all(1, bytes(stream.on[1].begin(), second_message));  // parks at packet 1
  const bytes& on0 = stream.on[0];
  const size_t up_to_2 = tcp_max_packet + tcp_header_size;  // packet 0 and the header of 2
  EXPECT_TRUE(h.read_all(0, bytes(on0.begin(), on0.begin() + up_to_2)).empty());
  rest1 = h.read_all(1, rest1);  // packet 1 whole; packet 2 is due, connection 1 parks at 3
  ASSERT_TRUE(h.at[0].direct);
  EXPECT_EQ(2u, h.at[0].direct->header.sequence);
  EXPECT_TRUE(h.read(0, bytes(on0.begin() + up_to_2, on0.begin() + up_to_2 + 1000)).empty());
  EXPECT_EQ(packet_intake<int>::max_ahead, h.at[0].ahead.predicted);  // packets 4, 6, 8... foreseen
  h.intake.abandon(h.at[0]);
  // Packets 2 and 4 will not come: the gaps are given up and message 0 is dropped.
  for (int gap = 0; gap < 2; ++gap) {
    ASSERT_TRUE(h.parked[1]);
    std::optional<packet_intake<int>::parked_packet> due;
    {
      std::lock_guard lock(h.intake.mutex());
      due = h.intake.order().resynchronise(0);
    }
    ASSERT_TRUE(due);
    h.at[1] = packet_intake<int>::resume(std::move(*due));
    h.parked[1] = false;
    h.take(1);
    rest1 = h.read_all(1, rest1);
  }
  EXPECT_TRUE(rest1.empty());
  lending_destination destination;
  reassembly reassembler(destination, h.intake.order().waiting());
  h.deliver(reassembler);  // message 0's block goes back to the pool, for message 1
  EXPECT_TRUE(h.read_all(1, bytes(second_message, stream.on[1].end())).empty());
  h.deliver(reassembler);
  EXPECT_TRUE(destination.messages.empty());
  ASSERT_EQ(2u, destination.lent.size());  // laid out whole: nothing foreseen is left in the way
  for (size_t i = 0; i < 2; ++i) {
    const auto& m = destination.lent[i];
    EXPECT_EQ(stream.messages[i + 1], bytes(m.bytes, m.bytes + m.size));
  }
  destination.lent.clear();
  EXPECT_EQ(2 * tcp_receive_buffer_size, h.intake.pinned_bytes());
}

}  // namespace
