#include "transport/udp_receive.h"

#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/io_device.h"
#include "core/thread_attributes.h"

namespace ZAV_multicast {
namespace {

namespace network = Processing::ZAV::Plugins::Lib::network;

constexpr int receive_buffer_bytes = 2097152;
constexpr int receive_io_threads = 2;
constexpr int receive_io_priority = 0;
// The window restarts this many sequence numbers (seven groups) before the first datagram after
// a silence, so that datagrams of the same message that arrive out of order still fit.
constexpr uint16_t reanchor_margin = 112;
constexpr std::chrono::milliseconds stop_retry{250};
constexpr int echo_write_wait_ms = 100;
constexpr int max_batches_per_wake = 8;

bool is_multicast(const asio::ip::address& address) { return address.is_multicast(); }

}  // namespace

receive::receive(const config_unicast_type& config, buffer_destination_t& destination,
                 report_type report)
    : device_(std::make_unique<details::device::instance>(receive_io_threads, receive_io_priority)),
      adapter_filter_(config.adapter_filter),
      local_address_(config.address, config.port),
      destination_(destination),
      ring_(std::make_unique<ring_type>()),
      stream_id_(config.stream_id),
      report_(std::move(report)),
      window_(destination, config.stream_id, report_) {
  udp_datagram_pool::join();
  if (!is_multicast(config.address)) allow_senders(config.senders);
  failed_ = !(is_multicast(config.address) ? set_up_multicast() : set_up_unicast());
  if (!failed_) start();
}

receive::receive(const config_multicast_type& config, buffer_destination_t& destination,
                 report_type report)
    : receive(config_unicast_type{config.address, config.port, config.stream_id, {}}, destination,
              std::move(report)) {}

receive::~receive() {
  // No receive completion runs once the device has stopped.
  device_->stop();

  // The decoding thread drains the ring up to the stop marker. It is joined before the sockets
  // close, since it sends probe echoes through them: a descriptor closed under it could already
  // belong to something else.
  if (decoder_.joinable()) {
    udp_datagram* stop = udp_datagram_pool::acquire();
    stop->kind = udp_datagram::kind_type::stop;
    stop->payload_length = 0;
    while (!ring_->push(std::move(stop))) std::this_thread::sleep_for(stop_retry);
    ring_items_.post();
    decoder_.join();
  }

  for (auto& socket : sockets_) {
    std::error_code ignored;
    if (local_address_.address().is_multicast() && local_address_.address().is_v4()) {
      socket->set_option(asio::ip::multicast::leave_group(local_address_.address().to_v4()), ignored);
    }
    socket->shutdown(asio::socket_base::shutdown_both, ignored);
    socket->close(ignored);
  }

  batches_.clear();
  window_.flush_window(0);
  sockets_.clear();
  udp_datagram_pool::leave();
}

void receive::note(const char* text) const {
  if (report_) report_(text);
}

std::vector<asio::ip::udp::endpoint> receive::local_endpoints() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& socket : sockets_) {
    std::error_code error;
    out.push_back(socket->local_endpoint(error));
  }
  return out;
}

void receive::allow_senders(const std::vector<asio::ip::address>& senders) {
  if (senders.empty()) return;
  const std::vector<network::network_adapter_t> own = network::enumerate_adapters(false);
  bool local = false;
  for (asio::ip::address sender : senders) {
    if (sender.is_v6() && sender.to_v6().is_v4_mapped()) {
      sender = asio::ip::make_address_v4(asio::ip::v4_mapped, sender.to_v6());
    }
    local = local || sender.is_loopback() || network::address_on_adapters(sender, own);
    // The sockets are IPv4: an IPv6 sender cannot reach them, and is not listed.
    if (sender.is_v4()) allowed_sources_.push_back(htonl(sender.to_v4().to_uint()));
  }
  // A sender on this machine reaches its receivers through the loopback interface.
  if (local) allowed_sources_.push_back(htonl(INADDR_LOOPBACK));
  // Nothing listed can reach the sockets: nothing is accepted, rather than everything.
  if (allowed_sources_.empty()) allowed_sources_.push_back(htonl(INADDR_NONE));
}

bool receive::source_allowed(const sockaddr_in6& source) const {
  if (allowed_sources_.empty()) return true;
  const auto* address = reinterpret_cast<const sockaddr_in*>(&source);
  if (address->sin_family != AF_INET) return false;
  return std::find(allowed_sources_.begin(), allowed_sources_.end(), address->sin_addr.s_addr) !=
         allowed_sources_.end();
}

bool receive::set_up_multicast() {
  const asio::ip::address group = local_address_.address();
  if (!group.is_v4()) return false;  // the receiver's sockets are IPv4
  auto socket = std::make_unique<asio::ip::udp::socket>(device_->get_io_context());
  std::error_code error;
  socket->open(asio::ip::udp::v4(), error);
  if (!error) socket->set_option(asio::socket_base::reuse_address(true), error);
  if (!error) socket->bind({asio::ip::address_v4::any(), local_address_.port()}, error);
  if (error) return false;
  std::error_code ignored;
  socket->set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes), ignored);
  // Interface 0.0.0.0: the system chooses the interface.
  socket->set_option(asio::ip::multicast::join_group(group.to_v4(), asio::ip::address_v4::any()), error);
  if (error) return false;
  port_ = socket->local_endpoint(ignored).port();
  sockets_.push_back(std::move(socket));
  return true;
}

bool receive::set_up_unicast() {
  std::vector<network::network_adapter_t> adapters = network::enumerate_adapters(false);
  if (!adapter_filter_.empty()) adapters = network::filter_adapters_by_subnets(adapters, adapter_filter_);
  adapters = network::select_preferred_adapters(adapters);
  if (network::adapters_share_hardware_address(adapters) || adapters.size() < 2) {
    network::network_adapter_t wildcard;
    wildcard.address = asio::ip::address_v4::any();
    adapters = {wildcard};
  } else {
    adapters.insert(adapters.begin(), network::loopback_adapter());
  }

  uint16_t port = local_address_.port();
  for (size_t i = 0; i < adapters.size(); ++i) {
    const network::network_adapter_t& adapter = adapters[i];
    auto socket = std::make_unique<asio::ip::udp::socket>(device_->get_io_context());
    std::error_code error;
    socket->open(asio::ip::udp::v4(), error);
    if (error) continue;
    std::error_code ignored;
    socket->set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes), ignored);
    if (adapter.interface_index > 0) {
      const uint32_t index = htonl(adapter.interface_index);
      ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index);
    }
    if (!adapter.address.is_v4()) continue;
    socket->bind({adapter.address, port}, error);
    if (error) {
      if (i == 0) break;  // the port is taken: the caller tries another
      continue;
    }
    if (port == 0) port = socket->local_endpoint(ignored).port();
    sockets_.push_back(std::move(socket));
  }
  port_ = port;
  return !sockets_.empty();
}

void receive::start() {
  paused_.assign(sockets_.size(), 0);
  for (size_t index = 0; index < sockets_.size(); ++index) {
    std::error_code ignored;
    sockets_[index]->non_blocking(true, ignored);
    batches_.push_back(std::make_unique<udp_receive_batch>(sockets_[index]->native_handle()));
  }
  for (size_t index = 0; index < sockets_.size(); ++index) start_receive(index);
  decoder_ = std::thread([this] { decode_main(); });
}

void receive::start_receive(size_t index) {
  sockets_[index]->async_wait(asio::socket_base::wait_read,
                              [this, index](const std::error_code& error) { on_readable(index, error); });
}

void receive::on_readable(size_t index, const std::error_code& error) {
  if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) return;
  drain(index);
}

void receive::drain(size_t index) {
  udp_receive_batch& batch = *batches_[index];
  const int fd = sockets_[index]->native_handle();
  // A socket that keeps delivering full batches is left after a few, so that the other sockets
  // served by this thread get their turn.
  for (int round = 0; round < max_batches_per_wake; ++round) {
    while (!hand_over(batch)) {
      if (pause(index)) return;
    }
    const int received = batch.receive(fd);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EBADF) return;
      // A reported ICMP error or a moment without buffers passes; the socket goes on receiving.
      note("Socket receive error.");
      continue;
    }
    // The kernel dropped datagrams: its buffer filled faster than this receiver takes them.
    if (batch.take_dropped() != 0) note("Receiving messages to fast.");
    if (!hand_over(batch)) {
      if (pause(index)) return;
      continue;
    }
    if (static_cast<size_t>(received) < batch.capacity()) break;
  }
  start_receive(index);
}

bool receive::hand_over(udp_receive_batch& batch) {
  bool room = true;
  uint32_t pushed = 0;
  udp_receive_batch::datagram_view view;
  for (; batch.peek(view); batch.advance()) {
    // Anything shorter than a header or longer than a datagram of this transport, of another
    // stream or from another sender is dropped here.
    if (view.length < udp_header_size || view.oversized ||
        udp_stream_id_of(view.bytes) != stream_id_ || !source_allowed(*view.source)) {
      continue;
    }
    udp_datagram* datagram = udp_datagram_pool::acquire();
    std::memcpy(datagram->bytes, view.bytes, view.length);
    datagram->kind = udp_datagram::kind_type::datagram;
    datagram->payload_length = static_cast<uint32_t>(view.length - udp_header_size);
    std::memcpy(&datagram->source, view.source, sizeof datagram->source);
    if (!ring_->push(std::move(datagram))) {
      udp_datagram_pool::release(datagram);
      room = false;
      break;
    }
    ++pushed;
  }
  // The decoding thread is woken once for what this batch brought, not once per datagram.
  while (pushed-- != 0) ring_items_.post();
  return room;
}

bool receive::pause(size_t index) {
  {
    std::lock_guard lock(paused_mutex_);
    paused_[index] = 1;
  }
  any_paused_.store(true, std::memory_order_seq_cst);
  // The decoding thread may have made room before it could see the flag: try once more. Either
  // this load sees its count of what it took (and the push below the room it left), or the
  // decoding thread sees the flag (all four operations are sequentially consistent).
  static_cast<void>(taken_.load(std::memory_order_seq_cst));
  if (!hand_over(*batches_[index])) return true;
  std::lock_guard lock(paused_mutex_);
  if (!paused_[index]) return true;  // a resume took it over
  paused_[index] = 0;
  return false;
}

void receive::resume() {
  std::vector<size_t> held;
  {
    std::lock_guard lock(paused_mutex_);
    for (size_t index = 0; index < paused_.size(); ++index) {
      if (paused_[index]) held.push_back(index);
      paused_[index] = 0;
    }
  }
  for (size_t index : held) drain(index);
}

void receive::note_room() {
  taken_.fetch_add(1, std::memory_order_seq_cst);
  if (!any_paused_.load(std::memory_order_seq_cst)) return;
  // Held sockets go on once a quarter of the ring is free, not for every free slot.
  if (++taken_since_pause_ < ring_type::capacity / 4) return;
  taken_since_pause_ = 0;
  if (any_paused_.exchange(false)) asio::post(device_->get_io_context(), [this] { resume(); });
}

void receive::decode_main() {
  Utilities::Thread::set_thread_name("zav:udp-dec");
  bool reanchor = false;
  for (;;) {
    udp_datagram* datagram = nullptr;
    if (!ring_items_.wait_for(silence_limit)) {
      // Silence: give up what was partly received and start afresh with the next datagram.
      window_.flush_window(window_.base());
      reanchor = true;
      ring_items_.wait();
    }
    ring_->pop_claimed(datagram);
    note_room();
    if (reanchor && datagram->kind == udp_datagram::kind_type::datagram &&
        datagram->flags() < udp_flag_probe) {
      window_.flush_window(static_cast<uint16_t>((datagram->sequence() & ~0xFu) - reanchor_margin));
      reanchor = false;
    }
    if (!dispatch(datagram)) return;
  }
}

bool receive::dispatch(udp_datagram* datagram) {
  if (datagram->kind == udp_datagram::kind_type::stop) {
    udp_datagram_pool::release(datagram);
    while (ring_->pop(datagram)) udp_datagram_pool::release(datagram);
    window_.flush_window(0);
    return false;
  }
  const uint8_t flags = datagram->flags();
  if (flags < udp_flag_probe) {
    window_.reassemble(datagram);
    return true;
  }
  // A probe gets an echo; any other flags value is never sent and is dropped.
  if (flags == udp_flag_probe && is_probe_of(datagram->bytes, datagram->length(), stream_id_) &&
      echo_allowed()) {
    echo(*datagram);
  }
  udp_datagram_pool::release(datagram);
  return true;
}

bool receive::echo_allowed() {
  const auto now = std::chrono::steady_clock::now();
  if (now - echo_window_start_ >= std::chrono::seconds(1)) {
    echo_window_start_ = now;
    echo_rounds_ = 0;
  }
  return echo_rounds_++ < echo_rounds_per_second;
}

void receive::echo(const udp_datagram& probe) {
  uint8_t reply[udp_header_size];
  make_probe(reply, stream_id_);
  const auto* destination = reinterpret_cast<const sockaddr*>(&probe.source);
  const socklen_t length = destination->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (destination->sa_family != AF_INET && destination->sa_family != AF_INET6) return;
  for (const auto& socket : sockets_) {
    const int fd = socket->native_handle();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::sendto(fd, reply, sizeof reply, MSG_NOSIGNAL, destination, length) >= 0) break;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, echo_write_wait_ms);
    }
  }
}

}  // namespace ZAV_multicast
