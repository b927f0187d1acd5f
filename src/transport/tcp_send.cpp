#include "transport/tcp_send.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <utility>

#include "core/block_pool.h"
#include "core/clock.h"
#include "core/trace.h"
#include "transport/tcp_acknowledged.h"
#include "transport/tcp_pools.h"

namespace ZAV_tcp {

namespace network = tcp_details::network;
constexpr auto keep = tcp_details::connection_verdict::action_type::keep;
using asio::ip::tcp;
using tcp_details::close_socket;
using tcp_details::set_int_option;
using tcp_details::message_header_t;

namespace {

void set_timeout_option(int fd, int name, int seconds) {
  timeval value{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, name, &value, sizeof value);
}

}  // namespace

// Carries one message from the caller to the I/O thread. Whatever becomes of it, its completion
// runs exactly once: with true only when the transmission ran and sent every packet.
struct send::wrap_message {
  completion_type completion;
  bool failed = true;
  send* owner = nullptr;
  message_ref message;

  wrap_message(completion_type c, send* o, message_ref m)
      : completion(std::move(c)), owner(o), message(std::move(m)) {}
  wrap_message(const wrap_message&) = delete;
  wrap_message& operator=(const wrap_message&) = delete;
  ~wrap_message() {
    if (!message || !completion) return;
    try {
      completion(!failed);
    } catch (...) {
    }
  }
};

send::send(const config_type& config)
    : tcp_details::instance(1, 0),
      log_{config.logger, config.log_prefix},
      peers_(config.address),
      known_peer_(tcp_details::plain_address(config.address)),
      acceptor_(get_io_context()) {
  std::random_device device("default");
  random_state_ = device() % 2147483647u;
  if (random_state_ == 0) random_state_ = 1;

  const auto machine = network::enumerate_adapters(false);
  auto adapters = tcp_details::usable_adapters(machine, config.adapter_filter);

  tcp::endpoint destination(config.address, config.port);
  receiver_is_local_ = tcp_details::is_loopback(config.address) || network::address_on_adapters(config.address, machine);
  if (receiver_is_local_) {
    adapters = {network::loopback_adapter()};
    destination = tcp::endpoint(asio::ip::address_v4::loopback(), config.port);
  } else {
    tcp_details::collapse_indistinct_adapters(adapters);
  }
  dialled_ = tcp_details::plain_address(destination.address());
  destination_ = destination;

  asio::error_code error;
  acceptor_.open(tcp::v4(), error);
  if (error) return;
  const int listen_fd = acceptor_.native_handle();
  set_int_option(listen_fd, SOL_SOCKET, SO_REUSEADDR, 0);
  set_int_option(listen_fd, SOL_SOCKET, SO_REUSEPORT, 0);
  bool bound = false;
  for (uint32_t port = first_listen_port; port <= 65535 && !bound; ++port) {
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port)), error);
    bound = !error;
  }
  if (!bound) {
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::any(), 0), error);
    if (error) return;
  }
  // The outgoing connections share the port, so that the receiver's dial-backs to their source
  // reach this listener.
  set_int_option(listen_fd, SOL_SOCKET, SO_REUSEPORT, 1);
  acceptor_.listen(128, error);
  if (error) return;
  port_ = acceptor_.local_endpoint(error).port();
  if (error) return;
  start_accept();

  size_t started = 0;
  open_dial_back_window();
  for (const auto& adapter : adapters) {
    auto socket = std::make_shared<tcp::socket>(get_io_context());
    socket->open(adapter.address.is_v6() ? tcp::v6() : tcp::v4(), error);
    if (error) continue;
    set_int_option(socket->native_handle(), SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_option(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, 1);
    socket->bind(tcp::endpoint(adapter.address, port_), error);
    if (error) continue;
    socket->async_connect(destination, [this, socket](const asio::error_code& e) { on_connect(e, socket); });
    ++started;
  }
  if (started == 0) return;
  failed_ = false;
  if (config.wait != 0 && !wait_for_connection(config.wait)) failed_ = true;
}

send::~send() {
  interrupt();
  stop();
  if (log_.logger) {
    // Ends not logged yet are those of a receiver that left moments ago, most likely: counted
    // here only.
    const size_t given_up = given_up_note_.take(), closed = closed_note_.take(),
                 ended = ended_note_.take() + ended_.size(), replaced = replaced_note_.take();
    if (given_up || closed || ended || replaced)
      log_.logger->log(Processing::ZAV::Config::log_level::info,
                       "%s multi-TCP: %zu connections given up, %zu closed, %zu ended by their peer or path and %zu "
                       "joined in place of one that left since the last note",
                       log_.prefix.c_str(), given_up, closed, ended, replaced);
  }
  if (reopening_) close_socket(*reopening_);
  std::lock_guard lock(list_mutex_);
  for (auto& connection : connections_) close_socket(*connection);
  connections_.clear();
  asio::error_code ignored;
  acceptor_.close(ignored);
}

bool send::wait_for_connection(uint32_t microseconds) {
  if (failed_) return false;
  std::unique_lock lock(list_mutex_);
  const auto period = std::chrono::milliseconds(microseconds / 1000);
  while (connections_.empty()) {
    if (list_condition_.wait_for(lock, period) == std::cv_status::timeout) return !connections_.empty();
  }
  return true;
}

bool send::connected() {
  std::lock_guard lock(list_mutex_);
  return !connections_.empty();
}

size_t send::connection_count() {
  std::lock_guard lock(list_mutex_);
  return connections_.size();
}

void send::start_accept() {
  acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
    on_accept(error, std::move(socket));
  });
}

void send::on_accept(const asio::error_code& error, tcp::socket socket) {
  if (error) {
    close_socket(socket);
    // Short of descriptors or memory for a moment: accept again after a pause.
    accept_retry_.after(error, [this] { start_accept(); });
    return;
  }
  start_accept();
  asio::error_code peer_error;
  const auto peer = socket.remote_endpoint(peer_error);
  if (peer_error || !admits(peer.address())) {
    if (!peer_error) {
      Utilities::Thread::trace("zav:tcp", "Connection from %s refused: not the receiver.",
                               peer.address().to_string().c_str());
    }
    close_socket(socket);
    return;
  }
  add_connection(std::make_shared<tcp::socket>(std::move(socket)));
}

void send::open_dial_back_window() {
  dial_back_until_ns_.store(Utilities::Thread::now_ns() + dial_back_window_ns, std::memory_order_relaxed);
}

bool send::admits(const asio::ip::address& address) const {
  const asio::ip::address plain = tcp_details::plain_address(address);
  if (plain == known_peer_ || plain == dialled_) return true;
  if (receiver_is_local_) return false;
  return Utilities::Thread::now_ns() < dial_back_until_ns_.load(std::memory_order_relaxed) && peers_.allows(plain);
}

void send::on_connect(const asio::error_code& error, const socket_ref& socket) {
  if (error) {
    close_socket(*socket);
    reopen_ended(socket, false);
    return;
  }
  // The receiver acknowledges this dial and dials back at once; a dial-back may be accepted
  // before the acknowledgment is read.
  if (socket != reopening_) open_dial_back_window();
  auto header = std::make_shared<uint8_t[]>(tcp_header_size);
  asio::async_read(*socket, asio::buffer(header.get(), tcp_header_size),
                   [this, socket, header](const asio::error_code& e, size_t bytes) {
                     on_acknowledge(e, bytes, socket, header);
                   });
}

void send::on_acknowledge(const asio::error_code& error, size_t bytes, const socket_ref& socket,
                          const std::shared_ptr<uint8_t[]>& header) {
  // A receiver that closes a connection right after acknowledging it (it arrived on an adapter
  // the receiver does not use) has sent its end of stream along with the acknowledgment.
  uint8_t next = 0;
  const bool closed_behind = !error && ::recv(socket->native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  bool added = false;
  if (!error && bytes == tcp_header_size && message_header_t::read(header.get()).is_acknowledgment() &&
      !closed_behind) {
    if (socket != reopening_) open_dial_back_window();
    added = add_connection(socket);
  } else {
    close_socket(*socket);
  }
  reopen_ended(socket, added);
}

bool send::add_connection(const socket_ref& socket) {
  const int fd = socket->native_handle();
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  set_int_option(fd, SOL_SOCKET, SO_SNDBUF, 1048576);
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
  set_timeout_option(fd, SO_SNDTIMEO, 1);
  set_timeout_option(fd, SO_RCVTIMEO, 1);
  // No user time-out: the kernel's counts from the connection's first retransmission, which a
  // connection keeps once it has come back from an outage through a retransmission time-out, and
  // would end it in the next outage, however short. The judge takes a peer that acknowledges
  // nothing for ten seconds to be gone instead (connection_judge::peer_gone_ns).
  asio::error_code error;
  const auto peer = socket->remote_endpoint(error);
  if (error) return false;
  const auto local = socket->local_endpoint(error);
  if (error) return false;
  const asio::ip::address plain_local = tcp_details::plain_address(local.address());
  const asio::ip::address plain_peer = tcp_details::plain_address(peer.address());
  {
    std::lock_guard lock(list_mutex_);
    const auto same_pair = std::count_if(joined_.begin(), joined_.end(), [&](const joined_connection& other) {
      return tcp_details::plain_address(other.remote.address()) == plain_peer &&
             tcp_details::plain_address(other.local.address()) == plain_local;
    });
    if (same_pair >= 2 || connections_.size() >= max_connections || (gave_up_ && owed_.empty())) {
      close_socket(*socket);
      return false;
    }
    connections_.push_back(socket);
  }
  if (gave_up_) {
    // In place of one owed for the same pair of addresses, or else for the same adapter, where
    // there is one.
    auto same = std::find_if(owed_.begin(), owed_.end(),
                             [&](const owed_place& o) { return o.local == plain_local && o.peer == plain_peer; });
    if (same == owed_.end())
      same = std::find_if(owed_.begin(), owed_.end(), [&](const owed_place& o) { return o.local == plain_local; });
    owed_.erase(same != owed_.end() ? same : owed_.begin());
    if (log_.logger) {
      if (const size_t count = replaced_note_.add(1, std::chrono::steady_clock::now()))
        log_.logger->log(Processing::ZAV::Config::log_level::info,
                         "%s multi-TCP connection %s:%u to %s:%u joined in place of one that left; %zu joined "
                         "since the last note",
                         log_.prefix.c_str(), local.address().to_string().c_str(), unsigned{local.port()},
                         peer.address().to_string().c_str(), unsigned{peer.port()}, count);
    }
  }
  // The failures are forgotten once a replacement has carried for the settling time
  // (reopen_given_up).
  joined_.push_back({socket.get(), local, peer, Utilities::Thread::now_ns(), gave_up_, false});
  list_condition_.notify_all();
  watch(socket);
  return true;
}

void send::watch(const socket_ref& socket) {
  auto byte = std::make_shared<uint8_t>(0);
  socket->async_read_some(asio::buffer(byte.get(), 1), [this, socket, byte](const asio::error_code& error, size_t) {
    if (error == asio::error::operation_aborted) return;  // closed here, or shutting down
    if (!error) {
      watch(socket);  // a stray byte; the peer has no business writing, but it is harmless
      return;
    }
    // The I/O thread's own handler: the list is as the rest of the sender left it.
    const auto listed = std::find(connections_.begin(), connections_.end(), socket);
    if (listed == connections_.end()) {
      close_socket(*socket);
      return;
    }
    lose(static_cast<size_t>(listed - connections_.begin()));
  });
}

bool send::operator()(const message_ref& message, frame_duration_t duration, completion_type completion) {
  {
    std::unique_lock lock(in_flight_mutex_);
    in_flight_condition_.wait(lock, [this] { return in_flight_ < max_waiting; });
    ++in_flight_;
  }
  std::shared_ptr<wrap_message> wrap;
  try {
    const Processing::ZAV::Plugins::Lib::memory::allocator<wrap_message> allocator(&tcp_details::tcp_wrap_message_pool());
    wrap = std::allocate_shared<wrap_message>(allocator, std::move(completion), this, message);
  } catch (const std::bad_alloc&) {
    {
      std::lock_guard lock(in_flight_mutex_);
      --in_flight_;
    }
    in_flight_condition_.notify_one();
    if (completion) completion(false);
    return false;
  }
  asio::post(get_io_context(), [this, wrap, duration] { transmit(*wrap, duration); });
  return connected();
}

uint32_t send::next_random() {
  random_state_ = random_state_ * 48271u % 2147483647u;
  return static_cast<uint32_t>(random_state_);
}

const send::joined_connection& send::joined_of(const socket_ref& connection) const {
  // Every listed connection has its entry (add_connection, take_off).
  return *std::find_if(joined_.begin(), joined_.end(),
                       [&](const joined_connection& j) { return j.connection == connection.get(); });
}

send::joined_connection send::take_off(size_t position) {
  const auto entry = std::find_if(joined_.begin(), joined_.end(), [&](const joined_connection& j) {
    return j.connection == connections_[position].get();
  });
  const joined_connection joined = *entry;
  std::lock_guard lock(list_mutex_);
  joined_.erase(entry);
  connections_.erase(connections_.begin() + static_cast<ptrdiff_t>(position));
  return joined;
}

void send::remove_connection(size_t position) {
  close_socket(*connections_[position]);
  take_off(position);
}

void send::lose(size_t position) {
  const socket_ref& connection = connections_[position];
  const joined_connection& joined = joined_of(connection);
  // A connection that joined at the start is owed only when it carried the stream: the receiver
  // closes one that never carried on purpose (an idle one, to make room for another; one that
  // reached an adapter the stream does not use), and would close its replacement again. A
  // replacement that never carried is owed again all the same, after a pause (see
  // owe_replacement): its place was owed, and the next dial may go where the receiver keeps it.
  // With none left, the receiver has gone, and the stream with it. The kernel counts a dial's own
  // opening as one byte acknowledged; a packet of the stream is a header long at the least.
  tcp_details::acknowledged_state kernel;
  const bool carried =
      !tcp_details::read_acknowledged(connection->native_handle(), kernel) || kernel.bytes_acked > 1;
  const bool last = connections_.size() == 1;
  const bool owed = (carried || joined.replacement) && !last;
  ended_.push_back({joined.local, joined.remote, owed, Utilities::Thread::now_ns()});
  Utilities::Thread::trace("zav:tcp", "Connection ended by its peer or its path.%s", owed ? " To be replaced." : "");
  // Closed, not reset: a receiver that only stopped sending on it still reads what was written.
  if (owed)
    owe_replacement(position, false, carried);
  else
    remove_connection(position);
  log_ends();
  if (!last) return;
  // The rest ended within a moment of each other: a receiver that left, or a path that went for
  // all of them, and nothing is dialled with none left; not the fault that the line of a single
  // end warns of.
  if (log_.logger) {
    log_.logger->log(Processing::ZAV::Config::log_level::info,
                     "%s multi-TCP: no connection left, the last %zu ended by their peer or their path within "
                     "%lld ms; none is replaced",
                     log_.prefix.c_str(), ended_.size(),
                     static_cast<long long>((ended_.back().ended_ns - ended_.front().ended_ns) / 1'000'000));
  }
  ended_.clear();
}

void send::log_ends() {
  const int64_t now = Utilities::Thread::now_ns();
  size_t due = 0;
  for (; due < ended_.size() && now - ended_[due].ended_ns >= leave_window_ns; ++due) {
    const ended_connection& end = ended_[due];
    if (!log_.logger) continue;
    if (const size_t count = ended_note_.add(1, std::chrono::steady_clock::now()))
      log_.logger->log(Processing::ZAV::Config::log_level::warning,
                       "%s multi-TCP connection %s:%u to %s:%u ended by its peer or its path%s; %zu ended since the "
                       "last note",
                       log_.prefix.c_str(), end.local.address().to_string().c_str(), unsigned{end.local.port()},
                       end.remote.address().to_string().c_str(), unsigned{end.remote.port()},
                       end.owed ? ", to be replaced" : "", count);
  }
  ended_.erase(ended_.begin(), ended_.begin() + static_cast<ptrdiff_t>(due));
  if (ended_.empty() || ended_timer_armed_) return;
  ended_timer_armed_ = true;
  ended_timer_.expires_after(std::chrono::nanoseconds(ended_.front().ended_ns + leave_window_ns - now));
  ended_timer_.async_wait([this](const asio::error_code& error) {
    if (error) return;
    ended_timer_armed_ = false;
    log_ends();
  });
}

namespace {

uint64_t key_of(const std::shared_ptr<tcp::socket>& connection) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(connection.get()));
}

}  // namespace

void send::look(int64_t now) {
  const bool same = samples_.size() == connections_.size() &&
                    std::equal(samples_.begin(), samples_.end(), connections_.begin(),
                               [](const tcp_details::connection_sample& s, const socket_ref& c) {
                                 return s.id == key_of(c);
                               });
  if (same && now - looked_ns_ < watch_interval_ns) return;
  looked_ns_ = now;
  samples_.clear();
  for (const auto& connection : connections_) {
    const int fd = connection->native_handle();
    tcp_details::connection_sample sample;
    sample.id = key_of(connection);
    sample.known = tcp_details::read_acknowledged(fd, sample.kernel);
    sample.takes_packet = tcp_details::send_room(fd, parked_limit) >= static_cast<int64_t>(tcp_max_packet);
    samples_.push_back(sample);
  }
  judge_.look(now, samples_);
  if (judge_observer_) judge_observer_({now, &samples_, 0, tcp_details::connection_judge::not_held, {}});
}

tcp_details::connection_verdict send::judge_at(size_t position, int64_t now, int64_t held_since_ns) {
  const tcp_details::connection_verdict verdict = judge_.judge(position, now, held_since_ns);
  if (judge_observer_) judge_observer_({now, nullptr, position, held_since_ns, verdict});
  return verdict;
}

void send::judge_connections() {
  const int64_t now = Utilities::Thread::now_ns();
  look(now);
  // From the end: a connection leaving the list leaves the judge's places before it as they are.
  for (size_t p = connections_.size(); p-- > 0;) act_on(p, judge_at(p, now, tcp_details::connection_judge::not_held));
}

tcp_details::connection_verdict send::judge_held(size_t position, int64_t held_since_ns) {
  const int64_t now = Utilities::Thread::now_ns();
  look(now);
  return judge_at(position, now, held_since_ns);
}

bool send::act_on(size_t position, const tcp_details::connection_verdict& verdict) {
  using action = tcp_details::connection_verdict::action_type;
  if (verdict.action == action::keep) return false;
  const bool giving_up = verdict.action == action::give_up;
  if (log_.logger) {
    const joined_connection& joined = joined_of(connections_[position]);
    const auto& local = joined.local;
    const auto& remote = joined.remote;
    const size_t count = (giving_up ? given_up_note_ : closed_note_).add(1, std::chrono::steady_clock::now());
    if (count)
      log_.logger->log(Processing::ZAV::Config::log_level::warning,
                       "%s multi-TCP connection %s:%u to %s:%u %s: %s for %lld ms; %zu %s since the last note",
                       log_.prefix.c_str(), local.address().to_string().c_str(), unsigned{local.port()},
                       remote.address().to_string().c_str(), unsigned{remote.port()},
                       giving_up ? "given up" : "closed", tcp_details::state_name(verdict.state),
                       static_cast<long long>(verdict.for_ns / 1'000'000), count,
                       giving_up ? "given up" : "closed");
  }
  Utilities::Thread::trace("zav:tcp", "Connection %s for %lld ms. %s.", tcp_details::state_name(verdict.state),
                           static_cast<long long>(verdict.for_ns / 1'000'000), giving_up ? "Given up" : "Closed");
  if (giving_up)
    give_up(position);
  else
    remove_connection(position);
  return true;
}

void send::give_up(size_t position) {
  // Reset rather than closed: its bytes are lost whatever happens, a receiver that still hears
  // the connection drops it at once, and its pair of addresses and ports is free for a new dial.
  owe_replacement(position, true);
  // Counted once it has left the list: whoever sees the count sees the list without it.
  given_up_.fetch_add(1, std::memory_order_release);
}

void send::owe_replacement(size_t position, bool reset, bool carried) {
  const socket_ref connection = connections_[position];
  if (reset) {
    asio::error_code error;
    connection->set_option(asio::socket_base::linger(true, 0), error);
    connection->close(error);
  } else {
    close_socket(*connection);
  }
  const joined_connection joined = take_off(position);
  gave_up_ = true;
  owed_.push_back(
      {tcp_details::plain_address(joined.local.address()), tcp_details::plain_address(joined.remote.address())});
  // A replacement that left soon after it joined, or before it carried, met what its forerunner
  // met: the next dial waits, longer each time, while the stream goes on over the connections it
  // has.
  const int64_t now = Utilities::Thread::now_ns();
  if (joined.replacement && (!carried || now - joined.joined_ns < replacement_settle_ns)) back_off_reopening(now);
}

void send::back_off_reopening(int64_t now) {
  const int64_t pause = std::min(reopen_longest_pause_ns, reopen_pause_ns << std::min(reopen_failures_, 4u));
  ++reopen_failures_;
  next_reopen_ns_ = now + pause;
}

void send::reopen_given_up() {
  const int64_t now = Utilities::Thread::now_ns();
  // A replacement that has carried for the settling time has taken: the next one given up is
  // dialled again at once.
  for (auto& joined : joined_) {
    if (!joined.replacement || joined.settled || now - joined.joined_ns < replacement_settle_ns) continue;
    joined.settled = true;
    reopen_failures_ = 0;
  }
  if (owed_.empty()) return;
  if (reopening_) {
    // Unanswered: closing it ends the dial through its handlers.
    if (now - reopen_started_ns_ >= reopen_wait_ns) close_socket(*reopening_);
    return;
  }
  if (now < next_reopen_ns_) return;
  look(now);
  if (!judge_.others_acknowledged(judge_.size(), now)) return;

  const asio::ip::address local = owed_.front().local;
  const asio::ip::address& peer = owed_.front().peer;
  const bool another_address = !peer.is_unspecified() && peer != dialled_ && peer.is_v4() == local.is_v4();
  const tcp::endpoint target(another_address && reopen_failures_ % 2 == 0 ? peer : destination_.address(),
                             destination_.port());
  bool from_listening_port = (another_address ? reopen_failures_ / 2 : reopen_failures_) % 2 == 0;
  for (const auto& joined : joined_) {
    if (joined.local.port() == port_ && tcp_details::plain_address(joined.local.address()) == local &&
        tcp_details::plain_address(joined.remote.address()) == tcp_details::plain_address(target.address()) &&
        joined.remote.port() == target.port())
      from_listening_port = false;
  }
  auto socket = std::make_shared<tcp::socket>(get_io_context());
  asio::error_code error;
  socket->open(local.is_v6() ? tcp::v6() : tcp::v4(), error);
  if (!error && from_listening_port) {
    set_int_option(socket->native_handle(), SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_option(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT, 1);
  }
  if (!error) socket->bind(tcp::endpoint(local, from_listening_port ? port_ : 0), error);
  reopening_ = socket;
  reopen_started_ns_ = now;
  if (error) {
    close_socket(*socket);
    reopen_ended(socket, false);
    return;
  }
  socket->async_connect(target, [this, socket](const asio::error_code& e) { on_connect(e, socket); });
}

void send::reopen_ended(const socket_ref& socket, bool added) {
  if (!reopening_ || socket != reopening_) return;
  reopening_.reset();
  const int64_t now = Utilities::Thread::now_ns();
  if (added) {
    next_reopen_ns_ = 0;
    return;
  }
  if (owed_.empty()) {
    reopen_failures_ = 0;
    next_reopen_ns_ = 0;
    return;
  }
  back_off_reopening(now);
}

void send::drop_failed(size_t position, const tcp_details::connection_verdict& verdict) {
  // A write that the judge did not end failed on the socket: its peer or its path has gone.
  if (!act_on(position, verdict)) lose(position);
}

int64_t send::held_since(size_t position, int64_t now) {
  std::erase_if(held_, [this](const held_back& h) {
    return std::find(connections_.begin(), connections_.end(), h.connection) == connections_.end();
  });
  // A connection whose peer acknowledges bytes takes them, if slowly: a peer that reads slowly
  // holds every connection back now and then, and is no reason to give one up.
  const uint64_t acked = position < samples_.size() ? samples_[position].kernel.bytes_acked : 0;
  const auto held = std::find_if(held_.begin(), held_.end(),
                                 [&](const held_back& h) { return h.connection == connections_[position]; });
  if (held == held_.end()) {
    held_.push_back({connections_[position], now, acked});
    return now;
  }
  if (held->bytes_acked != acked) *held = {connections_[position], now, acked};
  return held->since_ns;
}

void send::release(size_t position) {
  if (held_.empty()) return;
  std::erase_if(held_, [&](const held_back& h) { return h.connection == connections_[position]; });
}

bool send::drop_held(size_t position, int64_t now) {
  look(now);
  return act_on(position, judge_at(position, now, held_since(position, now)));
}

bool send::wait_for_room() {
  polled_.clear();
  for (size_t c = 0; c < connections_.size(); ++c) {
    const int fd = connections_[c]->native_handle();
    // Parked: room in its buffer, and none to take, its peer's window being closed (see
    // parked_limit). The kernel sends its waiting bytes the moment the window opens, which makes
    // it poll writable.
    if (unsent_[c] > 0) tcp_details::wake_when_sent(fd, unsent_[c]);
    polled_.push_back({fd, POLLOUT, 0});
  }
  const bool woken = poll_interruptible(polled_, recheck_ns);
  for (size_t c = 0; c < connections_.size(); ++c)
    if (unsent_[c] > 0) tcp_details::wake_when_sent(connections_[c]->native_handle(), 0);
  if (!woken) return false;
  for (size_t p = polled_.size(); p-- > 0;)
    if (polled_[p].revents & (POLLERR | POLLHUP | POLLNVAL)) lose(p);
  return !connections_.empty();
}

bool send::measure_rooms(uint64_t bytes, size_t& j) {
  for (;;) {
    if (connections_.empty()) return false;
    const int64_t now = Utilities::Thread::now_ns();
    room_.resize(connections_.size());
    unsent_.resize(connections_.size());
    bool any = false;
    // From the end, so that a connection leaving the list leaves the places before it as they are.
    for (size_t c = connections_.size(); c-- > 0;) {
      room_[c] = tcp_details::send_room(connections_[c]->native_handle(), parked_limit, &unsent_[c]);
      if (room_[c] >= static_cast<int64_t>(bytes)) {
        release(c);
        any = true;
      } else if (drop_held(c, now)) {
        room_.erase(room_.begin() + static_cast<ptrdiff_t>(c));
        unsent_.erase(unsent_.begin() + static_cast<ptrdiff_t>(c));
        if (j > c) --j;
      }
    }
    if (j >= connections_.size()) j = 0;
    if (any) return true;
    if (!wait_for_room()) return false;
  }
}

bool send::write_on_next(packet_t* packet, size_t& j, bool paced, int64_t deadline) {
  for (;;) {
    const uint64_t bytes = std::max<uint64_t>(packet->length, tcp_max_packet);
    // The connection whose turn it is, when it has room; the others are looked at only when it
    // has none (one getsockopt per packet rather than one per connection).
    if (j >= connections_.size()) j = 0;
    if (!connections_.empty() &&
        tcp_details::send_room(connections_[j]->native_handle(), parked_limit) >= static_cast<int64_t>(bytes)) {
      release(j);
    } else {
      if (!measure_rooms(bytes, j)) return false;
      while (room_[j] < static_cast<int64_t>(bytes)) j = (j + 1) % connections_.size();
    }
    const int64_t started = observer_ ? Utilities::Thread::now_ns() : 0;
    tcp_details::connection_verdict verdict;
    const hold_test hold = [&, j](int64_t since) { return (verdict = judge_held(j, since)).action != keep; };
    if (write_packet(*connections_[j], packet->entries, packet->entry_count, &hold)) {
      if (observer_) observe(packet, j, paced, deadline, started);
      return true;
    }
    if (interrupted()) return false;
    drop_failed(j, verdict);
    if (connections_.empty()) return false;
  }
}

void send::observe(const packet_t* packet, size_t position, bool paced, int64_t deadline, int64_t started) {
  const message_header_t header = message_header_t::read(packet->header);
  observer_({header.sequence, header.flags, packet->length, position, connections_.size(), connections_[position].get(),
             paced, deadline, started});
}

namespace {

// Appends the entries to the scatter list, joining each to the one before it where the memory
// runs on: the kernel copies one long stretch in one go, where the packetizer's short entries
// cost it a copy call each.
void append_merged(std::vector<iovec>& list, const iovec* entries, size_t count) {
  for (size_t e = 0; e < count; ++e) {
    if (!list.empty()) {
      iovec& last = list.back();
      if (static_cast<uint8_t*>(last.iov_base) + last.iov_len == entries[e].iov_base) {
        last.iov_len += entries[e].iov_len;
        continue;
      }
    }
    list.push_back(entries[e]);
  }
}

}  // namespace

template <typename Stamp>
bool send::transmit_round(packet_t*& packet, size_t& j, Stamp& stamp, bool first) {
  // A connection whose peer has gone leaves the list before a message's first round is laid out,
  // as its watching read would have taken it off between two messages: one poll call for the
  // whole list. Within the message a write to such a connection fails, and the rest of its round
  // goes to the others.
  if (first) {
    polled_.clear();
    for (const auto& connection : connections_)
      polled_.push_back({connection->native_handle(), POLLOUT | POLLRDHUP, 0});
    if (::poll(polled_.data(), polled_.size(), 0) > 0) {
      for (size_t p = polled_.size(); p-- > 0;) {
        if (!(polled_[p].revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL))) continue;
        lose(p);
        if (j > p) --j;
      }
    }
  }
  if (!measure_rooms(tcp_max_packet, j)) return false;
  const size_t count = connections_.size();

  // Round robin, as packet by packet: each packet goes to the next connection that takes it
  // whole besides its share so far, so that no write waits on a connection that cannot take
  // bytes now (its peer holds it back or has stopped reading, or its path has stopped) while
  // another can; the receiver puts the packets back in order. With room everywhere the round's
  // k-th packet goes to connection j + k. At least its first packet finds room.
  round_.clear();
  order_.clear();
  if (gathered_.size() < count) gathered_.resize(count);
  shares_.assign(count, {});
  for (size_t c = 0; c < count; ++c) gathered_[c].clear();
  size_t at = j;
  while (packet && round_.size() < count * round_packets_per_connection) {
    size_t n = 0;
    for (; n < count; ++n) {
      const share& taken = shares_[(at + n) % count];
      if (taken.packets < round_packets_per_connection &&
          room_[(at + n) % count] >= static_cast<int64_t>(taken.bytes + packet->length))
        break;
    }
    if (n == count) break;
    const size_t c = (at + n) % count;
    if (shares_[c].packets++ == 0) order_.push_back(c);
    shares_[c].bytes += packet->length;
    stamp(packet);
    round_.push_back({packet, c, 0});
    append_merged(gathered_[c], packet->entries, packet->entry_count);
    at = (c + 1) % count;
    packet = packet->next;
  }

  // Each connection's share in one write, in the order of their first packets.
  const int64_t started = observer_ ? Utilities::Thread::now_ns() : 0;
  for (const size_t c : order_) {
    size_t written = 0;
    tcp_details::connection_verdict verdict;
    const hold_test hold = [&, c](int64_t since) { return (verdict = judge_held(c, since)).action != keep; };
    if (write_gathered(*connections_[c], gathered_[c].data(), gathered_[c].size(), written, &hold)) {
      for (auto& entry : round_)
        if (entry.connection == c) entry.written = true;
      continue;
    }
    if (interrupted()) return false;
    // The connection failed: its packets that it took whole stay sent; the rest of the round goes
    // out packet by packet, in sequence order, round robin over the connections left (the
    // connections already written in this round carry higher numbers by now, as when a packet
    // in flight is lost with its connection).
    for (auto& entry : round_) {
      if (entry.connection != c) continue;
      if (written < entry.packet->length) break;
      written -= entry.packet->length;
      entry.written = true;
    }
    if (observer_) {
      for (const auto& entry : round_)
        if (entry.written) observe(entry.packet, entry.connection, false, 0, started);
    }
    drop_failed(c, verdict);
    size_t next = c;
    for (const auto& entry : round_) {
      if (entry.written) continue;
      if (connections_.empty()) return false;
      if (!write_on_next(entry.packet, next, false, 0)) return false;
      ++next;
    }
    j = next;
    return true;
  }
  if (observer_) {
    for (const auto& entry : round_) observe(entry.packet, entry.connection, false, 0, started);
  }
  j = at;
  return true;
}

void send::transmit(wrap_message& wrap, frame_duration_t duration) {
  uint32_t behind;  // messages queued behind this one
  {
    std::lock_guard lock(in_flight_mutex_);
    behind = --in_flight_;
  }
  in_flight_condition_.notify_one();
  if (connections_.empty() || interrupted()) return;  // failed stays set
  judge_connections();
  if (connections_.empty()) return;  // every peer gone: failed stays set
  reopen_given_up();

  const send_message_t& message = *wrap.message;
  const int64_t count = message.packet_count;
  const bool paced = duration.numerator != 0 && duration.denominator != 0 && !receiver_is_local_;
  int64_t span = 0;
  if (paced) {
    // Seven eighths of the frame, to the nearest nanosecond; 7 x num and 8 x den wrap as the
    // 32-bit values they are on the wire of the sender's clocks.
    const int64_t num7 = static_cast<int32_t>(static_cast<uint32_t>(duration.numerator) * 7u);
    const int64_t den8 = static_cast<int32_t>(static_cast<uint32_t>(duration.denominator) * 8u);
    if (den8 != 0) span = (Utilities::Thread::clock_ticks_per_second() * num7 + den8 / 2) / den8;
    if (span < 0) span = 0;
    // Paced over its whole span, a frame takes nearly as long as it lasts, and a backlog (a caller
    // catching up after a stall, or submitting faster than its frame rate) would never drain: the
    // messages waiting behind this one share its span, so the stream catches up.
    span /= 1 + behind;
  }
  const int64_t t0 = Utilities::Thread::now_ns();
  const __int128 slots = static_cast<__int128>(count) * 65535;
  const int64_t r = next_random() >> 16;
  const int64_t offset = static_cast<int64_t>((static_cast<__int128>(span) * r + slots / 2) / slots);
  {
    std::lock_guard lock(list_mutex_);
    std::swap(connections_[0], connections_[next_random() % connections_.size()]);
  }

  // Every packet is stamped with its sequence number and flags before it is written.
  int64_t i = 0;
  const auto stamp = [&](packet_t* packet) {
    uint8_t flags = 0;
    if (i++ == 0) flags |= tcp_flag_first;
    if (!packet->next) flags |= tcp_flag_last;
    const uint16_t sequence = next_sequence_++;
    message_header_t{static_cast<uint16_t>(packet->length), sequence, 0, flags}.write(packet->header);
  };

  size_t j = 0;
  packet_t* packet = const_cast<packet_t*>(&message.first);
  if (!paced) {
    for (bool first = true; packet; first = false) {
      if (!transmit_round(packet, j, stamp, first)) return;
    }
  }
  for (; packet; packet = packet->next, ++j) {
    stamp(packet);
    int64_t deadline = 0;
    if (paced) {
      deadline = t0 + offset + static_cast<int64_t>((static_cast<__int128>(i - 1) * span + count / 2) / count);
      if (!wait_until(deadline)) return;
    }
    if (!write_on_next(packet, j, paced, deadline)) return;
  }
  wrap.failed = false;

  // Only a remote receiver is told that the stream went idle; for a local one the caller's lock
  // is left alone.
  if (receiver_is_local_) return;
  bool idle;
  {
    std::lock_guard lock(in_flight_mutex_);
    idle = in_flight_ == 0;
  }
  if (idle) {
    // Not on a connection that cannot take it now: the marker would wait there for nothing.
    iovec control{const_cast<uint8_t*>(tcp_control_packet), tcp_header_size};
    for (const auto& connection : connections_) {
      if (tcp_details::send_room(connection->native_handle(), parked_limit) >= static_cast<int64_t>(tcp_header_size))
        write_packet(*connection, &control, 1);
    }
  }
}

}  // namespace ZAV_tcp
