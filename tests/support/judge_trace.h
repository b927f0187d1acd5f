// Traces of the multi-TCP sender's judge: every look it was given and every verdict it was asked
// for, as a sender running a real stream gave them (judge_trace_recorder), written to a small
// text file and read back (read_judge_trace) so that the judge's tests replay them without sockets
// or timing.
//
// The file, one event a line, times in microseconds from the trace's start:
//   # text                      a comment (what the trace is of)
//   M <t> <label>               a mark: what the recording did then ("fault", "resume", ...)
//   S <connection>              the connection the fault struck: the one acknowledged least after it
//   L <t> <n>                   a look, followed by n lines, one per listed connection in order:
//   C <connection> <bytes acknowledged> <in flight 0/1> <unsent> <window open 0/1> <window>
//     <round trip> <retransmission time-out> <back-off> <since last acknowledgment, ms; -1>
//     <since last data sent, ms; -1> <takes a packet 0/1>
//                               (a connection the kernel said nothing of: "C <connection> ?";
//                               traces written before the last send was recorded lack it, which
//                               reads as unknown)
//   V <t> <position> <held since, or -> <action k/g/c> <state>
//                               a verdict asked for the connection at that position of the last look
// Connections are numbered from 1 in the order they first appear.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/tcp_connection_judge.h"
#include "transport/tcp_send.h"

namespace zav::test {

struct judge_trace {
  struct event {
    enum class kind_type : uint8_t { look, verdict, mark } kind = kind_type::look;
    int64_t at_ns = 0;
    std::vector<ZAV_tcp::tcp_details::connection_sample> look;  // ids are the trace's numbers
    size_t position = 0;
    int64_t held_since_ns = ZAV_tcp::tcp_details::connection_judge::not_held;
    ZAV_tcp::tcp_details::connection_verdict verdict;  // as recorded
    std::string label;
  };
  std::vector<std::string> comments;
  std::vector<event> events;
  uint64_t struck = 0;  // the connection the fault struck; 0: none

  // The time of the first mark with this label, if any.
  std::optional<int64_t> mark(const std::string& label) const;
};

// False with a message when the file cannot be read or a line cannot be parsed.
bool read_judge_trace(const std::string& path, judge_trace& out, std::string& error);
bool write_judge_trace(const std::string& path, const judge_trace& trace);

// What replaying a trace through a fresh judge says: the first verdict that is not keep, if any.
struct judge_replay {
  bool acted = false;
  int64_t at_ns = 0;
  uint64_t connection = 0;  // the trace's number of the connection acted on
  ZAV_tcp::tcp_details::connection_verdict verdict;
  size_t verdicts = 0;  // verdicts asked before it (all of them when none acted)
};
judge_replay replay_judge_trace(const judge_trace& trace);

// Records a sender's judge from now on (it sets the sender's judge observer, which keeps what it
// records alive for as long as the sender may call it).
class judge_trace_recorder {
 public:
  // `watch`, when given, sees every event first (on the sender's I/O thread; it may call mark()).
  explicit judge_trace_recorder(ZAV_tcp::send& sender,
                                std::function<void(const ZAV_tcp::send::judge_event&)> watch = {});
  void mark(const std::string& label);
  // A mark at a time already passed (the sender's clock), among the events in time order.
  void mark(const std::string& label, int64_t at_ns);
  // The events from `from_ns` before the first mark with `label` (all when it is not there) to
  // `to_ns` after it, with times from the first of them; the struck connection is the one whose
  // acknowledgments went on least from the mark to the end.
  judge_trace take(const std::string& label, int64_t from_ns, int64_t to_ns);

 private:
  struct recording {
    std::mutex mutex;
    judge_trace trace;
    std::map<uint64_t, uint64_t> numbers;
    uint64_t number(uint64_t id);
  };
  std::shared_ptr<recording> recording_ = std::make_shared<recording>();
};

}  // namespace zav::test
