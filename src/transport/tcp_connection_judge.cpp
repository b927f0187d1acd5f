#include "transport/tcp_connection_judge.h"

#include <algorithm>

namespace ZAV_tcp::tcp_details {

const char* state_name(connection_state state) {
  switch (state) {
    case connection_state::idle:
      return "idle";
    case connection_state::carrying:
      return "carrying";
    case connection_state::held_back:
      return "held back";
    case connection_state::unread:
      return "unread";
    case connection_state::recovering:
      return "recovering";
    case connection_state::silent:
      return "silent";
    case connection_state::gone:
      return "gone";
  }
  return "?";
}

int64_t connection_judge::watch::silent_limit() const {
  return std::max(silent_limit_ns, silent_round_trips * last.kernel.round_trip_ns);
}

int64_t connection_judge::watch::silent_for(int64_t now) const {
  return waiting && asked_since_ns != never ? now - asked_since_ns : -1;
}

int64_t connection_judge::watch::unread_gap() const {
  return std::max(unread_gap_ns, 2 * last.kernel.round_trip_ns);
}

int64_t connection_judge::watch::carrying_gap() const {
  return std::max(silent_limit() / 4, 2 * last.kernel.round_trip_ns);
}

void connection_judge::look(int64_t now, const std::vector<connection_sample>& samples) {
  looked_.clear();
  for (const connection_sample& s : samples) {
    const auto before =
        std::find_if(watches_.begin(), watches_.end(), [&](const watch& w) { return w.last.id == s.id; });
    const bool known = before != watches_.end();
    watch w;
    if (known) w = *before;
    w.looked_ns = now;
    if (!s.known) {
      // Nothing to go on: no wait is timed across it, and what was seen before stands.
      w.last.id = s.id;
      w.last.known = false;
      w.last.takes_packet = s.takes_packet;
      w.waiting = false;
      w.waiting_since_ns = w.still_since_ns = now;
      w.asked_since_ns = never;
      if (!known) w.backoff_since_ns = now;
      looked_.push_back(w);
      continue;
    }
    const connection_sample& previous = w.last;
    const bool advanced = known && s.kernel.bytes_acked != previous.kernel.bytes_acked;
    // Only the path can keep the bytes written from being acknowledged: they are in flight, or
    // the peer's window takes them and they were not sent (the sender's own link down leaves a
    // connection that was idle then with nothing in flight and its bytes unsent).
    w.waiting = s.kernel.in_flight || (s.kernel.queued && s.kernel.window_open);
    if (!(w.waiting && known && !advanced)) w.waiting_since_ns = now;
    if (!(s.kernel.queued && known && !advanced)) w.still_since_ns = now;
    if (!known || s.kernel.backoff != previous.kernel.backoff) w.backoff_since_ns = now;
    // The peer's silence (see silent_limit_ns), from the first send after its last answer; an
    // answer in the same tick as a send counts as its answer. That send went between the answer
    // and the last send, and is taken as the last: a look soon after it finds it so.
    const int64_t answered = now - s.kernel.since_last_ack_ns;
    if (s.kernel.since_last_ack_ns < 0) {
      w.asked_since_ns = w.waiting_since_ns;
    } else if (s.kernel.since_last_send_ns < 0) {
      w.asked_since_ns = answered;
    } else if (s.kernel.since_last_send_ns >= s.kernel.since_last_ack_ns) {
      w.asked_since_ns = never;
    } else if (w.asked_since_ns == never || answered >= w.asked_since_ns) {
      w.asked_since_ns = now - s.kernel.since_last_send_ns;
    }
    const bool wider = known && s.kernel.window > previous.kernel.window;
    const bool read = wider || (advanced && s.kernel.window == previous.kernel.window);
    const bool unread = !read && ((advanced && s.kernel.window < previous.kernel.window) ||
                                  (!s.kernel.window_open && s.kernel.queued));
    w.last = s;

    if (advanced) {
      w.advanced_ns = now;
      if (w.path_since_ns == never) w.path_since_ns = now;
      if (w.taken_since_ns == never) w.taken_since_ns = now;
    } else {
      if (w.waiting && now - w.waiting_since_ns >= w.carrying_gap()) w.path_since_ns = never;
      if (s.kernel.queued && now - w.still_since_ns >= w.carrying_gap()) w.taken_since_ns = never;
    }

    // What the window says of the peer's reading since the last look: a wider window, or bytes
    // taken with the window as wide as before, are read; bytes taken with the window narrower,
    // or a window still closed on bytes that wait for it, are not. A stopped receiver's kernel
    // shows both read signs too (reading_run_ns): they delay the unread sign, and only a window
    // that widened back to near the widest shows that the peer reads on (reads_on).
    const int64_t gap = w.unread_gap();
    if (wider && uint64_t{s.kernel.window} * reopened_share_den >= uint64_t{w.widest_window} * reopened_share_num)
      w.reopened_ns = now;
    w.widest_window = std::max(w.widest_window, s.kernel.window);
    if (read) {
      if (w.reading_since_ns == never || now - w.read_ns > gap) w.reading_since_ns = now;
      w.read_ns = now;
      w.unread_since_ns = never;
    } else if (unread) {
      if (w.unread_since_ns == never || now - w.unread_seen_ns > gap) w.unread_since_ns = now;
      w.unread_seen_ns = now;
      if (now - w.unread_since_ns >= gap) w.reading_since_ns = never;
    }
    looked_.push_back(w);
  }
  watches_.swap(looked_);
}

bool connection_judge::recovering(const watch& w, int64_t now) {
  if (!w.last.kernel.in_flight) return false;
  const int64_t round_trip = w.last.kernel.round_trip_ns;
  // The receiver gives up the gap that the first byte lost leaves a gap time-out after the gap
  // opened, which may be as early as a one-way trip before the wait for its acknowledgment began
  // (the wait starts at the last acknowledgment of new bytes, which comes back up to a round trip
  // after the bytes it answers left). Past the silence limit the wait goes on only while a resend
  // may still be answered, and ends, whatever the back-off, a one-way trip and the grace before
  // the receiver may give up: the stream has then left the connection, instead of losing every
  // packet sent to it until the receiver has closed it.
  const int64_t answered_by = w.waiting_since_ns + receiver_gap_ns - round_trip - answer_grace_ns;
  // The resend that took the timer's back-off to what it is, in this silence, may still be
  // answered.
  int64_t until = w.last.kernel.backoff > 0 && w.backoff_since_ns >= w.asked_since_ns
                      ? w.backoff_since_ns + 2 * round_trip + answer_grace_ns
                      : now;
  // So may the next, once the timer runs out again (from the last resend, or from the last
  // acknowledgment: the start of the wait), when its answer comes in time. A long first time-out
  // on a long or jittery path, or a back-off grown deep on a lossy one, leaves no such resend.
  const int64_t next_answered = std::max(w.backoff_since_ns, w.waiting_since_ns) +
                                w.last.kernel.retransmit_timeout_ns + round_trip + answer_grace_ns;
  if (next_answered <= answered_by) until = std::max(until, next_answered);
  return now < std::min(until, answered_by);
}

bool connection_judge::reads_on(const watch& w, int64_t now) {
  return w.reading_since_ns != never && w.reopened_ns >= w.reading_since_ns && now - w.read_ns <= w.unread_gap() &&
         w.last.kernel.unsent <= reading_backlog_bytes && w.read_ns - w.reading_since_ns >= reading_run_ns &&
         (w.unread_since_ns == never || now - w.unread_since_ns < w.unread_gap());
}

bool connection_judge::unread_too_long(const watch& w, int64_t now) const {
  return w.unread_since_ns != never && now - w.unread_since_ns >= w.unread_limit() &&
         now - w.unread_seen_ns <= unread_lately_ns;
}

bool connection_judge::others_acknowledged(size_t except, int64_t now) const {
  for (size_t i = 0; i < watches_.size(); ++i)
    if (i != except && watches_[i].advanced_ns >= now - silent_limit_ns) return true;
  return false;
}

connection_verdict connection_judge::judge(size_t index, int64_t now, int64_t held_since) const {
  using action = connection_verdict::action_type;
  const watch& w = watches_[index];
  const auto others = [&](auto&& shows) {
    for (size_t i = 0; i < watches_.size(); ++i)
      if (i != index && shows(watches_[i])) return true;
    return false;
  };
  const int64_t held_for = held_since == not_held ? -1 : now - held_since;

  // Gone: nothing acknowledged of its bytes for peer_gone_ns, or held back past the unwritable
  // limit with no acknowledgment of any kind for that long. Given up while another is
  // acknowledged (its path or its peer's end of it has gone), and closed otherwise (the whole
  // path has).
  int64_t gone_for = now - w.still_since_ns;
  if (gone_for < peer_gone_ns && held_for >= unwritable_limit_ns) {
    const int64_t silent_for =
        w.last.kernel.since_last_ack_ns < 0 ? -1 : w.last.kernel.since_last_ack_ns + (now - w.looked_ns);
    gone_for = std::max(held_for, silent_for);
  }
  if (gone_for >= peer_gone_ns)
    return {connection_state::gone, others_acknowledged(index, now) ? action::give_up : action::close, gone_for};

  connection_verdict verdict;
  bool judged = false;
  const auto keep = [&](connection_state state, int64_t for_ns) {
    if (judged) return;
    verdict = {state, action::keep, for_ns};
    judged = true;
  };

  // Silent while another connection's path carried all through this one's silence, and lately:
  // after an outage of every path the connections come back one by one as their retransmission
  // timers run out, and the first back proves nothing of the others.
  const int64_t waited = now - w.waiting_since_ns;
  if (const int64_t silent_for = w.silent_for(now); silent_for >= w.silent_limit()) {
    if (recovering(w, now)) {
      keep(connection_state::recovering, silent_for);
    } else if (others([&](const watch& o) {
                 return o.path_since_ns <= w.asked_since_ns &&
                        o.advanced_ns >= w.asked_since_ns + w.silent_limit() / 2;
               })) {
      return {connection_state::silent, action::give_up, silent_for};
    } else {
      keep(connection_state::silent, silent_for);
    }
  }

  // Unread while another's peer reads on (not while the peer holds every connection back alike:
  // it reads slowly, or the whole path stopped and the connections come back one by one).
  if (unread_too_long(w, now)) {
    if (others([&](const watch& o) { return reads_on(o, now); }))
      return {connection_state::unread, action::give_up, now - w.unread_since_ns};
    keep(connection_state::unread, now - w.unread_since_ns);
  }

  // A write held back past the unwritable limit while another connection's peer took all it was
  // sent through the hold-up and that one takes a packet now. One that waited for an
  // acknowledgment meanwhile (an outage of every path that this one may come back from later)
  // or stood behind a closed window (a receiver that paused, and resumes the others first) shows
  // nothing; one that had nothing to carry, the hold-up keeping the message's other packets
  // back, may.
  if (held_for >= unwritable_limit_ns) {
    if (others([&](const watch& o) { return o.taken_since_ns <= held_since && o.last.takes_packet; }))
      return {connection_state::held_back, action::give_up, held_for};
    keep(connection_state::held_back, held_for);
  }

  if (w.unread_since_ns != never) keep(connection_state::unread, now - w.unread_since_ns);
  if (w.last.kernel.queued && !w.last.kernel.window_open) keep(connection_state::held_back, now - w.still_since_ns);
  if (w.waiting && now - w.waiting_since_ns >= w.carrying_gap()) keep(connection_state::recovering, waited);
  if (!w.last.kernel.queued) keep(connection_state::idle, 0);
  keep(connection_state::carrying, w.taken_since_ns == never ? 0 : now - w.taken_since_ns);
  return verdict;
}

}  // namespace ZAV_tcp::tcp_details
