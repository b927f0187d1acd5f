// asio first (see engine_worker.h).
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "transport/quic/engine.h"

#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <cstring>
#include <future>
#include <map>
#include <string_view>
#include <thread>

#include "core/thread_attributes.h"
#include "transport/quic/engine_worker.h"
#include "transport/udp_receive_batch.h"
#include "transport/udp_segment_control.h"

namespace vlm_quic::engine {

namespace {

using udp = asio::ip::udp;
namespace ts = tls_stub;

// random_cid makes ids of this length. server_socket::on_datagram tells ngtcp2 to read
// short-header destination ids as this many bytes, so only ids of this length are found in the
// listener's map.
constexpr size_t cid_length = 18;
// The largest UDP payload written on a non-loopback path. It is also the smallest pacing quantum,
// and pacing() uses it to tell a network path from loopback.
constexpr size_t max_datagram = 1452;
// Loopback carries datagrams of up to 64 KiB: larger packets there cost fewer system calls and
// acknowledgements per byte. Just under the largest UDP payload of IPv6 (65,487 bytes; IPv4's is
// 65,507), and within what every receiver of this engine reads (64 KiB).
constexpr size_t max_loopback_datagram = 65472;
constexpr uint8_t alert_no_application_protocol = 120;
constexpr uint8_t alert_handshake_failure = 40;
// Sent to the peer as max_idle_timeout. When it runs out, ngtcp2_conn_handle_expiry returns
// NGTCP2_ERR_IDLE_CLOSE, which time_out reports as status_timeout.
constexpr uint64_t idle_timeout_ms = 30000;

// Monotonic nanoseconds, the unit of ngtcp2 timestamps, so differences between two readings are
// never negative.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// getrandom may return fewer bytes than were asked for, so it is called again on the rest until
// all n bytes are filled.
void fill_random(uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got <= 0) continue;
    out += got;
    n -= static_cast<size_t>(got);
  }
}

ngtcp2_cid random_cid() {
  uint8_t bytes[cid_length];
  fill_random(bytes, sizeof bytes);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes, sizeof bytes);
  return cid;
}

// The raw id bytes become a std::string key, zero bytes included. The map's transparent comparator
// lets on_datagram look one up through a string_view without copying.
std::string cid_key(const uint8_t* data, size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

address_type to_address(const udp::endpoint& endpoint) {
  address_type a;
  a.assign(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  return a;
}

// The family is picked from the address first, so the endpoint's storage has the right size before
// the raw socket address is copied into it. The port comes with the copy.
udp::endpoint to_endpoint(const address_type& address) {
  udp::endpoint endpoint(address.is_ipv6() ? udp::v6() : udp::v4(), 0);
  std::memcpy(endpoint.data(), address.data(), address.length());
  return endpoint;
}

// The AEAD object of every level: the provider's 8-byte key, 16 bytes of tag.
ngtcp2_crypto_ctx stub_crypto_ctx() {
  // ngtcp2 needs non-null handles. The static placeholders keep their addresses for the process's
  // lifetime. Encryption itself runs in cb_encrypt and cb_decrypt through the per-key aead
  // contexts, which never read these handles. The two UINT64_MAX limits keep ngtcp2 from ever
  // closing on a packet count.
  static int aead_placeholder, md_placeholder, hp_placeholder;
  ngtcp2_crypto_ctx ctx{};
  ctx.aead.native_handle = &aead_placeholder;
  ctx.aead.max_overhead = ts::tag_size;
  ctx.md.native_handle = &md_placeholder;
  ctx.hp.native_handle = &hp_placeholder;
  ctx.max_encryption = UINT64_MAX;
  ctx.max_decryption_failure = UINT64_MAX;
  return ctx;
}

// Header protection needs a non-null context; its mask is always zero.
ngtcp2_crypto_cipher_ctx hp_ctx() {
  static int placeholder;
  return ngtcp2_crypto_cipher_ctx{&placeholder};
}

ngtcp2_crypto_aead_ctx aead_ctx_of(const ts::aead_key& key) {
  // The heap copy becomes owned by the ngtcp2 context. cb_delete_aead_ctx frees it, or the caller
  // deletes it directly when installing the key fails.
  return ngtcp2_crypto_aead_ctx{new ts::aead_key(key)};
}

// Every level's keys are installed with this zero IV of iv_size bytes.
const uint8_t zero_iv[ts::iv_size] = {};

status_t status_of_transport_error(uint64_t code) {
  // A refusal and any TLS alert carried in the crypto error range both read as a refused
  // connection, a protocol violation reads as a protocol error, and every other code reads as an
  // I/O error.
  if (code == NGTCP2_CONNECTION_REFUSED) return status_connection_refused;
  if (code >= NGTCP2_CRYPTO_ERROR && code <= (NGTCP2_CRYPTO_ERROR | 0xff))
    return status_connection_refused;
  if (code == NGTCP2_PROTOCOL_VIOLATION) return status_protocol_error;
  return status_io_error;
}

ngtcp2_cc_algo cc_algo_of(congestion_control algorithm) {
  // bbr, and any value the switch does not list, fall through to BBR.
  switch (algorithm) {
    case congestion_control::reno: return NGTCP2_CC_ALGO_RENO;
    case congestion_control::cubic: return NGTCP2_CC_ALGO_CUBIC;
    case congestion_control::bbr2: return NGTCP2_CC_ALGO_BBR2;
    case congestion_control::bbr: break;
  }
  return NGTCP2_CC_ALGO_BBR;
}

}  // namespace

// Time spent in one blocked state: the spells that ended, and the one running.
struct blocked_clock {
  ngtcp2_tstamp since = 0;  // 0: not blocked now
  uint64_t total_ns = 0;

  // Acts only on a change: a repeated set(true) keeps the first start. Example: set(true, 100),
  // set(true, 150), set(false, 400) adds 300. If a new spell then starts at 450, at(500) gives
  // 350.
  void set(bool blocked, ngtcp2_tstamp now) {
    if (blocked && since == 0) {
      since = now;
    } else if (!blocked && since != 0) {
      total_ns += now - since;
      since = 0;
    }
  }
  uint64_t at(ngtcp2_tstamp now) const { return total_ns + (since != 0 ? now - since : 0); }
};

// ------------------------------------------------------------------------------------------
// UDP socket on the worker: datagrams go to on_datagram.

class udp_binding : public std::enable_shared_from_this<udp_binding> {
 public:
  using receiver = std::function<void(const uint8_t*, size_t, const udp::endpoint&)>;
  explicit udp_binding(asio::io_context& io) : socket(io) {}

  // The socket is IPv6 when either the local address or the peer is IPv6. An unspecified local
  // address binds the wildcard with the local port. A client socket is connected, so the kernel
  // delivers only its peer's datagrams. address_in_use is reported apart from other failures, so a
  // caller can try another port.
  status_t bind(const address_type& local, const address_type* connect_to) {
    asio::error_code ec;
    const bool v6 = local.is_ipv6() || (connect_to && connect_to->is_ipv6());
    socket.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) return status_io_error;
    udp::endpoint at(v6 ? udp::v6() : udp::v4(), local.port());
    if (!local.is_any()) at = to_endpoint(local);
    socket.bind(at, ec);
    if (ec == asio::error::address_in_use) return status_address_in_use;
    if (ec) return status_io_error;
    if (connect_to) {
      socket.connect(to_endpoint(*connect_to), ec);
      if (ec) return status_io_error;
    }
    // Room for a burst of full-size datagrams while the worker is busy elsewhere: the default
    // buffers drop packets at loopback rates, and every drop costs a congestion back-off.
    socket.set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
    socket.set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
    socket.non_blocking(true, ec);
    // Runs of datagrams from one peer may arrive coalesced in one buffer, where the kernel
    // does that; the batch cuts them apart again.
    batch_ = std::make_unique<ZAV_multicast::udp_receive_batch>(socket.native_handle(),
                                                                 largest_datagram);
    // Read back after bind, so a local port of 0 yields the port the kernel chose.
    local_endpoint = socket.local_endpoint(ec);
    return ec ? status_io_error : status_success;
  }

  void start(receiver r) {
    // The receiver is set before the first read is posted, so no datagram arrives without it.
    on_datagram = std::move(r);
    receive();
  }

  // Tries a non-blocking send first. If the buffer is full, it sends once more in blocking mode
  // and then restores non-blocking mode. Any other error loses the datagram, just as the network
  // can.
  void send(const uint8_t* data, size_t length, const udp::endpoint& to) {
    asio::error_code ec;
    socket.send_to(asio::buffer(data, length), to, 0, ec);
    if (ec == asio::error::would_block) {
      // The socket's buffer is full: wait for room once rather than drop the packet.
      socket.non_blocking(false, ec);
      socket.send_to(asio::buffer(data, length), to, 0, ec);
      socket.non_blocking(true, ec);
    }
  }

  // Datagrams of `segment` bytes each (the last may be shorter), back to back in data, to one
  // address: one system call for all of them where the kernel segments them itself (UDP
  // segmentation offload), else one each. The datagrams on the wire are the same either way.
  void send_segments(const uint8_t* data, size_t length, size_t segment, const udp::endpoint& to) {
    // Example: length 3000 with segment 1452 sends 1452, 1452 and 96 bytes. A single datagram
    // never goes through segmentation.
    if (length <= segment || !segmentation) {
      for (size_t at = 0; at < length; at += segment)
        send(data + at, std::min(segment, length - at), to);
      return;
    }
    // The casts are needed only because iovec and msghdr take non-const pointers; sendmsg only
    // reads them.
    iovec vector{const_cast<uint8_t*>(data), length};
    ZAV_multicast::udp_segment_control control;
    msghdr message{};
    message.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    message.msg_namelen = static_cast<socklen_t>(to.size());
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    ZAV_multicast::set_udp_segment(message, control, static_cast<uint16_t>(segment));
    const int fd = socket.native_handle();
    // EINTR repeats the call without using up the single wait. The wait is a poll for room of at
    // most 100 ms.
    for (bool waited = false;;) {
      if (::sendmsg(fd, &message, MSG_DONTWAIT) >= 0) return;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
        // The socket's buffer is full: wait for room once rather than drop the packets.
        waited = true;
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, 100);
        continue;
      }
      if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
        // No segmentation here (an old kernel, or a device or path without it): one call per
        // datagram from now on.
        segmentation = false;
        // The recursive call sees segmentation false and goes through the per-datagram loop, so it
        // recurses only once.
        send_segments(data, length, segment, to);
      }
      // Anything else (a full buffer after the wait, an unreachable peer) loses the burst, as it
      // would lose a single datagram.
      return;
    }
  }

  // Most datagrams one segmented send carries: the kernel's limit, and an IP packet's 64 KiB.
  static constexpr size_t max_segments = 64;
  // write_packets caps a batch at the smaller of this and its tx buffer, so one segmented send
  // stays within one IP packet.
  static constexpr size_t max_segmented_bytes = 65000;

  // The receiver is cleared first, so a completion already queued delivers nothing. Closing the
  // socket aborts the pending read.
  void close() {
    on_datagram = nullptr;
    asio::error_code ec;
    socket.close(ec);
  }

  udp::socket socket;
  udp::endpoint local_endpoint;
  bool segmentation = true;  // until the kernel refuses it

 private:
  // Waits for the next datagram without taking it (a peek at one byte; asio tries it at once, so
  // that nothing queued meanwhile is missed), then drain reads.
  void receive() {
    // message_peek leaves the datagram queued for drain, which reads it through the batch. The
    // handler holds the binding through shared_from_this while a read is pending.
    socket.async_receive_from(asio::buffer(peek_), peek_from_, udp::socket::message_peek,
                              [self = shared_from_this()](asio::error_code ec, size_t) {
                                if (ec == asio::error::operation_aborted || !self->socket.is_open())
                                  return;
                                // A failed read (say, an unreachable peer reported) has been taken
                                // by the peek: what is queued after it is still read.
                                if (self->on_datagram) self->drain();
                                if (self->socket.is_open()) self->receive();
                              });
  }

  // What is queued, up to a bound, before waiting again: one wake-up per burst rather than one
  // per datagram, and several buffers per system call, each of which may hold a coalesced run of
  // datagrams. Each datagram is handed over on its own; empty ones carry nothing, and a cut-off
  // one is not what was sent.
  void drain() {
    // At most 64 datagrams per wake-up, so other connections and timers on the same worker get
    // their turn. A read of 0 or less means nothing is queued, and a batch short of capacity means
    // the queue is empty.
    const int fd = socket.native_handle();
    for (size_t handled = 0; handled < 64 && on_datagram && socket.is_open();) {
      const int n = batch_->receive(fd);
      if (n <= 0) return;
      ZAV_multicast::udp_receive_batch::datagram_view view;
      udp::endpoint from;
      for (; on_datagram && batch_->peek(view); batch_->advance()) {
        // Empty, truncated (oversized) datagrams, and those whose source address does not fit an
        // endpoint, are skipped without being handed over.
        if (view.length == 0 || view.oversized || view.source_length > from.capacity()) continue;
        std::memcpy(from.data(), view.source, view.source_length);
        from.resize(view.source_length);
        on_datagram(view.bytes, view.length, from);
      }
      handled += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < batch_->capacity()) return;  // nothing more queued
    }
  }

  static constexpr size_t largest_datagram = 65535;  // of UDP
  receiver on_datagram;
  std::array<uint8_t, 1> peek_;
  udp::endpoint peek_from_;
  std::unique_ptr<ZAV_multicast::udp_receive_batch> batch_;
};

// ------------------------------------------------------------------------------------------

// A listener's socket, shared with the connections it accepted: it stays open while any of them
// lives, after the listener has stopped or gone. Datagrams go to the connection their destination
// id names, new Initials to the listener while it accepts.
struct server_socket {
  std::shared_ptr<udp_binding> binding;
  // By connection id; looked up without a copy of the id.
  std::map<std::string, std::shared_ptr<connection>, std::less<>> connections;
  // Weak, so the socket never keeps the listener alive. Once the listener is gone, datagrams for
  // unknown ids are dropped.
  std::weak_ptr<listener> owner;

  // Runs when the last holder lets go, whether that is the listener's impl or an accepted
  // connection's served_by.
  ~server_socket() {
    if (binding) binding->close();
  }
  void on_datagram(const uint8_t* data, size_t length, const udp::endpoint& from);
};

struct listener::impl {
  std::shared_ptr<worker> work;
  listener_handler handler;
  std::shared_ptr<server_socket> socket;
  std::vector<uint8_t> alpn_list;
  // Cleared by stop. accept then ignores new Initials, while the connections already accepted keep
  // receiving on the socket.
  bool started = false;

  void accept(listener& self, const uint8_t* data, size_t length, const udp::endpoint& from);
};

struct stream::impl {
  stream* owner = nullptr;
  std::weak_ptr<stream> self;
  std::shared_ptr<connection> conn;  // the stream keeps its connection
  stream_handler handler;
  int64_t id = -1;
  // Only the buffer descriptors are kept. gather hands ngtcp2 pointers into the caller's bytes, so
  // those bytes must stay valid until this request's send_complete.
  struct pending_send {
    std::vector<buffer> buffers;
    void* context = nullptr;
    uint64_t end = 0;  // stream offset just past its last byte
  };
  // Ordered by end. on_acked completes the requests from the front.
  std::deque<pending_send> sends;  // not yet acknowledged
  // written never passes queued; has_pending compares the two.
  uint64_t queued = 0;   // bytes handed to send
  uint64_t written = 0;  // bytes handed to ngtcp2
  bool fin_requested = false;
  bool fin_written = false;
  bool send_shutdown_done = false;
  bool closed = false;
  // Blocked times of the stream itself, and the connection's totals when it started (its figures
  // of the connection count from there).
  blocked_clock flow_blocked, app_blocked;
  uint64_t started_congestion_ns = 0, started_pacing_ns = 0, started_flow_ns = 0;

  // The handler is copied first, so a handler that replaces or clears itself during the call still
  // finishes on a live object.
  status_t deliver(stream_event& event) {
    if (!handler) return status_success;
    auto keep = handler;
    return keep(*owner, event);
  }

  bool has_pending() const {
    // A stream not yet started (id -1) or already closed has nothing to write, whatever is queued.
    return id >= 0 && !closed && (written < queued || (fin_requested && !fin_written));
  }

  // The unwritten bytes, as at most max vectors.
  size_t gather(ngtcp2_vec* vecs, size_t max) const {
    // Each request starts at its end minus its total. Buffers that lie wholly below written are
    // skipped, and the first partly written one is trimmed. Example: written 1000, one request
    // ending at 1400 with buffers of 600 and 800 bytes starting at 0: the first is skipped, and
    // the second yields 400 bytes from its offset 400.
    size_t n = 0;
    for (const auto& send : sends) {
      uint64_t total = 0;
      for (const auto& b : send.buffers) total += b.length;
      uint64_t at = send.end - total;
      for (const auto& b : send.buffers) {
        const uint64_t end = at + b.length;
        if (end > written && b.length > 0) {
          const uint64_t skip = written > at ? written - at : 0;
          vecs[n].base = const_cast<uint8_t*>(b.data) + skip;
          vecs[n].len = static_cast<size_t>(b.length - skip);
          if (++n == max) return n;
        }
        at = end;
      }
    }
    return n;
  }

  // end is the acknowledged offset plus length from ngtcp2. Requests complete in order while their
  // end lies within it. Example: requests ending at 500 and 1200 with an ack up to 800 complete
  // only the first. send_shutdown_complete comes once, after the FIN is written and every queued
  // byte is acknowledged.
  void on_acked(uint64_t end) {
    while (!sends.empty() && sends.front().end <= end) {
      stream_event event;
      event.type = stream_event_type::send_complete;
      event.client_context = sends.front().context;
      sends.pop_front();
      deliver(event);
    }
    if (fin_written && end >= queued && !send_shutdown_done) {
      send_shutdown_done = true;
      stream_event event;
      event.type = stream_event_type::send_shutdown_complete;
      deliver(event);
    }
  }

  // Each request still waiting, acknowledged or not, completes as canceled, in the order it was
  // sent.
  void cancel_pending() {
    while (!sends.empty()) {
      stream_event event;
      event.type = stream_event_type::send_complete;
      event.client_context = sends.front().context;
      event.canceled = true;
      sends.pop_front();
      deliver(event);
    }
  }

  // Queues a send on the worker; a stream that cannot take it completes it as canceled.
  void enqueue(pending_send request);

  // The stream is gone: pending sends complete as canceled, then the shutdown events.
  void end() {
    // closed makes a second call do nothing, so the stream's handler sees shutdown_complete
    // exactly once.
    if (closed) return;
    closed = true;
    cancel_pending();
    stream_event event;
    if (!send_shutdown_done) {
      send_shutdown_done = true;
      event.type = stream_event_type::send_shutdown_complete;
      deliver(event);
    }
    event.type = stream_event_type::shutdown_complete;
    deliver(event);
  }
};

struct connection::impl {
  connection* owner = nullptr;
  std::shared_ptr<worker> work;
  std::weak_ptr<connection> self;
  connection_handler handler;
  std::shared_ptr<configuration> config;
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<ts::context> tls;
  ts::process_state state;
  // Indexed by ngtcp2_crypto_level. on_crypto refuses any level above application, so the index
  // stays below 3.
  std::vector<uint8_t> pending[3];  // CRYPTO bytes per level, awaiting a whole message
  // Set by apply_output once a key has gone to ngtcp2, so that later calls do not install the same
  // key again.
  bool rx_installed[ts::key_type_count] = {};
  bool tx_installed[ts::key_type_count] = {};
  std::shared_ptr<udp_binding> binding;
  std::shared_ptr<server_socket> served_by;  // accepted connections: the listener's socket
  // Accepted connections only. Every id register_id added, so that unregister_ids can take them
  // all out of served_by.
  std::vector<std::string> ids;  // connection ids registered with the listener
  udp::endpoint local_endpoint, remote_endpoint;
  address_type local_address;  // client: the address to bind before start
  std::string server_name;     // client: sent in the first handshake message
  std::unique_ptr<asio::steady_timer> timer;
  ngtcp2_cid source_id{};  // server: the id it answers with
  uint8_t alert = 0;
  int callback_error = 0;
  bool refused = false;
  bool started = false;
  bool connected = false;
  bool complete = false;
  // Holds a whole batch of packets, or one close packet. Its size leaves room for one loopback
  // datagram.
  std::array<uint8_t, 65536> tx{};
  // Ordered by stream id. next_to_write depends on that order for both of its schemes.
  std::map<int64_t, std::shared_ptr<stream>> streams;
  // Set while a flush is queued on the worker, so several sends and datagrams in one burst cause
  // one write_packets.
  bool flush_posted = false;
  // Per-connection settings.
  uint32_t disconnect_timeout_ms = 0;
  bool send_buffering = false;
  uint32_t scheduling = scheduling_fifo;
  int64_t last_scheduled = -1;  // round robin: the stream written last
  // Since when sent stream data has waited for an acknowledgement without progress (0: none
  // waiting).
  ngtcp2_tstamp unacked_since = 0;
  // Figures ngtcp2 does not keep.
  uint32_t max_rtt_us = 0;
  uint32_t congestion_events = 0;
  // UINT64_MAX means no recovery seen yet. sample_statistics counts each change to a new start
  // time.
  ngtcp2_tstamp recovery_start = UINT64_MAX;
  // UINT64_MAX while no timer is set. schedule_timer only ever moves the timer earlier.
  ngtcp2_tstamp armed_expiry = UINT64_MAX;  // when the timer is set to fire
  // first_path sets it to the loopback size or max_datagram, and fill_settings passes it to
  // ngtcp2.
  size_t datagram_size = max_datagram;  // fixed by the first path
  // Non-zero only while ngtcp2_conn_read_pkt runs, so note_ack_progress can use the packet's own
  // arrival time.
  ngtcp2_tstamp reading_at = 0;  // the time of the packet ngtcp2 is reading, if any
  // Since when, and how long in all, data waited for the congestion window, for its paced send
  // time, or for the peer's connection-wide credit.
  blocked_clock congestion_blocked, pacing_blocked, flow_blocked;

  ~impl() {
    // Frees the ngtcp2 connection. It is null when creating it failed.
    if (conn) ngtcp2_conn_del(conn);
  }

  bool server_side() const { return owner->server_; }
  // Pacing spaces packets by ngtcp2's send times, on a network path only (loopback has no queue
  // to overflow), when the configuration asks for it. The library's configurations do not: each
  // paced burst costs a timer wake-up, which doubled the processor time per Gbit on a 1500-byte
  // path and delivered no more frames under loss than BBR unpaced (bench/quic_stream.cpp and the
  // lossy-link measurement in tests/transport/quic).
  bool pacing() const {
    // The loopback datagram size is the only one above max_datagram, so loopback is never paced.
    // With no configuration, or the flag unset, a network path is paced.
    if (datagram_size > max_datagram) return false;
    if (!config || !(config->values().is_set_flags & setting_pacing)) return true;
    return config->values().pacing_enabled;
  }
  // The configuration's algorithm; BBR when it names none: it holds its rate through random loss,
  // where the loss-driven ones (Reno, CUBIC) shrink the window at every lost packet and a stream
  // of live frames falls behind for good (measured: quic_lossy_link_concurrency_test.cpp).
  congestion_control congestion() const {
    // Also used when there is no configuration at all.
    if (!config || !(config->values().is_set_flags & setting_congestion_control))
      return congestion_control::bbr;
    return config->values().congestion;
  }

  status_t deliver(connection_event& event) {
    if (!handler) return status_success;
    auto keep = handler;  // a handler may replace itself
    // Returns the handler's status. With no handler, the event counts as accepted.
    return keep(*owner, event);
  }

  // The path a connection starts on: the server's first Initial came from there, or the client
  // dials it. It fixes the datagram size.
  ngtcp2_path first_path(const udp::endpoint& remote) {
    // Both the client's start and the listener's accept set local_endpoint before calling this, as
    // path_of reads it.
    remote_endpoint = remote;
    datagram_size = remote.address().is_loopback() ? max_loopback_datagram : max_datagram;
    return path_of(remote_endpoint);
  }

  // The path a datagram came by, for ngtcp2; `remote` must outlive the path. Datagrams from
  // another address than the connection's own never reach ngtcp2 (on_datagram).
  ngtcp2_path path_of(udp::endpoint& remote) {
    ngtcp2_path path{};
    path.local.addr = local_endpoint.data();
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_endpoint.size());
    path.remote.addr = remote.data();
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    return path;
  }

  void setup_callbacks(ngtcp2_callbacks& cb);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
  int install_initial(const ngtcp2_cid* dcid);
  int on_crypto(ngtcp2_crypto_level level, const uint8_t* data, size_t length);
  int accept_client_initial(const uint8_t* message, size_t length);
  int apply_output(uint32_t flags);
  status_t create_tls(bool server);

  void on_datagram(const uint8_t* data, size_t length, const udp::endpoint& from);
  void write_packets();
  void post_flush();
  void end_streams();
  void schedule_timer();
  void fail(int liberr);
  void time_out();
  void finish(bool app_close);
  void note_ack_progress();
  void note_blocked(bool paced_out);
  void start_stream_clocks(stream::impl& si);
  void sample_statistics();
  std::shared_ptr<stream> next_to_write(const std::vector<int64_t>& blocked) const;
  void register_id(const uint8_t* data, size_t length);
  void unregister_ids();
};

// ------------------------------------------------------------------------------------------
// ngtcp2 callbacks: user_data is the connection's impl.

namespace {

// Every callback and provider handler is given this impl as user_data, because start and accept
// pass &c to ngtcp2 and create_tls sets the provider's connection to this.
connection::impl& of(void* user_data) { return *static_cast<connection::impl*>(user_data); }

// Client only. ngtcp2 calls this during the first write. The initial keys come from the random
// destination id, and processing with no input makes the provider write the client's first
// handshake message, which apply_output submits at the initial level.
int cb_client_initial(ngtcp2_conn* conn, void* user_data) {
  auto& c = of(user_data);
  if (c.install_initial(ngtcp2_conn_get_dcid(conn)) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  uint32_t consumed = 0;
  c.state.buffer_length = 0;
  const uint32_t flags = c.tls->process_data(ts::crypto_data, nullptr, &consumed, c.state);
  if (flags & ts::result_error) return NGTCP2_ERR_CALLBACK_FAILURE;
  return c.apply_output(flags);
}

// Server only. The keys come from the client's chosen destination id, so both sides derive the
// same initial keys.
int cb_recv_client_initial(ngtcp2_conn*, const ngtcp2_cid* dcid, void* user_data) {
  return of(user_data).install_initial(dcid) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int cb_recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                        size_t length, void* user_data) {
  return of(user_data).on_crypto(level, data, length);
}

// connected is what stream::start requires before it opens any stream.
int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto& c = of(user_data);
  c.connected = true;
  connection_event event;
  event.type = connection_event_type::connected;
  event.session_resumed = c.state.session_resumed;
  c.deliver(event);
  return 0;
}

// Sealed in place: the plaintext is moved to dest, and the tag_size bytes after it receive the
// tag. ngtcp2 leaves that room because max_overhead is tag_size. The nonce and associated data are
// not used.
int cb_encrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
               const uint8_t* plaintext, size_t length, const uint8_t*, size_t, const uint8_t*,
               size_t) {
  if (dest != plaintext) std::memmove(dest, plaintext, length);
  ts::encrypt(*static_cast<const ts::aead_key*>(ctx->native_handle), dest, length + ts::tag_size);
  return 0;
}

// length includes the tag. The tag is checked on the ciphertext in place, and only the plaintext
// is moved.
int cb_decrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
               const uint8_t* ciphertext, size_t length, const uint8_t*, size_t, const uint8_t*,
               size_t) {
  if (ts::decrypt(*static_cast<const ts::aead_key*>(ctx->native_handle), ciphertext, length) != 0)
    return NGTCP2_ERR_DECRYPT;
  if (dest != ciphertext) std::memmove(dest, ciphertext, length - ts::tag_size);
  return 0;
}

int cb_hp_mask(uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx*,
               const uint8_t*) {
  // The sample and cipher arguments are not used: the provider writes the mask into dest on its
  // own.
  ts::hp_compute_mask(1, dest);
  return 0;
}

// A Retry carries a new source id, which becomes the destination id, so the initial keys are
// derived again from it.
int cb_recv_retry(ngtcp2_conn*, const ngtcp2_pkt_hd* hd, void* user_data) {
  return of(user_data).install_initial(&hd->scid) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

void cb_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { fill_random(dest, length); }

// ngtcp2 picks the length. Only accepted connections register the new id, so datagrams sent to it
// reach this connection; for a client, register_id does nothing. The reset token is random.
int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length,
                             void* user_data) {
  uint8_t bytes[NGTCP2_MAX_CIDLEN];
  fill_random(bytes, length);
  ngtcp2_cid_init(cid, bytes, length);
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  of(user_data).register_id(bytes, length);
  return 0;
}

// Both directions move to the next 1-RTT key from their current secret. Any secret length other
// than secret_size is refused.
int cb_update_key(ngtcp2_conn*, uint8_t* rx_secret, uint8_t* tx_secret,
                  ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                  ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                  const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                  size_t secret_length, void*) {
  if (secret_length != ts::secret_size) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto next = [](const uint8_t* current, uint8_t* secret, ngtcp2_crypto_aead_ctx* ctx,
                 uint8_t* iv) {
    ts::packet_key old_key;
    old_key.type = ts::key_1rtt;
    std::memcpy(old_key.secret.data(), current, ts::secret_size);
    std::unique_ptr<ts::packet_key> key;
    if (ts::packet_key_update(&old_key, key) != 0) return false;
    std::memcpy(secret, key->secret.data(), ts::secret_size);
    std::memcpy(iv, key->iv.data(), ts::iv_size);
    *ctx = aead_ctx_of(key->key);
    return true;
  };
  if (!next(current_rx_secret, rx_secret, rx_aead_ctx, rx_iv)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!next(current_tx_secret, tx_secret, tx_aead_ctx, tx_iv)) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// Frees a copy made by aead_ctx_of. The handle is nulled, so a repeated call deletes nothing.
void cb_delete_aead_ctx(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
  delete static_cast<ts::aead_key*>(ctx->native_handle);
  ctx->native_handle = nullptr;
}

// Every cipher context points at hp_ctx's static placeholder, so there is nothing to free.
void cb_delete_cipher_ctx(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx*, void*) {}

int cb_get_path_challenge_data(ngtcp2_conn*, uint8_t* data, void*) {
  fill_random(data, NGTCP2_PATH_CHALLENGE_DATALEN);
  return 0;
}

// Only version 1 is accepted. Its keys come from the client's destination id, as in
// install_initial.
int cb_version_negotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* client_dcid,
                           void*) {
  if (version != NGTCP2_PROTO_VER_V1) return NGTCP2_ERR_CALLBACK_FAILURE;
  const auto secret =
      ts::initial_secret(ts::version1_salt.data(), client_dcid->data, client_dcid->datalen);
  const auto key = ts::packet_key_from_secret(ts::key_initial, secret.data());
  ngtcp2_crypto_aead_ctx rx = aead_ctx_of(key->key), tx = aead_ctx_of(key->key);
  const ngtcp2_crypto_cipher_ctx hp = hp_ctx();
  if (ngtcp2_conn_install_vneg_initial_key(conn, version, &rx, zero_iv, &hp, &tx, zero_iv, &hp,
                                           ts::iv_size) != 0) {
    delete static_cast<ts::aead_key*>(rx.native_handle);
    delete static_cast<ts::aead_key*>(tx.native_handle);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// The id stays in the listener's map until finish calls unregister_ids.
int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid*, void*) { return 0; }

// Returns its own reference, so the stream outlives a handler that erases it from the map during
// delivery.
std::shared_ptr<stream> find_stream(connection::impl& c, int64_t id) {
  const auto found = c.streams.find(id);
  return found == c.streams.end() ? nullptr : found->second;
}

// Progress is noted even when the stream has already gone, because it resets the disconnect clock
// for the whole connection.
int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length,
                                void* user_data, void*) {
  if (auto s = find_stream(of(user_data), id)) s->impl_->on_acked(offset + length);
  of(user_data).note_ack_progress();
  return 0;
}

// The buffer points into the packet being read and is valid only during delivery. Flow control
// credit is returned for every byte straight away, so the handler must take the data in the
// callback; nothing holds the peer back. The FIN is reported after the last data.
int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                        const uint8_t* data, size_t length, void* user_data, void*) {
  auto s = find_stream(of(user_data), id);
  if (s && length > 0) {
    const buffer received{static_cast<uint32_t>(length), data};
    stream_event event;
    event.type = stream_event_type::receive;
    event.buffers = &received;
    event.buffer_count = 1;
    event.total_length = length;
    s->impl_->deliver(event);
  }
  // Everything handed over counts as consumed.
  ngtcp2_conn_extend_max_stream_offset(conn, id, length);
  ngtcp2_conn_extend_max_offset(conn, length);
  if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) {
    stream_event event;
    event.type = stream_event_type::peer_send_shutdown;
    s->impl_->deliver(event);
  }
  return 0;
}

// Only bidirectional streams are taken. The stream enters the map before the event, so the handler
// can use it. A handler that fails, or sets no stream handler during the event, gets the stream
// refused: it is marked closed, dropped and reset with NGTCP2_CONNECTION_REFUSED.
int cb_stream_open(ngtcp2_conn* conn, int64_t id, void* user_data) {
  auto& c = of(user_data);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto made = std::shared_ptr<stream>(new stream);
  made->impl_ = std::make_unique<stream::impl>();
  made->impl_->owner = made.get();
  made->impl_->self = made;
  made->impl_->conn = c.self.lock();
  made->impl_->id = id;
  c.start_stream_clocks(*made->impl_);
  c.streams[id] = made;
  connection_event event;
  event.type = connection_event_type::peer_stream_started;
  event.peer_stream = made;
  const status_t status = c.deliver(event);
  if (failed(status) || !made->impl_->handler) {
    made->impl_->closed = true;
    c.streams.erase(id);
    ngtcp2_conn_shutdown_stream(conn, id, NGTCP2_CONNECTION_REFUSED);
  }
  return 0;
}

// The stream is taken out of the map before end, so the events that end delivers do not find it
// there.
int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user_data, void*) {
  auto& c = of(user_data);
  auto s = find_stream(c, id);
  if (!s) return 0;
  c.streams.erase(id);
  s->impl_->end();
  return 0;
}

// Provider handlers: the connection argument is the connection's impl.
bool on_transport_parameters(void* connection, uint32_t length, const uint8_t* bytes) {
  // The provider only sees a bool, so ngtcp2's error code is saved, and on_crypto returns it in
  // place of a crypto error.
  auto& c = of(connection);
  const int rv = ngtcp2_conn_decode_remote_transport_params(c.conn, bytes, length);
  if (rv != 0) c.callback_error = rv;
  return rv == 0;
}

// Every ticket is refused.
bool on_ticket(void*, uint32_t, const uint8_t*) { return false; }

bool on_certificate(void* connection) {
  // Accepted only when the handler returns exactly status_success, or when there is no handler.
  connection_event event;
  event.type = connection_event_type::peer_certificate_received;
  return of(connection).deliver(event) == status_success;
}

}  // namespace

void connection::impl::setup_callbacks(ngtcp2_callbacks& cb) {
  // The callbacks are zeroed first, so every callback not named here stays null.
  cb = ngtcp2_callbacks{};
  cb.client_initial = cb_client_initial;
  cb.recv_client_initial = cb_recv_client_initial;
  cb.recv_crypto_data = cb_recv_crypto_data;
  cb.handshake_completed = cb_handshake_completed;
  cb.encrypt = cb_encrypt;
  cb.decrypt = cb_decrypt;
  cb.hp_mask = cb_hp_mask;
  cb.recv_retry = cb_recv_retry;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.update_key = cb_update_key;
  cb.delete_crypto_aead_ctx = cb_delete_aead_ctx;
  cb.delete_crypto_cipher_ctx = cb_delete_cipher_ctx;
  cb.get_path_challenge_data = cb_get_path_challenge_data;
  cb.version_negotiation = cb_version_negotiation;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
}

void connection::impl::fill_settings(ngtcp2_settings& values,
                                     ngtcp2_transport_params& params) const {
  // Example: the connection opens with 64 MiB of connection credit and 16 MiB per stream. The peer
  // may open no streams of either kind, unless the configuration sets peer_bidi_stream_count.
  ngtcp2_settings_default(&values);
  values.initial_ts = now_ts();
  values.max_tx_udp_payload_size = datagram_size;
  // Above max_datagram (loopback only), ngtcp2 writes full-size datagrams without shaping their
  // size.
  values.no_tx_udp_payload_size_shaping = datagram_size > max_datagram;
  values.handshake_timeout = 10 * NGTCP2_SECONDS;
  values.cc_algo = cc_algo_of(congestion());
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = 64ull << 20;
  params.initial_max_stream_data_bidi_local = 16ull << 20;
  params.initial_max_stream_data_bidi_remote = 16ull << 20;
  params.initial_max_stream_data_uni = 16ull << 20;
  params.initial_max_streams_uni = 0;
  params.initial_max_streams_bidi = 0;
  params.max_idle_timeout = idle_timeout_ms * NGTCP2_MILLISECONDS;
  if (config) {
    const engine::settings& configured = config->values();
    if (configured.is_set_flags & setting_peer_bidi_stream_count)
      params.initial_max_streams_bidi = configured.peer_bidi_stream_count;
  }
}

// The key is derived three times: one copy for ngtcp2's contexts and one each for the provider's
// read and write state. If the install fails, both heap copies are freed here, as ngtcp2 does not
// own them.
int connection::impl::install_initial(const ngtcp2_cid* dcid) {
  const auto secret = ts::initial_secret(ts::version1_salt.data(), dcid->data, dcid->datalen);
  const auto key = ts::packet_key_from_secret(ts::key_initial, secret.data());
  if (!key) return -1;
  state.read_keys[ts::key_initial] = ts::packet_key_from_secret(ts::key_initial, secret.data());
  state.write_keys[ts::key_initial] = ts::packet_key_from_secret(ts::key_initial, secret.data());
  ngtcp2_crypto_aead_ctx rx = aead_ctx_of(key->key), tx = aead_ctx_of(key->key);
  const ngtcp2_crypto_cipher_ctx hp = hp_ctx();
  if (ngtcp2_conn_install_initial_key(conn, &rx, zero_iv, &hp, &tx, zero_iv, &hp, ts::iv_size) !=
      0) {
    delete static_cast<ts::aead_key*>(rx.native_handle);
    delete static_cast<ts::aead_key*>(tx.native_handle);
    return -1;
  }
  return 0;
}

// The local transport parameters are encoded from the ngtcp2 connection, so it must exist first. A
// negative result refuses creation. state.buffer receives the provider's output, 4096 bytes at a
// time.
status_t connection::impl::create_tls(bool server) {
  ts::tls_config tls_config;
  tls_config.is_server = server;
  tls_config.sec_config = config ? config->security() : nullptr;
  tls_config.connection = this;
  tls_config.alpn_list = config->alpn_list();
  if (!server) tls_config.server_name = server_name;
  uint8_t tp[512];
  const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, tp, sizeof tp);
  if (n < 0) return status_invalid_state;
  tls_config.local_transport_parameters.assign(tp, tp + n);
  state.buffer.assign(4096, 0);
  return ts::context::create(std::move(tls_config), tls);
}

// The server's first handshake message. The hello is parsed, an ALPN is picked from the listener's
// list, and the listener handler is asked; during that call it can set this connection's
// configuration. refused keeps fail and finish from reporting to a handler the application never
// took. complete is checked because the handler may already have ended the connection.
int connection::impl::accept_client_initial(const uint8_t* message, size_t length) {
  const auto hello = ts::read_client_initial(std::span<const uint8_t>(message, length),
                                             ts::extension_transport_parameters);
  if (!hello) {
    alert = alert_handshake_failure;
    return NGTCP2_ERR_CRYPTO;
  }
  auto server = served_by ? served_by->owner.lock() : nullptr;
  const uint8_t* chosen =
      server ? ts::select_alpn(server->impl_->alpn_list, hello->alpn_list) : nullptr;
  if (!chosen) {
    alert = alert_no_application_protocol;
    return NGTCP2_ERR_CRYPTO;
  }
  new_connection_info info;
  info.local_address = to_address(local_endpoint);
  info.remote_address = to_address(remote_endpoint);
  info.server_name.assign(hello->server_name.begin(), hello->server_name.end());
  // Each list entry has one length byte before its name, so chosen[0] is the length and the name
  // follows it.
  info.negotiated_alpn.assign(reinterpret_cast<const char*>(chosen + 1), chosen[0]);
  listener_event event;
  event.type = listener_event_type::new_connection;
  event.info = &info;
  event.new_connection = self.lock();
  const status_t status =
      server->impl_->handler ? server->impl_->handler(*server, event) : status_connection_refused;
  if (failed(status) || !config || !config->security() || complete) {
    refused = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The configuration decides the protocol: the first of its entries that the client offers.
  const uint8_t* negotiated = ts::select_alpn(config->alpn_list(), hello->alpn_list);
  if (!negotiated) {
    alert = alert_no_application_protocol;
    return NGTCP2_ERR_CRYPTO;
  }
  // fill_settings is run again only for the stream count of the configuration that was just set;
  // the settings are discarded. initial_scid has to match the id the server answers with.
  ngtcp2_settings unused;
  ngtcp2_transport_params params = *ngtcp2_conn_get_local_transport_params(conn);
  ngtcp2_transport_params defaults;
  fill_settings(unused, defaults);
  params.initial_max_streams_bidi = defaults.initial_max_streams_bidi;
  params.initial_scid = source_id;
  if (ngtcp2_conn_set_local_transport_params(conn, &params) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (create_tls(true) != status_success) return NGTCP2_ERR_CALLBACK_FAILURE;
  state.negotiated_alpn = negotiated;
  const int rv = ngtcp2_conn_decode_remote_transport_params(
      conn, hello->transport_parameters.data(), hello->transport_parameters.size());
  if (rv != 0) return rv;
  if (config->values().is_set_flags & setting_keep_alive_interval)
    ngtcp2_conn_set_keep_alive_timeout(
        conn, config->values().keep_alive_interval_ms * NGTCP2_MILLISECONDS);
  return 0;
}

// Handshake messages have one type byte and a three-byte length. Each whole message is processed
// in turn. Example: a header of type, 0x00, 0x01, 0x00 gives a whole of 4 + 256 = 260 bytes. A
// partial message stays in pending until the rest arrives.
int connection::impl::on_crypto(ngtcp2_crypto_level level, const uint8_t* data, size_t length) {
  if (level > NGTCP2_CRYPTO_LEVEL_APPLICATION) return NGTCP2_ERR_PROTO;
  auto& pending_bytes = pending[level];
  pending_bytes.insert(pending_bytes.end(), data, data + length);
  while (pending_bytes.size() >= 4) {
    const size_t whole = 4 + (size_t{pending_bytes[1]} << 16 | size_t{pending_bytes[2]} << 8 |
                              pending_bytes[3]);
    // No handshake message is near 64 KiB: refuse a larger one before buffering it.
    if (whole > 0xFFFF) {
      alert = alert_handshake_failure;
      return NGTCP2_ERR_CRYPTO;
    }
    if (pending_bytes.size() < whole) break;
    // On a server, the first message must be the client's initial. Accepting it creates the
    // provider context.
    if (server_side() && !tls) {
      if (pending_bytes[0] != ts::client_initial) {
        alert = alert_handshake_failure;
        return NGTCP2_ERR_CRYPTO;
      }
      const int rv = accept_client_initial(pending_bytes.data(), whole);
      if (rv != 0) return rv;
    }
    if (!tls) return NGTCP2_ERR_CRYPTO;
    // consumed is in and out: the provider reports how much it took. 0 ends the loop, so bytes
    // that the provider cannot use yet are kept rather than spun on.
    uint32_t consumed = static_cast<uint32_t>(whole);
    state.buffer_length = 0;
    const uint32_t flags = tls->process_data(ts::crypto_data, pending_bytes.data(), &consumed,
                                             state);
    if (callback_error != 0) return callback_error;
    if (flags & ts::result_error) {
      // The provider's own alert wins. Without one, a failure after an ALPN was negotiated reads
      // as a handshake failure, and before that as no application protocol.
      alert = state.alert ? static_cast<uint8_t>(state.alert)
              : state.negotiated_alpn ? alert_handshake_failure
                                      : alert_no_application_protocol;
      return NGTCP2_ERR_CRYPTO;
    }
    const int rv = apply_output(flags);
    if (rv != 0) return rv;
    if (consumed == 0) break;
    pending_bytes.erase(pending_bytes.begin(), pending_bytes.begin() + consumed);
  }
  return 0;
}

// Keys are installed from 0-RTT upward, each direction once. The installed flags carry over
// between calls, as the provider's state keeps every key.
int connection::impl::apply_output(uint32_t flags) {
  // Keys first, lowest level first, so that the output below can be sent at its level.
  const ngtcp2_crypto_cipher_ctx hp = hp_ctx();
  auto install = [&](const ts::packet_key& key, bool rx) {
    ngtcp2_crypto_aead_ctx ctx = aead_ctx_of(key.key);
    int rv = 0;
    if (key.type == ts::key_handshake)
      rv = rx ? ngtcp2_conn_install_rx_handshake_key(conn, &ctx, key.iv.data(), ts::iv_size, &hp)
              : ngtcp2_conn_install_tx_handshake_key(conn, &ctx, key.iv.data(), ts::iv_size, &hp);
    else if (key.type == ts::key_1rtt)
      rv = (rx ? ngtcp2_conn_install_rx_key : ngtcp2_conn_install_tx_key)(
          conn, key.secret.data(), ts::secret_size, &ctx, key.iv.data(), ts::iv_size, &hp);
    else
      rv = ngtcp2_conn_install_early_key(conn, &ctx, key.iv.data(), ts::iv_size, &hp);
    if (rv != 0) delete static_cast<ts::aead_key*>(ctx.native_handle);
    return rv;
  };
  for (int type = ts::key_0rtt; type < ts::key_type_count; ++type) {
    for (const bool rx : {true, false}) {
      const auto& key = rx ? state.read_keys[type] : state.write_keys[type];
      bool& installed = rx ? rx_installed[type] : tx_installed[type];
      if (!key || installed) continue;
      if (const int rv = install(*key, rx); rv != 0) return rv;
      installed = true;
    }
  }
  // Offsets are positions in the provider's whole output, and the bytes of this call are the last
  // buffer_length before the total. Example: total 1000, length 600, handshake at 500, 1-RTT at
  // 900: 400–500 goes out as initial, 500–900 as handshake and 900–1000 as application.
  if (flags & ts::result_data) {
    const uint32_t end = state.buffer_total_length;
    const uint32_t begin = end - state.buffer_length;
    for (uint32_t at = begin; at < end;) {
      ngtcp2_crypto_level level = NGTCP2_CRYPTO_LEVEL_INITIAL;
      uint32_t stop = end;
      if (state.buffer_offset_1rtt && at >= state.buffer_offset_1rtt) {
        level = NGTCP2_CRYPTO_LEVEL_APPLICATION;
      } else if (state.buffer_offset_handshake && at >= state.buffer_offset_handshake) {
        level = NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
        if (state.buffer_offset_1rtt) stop = std::min(stop, state.buffer_offset_1rtt);
      } else if (state.buffer_offset_handshake) {
        stop = std::min(stop, state.buffer_offset_handshake);
      }
      const int rv = ngtcp2_conn_submit_crypto_data(conn, level, state.buffer.data() + (at - begin),
                                                    stop - at);
      if (rv != 0) return rv;
      at = stop;
    }
    state.buffer_length = 0;
  }
  // Reported after the data is submitted, so that ngtcp2 holds the final messages before it moves
  // on.
  if (flags & ts::result_handshake_complete) ngtcp2_conn_handshake_completed(conn);
  return 0;
}

// ------------------------------------------------------------------------------------------

void connection::impl::on_datagram(const uint8_t* data, size_t length, const udp::endpoint& from) {
  // The caller holds the connection while this runs.
  if (complete || !conn) return;
  // A connection stays on the path it started on: nothing in this library moves to another
  // address. A datagram from anywhere else (a stray, or a copy of a real packet, whose connection
  // id travels in clear) must neither start a path validation nor redirect what this side sends,
  // during the handshake or after it, so ngtcp2 never sees it.
  if (from != remote_endpoint) return;
  // path_of needs a non-const endpoint, so the source is copied.
  udp::endpoint source = from;
  const ngtcp2_path path = path_of(source);
  // Lets note_ack_progress use this packet's arrival time for every acknowledgement in it.
  reading_at = now_ts();
  const int rv = ngtcp2_conn_read_pkt(conn, &path, nullptr, data, length, reading_at);
  reading_at = 0;
  // A handler called during the read may have ended the connection. After finish, nothing else may
  // touch it.
  if (complete) return;
  sample_statistics();
  // The peer closed the connection. An application close, or one with no error, reads as the
  // peer's shutdown; anything else reads as the transport's, with a mapped status. No close packet
  // is sent in reply.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn, &error);
    connection_event event;
    if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ||
        error.error_code == NGTCP2_NO_ERROR) {
      event.type = connection_event_type::shutdown_initiated_by_peer;
    } else {
      event.type = connection_event_type::shutdown_initiated_by_transport;
      event.status = status_of_transport_error(error.error_code);
    }
    event.error_code = error.error_code;
    deliver(event);
    finish(false);
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  // Answered once per burst of datagrams (the flush runs after the burst has been read).
  post_flush();
}

// Each pass writes one packet. WRITE_MORE keeps filling the same packet. A stream that is blocked
// or shut is left out for the rest of the round. 0 means nothing more can be sent, and an error
// fails the connection.
void connection::impl::write_packets() {
  if (complete || !conn) return;
  std::vector<int64_t> blocked;  // streams that can take no more in this round
  // Packets are written back to back into tx and go out together as datagrams of one size (the
  // first one's; the last may be shorter) to one address, where the socket segments them.
  size_t batched = 0;   // bytes waiting in tx
  size_t segment = 0;   // the batch's datagram size
  size_t segments = 0;  // datagrams waiting
  udp::endpoint batch_to;
  // Without segmentation the limit is 0, so every packet is flushed as soon as it is written.
  const size_t batch_limit = binding->segmentation
                                 ? std::min(udp_binding::max_segmented_bytes, tx.size())
                                 : 0;
  // Paced: at most ngtcp2's send quantum now; the timer brings the next paced send time.
  const bool paced = pacing();
  // Never below one datagram, so a paced round sends at least one packet.
  const size_t quantum =
      paced ? std::max(ngtcp2_conn_get_send_quantum(conn), datagram_size) : SIZE_MAX;
  size_t sent_now = 0;
  bool paced_out = false;
  auto flush = [&] {
    if (batched > 0) binding->send_segments(tx.data(), batched, segment, batch_to);
    batched = 0;
    segments = 0;
  };
  for (;;) {
    std::shared_ptr<stream> next = next_to_write(blocked);
    ngtcp2_vec vecs[16];
    size_t count = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    int64_t id = -1;
    bool with_fin = false;
    if (next) {
      auto& si = *next->impl_;
      id = si.id;
      count = si.gather(vecs, 16);
      uint64_t total = 0;
      for (size_t i = 0; i < count; ++i) total += vecs[i].len;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // gather may stop at 16 vectors, so the FIN goes along only when these vectors reach the
      // last queued byte.
      if (si.fin_requested && si.written + total == si.queued) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        with_fin = true;
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    ngtcp2_ssize taken = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, tx.data() + batched, datagram_size, &taken,
                                  flags, id, vecs, count, now_ts());
    // The write may call handlers that end the connection.
    if (complete) return;
    // taken counts the stream bytes ngtcp2 accepted, even when the packet is not finished yet
    // (WRITE_MORE).
    if (next && taken >= 0) {
      auto& si = *next->impl_;
      last_scheduled = si.id;
      si.written += static_cast<uint64_t>(taken);
      if (with_fin && si.written == si.queued) si.fin_written = true;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      blocked.push_back(id);
      continue;
    }
    if (n < 0) {
      flush();
      fail(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    // Always the connection's own path: ngtcp2 is never shown another one.
    const udp::endpoint& to = remote_endpoint;
    const auto size = static_cast<size_t>(n);
    // Every datagram of a batch but the last must have the batch's size and destination. This
    // packet was written at tx + batched, so after the batch goes out it is moved to the front.
    // Example: after two 1200-byte packets, a 1452-byte one sends the 2400 bytes and starts a new
    // batch.
    if (batched > 0 && (to != batch_to || size > segment)) {
      // It cannot join the batch: the batch goes first, and the packet starts the next one.
      binding->send_segments(tx.data(), batched, segment, batch_to);
      std::memmove(tx.data(), tx.data() + batched, size);
      batched = 0;
      segments = 0;
    }
    if (segments == 0) {
      segment = size;
      batch_to = to;
    }
    batched += size;
    ++segments;
    // A shorter packet closes the batch as its last datagram. So does the 64-datagram limit, or
    // the point where a further full datagram would pass the byte limit.
    if (size < segment || segments == udp_binding::max_segments ||
        batched + datagram_size > batch_limit)
      flush();
    sent_now += size;
    // Paced: the rest waits for the timer, which schedule_timer sets from ngtcp2's next send time.
    if (sent_now >= quantum) {
      paced_out = true;
      break;
    }
  }
  flush();
  // Tells ngtcp2 when this burst left, so it can space the next one.
  if (paced) ngtcp2_conn_update_pkt_tx_time(conn, now_ts());
  note_blocked(paced_out);
  schedule_timer();
}

void connection::impl::start_stream_clocks(stream::impl& si) {
  // The stream's connection-wide figures count from these readings. A new stream counts as waiting
  // on the application until it has data.
  const ngtcp2_tstamp now = now_ts();
  si.started_congestion_ns = congestion_blocked.at(now);
  si.started_pacing_ns = pacing_blocked.at(now);
  si.started_flow_ns = flow_blocked.at(now);
  si.app_blocked.set(true, now);
}

// After a round of writing: what kept each stream with data from sending it.
void connection::impl::note_blocked(bool paced_out) {
  // The connection's clocks count only while some stream has data. Flow control counts when no
  // connection credit is left. Pacing counts when the round ended on the quantum. Congestion
  // counts when the window has room for less than one datagram.
  const ngtcp2_tstamp now = now_ts();
  bool waiting = false;
  for (const auto& [id, s] : streams) {
    auto& si = *s->impl_;
    const bool pending = si.has_pending();
    waiting = waiting || pending;
    si.flow_blocked.set(pending && ngtcp2_conn_get_max_stream_data_left(conn, id) == 0, now);
    si.app_blocked.set(!si.closed && !pending && !si.fin_requested, now);
  }
  flow_blocked.set(waiting && ngtcp2_conn_get_max_data_left(conn) == 0, now);
  pacing_blocked.set(waiting && paced_out, now);
  congestion_blocked.set(
      waiting && !paced_out && ngtcp2_conn_get_cwnd_left(conn) < datagram_size, now);
}

void connection::impl::post_flush() {
  // The flag is cleared before the write runs, so a send during the write queues a new flush. The
  // weak reference lets a queued flush do nothing once the connection is gone.
  if (flush_posted) return;
  flush_posted = true;
  asio::post(work->context(), [weak = self] {
    if (auto strong = weak.lock()) {
      strong->impl_->flush_posted = false;
      strong->impl_->write_packets();
    }
  });
}

void connection::impl::end_streams() {
  // The map is moved out first, so that end's events see an empty map if they look streams up or
  // erase them.
  auto taken = std::move(streams);
  streams.clear();
  for (auto& [id, s] : taken) s->impl_->end();
}

std::shared_ptr<stream> connection::impl::next_to_write(const std::vector<int64_t>& blocked) const {
  // Example of round robin: streams 0, 4 and 8 with 4 written last: 8 is tried first, then 0, then
  // 4. With last_scheduled at -1, upper_bound starts from the first stream.
  auto writable = [&](const std::pair<const int64_t, std::shared_ptr<stream>>& entry) {
    return entry.second->impl_->has_pending() &&
           std::find(blocked.begin(), blocked.end(), entry.first) == blocked.end();
  };
  // First in, first out: the oldest stream with something to write. Round robin: the next one
  // after the stream written last, wrapping around.
  auto from = scheduling == scheduling_round_robin ? streams.upper_bound(last_scheduled)
                                                   : streams.begin();
  for (auto it = from; it != streams.end(); ++it)
    if (writable(*it)) return it->second;
  for (auto it = streams.begin(); it != from; ++it)
    if (writable(*it)) return it->second;
  return nullptr;
}

void connection::impl::note_ack_progress() {
  // While any request waits for its acknowledgement, each acknowledgement restarts the disconnect
  // clock. Once none waits, the clock stops.
  bool waiting = false;
  for (const auto& [id, s] : streams)
    if (!s->impl_->sends.empty()) {
      waiting = true;
      break;
    }
  // An acknowledgement is noted while its packet is read: that packet's time serves every stream
  // frame it acknowledges.
  unacked_since = waiting ? (reading_at != 0 ? reading_at : now_ts()) : 0;
}

void connection::impl::sample_statistics() {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  // Microseconds, capped at UINT32_MAX. The maximum counts only after the first RTT sample.
  // Example: the recovery start goes from UINT64_MAX to t1, adding one event; it stays at t1,
  // adding nothing; it moves to t2, adding one more.
  const auto latest = static_cast<uint32_t>(
      std::min<uint64_t>(stat.latest_rtt / NGTCP2_MICROSECONDS, UINT32_MAX));
  if (stat.first_rtt_sample_ts != UINT64_MAX) max_rtt_us = std::max(max_rtt_us, latest);
  if (stat.congestion_recovery_start_ts != recovery_start) {
    if (stat.congestion_recovery_start_ts != UINT64_MAX) ++congestion_events;
    recovery_start = stat.congestion_recovery_start_ts;
  }
}

void connection::impl::time_out() {
  // Reported as the transport's shutdown with status_timeout. No close packet is sent.
  connection_event event;
  event.type = connection_event_type::shutdown_initiated_by_transport;
  event.status = status_timeout;
  deliver(event);
  finish(false);
}

void connection::impl::schedule_timer() {
  // The earlier of ngtcp2's expiry and the disconnect deadline. Example: with a timer armed for 50
  // ms, a new expiry of 80 ms leaves it alone. When it fires at 50 ms, armed_expiry is reset, and
  // the write_packets after handle_expiry arms it again for 80 ms.
  if (complete || !conn) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (disconnect_timeout_ms != 0 && unacked_since != 0)
    expiry = std::min(expiry, unacked_since + disconnect_timeout_ms * NGTCP2_MILLISECONDS);
  // A timer that fires earlier than needed only re-arms itself; moving it later on every packet
  // would cost a system call each time.
  if (expiry == UINT64_MAX || expiry >= armed_expiry) return;
  armed_expiry = expiry;
  const ngtcp2_tstamp now = now_ts();
  const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer->expires_after(wait);
  // A cancel from finish, or a new expires_after, aborts this wait with an error. The wait set
  // after it stays in effect.
  timer->async_wait([weak = self](asio::error_code ec) {
    if (ec) return;
    auto strong = weak.lock();
    if (!strong) return;
    auto& c = *strong->impl_;
    c.armed_expiry = UINT64_MAX;
    if (c.complete) return;
    const ngtcp2_tstamp now = now_ts();
    // Sent data that nobody acknowledged for the disconnect time-out: the peer is gone.
    if (c.disconnect_timeout_ms != 0 && c.unacked_since != 0 &&
        now >= c.unacked_since + c.disconnect_timeout_ms * NGTCP2_MILLISECONDS) {
      c.time_out();
      return;
    }
    const int rv = ngtcp2_conn_handle_expiry(c.conn, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      c.time_out();
      return;
    }
    if (rv != 0) {
      c.fail(rv);
      return;
    }
    c.write_packets();
  });
}

void connection::impl::fail(int liberr) {
  // Unless ngtcp2 asked to drop the connection silently, one close packet is sent. A refusal is
  // sent as CONNECTION_REFUSED, a crypto failure as the saved TLS alert, and anything else as
  // ngtcp2's error. A refused connection reports nothing to its handler.
  if (complete) return;
  connection_event event;
  event.type = connection_event_type::shutdown_initiated_by_transport;
  if (liberr != NGTCP2_ERR_DROP_CONN && conn) {
    ngtcp2_connection_close_error error;
    if (refused)
      ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_CONNECTION_REFUSED,
                                                        nullptr, 0);
    else if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn, &ps.path, &pi, tx.data(), datagram_size, &error, now_ts());
    if (n > 0) binding->send(tx.data(), static_cast<size_t>(n), remote_endpoint);
    event.error_code = error.error_code;
    event.status = status_of_transport_error(error.error_code);
  } else {
    event.status = status_aborted;
  }
  if (!refused) deliver(event);
  finish(false);
}

void connection::impl::finish(bool app_close) {
  // Ids are taken off the listener first, so no further datagram reaches this connection. A client
  // closes its own socket, while an accepted one leaves the shared socket to the listener. Every
  // stream ends before shutdown_complete.
  if (complete) return;
  complete = true;
  unregister_ids();
  if (timer) timer->cancel();
  if (binding && !server_side()) binding->close();
  end_streams();
  connection_event event;
  event.type = connection_event_type::shutdown_complete;
  event.handshake_completed = connected;
  event.app_close_in_progress = app_close;
  if (!refused) deliver(event);
}

void connection::impl::register_id(const uint8_t* data, size_t length) {
  // Accepted connections only, and never once finished. The map entry holds a strong reference, so
  // the listener's socket keeps the connection alive until unregister_ids.
  auto strong = self.lock();
  if (!served_by || !strong || complete) return;
  ids.push_back(cid_key(data, length));
  served_by->connections[ids.back()] = strong;
}

void connection::impl::unregister_ids() {
  if (served_by)
    for (const auto& id : ids) served_by->connections.erase(id);
  ids.clear();
}

// ------------------------------------------------------------------------------------------
// Public calls.

status_t registration::open(const std::string& app_name, int,
                            std::unique_ptr<registration>& out) {
  // Two workers: one for listeners and their accepted connections (get_worker), and one for client
  // connections (get_outgoing_worker).
  auto made = std::unique_ptr<registration>(new registration);
  made->app_name_ = app_name;
  try {
    made->worker_ = std::make_shared<worker>();
    made->outgoing_worker_ = std::make_shared<worker>();
  } catch (const std::exception&) {
    return status_out_of_memory;
  }
  out = std::move(made);
  return status_success;
}

registration::~registration() {
  if (outgoing_worker_) outgoing_worker_->stop();
  if (worker_) worker_->stop();
}

std::vector<uint8_t> alpn_wire_list(const buffer* alpn, uint32_t count) {
  // Example: the names "ab" and "c" become 2, 'a', 'b', 1, 'c'.
  std::vector<uint8_t> list;
  for (uint32_t i = 0; i < count; ++i) {
    list.push_back(static_cast<uint8_t>(alpn[i].length));
    list.insert(list.end(), alpn[i].data, alpn[i].data + alpn[i].length);
  }
  return list;
}

status_t configuration::open(registration&, const buffer* alpn, uint32_t alpn_count,
                             const settings* values, std::shared_ptr<configuration>& out) {
  // Each name must be 1 to 255 bytes, as it must fit its one length byte.
  if (!alpn || alpn_count == 0) return status_invalid_parameter;
  for (uint32_t i = 0; i < alpn_count; ++i)
    if (alpn[i].length == 0 || alpn[i].length > 255 || !alpn[i].data)
      return status_invalid_parameter;
  auto made = std::make_shared<configuration>();
  made->alpn_list_ = alpn_wire_list(alpn, alpn_count);
  if (values) made->settings_ = *values;
  out = std::move(made);
  return status_success;
}

status_t configuration::load_credential(const tls_stub::credential_config* credentials) {
  // The provider calls on_transport_parameters, on_ticket and on_certificate with the connection
  // impl. Only the credentials pointer is kept.
  if (!credentials) return status_invalid_parameter;
  tls_stub::engine_callbacks callbacks;
  callbacks.transport_parameters_received = on_transport_parameters;
  callbacks.ticket_received = on_ticket;
  callbacks.certificate_received = on_certificate;
  std::unique_ptr<tls_stub::security_config> made;
  const status_t status = tls_stub::sec_config_create(*credentials, 0, callbacks, made);
  if (failed(status)) return status;
  security_ = std::move(made);
  credentials_ = credentials;
  return status_success;
}

status_t connection::open(registration& owner, connection_handler handler,
                          std::shared_ptr<connection>& out) {
  // A client connection on the outgoing worker. Nothing is bound or sent until start.
  auto made = std::shared_ptr<connection>(new connection);
  made->impl_ = std::make_unique<impl>();
  made->impl_->owner = made.get();
  made->impl_->work = owner.get_outgoing_worker();
  made->impl_->self = made;
  made->impl_->handler = std::move(handler);
  made->impl_->timer = std::make_unique<asio::steady_timer>(made->impl_->work->context());
  out = std::move(made);
  return status_success;
}

connection::~connection() {
  // The teardown runs on the worker. When run reports that the worker did not take it, it runs
  // here instead. The handler is cleared first, so the ngtcp2 connection is freed with its impl
  // without calling anyone.
  if (!impl_) return;
  auto work = impl_->work;
  auto teardown = [this] {
    impl_->handler = nullptr;
    impl_->complete = true;
    impl_->unregister_ids();
    if (impl_->binding && !server_) impl_->binding->close();
    impl_->binding.reset();
    impl_->timer.reset();
    impl_.reset();
  };
  if (!work->run(teardown)) teardown();
}

void connection::set_callback_handler(connection_handler handler) {
  impl_->work->run([&] { impl_->handler = std::move(handler); });
}

status_t connection::set_configuration(const std::shared_ptr<configuration>& config) {
  // Only for accepted connections, and only until the provider context exists. That is during the
  // listener's new_connection event, before accept_client_initial goes on.
  if (!config || !server_) return status_invalid_parameter;
  status_t status = status_invalid_state;
  impl_->work->run([&] {
    if (impl_->tls) return;
    impl_->config = config;
    status = status_success;
  });
  return status;
}

status_t connection::set_local_address(const address_type& address) {
  status_t status = status_invalid_state;
  impl_->work->run([&] {
    // Client only, before start. start binds the socket to it.
    if (impl_->started || server_) return;
    impl_->local_address = address;
    status = status_success;
  });
  return status;
}

status_t connection::set_settings(const settings& values) {
  impl_->work->run([&] {
    if (values.is_set_flags & setting_disconnect_timeout)
      impl_->disconnect_timeout_ms = values.disconnect_timeout_ms;
    if (values.is_set_flags & setting_send_buffering)
      impl_->send_buffering = values.send_buffering_enabled;
    // Re-armed, so a new disconnect time-out can bring the timer forward.
    impl_->schedule_timer();
  });
  return status_success;
}

status_t connection::set_stream_scheduling(uint32_t scheme) {
  if (scheme != scheduling_fifo && scheme != scheduling_round_robin)
    return status_invalid_parameter;
  impl_->work->run([&] { impl_->scheduling = scheme; });
  return status_success;
}

status_t connection::get_statistics(connection_statistics& out) {
  status_t status = status_invalid_state;
  impl_->work->run([&] {
    auto& c = *impl_;
    if (!c.conn || c.complete) return;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(c.conn, &stat);
    auto us = [](ngtcp2_duration d) {
      return static_cast<uint32_t>(std::min<uint64_t>(d / NGTCP2_MICROSECONDS, UINT32_MAX));
    };
    out = connection_statistics{};
    out.rtt_us = us(stat.smoothed_rtt);
    // Stays 0 until ngtcp2 has taken its first RTT sample.
    out.min_rtt_us = stat.first_rtt_sample_ts == UINT64_MAX ? 0 : us(stat.min_rtt);
    out.max_rtt_us = c.max_rtt_us;
    out.congestion_events = c.congestion_events;
    out.congestion_window = stat.cwnd;
    out.bytes_in_flight = stat.bytes_in_flight;
    status = status_success;
  });
  return status;
}

status_t connection::start(const std::shared_ptr<configuration>& config, uint16_t family,
                           const std::string& server_name, uint16_t port) {
  // The name is parsed as an address first and resolved only when that fails. An unspecified
  // result is refused. The worker then binds a connected socket, creates the ngtcp2 client and the
  // provider context, starts receiving, and writes the first packets; ngtcp2 calls
  // cb_client_initial during that first write.
  if (!config || !config->security() || server_) return status_invalid_parameter;
  address_type remote;
  if (!remote.parse(server_name) && !remote.resolve(server_name)) return status_invalid_parameter;
  if (family != AF_UNSPEC && remote.family() != family) return status_invalid_parameter;
  if (remote.is_any()) return status_invalid_parameter;
  remote.set_port(port);
  status_t status = status_invalid_state;
  const bool ran = impl_->work->run([&] {
    auto& c = *impl_;
    if (c.started || c.complete) return;
    c.started = true;
    c.config = config;
    c.server_name = server_name;
    c.binding = std::make_shared<udp_binding>(c.work->context());
    status = c.binding->bind(c.local_address, &remote);
    if (failed(status)) {
      c.binding.reset();
      return;
    }
    c.local_endpoint = c.binding->local_endpoint;
    // local_endpoint was set just before, since path_of reads it.
    const ngtcp2_path path = c.first_path(to_endpoint(remote));
    const ngtcp2_cid dcid = random_cid(), scid = random_cid();
    ngtcp2_callbacks callbacks;
    c.setup_callbacks(callbacks);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    c.fill_settings(settings, params);
    if (ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                               &settings, &params, nullptr, &c) != 0) {
      c.conn = nullptr;
      status = status_out_of_memory;
      return;
    }
    const ngtcp2_crypto_ctx ctx = stub_crypto_ctx();
    ngtcp2_conn_set_initial_crypto_ctx(c.conn, &ctx);
    ngtcp2_conn_set_crypto_ctx(c.conn, &ctx);
    static const uint8_t retry_key[32] = {};
    ngtcp2_crypto_aead_ctx retry = aead_ctx_of(*ts::key_create(1, retry_key));
    ngtcp2_conn_set_retry_aead(c.conn, &ctx.aead, &retry);
    status = c.create_tls(false);
    if (failed(status)) return;
    if (config->values().is_set_flags & setting_keep_alive_interval)
      ngtcp2_conn_set_keep_alive_timeout(
          c.conn, config->values().keep_alive_interval_ms * NGTCP2_MILLISECONDS);
    std::weak_ptr<connection> weak = c.self;
    // Weak, so the socket's receiver never keeps the connection alive.
    c.binding->start([weak](const uint8_t* data, size_t length, const udp::endpoint& from) {
      if (auto strong = weak.lock()) strong->impl_->on_datagram(data, length, from);
    });
    c.write_packets();
  });
  // A worker that did not run the call leaves the connection unstarted.
  return ran ? status : status_invalid_state;
}

void connection::shutdown(uint64_t error_code) {
  // Posted, so it returns before the close is sent and may be called from any thread. A connection
  // never started just finishes. One application close packet with error_code goes out, and the
  // connection finishes at once without a draining period.
  std::weak_ptr<connection> weak = impl_->self;
  asio::post(impl_->work->context(), [weak, error_code] {
    auto strong = weak.lock();
    if (!strong) return;
    auto& c = *strong->impl_;
    if (c.complete) return;
    if (!c.conn || !c.started) {
      c.finish(false);
      return;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(&error, error_code, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        c.conn, &ps.path, &pi, c.tx.data(), c.datagram_size, &error, now_ts());
    if (n > 0) c.binding->send(c.tx.data(), static_cast<size_t>(n), c.remote_endpoint);
    c.finish(false);
  });
}

void connection::close() {
  // finish(true) runs while the handler is still set, so shutdown_complete reaches it with
  // app_close_in_progress set. Only then is the handler cleared.
  impl_->work->run([&] {
    impl_->finish(true);
    impl_->handler = nullptr;
  });
}

void connection::release(std::function<void()> done) {
  // The handler is cleared before finish, so no shutdown_complete is delivered. The captured
  // reference keeps the connection alive until done has run.
  impl_->work->dispatch([self = shared_from_this(), done = std::move(done)] {
    self->impl_->handler = nullptr;
    self->impl_->finish(true);
    if (done) done();
  });
}

status_t connection::get_local_address(address_type& out) {
  status_t status = status_invalid_state;
  impl_->work->run([&] {
    if (!impl_->binding) return;
    out = to_address(impl_->local_endpoint);
    status = status_success;
  });
  return status;
}

status_t connection::get_remote_address(address_type& out) {
  status_t status = status_invalid_state;
  impl_->work->run([&] {
    if (!impl_->binding) return;
    out = to_address(impl_->remote_endpoint);
    status = status_success;
  });
  return status;
}

status_t connection::get_negotiated_alpn(uint32_t* length, void* buffer) {
  status_t status = status_invalid_state;
  impl_->work->run([&] {
    // Invalid until the provider context exists, which is after the handshake began.
    if (impl_->tls) status = impl_->tls->param_get(param_negotiated_alpn, length, buffer);
  });
  return status;
}

// ------------------------------------------------------------------------------------------

status_t stream::open(connection& on, stream_handler handler, std::shared_ptr<stream>& out) {
  // Not started: id stays -1 until start, and until then sends complete as canceled.
  auto made = std::shared_ptr<stream>(new stream);
  made->impl_ = std::make_unique<impl>();
  made->impl_->owner = made.get();
  made->impl_->self = made;
  made->impl_->conn = on.shared_from_this();
  made->impl_->handler = std::move(handler);
  out = std::move(made);
  return status_success;
}

stream::~stream() {
  // Freed on the connection's worker, so no stream event runs alongside the teardown.
  if (!impl_) return;
  auto connection_held = impl_->conn;
  auto teardown = [this] {
    impl_->handler = nullptr;
    impl_.reset();
  };
  if (!connection_held || !connection_held->impl_->work->run(teardown)) teardown();
}

int64_t stream::id() const { return impl_->id; }

status_t stream::get_statistics(stream_statistics& out) {
  status_t status = status_invalid_state;
  // The connection's figures are differences from the stream's start. Example: 5 ms of congestion
  // wait when it started and 12 ms now gives 7000 microseconds.
  auto& c = *impl_->conn->impl_;
  c.work->run([&] {
    const auto& si = *impl_;
    // A closed stream's clocks are stopped nowhere: its figures would go on growing.
    if (si.id < 0 || si.closed || c.complete) return;
    const ngtcp2_tstamp now = now_ts();
    auto us = [](uint64_t ns) { return ns / 1000; };
    out = stream_statistics{};
    out.conn_blocked_by_congestion_control_us =
        us(c.congestion_blocked.at(now) - si.started_congestion_ns);
    out.conn_blocked_by_pacing_us = us(c.pacing_blocked.at(now) - si.started_pacing_ns);
    out.conn_blocked_by_flow_control_us = us(c.flow_blocked.at(now) - si.started_flow_ns);
    out.stream_blocked_by_flow_control_us = us(si.flow_blocked.at(now));
    out.stream_blocked_by_app_us = us(si.app_blocked.at(now));
    status = status_success;
  });
  return status;
}

status_t stream::start() {
  status_t status = status_invalid_state;
  auto& c = *impl_->conn->impl_;
  c.work->run([&] {
    // Only after the handshake, and only once. ngtcp2 refuses when the peer allows no further
    // stream, which leaves the status at invalid state.
    if (impl_->id >= 0 || impl_->closed || !c.conn || c.complete || !c.connected) return;
    int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr) != 0) return;
    impl_->id = id;
    c.start_stream_clocks(*impl_);
    c.streams[id] = shared_from_this();
    status = status_success;
  });
  return status;
}

void stream::set_callback_handler(stream_handler handler) {
  impl_->conn->impl_->work->run([&] { impl_->handler = std::move(handler); });
}

void stream::impl::enqueue(pending_send request) {
  // A stream that cannot send completes the request as canceled at once. Otherwise end is the
  // running total of queued bytes, and the disconnect clock starts if it was stopped.
  auto& c = *conn->impl_;
  if (id < 0 || closed || fin_requested || c.complete) {
    stream_event event;
    event.type = stream_event_type::send_complete;
    event.client_context = request.context;
    event.canceled = true;
    deliver(event);
    return;
  }
  for (const auto& b : request.buffers) queued += b.length;
  request.end = queued;
  if (c.unacked_since == 0) c.unacked_since = now_ts();
  sends.push_back(std::move(request));
  c.post_flush();
}

status_t stream::send(const buffer* buffers, uint32_t count, void* client_context,
                      std::shared_ptr<void> keep) {
  impl::pending_send request;
  request.buffers.assign(buffers, buffers + count);
  request.context = client_context;
  auto& c = *impl_->conn->impl_;
  if (c.work->on_worker()) {
    if (impl_->id < 0 || impl_->closed || impl_->fin_requested || c.complete)
      return status_invalid_state;
    impl_->enqueue(std::move(request));
    return status_success;
  }
  // Carried over without waiting; the post keeps this stream, and the caller's hold, until it has
  // run.
  asio::post(c.work->context(),
             [self = shared_from_this(), request = std::move(request), keep = std::move(keep)]() mutable {
               self->impl_->enqueue(std::move(request));
             });
  return status_success;
}

void stream::shutdown() {
  // Only marks the FIN. write_packets sends it with the last queued bytes, and queued sends
  // complete first.
  auto& c = *impl_->conn->impl_;
  auto request = [self = shared_from_this()] {
    auto& si = *self->impl_;
    if (si.closed || si.id < 0) return;
    si.fin_requested = true;
    si.conn->impl_->post_flush();
  };
  if (c.work->on_worker())
    request();
  else
    asio::post(c.work->context(), request);
}

void stream::close() {
  impl_->conn->impl_->work->run([&] { close_on_worker(); });
}

void stream::release(std::function<void()> done) {
  // Dispatched rather than run, so done follows the close, and the captured reference keeps the
  // stream alive until then.
  impl_->conn->impl_->work->dispatch([self = shared_from_this(), done = std::move(done)] {
    self->close_on_worker();
    if (done) done();
  });
}

void stream::close_on_worker() {
  // A stream never started, or already closed, only drops its handler. Otherwise pending sends
  // complete as canceled while the handler is still set, and only then is the handler cleared.
  // keep holds the stream while it leaves the map.
  auto& c = *impl_->conn->impl_;
  {
    auto& si = *impl_;
    if (si.closed || si.id < 0) {
      si.handler = nullptr;
      return;
    }
    si.closed = true;
    si.cancel_pending();
    si.handler = nullptr;
    const int64_t id = si.id;
    auto keep = shared_from_this();
    c.streams.erase(id);
    // Not inside ngtcp2's own call: the abort is written from the worker's queue.
    asio::post(c.work->context(), [weak = c.self, id] {
      auto strong = weak.lock();
      if (!strong || strong->impl_->complete || !strong->impl_->conn) return;
      ngtcp2_conn_shutdown_stream(strong->impl_->conn, id, 0);
      strong->impl_->write_packets();
    });
  }
}

// ------------------------------------------------------------------------------------------

void server_socket::on_datagram(const uint8_t* data, size_t length, const udp::endpoint& from) {
  if (length == 0) return;  // ngtcp2 takes no empty packet
  ngtcp2_version_cid vc;
  // Long headers carry their id lengths, while short headers are read with cid_length. Undecodable
  // datagrams are dropped.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, cid_length) != 0) return;
  const auto found =
      connections.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (found != connections.end()) {
    // The copy keeps the connection alive, as it may unregister its ids, and so erase this entry,
    // while it reads.
    auto keep = found->second;
    keep->impl_->on_datagram(data, length, from);
    return;
  }
  // An unknown id goes to the listener as a possible new connection. Once the listener has gone,
  // it is dropped.
  if (auto listening = owner.lock()) listening->impl_->accept(*listening, data, length, from);
}

void listener::impl::accept(listener&, const uint8_t* data, size_t length,
                            const udp::endpoint& from) {
  // ngtcp2_accept refuses anything but a client's Initial. Both the client's original destination
  // id and the server's own id are registered, so Initials that the client sends again and later
  // packets both come here. The first datagram is then read through the new connection.
  if (!started) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, length) != 0) return;

  auto made = std::shared_ptr<connection>(new connection);
  made->server_ = true;
  made->impl_ = std::make_unique<connection::impl>();
  auto& c = *made->impl_;
  c.owner = made.get();
  c.work = work;
  c.self = made;
  c.timer = std::make_unique<asio::steady_timer>(work->context());
  c.binding = socket->binding;
  c.served_by = socket;
  c.started = true;
  c.local_endpoint = socket->binding->local_endpoint;
  const ngtcp2_path path = c.first_path(from);
  const ngtcp2_cid scid = random_cid();
  ngtcp2_callbacks callbacks;
  c.setup_callbacks(callbacks);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c.fill_settings(settings, params);
  params.original_dcid = hd.dcid;
  params.initial_scid = scid;
  c.source_id = scid;
  if (ngtcp2_conn_server_new(&c.conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                             &params, nullptr, &c) != 0) {
    // The connection is discarded, and nothing is sent back.
    c.conn = nullptr;
    return;
  }
  const ngtcp2_crypto_ctx ctx = stub_crypto_ctx();
  ngtcp2_conn_set_initial_crypto_ctx(c.conn, &ctx);
  ngtcp2_conn_set_crypto_ctx(c.conn, &ctx);
  c.register_id(hd.dcid.data, hd.dcid.datalen);
  c.register_id(scid.data, scid.datalen);
  c.on_datagram(data, length, from);
}

status_t listener::open(registration& owner, listener_handler handler,
                        std::shared_ptr<listener>& out) {
  auto made = std::shared_ptr<listener>(new listener);
  made->impl_ = std::make_unique<impl>();
  // The listener and every connection it accepts run on the registration's listener worker.
  made->impl_->work = owner.get_worker();
  made->impl_->handler = std::move(handler);
  out = std::move(made);
  return status_success;
}

listener::~listener() {
  // The teardown runs on the worker, or here when the worker does not run it. The socket lives on
  // while accepted connections hold it.
  if (!impl_) return;
  auto work = impl_->work;
  auto teardown = [this] { impl_.reset(); };
  if (!work->run(teardown)) teardown();
}

status_t listener::start(const buffer* alpn, uint32_t alpn_count, const address_type& address) {
  // Binds the wildcard or the given address, and keeps only a weak reference in the receiver. A
  // second start does nothing and returns invalid state.
  if (!alpn || alpn_count == 0) return status_invalid_parameter;
  status_t status = status_invalid_state;
  impl_->work->run([&] {
    auto& l = *impl_;
    if (l.started) return;
    l.alpn_list = alpn_wire_list(alpn, alpn_count);
    auto binding = std::make_shared<udp_binding>(l.work->context());
    status = binding->bind(address, nullptr);
    if (failed(status)) return;
    l.socket = std::make_shared<server_socket>();
    l.socket->binding = binding;
    l.socket->owner = weak_from_this();
    l.started = true;
    std::weak_ptr<server_socket> weak = l.socket;
    binding->start([weak](const uint8_t* data, size_t length, const udp::endpoint& from) {
      if (auto strong = weak.lock()) strong->on_datagram(data, length, from);
    });
  });
  return status;
}

void listener::stop() {
  // Only stops accepting new connections. The socket stays open for the connections already
  // accepted.
  impl_->work->run([&] { impl_->started = false; });
}

status_t listener::get_local_address(address_type& out) {
  status_t status = status_invalid_state;
  impl_->work->run([&] {
    // Invalid until start has bound the socket.
    if (!impl_->socket) return;
    out = to_address(impl_->socket->binding->local_endpoint);
    status = status_success;
  });
  return status;
}

}  // namespace vlm_quic::engine
