#include "transport/tcp_receive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/post.hpp>

#include <chrono>
#include <cstring>
#include <utility>

#include "core/clock.h"
#include "core/thread_attributes.h"
#include "core/trace.h"
#include "transport/tcp_pools.h"

namespace ZAV_tcp {

namespace network = tcp_details::network;
using asio::ip::tcp;
using tcp_details::close_socket;
using tcp_details::message_header_t;
using tcp_details::packet_ref;
using tcp_details::set_int_option;
using tcp_details::tcp_receive_buffer_size;

// One connection's socket, counted among the stream's connections while it exists.
struct receive::connection {
  tcp::socket socket;
  std::shared_ptr<std::atomic<size_t>> live;

  connection(tcp::socket s, std::shared_ptr<std::atomic<size_t>> count) : socket(std::move(s)), live(std::move(count)) {
    live->fetch_add(1, std::memory_order_relaxed);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() { uncount(); }

  // Stops counting this connection, once: at its end of stream, or with its last reference.
  void uncount() {
    if (counted.exchange(false, std::memory_order_relaxed)) live->fetch_sub(1, std::memory_order_relaxed);
  }

  std::atomic<bool> counted{true};
};

receive::receive(const config_type& config, ZAV_multicast::buffer_destination_t* destination)
    : tcp_details::instance(2, 0),
      destination_(destination),
      gap_timeout_ns_(static_cast<int64_t>(config.gap_timeout_ms) * 1'000'000),
      peers_(config.peer),
      live_connections_(std::make_shared<std::atomic<size_t>>(0)),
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
      std::lock_guard lock(mutex_);
      order_.stop();
    }
    condition_.notify_one();
    thread_.join();
  }
  {
    std::lock_guard lock(mutex_);
    order_.clear();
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
  std::lock_guard lock(mutex_);
  return order_.parked();
}

receive::connection_ref receive::make_connection(tcp::socket socket) {
  return std::make_shared<connection>(std::move(socket), live_connections_);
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
  if (connection_count() >= max_connections) {
    Utilities::Thread::trace("zav:tcp", "Connection from %s refused: too many connections.",
                             peer.address().to_string().c_str());
    close_socket(socket);
    return;
  }
  const connection_ref accepted = make_connection(std::move(socket));
  iovec acknowledgment{const_cast<uint8_t*>(tcp_control_packet), tcp_header_size};
  write_packet(accepted->socket, &acknowledgment, 1);  // a failure shows when the connection is read

  std::vector<network::network_adapter_t> dial_back;
  if (tcp_details::is_loopback(peer.address()) || tcp_details::is_loopback(local.address())) {
    dial_back = {network::loopback_adapter()};
  } else {
    dial_back = adapters_;
  }
  for (const auto& adapter : dial_back) {
    if (connection_count() >= max_connections) break;
    const connection_ref dialled = make_connection(tcp::socket(get_io_context()));
    asio::error_code e;
    dialled->socket.open(adapter.address.is_v6() ? tcp::v6() : tcp::v4(), e);
    if (e) continue;
    dialled->socket.bind(tcp::endpoint(adapter.address, 0), e);
    if (e) continue;
    dialled->socket.async_connect(peer, [this, dialled](const asio::error_code& c) { on_connect(c, dialled); });
  }

  if (network::address_on_adapters(local.address(), dial_back)) {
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

void receive::on_connect(const asio::error_code& error, const connection_ref& connection) {
  if (error) return;
  const int fd = connection->socket.native_handle();
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  set_int_option(fd, SOL_SOCKET, SO_RCVBUF, 1048576);
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
  on_packet(connection, tcp_details::make_packet(), 0, 0);
}

void receive::on_read(const asio::error_code& error, size_t bytes, const connection_ref& connection,
                      packet_ref buffer, size_t start, size_t valid) {
  if (error) {
    // The connection ends with its last reference, a partial packet with it; the gap it leaves
    // may now be one that no connection can fill.
    std::vector<parked_packet> resumed;
    resume_if_stuck(connection.get(), resumed);
    for (auto& entry : resumed) on_packet(std::move(entry.connection), std::move(entry.buffer), entry.start, entry.valid);
    return;
  }
  on_packet(connection, std::move(buffer), start, valid + bytes);
}

void receive::resume_if_stuck(connection* ending, std::vector<parked_packet>& resumed) {
  std::optional<parked_packet> due;
  {
    // The ending connection stops counting under the lock, so that of this check and one made
    // for a packet parked meanwhile, the later one sees both.
    std::lock_guard lock(mutex_);
    if (ending) ending->uncount();
    // Sequence numbers rise on each connection: when every connection still reading has its
    // next packet parked beyond the gap, the missing packets can no longer come.
    const size_t reading = live_connections_->load(std::memory_order_relaxed);
    if (order_.parked() == 0 || order_.parked() < reading) return;
    due = order_.resynchronise(Utilities::Thread::now_ns());
  }
  condition_.notify_one();
  if (due) resumed.push_back(std::move(*due));
}

void receive::on_packet(connection_ref connection, packet_ref buffer, size_t start, size_t valid) {
  std::vector<parked_packet> resumed;
  take_packets(connection, std::move(buffer), start, valid, resumed);
  while (!resumed.empty()) {
    parked_packet next = std::move(resumed.back());
    resumed.pop_back();
    take_packets(next.connection, std::move(next.buffer), next.start, next.valid, resumed);
  }
}

void receive::take_packets(const connection_ref& connection, packet_ref buffer, size_t start, size_t valid,
                           std::vector<parked_packet>& resumed) {
  for (;;) {
    size_t length = 0;
    const auto scan = tcp_details::scan_packet(buffer->bytes + start, valid, length);
    if (scan == tcp_details::packet_scan::malformed) {
      Utilities::Thread::trace("zav:tcp", "Packet of length %zu. Connection closed.", length);
      malformed_.fetch_add(1, std::memory_order_relaxed);
      close_socket(connection->socket);
      resume_if_stuck(connection.get(), resumed);
      return;
    }
    if (scan == tcp_details::packet_scan::incomplete) break;

    const message_header_t header = message_header_t::read(buffer->bytes + start);
    if (header.is_control()) {
      control_.fetch_add(1, std::memory_order_relaxed);
    } else {
      order_type::outcome outcome;
      {
        std::lock_guard lock(mutex_);
        outcome = order_.offer(connection, buffer, start, valid, header.sequence, header.flags,
                               Utilities::Thread::now_ns());
      }
      if (outcome.wake) condition_.notify_one();
      if (outcome.kind == order_type::outcome::kind_type::parked) {
        resume_if_stuck(nullptr, resumed);
        return;  // resumed in its turn
      }
      if (outcome.resumed) resumed.push_back(std::move(*outcome.resumed));
    }
    start += length;
    valid -= length;
  }
  // The packet under way must fit behind `start` whatever its length; otherwise its bytes move
  // to the front of a fresh buffer (from the pool). Parked packets may still point into this one,
  // and whether they do cannot be read from its count without a race, so it is never reused in
  // place.
  if (tcp_receive_buffer_size - start < tcp_max_packet) {
    packet_ref fresh = tcp_details::make_packet();
    std::memcpy(fresh->bytes, buffer->bytes + start, valid);
    buffer = std::move(fresh);
    start = 0;
  }
  uint8_t* const at = buffer->bytes + start + valid;
  connection->socket.async_read_some(
      asio::buffer(at, tcp_receive_buffer_size - start - valid),
      [this, connection, buffer = std::move(buffer), start, valid](const asio::error_code& error, size_t bytes) mutable {
        on_read(error, bytes, connection, std::move(buffer), start, valid);
      });
}

void receive::reassembly_thread() {
  Utilities::Thread::set_thread_name("zav:tcp");
  tcp_details::reassembly reassembler(*destination_, order_.waiting());
  std::vector<tcp_details::ready_entry> work;
  for (;;) {
    std::optional<parked_packet> resumed;
    {
      std::unique_lock lock(mutex_);
      while (!order_.has_ready()) {
        const auto deadline = order_.gap_deadline(gap_timeout_ns_);
        if (!deadline) {
          condition_.wait(lock);
          continue;
        }
        const int64_t now = Utilities::Thread::now_ns();
        if (now >= *deadline) {
          resumed = order_.resynchronise(now);
          continue;  // the resynchronisation mark is ready now
        }
        condition_.wait_for(lock, std::chrono::nanoseconds(*deadline - now));
      }
      order_.take_ready(work);
    }
    if (resumed) {
      asio::post(get_io_context(), [this, entry = std::move(*resumed)]() mutable {
        on_packet(std::move(entry.connection), std::move(entry.buffer), entry.start, entry.valid);
      });
    }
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
