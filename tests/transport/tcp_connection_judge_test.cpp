// The multi-TCP sender's judge, without sockets: traces recorded from real streams meeting each
// fault and healthy hold-up (bench_multi_tcp_judge_traces made them; judge_traces/), replayed
// through a fresh judge, and a few hand-made looks for the rules no recording shows in a few
// seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/judge_trace.h"
#include "support/test_env.h"
#include "transport/tcp_connection_judge.h"

namespace {

using ZAV_tcp::tcp_details::connection_judge;
using ZAV_tcp::tcp_details::connection_sample;
using ZAV_tcp::tcp_details::connection_state;
using ZAV_tcp::tcp_details::connection_verdict;
using action_type = connection_verdict::action_type;
using zav::test::judge_trace;

constexpr int64_t ms = 1'000'000;

std::string trace_path(const std::string& name) {
  return std::string(ZAV_TEST_SOURCE_DIR) + "/tests/transport/judge_traces/" + name + ".trace";
}

TEST(connection_judge, recorded_faults_give_up_the_connection_they_struck_and_healthy_hold_ups_none) {
  struct row {
    const char* trace;
    // Expected: nothing acted on, or the struck connection given up in this state, this long
    // after the fault.
    bool given_up;
    connection_state state;
    int64_t earliest_ns, latest_ns;
  };
  const row rows[] = {
      {"relay_stall_64k", true, connection_state::unread, 1200 * ms, 1500 * ms},
      // The relay's kernel takes the dial's bytes in for seconds before its window narrows.
      {"relay_stall_default", true, connection_state::unread, 1200 * ms, 6000 * ms},
      // Before the receiver gives up the gap it leaves, whatever the round trip: its path stopped.
      {"half_open", true, connection_state::silent, 500 * ms, 1000 * ms},
      // Both connections stand behind closed windows while the receiver is stopped; it resumes
      // one before the other.
      {"paused_receiver", false, {}, 0, 0},
      // The same with 1000 B messages for 2 s: the stopped receiver's kernel takes them in, and
      // one window it rounds stays as wide as before over some of them while the other narrows.
      {"paused_receiver_small", false, {}, 0, 0},
      // An audio connection whose lost segment and first resend wait for the second resend.
      {"lossy_audio", false, {}, 0, 0},
      {"outages", false, {}, 0, 0},
      {"slow_dial", false, {}, 0, 0},
      // A receiver stopped for 1.5 s between two namespaces through the forwarder, 20 KB every
      // 10 ms: the stopped kernel packs one connection's queued segments and widens its window
      // look after look while the other narrows.
      {"paused_receiver_forwarded", false, {}, 0, 0},
      {"half_open_100ms", true, connection_state::silent, 500 * ms, 1000 * ms},
      {"half_open_200ms", true, connection_state::silent, 600 * ms, 1000 * ms},
      // 720p59.94-sized video to a receiver stopped for 1.5 s on an 80 ms path.
      {"paused_receiver_80ms", false, {}, 0, 0},
      // The same stopped for 4 s: catching up, the receiver reads one connection while the other
      // waits behind its closed window, unacknowledged for over half a second while its peer's
      // kernel answers each resend (the recording gave it up as silent 12.3 s after the stop).
      {"paused_receiver_80ms_4s", false, {}, 0, 0},
      // A thin stream on a lossy 200 ms path whose cumulative acknowledgment waits while its
      // peer's kernel answers with selective ones (the recording gave it up as silent at 659 ms).
      {"thin_lossy_200ms", false, {}, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.trace);
    judge_trace trace;
    std::string error;
    ASSERT_TRUE(zav::test::read_judge_trace(trace_path(r.trace), trace, error)) << error;
    const auto fault = trace.mark("fault");
    ASSERT_TRUE(fault.has_value());
    const zav::test::judge_replay replay = zav::test::replay_judge_trace(trace);
    EXPECT_GT(replay.verdicts, 100u);
    if (!r.given_up) {
      EXPECT_FALSE(replay.acted) << "connection " << replay.connection << " "
                                 << ZAV_tcp::tcp_details::state_name(replay.verdict.state) << " at "
                                 << (replay.at_ns - *fault) / ms << " ms";
      continue;
    }
    ASSERT_TRUE(replay.acted);
    EXPECT_EQ(action_type::give_up, replay.verdict.action);
    EXPECT_EQ(trace.struck, replay.connection);
    EXPECT_EQ(r.state, replay.verdict.state) << ZAV_tcp::tcp_details::state_name(replay.verdict.state);
    EXPECT_GE(replay.at_ns - *fault, r.earliest_ns);
    EXPECT_LE(replay.at_ns - *fault, r.latest_ns);
  }
}

// A trace reads back as it was written; a line from before the last send was recorded reads it as
// unknown, and a line with a field too many is refused.
TEST(connection_judge, trace_lines_read_back_as_written_and_older_ones_without_the_last_send) {
  zav::test::scoped_temp_dir directory;
  judge_trace written;
  judge_trace::event look;
  look.at_ns = 10'000;
  connection_sample known;
  known.id = 1;
  known.known = true;
  known.kernel = {.bytes_acked = 123456,
                  .in_flight = true,
                  .queued = true,
                  .window_open = false,
                  .window = 3072,
                  .unsent = 70000,
                  .round_trip_ns = 80 * ms,
                  .retransmit_timeout_ns = 300 * ms,
                  .backoff = 2,
                  .since_last_ack_ns = 68 * ms,
                  .since_last_send_ns = 12 * ms};
  known.takes_packet = false;
  connection_sample unknown;
  unknown.id = 2;
  look.look = {known, unknown};
  written.events.push_back(look);
  const std::string path = directory.path() + "/round.trace";
  ASSERT_TRUE(zav::test::write_judge_trace(path, written));
  judge_trace read;
  std::string error;
  ASSERT_TRUE(zav::test::read_judge_trace(path, read, error)) << error;
  ASSERT_EQ(1u, read.events.size());
  ASSERT_EQ(2u, read.events[0].look.size());
  const auto& k = read.events[0].look[0].kernel;
  EXPECT_EQ(known.kernel.bytes_acked, k.bytes_acked);
  EXPECT_EQ(known.kernel.unsent, k.unsent);
  EXPECT_FALSE(k.window_open);
  EXPECT_EQ(known.kernel.window, k.window);
  EXPECT_EQ(known.kernel.round_trip_ns, k.round_trip_ns);
  EXPECT_EQ(known.kernel.retransmit_timeout_ns, k.retransmit_timeout_ns);
  EXPECT_EQ(known.kernel.backoff, k.backoff);
  EXPECT_EQ(known.kernel.since_last_ack_ns, k.since_last_ack_ns);
  EXPECT_EQ(known.kernel.since_last_send_ns, k.since_last_send_ns);
  EXPECT_FALSE(read.events[0].look[0].takes_packet);
  EXPECT_FALSE(read.events[0].look[1].known);

  const std::string older =
      directory.write_file("older.trace", "L 0 1\nC 1 1039445 1 0 1 1309696 1314 204000 0 8 0\n");
  ASSERT_TRUE(zav::test::read_judge_trace(older, read, error)) << error;
  EXPECT_EQ(8 * ms, read.events[0].look[0].kernel.since_last_ack_ns);
  EXPECT_EQ(-1, read.events[0].look[0].kernel.since_last_send_ns);
  EXPECT_FALSE(read.events[0].look[0].takes_packet);
  const std::string longer =
      directory.write_file("longer.trace", "L 0 1\nC 1 1039445 1 0 1 1309696 1314 204000 0 8 4 1 7\n");
  EXPECT_FALSE(zav::test::read_judge_trace(longer, read, error));
}

// Two connections looked at every 10 ms for `seconds`, each made by its own function of the time
// since the start (in ms); the verdicts asked of connection 0 after each look, held back since
// `held_from` ms until `held_until` ms when that is not negative. The first verdict that is not
// keep, with its time, else the last verdict.
struct made_looks {
  std::function<connection_sample(int64_t)> first, second;
  int64_t held_from = -1, held_until = INT64_MAX;
};

std::pair<connection_verdict, int64_t> judge_made(const made_looks& made, int64_t seconds) {
  connection_judge judge;
  for (int64_t t = 0; t <= seconds * 1000; t += 10) {
    connection_sample a = made.first(t), b = made.second(t);
    a.id = 1;
    b.id = 2;
    judge.look(t * ms, {a, b});
    const int64_t held = made.held_from >= 0 && t >= made.held_from && t < made.held_until
                             ? made.held_from * ms
                             : connection_judge::not_held;
    const connection_verdict verdict = judge.judge(0, t * ms, held);
    if (verdict.action != action_type::keep) return {verdict, t};
  }
  return {judge.judge(0, seconds * 1000 * ms), -1};
}

// A connection whose peer takes 100 KB a second of it, answering each send within the tick;
// from `stops_at` on, nothing more is acknowledged.
connection_sample carrying(int64_t t, int64_t stops_at = -1) {
  connection_sample s;
  s.known = true;
  s.kernel.bytes_acked = uint64_t(stops_at < 0 || t < stops_at ? t : stops_at) * 100;
  s.kernel.in_flight = s.kernel.queued = true;
  s.kernel.window = 1 << 20;
  s.kernel.round_trip_ns = 1 * ms;
  s.kernel.retransmit_timeout_ns = 201 * ms;
  s.kernel.since_last_ack_ns = 0;
  s.kernel.since_last_send_ns = 0;
  return s;
}

// Stopped at `at`: bytes in flight from then on, unacknowledged and unanswered while the stream
// goes on, the retransmission timer backing off from 200 ms.
connection_sample stopped_path(int64_t t, int64_t at) {
  connection_sample s = carrying(t, at);
  if (t < at) return s;
  s.kernel.since_last_ack_ns = (t - at) * ms;
  uint8_t backoff = 0;
  for (int64_t fires = 200; t - at >= fires; fires = 2 * fires + 200) ++backoff;
  s.kernel.backoff = backoff;
  s.kernel.retransmit_timeout_ns = (200 << backoff) * ms;
  return s;
}

// Held back by its peer from `at` on: everything acknowledged, the window closed on bytes waiting.
connection_sample window_closed(int64_t t, int64_t at) {
  connection_sample s = carrying(t, at);
  if (t < at) return s;
  s.kernel.in_flight = false;
  s.kernel.unsent = 500'000;
  s.kernel.window = 0;
  s.kernel.window_open = false;
  s.kernel.since_last_send_ns = (t - at) * ms;
  s.takes_packet = false;
  return s;
}

// A paused peer from `at` on: its buffer full, its window closed on bytes in flight that it
// dropped, nothing acknowledged. The kernel resends the first of them as its timer runs out,
// 200 ms and twice as long each time with the back-off as it was, and the peer's kernel answers
// each resend a round trip later until `answers_until`.
connection_sample paused_in_flight(int64_t t, int64_t at, int64_t answers_until = INT64_MAX) {
  connection_sample s = window_closed(t, at);
  if (t < at) return s;
  s.kernel.in_flight = true;
  int64_t resent = at, answered = at, timeout = 200;
  for (int64_t next = at + timeout; next <= t; timeout *= 2, next = resent + timeout) {
    resent = next;
    if (resent + 1 <= std::min(t, answers_until)) answered = resent + 1;
  }
  s.kernel.retransmit_timeout_ns = timeout * ms;
  s.kernel.since_last_send_ns = (t - resent) * ms;
  s.kernel.since_last_ack_ns = (t - answered) * ms;
  return s;
}

// A thin stream on a long lossy path: a send every 20 ms, answered (a selective acknowledgment)
// 200 ms later, while the cumulative acknowledgment waits from `from` to `until`.
connection_sample mended_by_selective_acks(int64_t t, int64_t from, int64_t until) {
  connection_sample s = carrying(t, t >= from && t < until ? from : -1);
  s.kernel.round_trip_ns = 200 * ms;
  s.kernel.retransmit_timeout_ns = 400 * ms;
  s.kernel.since_last_send_ns = (t % 20) * ms;
  s.kernel.since_last_ack_ns = ((t + 10) % 20) * ms;
  return s;
}

TEST(connection_judge, made_looks_of_the_rules_no_short_recording_shows) {
  struct row {
    const char* name;
    made_looks made;
    int64_t seconds;
    action_type action;
    connection_state state;
    int64_t earliest_ms, latest_ms;  // when it was acted on (with keep: -1, -1)
  };
  const row rows[] = {
      // The kernel's answers to the resends are the peer's: it waits on the reading rules, as the
      // other, which its peer reads, is not seen to read on.
      {"bytes in flight behind a closed window whose peer answers each resend, while the other carries: kept",
       {[](int64_t t) { return paused_in_flight(t, 100); }, [](int64_t t) { return carrying(t); }},
       4,
       action_type::keep,
       connection_state::unread,
       -1,
       -1},
      // Its resend at 1.5 s goes unanswered: half a second later it has been silent for the limit,
      // long past the receiver's gap time-out.
      {"bytes in flight behind a closed window whose peer stops answering, while the other carries: given up",
       {[](int64_t t) { return paused_in_flight(t, 100, 1200); }, [](int64_t t) { return carrying(t); }},
       3,
       action_type::give_up,
       connection_state::silent,
       2000,
       2020},
      {"bytes waiting 720 ms for a cumulative acknowledgment while the peer answers selectively: kept",
       {[](int64_t t) { return mended_by_selective_acks(t, 100, 820); }, [](int64_t t) { return carrying(t); }},
       2,
       action_type::keep,
       connection_state::carrying,
       -1,
       -1},
      {"silent past its second resend while the other carried all through: given up",
       {[](int64_t t) { return stopped_path(t, 100); }, [](int64_t t) { return carrying(t); }},
       2,
       action_type::give_up,
       connection_state::silent,
       700,
       900},
      // The first resend may still be answered: no give-up at half a second.
      {"silent inside its first back-off, then answered: kept",
       {[](int64_t t) { return t < 650 ? stopped_path(t, 100) : carrying(t); },
        [](int64_t t) { return carrying(t); }},
       2,
       action_type::keep,
       connection_state::carrying,
       -1,
       -1},
      // An outage of the whole path that only the other comes back from.
      {"gone for ten seconds while the other is acknowledged again: given up",
       {[](int64_t t) { return stopped_path(t, 100); },
        [](int64_t t) { return t < 9000 ? stopped_path(t, 100) : carrying(t - 8900); }},
       12,
       action_type::give_up,
       connection_state::gone,
       10100,
       10120},
      {"gone for ten seconds while the other is too: closed",
       {[](int64_t t) { return stopped_path(t, 100); }, [](int64_t t) { return stopped_path(t, 100); }},
       12,
       action_type::close,
       connection_state::gone,
       10100,
       10120},
      {"a write held back for a second while the other's peer took all it was sent: given up",
       {[](int64_t t) { return window_closed(t, 100); }, [](int64_t t) { return carrying(t); }, 100},
       3,
       action_type::give_up,
       connection_state::held_back,
       1100,
       1120},
      // A receiver that paused: the other stood behind its closed window through the hold-up, is
      // read again first and takes packets at once; this one is read 50 ms later.
      {"a write held back while the other stood behind a closed window and is read again first: kept",
       {[](int64_t t) { return t < 1650 ? window_closed(t, 100) : carrying(t - 1550); },
        [](int64_t t) { return t < 1600 ? window_closed(t, 100) : carrying(t - 1500); }, 100, 1650},
       3,
       action_type::keep,
       connection_state::carrying,
       -1,
       -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto [verdict, at] = judge_made(r.made, r.seconds);
    EXPECT_EQ(r.action, verdict.action);
    EXPECT_EQ(r.state, verdict.state) << ZAV_tcp::tcp_details::state_name(verdict.state);
    EXPECT_GE(at, r.earliest_ms);
    EXPECT_LE(at, r.latest_ms);
  }
}

}  // namespace
