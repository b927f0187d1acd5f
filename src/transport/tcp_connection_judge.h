// How the multi-TCP sender judges its connections. Each look gives, for every listed connection,
// what its kernel record says (bytes acknowledged, the peer's window, bytes unsent and in flight,
// round trip, retransmission timer and back-off) and whether its buffer takes a packet now; from
// the looks so far the judge says what each connection is and whether to give it up:
//
// - carrying: its peer acknowledges what it is sent; idle: nothing waits for its peer;
// - held back: bytes wait behind its peer's closed window, or a write to it has been held back,
//   while its peer's kernel answers (the peer reads slowly, or holds it back while it waits for
//   another connection's packet);
// - unread: its peer's application has read nothing of it for a while (see unread_limit_ns);
// - recovering: bytes wait for an acknowledgment, within the silence limit or while the answer
//   to a resend may still come before the receiver gives up the gap they leave;
// - silent: its peer's kernel has answered nothing (no acknowledgment of any kind) of what it
//   was sent past both. A peer that answers is not silent, however long its bytes wait: behind
//   its closed window the reading rules judge it, and on a lossy path its kernel mends the
//   losses (a gap that outlasts the receiver's time-out ends with the receiver's close);
// - gone: nothing acknowledged for peer_gone_ns.
//
// A connection is given up (and the sender dials one in its place) only when another shows that
// what stopped it is its own: a silent one while another's path carried all through its silence;
// an unread one while another's peer reads on; a write held back for unwritable_limit_ns while
// another's peer read it all through the hold-up and it takes a packet now; a gone one while
// another was acknowledged lately. A gone one is closed without replacement when none was: the
// whole path has gone. A pause of the receiver, an outage of every path, a slow reader or a long
// path holds every connection back alike, and gives none up.
//
// No socket inside: the sender reads the kernel, feeds the looks in, and acts on the verdicts;
// tests feed recorded looks. Not thread-safe: the sender's I/O thread alone uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "transport/tcp_acknowledged.h"
#include "transport/tcp_packet.h"

namespace ZAV_tcp::tcp_details {

// One look at one connection: what its kernel record says, and whether it takes a packet now.
struct connection_sample {
  uint64_t id = 0;  // the sender's name for the connection while it is listed
  // Whether the kernel said; a connection it said nothing of is judged by its writes alone.
  bool known = false;
  acknowledged_state kernel;
  bool takes_packet = true;  // its buffer takes a largest packet whole now
};

enum class connection_state : uint8_t { idle, carrying, held_back, unread, recovering, silent, gone };

// The state's name as the sender's log lines give it.
const char* state_name(connection_state state);

struct connection_verdict {
  enum class action_type : uint8_t {
    keep,
    give_up,  // reset it and dial one in its place
    close,    // the whole path has gone: close it and dial none
  };
  connection_state state = connection_state::idle;
  action_type action = action_type::keep;
  int64_t for_ns = 0;  // how long it has been in that state
};

class connection_judge {
 public:
  static constexpr int64_t not_held = std::numeric_limits<int64_t>::min();

  // A write that takes no byte for this long is held back for good unless the judge says
  // otherwise (see judge()).
  static constexpr int64_t unwritable_limit_ns = 1'000'000'000;
  // Nothing acknowledged of the bytes written for this long: the peer is gone. (The kernel's user
  // time-out would say so too, but it counts from a connection's first retransmission, which a
  // connection that came back from an outage may keep: the next outage, however short, would
  // then end it at once.)
  static constexpr int64_t peer_gone_ns = 10'000'000'000;
  // A peer that has answered nothing of what it was sent for this long, on a path that still
  // works, is on a path that stopped: longer than a retransmission time-out and the start of the
  // next (200 ms, then 400 ms, at the least), and short of the receiver's gap time-out (a second),
  // so that the stream has left the connection by the time the receiver gives the gap up.
  //
  // The silence starts at the first send after the peer's last answer of any kind, not at the
  // answer: behind a closed window the kernel resends a segment now and then, ever more seldom,
  // and a paused peer that answers each one leaves ever longer stretches with nothing to answer.
  // A look that does not know the last send counts from the last answer, and one that does not
  // know that from the last acknowledgment of new bytes.
  static constexpr int64_t silent_limit_ns = 500'000'000;
  // On a long path the limit is this many round trips: a byte written to an idle connection is
  // acknowledged a round trip later at the earliest.
  static constexpr int64_t silent_round_trips = 3;
  // A resend is answered within a round trip on a path that works, and this much for the
  // scheduling of both ends and of the looks; the one the timer made last is given two.
  static constexpr int64_t answer_grace_ns = 50'000'000;
  // Our receiver gives a gap up this long after it opened: a connection past its silence limit is
  // recovering only while a resend's answer may come before then (see recovering()).
  static constexpr int64_t receiver_gap_ns = int64_t{tcp_default_gap_timeout_ms} * 1'000'000;
  static_assert(silent_limit_ns + answer_grace_ns < receiver_gap_ns,
                "a connection whose path stopped is given up before the receiver gives up its gap");

  // A peer's application that reads nothing of a connection shows in its window: its kernel takes
  // what arrives, and the window it announces narrows by a share of those bytes (all of them once
  // the window's right edge stands still) until it closes; a window that a read opens after it
  // closed is announced unasked. Our receiver reads nothing of a connection whose next packet lies
  // beyond a gap, until the gap's packet comes or for its gap time-out at most; so a connection
  // unread for longer, while another's peer reads on, has a peer or a relay on its path that
  // stopped reading it, and what it is sent is lost. The limit leaves a fifth of a second past the
  // receiver's default gap time-out for its scheduling and the acknowledgments' way back (and a
  // round trip more), and gives such a connection up within about 1.3 s.
  static constexpr int64_t unread_limit_ns = int64_t{tcp_default_gap_timeout_ms} * 1'000'000 + 200'000'000;
  static_assert(unread_limit_ns > int64_t{tcp_default_gap_timeout_ms} * 1'000'000,
                "a connection the receiver parks for its whole gap time-out is no unread one");
  // Signs of an unread (or read) connection further apart than this are not one span: while
  // nothing is sent the window says nothing new, and the reads in a pause are announced with the
  // next acknowledgment.
  static constexpr int64_t unread_gap_ns = 300'000'000;
  // The last sign of an unread connection must be this recent when it is given up: a connection
  // that the receiver resumed shows it at its next acknowledgment, a message later.
  static constexpr int64_t unread_lately_ns = 100'000'000;
  // Another connection's peer reads on when it has read that connection for this long without a
  // break (an unread span of unread_gap_ns), lately, and its window widened in that run back to
  // near the widest it has announced: right after the receiver gives up a gap, the connection it
  // parked meanwhile is read to its end, and its window opens back up to what its kernel
  // announces with nothing unread, while the unread one stays as it was.
  //
  // Nothing less shows a read. A stopped receiver's kernel leaves a window it rounds or caps as
  // wide as it was over bytes it takes, and frees room without a read when its buffer runs full:
  // it packs the small segments queued into fewer (between machines each segment arrives on its
  // own) and announces a window that widens look after look, by hundreds of kilobytes in all.
  // What it queued unread still fills most of the room, though, so such a window stays far short
  // of the widest, which only an empty queue leaves (a fifth of it, between two namespaces with
  // full-sized segments; no more than half while segments carry more bytes than overhead).
  static constexpr int64_t reading_run_ns = 100'000'000;
  // "Near the widest": this share of it at least. A reader that has just caught up may hold what
  // came since its read.
  static constexpr uint32_t reopened_share_num = 3, reopened_share_den = 4;
  // Nor does a connection read on while more than this waits unsent in its own buffer: its path
  // (its peer's window, or the congestion window on a long round trip) takes less than its share
  // of the stream, and the receiver, waiting for its packets, parks the others' behind them and
  // reads those more slowly than they come, their windows narrowing as an unread one's would.
  static constexpr uint32_t reading_backlog_bytes = 64 * 1024;

  // Takes a look at the listed connections, in list order (judge() names them by that order
  // until the next look). A connection not in the last look starts afresh; one no longer listed
  // is forgotten.
  void look(int64_t now_ns, const std::vector<connection_sample>& samples);
  size_t size() const { return watches_.size(); }

  // What the connection at `index` of the last look is at `now_ns`, and what to do with it;
  // `held_since_ns`: since when a write to it has been held back (its buffer took nothing, or it
  // was passed over for want of room), or not_held.
  connection_verdict judge(size_t index, int64_t now_ns, int64_t held_since_ns = not_held) const;

  // Whether a connection other than the one at `except` (none: size()) was acknowledged within
  // the silence limit: the path carries.
  bool others_acknowledged(size_t except, int64_t now_ns) const;

 private:
  static constexpr int64_t never = std::numeric_limits<int64_t>::max();

  struct watch {
    connection_sample last;  // what the last look said
    int64_t looked_ns = 0;
    bool waiting = false;          // bytes in flight, or unsent with the peer's window open
    int64_t waiting_since_ns = 0;  // since when it has waited so with nothing acknowledged
    // Since when its peer has answered nothing of what it was sent (see silent_limit_ns); never:
    // nothing sent since its last answer.
    int64_t asked_since_ns = never;
    int64_t still_since_ns = 0;    // since when bytes have been queued with nothing acknowledged
    int64_t advanced_ns = std::numeric_limits<int64_t>::min();  // when its peer last acknowledged bytes
    // Since when its path has carried without a break: acknowledged bytes, and no wait for an
    // acknowledgment longer than carrying_gap (a closed window, which its peer's kernel answers,
    // is no break). Shows that the path works.
    int64_t path_since_ns = never;
    // Since when its peer has taken what it was sent without a break: no stretch of carrying_gap
    // with bytes queued and nothing acknowledged, whatever the window. Shows that the peer reads.
    int64_t taken_since_ns = never;
    int64_t backoff_since_ns = 0;      // since when the back-off has been what it is
    int64_t unread_since_ns = never;   // since when its peer has read nothing of it
    int64_t unread_seen_ns = 0;        // the last sign of that
    int64_t reading_since_ns = never;  // since when its peer has read it without a break
    int64_t read_ns = 0;               // the last sign of that
    uint32_t widest_window = 0;  // the widest window its peer has announced
    // When its peer's window last widened back to near the widest (see reading_run_ns).
    int64_t reopened_ns = std::numeric_limits<int64_t>::min();

    int64_t silent_limit() const;
    // How long it has waited with its peer silent; -1 while it does not wait so.
    int64_t silent_for(int64_t now) const;
    int64_t unread_limit() const { return unread_limit_ns + last.kernel.round_trip_ns; }
    int64_t unread_gap() const;
    // A wait for an acknowledgment this long breaks a carrying run: a quarter of the silence
    // limit, and at least two round trips.
    int64_t carrying_gap() const;
  };

  // The silent connection's retransmission may still be answered in time to fill the gap.
  static bool recovering(const watch& w, int64_t now);
  // Whether the peer of the watched connection reads it on now.
  static bool reads_on(const watch& w, int64_t now);
  bool unread_too_long(const watch& w, int64_t now) const;

  std::vector<watch> watches_, looked_;
};

}  // namespace ZAV_tcp::tcp_details
