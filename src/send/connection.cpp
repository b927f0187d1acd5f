#include "send/connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/strings.h"
#include "core/thread_attributes.h"
#include "core/xml_parse.h"
#include "wire/frame_messages.h"
#include "send/placeholder_frames.h"
#include "send/server.h"
#include "wire/message_framing.h"

namespace zav::reference::send {

namespace {

using Processing::ZAV::Config::log_level;

// The received element name `received` names `known` when it is a leading part of it.
bool name_matches(const rapidxml::xml_node<char>* node, const char* known) {
  const size_t n = node->name_size();
  return n <= std::strlen(known) && std::strncmp(known, node->name(), n) == 0;
}

const rapidxml::xml_attribute<char>* attribute(const rapidxml::xml_node<char>* node,
                                               const char* name) {
  for (auto* a = node->first_attribute(); a; a = a->next_attribute())
    if (a->name_size() == std::strlen(name) && std::strncmp(a->name(), name, a->name_size()) == 0)
      return a;
  return nullptr;
}

std::string value_of(const rapidxml::xml_attribute<char>* a) {
  return std::string(a->value(), a->value_size());
}

// False when the value, compared without case over its own length, is a leading part of
// "false" (an empty value included).
bool read_bool(const rapidxml::xml_attribute<char>* a) {
  const std::string v = value_of(a);
  if (v.size() > 5) return true;
  return strncasecmp(v.c_str(), "false", v.size()) != 0;
}

// Decimal with leading blanks and a sign; false when there is no digit or the value leaves
// [low, high].
bool read_integer(const std::string& text, long double low, long double high, long long& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\f' || text[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  long double value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 2e19L) return false;
  }
  if (negative) value = -value;
  if (value < low || value > high) return false;
  out = static_cast<long long>(value);
  if (value > static_cast<long double>(LLONG_MAX)) out = static_cast<long long>(static_cast<unsigned long long>(value));
  return true;
}

bool read_int32(const rapidxml::xml_attribute<char>* a, int32_t& out) {
  long long v;
  if (!read_integer(value_of(a), INT32_MIN, INT32_MAX, v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool read_stream_id(const rapidxml::xml_attribute<char>* a, uint32_t& out) {
  long long v;
  if (!read_integer(value_of(a), 0, 18446744073709551615.0L, v)) return false;
  out = static_cast<uint32_t>(static_cast<unsigned long long>(v));
  return true;
}

bool read_int64(const rapidxml::xml_attribute<char>* a, int64_t& out) {
  long long v;
  if (!read_integer(value_of(a), static_cast<long double>(INT64_MIN),
                    static_cast<long double>(INT64_MAX), v))
    return false;
  out = v;
  return true;
}

// The receiver's share of the eight stream-demand counters.
void contribution(const connection::state_type& s, int32_t (&out)[8]) {
  std::memset(out, 0, sizeof out);
  if (s.video_on) {
    const int q = s.quality == 0 ? 0 : 2;
    out[q] = 1;
    if (s.video_multicast) out[q + 1] = 1;
    if (!s.accepts_skip_block) out[4] = 1;
    if (!s.accepts_short_dc) out[5] = 1;
  }
  if (s.audio_on) {
    out[6] = 1;
    if (s.audio_multicast) out[7] = 1;
  }
}

// The sender's tally echo: the one control element that may be queued again before the last one
// went out, and then only the newest matters.
bool is_tally_echo(const buffer_item* item) {
  static constexpr char prefix[] = "<zav_tally_echo ";
  if (!item || !item->message || item->message->type() != message_type_metadata) return false;
  const wire_message& m = *item->message;
  return m.part_count() >= 1 && m.part_size(0) >= sizeof prefix - 1 &&
         std::memcmp(m.part_data(0), prefix, sizeof prefix - 1) == 0;
}

bool is_video(const buffer_item* item) {
  return item && item->message && item->message->type() == message_type_video;
}

bool is_audio(const buffer_item* item) {
  return item && item->message && item->message->type() == message_type_audio;
}

// Video that a backlog may cost: not one of a new connection's first messages.
bool is_droppable_video(const buffer_item* item) { return is_video(item) && !item->initial; }

// A compressed frame that is not a keyframe depends on the frames before it.
bool is_compressed(const buffer_item& item) { return item.message->flag1() != 0; }
bool is_keyframe(const buffer_item& item) { return !is_compressed(item) || item.message->flag2() != 0; }

// What members of one kind hold, over every connection of every sender in the process. The
// budget counts what the process holds (grow, shrink), less than the members' sum when they share
// it. Past the limit the judge lets go, of the members furthest behind, the one whose going frees
// the most (Traits::look), asked afresh after each (Traits::send_away), until the count fits or
// nobody's going would free anything: one sent away gives back at once what it counted (its
// memory goes as its thread ends), and then frees nothing more.
template <typename Member, typename Traits>
class process_budget {
 public:
  explicit process_budget(uint64_t limit) : default_limit_(limit), limit_(limit) {}
  void enter(Member* member) {
    std::lock_guard lock(lock_);
    members_.push_back(member);
  }
  void leave(Member* member) {
    std::lock_guard lock(lock_);
    std::erase(members_, member);
  }
  void grow(uint64_t n) { held_.fetch_add(int64_t(n), std::memory_order_relaxed); }
  void shrink(uint64_t n) { held_.fetch_sub(int64_t(n), std::memory_order_relaxed); }
  int64_t held() const { return held_.load(std::memory_order_relaxed); }
  bool over() const { return held() > int64_t(limit_.load(std::memory_order_relaxed)); }
  void set_limit(uint64_t limit) {
    limit_.store(limit ? limit : default_limit_, std::memory_order_relaxed);
  }
  // Lets members go until the count fits. Takes the budget's lock, then what Traits::frees and
  // Traits::send_away take.
  void relieve() {
    std::lock_guard lock(lock_);
    receiver_judge::relieve_budget(
        limit_.load(std::memory_order_relaxed), members_.size(), Utilities::Thread::now_ns(),
        [this] { return held(); }, [this](size_t i) { return Traits::look(*members_[i]); },
        [this](size_t i) { Traits::send_away(*members_[i]); });
  }

 private:
  const uint64_t default_limit_;
  std::atomic<uint64_t> limit_;
  std::atomic<int64_t> held_{0};
  std::mutex lock_;
  std::vector<Member*> members_;
};

// The audio and metadata bytes waiting on every connection of every sender
// (connection::max_backlog_budget): many slow receivers cannot together hold what one alone may
// not. A message counts once while any queue holds it, and each item what it holds of its own;
// letting a connection go frees its items' own bytes and the messages that no other queue holds,
// so that receivers sharing a burst weigh next to nothing beside one that alone holds what it was
// sent, and the sends that are held up go before any that moves. Letting a connection go closes its socket and takes what its queue counted back under the
// budget's lock; its queue is emptied as its threads end.
struct backlog_members {
  static receiver_judge::budget_view look(connection& c) { return c.budget_look(); }
  static void send_away(connection& c) { c.let_go(reason_text(let_go_reason::process_budget)); }
};

process_budget<connection, backlog_members>& process_backlog() {
  static process_budget<connection, backlog_members> budget(connection::max_backlog_budget);
  return budget;
}

// The process's count of a waiting item: its message once, however many queues hold it, and what
// the item holds of its own.
void count_in_budget(buffer_item& item) {
  item.budgeted_bytes = item.own_bytes();
  process_backlog().grow(item.budgeted_bytes);
  if (item.message && item.message->enter_queue()) process_backlog().grow(item.message->wire_size());
}

void count_out_of_budget(buffer_item& item) {
  if (item.budgeted_bytes == 0) return;
  process_backlog().shrink(std::exchange(item.budgeted_bytes, 0));
  if (item.message && item.message->leave_queue()) process_backlog().shrink(item.message->wire_size());
}

class receiver_source;

// The bytes of receivers' metadata messages that the process holds while they are still being
// received, over every connection of every sender. Each connection may hold up to
// max_receiver_metadata; past max_partial_metadata in all, the connection holding the largest
// partial message is told to close, so that many peers each sending one endless element cannot
// add up to more than the budget. A source's bytes are its own: its going frees them all.
struct partial_metadata_members {
  static receiver_judge::budget_view look(receiver_source& source);
  static void send_away(receiver_source& source);
};

process_budget<receiver_source, partial_metadata_members>& metadata_budget() {
  static process_budget<receiver_source, partial_metadata_members> budget(
      connection::max_partial_metadata);
  return budget;
}

// Counts bytes of a partial message in, evicting the largest when they pass the budget.
void grow_partial_metadata(uint64_t n) {
  metadata_budget().grow(n);
  if (metadata_budget().over()) metadata_budget().relieve();
}

// A receiver's side of the control connection, read under the rules that keep a peer from holding
// a slot: silence before the first element ends the connection after greeting_limit; inside a
// message, 10 s without a byte or an average below min_receive_rate end it too. Between messages
// a greeted receiver may idle. The bytes of the message being read count against the process's
// metadata budget; a source the budget evicts gives them back at once and ends its stream at its
// next wait.
class receiver_source final : public byte_source {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int stall_check_ms = 500;
  receiver_source(int fd, connection& c)
      : fd_(fd), connection_(c), greeting_deadline_(clock::now() + connection::greeting_limit) {
    metadata_budget().enter(this);
  }
  ~receiver_source() override {
    metadata_budget().shrink(message_bytes_.exchange(0));
    metadata_budget().leave(this);
  }
  receiver_source(const receiver_source&) = delete;
  receiver_source& operator=(const receiver_source&) = delete;

  bool read_exact(uint8_t* dst, size_t n, bool between_messages) override {
    bool idle_allowed = between_messages;
    if (between_messages) metadata_budget().shrink(message_bytes_.exchange(0));
    while (n > 0) {
      if (evicted_.load(std::memory_order_relaxed)) return false;
      const ssize_t got = ::recv(fd_, dst, n, MSG_DONTWAIT);
      if (got > 0) {
        const auto now = clock::now();
        watch_send(now);
        if (message_bytes_.load(std::memory_order_relaxed) == 0) message_start_ = now;
        message_bytes_.fetch_add(uint64_t(got), std::memory_order_relaxed);
        grow_partial_metadata(uint64_t(got));
        last_byte_ = now;
        dst += got;
        n -= size_t(got);
        idle_allowed = false;
        continue;
      }
      if (got == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error_ = errno;
        return false;
      }
      int wait_ms = stall_check_ms;
      const auto now = clock::now();
      const bool greeted = connection_.greeted();
      if (!greeted) {
        if (now >= greeting_deadline_) return false;
        wait_ms = 250;
      }
      if (!idle_allowed) {
        if (now - last_byte_ >= std::chrono::seconds(10)) return false;
        const auto elapsed = now - message_start_;
        const uint64_t bytes = message_bytes_.load(std::memory_order_relaxed);
        if (elapsed >= connection::slow_message_grace &&
            double(bytes) < double(connection::min_receive_rate) *
                                std::chrono::duration<double>(elapsed).count())
          return false;
        wait_ms = 250;
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0 && errno != EINTR) return false;
      // However idle the receiver, its send is watched: one that stalls is let go even when
      // nothing more is pushed to it.
      watch_send(clock::now());
    }
    return true;
  }

  // The bytes of the message being read; any thread.
  uint64_t message_bytes() const { return message_bytes_.load(std::memory_order_relaxed); }
  // Tells the reading thread to give the connection up, and gives its bytes back; any thread.
  void evict() {
    evicted_.store(true, std::memory_order_relaxed);
    metadata_budget().shrink(message_bytes_.exchange(0));
  }
  bool evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // What the socket's failed read said, or 0; the reading thread.
  int error() const { return error_; }

 private:
  // Asks the connection whether its send must be let go, at most once a stall_check_ms: a
  // receiver that keeps writing is watched as one that is silent.
  void watch_send(clock::time_point now) {
    if (now < next_send_check_) return;
    next_send_check_ = now + std::chrono::milliseconds(stall_check_ms);
    connection_.close_if_stalled();
  }

  int fd_;
  connection& connection_;
  clock::time_point greeting_deadline_;
  clock::time_point next_send_check_{};
  clock::time_point message_start_{};
  clock::time_point last_byte_{};
  std::atomic<uint64_t> message_bytes_{0};
  std::atomic<bool> evicted_{false};
  int error_ = 0;
};

receiver_judge::budget_view partial_metadata_members::look(receiver_source& source) {
  return {source.message_bytes(), 0, 0};
}
void partial_metadata_members::send_away(receiver_source& source) { source.evict(); }

}  // namespace

uint64_t connection::partial_metadata_bytes() {
  // A source's read thread and one that evicts it may count the same bytes in and out in either
  // order, so that the count dips below nothing for a moment.
  return uint64_t(std::max<int64_t>(0, metadata_budget().held()));
}

int64_t connection::process_backlog_bytes() {
  return process_backlog().held();
}

void connection::set_backlog_budget_for_tests(uint64_t limit) {
  process_backlog().set_limit(limit);
}

uint32_t connection::parse_sdk_version(const char* text) {
  static const uint32_t weights[4] = {1000000, 10000, 100, 1};
  uint32_t total = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (*p < '0' || *p > '9') break;
    uint64_t value = 0;
    bool too_large = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      if (value > 0xFFFFFFFFu) too_large = true;
    }
    if (too_large) break;
    total += static_cast<uint32_t>(std::min<uint64_t>(value, 99)) * weights[part];
    if (*p != '.') break;
    ++p;
  }
  return total;
}

connection::connection(std::shared_ptr<Processing::ZAV::Config::logger> logger, int socket,
                       server* owner)
    : logger_(std::move(logger)), server_(owner), socket_(socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET) {
    local_address_ = asio::ip::address_v4(ntohl(address.sin_addr.s_addr));
    local_port_ = ntohs(address.sin_port);
  }
  length = sizeof address;
  if (getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET) {
    peer_address_ = asio::ip::address_v4(ntohl(address.sin_addr.s_addr));
    peer_port_ = ntohs(address.sin_port);
    peer_text_ = peer_address_.to_string() + ":" + std::to_string(peer_port_);
  }
  logger_->log(log_level::info, "connection opened to %s", peer_text_.c_str());
  // The threads end by detaching their own thread object; they cannot get there before both
  // objects are assigned, because that step takes the socket mutex held here.
  std::unique_lock lock(socket_mutex_);
  send_thread_ = std::thread([this] { thread_main(0); });
  try {
    recv_thread_ = std::thread([this] { thread_main(1); });
  } catch (const std::system_error&) {
    // Without a reader the connection ends at once: the send thread removes it.
    running_threads_ = 1;
    shutdown(socket_, SHUT_RDWR);
    closed_ = true;
    lock.unlock();
    push_item(nullptr);
  }
  // The budget's lock comes before any lock of a connection.
  if (lock.owns_lock()) lock.unlock();
  process_backlog().enter(this);
}

connection::~connection() {
  if (send_thread_.joinable()) send_thread_.join();
  if (recv_thread_.joinable()) recv_thread_.join();
  leave_budget();
  process_backlog().leave(this);
  {
    std::lock_guard lock(state_mutex_);
    const int program = state_.on_program ? -1 : 0;
    const int preview = state_.on_preview ? -1 : 0;
    if (program || preview) server_->update_tally(program, preview, false);
    if (state_.video_on || state_.audio_on) {
      int32_t mine[8];
      contribution(state_, mine);
      for (int32_t& v : mine) v = -v;
      server_->update_stream_demand(mine, false);
      server_->update_codec_demand(mine[4], mine[5]);
    }
  }
  for (buffer_item* item : queue_) free_buffer_item(item);
  queue_.clear();
  // Drops since the last line would go unreported otherwise.
  if (const size_t n = push_drops_.take()) log_drops("push", n);
  if (const size_t n = pop_drops_.take()) log_drops("pop", n);
  for (transports& t : transports_) {
    t.tcp_packetize.reset();
    t.tcp.reset();
    t.udp.reset();
    t.quic.reset();
  }
  logger_->log(log_level::info, "connection closed to %s", peer_text_.c_str());
}

void connection::close_socket(bool transports_unlocked) {
  // Before the socket counts as closed: the budget passes over a closed connection as if it
  // counted nothing.
  leave_budget();
  {
    // The descriptor stays allocated until both threads have ended, so that no write in progress
    // can reach another socket that took its number; shutting it down wakes every blocked call.
    std::lock_guard lock(socket_mutex_);
    if (socket_ >= 0 && !closed_) shutdown(socket_, SHUT_RDWR);
    closed_ = true;
  }
  if (!transports_unlocked) return;
  // A send waiting for a QUIC slot would otherwise hold the connection up to the transport's
  // time-out.
  for (transports& t : transports_) {
    std::shared_lock lock(t.quic_lock);
    if (t.quic) t.quic->cancel();
  }
}

void connection::push_item(buffer_item* item) {
  {
    std::lock_guard lock(socket_mutex_);
    if (closed_ && item) {
      free_buffer_item(item);
      return;
    }
  }
  const int64_t now = Utilities::Thread::now_ns();
  if (item) item->queued_ns = now;
  let_go_reason reason = let_go_reason::none;
  buffer_item* replaced = nullptr;
  std::vector<buffer_item*> dropped;
  size_t drops_to_log = 0;
  bool adds_backlog = false;
  {
    std::lock_guard lock(queue_mutex_);
    // A tally echo still waiting is replaced by the newer one, not joined by it: a peer toggling
    // its tally cannot fill other receivers' queues, and the one queued echo is not counted
    // against the limit.
    const bool echo = is_tally_echo(item);
    auto waiting = echo ? std::find_if(queue_.begin(), queue_.end(), is_tally_echo) : queue_.end();
    if (waiting != queue_.end() && !(*waiting)->initial) {
      replaced = std::exchange(*waiting, item);
      count_item(replaced, -1);
      count_item(item, +1);
    } else if (is_droppable_video(item) && broken_tail_ && !is_keyframe(*item)) {
      // It depends on a frame that was dropped: it could not be shown.
      dropped.push_back(item);
    } else {
      if (item && initial_burst_) {
        item->initial = true;
        ++queued_initial_;
      }
      queue_.push_back(item);
      count_item(item, +1);
      adds_backlog = item && !item->initial && !is_video(item);
      if (is_video(item)) {
        ++queued_video_;
        if (is_keyframe(*item)) {
          broken_tail_ = false;
          keyframe_asked_ = false;
        }
      }
    }
    if (item) {
      // A burst the receiver cannot take at once (a caller catching up after a stall) costs
      // frames: the oldest ones that do not start a picture anew, keyframes only when nothing
      // else is left. Only a receiver that makes no progress, or lets what cannot be dropped wait
      // or pile up beyond the rules, costs the connection.
      size_t counted = counted_items();
      while (counted > queue_limit()) {
        auto victim = std::find_if(queue_.begin(), queue_.end(), [](const buffer_item* i) {
          return is_droppable_video(i) && !is_keyframe(*i);
        });
        if (victim == queue_.end())
          victim = std::find_if(queue_.begin(), queue_.end(), is_droppable_video);
        if (victim == queue_.end()) break;
        const size_t before = dropped.size();
        shed(victim, dropped);
        counted -= dropped.size() - before;
      }
      // Frames dropped while what cannot be shed fills the queue would have been shed anyway: the
      // receiver gets no picture while that lasts.
      if (video_can_be_kept()) video_blocked_since_ns_ = 0;
      else if (!dropped.empty() && video_blocked_since_ns_ == 0) video_blocked_since_ns_ = now;
      reason = receiver_judge::judge(look(), now);
    }
    if (!dropped.empty())
      drops_to_log = push_drops_.add(dropped.size(), std::chrono::steady_clock::now());
  }
  if (replaced) free_buffer_item(replaced);
  queue_condition_.notify_one();
  if (drops_to_log) log_drops("push", drops_to_log);
  for (buffer_item* d : dropped) free_buffer_item(d);
  if (reason != let_go_reason::none) {
    let_go(reason_text(reason), "push");
  } else if (adds_backlog && process_backlog().over()) {
    process_backlog().relieve();
  }
}

void connection::shed(queue_position victim, std::vector<buffer_item*>& dropped) {
  buffer_item* item = *victim;
  dropped.push_back(item);
  count_item(item, -1);
  --queued_video_;
  const queue_position next = queue_.erase(victim);
  if (is_compressed(*item)) drop_dependants(next, dropped);
}

void connection::drop_dependants(queue_position from, std::vector<buffer_item*>& dropped) {
  for (queue_position i = from; i != queue_.end();) {
    if (!is_droppable_video(*i)) {
      ++i;
      continue;
    }
    if (is_keyframe(**i)) return;
    dropped.push_back(*i);
    count_item(*i, -1);
    --queued_video_;
    i = queue_.erase(i);
  }
  // Frames pushed from now on depend on the dropped one too, until a keyframe comes; a keyframe
  // that answered an earlier request and was dropped itself asks again.
  if (!broken_tail_) keyframe_due_ = true;
  broken_tail_ = true;
}

void connection::count_item(buffer_item* item, int sign) {
  if (!item) return;
  if (is_tally_echo(item)) sign > 0 ? ++queued_echoes_ : --queued_echoes_;
  if (is_droppable_video(item)) sign > 0 ? ++droppable_video_ : --droppable_video_;
  if (item->initial || is_video(item)) return;
  const uint64_t bytes = item->message ? wire_size(*item->message->header()) : 0;
  if (sign > 0) {
    ++backlog_items_;
    backlog_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    if (!left_budget_) count_in_budget(*item);
  } else {
    --backlog_items_;
    backlog_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    count_out_of_budget(*item);
  }
}

void connection::leave_budget() {
  std::lock_guard lock(queue_mutex_);
  if (left_budget_) return;
  left_budget_ = true;
  for (buffer_item* item : queue_)
    if (item) count_out_of_budget(*item);
}

receiver_judge::budget_view connection::budget_look() {
  receiver_judge::budget_view view;
  view.progress_ns = progress_ns_.load(std::memory_order_relaxed);
  std::lock_guard lock(queue_mutex_);
  if (left_budget_) return view;
  for (const buffer_item* item : queue_) {
    if (!item || item->budgeted_bytes == 0) continue;
    view.frees += item->budgeted_bytes;
    // Read while other queues take the message in or let it go: what it frees at this moment.
    if (item->message && item->message->queue_holders() == 1) view.frees += item->message->wire_size();
    if (view.oldest_waiting_ns == 0 || item->queued_ns < view.oldest_waiting_ns)
      view.oldest_waiting_ns = item->queued_ns;
  }
  return view;
}

receiver_view connection::look(const buffer_item* popped) const {
  receiver_view view;
  view.progress_ns = progress_ns_.load(std::memory_order_relaxed);
  // Items wait in the order they came: the first audio is the oldest.
  const buffer_item* oldest = popped;
  if (!is_audio(oldest)) {
    const auto first = std::find_if(queue_.begin(), queue_.end(), is_audio);
    oldest = first == queue_.end() ? nullptr : *first;
  }
  view.oldest_audio_ns = oldest ? oldest->queued_ns : 0;
  view.video_blocked_since_ns = video_blocked_since_ns_;
  view.backlog_items = backlog_items_;
  view.backlog_bytes = backlog_bytes();
  return view;
}

void connection::close_if_stalled() {
  let_go_reason reason;
  {
    std::lock_guard lock(queue_mutex_);
    reason = receiver_judge::judge(look(), Utilities::Thread::now_ns());
  }
  if (reason != let_go_reason::none) let_go(reason_text(reason));
}

void connection::let_go(const char* reason, const char* where) {
  if (!is_open()) return;  // let go already, or closing for another reason
  if (where)
    logger_->log(log_level::warning, "%s reached maximum send queue limit on %s", peer_text_.c_str(),
                 where);
  logger_->log(log_level::warning, "%s let go: %s", peer_text_.c_str(), reason);
  close_socket();
}

void connection::note_progress(void* self, size_t) {
  static_cast<connection*>(self)->progress_ns_.store(Utilities::Thread::now_ns(),
                                                     std::memory_order_relaxed);
}

void connection::log_drops(const char* where, size_t n) {
  logger_->log(log_level::warning, "%s buffer dropped on %s; %zu dropped since the last note",
               peer_text_.c_str(), where, n);
}

void connection::request_keyframe_after_drop() {
  int32_t version;
  {
    std::lock_guard lock(state_mutex_);
    if (!state_.video_on) return;
    state_.waiting_for_keyframe = true;
    version = state_.video_version;
  }
  server_->queue_keyframe_request(this, version);
}

void connection::send_pack(const buffer_pack& pack) {
  if (!pack.has_message()) {
    push_item(nullptr);
    return;
  }
  buffer_item* item = make_item(pack, false);
  if (item) free_buffer_item(item);
}

buffer_item* connection::make_item(const buffer_pack& pack, bool placeholder_mode) {
  if (!pack.has_message()) return nullptr;
  server::callbacks* permissions = server_->owner();
  wire_message* chosen = nullptr;
  wire_message_ref replacement;  // a placeholder picture chosen instead of the frame
  int version = 0;
  uint32_t quality = 2;
  int64_t quality_timestamp = 0;
  transport_kind kind = transport_kind::tcp;
  bool metadata_on;
  {
    std::lock_guard lock(state_mutex_);
    state_type& s = state_;
    metadata_on = s.metadata_on;
    if (pack.type == message_type_metadata) {
      chosen = pack.slots[0];
      version = s.metadata_version;
    } else if (pack.type == message_type_audio) {
      wire_message* m = pack.slots[0];
      version = s.audio_version;
      if (s.audio_on && m && version > 1 && !(m->flag1() && version <= 3) &&
          !(m->flag6() && version <= 4)) {
        if (permissions->multicast_send_enabled() && s.audio_multicast) {
          // The group carries it.
        } else {
          chosen = m;
          if (permissions->unicast_send_enabled() && s.audio_udp) kind = transport_kind::udp;
          else if (permissions->tcp_send_enabled() && s.audio_tcp) kind = transport_kind::multi_tcp;
          else if (permissions->rudp_send_enabled() && s.audio_quic) kind = transport_kind::quic;
        }
      }
    } else if (pack.type == message_type_video && s.video_on) {
      version = s.video_version;
      wire_message* key = s.quality == 1 ? pack.slots[0] : pack.slots[2];
      wire_message* other = s.quality == 1 ? pack.slots[1] : pack.slots[3];
      wire_message* candidate = s.waiting_for_keyframe ? key : (other ? other : key);
      bool delivered = false;
      if (candidate) {
        const bool compressed = candidate->flag1() != 0;
        const bool is_key = candidate->flag2() != 0;
        video_type_header header;
        const uint32_t code = read_video_type_header(*candidate, header) ? header.fourcc : 0;
        if (version <= 2 || (!s.accepts_skip_block && candidate->flag4()) ||
            (!s.accepts_short_dc && candidate->flag5())) {
          candidate = nullptr;
        } else if (compressed && version <= 4) {
          candidate = nullptr;
          delivered = true;
        } else if (placeholder_mode && version > 4) {
          candidate = nullptr;
        } else if (compressed && is_hevc_family(code) && s.sdk <= 4019999) {
          if (is_key) {
            replacement = wire_message_ref::adopt(make_compressed_placeholder(s.quality == 1));
            candidate = replacement.get();
          } else {
            candidate = nullptr;
            delivered = true;
          }
        } else if ((candidate->flag3() && version <= 5) || (candidate->flag6() && version <= 6)) {
          const placeholder_kind kind = candidate->flag3() && version <= 5
                                            ? placeholder_kind::hdr
                                            : placeholder_kind::protected_stream;
          if (compressed && !is_key) {
            if (key) s.waiting_for_keyframe = false;
            candidate = nullptr;
          } else {
            replacement = wire_message_ref::adopt(make_placeholder(
                kind, s.quality == 1, candidate->type_header(), candidate->type_header_size()));
            candidate = replacement.get();
          }
        }
      }
      if (candidate && !placeholder_mode) {
        if (permissions->multicast_send_enabled() && s.video_multicast) {
          candidate = nullptr;
        } else if (permissions->unicast_send_enabled() && s.video_udp) {
          kind = transport_kind::udp;
        } else if (permissions->tcp_send_enabled() && s.video_tcp) {
          kind = transport_kind::multi_tcp;
        } else if (permissions->rudp_send_enabled() && s.video_quic) {
          kind = transport_kind::quic;
        }
      }
      if (key && s.waiting_for_keyframe && (candidate || delivered)) s.waiting_for_keyframe = false;
      s.resend_due = false;
      chosen = candidate;
      quality = static_cast<uint32_t>(s.quality);
      quality_timestamp = s.quality_timestamp;
    }
  }
  if (!chosen) return nullptr;
  if (!metadata_on && pack.type == message_type_metadata && chosen->flag0() != 0) return nullptr;
  if (chosen->type() > message_type_metadata) return nullptr;

  buffer_item* item = new_buffer_item(chosen);
  item->quality = quality;
  item->quality_timestamp = quality_timestamp;
  item->kind = transport_kind::tcp;
  item->adapt_headers(version);
  if (chosen->type() == message_type_video) item->stamp_quality();
  if (kind != transport_kind::tcp) {
    item->kind = kind;
    return item;
  }
  push_item(item);
  return nullptr;
}

bool connection::versions(int32_t& video, int32_t& audio, int32_t& metadata) {
  std::lock_guard lock(state_mutex_);
  if (!state_.versions_known) return false;
  video = state_.video_version;
  audio = state_.audio_version;
  metadata = state_.metadata_version;
  return true;
}

bool connection::is_open() {
  std::lock_guard lock(socket_mutex_);
  return !closed_;
}

bool connection::greeted() {
  std::lock_guard lock(state_mutex_);
  return state_.versions_known;
}

bool connection::has_tally() {
  std::lock_guard lock(state_mutex_);
  return state_.on_program || state_.on_preview;
}

bool connection::needs_resend() {
  std::lock_guard lock(state_mutex_);
  return state_.video_on && state_.resend_due;
}

bool connection::needs_low_quality_resend() {
  std::lock_guard lock(state_mutex_);
  return state_.video_on && state_.resend_due && state_.quality == 0;
}

bool connection::keyframe_wait(int32_t& quality) {
  std::lock_guard lock(state_mutex_);
  quality = state_.quality;
  return state_.video_on && state_.waiting_for_keyframe;
}

connection::state_type connection::state() {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool connection::has_transport(bool video, bool tcp) {
  transports& t = transports_[video ? video_slot : audio_slot];
  if (tcp) {
    std::shared_lock lock(t.tcp_lock);
    return t.tcp != nullptr;
  }
  std::shared_lock lock(t.udp_lock);
  return t.udp != nullptr;
}

bool connection::has_quic(bool video) {
  transports& t = transports_[video ? video_slot : audio_slot];
  std::shared_lock lock(t.quic_lock);
  return t.quic != nullptr;
}

// ---------------------------------------------------------------------------------------------
// threads

void connection::thread_main(int which) {
  if (which == 0) serve_data();
  else recv_thread();

  std::unique_lock lock(socket_mutex_);
  if (--running_threads_ > 0) return;
  if (!closed_ && socket_ >= 0) shutdown(socket_, SHUT_RDWR);
  closed_ = true;
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  (which == 0 ? send_thread_ : recv_thread_).detach();
  lock.unlock();

  std::unique_ptr<ZAV_tcp::send::packetize> tcp_packetizers[2];
  std::unique_ptr<ZAV_tcp::send> tcp[2];
  std::unique_ptr<ZAV_multicast::send> udp[2];
  for (int s = 0; s < 2; ++s) {
    std::unique_lock guard(transports_[s].tcp_lock);
    tcp_packetizers[s] = std::move(transports_[s].tcp_packetize);
    tcp[s] = std::move(transports_[s].tcp);
  }
  for (int s = 0; s < 2; ++s) {
    std::unique_lock guard(transports_[s].udp_lock);
    udp[s] = std::move(transports_[s].udp);
  }
  std::unique_ptr<ZAV_quic::send_type> quic[2];
  for (int s = 0; s < 2; ++s) {
    std::unique_lock guard(transports_[s].quic_lock);
    quic[s] = std::move(transports_[s].quic);
  }
  for (int s = 0; s < 2; ++s) {
    tcp_packetizers[s].reset();
    tcp[s].reset();
    udp[s].reset();
    quic[s].reset();
  }
  server_->remove_connection(this);  // destroys this connection
}

void connection::serve_data() {
  Utilities::Thread::set_thread_name("zavs:send");
  let_go_reason reason = let_go_reason::none;
  for (;;) {
    buffer_item* item = nullptr;
    bool drop = false;
    bool request_keyframe = false;
    std::vector<buffer_item*> dependants;
    {
      // A push that sheds every frame it finds may leave nothing to pop: the keyframe request
      // due then wakes this thread on its own.
      std::unique_lock lock(queue_mutex_);
      queue_condition_.wait(lock, [this] { return !queue_.empty() || keyframe_due_; });
      if (!queue_.empty()) {
        item = queue_.front();
        queue_.pop_front();
        if (!item) break;
        count_item(item, -1);
        if (item->initial) --queued_initial_;
        if (is_video(item)) {
          const int32_t n = --queued_video_;
          video_backlog_average_ = video_backlog_average_ * 0.99f + static_cast<float>(n) * 0.01f;
          // A compressed keyframe is kept: what follows it could not be shown without it, and an
          // encoder that makes keyframes only when asked would be asked again and again while
          // the average comes down.
          if (video_backlog_average_ > 1.5f && !(is_compressed(*item) && is_keyframe(*item))) {
            drop = true;
            if (is_compressed(*item)) drop_dependants(queue_.begin(), dependants);
          }
        }
        if (video_can_be_kept()) video_blocked_since_ns_ = 0;
        // Audio the judge finds too old is not sent: it would reach the receiver later than
        // anyone can use it.
        reason = receiver_judge::judge(look(item), Utilities::Thread::now_ns());
      }
      // A keyframe pushed since the request fell due has mended the stream already, and one
      // asked for and not yet pushed will: a second request would only make a second keyframe.
      // While what waits would shed a keyframe too, the request waits for a pop to make room.
      if (!broken_tail_ || keyframe_asked_) keyframe_due_ = false;
      request_keyframe = keyframe_due_ && video_can_be_kept();
      if (request_keyframe) {
        keyframe_due_ = false;
        keyframe_asked_ = true;
      }
    }
    if (request_keyframe) request_keyframe_after_drop();
    if (!item) continue;
    bool closed;
    {
      std::lock_guard lock(socket_mutex_);
      closed = closed_;
    }
    for (buffer_item* d : dependants) free_buffer_item(d);
    if (closed || drop) {
      if (drop)
        if (const size_t n = pop_drops_.add(1 + dependants.size(), std::chrono::steady_clock::now()))
          log_drops("pop", n);
      free_buffer_item(item);
      if (reason != let_go_reason::none) break;
      continue;
    }
    if (reason != let_go_reason::none) {
      free_buffer_item(item);
      break;
    }
    if (!item->prepared) {
      int32_t v[3] = {1, 1, 1};
      {
        std::lock_guard lock(state_mutex_);
        v[0] = state_.video_version;
        v[1] = state_.audio_version;
        v[2] = state_.metadata_version;
        if (item->message && item->message->type() == message_type_video) {
          item->quality = static_cast<uint32_t>(state_.quality);
          item->quality_timestamp = state_.quality_timestamp;
        }
      }
      const uint16_t type = item->message ? item->message->type() : 0;
      item->adapt_headers(type <= 2 ? v[type] : 1);
      if (type == message_type_video) item->stamp_quality();
    }
    const uint16_t type = item->message ? item->message->type() : uint16_t{message_type_metadata};
    const uint64_t bytes = item->wire_size();
    bool ok = true;
    bool taken = false;
    progress_ns_.store(Utilities::Thread::now_ns(), std::memory_order_relaxed);
    if (type == message_type_metadata || item->kind == transport_kind::tcp) {
      ok = send_on_socket(*item);
    } else {
      ok = send_on_transport(item, taken);
    }
    progress_ns_.store(0, std::memory_order_relaxed);
    if (!ok) {
      if (!taken) free_buffer_item(item);
      break;
    }
    server_->count_sent(type, bytes);
    if (!taken) free_buffer_item(item);
  }
  if (reason == let_go_reason::none) close_socket();
  else let_go(reason_text(reason), "pop");
}

bool connection::send_on_transport(buffer_item* item, bool& taken) {
  const int s = item->message->type() == message_type_video ? video_slot : audio_slot;
  const frame_duration_t& d = item->message->frame_duration_const();
  server::callbacks* owner = server_->owner();
  if (item->kind == transport_kind::multi_tcp) {
    std::shared_lock lock(transports_[s].tcp_lock);
    if (!transports_[s].tcp || !transports_[s].tcp_packetize) return true;
    ZAV_tcp::send::frame_duration_t duration{};
    if (owner->tcp_send_congestion_control())
      duration = {static_cast<int32_t>(d.numerator), static_cast<int32_t>(d.denominator)};
    const scatter_list pieces = item->gather();
    const auto& packets = (*transports_[s].tcp_packetize)([&](size_t m, size_t p) -> ZAV_tcp::tcp_span {
      if (m != 0 || p >= pieces.size()) return {};
      return {pieces[p].data, pieces[p].size};
    });
    if (packets.empty()) return true;
    taken = true;
    (*transports_[s].tcp)(packets[0], duration, [this, item](bool ok) { on_sent(ok, item); });
    return true;
  }
  if (item->kind == transport_kind::udp) {
    std::shared_lock lock(transports_[s].udp_lock);
    if (!transports_[s].udp || !item->udp_packets) return true;
    std::pair<int, int> duration{0, 0};
    if (owner->unicast_send_congestion_control())
      duration = {static_cast<int>(d.numerator), static_cast<int>(d.denominator)};
    taken = true;
    (*transports_[s].udp)(item->udp_packets, duration, [this, item](bool ok) { on_sent(ok, item); });
    return true;
  }
  if (item->kind == transport_kind::quic) {
    std::shared_lock lock(transports_[s].quic_lock);
    if (!transports_[s].quic || !item->quic_packets) return true;
    taken = true;
    // A receiver that does not keep up fails the send (and with it the transport): the
    // completion closes the connection, and the receiver connects again.
    // A send refused at once completes here, under the transport's lock; a failed send has
    // failed its transport already.
    (*transports_[s].quic)(item->quic_packets, {0, 0},
                           [this, item](bool ok) { on_sent(ok, item, false); });
    return true;
  }
  return true;
}

void connection::on_sent(bool ok, buffer_item* item, bool transports_unlocked) {
  free_buffer_item(item);
  if (!ok) close_socket(transports_unlocked);
}

bool connection::send_on_socket(const buffer_item& item) {
  int fd;
  {
    std::lock_guard lock(socket_mutex_);
    if (closed_) return false;
    fd = socket_;
  }
  scatter_list pieces;
  if (!item.gather(pieces)) return true;  // nothing this connection could send in step
  errno = 0;
  if (write_pieces(fd, pieces, {&connection::note_progress, this})) return true;
  note_socket_error(errno);
  return false;
}

void connection::note_socket_error(int error) {
  static_assert(user_timeout == std::chrono::seconds(10), "the line below names the time-out");
  if (error == ETIMEDOUT) let_go("what was sent to it stayed unacknowledged for 10 s");
}

void connection::recv_thread() {
  Utilities::Thread::set_thread_name("zavs:recv");
  receiver_source source(socket_, *this);
  read_limits limits;
  limits.max_metadata_payload = max_receiver_metadata;
  limits.max_metadata_text = max_receiver_metadata;
  for (;;) {
    read_outcome outcome = read_message(source, read_role::from_receiver, limits);
    if (outcome.status != read_status::message) {
      if (outcome.status == read_status::refused)
        logger_->log(log_level::warning, "%s closed: %s", peer_text_.c_str(), outcome.reason);
      else if (source.evicted())
        logger_->log(log_level::warning,
                     "%s closed: its unfinished metadata is the largest while the process holds "
                     "more than %u bytes of it",
                     peer_text_.c_str(), unsigned(max_partial_metadata));
      else
        note_socket_error(source.error());
      break;
    }
    wire_message_ref message = wire_message_ref::adopt(outcome.message);
    const handling h = handle_receiver_metadata(message.get());
    if (!h.handled && !h.drop) server_->forward_metadata(message.get());
  }
  buffer_pack empty(message_type_metadata, false);
  send_pack(empty);
}

// ---------------------------------------------------------------------------------------------
// receiver control elements

connection::handling connection::handle_receiver_metadata(wire_message* message) {
  const wire_header& h = *message->header();
  if (h.type != message_type_metadata || (h.version & 0x7fff) > 3) return {false, true};
  const uint8_t* payload = message->part_data(0);
  const uint32_t size = payload ? message->payload_size() : 0;
  // A copy, cut at its first NUL and terminated: the received bytes need not end in one, and the
  // text forwarded to the owner stays as it came. Texts beyond the cap are not control elements.
  if (size == 0 || payload[0] != '<') return {false, true};
  if (size > max_control_payload) return {false, false};
  std::string text(reinterpret_cast<const char*>(payload), size);
  text.resize(std::strlen(text.c_str()));
  rapidxml::xml_document<char> doc;
  try {
    parse_xml_bounded<rapidxml::parse_default>(doc, text.data());
  } catch (const std::exception&) {
    return {false, true};
  }
  const rapidxml::xml_node<char>* root = doc.first_node();
  if (!root) return {false, true};
  const std::string root_name(root->name(), root->name_size());

  server::callbacks* permissions = server_->owner();
  bool recompute_versions = false;
  bool keyframe_requested = false, quality_changed = false, video_switched_on = false;
  int program_change = 0, preview_change = 0;
  int32_t demand_change[8] = {};
  bool demand_changed = false;
  bool open_change[2][2] = {};  // [slot][tcp, udp]: opened (true) or closed
  bool transport_changed[2][2] = {};
  uint16_t ports[2][2] = {};
  uint32_t udp_ids[2] = {};
  bool quic_changed[2] = {}, quic_open[2] = {};
  uint16_t quic_ports[2] = {};
  uint32_t quic_ids[2] = {};
  int32_t video_version = 1;

  std::unique_lock lock(state_mutex_);
  state_type& s = state_;
  if (!s.versions_known && root_name != "zav_version") {
    s.versions_known = true;
    recompute_versions = true;
  }
  if (!root_name.starts_with("zav_")) {
    lock.unlock();
    if (recompute_versions) server_->update_minimum_versions(true);
    return {false, false};
  }
  int32_t before[8];
  contribution(s, before);

  if (name_matches(root, "zav_video")) {
    if (auto* a = attribute(root, "quality")) {
      const std::string v = value_of(a);
      int32_t q = -1;
      if (strncasecmp(v.c_str(), "high", v.size()) == 0 && v.size() <= 4) q = 1;
      else if (strncasecmp(v.c_str(), "low", v.size()) == 0 && v.size() <= 3) q = 0;
      if (q >= 0 && q != s.quality) {
        s.quality = q;
        quality_changed = s.video_on;
      }
    }
    if (auto* a = attribute(root, "quality_timestamp")) read_int64(a, s.quality_timestamp);
    if (attribute(root, "request_keyframe")) {
      if (s.video_on) keyframe_requested = true;
      else server_->request_keyframe();
    }
  } else if (name_matches(root, "zav_tally")) {
    if (auto* a = attribute(root, "on_program")) {
      const bool v = read_bool(a);
      if (v != s.on_program) {
        s.on_program = v;
        program_change = v ? 1 : -1;
      }
    }
    if (auto* a = attribute(root, "on_preview")) {
      const bool v = read_bool(a);
      if (v != s.on_preview) {
        s.on_preview = v;
        preview_change = v ? 1 : -1;
      }
    }
  } else if (name_matches(root, "zav_enabled_streams")) {
    const bool old_tcp[2] = {s.video_tcp, s.audio_tcp};
    const bool old_udp[2] = {s.video_udp, s.audio_udp};
    const bool old_quic[2] = {s.video_quic, s.audio_quic};
    struct stream_names {
      const char *on, *multicast, *udp_port, *udp_id, *tcp_port, *quic_port, *quic_id;
    };
    static const stream_names names[2] = {
        {"video", "video_multicast_v2", "video_unicast_port_v2", "video_unicast_id_v2",
         "video_tcp_port_v1", "video_quic_port_v1", "video_quic_id_v1"},
        {"audio", "audio_multicast_v2", "audio_unicast_port_v2", "audio_unicast_id_v2",
         "audio_tcp_port_v1", "audio_quic_port_v1", "audio_quic_id_v1"}};
    for (int k = 0; k < 2; ++k) {
      const stream_names& n = names[k];
      bool& on = k == 0 ? s.video_on : s.audio_on;
      bool& multicast = k == 0 ? s.video_multicast : s.audio_multicast;
      bool& udp = k == 0 ? s.video_udp : s.audio_udp;
      int32_t& udp_port = k == 0 ? s.video_udp_port : s.audio_udp_port;
      uint32_t& udp_id = k == 0 ? s.video_udp_id : s.audio_udp_id;
      bool& tcp = k == 0 ? s.video_tcp : s.audio_tcp;
      int32_t& tcp_port = k == 0 ? s.video_tcp_port : s.audio_tcp_port;
      bool& quic = k == 0 ? s.video_quic : s.audio_quic;
      int32_t& quic_port = k == 0 ? s.video_quic_port : s.audio_quic_port;
      uint32_t& quic_id = k == 0 ? s.video_quic_id : s.audio_quic_id;
      auto* flag = attribute(root, n.on);
      if (!flag || read_bool(flag) == on) continue;
      if (read_bool(flag)) {
        on = true;
        if (k == 0) {
          s.accepts_skip_block = false;
          s.accepts_short_dc = false;
          if (auto* a = attribute(root, "ksq_skip_block")) s.accepts_skip_block = read_bool(a);
          if (s.accepts_skip_block)
            if (auto* a = attribute(root, "ksq_short_dc")) s.accepts_short_dc = read_bool(a);
          video_switched_on = true;
        }
        if (auto* a = attribute(root, n.multicast)) multicast = read_bool(a);
        auto* up = attribute(root, n.udp_port);
        auto* ui = attribute(root, n.udp_id);
        if (up && ui) {
          if (!read_int32(up, udp_port)) udp_port = 0;
          if (!read_stream_id(ui, udp_id)) udp_id = 0;
          udp = udp_port != 0 && udp_id != 0;
        }
        if (auto* a = attribute(root, n.tcp_port)) {
          if (!read_int32(a, tcp_port)) tcp_port = 0;
          tcp = tcp_port != 0;
        }
        auto* qp = attribute(root, n.quic_port);
        auto* qi = attribute(root, n.quic_id);
        if (qp && qi) {
          if (!read_int32(qp, quic_port)) quic_port = 0;
          if (!read_stream_id(qi, quic_id)) quic_id = 0;
          quic = quic_port != 0 && quic_id != 0;
        }
      } else {
        on = false;
        multicast = udp = tcp = quic = false;
        if (k == 0) {
          s.waiting_for_keyframe = false;
          s.resend_due = false;
          s.accepts_skip_block = false;
          s.accepts_short_dc = false;
        }
      }
      // One transport per stream, by precedence.
      multicast = multicast && permissions->multicast_send_enabled();
      quic = quic && permissions->rudp_send_enabled() && !multicast;
      tcp = tcp && permissions->tcp_send_enabled() && !multicast && !quic;
      udp = udp && permissions->unicast_send_enabled() && !multicast && !quic && !tcp;
      if (tcp != old_tcp[k]) {
        transport_changed[k][0] = true;
        open_change[k][0] = tcp;
        ports[k][0] = static_cast<uint16_t>(tcp_port);
      }
      if (udp != old_udp[k]) {
        transport_changed[k][1] = true;
        open_change[k][1] = udp;
        ports[k][1] = static_cast<uint16_t>(udp_port);
        udp_ids[k] = udp_id;
      }
      if (quic != old_quic[k]) {
        quic_changed[k] = true;
        quic_open[k] = quic;
        quic_ports[k] = static_cast<uint16_t>(quic_port);
        quic_ids[k] = quic_id;
      }
    }
    if (auto* a = attribute(root, "text")) s.metadata_on = read_bool(a);
  } else if (name_matches(root, "zav_version")) {
    const int32_t old[3] = {s.metadata_version, s.video_version, s.audio_version};
    if (auto* a = attribute(root, "text")) read_int32(a, s.metadata_version);
    if (auto* a = attribute(root, "video")) read_int32(a, s.video_version);
    if (auto* a = attribute(root, "audio")) read_int32(a, s.audio_version);
    if (auto* a = attribute(root, "sdk")) s.sdk = parse_sdk_version(value_of(a).c_str());
    if (!s.versions_known || old[0] != s.metadata_version || old[1] != s.video_version ||
        old[2] != s.audio_version)
      recompute_versions = true;
    s.versions_known = true;
  } else {
    lock.unlock();
    if (recompute_versions) server_->update_minimum_versions(true);
    return {false, false};
  }

  if (s.waiting_for_keyframe || keyframe_requested || quality_changed || video_switched_on)
    s.waiting_for_keyframe = s.video_on;
  if (quality_changed || video_switched_on) s.resend_due = true;
  int32_t after[8];
  contribution(s, after);
  for (int i = 0; i < 8; ++i) {
    demand_change[i] = after[i] - before[i];
    demand_changed = demand_changed || demand_change[i] != 0;
  }
  video_version = s.video_version;
  // A frame made once this state shows must be coded for it: a receiver that takes video
  // without skip blocks would otherwise be refused the frames coded in between.
  server_->update_codec_demand(demand_change[4], demand_change[5]);
  lock.unlock();

  if (recompute_versions) server_->update_minimum_versions(true);
  for (int k = 0; k < 2; ++k) {
    if (!transport_changed[k][0]) continue;
    if (open_change[k][0]) open_tcp(static_cast<slot>(k), ports[k][0]);
    else close_transport(static_cast<slot>(k), true);
  }
  for (int k = 0; k < 2; ++k) {
    if (!transport_changed[k][1]) continue;
    if (open_change[k][1]) open_udp(static_cast<slot>(k), ports[k][1], udp_ids[k]);
    else close_transport(static_cast<slot>(k), false);
  }
  for (int k = 0; k < 2; ++k) {
    if (!quic_changed[k]) continue;
    if (quic_open[k]) open_quic(static_cast<slot>(k), quic_ports[k], quic_ids[k]);
    else close_quic(static_cast<slot>(k));
  }
  if (keyframe_requested || quality_changed || video_switched_on)
    server_->queue_keyframe_request(this, video_version);
  if (program_change || preview_change) {
    server_->update_tally(program_change, preview_change, true);
    server_->send_tally_echo(nullptr, true);
  }
  if (demand_changed) server_->update_stream_demand(demand_change, true);
  return {true, false};
}

void connection::open_tcp(slot s, uint16_t port) {
  close_transport(s, true);
  ZAV_tcp::send::config_type config;
  config.address = peer_address_;
  config.port = port;
  config.wait = 2500000;
  config.adapter_filter = server_->owner()->allowed_adapters();
  config.logger = logger_;
  config.log_prefix = peer_text_ + (s == video_slot ? " video" : " audio");
  std::unique_ptr<ZAV_tcp::send> sender;
  try {
    sender = std::make_unique<ZAV_tcp::send>(config);
  } catch (const std::exception&) {
  }
  if (!sender || sender->failed()) {
    sender.reset();
    std::lock_guard lock(state_mutex_);
    (s == video_slot ? state_.video_tcp : state_.audio_tcp) = false;
    return;
  }
  auto packetizer = std::make_unique<ZAV_tcp::send::packetize>(sender.get());
  std::unique_lock lock(transports_[s].tcp_lock);
  transports_[s].tcp = std::move(sender);
  transports_[s].tcp_packetize = std::move(packetizer);
}

void connection::open_udp(slot s, uint16_t port, uint32_t id) {
  close_transport(s, false);
  ZAV_multicast::send::config_unicast_type config;
  config.address = peer_address_;
  config.port = port;
  config.stream_id = id;
  config.adapter_filter = server_->owner()->allowed_adapters();
  std::unique_ptr<ZAV_multicast::send> sender;
  try {
    sender = std::make_unique<ZAV_multicast::send>(config);
  } catch (const std::exception&) {
  }
  if (!sender || sender->failed()) {
    sender.reset();
    std::lock_guard lock(state_mutex_);
    (s == video_slot ? state_.video_udp : state_.audio_udp) = false;
    return;
  }
  std::unique_lock lock(transports_[s].udp_lock);
  transports_[s].udp = std::move(sender);
}

void connection::close_transport(slot s, bool tcp) {
  std::unique_ptr<ZAV_tcp::send::packetize> packetizer;
  std::unique_ptr<ZAV_tcp::send> tcp_sender;
  std::unique_ptr<ZAV_multicast::send> udp_sender;
  if (tcp) {
    std::unique_lock lock(transports_[s].tcp_lock);
    packetizer = std::move(transports_[s].tcp_packetize);
    tcp_sender = std::move(transports_[s].tcp);
  } else {
    std::unique_lock lock(transports_[s].udp_lock);
    udp_sender = std::move(transports_[s].udp);
  }
}

void connection::open_quic(slot s, uint16_t port, uint32_t id) {
  close_quic(s);
  ZAV_quic::send_type::config_unicast_type config;
  config.address = peer_address_;
  config.port = port;
  config.disconnect_timeout_ms = 2000;
  config.key = ZAV_quic::make_stream_key(id);
  config.subnets = server_->owner()->allowed_adapters();
  std::unique_ptr<ZAV_quic::send_type> sender;
  try {
    sender = std::make_unique<ZAV_quic::send_type>(config);
  } catch (const std::exception&) {
  }
  if (!sender || sender->failed()) {
    // Its frames go on the TCP socket.
    sender.reset();
    std::lock_guard lock(state_mutex_);
    (s == video_slot ? state_.video_quic : state_.audio_quic) = false;
    return;
  }
  std::unique_lock lock(transports_[s].quic_lock);
  transports_[s].quic = std::move(sender);
}

void connection::close_quic(slot s) {
  std::unique_ptr<ZAV_quic::send_type> sender;  // closed outside the lock
  std::unique_lock lock(transports_[s].quic_lock);
  sender = std::move(transports_[s].quic);
}

}  // namespace zav::reference::send
