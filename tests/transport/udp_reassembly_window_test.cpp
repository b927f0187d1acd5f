#include "transport/udp_reassembly_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "support/simd_check.h"
#include "support/udp_streams.h"

namespace {

using namespace ZAV_multicast;
using zav::test::bytes;

constexpr uint32_t stream_id = 0x5A5A0001;

class window_test : public testing::Test {
 protected:
  zav::test::recording_destination destination;
  std::vector<std::string> reports;
  reassembly_window window{destination, stream_id,
                           [this](const char* text) { reports.emplace_back(text); }};
  std::mt19937_64 rng{11};

  void feed(const bytes& datagram) { window.reassemble(zav::test::make_udp_datagram(datagram)); }
  void feed_all(const std::vector<bytes>& datagrams) {
    for (const bytes& d : datagrams) feed(d);
  }
  bytes message(size_t size) { return zav::test::random_bytes(size, rng); }
  std::vector<bytes> datagrams_of(const bytes& m, uint16_t& counter, bool parity = true) {
    return zav::test::udp_datagrams_of(m, counter, stream_id, parity);
  }
  bool reported(const char* text) const {
    return std::find(reports.begin(), reports.end(), text) != reports.end();
  }
};

TEST_F(window_test, delivers_when_the_last_data_datagram_arrives) {
  const bytes m = message(3 * 21600);
  uint16_t counter = 0;
  const auto datagrams = datagrams_of(m, counter);
  ASSERT_EQ(48u, datagrams.size());
  for (size_t i = 0; i < 46; ++i) {
    feed(datagrams[i]);
    EXPECT_TRUE(destination.messages.empty()) << i;
  }
  feed(datagrams[46]);
  ASSERT_EQ(1u, destination.messages.size());
  EXPECT_EQ(m, destination.messages[0]);
  EXPECT_EQ(48, window.base());
  // The third group's parity now lies behind the base: dropped without a word.
  feed(datagrams[47]);
  EXPECT_EQ(1u, destination.messages.size());
  EXPECT_EQ(48, window.base());
  EXPECT_TRUE(reports.empty());
}

TEST_F(window_test, one_loss_per_group_is_rebuilt) {
  const bytes m = message(70001);  // four groups
  uint16_t counter = 0;
  auto datagrams = datagrams_of(m, counter);
  // Lose data datagram 0 of group 0 (the first flag comes from parity), 14 of group 1, 7 and 3.
  const size_t lost[] = {0, 16 + 14, 32 + 7, 48 + 3};
  for (size_t i = std::size(lost); i-- > 0;) datagrams.erase(datagrams.begin() + static_cast<ptrdiff_t>(lost[i]));
  feed_all(datagrams);
  ASSERT_EQ(1u, destination.messages.size());
  EXPECT_EQ(m, destination.messages[0]);
}

TEST_F(window_test, two_losses_in_a_group_lose_only_that_message) {
  uint16_t counter = 0;
  const bytes a = message(30000), b = message(500);
  auto first = datagrams_of(a, counter);
  first.erase(first.begin() + 3, first.begin() + 5);
  feed_all(first);
  EXPECT_TRUE(destination.messages.empty());
  feed_all(datagrams_of(b, counter));
  ASSERT_EQ(1u, destination.messages.size());
  EXPECT_EQ(b, destination.messages[0]);
  EXPECT_TRUE(reported("Likely packet drop."));
  EXPECT_EQ(48, window.base());
}

TEST_F(window_test, groups_in_reverse_order) {
  const bytes m = message(4 * 21600);
  uint16_t counter = 0;
  const auto datagrams = datagrams_of(m, counter);
  for (size_t group = 4; group-- > 0;) {
    for (size_t k = 0; k < 16; ++k) feed(datagrams[group * 16 + k]);
    if (group > 0) {
      EXPECT_TRUE(destination.messages.empty());
      EXPECT_EQ(-1, window.slot_of(static_cast<uint16_t>(group * 16)).message_start);
    }
  }
  ASSERT_EQ(1u, destination.messages.size());
  EXPECT_EQ(m, destination.messages[0]);
}

TEST_F(window_test, stream_jumps_and_late_datagrams) {
  struct jump_case {
    uint16_t base, sequence, new_base;
    const char* report;  // nullptr: none
  };
  const jump_case cases[] = {
      {0, 30000, 30000, "Resync with signal."},
      {0, 29999, 29984, "Resync with signal."},
      {0, 9600, 1424, "Forward shift signal."},
      {0, 8191, 0, nullptr},
      {100, 65500, 65488, "Resync with signal."},  // 136 behind
      {100, 65530, 100, nullptr},                  // 106 behind: late, dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    reports.clear();
    window.flush_window(c.base);
    bytes datagram(20, 0);
    const bool resync = c.report && std::string(c.report) == "Resync with signal.";
    if (resync) {
      // A lone far-ahead datagram is passed over; a second one in its group confirms the jump.
      udp_packet_header{static_cast<uint16_t>(c.sequence ^ 1), 0, stream_id}.write(datagram.data());
      feed(datagram);
      EXPECT_EQ(c.base, window.base());
      EXPECT_TRUE(reports.empty());
    }
    udp_packet_header{c.sequence, 0, stream_id}.write(datagram.data());
    feed(datagram);
    EXPECT_EQ(c.new_base, window.base());
    EXPECT_EQ(c.report ? std::vector<std::string>{c.report} : std::vector<std::string>{}, reports);
    EXPECT_EQ(c.report || c.sequence == 8191 ? 1u : 0u, window.slot_of(c.sequence).count);
  }
  // After the forward shift the datagram's group is the newest one the window holds.
  window.flush_window(0);
  bytes datagram(20, 0);
  udp_packet_header{9600, 0, stream_id}.write(datagram.data());
  feed(datagram);
  EXPECT_EQ(511u, static_cast<uint16_t>(9600 - window.base()) / 16);
}

// One datagram far ahead of the stream does not flush the messages under way.
TEST_F(window_test, a_lone_far_ahead_datagram_flushes_nothing) {
  const bytes m = message(3 * 21600 + 500);
  uint16_t counter = 0;
  auto datagrams = datagrams_of(m, counter);
  const bytes last = datagrams.back();
  datagrams.pop_back();
  feed_all(datagrams);
  for (const uint16_t stray : {20000, 50000}) {  // far apart: neither confirms the other
    bytes datagram(20, 0);
    udp_packet_header{stray, 0, stream_id}.write(datagram.data());
    feed(datagram);
  }
  feed(last);
  ASSERT_EQ(1u, destination.messages.size());
  EXPECT_EQ(m, destination.messages[0]);
  EXPECT_FALSE(reported("Resync with signal."));
}

TEST_F(window_test, without_parity_a_single_loss_loses_the_message) {
  uint16_t counter = 0;
  const bytes a = message(1000), b = message(1000);
  auto first = datagrams_of(a, counter, false);
  ASSERT_EQ(15u, first.size());
  feed_all(first);
  ASSERT_EQ(1u, destination.messages.size());
  auto second = datagrams_of(b, counter, false);
  second.erase(second.begin() + 6);
  feed_all(second);
  EXPECT_EQ(1u, destination.messages.size());
}

TEST_F(window_test, inconsistent_chunks_and_forged_parity_discard_the_message) {
  uint16_t counter = 0;
  // Data datagram 5 one byte longer than datagram 4: chunk lengths must not grow.
  auto grown = datagrams_of(message(1000), counter);
  grown[5].push_back(0);
  feed_all(grown);
  EXPECT_TRUE(destination.messages.empty());
  EXPECT_TRUE(reported("Packet error detected (serious problem)."));
  EXPECT_EQ(16, window.base());

  // A parity datagram whose rebuilt header names a datagram that is present.
  reports.clear();
  auto forged = datagrams_of(message(1000), counter);
  forged[15][7] ^= 0x02;
  forged.erase(forged.begin() + 2);
  feed_all(forged);
  EXPECT_TRUE(destination.messages.empty());
  EXPECT_TRUE(reported("Packet error detected (serious problem)."));
  EXPECT_EQ(32, window.base());

  // The stream goes on.
  const bytes next = message(1000);
  feed_all(datagrams_of(next, counter));
  ASSERT_EQ(1u, destination.messages.size());
  EXPECT_EQ(next, destination.messages[0]);
}

TEST_F(window_test, refused_or_stalled_messages_are_given_up_alone) {
  uint16_t counter = 0;
  destination.refuse = true;
  feed_all(datagrams_of(message(2000), counter));
  EXPECT_EQ(1u, destination.begun);
  EXPECT_TRUE(destination.messages.empty());

  // A destination that takes nothing: the message is abandoned, not looped on.
  destination.refuse = false;
  destination.take_at_most = 0;
  feed_all(datagrams_of(message(2000), counter));
  EXPECT_EQ(2u, destination.begun);
  EXPECT_TRUE(destination.messages.empty());

  // A destination that takes a few bytes at a time gets everything.
  destination.take_at_most = 5;
  const bytes m = message(2000);
  feed_all(datagrams_of(m, counter));
  ASSERT_EQ(1u, destination.messages.size());
  EXPECT_EQ(m, destination.messages[0]);
}

TEST_F(window_test, random_loss_reorder_and_duplicates) {
  // Messages of random sizes; in every group at most one datagram is lost; the datagrams of each
  // message arrive in random order and some twice. Every message must arrive identical. (A
  // message that completes gives up the incomplete ones before it, so the order of messages is
  // kept.)
  std::vector<bytes> sent;
  std::vector<bytes> arrivals;
  uint16_t counter = 60000;  // wraps during the run
  window.flush_window(counter);
  for (int i = 0; i < 150; ++i) {
    const size_t size = std::uniform_int_distribution<size_t>(1, 90000)(rng);
    sent.push_back(message(size));
    auto datagrams = datagrams_of(sent.back(), counter);
    const size_t first = arrivals.size();
    for (size_t g = 0; g < datagrams.size() / 16; ++g) {
      const size_t lost = std::uniform_int_distribution<size_t>(0, 20)(rng);  // 16..20: none
      for (size_t k = 0; k < 16; ++k) {
        if (k == lost) continue;
        arrivals.push_back(datagrams[g * 16 + k]);
        if (std::uniform_int_distribution<int>(0, 30)(rng) == 0) arrivals.push_back(datagrams[g * 16 + k]);
      }
    }
    std::shuffle(arrivals.begin() + static_cast<ptrdiff_t>(first), arrivals.end(), rng);
  }
  destination.take_at_most = 1000;
  feed_all(arrivals);
  ASSERT_EQ(sent.size(), destination.messages.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], destination.messages[i]) << i;
}

TEST_F(window_test, forged_datagrams_never_fault) {
  // Random datagrams of the right stream with sequence numbers near the base, random flags and
  // lengths, some of them valid parts of real messages. Run under the sanitizers.
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<bytes> real;
  uint16_t counter = 0;
  for (int i = 0; i < 20; ++i) {
    for (auto& d : datagrams_of(message(std::uniform_int_distribution<size_t>(1, 40000)(rng)), counter))
      real.push_back(std::move(d));
  }
  bytes datagram;
  for (int i = 0; i < 1000000; ++i) {
    const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
    if (pick == 0) {
      datagram = real[std::uniform_int_distribution<size_t>(0, real.size() - 1)(rng)];
      if (std::uniform_int_distribution<int>(0, 1)(rng)) datagram[std::uniform_int_distribution<size_t>(0, datagram.size() - 1)(rng)] ^= 0x5A;
    } else {
      datagram.assign(std::uniform_int_distribution<size_t>(7, udp_max_datagram)(rng), 0);
      for (size_t b = 7; b < datagram.size(); b += 97) datagram[b] = static_cast<uint8_t>(byte(rng));
      const uint16_t sequence = static_cast<uint16_t>(
          window.base() + std::uniform_int_distribution<int>(-200, pick == 1 ? 20000 : 300)(rng));
      const uint8_t flags = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 3)(rng));
      udp_packet_header{sequence, flags, stream_id}.write(datagram.data());
    }
    feed(datagram);
  }
  SUCCEED() << destination.messages.size() << " forged messages delivered";
}

}  // namespace
