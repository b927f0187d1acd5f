/*
 * Writes, reads and replays judge traces, and records them from a live sender. write_judge_trace
 * and read_judge_trace convert between the in-memory judge_trace, which keeps nanoseconds, and the
 * line format, which keeps microseconds. replay_judge_trace feeds each look and verdict request to
 * a fresh connection_judge and stops at the first action other than keep. judge_trace_recorder
 * installs a sender observer that appends events, under a mutex, to a recording it shares with
 * that observer. take() then cuts a window around a mark, rebases its times, renumbers its
 * connections and picks the struck one.
 */
#include "support/judge_trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/clock.h"

namespace zav::test {

using ZAV_tcp::tcp_details::connection_judge;
using ZAV_tcp::tcp_details::connection_sample;
using ZAV_tcp::tcp_details::connection_state;
using ZAV_tcp::tcp_details::connection_verdict;
using action_type = connection_verdict::action_type;

namespace {

// keep writes 'k', and so does any value the switch does not list.
char action_letter(action_type action) {
  switch (action) {
    case action_type::give_up:
      return 'g';
    case action_type::close:
      return 'c';
    case action_type::keep:
      break;
  }
  return 'k';
}

// Division truncates, so 1,999,999 ns writes as 1 ms; any negative time is the unknown -1.
long long milliseconds_or_unknown(int64_t ns) { return ns < 0 ? -1 : static_cast<long long>(ns / 1'000'000); }

// The inverse of milliseconds_or_unknown, so a written trace reads back at millisecond precision
// only.
int64_t nanoseconds_or_unknown(long long ms) { return ms < 0 ? -1 : ms * 1'000'000; }

// State names may contain spaces, which a whitespace-split verdict line cannot hold, so both the
// writer and this reader use underscores in their place.
bool state_from(const std::string& text, connection_state& out) {
  for (const connection_state s :
       {connection_state::idle, connection_state::carrying, connection_state::held_back, connection_state::unread,
        connection_state::recovering, connection_state::silent, connection_state::gone}) {
    std::string name = ZAV_tcp::tcp_details::state_name(s);
    std::replace(name.begin(), name.end(), ' ', '_');
    if (name == text) {
      out = s;
      return true;
    }
  }
  return false;
}

}  // namespace

// Linear scan, so with repeated labels only the earliest mark in event order counts.
std::optional<int64_t> judge_trace::mark(const std::string& label) const {
  for (const event& e : events)
    if (e.kind == event::kind_type::mark && e.label == label) return e.at_ns;
  return std::nullopt;
}

// An unopenable path is not reported here; it shows up only in the stream state returned at the
// end.
bool write_judge_trace(const std::string& path, const judge_trace& trace) {
  std::ofstream out(path);
  for (const std::string& comment : trace.comments) out << "# " << comment << '\n';
  // Struck 0 means none, so the S line is omitted and reads back as 0.
  if (trace.struck != 0) out << "S " << trace.struck << '\n';
  char line[256];
  for (const auto& e : trace.events) {
    // Times are truncated to whole microseconds: 1,234,999 ns writes as 1234.
    const long long at = e.at_ns / 1000;
    switch (e.kind) {
      case judge_trace::event::kind_type::mark:
        out << "M " << at << ' ' << e.label << '\n';
        break;
      case judge_trace::event::kind_type::look:
        out << "L " << at << ' ' << e.look.size() << '\n';
        for (const connection_sample& s : e.look) {
          if (!s.known) {
            std::snprintf(line, sizeof line, "C %" PRIu64 " ? %d\n", s.id, s.takes_packet ? 1 : 0);
          } else {
            const auto& k = s.kernel;
            std::snprintf(line, sizeof line, "C %" PRIu64 " %" PRIu64 " %d %u %d %u %lld %lld %u %lld %lld %d\n",
                          s.id, k.bytes_acked, k.in_flight ? 1 : 0, k.unsent, k.window_open ? 1 : 0, k.window,
                          static_cast<long long>(k.round_trip_ns / 1000),
                          static_cast<long long>(k.retransmit_timeout_ns / 1000), unsigned{k.backoff},
                          milliseconds_or_unknown(k.since_last_ack_ns), milliseconds_or_unknown(k.since_last_send_ns),
                          s.takes_packet ? 1 : 0);
          }
          out << line;
        }
        break;
      case judge_trace::event::kind_type::verdict: {
        std::string state = ZAV_tcp::tcp_details::state_name(e.verdict.state);
        std::replace(state.begin(), state.end(), ' ', '_');
        out << "V " << at << ' ' << e.position << ' ';
        // The not_held sentinel is written as '-' so it never collides with a real time.
        if (e.held_since_ns == connection_judge::not_held)
          out << '-';
        else
          out << e.held_since_ns / 1000;
        out << ' ' << action_letter(e.verdict.action) << ' ' << state << '\n';
        break;
      }
    }
  }
  return static_cast<bool>(out);
}

bool read_judge_trace(const std::string& path, judge_trace& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  // Cleared first; on a parse failure `out` keeps the events read up to the bad line.
  out = {};
  std::string text;
  size_t line_number = 0;
  size_t expected = 0;  // connection lines still due for the look being read
  const auto fail = [&](const std::string& why) {
    error = path + ":" + std::to_string(line_number) + ": " + why;
    return false;
  };
  while (std::getline(in, text)) {
    ++line_number;
    if (text.empty()) continue;
    // substr(1) drops the kind letter, so the stream starts at the separating space.
    std::istringstream line(text.substr(1));
    const char kind = text[0];
    // A look's n C lines must follow it directly; even a comment line in between fails.
    if (expected > 0 && kind != 'C') return fail("a look has fewer connections than it says");
    if (kind == '#') {
      // "#" or "# " alone reads as an empty comment.
      out.comments.push_back(text.size() > 2 ? text.substr(2) : "");
    } else if (kind == 'S') {
      if (!(line >> out.struck)) return fail("bad struck connection");
    } else if (kind == 'M') {
      judge_trace::event e;
      long long at;
      e.kind = judge_trace::event::kind_type::mark;
      if (!(line >> at >> e.label)) return fail("bad mark");
      e.at_ns = at * 1000;
      out.events.push_back(std::move(e));
    } else if (kind == 'L') {
      judge_trace::event e;
      long long at;
      // The event's kind defaults to look, so it is not set here; `expected` now counts its C
      // lines.
      if (!(line >> at >> expected)) return fail("bad look");
      e.at_ns = at * 1000;
      out.events.push_back(std::move(e));
    } else if (kind == 'C') {
      // Without this, a stray C line would be appended to whatever event came last.
      if (expected == 0) return fail("a connection outside a look");
      connection_sample s;
      std::string second;
      if (!(line >> s.id >> second)) return fail("bad connection");
      if (second == "?") {
        int takes;
        if (!(line >> takes)) return fail("bad connection");
        s.takes_packet = takes != 0;
      } else {
        // The line is parsed again from the id, because `second` has already consumed the
        // acknowledged byte count as a string.
        std::istringstream fields(text.substr(1));
        int in_flight, window_open, takes;
        unsigned backoff;
        long long round_trip, timeout, last_ack, last_send = -1;
        auto& k = s.kernel;
        if (!(fields >> s.id >> k.bytes_acked >> in_flight >> k.unsent >> window_open >> k.window >> round_trip >>
              timeout >> backoff >> last_ack >> takes))
          return fail("bad connection");
        // A line that goes on has the last send before whether it takes a packet.
        if (long long last; fields >> last) {
          // With twelve numbers, "... 5 7 1" gives last_ack 5, then takes 7, then last 1, so
          // last_send becomes 7 and takes 1. Eleven numbers leave last_send at -1 (unknown).
          last_send = takes;
          takes = static_cast<int>(last);
        }
        // Any field past the twelfth rejects the line.
        if (std::string rest; fields >> rest) return fail("bad connection");
        s.known = true;
        k.in_flight = in_flight != 0;
        // queued is not in the file; it is derived as in flight or any unsent bytes.
        k.queued = k.in_flight || k.unsent > 0;
        k.window_open = window_open != 0;
        k.round_trip_ns = round_trip * 1000;
        k.retransmit_timeout_ns = timeout * 1000;
        k.backoff = static_cast<uint8_t>(backoff);
        k.since_last_ack_ns = nanoseconds_or_unknown(last_ack);
        k.since_last_send_ns = nanoseconds_or_unknown(last_send);
        s.takes_packet = takes != 0;
      }
      // back() is the look, because the guards above let C lines through only while that look's
      // count is open.
      out.events.back().look.push_back(s);
      --expected;
    } else if (kind == 'V') {
      judge_trace::event e;
      e.kind = judge_trace::event::kind_type::verdict;
      long long at;
      std::string held, action, state;
      if (!(line >> at >> e.position >> held >> action >> state)) return fail("bad verdict");
      e.at_ns = at * 1000;
      // '-' maps back to not_held; otherwise microseconds become nanoseconds.
      e.held_since_ns = held == "-" ? connection_judge::not_held : std::stoll(held) * 1000;
      // Any letter other than g or c reads as keep.
      e.verdict.action = action == "g"   ? action_type::give_up
                         : action == "c" ? action_type::close
                                         : action_type::keep;
      if (!state_from(state, e.verdict.state)) return fail("bad state " + state);
      out.events.push_back(std::move(e));
    } else {
      return fail(std::string("unknown line kind ") + kind);
    }
  }
  if (expected > 0) return fail("the last look has fewer connections than it says");
  return true;
}

// The recorded verdicts are not compared; each one is judged afresh by this judge against the most
// recent look.
judge_replay replay_judge_trace(const judge_trace& trace) {
  connection_judge judge;
  judge_replay result;
  std::vector<connection_sample> looked;
  for (const auto& e : trace.events) {
    if (e.kind == judge_trace::event::kind_type::look) {
      looked = e.look;
      judge.look(e.at_ns, looked);
    } else if (e.kind == judge_trace::event::kind_type::verdict) {
      // This skips verdicts before any look, where `looked` is empty, and positions beyond the
      // last look.
      if (e.position >= looked.size()) continue;
      const connection_verdict verdict = judge.judge(e.position, e.at_ns, e.held_since_ns);
      if (verdict.action != action_type::keep) {
        result.acted = true;
        result.at_ns = e.at_ns;
        result.connection = looked[e.position].id;
        result.verdict = verdict;
        return result;
      }
      // Counts only keep verdicts, so `verdicts` is how many came before the one that acted.
      ++result.verdicts;
    }
  }
  return result;
}

judge_trace_recorder::judge_trace_recorder(ZAV_tcp::send& sender,
                                           std::function<void(const ZAV_tcp::send::judge_event&)> watch) {
  // The lambda holds its own shared_ptr, so the recording outlives this recorder while the sender
  // may still call it. watch runs before the lock is taken, so it can call mark(), which takes the
  // same non-recursive mutex.
  sender.set_judge_observer([held = recording_, watch = std::move(watch)](const ZAV_tcp::send::judge_event& e) {
    if (watch) watch(e);
    std::lock_guard lock(held->mutex);
    judge_trace::event event;
    event.at_ns = e.now_ns;
    if (e.look) {
      event.kind = judge_trace::event::kind_type::look;
      event.look = *e.look;
      // Kernel ids become small numbers in first-seen order across the whole recording.
      for (auto& s : event.look) s.id = held->number(s.id);
    } else {
      event.kind = judge_trace::event::kind_type::verdict;
      event.position = e.position;
      event.held_since_ns = e.held_since_ns;
      event.verdict = e.verdict;
    }
    held->trace.events.push_back(std::move(event));
  });
}

// An unseen id gets size + 1: ids 42, 7, 42 become 1, 2, 1.
uint64_t judge_trace_recorder::recording::number(uint64_t id) {
  const auto found = numbers.find(id);
  if (found != numbers.end()) return found->second;
  const uint64_t n = numbers.size() + 1;
  numbers.emplace(id, n);
  return n;
}

void judge_trace_recorder::mark(const std::string& label) { mark(label, Utilities::Thread::now_ns()); }

void judge_trace_recorder::mark(const std::string& label, int64_t at_ns) {
  std::lock_guard lock(recording_->mutex);
  judge_trace::event event;
  event.kind = judge_trace::event::kind_type::mark;
  event.at_ns = at_ns;
  event.label = label;
  auto& events = recording_->trace.events;
  // upper_bound assumes events are already in time order and places the mark after any events at
  // the same time.
  const auto after = std::upper_bound(events.begin(), events.end(), at_ns,
                                      [](int64_t at, const judge_trace::event& e) { return at < e.at_ns; });
  events.insert(after, std::move(event));
}

judge_trace judge_trace_recorder::take(const std::string& label, int64_t from_ns, int64_t to_ns) {
  std::lock_guard lock(recording_->mutex);
  const judge_trace& recorded = recording_->trace;
  judge_trace out;
  const auto at = recorded.mark(label);
  // Without the mark, the window spans the whole recording.
  int64_t first = INT64_MIN, last = INT64_MAX;
  if (at) {
    // The window is inclusive at both ends: [mark − from_ns, mark + to_ns].
    first = *at - from_ns;
    last = *at + to_ns;
  }
  int64_t base = 0;
  bool based = false;
  // Numbered from 1 again, in the order they first appear in the trace.
  std::map<uint64_t, uint64_t> numbers;
  // try_emplace inserts only when the id is absent; size() + 1 is evaluated before the insertion.
  const auto renumber = [&](uint64_t id) { return numbers.try_emplace(id, numbers.size() + 1).first->second; };
  for (const auto& e : recorded.events) {
    if (e.at_ns < first || e.at_ns > last) continue;
    // A trace starts at a look: verdicts name its places.
    if (!based && e.kind == judge_trace::event::kind_type::verdict) continue;
    if (!based) {
      base = e.at_ns;
      based = true;
    }
    out.events.push_back(e);
    out.events.back().at_ns -= base;
    // Held times are rebased like event times, but the not_held sentinel is left untouched.
    if (out.events.back().held_since_ns != connection_judge::not_held) out.events.back().held_since_ns -= base;
    for (auto& s : out.events.back().look) s.id = renumber(s.id);
  }
  if (at) {
    // Of the connections listed at the mark, the one whose acknowledgments went on least from
    // then to the trace's end.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> acked;  // first and last count seen
    bool first_look = true;
    for (const auto& e : recorded.events) {
      // Only looks from the mark onward count, not those in the window before it.
      if (e.kind != judge_trace::event::kind_type::look || e.at_ns < *at || e.at_ns > last) continue;
      for (const auto& s : e.look) {
        if (!s.known) continue;
        // Only connections in the first such look are tracked; later looks just update their last
        // count.
        if (first_look) acked.try_emplace(s.id, s.kernel.bytes_acked, s.kernel.bytes_acked);
        const auto entry = acked.find(s.id);
        if (entry != acked.end()) entry->second.second = s.kernel.bytes_acked;
      }
      first_look = false;
    }
    uint64_t least = UINT64_MAX;
    for (const auto& [id, counts] : acked) {
      // Strict < means ties go to the lowest kernel id, since the map iterates in id order.
      if (counts.second - counts.first < least) {
        least = counts.second - counts.first;
        out.struck = renumber(id);
      }
    }
  }
  return out;
}

}  // namespace zav::test
