#include "send/receiver_judge.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace zav::reference::send {

namespace {

constexpr int64_t stall_limit_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(receiver_judge::stall_limit).count();
constexpr int64_t held_up_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(receiver_judge::held_up_limit).count();
constexpr int64_t picture_stall_limit_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(receiver_judge::picture_stall_limit)
        .count();

}  // namespace

const char* reason_text(let_go_reason reason) {
  switch (reason) {
    case let_go_reason::none:
      return "";
    case let_go_reason::backlog_bounds:
      return "its audio and metadata waiting passed the backlog bounds";
    case let_go_reason::no_progress:
      return "its send made no progress for the stall limit";
    case let_go_reason::audio_age:
      return "audio waited for it longer than the stall limit";
    case let_go_reason::picture_stall:
      return "no video frame could be kept for it for the picture stall limit";
    case let_go_reason::process_budget:
      return "the process holds more audio and metadata than its budget, and of those furthest "
             "behind its going frees the most";
  }
  return "";
}

let_go_reason receiver_judge::judge(const receiver_view& view, int64_t now) {
  if (view.backlog_items > max_backlog_items || view.backlog_bytes > max_backlog_bytes)
    return let_go_reason::backlog_bounds;
  if (view.progress_ns != 0 && now - view.progress_ns > stall_limit_ns)
    return let_go_reason::no_progress;
  if (view.oldest_audio_ns != 0 && now - view.oldest_audio_ns > stall_limit_ns)
    return let_go_reason::audio_age;
  if (view.video_blocked_since_ns != 0 &&
      now - view.video_blocked_since_ns > picture_stall_limit_ns)
    return let_go_reason::picture_stall;
  return let_go_reason::none;
}

size_t receiver_judge::relieve_budget(uint64_t limit, size_t members, int64_t now,
                                      const std::function<int64_t()>& held,
                                      const std::function<budget_view(size_t)>& look,
                                      const std::function<void(size_t)>& let_go) {
  // One let go already is not asked again, whatever it still shows: it would be let go in vain.
  std::vector<bool> gone(members, false);
  struct candidate {
    size_t member;
    uint64_t frees;
    int64_t held_up_ns;  // how long its send has made no progress, if held_up_limit at least; else 0
    int64_t waited_ns;   // how long its oldest counted item has waited
    bool before(const candidate& other) const {
      return std::tie(held_up_ns, waited_ns) > std::tie(other.held_up_ns, other.waited_ns);
    }
  };
  std::vector<candidate> candidates;
  size_t count = 0;
  while (held() > int64_t(limit)) {
    candidates.clear();
    const candidate* furthest = nullptr;
    for (size_t i = 0; i < members; ++i) {
      if (gone[i]) continue;
      const budget_view view = look(i);
      if (view.frees == 0) continue;
      const int64_t stalled = view.progress_ns ? now - view.progress_ns : 0;
      candidates.push_back({i, view.frees, stalled >= held_up_ns ? stalled : 0,
                            view.oldest_waiting_ns ? std::max<int64_t>(0, now - view.oldest_waiting_ns) : 0});
    }
    if (candidates.empty()) break;  // nobody's going would free anything
    for (const candidate& c : candidates)
      if (!furthest || c.before(*furthest)) furthest = &c;
    // As far behind as the furthest: held up within an eighth as long, or, while no send is held
    // up, an oldest item that has waited within an eighth as long. Receivers stalled together are
    // equally behind, which of them stalled a moment before the others saying nothing; a send that
    // moves is not, however much it alone holds for a moment, nor one that a busy machine held up
    // for a moment beside sends held up a little longer.
    const auto behind = [&](const candidate& c) {
      if (furthest->held_up_ns > 0) return c.held_up_ns >= furthest->held_up_ns - furthest->held_up_ns / 8;
      return c.waited_ns >= furthest->waited_ns - furthest->waited_ns / 8;
    };
    const candidate* chosen = nullptr;
    for (const candidate& c : candidates) {
      if (!behind(c)) continue;
      if (!chosen || c.frees > chosen->frees || (c.frees == chosen->frees && c.before(*chosen))) chosen = &c;
    }
    gone[chosen->member] = true;
    let_go(chosen->member);
    ++count;
  }
  return count;
}

}  // namespace zav::reference::send
