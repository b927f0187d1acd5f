#include "send/receiver_judge.h"

#include <vector>

namespace zav::reference::send {

namespace {

constexpr int64_t stall_limit_ns =
    std::chrono::duration_cast<std::chrono::nanoseconds>(receiver_judge::stall_limit).count();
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
      return "the process holds more audio and metadata than its budget, and letting it go frees "
             "the most";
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

size_t receiver_judge::relieve_budget(uint64_t limit, size_t members,
                                      const std::function<int64_t()>& held,
                                      const std::function<uint64_t(size_t)>& frees,
                                      const std::function<void(size_t)>& let_go) {
  // One let go already is not asked again, whatever it still shows: it would be let go in vain.
  std::vector<bool> gone(members, false);
  size_t count = 0;
  while (held() > int64_t(limit)) {
    size_t chosen = members;
    uint64_t most = 0;
    for (size_t i = 0; i < members; ++i) {
      if (gone[i]) continue;
      const uint64_t bytes = frees(i);
      if (bytes > most) {
        most = bytes;
        chosen = i;
      }
    }
    if (chosen == members) break;  // nobody's going would free anything
    gone[chosen] = true;
    let_go(chosen);
    ++count;
  }
  return count;
}

}  // namespace zav::reference::send
