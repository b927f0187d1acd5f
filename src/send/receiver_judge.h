// How the sender judges the receivers it sends to. A receiver that has gone, or that reads too
// slowly for its streams to reach it in time, is let go (its connection closed), so that it holds
// no frames, keyframes or memory that others need. Each look gives what one connection shows (a
// receiver_view), and the judge says whether to let it go and why:
//
// - no progress: its send has made no progress for stall_limit, whatever the queue holds.
//   Progress is the send's start and then, on the socket, every write that moves bytes; a data
//   transport makes progress when it takes the message (the multi-TCP transport holds the call
//   while three wait in it);
// - audio age: the oldest audio waiting for it has waited longer than stall_limit. Such audio is
//   not sent either (the send thread asks as it takes an item out), so that no audio leaves the
//   queue more than stall_limit late: later it is of no use. Metadata has no age limit: a burst of
//   it may take a receiver's link longer than that to carry while every byte moves, and the
//   progress rule, the bounds and the budget bound what waits;
// - picture stall: no video frame could be kept for it for picture_stall_limit while frames came
//   and were shed;
// - backlog bounds: what cannot be dropped passes max_backlog_items or max_backlog_bytes.
//
// Beside them the process's budget: the audio and metadata that every connection of every sender
// in the process holds waiting may not pass max_backlog_budget. Past it, connections are let go
// one at a time, each asked afresh (a message that two connections shared is the other's alone
// once one has gone), until the count fits. The first to go are those furthest behind: the sends
// held up longest (held_up_limit at least, and within an eighth as long as the longest), or, while
// no send is held up, those whose oldest waiting item is oldest (within an eighth); among those,
// the one whose going frees the most (what it alone holds). One whose going would free nothing is
// passed over, and none is let go when nobody's would. A receiver that keeps up is not behind,
// however much it alone holds for a moment: mid fan-out, or as the last of a burst's receivers to
// take a message out of its queue, it is the only holder of a message that its send takes at
// once. Two receivers stalled together are equally behind, and once one of them has gone the
// other holds what they shared alone.
//
// No socket inside: the connection gathers what it shows under its queue mutex, asks, and acts
// and logs; tests feed made views. Stateless, so any thread may ask.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zav::reference::send {

// What one connection shows at a look. Times are now_ns; 0 stands for none.
struct receiver_view {
  // While its send thread sends an item, when that send last made progress: its start, then every
  // write on the socket that moved bytes; 0 between items. A data transport makes progress when it
  // takes the message.
  int64_t progress_ns = 0;
  // When the oldest audio waiting for it was queued (the one being popped included).
  int64_t oldest_audio_ns = 0;
  // Since when no video frame could be kept for it while frames came and were shed.
  int64_t video_blocked_since_ns = 0;
  // The audio and metadata waiting (a new connection's first messages aside), every message whole
  // whether other connections hold it too.
  size_t backlog_items = 0;
  uint64_t backlog_bytes = 0;
};

enum class let_go_reason : uint8_t {
  none,
  backlog_bounds,
  no_progress,
  audio_age,
  picture_stall,
  process_budget
};

// The words the sender's log gives after "<peer> let go: ".
const char* reason_text(let_go_reason reason);

class receiver_judge {
 public:
  // A send without progress, or audio waiting, this long lets the receiver go: it is gone, or
  // reads too slowly for its streams to reach it in time.
  static constexpr std::chrono::milliseconds stall_limit{5000};
  // No video frame kept for a receiver this long, while the audio and metadata waiting fill its
  // queue, lets it go: it gets no picture. Shorter than the stall limit because the socket's
  // buffers take about a second of such a stream before anything waits in the queue, so that a
  // receiver that cannot keep up goes about five seconds after it fell behind; well above the
  // pause of a multi-TCP connection given up and replaced (about a second and a half).
  static constexpr std::chrono::milliseconds picture_stall_limit{4000};
  // Audio and metadata waiting (a new connection's first messages aside) beyond either bound let
  // the receiver go before any stall is seen. The stall limit's worth at 100 audio frames and 60
  // metadata messages a second is 800 items; 16 channels of 48 kHz audio for that long are
  // 7.7 MB, and a send that still progresses drains them. The bounds are five and eight times
  // that: only a caller far faster than any stream reaches them within the stall limit. They are
  // what lets go a receiver that falls behind a metadata stream while its send still moves.
  static constexpr size_t max_backlog_items = 4096;
  static constexpr uint64_t max_backlog_bytes = uint64_t{64} << 20;
  // The audio and metadata bytes that every connection of every sender in the process may hold
  // waiting: each message once while any connection holds it (they share it), and what each
  // connection's item holds of its own (header copies, packets). A receiver that keeps up holds
  // next to nothing, and a burst pushed to every receiver at once counts once; a multi-TCP stall
  // of 3 s holds 0.6 MB of stereo audio, and 4 MiB is 2.7 s of 16 channels of 48 kHz audio: every
  // one of a server's 128 receivers may hold that at once.
  static constexpr uint64_t max_backlog_budget = uint64_t{512} << 20;
  // A send that has made no progress this long is held up, and goes before those that move when
  // the budget must let a receiver go: longer than a send that moves waits between two writes
  // that move bytes on an idle machine.
  static constexpr std::chrono::milliseconds held_up_limit{20};

  // Whether the connection that shows `view` at `now_ns` must be let go by its own rules, and by
  // which (the first that holds of backlog bounds, no progress, audio age, picture stall).
  static let_go_reason judge(const receiver_view& view, int64_t now_ns);

  // What letting one member of a process's budget go would free now, and how far behind it is.
  struct budget_view {
    uint64_t frees = 0;
    // While its send sends an item, when that send last made progress (0 between items); when
    // the oldest item counted waiting for it was queued (0: none). Times are now_ns.
    int64_t progress_ns = 0;
    int64_t oldest_waiting_ns = 0;
  };

  // Brings what a process counts back within `limit`: while `held()` passes it, looks at each of
  // the `members` not let go yet (`look(i)`) and lets the one go (`let_go(i)`, which takes what
  // it counted back before it returns) that is furthest behind at `now_ns`, and among those the
  // one whose going frees the most; stops once the count fits or no member's going would free
  // anything. Returns how many it let go.
  static size_t relieve_budget(uint64_t limit, size_t members, int64_t now_ns,
                               const std::function<int64_t()>& held,
                               const std::function<budget_view(size_t)>& look,
                               const std::function<void(size_t)>& let_go);
};

}  // namespace zav::reference::send
