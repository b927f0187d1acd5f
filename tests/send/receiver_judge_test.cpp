// The sender's judge of its receivers, without sockets: a receiver's rules fed what its connection
// shows over time in healthy runs and faulty ones, and the process's budget fed the queues of
// several senders, as the connections would show them one let-go after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "send/receiver_judge.h"

namespace {

using zav::reference::send::let_go_reason;
using zav::reference::send::reason_text;
using zav::reference::send::receiver_judge;
using zav::reference::send::receiver_view;

constexpr int64_t ms = 1'000'000;
constexpr uint64_t mib = uint64_t{1} << 20;

// A receiver that keeps up: every write moves bytes, nothing waits for long.
receiver_view keeping_up(int64_t t) {
  receiver_view v;
  v.progress_ns = (t - 1) * ms;
  return v;
}

// Audio 100 frames a second of 61 KB, read at `share` of its rate from `from` ms on (the receiver
// keeps up before): the oldest frame waiting and what waits.
receiver_view audio_read_at(int64_t t, int64_t from, double share) {
  receiver_view v = keeping_up(t);
  if (t < from) return v;
  const int64_t behind = int64_t(double(t - from) * (1 - share));  // ms of audio waiting
  if (behind < 10) return v;
  v.oldest_audio_ns = (t - behind) * ms;
  v.backlog_items = size_t(behind / 10);
  v.backlog_bytes = v.backlog_items * 61'452;
  return v;
}

TEST(receiver_judge, a_receiver_is_let_go_by_the_rule_its_fault_breaks_and_a_healthy_one_by_none) {
  struct row {
    const char* what;
    std::function<receiver_view(int64_t)> view;  // what its connection shows at t ms
    int64_t seconds;
    let_go_reason reason;            // none: kept to the end
    int64_t earliest_ms, latest_ms;  // when it was let go
  };
  const int64_t stall = receiver_judge::stall_limit.count(),
                picture = receiver_judge::picture_stall_limit.count();
  const row rows[] = {
      // Healthy: each shows a symptom for a while, short of its rule's limit.
      {"ten 1-MiB messages pushed at once, read at a megabyte a second: every write moves bytes",
       [](int64_t t) {
         receiver_view v = keeping_up(t);
         v.backlog_items = size_t(std::max<int64_t>(0, 10 - t / 1049));
         v.backlog_bytes = v.backlog_items * mib;
         return v;
       },
       12, let_go_reason::none, -1, -1},
      {"a pause of four and a half seconds with audio waiting, then reading on",
       [](int64_t t) {
         if (t < 1000 || t >= 5500) return keeping_up(t);
         receiver_view v;
         v.progress_ns = 1000 * ms;
         v.oldest_audio_ns = 1000 * ms;
         v.backlog_items = size_t((t - 1000) / 10);
         v.backlog_bytes = v.backlog_items * 61'452;
         return v;
       },
       8, let_go_reason::none, -1, -1},
      {"audio read at nine tenths of its rate for 40 s: it falls behind four seconds",
       [](int64_t t) { return audio_read_at(t, 1000, 0.9); }, 40, let_go_reason::none, -1, -1},
      {"no video frame kept for three seconds while a burst of audio fills the queue",
       [](int64_t t) {
         receiver_view v = keeping_up(t);
         if (t >= 1000 && t < 4000) v.video_blocked_since_ns = 1000 * ms;
         return v;
       },
       8, let_go_reason::none, -1, -1},
      {"a backlog at its bounds, moving",
       [](int64_t t) {
         receiver_view v = keeping_up(t);
         v.backlog_items = receiver_judge::max_backlog_items;
         v.backlog_bytes = receiver_judge::max_backlog_bytes;
         return v;
       },
       2, let_go_reason::none, -1, -1},
      // Faulty.
      {"a receiver that stops reading at 1 s",
       [](int64_t t) {
         receiver_view v = t < 1000 ? keeping_up(t) : receiver_view{};
         if (t >= 1000) v.progress_ns = 1000 * ms;
         return v;
       },
       10, let_go_reason::no_progress, 1000 + stall, 1010 + stall},
      {"a receiver that stops reading while audio waits: its send stopped first",
       [](int64_t t) {
         receiver_view v = audio_read_at(t, 1000, 0);
         if (t >= 1000) v.progress_ns = 1000 * ms;
         return v;
       },
       10, let_go_reason::no_progress, 1000 + stall, 1010 + stall},
      {"audio read at half its rate from 1 s on",
       [](int64_t t) { return audio_read_at(t, 1000, 0.5); }, 15, let_go_reason::audio_age,
       1000 + 2 * stall, 1020 + 2 * stall},
      {"no video frame kept from 1 s on",
       [](int64_t t) {
         receiver_view v = keeping_up(t);
         if (t >= 1000) v.video_blocked_since_ns = 1000 * ms;
         return v;
       },
       8, let_go_reason::picture_stall, 1000 + picture, 1010 + picture},
      {"metadata pushed at 20 MB/s to a receiver that takes 5 MB/s",
       [](int64_t t) {
         receiver_view v = keeping_up(t);
         v.backlog_bytes = uint64_t(t) * 15'000;
         v.backlog_items = size_t(t / 10);
         return v;
       },
       8, let_go_reason::backlog_bounds, 4470, 4480},
      {"small audio and metadata past the item bound before any byte bound",
       [](int64_t t) {
         receiver_view v = keeping_up(t);
         v.backlog_items = size_t(t);
         v.backlog_bytes = v.backlog_items * 100;
         return v;
       },
       8, let_go_reason::backlog_bounds, 4100, 4110},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    let_go_reason reason = let_go_reason::none;
    int64_t at = -1;
    for (int64_t t = 0; t <= r.seconds * 1000 && reason == let_go_reason::none; t += 10) {
      reason = receiver_judge::judge(r.view(t), t * ms);
      if (reason != let_go_reason::none) at = t;
    }
    EXPECT_EQ(r.reason, reason) << reason_text(reason) << " at " << at << " ms";
    EXPECT_GE(at, r.earliest_ms);
    EXPECT_LE(at, r.latest_ms);
  }
}

// How far behind a connection is when the budget looks: its send has made no progress for
// `stalled_ms` (-1: between items), and its oldest counted item has waited `waited_ms`.
struct pace {
  int64_t stalled_ms;
  int64_t waited_ms;
};
constexpr pace keeps_up{1, 40};
constexpr pace reads_nothing{3000, 3000};

// The audio and metadata waiting on every connection of a process's senders, as the budget counts
// them: each message once while any connection still kept holds it, and what each item holds of
// its own.
class process_queues {
 public:
  static constexpr uint64_t item_bytes = 200;
  static constexpr int64_t now_ns = 100'000 * ms;

  // `receivers` connections named `group`, each with `count` messages of `bytes` of its own.
  void own(const std::string& group, int receivers, int count, uint64_t bytes, pace p) {
    for (int i = 0; i < receivers; ++i) connections_.push_back({group, made(count, bytes), p});
  }
  // `receivers` connections named `group` that all hold the same `count` messages of `bytes`.
  void shared(const std::string& group, int receivers, int count, uint64_t bytes, pace p) {
    const std::vector<size_t> messages = made(count, bytes);
    for (int i = 0; i < receivers; ++i) connections_.push_back({group, messages, p});
  }
  // Counted by no connection still kept (one that is closing).
  void elsewhere(uint64_t bytes) { elsewhere_ += bytes; }

  int64_t held() const {
    uint64_t n = elsewhere_;
    std::vector<bool> counted(message_bytes_.size());
    for (const connection& c : connections_) {
      if (c.gone) continue;
      n += c.messages.size() * item_bytes;
      for (size_t m : c.messages) counted[m] = true;
    }
    for (size_t m = 0; m < counted.size(); ++m) n += counted[m] ? message_bytes_[m] : 0;
    return int64_t(n);
  }
  uint64_t frees(size_t i) const {
    const connection& c = connections_[i];
    if (c.gone) return 0;
    uint64_t n = c.messages.size() * item_bytes;
    for (size_t m : c.messages)
      if (holders(m) == 1) n += message_bytes_[m];
    return n;
  }
  // Lets the connections go that the budget names, in order: their groups.
  std::vector<std::string> relieve(uint64_t limit) {
    std::vector<std::string> let_go;
    receiver_judge::relieve_budget(
        limit, connections_.size(), now_ns, [this] { return held(); },
        [this](size_t i) {
          const connection& c = connections_[i];
          receiver_judge::budget_view view;
          view.frees = frees(i);
          view.progress_ns = c.pace.stalled_ms < 0 ? 0 : now_ns - c.pace.stalled_ms * ms;
          view.oldest_waiting_ns = c.messages.empty() ? 0 : now_ns - c.pace.waited_ms * ms;
          return view;
        },
        [&](size_t i) {
          connections_[i].gone = true;
          let_go.push_back(connections_[i].group);
        });
    return let_go;
  }
  // Whether any connection still kept would free something.
  bool any_would_free() const {
    for (size_t i = 0; i < connections_.size(); ++i)
      if (frees(i) > 0) return true;
    return false;
  }

 private:
  struct connection {
    std::string group;
    std::vector<size_t> messages;
    struct pace pace;
    bool gone = false;
  };
  std::vector<size_t> made(int count, uint64_t bytes) {
    std::vector<size_t> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(message_bytes_.size());
      message_bytes_.push_back(bytes);
    }
    return ids;
  }
  size_t holders(size_t message) const {
    size_t n = 0;
    for (const connection& c : connections_)
      if (!c.gone) n += size_t(std::count(c.messages.begin(), c.messages.end(), message));
    return n;
  }

  std::vector<uint64_t> message_bytes_;
  std::vector<connection> connections_;
  uint64_t elsewhere_ = 0;
};

TEST(receiver_judge, the_budget_lets_go_of_those_furthest_behind_whom_going_frees_the_most) {
  struct row {
    const char* what;
    std::function<void(process_queues&)> fill;
    // The budget's limit, or, with `over`, what the queues count less that.
    uint64_t limit;
    std::vector<std::string> let_go;  // the groups let go, in order
    uint64_t over = 0;
  };
  constexpr uint64_t budget = receiver_judge::max_backlog_budget;
  const row rows[] = {
      // Healthy.
      {"60 receivers that keep up with a burst of five 10-MiB messages",
       [](process_queues& q) { q.shared("keeping up", 60, 5, 10 * mib, keeps_up); },
       budget,
       {}},
      {"eight senders, each with ten receivers sharing 60 MiB of its own bursts",
       [](process_queues& q) {
         for (int s = 0; s < 8; ++s) q.shared("keeping up", 10, 6, 10 * mib, keeps_up);
       },
       budget,
       {}},
      // 40 senders whose receiver reads nothing, each holding 13 messages of 1000 KiB of its own
      // (508 MiB), and one whose 60 receivers keep up with a burst of 10-MiB messages, five of
      // which wait: four that read nothing bring the count back within the budget.
      {"a burst to 60 receivers that keep up, beside 40 senders whose receiver reads nothing",
       [](process_queues& q) {
         q.own("reads nothing", 40, 13, 1000 << 10, reads_nothing);
         q.shared("keeping up", 60, 5, 10 * mib, keeps_up);
       },
       budget, std::vector<std::string>(4, "reads nothing")},
      // Its share of the burst is its alone for a moment, while it reads the message before.
      {"a receiver of the burst that the others are ahead of, beside receivers that read nothing",
       [](process_queues& q) {
         q.own("reads nothing", 40, 13, 1000 << 10, reads_nothing);
         q.shared("keeping up", 59, 3, 10 * mib, keeps_up);
         q.own("the last of the burst", 1, 1, 10 * mib, {1, 800});
       },
       budget, std::vector<std::string>(3, "reads nothing")},
      // The pair shares what it holds, so either frees next to nothing while the other stays;
      // the receivers that keep up hold the burst alone one after another as they take it.
      {"a pair that reads nothing, beside receivers that keep up of which one holds a burst alone",
       [](process_queues& q) {
         q.shared("pair", 2, 13, 1000 << 10, reads_nothing);
         q.shared("keeping up", 5, 1, 10 * mib, keeps_up);
         q.own("keeping up", 1, 2, 10 * mib, keeps_up);
         q.own("keeping up", 1, 1, 10 * mib, {-1, 30});
       },
       0,
       {"pair", "pair"},
       5 * mib},
      {"40 pairs that read nothing, beside receivers that keep up of which one holds a burst alone",
       [](process_queues& q) {
         for (int p = 0; p < 40; ++p) q.shared("pair", 2, 13, 1000 << 10, reads_nothing);
         q.shared("keeping up", 59, 1, 10 * mib, keeps_up);
         q.own("keeping up", 1, 2, 10 * mib, keeps_up);
       },
       0,
       std::vector<std::string>(4, "pair"),
       20 * mib},
      // A busy machine held a send that moves up for a moment, while the pair's had been held up
      // for a little longer.
      {"a receiver that keeps up held up for a moment, beside a pair stalled a little longer",
       [](process_queues& q) {
         q.shared("pair", 2, 13, 1000 << 10, {119, 80});
         q.shared("keeping up", 5, 1, 10 * mib, keeps_up);
         q.own("keeping up", 1, 1, 10 * mib, {77, 0});
       },
       0,
       {"pair", "pair"},
       5 * mib},
      // One that stalled a moment ago may be the pause of a receiver that reads on.
      {"a receiver that stalled a moment ago and alone holds the most, beside receivers stalled "
       "long that hold less",
       [](process_queues& q) {
         q.own("stalled long", 3, 1, mib, reads_nothing);
         q.own("stalled a moment ago", 1, 10, mib, {300, 300});
       },
       0,
       {"stalled long", "stalled long", "stalled long"},
       mib * 5 / 2},
      {"a steady reader of a long burst, beside a receiver that stalled a moment ago",
       [](process_queues& q) {
         q.own("steady reader", 1, 1, 10 * mib, {1, 3000});
         q.own("stalled a moment ago", 1, 2, mib, {300, 300});
       },
       0,
       {"stalled a moment ago"},
       mib},
      {"with no send held up, the one whose oldest item has waited longest",
       [](process_queues& q) {
         q.own("waited long", 1, 1, mib, {-1, 2000});
         q.own("waited a moment", 1, 5, mib, {-1, 100});
       },
       0,
       {"waited long"},
       mib / 2},
      // Faulty, equally behind.
      {"the one that frees the most first, whatever the order of the list",
       [](process_queues& q) {
         q.own("3 MiB", 1, 3, mib, reads_nothing);
         q.own("9 MiB", 1, 9, mib, reads_nothing);
         q.own("6 MiB", 1, 6, mib, reads_nothing);
       },
       10 * mib,
       {"9 MiB"}},
      {"a pair that holds the most but shares it, beside receivers that hold less of their own",
       [](process_queues& q) {
         q.shared("pair", 2, 8, mib, reads_nothing);
         q.own("own", 2, 6, mib, reads_nothing);
       },
       20 * mib,
       {"own"}},
      // Letting the first go frees its items' own bytes, after which the other holds it all.
      {"a pair alone over the budget",
       [](process_queues& q) { q.shared("pair", 2, 8, mib, reads_nothing); },
       4 * mib,
       {"pair", "pair"}},
      {"receivers that each hold less than the excess",
       [](process_queues& q) { q.own("reads nothing", 3, 3, mib, reads_nothing); },
       2 * mib,
       {"reads nothing", "reads nothing", "reads nothing"}},
      {"a count over the budget that no open connection holds",
       [](process_queues& q) {
         q.shared("empty", 3, 0, 0, reads_nothing);
         q.elsewhere(10 * mib);
       },
       mib,
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    process_queues q;
    r.fill(q);
    const uint64_t limit = r.over ? uint64_t(q.held()) - r.over : r.limit;
    EXPECT_EQ(r.let_go, q.relieve(limit));
    // Back within the budget, unless nobody's going would free anything.
    EXPECT_TRUE(q.held() <= int64_t(limit) || !q.any_would_free()) << q.held();
  }
}

}  // namespace
