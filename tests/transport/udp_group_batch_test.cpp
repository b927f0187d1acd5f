#include "transport/udp_group_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/udp.h>

#include <numeric>
#include <random>

#include "support/simd_check.h"
#include "support/udp_streams.h"
#include "transport/udp_receive_batch.h"

namespace {

using namespace ZAV_multicast;
using zav::test::bytes;

TEST(udp_group_batch, hundred_byte_message) {
  bytes message(100);
  std::iota(message.begin(), message.end(), 0);
  uint16_t counter = 0;
  const auto datagrams = zav::test::udp_datagrams_of(message, counter, 0x11223344, true);
  ASSERT_EQ(16u, datagrams.size());
  EXPECT_EQ(16, counter);
  for (size_t k = 0; k < 14; ++k) {
    ASSERT_EQ(14u, datagrams[k].size()) << k;
    EXPECT_EQ(k, datagrams[k][0]);
    EXPECT_EQ(k == 0 ? 0x01 : 0x00, datagrams[k][2]);
    EXPECT_EQ(message[k * 7], datagrams[k][7]);
  }
  EXPECT_EQ((bytes{14, 0, 0x02, 0x44, 0x33, 0x22, 0x11, 98, 99}), datagrams[14]);

  const bytes& parity = datagrams[15];
  ASSERT_EQ(25u, parity.size());
  EXPECT_EQ(15, parity[0]);
  EXPECT_EQ(0x03, parity[2]);
  EXPECT_EQ((bytes{0x64, 0, 0, 0}), bytes(parity.end() - 4, parity.end()));
  // XOR of the 15 headers: sequences 0..14 XOR to 15, flags 01^02, an odd count of stream ids.
  EXPECT_EQ((bytes{15, 0, 0x03, 0x44, 0x33, 0x22, 0x11}), bytes(parity.begin() + 7, parity.begin() + 14));
}

TEST(udp_group_batch, sixteen_byte_message_has_empty_datagrams) {
  const bytes message(16, 0xAB);
  uint16_t counter = 0;
  const auto datagrams = zav::test::udp_datagrams_of(message, counter, 1, true);
  for (size_t k = 0; k < 15; ++k) EXPECT_EQ(k < 8 ? 9u : 7u, datagrams[k].size()) << k;
  EXPECT_EQ(0x01, datagrams[0][2]);
  EXPECT_EQ(0x02, datagrams[14][2]);
}

TEST(udp_group_batch, numbering_wraps_and_keeps_groups_aligned) {
  const bytes message(21601, 1);  // two groups
  uint16_t counter = 65520;
  const auto with_parity = zav::test::udp_datagrams_of(message, counter, 1, true);
  ASSERT_EQ(32u, with_parity.size());
  EXPECT_EQ(16, counter);
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(static_cast<uint16_t>(65520 + i), udp_sequence_of(with_parity[i].data()));
  }
  EXPECT_EQ(18u + 721u, with_parity[15].size());
  EXPECT_EQ(18u + 720u, with_parity[31].size());
  EXPECT_EQ(7u + 707u, with_parity[14].size());

  // Without parity the parity number is skipped all the same.
  counter = 100;
  const auto without = zav::test::udp_datagrams_of(message, counter, 1, false);
  ASSERT_EQ(30u, without.size());
  EXPECT_EQ(116, udp_sequence_of(without[15].data()));
  EXPECT_EQ(132, counter);
}

TEST(udp_group_batch, send_hands_every_datagram_to_the_kernel) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length));

  bytes message(3000);
  std::iota(message.begin(), message.end(), 0);
  uint16_t counter = 0;
  const auto expected = zav::test::udp_datagrams_of(message, counter, 9, true);

  // The same batch again, sent for real.
  packetize packetizer;
  const auto& results = packetizer([&](size_t i, size_t j) -> udp_span {
    return i == 0 && j == 0 ? udp_span{message.data(), message.size()} : udp_span{};
  });
  udp_group_batch batch;
  counter = 0;
  batch.build(*results[0]->first_group, counter, true, true, 9, true);
  EXPECT_EQ(16u, batch.send(sender, reinterpret_cast<sockaddr*>(&address), sizeof address));

  for (const bytes& want : expected) {
    bytes got(2000);
    const ssize_t n = ::recv(receiver, got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(want, got);
  }
  // A send error (here: no destination on an unconnected socket) drops the batch.
  EXPECT_EQ(0u, batch.send(sender, nullptr, 0));
  ::close(sender);
  ::close(receiver);
}

namespace segmented {

struct socket_pair {
  socket_pair() {
    receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int buffer = 4 << 20;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~socket_pair() {
    ::close(sender);
    ::close(receiver);
  }
  // Sends the message's groups as the sender does; returns the datagrams sent.
  size_t send(const bytes& message, bool parity, bool& segmentation) const {
    packetize packetizer;
    const auto& results = packetizer([&](size_t i, size_t j) -> udp_span {
      return i == 0 && j == 0 ? udp_span{message.data(), message.size()} : udp_span{};
    });
    udp_group_batch batch;
    uint16_t counter = 0;
    size_t sent = 0;
    for (const udp_group* group = results[0]->first_group; group; group = group->next) {
      batch.build(*group, counter, group == results[0]->first_group, !group->next, 9, parity);
      sent += batch.send(sender, reinterpret_cast<const sockaddr*>(&address), sizeof address, &segmentation);
    }
    return sent;
  }
  std::vector<bytes> receive_plain() const {
    std::vector<bytes> out;
    for (;;) {
      bytes got(70000);
      const ssize_t n = ::recv(receiver, got.data(), got.size(), MSG_DONTWAIT);
      if (n < 0) return out;
      got.resize(static_cast<size_t>(n));
      out.push_back(got);
    }
  }

  int receiver, sender;
  sockaddr_in address{};
};

// Message sizes whose groups hold runs of full chunks, one shorter chunk, empty chunks and a
// last group with another chunk size.
const size_t sizes[] = {1, 16, 100, 3000, 21600, 21601, 50000};

// Runs of equal datagrams go to the kernel as one segmented send, and leave it as the very
// datagrams a datagram-by-datagram send gives, in the same order.
TEST(udp_group_batch, segmented_sends_leave_as_the_same_datagrams) {
  std::mt19937_64 rng(3);
  for (const bool parity : {true, false}) {
    for (const size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << size << (parity ? " with parity" : ""));
      const bytes message = zav::test::random_bytes(size, rng);
      uint16_t counter = 0;
      const auto expected = zav::test::udp_datagrams_of(message, counter, 9, parity);
      socket_pair pair;
      bool segmentation = true;
      EXPECT_EQ(expected.size(), pair.send(message, parity, segmentation));
      EXPECT_TRUE(segmentation);
      EXPECT_EQ(expected, pair.receive_plain());
    }
  }
}

// A socket that refuses segmentation (here: one sending without checksums) clears the flag, and
// the datagrams still go, one by one.
TEST(udp_group_batch, a_socket_refusing_segmentation_gets_single_datagrams) {
  std::mt19937_64 rng(4);
  const bytes message = zav::test::random_bytes(50000, rng);
  uint16_t counter = 0;
  const auto expected = zav::test::udp_datagrams_of(message, counter, 9, true);
  socket_pair pair;
  const int on = 1;
  ASSERT_EQ(0, ::setsockopt(pair.sender, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on));
  bool segmentation = true;
  EXPECT_EQ(expected.size(), pair.send(message, true, segmentation));
  EXPECT_FALSE(segmentation);
  EXPECT_EQ(expected, pair.receive_plain());
}

// The receiving side with coalescing on: runs arrive as one buffer each and are cut back into the
// datagrams that were sent. Without it (as on a system that lacks it), every buffer is one.
TEST(udp_receive_batch, coalesced_runs_come_apart_at_every_datagram_boundary) {
  std::mt19937_64 rng(5);
  for (const bool coalesce : {true, false}) {
    for (const size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << size << (coalesce ? " coalesced" : ""));
      const bytes message = zav::test::random_bytes(size, rng);
      uint16_t counter = 0;
      const auto expected = zav::test::udp_datagrams_of(message, counter, 9, true);
      socket_pair pair;
      udp_receive_batch batch(pair.receiver);
      if (!coalesce) {
        const int off = 0;
        ::setsockopt(pair.receiver, SOL_UDP, UDP_GRO, &off, sizeof off);
      }
      bool segmentation = true;
      pair.send(message, true, segmentation);
      std::vector<bytes> got;
      size_t buffers = 0;
      for (int received; (received = batch.receive(pair.receiver)) > 0;) {
        buffers += static_cast<size_t>(received);
        udp_receive_batch::datagram_view view;
        for (; batch.peek(view); batch.advance()) {
          EXPECT_FALSE(view.oversized);
          EXPECT_EQ(AF_INET, view.source->sin6_family);
          got.emplace_back(view.bytes, view.bytes + view.length);
        }
      }
      EXPECT_EQ(expected, got);
      if (coalesce && size >= 3000) {
        EXPECT_LT(buffers, expected.size());
      } else if (!coalesce) {
        EXPECT_EQ(expected.size(), buffers);
      }
    }
  }
}

}  // namespace segmented

}  // namespace
