// The sender's side of one receiver: its TCP socket, a bounded send queue served by the
// "zavs:send" thread, and the "zavs:recv" thread that reads the receiver's control elements.
//
// Items queue in order. A backlog costs frames, not the connection: beyond 16 waiting, video is
// shed, and video whose backlog stays above 1.5 on average is dropped at the head of the queue.
// Shedding takes first what can no longer be shown (compressed frames that depend on a dropped
// one), then the oldest other frames, keyframes last; a dropped compressed frame takes the frames
// that depend on it along, and whenever that leaves the stream without a keyframe to go on from
// (a keyframe dropped included), a keyframe is asked for. One request at a time: none again until
// a keyframe has been pushed, and none while the audio and metadata waiting fill the queue, since
// they would shed the keyframe too and an encoder that makes keyframes when asked would make them
// for every receiver in vain; the request goes once a video frame can be kept again. Audio and
// metadata are never dropped: a send blocked for a while (a multi-TCP connection waiting to be
// given up) only lets them wait.
//
// A receiver that has gone, or that reads too slowly for its streams to reach it in time, is let
// go (its socket closed), so that it holds no frames, keyframes or memory that others need; the
// rules are receiver_judge's (send/receiver_judge.h): no progress of its send, audio waiting past
// the stall limit, no video frame kept for the picture stall limit, the backlog bounds, and the
// process's budget, which lets go, of the open connections furthest behind, the one whose going
// frees the most. The connection
// shows the judge what it holds (look), lets go whom the judge names and logs why.
// The rules are looked at on every push and pop, and by the receive thread at least every 500 ms,
// so that a receiver nothing more is pushed to is let go too. Metadata and plain-TCP items go out
// on the socket; video and audio items for a data transport the receiver chose (UDP unicast,
// multi-TCP, QUIC) go to that transport. Once both threads have ended, the connection removes
// itself from its server, which destroys it.
//
// Lock order: the queue, socket and state mutexes are leaves; the process's backlog budget lock
// comes after the server's connection-list lock and before any lock of a connection (the budget
// asks each connection in turn what its going would free under its queue mutex, and letting one
// go closes its socket and takes what its queue counts back with the budget lock held).
#pragma once

#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "send/buffer_item.h"
#include "send/receiver_judge.h"
#include "transport/quic/send.h"
#include "transport/tcp_send.h"
#include "transport/udp_send.h"
#include "wire/wire_message.h"

namespace zav::reference::send {

class server;

class connection {
 public:
  // What the receiver told us, guarded by the state mutex.
  struct state_type {
    int32_t video_version = 1, audio_version = 1, metadata_version = 1;
    uint32_t sdk = 0;
    bool versions_known = false;
    bool waiting_for_keyframe = false;
    bool resend_due = false;
    bool video_on = false, audio_on = false, metadata_on = true;
    bool video_multicast = false, audio_multicast = false;
    bool video_udp = false, audio_udp = false;
    int32_t video_udp_port = 0, audio_udp_port = 0;
    uint32_t video_udp_id = 0, audio_udp_id = 0;
    bool video_tcp = false, audio_tcp = false;
    int32_t video_tcp_port = 0, audio_tcp_port = 0;
    bool video_quic = false, audio_quic = false;
    int32_t video_quic_port = 0, audio_quic_port = 0;
    uint32_t video_quic_id = 0, audio_quic_id = 0;
    bool on_program = false, on_preview = false;
    int32_t quality = 1;
    int64_t quality_timestamp = 0;
    bool accepts_skip_block = false, accepts_short_dc = false;
  };

  // Beyond this many waiting items video is shed.
  static constexpr size_t max_queued = 16;
  // The judge's limits (send/receiver_judge.h), under the names the sender's callers know.
  static constexpr std::chrono::milliseconds stall_limit = receiver_judge::stall_limit;
  static constexpr std::chrono::milliseconds picture_stall_limit =
      receiver_judge::picture_stall_limit;
  static constexpr size_t max_backlog_items = receiver_judge::max_backlog_items;
  static constexpr uint64_t max_backlog_bytes = receiver_judge::max_backlog_bytes;
  static constexpr uint64_t max_backlog_budget = receiver_judge::max_backlog_budget;
  // Drops are logged at most this often, each line with the number since the last one.
  static constexpr std::chrono::milliseconds drop_log_interval{1000};
  // Control texts a receiver may send; a longer one ends the connection.
  static constexpr uint32_t max_control_payload = 64 * 1024;

  // Starts both threads; the server holds its connection-list lock (write) meanwhile.
  connection(std::shared_ptr<Processing::ZAV::Config::logger> logger, int socket, server* owner);
  // Under the server's connection-list write lock: joins the threads, withdraws the receiver's
  // tally and stream demand, releases queued items and any transport.
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Queues an item (null: the stop item). Takes the item over.
  void push_item(buffer_item* item);
  // The pack's message for this receiver onto the queue (control messages: plain TCP); a pack
  // without a message of its type pushes the stop item.
  void send_pack(const buffer_pack& pack);
  // The choice of one frame's message for this receiver: returns the item for a data transport,
  // queues a plain-TCP item itself and returns null.
  buffer_item* make_item(const buffer_pack& pack, bool placeholder_mode);
  // Shuts the socket down and wakes a send waiting on a QUIC transport; takes no transport lock
  // when `transports_unlocked` is false (the caller holds one).
  void close_socket(bool transports_unlocked = true);
  // Lets the receiver go when the judge says so, as a push would; the receive thread asks at least
  // every 500 ms, so that a receiver nothing more is pushed to is let go too.
  void close_if_stalled();
  // Logs why (after "<peer> let go: ") and closes the socket; a push or a pop that finds the
  // rules broken (`where`: "push", "pop") logs the queue's own line "<peer> reached maximum send
  // queue limit on <where>" first. Any thread holding no lock of the connection's.
  void let_go(const char* reason, const char* where = nullptr);
  // The audio and metadata bytes waiting in the queue, every message whole whether others hold
  // it too, as max_backlog_bytes counts them. Any thread.
  uint64_t backlog_bytes() const { return backlog_bytes_.load(std::memory_order_relaxed); }
  // What every sender's open connections in the process hold waiting now, as the budget counts
  // it (max_backlog_budget): as it is, so that a count that lost track shows below nothing.
  static int64_t process_backlog_bytes();
  // What letting the connection go would free of the process's count now (what its items hold of
  // their own, and the messages no other queue holds; nothing once it has left the budget), and
  // how far behind it is: when its send last made progress, and when its oldest counted item was
  // queued. Any thread holding no lock of the connection's.
  receiver_judge::budget_view budget_look();
  // For tests: the process's budget in place of max_backlog_budget from now on (0: that again),
  // so that a test passes it with a few messages. Looked at by the next push.
  static void set_backlog_budget_for_tests(uint64_t limit);
  // While set, pushed items are the connection's first messages (version, identify, capabilities,
  // offers, failover, tally echo, connection metadata): however many the sender holds, they do
  // not make the queue count as over its limit.
  void set_initial_burst(bool on) { initial_burst_ = on; }

  asio::ip::address_v4 local_address() const { return local_address_; }
  uint16_t local_port() const { return local_port_; }
  const std::string& peer_text() const { return peer_text_; }
  bool versions(int32_t& video, int32_t& audio, int32_t& metadata);
  bool has_tally();
  bool needs_resend();
  // Whether a resend is due to a receiver that takes low quality.
  bool needs_low_quality_resend();
  bool keyframe_wait(int32_t& quality);
  state_type state();
  // Whether the video (or audio) stream's multi-TCP (or UDP) transport exists.
  bool has_transport(bool video, bool tcp);
  // Whether the video (or audio) stream's QUIC transport exists.
  bool has_quic(bool video);

  // Reads one received metadata message (the receiver's control elements): {handled, drop}.
  struct handling {
    bool handled = false;
    bool drop = false;
  };
  handling handle_receiver_metadata(wire_message* message);

  // Whether the receiver has sent any control element yet (its version comes first).
  bool greeted();
  // False once the socket was closed (the connection leaves the server's list soon after).
  bool is_open();
  // The video frames waiting in the queue, as the backlog average counts them. Any thread.
  int32_t queued_video() const { return queued_video_.load(std::memory_order_relaxed); }
  const asio::ip::address_v4& peer_address() const { return peer_address_; }
  // A receiver silent this long after connecting is closed, and one sending a message slower than
  // min_receive_rate bytes a second (averaged from the message's first byte, after
  // slow_message_grace) is closed too.
  static constexpr std::chrono::milliseconds greeting_limit{5000};
  static constexpr std::chrono::milliseconds slow_message_grace{4000};
  static constexpr uint64_t min_receive_rate = 1024;
  // The kernel ends a receiver's connection once what was sent to it, a keep-alive probe too,
  // stays unacknowledged this long (TCP_USER_TIMEOUT).
  static constexpr std::chrono::milliseconds user_timeout{10000};
  // The largest metadata message a receiver may send (the sender's own limits are larger).
  static constexpr uint32_t max_receiver_metadata = 1u << 20;
  // The bytes of unfinished receiver metadata the whole process holds; past it the connection
  // with the largest unfinished message is closed.
  static constexpr uint64_t max_partial_metadata = uint64_t{16} << 20;
  // What the process holds now, over every sender's connections. Any thread.
  static uint64_t partial_metadata_bytes();

  // "<major>.<minor>.<patch>.<build>" as one number, each part clamped to 0..99.
  static uint32_t parse_sdk_version(const char* text);

 private:
  enum slot { video_slot = 0, audio_slot = 1 };
  struct transports {
    std::shared_mutex tcp_lock;
    std::unique_ptr<ZAV_tcp::send> tcp;
    std::unique_ptr<ZAV_tcp::send::packetize> tcp_packetize;
    std::shared_mutex udp_lock;
    std::unique_ptr<ZAV_multicast::send> udp;
    std::shared_mutex quic_lock;
    std::unique_ptr<ZAV_quic::send_type> quic;
  };

  void thread_main(int which);
  void serve_data();
  void recv_thread();
  bool send_on_socket(const buffer_item& item);
  // A read or write on the socket failed with `error`: one the kernel ended at its user time-out
  // is let go with that reason, so that its line says why, as the judge's do.
  void note_socket_error(int error);
  void on_sent(bool ok, buffer_item* item, bool transports_unlocked = true);
  void open_tcp(slot s, uint16_t port);
  void open_udp(slot s, uint16_t port, uint32_t id);
  void close_transport(slot s, bool tcp);
  void open_quic(slot s, uint16_t port, uint32_t id);
  void close_quic(slot s);
  bool send_on_transport(buffer_item* item, bool& taken);
  using queue_position = std::deque<buffer_item*>::iterator;
  // Under the queue mutex: takes the item out of the queue into `dropped`; a compressed one takes
  // the frames after it that depend on it along.
  void shed(queue_position victim, std::vector<buffer_item*>& dropped);
  // Under the queue mutex: takes the compressed frames from `from` up to the next keyframe out of
  // the queue into `dropped` (they depended on a frame dropped just before `from`); with no
  // keyframe left, the stream stays broken until one is pushed, and a keyframe is due.
  void drop_dependants(queue_position from, std::vector<buffer_item*>& dropped);
  // Under the queue mutex: the item joins (+1) or leaves (-1) the queue's tallies: what cannot be
  // dropped (and the process's count of it), the tally echoes and the video that may be shed.
  void count_item(buffer_item* item, int sign);
  // Takes what the queue counts toward the process's budget back, for good: the connection is
  // closing, and its queue goes with its threads. Any thread holding no lock of the connection's.
  void leave_budget();
  // Under the queue mutex: the items that count against the queue limit (all but tally echoes),
  // and the limit.
  size_t counted_items() const { return queue_.size() - queued_echoes_; }
  size_t queue_limit() const { return max_queued + queued_initial_; }
  // Under the queue mutex: whether a video frame pushed now would be kept, that is whether what
  // cannot be shed leaves it room.
  bool video_can_be_kept() const { return counted_items() - droppable_video_ < queue_limit(); }
  // Under the queue mutex: what the connection shows the judge; `popped`, the item the send thread
  // has just taken out of the queue, waits no more but still counts for its age.
  receiver_view look(const buffer_item* popped = nullptr) const;
  // Called by write_pieces on the send thread: the socket took bytes.
  static void note_progress(void* self, size_t bytes);
  // Logs `n` drops on push or pop ("push", "pop").
  void log_drops(const char* where, size_t n);
  // Asks the owner for a keyframe after a compressed frame was dropped (the send thread, which
  // holds no lock of the server's).
  void request_keyframe_after_drop();

  std::shared_ptr<Processing::ZAV::Config::logger> logger_;
  server* server_;

  std::mutex socket_mutex_;
  int socket_ = -1;
  bool closed_ = false;
  int running_threads_ = 2;

  asio::ip::address_v4 local_address_;
  uint16_t local_port_ = 0;
  asio::ip::address_v4 peer_address_;
  uint16_t peer_port_ = 0;
  std::string peer_text_ = "UNK";

  std::mutex queue_mutex_;
  std::condition_variable queue_condition_;
  std::deque<buffer_item*> queue_;
  std::atomic<int32_t> queued_video_{0};
  std::atomic<bool> initial_burst_{false};
  // Under queue_mutex_: the first messages, tally echoes and video that may be shed now queued.
  size_t queued_initial_ = 0;
  size_t queued_echoes_ = 0;
  size_t droppable_video_ = 0;
  float video_backlog_average_ = 0;
  // Under queue_mutex_: broken_tail_ while a compressed frame was dropped and no keyframe has been
  // queued after it, so that frames pushed now could not be shown; keyframe_due_ once the stream
  // broke since the send thread last looked, which wakes it to ask the owner for a keyframe once
  // a video frame can be kept; keyframe_asked_ from that request until a keyframe is pushed.
  bool broken_tail_ = false;
  bool keyframe_due_ = false;
  bool keyframe_asked_ = false;
  // Under queue_mutex_: since when (now_ns) no video frame could be kept while frames were shed;
  // 0 while one can be.
  int64_t video_blocked_since_ns_ = 0;
  // Under queue_mutex_: the audio and metadata waiting, and their bytes (read by the process's
  // budget without the mutex); left_budget_ once the queue counts nothing toward that budget.
  size_t backlog_items_ = 0;
  std::atomic<uint64_t> backlog_bytes_{0};
  bool left_budget_ = false;
  // Drops, logged at most once a drop_log_interval: push's under queue_mutex_, pop's on the send
  // thread; what no line stood for yet is logged at destruction.
  Processing::ZAV::Config::counted_note push_drops_{drop_log_interval}, pop_drops_{drop_log_interval};
  // While the send thread sends an item, when that send last made progress (now_ns): its start,
  // then every write on the socket that moved bytes; 0 between items.
  std::atomic<int64_t> progress_ns_{0};

  std::mutex state_mutex_;
  state_type state_;

  transports transports_[2];

  std::thread send_thread_;
  std::thread recv_thread_;
};

}  // namespace zav::reference::send
