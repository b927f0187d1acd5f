#include "transport/tcp_receive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/clock.h"
#include "core/thread_attributes.h"
#include "core/trace.h"
#include "transport/tcp_pools.h"

namespace ZAV_tcp {

namespace network = tcp_details::network;
// The receive low-water mark of a socket that the reading thread comes back to by itself: high
// enough that arriving bytes signal nothing (the kernel caps it at half the receive buffer, where
// a full buffer signals anyway). An end of stream or an error signals whatever the mark.
constexpr int quiet_low_water = 1 << 30;
using asio::ip::tcp;
using tcp_details::close_socket;
using tcp_details::message_header_t;
using tcp_details::packet_ref;
using tcp_details::set_int_option;
using tcp_details::tcp_receive_buffer_size;

// One connection's socket, counted among the stream's connections from when it is accepted, or
// from when it has connected as a dial-back, until it ends.
struct receive::connection {
  tcp::socket socket;
  std::shared_ptr<std::atomic<size_t>> live;
  const bool dialled;  // a dial-back, made by this receiver

  connection(tcp::socket s, std::shared_ptr<std::atomic<size_t>> count, bool dial_back)
      : socket(std::move(s)), live(std::move(count)), dialled(dial_back), state(dial_back ? phase::dialling : phase::counted) {
    if (!dialled) live->fetch_add(1, std::memory_order_relaxed);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() { uncount(); }

  // A dial-back starts counting once it has connected; false when it was abandoned or evicted
  // before (it then never counts).
  bool count() {
    phase expected = phase::dialling;
    if (!state.compare_exchange_strong(expected, phase::counted, std::memory_order_relaxed)) return false;
    live->fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A dial-back still under way ends without ever counting, even if it connects before its
  // handler runs. Shut down rather than closed: the dial then fails at once, and its handler,
  // which may be queued already, still finds the socket.
  void abandon(const char* reason) {
    phase expected = phase::dialling;
    if (!state.compare_exchange_strong(expected, phase::ended, std::memory_order_relaxed)) return;
    Utilities::Thread::trace("zav:tcp", "Dial-back to %s abandoned: %s.", peer.to_string().c_str(), reason);
    ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
  // Stops counting this connection, once: at its end of stream, or with its last reference. A
  // dial-back still under way never counts after it.
  void uncount() {
    if (state.exchange(phase::ended, std::memory_order_relaxed) == phase::counted)
      live->fetch_sub(1, std::memory_order_relaxed);
  }
  bool counting() const { return state.load(std::memory_order_relaxed) == phase::counted; }
  bool under_way() const { return state.load(std::memory_order_relaxed) == phase::dialling; }

  enum class phase : uint8_t { dialling, counted, ended };
  std::atomic<phase> state;
  // Set once a data packet came on it; an accepted connection without one may be evicted.
  std::atomic<bool> delivered{false};
  // When its last data packet came (on the now_ns clock; at first, when it was made).
  std::atomic<int64_t> last_data_ns{Utilities::Thread::now_ns()};
  // Whether the socket signals readiness for any byte (its low-water mark is 1), as it must while
  // its reading waits in the reactor. From a read the reactor completed until the next wait there,
  // the reading thread comes back to the socket by itself (reading on, or resumed after parking),
  // so arriving bytes need not wake the reactor, nor cost the sending side a wake-up call each.
  // Touched only by this connection's reading, which never runs on two threads at once.
  bool signals_bytes = true;
  asio::ip::address peer;  // where from (accepted connections), or where to (dial-backs)
  // Accepted connections: the dial-backs made for it, which go with it when it is evicted while
  // they carry nothing either. Under slots_mutex_.
  std::vector<std::weak_ptr<connection>> dial_backs;
};

receive::receive(const config_type& config, ZAV_multicast::buffer_destination_t* destination)
    : tcp_details::instance(io_threads, 0),
      destination_(destination),
      gap_timeout_ns_(static_cast<int64_t>(config.gap_timeout_ms) * 1'000'000),
      peers_(config.peer),
      live_connections_(std::make_shared<std::atomic<size_t>>(0)),
      intake_(config.max_pinned_bytes, tcp_details::reassembly::default_max_message_packets),
      acceptor_(get_io_context()) {
  tcp_details::tcp_recv_packet_pool().add_user();
  if (!destination_) return;
  adapters_ = tcp_details::usable_adapters(network::enumerate_adapters(false), config.adapter_filter);
  tcp_details::collapse_indistinct_adapters(adapters_);

  asio::error_code error;
  acceptor_.open(tcp::v4(), error);
  if (error) return;
  set_int_option(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEADDR, 0);
  acceptor_.bind(tcp::endpoint(asio::ip::address_v4::any(), config.port), error);
  if (error) return;
  acceptor_.listen(128, error);
  if (error) return;
  port_ = acceptor_.local_endpoint(error).port();
  if (error) return;
  start_accept();
  thread_ = std::thread([this] { reassembly_thread(); });
  failed_ = false;
}

receive::~receive() {
  interrupt();
  stop();
  if (thread_.joinable()) {
    {
      std::lock_guard lock(intake_.mutex());
      intake_.order().stop();
    }
    intake_.condition().notify_one();
    thread_.join();
  }
  {
    std::lock_guard lock(intake_.mutex());
    intake_.order().clear();
  }
  asio::error_code ignored;
  acceptor_.close(ignored);
  tcp_details::tcp_recv_packet_pool().remove_user();
}

tcp_details::reassembly::counters receive::message_counts() const {
  tcp_details::reassembly::counters counts;
  counts.delivered = delivered_.load(std::memory_order_relaxed);
  counts.dropped_backlog = dropped_backlog_.load(std::memory_order_relaxed);
  counts.dropped_incomplete = dropped_incomplete_.load(std::memory_order_relaxed);
  counts.refused = refused_.load(std::memory_order_relaxed);
  return counts;
}

size_t receive::parked_count() {
  std::lock_guard lock(intake_.mutex());
  return intake_.order().parked();
}

receive::connection_ref receive::make_connection(tcp::socket socket, bool dial_back) {
  return std::make_shared<connection>(std::move(socket), live_connections_, dial_back);
}

void receive::start_accept() {
  acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
    on_accept(error, std::move(socket));
  });
}

void receive::on_accept(const asio::error_code& error, tcp::socket socket) {
  if (error) {
    // Short of descriptors or memory for a moment: accept again after a pause.
    accept_retry_.after(error, [this] { start_accept(); });
    return;
  }
  asio::error_code peer_error, local_error;
  const tcp::endpoint peer = socket.remote_endpoint(peer_error);
  const tcp::endpoint local = socket.local_endpoint(local_error);
  start_accept();
  // A peer that is gone before its addresses could be read is simply dropped.
  if (peer_error || local_error) return;
  if (!peers_.allows(peer.address())) {
    Utilities::Thread::trace("zav:tcp", "Connection from %s refused: not a local network or the sender.",
                             peer.address().to_string().c_str());
    close_socket(socket);
    return;
  }
  connection_ref accepted;
  {
    std::lock_guard lock(slots_mutex_);
    if (make_room(peer.address(), true)) {
      accepted = make_connection(std::move(socket), false);
      accepted->peer = tcp_details::plain_address(peer.address());
      accepted_.push_back(accepted);
      members_.push_back(accepted);
    }
  }
  if (!accepted) {
    Utilities::Thread::trace("zav:tcp", "Connection from %s refused: too many connections.",
                             peer.address().to_string().c_str());
    close_socket(socket);
    return;
  }
  iovec acknowledgment{const_cast<uint8_t*>(tcp_control_packet), tcp_header_size};
  write_packet(accepted->socket, &acknowledgment, 1);  // a failure shows when the connection is read

  std::vector<network::network_adapter_t> dial_from;
  if (tcp_details::is_loopback(peer.address()) || tcp_details::is_loopback(local.address())) {
    dial_from = {network::loopback_adapter()};
  } else {
    dial_from = adapters_;
  }
  {
    std::lock_guard lock(slots_mutex_);
    for (const auto& adapter : dial_from) {
      if (!accepted->counting()) break;  // evicted meanwhile
      dial_back(accepted, peer, adapter.address);
    }
  }

  if (network::address_on_adapters(local.address(), dial_from)) {
    on_connect({}, accepted);
  } else {
    // Not an adapter this stream uses: the sender sees the end of stream behind the
    // acknowledgment and drops the connection. It may have written packets on it before it saw
    // the end, so only the sending side closes here and the connection is read until the sender
    // closes it; closing it outright would lose those packets and stall the stream.
    asio::error_code ignored;
    accepted->socket.shutdown(tcp::socket::shutdown_send, ignored);
    on_connect({}, accepted);
  }
}

void receive::dial_back(const connection_ref& accepted, const tcp::endpoint& peer, const asio::ip::address& from) {
  const connection_ref dialled = make_connection(tcp::socket(get_io_context()), true);
  dialled->peer = accepted->peer;
  asio::error_code error;
  dialled->socket.open(from.is_v6() ? tcp::v6() : tcp::v4(), error);
  if (!error) dialled->socket.bind(tcp::endpoint(from, 0), error);
  if (error) return;  // a dial that could not start never counted: it simply goes
  {
    std::lock_guard lock(dials_mutex_);
    std::optional<connection_ref> evicted;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(dial_back_timeout_ns);
    const bool added = dialling_.add(dialled, dialled->socket.native_handle(), deadline, evicted);
    if (evicted) (*evicted)->abandon("too many under way");
    if (!added) return;
  }
  accepted->dial_backs.push_back(dialled);
  dialled->socket.async_connect(peer, [this, dialled](const asio::error_code& e) { on_connect(e, dialled); });
  if (!dial_timer_armed_) watch_dial_backs();
}

void receive::watch_dial_backs() {
  std::chrono::steady_clock::time_point next;
  {
    std::lock_guard lock(dials_mutex_);
    const auto deadline = dialling_.next_deadline();
    dial_timer_armed_ = deadline.has_value();
    if (!dial_timer_armed_) return;
    next = *deadline;
  }
  dial_timer_.expires_at(next);
  dial_timer_.async_wait([this](const asio::error_code& error) {
    if (!error) abandon_overdue_dial_backs();
  });
}

void receive::abandon_overdue_dial_backs() {
  {
    std::lock_guard lock(dials_mutex_);
    for (const auto& dial : dialling_.take_overdue(std::chrono::steady_clock::now())) dial->abandon("no answer");
  }
  watch_dial_backs();
}

bool receive::dial_back_connected() {
  std::lock_guard lock(dials_mutex_);
  return dialling_.any_connected();
}

std::vector<receive::connection_ref> receive::members() {
  std::vector<connection_ref> counted;
  std::lock_guard lock(slots_mutex_);
  for (const auto& entry : members_) {
    connection_ref held = entry.lock();
    if (held && held->counting()) counted.push_back(std::move(held));
  }
  return counted;
}

bool receive::make_room(const asio::ip::address& peer, bool accepted) {
  // Connections that ended are forgotten.
  const auto ended = [](const std::weak_ptr<connection>& entry) {
    const connection_ref held = entry.lock();
    return !held || !held->counting();
  };
  std::erase_if(accepted_, ended);
  std::erase_if(members_, ended);
  const asio::ip::address plain = tcp_details::plain_address(peer);
  const auto oldest_idle = [&](bool same_address) -> connection_ref {
    for (const auto& entry : accepted_) {
      connection_ref held = entry.lock();
      if (held && !held->delivered.load(std::memory_order_relaxed) && (!same_address || held->peer == plain))
        return held;
    }
    return nullptr;
  };
  if (accepted) {
    const auto from_peer = std::count_if(accepted_.begin(), accepted_.end(), [&](const std::weak_ptr<connection>& entry) {
      const connection_ref held = entry.lock();
      return held && held->peer == plain;
    });
    if (static_cast<size_t>(from_peer) >= max_connections_per_address) {
      const connection_ref idle = oldest_idle(true);
      if (!idle) return false;
      evict(idle);
    }
  }
  if (connection_count() >= max_connections) {
    const connection_ref idle = oldest_idle(false);
    if (!idle) return false;
    evict(idle);
  }
  return true;
}

void receive::evict(const connection_ref& idle) {
  Utilities::Thread::trace("zav:tcp", "Idle connection from %s closed to make room.",
                           idle->peer.to_string().c_str());
  // Its dial-backs that carry nothing go too: made for it, they would otherwise take the place
  // just freed once they connect, or wait out their time-out unanswered.
  std::vector<connection_ref> closing{idle};
  for (const auto& entry : idle->dial_backs) {
    connection_ref dialled = entry.lock();
    if (dialled && !dialled->delivered.load(std::memory_order_relaxed)) closing.push_back(std::move(dialled));
  }
  // Only shut down here: their reading or dialling ends on another thread, which may be using
  // the socket.
  for (const auto& connection : closing) ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
  std::lock_guard lock(intake_.mutex());
  for (const auto& connection : closing) connection->uncount();
  std::erase_if(accepted_, [&](const std::weak_ptr<connection>& entry) { return entry.lock() == idle; });
}

void receive::on_connect(const asio::error_code& error, const connection_ref& connection) {
  if (connection->dialled && !join_dial_back(error, connection)) {
    // A gap may have been kept open while it had connected but was not yet counted.
    end_connection(nullptr);
    return;
  }
  const int fd = connection->socket.native_handle();
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  set_int_option(fd, SOL_SOCKET, SO_RCVBUF, 1048576);
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
  on_packet(connection, {intake_.make_buffer(), 0, 0});
}

bool receive::join_dial_back(const asio::error_code& error, const connection_ref& connection) {
  bool joined = false;
  if (!error) {
    std::lock_guard lock(slots_mutex_);
    if (connection->under_way()) {
      if (make_room(connection->peer, false)) {
        // Counted under the intake lock, as connections stop counting, before it leaves the dials
        // under way: a gap is never given up while it is in neither.
        std::lock_guard intake_lock(intake_.mutex());
        joined = connection->count();
        if (joined) members_.push_back(connection);
      } else {
        Utilities::Thread::trace("zav:tcp", "Dial-back to %s closed: too many connections.",
                                 connection->peer.to_string().c_str());
      }
    }
  }
  {
    std::lock_guard lock(dials_mutex_);
    dialling_.remove(connection);
  }
  if (!joined) connection->uncount();  // the socket closes with the handler's reference
  return joined;
}

void receive::on_read(const asio::error_code& error, size_t bytes, const connection_ref& connection,
                      tcp_details::read_position at) {
  if (error) {
    // The connection ends with its last reference, a partial packet with it.
    intake_.abandon(at);
    end_connection(connection.get());
    return;
  }
  if (connection->signals_bytes) {
    set_int_option(connection->socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, quiet_low_water);
    connection->signals_bytes = false;
  }
  intake_.complete_read(at, bytes);
  on_packet(connection, std::move(at));
}

void receive::end_connection(connection* ending) {
  std::vector<parked_packet> resumed;
  resume_if_stuck(ending, resumed);
  for (auto& entry : resumed) on_packet(entry.connection, intake_type::resume(std::move(entry)));
}

void receive::resume_if_stuck(connection* ending, std::vector<parked_packet>& resumed) {
  std::optional<parked_packet> due;
  {
    // The ending connection stops counting under the lock, so that of this check and one made
    // for a packet parked meanwhile, the later one sees both.
    std::lock_guard lock(intake_.mutex());
    if (ending) ending->uncount();
    // Sequence numbers rise on each connection: when every connection still reading has its
    // next packet parked beyond the gap, the missing packets can no longer come.
    const size_t reading = live_connections_->load(std::memory_order_relaxed);
    if (intake_.order().parked() == 0 || intake_.order().parked() < reading) return;
    // Nor can a dial-back under way bring them, unless it has connected meanwhile: the sender
    // writes on a dial-back as soon as it has taken it, while its handler here may still wait
    // behind the reads of the others.
    if (dial_back_connected()) return;
    due = intake_.order().resynchronise(Utilities::Thread::now_ns());
  }
  intake_.condition().notify_one();
  if (due) resumed.push_back(std::move(*due));
}

void receive::on_packet(connection_ref connection, tcp_details::read_position at) {
  std::vector<parked_packet> resumed;
  handler_state handler;
  handler.now_ns = Utilities::Thread::now_ns();
  take_packets(connection, std::move(at), resumed, handler);
  while (!resumed.empty()) {
    parked_packet next = std::move(resumed.back());
    resumed.pop_back();
    take_packets(next.connection, intake_type::resume(std::move(next)), resumed, handler);
  }
}

void receive::take_packets(const connection_ref& connection, tcp_details::read_position at,
                           std::vector<parked_packet>& resumed, handler_state& handler) {
  for (;;) {
    const auto taken = intake_.take(connection, at, resumed, handler.now_ns);
    if (taken.data) {
      connection->delivered.store(true, std::memory_order_relaxed);
      connection->last_data_ns.store(handler.now_ns, std::memory_order_relaxed);
    }
    switch (taken.kind) {
      case intake_type::stop_kind::malformed:
        Utilities::Thread::trace("zav:tcp", "Packet of length %zu. Connection closed.", taken.length);
        malformed_.fetch_add(1, std::memory_order_relaxed);
        // Shut down, not closed: an eviction may shut it down from another thread meanwhile. The
        // socket closes with the connection's last reference.
        ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
        resume_if_stuck(connection.get(), resumed);
        return;
      case intake_type::stop_kind::parked:
        resume_if_stuck(nullptr, resumed);
        return;  // resumed in its turn
      case intake_type::stop_kind::read_on:
        break;
    }
    // Bytes that are already waiting are read here rather than through the reactor, which would
    // poll for readiness once for every packet; a few at a time, so that the other work of this
    // thread is not held up by a stream that never pauses.
    if (handler.reads == inline_reads) break;
    ++handler.reads;
    iovec parts[intake_type::max_read_parts];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = intake_.prepare_read(at, parts);
    const ssize_t bytes = ::recvmsg(connection->socket.native_handle(), &message, MSG_DONTWAIT);
    if (bytes > 0) {
      handler.now_ns = Utilities::Thread::now_ns();
      intake_.complete_read(at, static_cast<size_t>(bytes));
      continue;
    }
    if (bytes < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    // The end of the stream or an error: the connection ends with its last reference, a
    // partial packet with it.
    intake_.abandon(at);
    resume_if_stuck(connection.get(), resumed);
    return;
  }
  // A due packet's payload goes straight into its block, with the packets read ahead behind it,
  // and only the next header into the buffer.
  iovec parts[intake_type::max_read_parts];
  const size_t count = intake_.prepare_read(at, parts);
  std::array<asio::mutable_buffer, intake_type::max_read_parts> buffers;
  for (size_t i = 0; i < count; ++i) buffers[i] = asio::buffer(parts[i].iov_base, parts[i].iov_len);
  // Back to a mark of 1 before the wait: setting it signals at once when bytes are already there,
  // so none that came while the mark was high are waited for in vain.
  if (!connection->signals_bytes) {
    set_int_option(connection->socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, 1);
    connection->signals_bytes = true;
  }
  connection->socket.async_read_some(
      buffers, [this, connection, at = std::move(at)](const asio::error_code& error, size_t bytes) mutable {
        on_read(error, bytes, connection, std::move(at));
      });
}

void receive::close_silent(int64_t since_ns, const std::vector<const connection*>& waiting) {
  // A connection that carried nothing through a whole gap, while others had their packets parked
  // behind it, is taken to hold the lost packet and to be stuck (its peer's end reset, or the
  // path silent): it is closed, so that the next gap it leaves is given up at once, when the
  // others park again, instead of after another time-out. A sender that hears the end dials a
  // connection in its place.
  for (const connection_ref& c : members()) {
    if (std::find(waiting.begin(), waiting.end(), c.get()) != waiting.end()) continue;
    // Its last packet may be the very one the gap is timed from (read in the same turn as the
    // packet parked behind it): that is not carrying through the gap.
    if (c->last_data_ns.load(std::memory_order_relaxed) > since_ns) continue;
    Utilities::Thread::trace("zav:tcp", "Connection silent through a gap. Closed.");
    ::shutdown(c->socket.native_handle(), SHUT_RDWR);
  }
}

void receive::give_up_gap() {
  const std::vector<connection_ref> counted = members();
  const bool dial_connected = dial_back_connected();
  std::optional<parked_packet> due;
  std::vector<const connection*> waiting;  // the connections parked behind the gap
  bool given_up = false;
  int64_t silent_since = 0;
  {
    std::lock_guard lock(intake_.mutex());
    auto& order = intake_.order();
    const auto deadline = order.gap_deadline(gap_timeout_ns_);
    const int64_t now = Utilities::Thread::now_ns();
    if (deadline && now >= *deadline) {
      order.for_each_parked([&](const connection_ref& c) { waiting.push_back(c.get()); });
      // A connection still reading may hold the missing packet while it has bytes waiting, or
      // while it carries packets (its sender may fill it again as fast as it is read). So may
      // bytes that this thread read before this look but has not taken yet: their handlers run
      // before the next look, which gives the gap up when it finds nothing either.
      const int64_t since = gap_looks_since_ < 0 ? *deadline : gap_last_look_;
      bool left = dial_connected;
      for (const connection_ref& c : counted) {
        if (left) break;
        if (std::find(waiting.begin(), waiting.end(), c.get()) != waiting.end()) continue;
        int unread = 0;
        left = (::ioctl(c->socket.native_handle(), FIONREAD, &unread) == 0 && unread > 0) ||
               c->last_data_ns.load(std::memory_order_relaxed) > since;
      }
      if (gap_looks_since_ < 0) gap_looks_since_ = now;
      gap_last_look_ = now;
      const bool settled = !left && gap_nothing_left_;
      if (!settled && now - gap_looks_since_ < gap_timeout_ns_) {
        gap_nothing_left_ = !left;
        gap_timer_.expires_after(std::chrono::milliseconds(1));
        gap_timer_.async_wait([this](const asio::error_code& error) {
          if (!error) give_up_gap();
        });
        return;
      }
      given_up = true;
      silent_since = *deadline - gap_timeout_ns_;
      due = order.resynchronise(now);
      if (due) waiting.push_back(due->connection.get());
    }
    gap_check_asked_ = false;
    gap_looks_since_ = -1;
    gap_nothing_left_ = false;
  }
  intake_.condition().notify_one();
  if (given_up) close_silent(silent_since, waiting);
  if (due) on_packet(due->connection, intake_type::resume(std::move(*due)));
}

void receive::reassembly_thread() {
  Utilities::Thread::set_thread_name("zav:tcp");
  tcp_details::reassembly reassembler(*destination_, intake_.order().waiting());
  std::vector<tcp_details::ready_entry> work;
  const int64_t idle_wait_ns = std::max<int64_t>(gap_timeout_ns_, 1'000'000);
  for (;;) {
    bool caught_up = false;  // the queue was empty: the entries taken came after it was
    {
      std::unique_lock lock(intake_.mutex());
      caught_up = !intake_.order().has_ready();
      while (!intake_.order().has_ready()) {
        const auto deadline = intake_.order().gap_deadline(gap_timeout_ns_);
        if (!deadline || gap_check_asked_) {
          // A gap that opens meanwhile does not wake this thread; its deadline lies beyond this
          // wait's end (with a time-out under a millisecond, at most a millisecond after it). A
          // look at an overdue gap wakes it when it is done.
          intake_.condition().wait_for(lock, std::chrono::nanoseconds(idle_wait_ns));
          continue;
        }
        const int64_t now = Utilities::Thread::now_ns();
        if (now >= *deadline) {
          gap_check_asked_ = true;
          asio::post(get_io_context(), [this] { give_up_gap(); });
          continue;
        }
        intake_.condition().wait_for(lock, std::chrono::nanoseconds(*deadline - now));
      }
      intake_.order().take_ready(work);
    }
    if (caught_up) reassembler.caught_up(Utilities::Thread::now_ns());
    bool running = true;
    for (auto& entry : work) {
      if (!(running = reassembler.take(entry))) break;
    }
    work.clear();
    const auto& counts = reassembler.stats();
    delivered_.store(counts.delivered, std::memory_order_relaxed);
    dropped_backlog_.store(counts.dropped_backlog, std::memory_order_relaxed);
    dropped_incomplete_.store(counts.dropped_incomplete, std::memory_order_relaxed);
    refused_.store(counts.refused, std::memory_order_relaxed);
    if (!running) return;
  }
}

}  // namespace ZAV_tcp
