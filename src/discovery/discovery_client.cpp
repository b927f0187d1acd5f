/*
 * Runs each peer connection as a chain of asio handlers: start_connect issues a connect with a
 * timeout, on_connect starts reading, on_read passes NUL-ended documents through split_documents
 * to parse_document, and a failure goes through drop_connection and schedule_reconnect back to
 * start_connect. Every handler takes the state mutex, carries a latch guard and compares its
 * captured attempt number with attempt_, so the handlers of a replaced socket return without
 * touching the current one.
 */
#include "discovery/discovery_client.h"

#include <array>
#include <chrono>
#include <cstring>

#include "core/config_values.h"
#include "core/io_device.h"
#include "core/network_adapters.h"
#include "discovery/discovery_document.h"
#include "core/address_text.h"

namespace zav::reference::mdns {

namespace {

// Indexed by reconnect_index_ and clamped at the last entry.
constexpr std::array<std::chrono::milliseconds, 5> reconnect_delays = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(5000),
    std::chrono::milliseconds(10000)};
constexpr std::chrono::seconds connect_limit(2);
constexpr size_t read_size = 8192;

}  // namespace

std::shared_ptr<discovery_client::io_service> discovery_client::io_service::get() {
  // Only a weak reference is kept, so the service lives while some connection holds it, and the
  // next get after the last release builds a new one.
  static std::mutex registry_mutex;
  static std::weak_ptr<io_service> registry;
  std::lock_guard lock(registry_mutex);
  std::shared_ptr<io_service> service = registry.lock();
  if (!service) {
    service = std::make_shared<io_service>();
    registry = service;
  }
  return service;
}

discovery_client::io_service::io_service()
    : device_(std::make_unique<ZAV_multicast::details::device::instance>(2, 0)) {}

discovery_client::io_service::~io_service() { device_->stop(); }

asio::io_context& discovery_client::io_service::context() { return device_->get_io_context(); }

std::vector<std::unique_ptr<discovery_client>> discovery_client::create_connections(
    i_discovery_update& listener, std::mutex& list_mutex,
    const Processing::ZAV::Config::config_store* store, const std::string& extra_addresses,
    bool group_filter, const std::vector<std::string>& wanted_groups) {
  // The extra addresses replace the configured list instead of adding to it.
  const std::string& text =
      extra_addresses.empty()
          ? Processing::ZAV::Config::config_store::get_string(store, "zav.networks.ips")
          : extra_addresses;
  std::vector<std::unique_ptr<discovery_client>> connections;
  for (const std::string& item : Processing::ZAV::Config::split_on_char(text, ',')) {
    if (item.empty()) continue;
    const asio::ip::tcp::endpoint peer = Processing::ZAV::tDNS::parse_endpoint(item, 5960);
    if (!Processing::ZAV::Plugins::Lib::network::is_usable_endpoint(peer)) continue;
    connections.push_back(std::make_unique<discovery_client>(listener, list_mutex, peer,
                                                             group_filter, wanted_groups));
  }
  return connections;
}

discovery_client::discovery_client(i_discovery_update& listener, std::mutex& list_mutex,
                                   const asio::ip::tcp::endpoint& peer, bool group_filter,
                                   std::vector<std::string> wanted_groups)
    : io_(io_service::get()),
      listener_(listener),
      peer_(peer),
      wanted_groups_(std::move(wanted_groups)),
      group_filter_(group_filter),
      list_mutex_(list_mutex) {
  // Held through start_connect so that a handler completing at once on a service thread waits
  // until construction has ended.
  std::lock_guard lock(state_mutex_);
  start_connect();
}

discovery_client::~discovery_client() {
  {
    std::lock_guard lock(state_mutex_);
    // Set under the lock so every later handler sees it and starts nothing new; closing the socket
    // and cancelling the timers makes the pending operations complete.
    stopping_ = true;
    if (socket_) {
      asio::error_code ignored;
      socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket_->close(ignored);
    }
    if (connect_timer_) connect_timer_->cancel();
    if (reconnect_timer_) reconnect_timer_->cancel();
  }
  // Waits outside the state mutex, which the finishing handlers need before they can drop their
  // latch guards.
  latch_.wait();
  // Nothing is pending: the socket and timers go before the service that runs them.
  socket_.reset();
  connect_timer_.reset();
  reconnect_timer_.reset();
}

void discovery_client::append_sources(std::vector<service_record>& records) {
  records.insert(records.end(), sources_.begin(), sources_.end());
}

Utilities::Thread::completion_latch::guard discovery_client::start_operation() {
  // Counted before the operation is issued and carried by its handler, so the destructor's wait
  // covers that operation.
  latch_.add();
  return Utilities::Thread::completion_latch::guard(latch_);
}

void discovery_client::start_connect() {
  asio::io_context& context = io_->context();
  if (!connect_timer_) connect_timer_ = std::make_unique<asio::steady_timer>(context);
  // Each socket gets a new number; handlers of older sockets see a mismatch and return.
  const unsigned attempt = ++attempt_;
  socket_ = std::make_unique<asio::ip::tcp::socket>(context);
  asio::error_code error;
  socket_->open(peer_.protocol(), error);
  // An open failure never reaches async_connect, so the retry is scheduled here.
  if (error) {
    socket_.reset();
    schedule_reconnect();
    return;
  }
  socket_->async_connect(peer_, [this, attempt, guard = start_operation()](const asio::error_code& e) {
    std::lock_guard lock(state_mutex_);
    on_connect(e, attempt);
  });
  // The timer is not cancelled on success: when it fires later, connected_ makes its handler do
  // nothing.
  connect_timer_->expires_after(connect_limit);
  connect_timer_->async_wait([this, attempt, guard = start_operation()](const asio::error_code& e) {
    std::lock_guard lock(state_mutex_);
    on_connect_timeout(e, attempt);
  });
}

void discovery_client::on_connect_timeout(const asio::error_code& error, unsigned attempt) {
  if (error || stopping_ || attempt != attempt_) return;
  // Destroying the socket ends the pending connect with an error, which schedules the retry.
  if (!connected_) socket_.reset();
}

void discovery_client::on_connect(const asio::error_code& error, unsigned attempt) {
  if (attempt != attempt_) return;  // a socket given up on already
  if (error || !socket_) {
    connected_ = false;
    socket_.reset();
    if (!stopping_) schedule_reconnect();
    return;
  }
  if (stopping_) return;
  reconnect_index_ = 0;
  connected_ = true;
  start_read();
}

void discovery_client::start_read() {
  // Unconsumed bytes stay at the front and the read lands after them: 300 leftover bytes give a
  // buffer of 8492 and a read into bytes 300 to 8491.
  buffer_.resize(fill_ + read_size);
  const unsigned attempt = attempt_;
  socket_->async_read_some(
      asio::buffer(buffer_.data() + fill_, read_size),
      [this, attempt, guard = start_operation()](const asio::error_code& e, size_t bytes) {
        std::lock_guard lock(state_mutex_);
        on_read(e, bytes, attempt);
      });
}

void discovery_client::on_read(const asio::error_code& error, size_t bytes, unsigned attempt) {
  if (attempt != attempt_) return;
  if (error) {
    drop_connection();
    if (!stopping_) schedule_reconnect();
    return;
  }
  if (stopping_) return;
  // Only the bytes from this read are scanned for NULs; the older ones held none.
  const size_t first_new = fill_;
  fill_ += bytes;
  split_documents(first_new);
  // Checked after splitting, so only the bytes after the last NUL count toward the limit.
  if (fill_ > max_document_size) {
    // A peer that never ends its document gets no unbounded buffer.
    drop_connection();
    schedule_reconnect();
    return;
  }
  start_read();
}

void discovery_client::split_documents(size_t first_new) {
  size_t start = 0;
  for (size_t i = first_new; i < fill_; ++i) {
    if (buffer_[i] != '\0') continue;
    // The NUL is not part of the document; two NULs in a row pass an empty text, which the parser
    // refuses.
    parse_document(std::string(buffer_.data() + start, i - start));
    start = i + 1;
  }
  if (start > 0) {
    // One move per read: with fill_ at 100 and a NUL at 39, bytes 0 to 38 are parsed and 60 bytes
    // move to the front.
    std::memmove(buffer_.data(), buffer_.data() + start, fill_ - start);
    fill_ -= start;
  }
}

void discovery_client::parse_document(const std::string& text) {
  // A record has room for an IPv4 address only: a peer reached over IPv6 lists nothing.
  if (!peer_.address().is_v4()) return;
  const auto bytes = peer_.address().to_v4().to_bytes();
  uint32_t ipv4;
  std::memcpy(&ipv4, bytes.data(), sizeof ipv4);
  auto records = parse_service_document(text, ipv4, group_filter_, wanted_groups_);
  if (!records) return;
  std::lock_guard lock(list_mutex_);
  if (same_records(*records, sources_)) return;
  sources_ = std::move(*records);
  listener_.discovery_updated();
}

void discovery_client::drop_connection() {
  connected_ = false;
  socket_.reset();
  fill_ = 0;
  buffer_.clear();
  buffer_.shrink_to_fit();
  // The finder reads sources_ under the list mutex, so it is cleared under that mutex too.
  std::lock_guard lock(list_mutex_);
  if (sources_.empty()) return;
  sources_.clear();
  listener_.discovery_updated();
}

void discovery_client::schedule_reconnect() {
  if (!reconnect_timer_) reconnect_timer_ = std::make_unique<asio::steady_timer>(io_->context());
  // The third failure in a row finds index 2 and waits 1000 ms; from the fifth on, the index
  // clamps to 4, which gives 10000 ms.
  const auto delay = reconnect_delays[std::min(reconnect_index_, reconnect_delays.size() - 1)];
  ++reconnect_index_;
  reconnect_timer_->expires_after(delay);
  reconnect_timer_->async_wait([this, guard = start_operation()](const asio::error_code& e) {
    std::lock_guard lock(state_mutex_);
    on_reconnect_timer(e);
  });
}

void discovery_client::on_reconnect_timer(const asio::error_code& error) {
  if (error || stopping_) return;
  start_connect();
}

}  // namespace zav::reference::mdns
