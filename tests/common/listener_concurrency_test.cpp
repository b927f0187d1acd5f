// The listener base as the connection drives it: the event queue and its bound, waits, the
// connected flag, subscriptions, and the batches handed out.
#include "common/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace tDNS = Processing::ZAV::tDNS;
using Events = tDNS::Common::Monitor::monitor_events;

// The subclass operations, recorded.
class test_listener final : public zav::common::listener {
 public:
  // The base is built from an empty braced argument, so these tests drive it only through its
  // callbacks and the overrides below.
  test_listener() : listener({}) {}
  // The endpoint wait is not exercised here, so it answers false at once and can never block a
  // test.
  bool wait_for_endpoints(uint32_t) override { return false; }
  // Counts calls so that a test can check that a lost connection drops subscriptions exactly once,
  // not once per disconnect notice.
  void clear_subscriptions() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++cleared;
  }
  // Appends the ids in the order the base passes them, so the removals test can compare against
  // one exact ordered vector spanning several calls.
  void remove_subscriptions(const std::vector<uuid>& ids) override {
    std::lock_guard<std::mutex> lock(mutex);
    removed.insert(removed.end(), ids.begin(), ids.end());
  }
  // Records each id with its flag; an unsubscribe shows up as a pair whose second member is false.
  void set_subscription(const uuid& id, bool subscribe) override {
    std::lock_guard<std::mutex> lock(mutex);
    set.push_back({id, subscribe});
  }
  // Guards the three records below; each override takes it before writing.
  std::mutex mutex;
  int cleared = 0;
  std::vector<uuid> removed;
  std::vector<std::pair<uuid, bool>> set;
};

// Writes n big-endian into the last two bytes of one fixed id, so id_of(1) ends in "0001" and
// id_of(600) ends in "0258"; values above 65535 wrap.
tDNS::uuid id_of(int n) {
  tDNS::uuid id = tDNS::uuid_from_string("00000000-0000-4000-8000-000000000000");
  id[15] = static_cast<uint8_t>(n);
  id[14] = static_cast<uint8_t>(n >> 8);
  return id;
}

// Keeps the last four characters of the 36-character id text plus name=value, so id_of(1) with x=5
// becomes "0001 x=5" and a whole batch compares as one vector.
std::vector<std::string> texts(const zav::common::listener::event_batch& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch.entries) out.push_back(e.uuid.substr(32) + " " + e.name + "=" + e.value);
  return out;
}

// Six entries are taken first; then 600 single-entry batches arrive, and with a bound of 512 the
// oldest 88 are dropped, leaving values 88 through 599.
TEST(listener_events, queue_keeps_the_latest_512_in_order) {
  test_listener l;
  // One batch: two endpoints under two keys, given out of order; empty endpoints are skipped.
  Events batch(tDNS::endpoint_kind_receiver);
  // The key "z" is inserted before "*", but '*' sorts before 'z', so the endpoint under "*" is
  // expected first.
  batch.events["z"][id_of(2)] = {{"b", "1"}, {"a", "2"}, {"c", "3"}};
  batch.events["*"][id_of(1)] = {{"y", "4"}, {"x", "5"}, {"z", "6"}};
  // An endpoint with no properties adds no entries, which is why exactly six entries are expected.
  batch.events["*"][id_of(3)] = {};
  l.on_monitor_events(&batch);
  // A zero timeout hands back whatever is already queued without waiting.
  auto first = l.wait_for_events(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(texts(*first), (std::vector<std::string>{"0001 x=5", "0001 y=4", "0001 z=6",
                                                     "0002 a=2", "0002 b=1", "0002 c=3"}))
      << "keys in order, then ids, then names";

  // Each entry's value is its loop index, so the surviving range shows which end of the queue was
  // dropped.
  for (int i = 0; i < 600; ++i) {
    Events one(tDNS::endpoint_kind_receiver);
    one.events["k"][id_of(i)] = {{"n", std::to_string(i)}};
    l.on_monitor_events(&one);
  }
  l.on_monitor_events(nullptr);  // an unreadable message: nothing
  const auto batch_600 = l.wait_for_events(0);
  ASSERT_TRUE(batch_600);
  ASSERT_EQ(batch_600->entries.size(), 512u);
  // 600 - 512 = 88: the oldest entries are the ones that go.
  EXPECT_EQ(batch_600->entries.front().value, "88");
  EXPECT_EQ(batch_600->entries.back().value, "599");
  EXPECT_FALSE(l.wait_for_events(0)) << "the whole queue went into the batch";
}

TEST(listener_events, waits_end_with_events_or_their_timeout) {
  test_listener l;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(l.wait_for_events(0));
  // A zero timeout must return without blocking; 500ms leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // The event arrives about 200ms in, well before the 1000ms timeout, so the wait must end on the
  // event; the 150ms lower bound proves it really blocked, with slack for sleep imprecision.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    Events one(tDNS::endpoint_kind_source);
    one.events["k"][id_of(1)] = {{"n", "v"}};
    l.on_monitor_events(&one);
  });
  const auto waited_from = std::chrono::steady_clock::now();
  const auto batch = l.wait_for_events(1000);
  const auto waited = std::chrono::steady_clock::now() - waited_from;
  later.join();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->entries.size(), 1u);
  EXPECT_GE(waited, 150ms);
}

// Code 0 marks the listener connected and codes 1 and 3 disconnected; only the change from
// connected to disconnected drops queued events and calls clear_subscriptions.
TEST(listener_events, a_lost_connection_drops_events_and_subscriptions_once) {
  test_listener l;
  EXPECT_FALSE(l.is_connected());
  l.on_connection_state(0);
  EXPECT_TRUE(l.is_connected());
  Events three(tDNS::endpoint_kind_receiver);
  three.events["k"][id_of(1)] = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  l.on_monitor_events(&three);
  l.on_connection_state(1);
  EXPECT_FALSE(l.is_connected());
  EXPECT_EQ(l.cleared, 1);
  // The three queued events went with the connection, so even a 100ms wait finds nothing.
  EXPECT_FALSE(l.wait_for_events(100));
  l.on_connection_state(1);  // already disconnected: nothing more
  l.on_connection_state(3);
  EXPECT_EQ(l.cleared, 1);
  l.on_connection_state(0);  // a reconnection
  EXPECT_TRUE(l.is_connected());
}

// Codes 1 and 4 remove nothing; under codes 3 and 5 every listed id reaches remove_subscriptions,
// in order, several in one call.
TEST(listener_events, removals_end_subscriptions_and_bad_ids_are_ignored) {
  test_listener l;
  l.on_endpoints_changed(1, {id_of(1)});
  l.on_endpoints_changed(4, {id_of(2)});
  EXPECT_TRUE(l.removed.empty());
  l.on_endpoints_changed(3, {id_of(3)});
  l.on_endpoints_changed(5, {id_of(4), id_of(5)});
  EXPECT_EQ(l.removed, (std::vector<tDNS::uuid>{id_of(3), id_of(4), id_of(5)}));

  // The middle text differs from the one unsubscribed below only in letter case and in the first
  // digit of its third group; since the uppercase text below is accepted, case alone is not what
  // rejects it.
  for (const char* bad : {"", "6f1d2c3b-4a59-1e87-9d6c-5b4a39281706", "not a uuid"}) {
    l.subscribe(bad);
  }
  l.subscribe(nullptr);
  EXPECT_TRUE(l.set.empty());
  // Uppercase hex is accepted, and unsubscribing records exactly one pair.
  l.unsubscribe("6F1D2C3B-4A59-4E87-9D6C-5B4A39281706");
  ASSERT_EQ(l.set.size(), 1u);
  EXPECT_FALSE(l.set[0].second);
}

// keep_events turns a batch into a C array ended by a record with null pointers; free_events
// accepts only arrays it handed out, and each one only once.
TEST(listener_events, only_kept_batches_are_freed_and_only_once) {
  test_listener l;
  Events two(tDNS::endpoint_kind_receiver);
  two.events["k"][id_of(7)] = {{"a", "1"}, {"b", "2"}};
  l.on_monitor_events(&two);
  // Records follow the batch order: a=1, then b=2, then the null terminator at index 2.
  const ZAVlib_listener_event_t* records = l.keep_events(l.wait_for_events(0));
  ASSERT_NE(records, nullptr);
  EXPECT_STREQ(records[0].uuid, "00000000-0000-4000-8000-000000000007");
  EXPECT_STREQ(records[1].name, "b");
  EXPECT_STREQ(records[1].value, "2");
  EXPECT_EQ(records[2].uuid, nullptr);
  EXPECT_EQ(records[2].name, nullptr);

  // A zeroed array of the right type that keep_events never returned is refused.
  const ZAVlib_listener_event_t foreign[2] = {};
  EXPECT_FALSE(l.free_events(foreign));
  EXPECT_FALSE(l.free_events(nullptr));
  EXPECT_TRUE(l.free_events(records));
  EXPECT_FALSE(l.free_events(records));
  // A batch still out when the listener goes is freed with it (LSan would tell).
  l.on_monitor_events(&two);
  l.keep_events(l.wait_for_events(0));
}

}  // namespace
