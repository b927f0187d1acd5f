#include "send/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/network_adapters.h"
#include "core/strings.h"
#include "core/thread_attributes.h"
#include "core/xml_parse.h"
#include "core/xml_text.h"
#include "send/connection.h"
#include "wire/control_metadata.h"
#include "wire/frame_messages.h"
#include "wire/text_constants.h"
#include "send/placeholder_frames.h"
#include "send/xml_writer.h"

namespace zav::reference::send {

namespace {

using Processing::ZAV::Config::log_level;

// Part p of a message's scatter list, as the QUIC packetizer asks for it; none past its end (or
// past the last message).
std::pair<const void*, uint64_t> quic_part(const scatter_list* pieces, uint64_t p) {
  // A null list stands for a message index other than the one asked for, so both that and a part
  // index past the end answer {nullptr, 0}.
  if (!pieces || p >= pieces->size()) return {nullptr, 0};
  return {(*pieces)[p].data, (*pieces)[p].size};
}
using Processing::ZAV::Plugins::Lib::strings::format_string;

// Shared by every server in the process: constructors take candidate ports from it with fetch_add,
// and a destructor stores its own port back, so the next server tries that port first.
std::atomic<uint32_t> port_counter{5961};

constexpr char sdk_version[] = "6.3.2.0";

std::string dotted(uint32_t host_order) {
  return asio::ip::address_v4(host_order).to_string();
}

// Gives each accepted socket keepalive probes after 60 s idle and then every 10 s, no Nagle delay,
// and 1-second send and receive timeouts so blocking calls return regularly. The count of
// connection::user_timeout is passed as is, and the kernel reads TCP_USER_TIMEOUT in milliseconds.
void set_socket_options(int fd) {
  const int one = 1;
  const timeval second{1, 0};
  const int idle = 60, interval = 10;
  const unsigned user_timeout = unsigned(connection::user_timeout.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// Accept failures that say nothing about the listening socket: the next accept may succeed.
bool transient_accept_error(int error) {
  // Any errno not listed makes accept_thread log an error and stop accepting for good.
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// The subset of transient errors that mean the system ran out of descriptors or memory; only these
// make accept_thread sleep 50 ms before retrying, while the other transient errors retry at once.
bool resource_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

// Reads the counter without advancing it: the port the next server will try first, which is not
// sure to bind.
uint32_t server::next_port() { return port_counter.load(); }

// Built fresh on each call; the constructor wraps it in a control message once and reuses that
// message for every connection.
std::string server::version_text() {
  return format_string("<zav_version text=\"%d\" video=\"%d\" audio=\"%d\" sdk=\"%s\" platform=\"%s\"/>",
                       3, 7, 5, sdk_version, "LINUX");
}

// A null full_name yields an empty name attribute rather than a missing one.
std::string server::identify_text(const char* full_name) {
  return xml_element("zav_identify", {{"name", full_name ? full_name : ""}});
}

std::string server::tally_echo_text(bool on_program, bool on_preview) {
  std::string text = format_string("<zav_tally_echo on_program=\"%s\" on_preview=\"%s\"/>",
                                   on_program ? "true" : "false", on_preview ? "true" : "false");
  // Anything longer than 255 bytes loses its tail.
  if (text.size() > 255) text.resize(255);
  return text;
}

// The greeting messages exist before the listening socket, and the accept thread starts last, so
// no connection is greeted before its messages, the packetizer and the multicast senders have been
// set up. If socket creation, binding or listen fails, the constructor returns early with
// listen_socket_ at -1 and no threads running, which is_listening reports as false.
server::server(common::monitor* monitor, std::shared_ptr<Processing::ZAV::Config::logger> logger,
               callbacks* owner, bool resend_last_frame, const char* name, const char* full_name,
               const char* web_control_template, bool keyframe_requests_as_metadata,
               const server_options& options)
    : monitor_(monitor),
      logger_(std::move(logger)),
      owner_(owner),
      resend_last_frame_(resend_last_frame),
      keyframe_requests_as_metadata_(keyframe_requests_as_metadata),
      options_(options),
      web_control_(web_control_template ? web_control_template : "") {
  // Only %NAME% is filled here; %IP% is left in place for capabilities_message to fill per local
  // address.
  replace_all_in_string(web_control_, "%NAME%", name ? name : "");
  version_message_ = wire_message_ref::adopt(make_control_message(version_text(), 1));
  identify_message_ = wire_message_ref::adopt(make_control_message(identify_text(full_name), 1));

  std::unique_lock socket_lock(socket_mutex_);
  listen_socket_ = Processing::ZAV::Plugins::Lib::network::open_socket(AF_INET, SOCK_STREAM,
                                                                         IPPROTO_TCP);
  if (listen_socket_ < 0) {
    logger_->log(log_level::error, "server failed to create socket");
    return;
  }
  bool listening = false;
  // At most 65535 candidates are tried, each taken from the shared counter modulo 65535 with 0
  // skipped; a counter at 65535 yields 0, which is skipped, and the next value yields 1. A port
  // that fails bind moves on to the next, but a failing listen after a successful bind ends the
  // search.
  for (uint32_t attempt = 0; attempt < 65535; ++attempt) {
    const uint32_t candidate = port_counter.fetch_add(1) % 65535;
    if (candidate == 0) continue;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(candidate));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listen_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    port_ = static_cast<uint16_t>(candidate);
    listening = listen(listen_socket_, 128) == 0;
    break;
  }
  if (!listening) {
    logger_->log(log_level::error, "server failed to find a bindable port");
    close(listen_socket_);
    listen_socket_ = -1;
    return;
  }
  socket_lock.unlock();

  udp_packetizer_ = std::make_unique<ZAV_multicast::packetize>();
  create_multicast_senders();
  housekeeping_thread_ = std::thread([this] { housekeeping_thread(); });
  // accept_running_ is written under socket_mutex_ because is_listening and the accept thread's
  // failure path read and write it under the same mutex.
  std::lock_guard lock(socket_mutex_);
  accept_running_ = true;
  accept_thread_ = std::thread([this] { accept_thread(); });
}

// Stop order matters: the stop marker and notify wake the housekeeping thread, and shutting the
// listening socket down makes a blocked accept return so the accept thread sees stopping_. The
// socket is closed only after both threads are joined, so the accept thread never uses a closed or
// reused descriptor.
server::~server() {
  stopping_ = true;
  {
    std::lock_guard lock(housekeeping_mutex_);
    stop_marker_ = true;
  }
  housekeeping_condition_.notify_all();
  {
    std::lock_guard lock(socket_mutex_);
    if (listen_socket_ >= 0) shutdown(listen_socket_, SHUT_RDWR);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (housekeeping_thread_.joinable()) housekeeping_thread_.join();
  {
    std::lock_guard lock(socket_mutex_);
    if (listen_socket_ >= 0) close(listen_socket_);
    listen_socket_ = -1;
    accept_running_ = false;
  }
  {
    std::unique_lock lock(list_lock_);
    for (connection* c : connections_) c->close_socket();
    // remove_connection notifies list_empty_ when the last connection leaves; until then this
    // waits with the exclusive lock released.
    list_empty_.wait(lock, [this] { return connections_.empty(); });
    owner_->on_connection_count(0);
  }
  {
    std::unique_lock lock(multicast_lock_);
    for (auto& sender : multicast_) sender.reset();
    multicast_offer_.reset();
  }
  tally_echo_message_.reset();
  kept_high_.reset();
  kept_low_.reset();
  failover_message_.reset();
  capabilities_cache_.clear();
  identify_message_.reset();
  version_message_.reset();
  connection_metadata_.clear();
  // Hands this server's port back to the shared counter, so the next server constructed tries it
  // first.
  if (port_ != 0) port_counter.store(port_);
}

bool server::is_listening() {
  std::lock_guard lock(socket_mutex_);
  return listen_socket_ >= 0 && accept_running_;
}

int server::connection_count() {
  std::shared_lock lock(list_lock_);
  return static_cast<int>(connections_.size());
}

// Index 0 counts video, 1 audio and 2 metadata, as publish_statistics_locked labels them; this
// returns the frame count, and any type above 2 gives 0.
int64_t server::frames_sent(uint16_t type) {
  std::lock_guard lock(housekeeping_mutex_);
  return type <= 2 ? statistics_[type][0] : 0;
}

// True only when all three senders exist; create_multicast_senders resets all three as soon as any
// one fails.
bool server::multicast_ready() {
  std::shared_lock lock(multicast_lock_);
  return multicast_[0] && multicast_[1] && multicast_[2];
}

// Loopback is always accepted and an empty adapter list accepts every address; otherwise the local
// address the peer reached must lie in one of the allowed subnets.
bool server::accepts_local_address(const asio::ip::address_v4& local) const {
  if (local.is_loopback()) return true;
  const auto& allowed = owner_->allowed_adapters();
  if (allowed.empty()) return true;
  for (const subnet_t& subnet : allowed)
    if (Processing::ZAV::Plugins::Lib::network::subnet_contains(subnet, local)) return true;
  return false;
}

// Loops until stopping_ or an accept error that is not transient. Each socket is filtered by local
// address, given its options, admitted through make_room_for and greeted under the exclusive list
// lock with version, identify, capabilities, multicast offer, failover, tally echo and then
// connection metadata. Holding that lock through the greeting keeps fan-out, failover changes and
// metadata changes from slipping in between its messages.
void server::accept_thread() {
  Utilities::Thread::set_thread_name("zavs:accept");
  while (!stopping_) {
    int fd;
    {
      // The listening socket stays open while this thread runs; the destructor only shuts it
      // down before joining.
      fd = options_.accept_call ? options_.accept_call(listen_socket_)
                                : accept4(listen_socket_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) {
      // errno is saved at once, before later calls can overwrite it.
      const int error = errno;
      // During destruction the shutdown makes accept fail, so the error is expected and not
      // logged.
      if (stopping_) break;
      if (transient_accept_error(error)) {
        // Out of descriptors or buffers: give the system a moment before the next try.
        if (resource_error(error)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      logger_->log(log_level::error, "server failed to accept new connection");
      std::lock_guard lock(socket_mutex_);
      // Shut down rather than closed: the descriptor stays valid for the destructor to close, and
      // accept_running_ false makes is_listening report the loss.
      shutdown(listen_socket_, SHUT_RDWR);
      accept_running_ = false;
      break;
    }
    // A connection that arrives while the server stops is closed instead of greeted.
    if (stopping_) {
      close(fd);
      break;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // If getsockname fails, local stays zeroed and the check sees 0.0.0.0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    if (!accepts_local_address(asio::ip::address_v4(ntohl(local.sin_addr.s_addr)))) {
      close(fd);
      continue;
    }
    // Retried on every accepted connection, so multicast endpoints that were unavailable earlier
    // are picked up later; it returns at once once all senders exist.
    create_multicast_senders();
    set_socket_options(fd);

    std::unique_lock lock(list_lock_);
    // make_room_for may close an older silent connection; it runs under the exclusive list lock so
    // the counts it reads cannot change meanwhile.
    if (!make_room_for(fd)) {
      lock.unlock();
      logger_->log(log_level::warning, "server refused a connection: %d connections open",
                   options_.max_connections);
      close(fd);
      continue;
    }
    connection* c = nullptr;
    try {
      // If the constructor throws, the connection is not in the list yet, so only the descriptor
      // needs closing.
      c = new connection(logger_, fd, this);
    } catch (const std::exception&) {
      lock.unlock();
      close(fd);
      continue;
    }
    connections_.push_back(c);
    c->set_initial_burst(true);
    send_version(c);
    send_identify(c);
    send_capabilities(c);
    send_multicast_offer(c);
    send_failover(c);
    send_tally_echo(c, false);
    send_connection_metadata(c);
    c->set_initial_burst(false);
    owner_->on_connection_count(static_cast<int>(connections_.size()));
  }
}

bool server::make_room_for(int fd) {
  // One address may hold at most max_connections_per_address connections, and all of them at
  // most max_connections. At either limit the oldest connection that has not said a word yet
  // is closed for the newcomer (it would be closed for its silence soon anyway), so idle
  // connections cannot lock receivers out; when every holder has spoken, the newcomer is
  // refused. A closed connection leaves the list once its threads end: until then the list may
  // hold up to twice the limit.
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // When getpeername fails or the peer is not IPv4, same stays 0, so only the total limit can
  // trigger, and the search below may close any silent connection.
  const bool known = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                     peer.sin_family == AF_INET;
  const asio::ip::address_v4 address(known ? ntohl(peer.sin_addr.s_addr) : 0);
  int32_t same = 0;
  for (connection* c : connections_)
    if (known && c->peer_address() == address) ++same;
  const int32_t total = static_cast<int32_t>(connections_.size());
  // For example, with max_connections_per_address 2 and max_connections 10, a third connection
  // from an address that holds two finds address_full and may only displace a silent connection
  // from that same address; with 20 entries in the list it is refused outright.
  const bool address_full = same >= options_.max_connections_per_address;
  if (!address_full && total < options_.max_connections) return true;
  // Closed connections not yet removed still count, so this stops the list growing past twice
  // max_connections while their threads end.
  if (total >= 2 * options_.max_connections) return false;
  for (connection* c : connections_) {
    if (address_full && c->peer_address() != address) continue;
    // The is_open test skips connections already closed for an earlier newcomer, so one silent
    // connection is never given up twice.
    if (c->is_open() && !c->greeted()) {
      c->close_socket();
      return true;
    }
  }
  return false;
}

// The connection leaves the keyframe queue under housekeeping_mutex_ before it is deleted, so the
// housekeeping thread cannot reach it afterwards. The tally echo and minimum versions are then
// handled with lock false because the exclusive list lock is already held, and emptying the list
// releases the destructor's wait.
void server::remove_connection(connection* c) {
  {
    std::lock_guard lock(housekeeping_mutex_);
    std::erase(pending_, c);
  }
  std::unique_lock lock(list_lock_);
  std::erase(connections_, c);
  owner_->on_connection_count(static_cast<int>(connections_.size()));
  // Read before delete, since c is gone afterwards; only a connection that held a tally makes the
  // current echo go out again to the rest.
  const bool had_tally = c->has_tally();
  delete c;
  if (had_tally) send_tally_echo(nullptr, false);
  update_minimum_versions(false);
  if (connections_.empty()) list_empty_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// control elements

void server::send_one(wire_message* message, connection* c) {
  // A null message, such as no failover set yet, no multicast offer or no capabilities text, is
  // skipped, so optional greeting parts simply do not go out.
  if (!message || !c) return;
  buffer_pack pack(message_type_metadata, false);
  pack.slots[0] = message;
  c->send_pack(pack);
}

// Takes no lock itself: callers must hold list_lock_, shared or exclusive.
void server::send_to_all(wire_message* message) {
  for (connection* c : connections_) send_one(message, c);
}

void server::send_version(connection* c) { send_one(version_message_.get(), c); }

void server::send_identify(connection* c) { send_one(identify_message_.get(), c); }

// The text depends on the local address the receiver reached, so it is chosen per connection;
// adopt takes over the reference capabilities_message hands back.
void server::send_capabilities(connection* c) {
  wire_message_ref message =
      wire_message_ref::adopt(capabilities_message(c->local_address().to_uint()));
  send_one(message.get(), c);
}

// The offer reference is copied under the multicast lock and sent outside it, so the local
// reference keeps the message alive even if the offer is replaced meanwhile.
void server::send_multicast_offer(connection* c) {
  wire_message_ref offer;
  {
    std::shared_lock lock(multicast_lock_);
    offer = multicast_offer_;
  }
  send_one(offer.get(), c);
}

// With a connection it sends to that one only, and the caller holds the list lock; with null it
// takes the shared list lock and sends to all.
void server::send_failover(connection* c) {
  if (c) {
    send_one(failover_message_.get(), c);
    return;
  }
  std::shared_lock lock(list_lock_);
  send_to_all(failover_message_.get());
}

// lock false is for callers that already hold list_lock_, such as remove_connection under its
// exclusive lock, where locking again would deadlock.
void server::send_tally_echo(connection* c, bool lock) {
  if (c) {
    send_one(tally_echo_message_.get(), c);
    return;
  }
  std::shared_lock<std::shared_mutex> guard(list_lock_, std::defer_lock);
  if (lock) guard.lock();
  send_to_all(tally_echo_message_.get());
}

void server::send_connection_metadata(connection* c) {
  for (const wire_message_ref& m : connection_metadata_) send_one(m.get(), c);
}

// The message is replaced under the exclusive lock so no greeting or fan-out reads it mid-change,
// then sent to everyone under a shared lock; null name or ip become empty attributes.
void server::set_failover(const char* name, const char* ip) {
  {
    std::unique_lock lock(list_lock_);
    failover_message_ = wire_message_ref::adopt(make_control_message(
        xml_element("zav_failover", {{"name", name ? name : ""}, {"ip", ip ? ip : ""}})));
  }
  send_failover(nullptr);
}

wire_message* server::capabilities_message(uint32_t address) {
  auto at = capabilities_cache_.find(address);
  if (at != capabilities_cache_.end()) {
    at->second->add_ref();
    return at->second.get();
  }
  if (capabilities_text_.empty() && web_control_.empty()) return nullptr;
  std::string text;
  if (!capabilities_text_.empty()) {
    text = capabilities_text_;
    replace_all_in_string(text, "%IP%", dotted(address));
  } else {
    std::string web = web_control_;
    replace_all_in_string(web, "%IP%", dotted(address));
    text = xml_element("zav_capabilities", {{"web_control", web}});
  }
  wire_message* message = make_control_message(text);
  if (!message) return nullptr;
  // share gives the cache its own reference beside the one returned to the caller.
  capabilities_cache_.emplace(address, wire_message_ref::share(message));
  return message;
}

void server::add_connection_metadata(const char* text, int64_t timecode, bool as_capabilities,
                                     bool lock, bool send_now) {
  if (!text) return;
  // Text flagged as capabilities, or starting with "<zav_capabilities " (18 characters, space
  // included), replaces the capabilities text instead of being stored as metadata. The per-address
  // cache is cleared so every connection's message is rebuilt from it and resent.
  if (as_capabilities || std::strncmp(text, "<zav_capabilities ", 18) == 0) {
    std::unique_lock<std::shared_mutex> guard(list_lock_, std::defer_lock);
    if (lock) guard.lock();
    capabilities_cache_.clear();
    capabilities_text_ = text;
    for (connection* c : connections_) send_capabilities(c);
    return;
  }
  // Ordinary text becomes a timecoded metadata message that is kept for the greeting of every
  // later connection.
  wire_message_ref message = wire_message_ref::adopt(make_metadata_message(text, timecode));
  if (!message) return;
  {
    std::unique_lock<std::shared_mutex> guard(list_lock_, std::defer_lock);
    if (lock) guard.lock();
    connection_metadata_.push_back(message);
  }
  if (send_now) {
    // With lock true the exclusive lock above has already been released before this shared lock is
    // taken.
    std::shared_lock<std::shared_mutex> guard(list_lock_, std::defer_lock);
    if (lock) guard.lock();
    send_to_all(message.get());
  }
}

// Replaces the whole list under one exclusive lock, so the calls pass lock false; only the entry
// at index goes out to current connections, e.g. index 1 of three sends the second and -1 sends
// none. A capabilities text among them takes the capabilities route and reaches all connections
// regardless of index.
void server::set_connection_metadata(const std::vector<std::string>& texts, int index) {
  std::unique_lock lock(list_lock_);
  connection_metadata_.clear();
  for (size_t i = 0; i < texts.size(); ++i)
    add_connection_metadata(texts[i].c_str(), 0, false, false, static_cast<int>(i) == index);
}

void server::clear_connection_metadata(bool lock) {
  std::unique_lock<std::shared_mutex> guard(list_lock_, std::defer_lock);
  if (lock) guard.lock();
  connection_metadata_.clear();
}

void server::set_quality_change_slow(bool value) {
  std::unique_lock lock(list_lock_);
  const char* flag = value ? "true" : "false";
  std::string text;
  // Sets the flag on the root of the current capabilities text; with no text, or an empty result,
  // a fresh element is built from the flag and the web-control template, whose %IP% the
  // capabilities path fills per address.
  if (!capabilities_text_.empty()) text = set_root_attribute(capabilities_text_, "q_change_slow", flag);
  if (text.empty()) {
    xml_attributes attributes = {{"q_change_slow", flag}};
    if (!web_control_.empty()) attributes.emplace_back("web_control", web_control_);
    text = xml_element("zav_capabilities", attributes);
  }
  add_connection_metadata(text.c_str(), 0, true, false, false);
}

// ---------------------------------------------------------------------------------------------
// receiver aggregates

void server::update_tally(int program_change, int preview_change, bool lock) {
  std::unique_lock<std::shared_mutex> guard(list_lock_, std::defer_lock);
  if (lock) guard.lock();
  program_count_ += program_change;
  preview_count_ += preview_change;
  const bool on_program = program_count_ >= 1;
  const bool on_preview = preview_count_ >= 1;
  tally_echo_message_ =
      wire_message_ref::adopt(make_control_message(tally_echo_text(on_program, on_preview)));
  if (monitor_)
    monitor_->set_properties({{"tally-on-program", on_program ? "true" : "false"},
                              {"tally-on-preview", on_preview ? "true" : "false"}});
  owner_->on_tally(on_program, on_preview);
}

// Eight counters moved by deltas; the owner hears indices 0, 2 and 6, low_quality_wanted reads 0,
// and send reads 1, 3 and 7 to decide on multicast copies.
void server::update_stream_demand(const int32_t (&changes)[8], bool lock) {
  std::unique_lock<std::shared_mutex> guard(list_lock_, std::defer_lock);
  if (lock) guard.lock();
  for (int i = 0; i < 8; ++i) demand_[i] += changes[i];
  owner_->on_stream_demand(demand_[0], demand_[2], demand_[6]);
}

// Counts receivers refusing each codec option; the owner is told an option is usable only while
// its count is 0. A call with two zero changes returns before taking the mutex or notifying.
void server::update_codec_demand(int32_t refusing_skip_block, int32_t refusing_short_dc) {
  if (refusing_skip_block == 0 && refusing_short_dc == 0) return;
  std::lock_guard lock(codec_demand_mutex_);
  codec_demand_[0] += refusing_skip_block;
  codec_demand_[1] += refusing_short_dc;
  owner_->on_receiver_codec_options(codec_demand_[0] == 0, codec_demand_[1] == 0);
}

// Takes the per-component minimum over connections that report versions; 2147483647 left in place
// means nobody reported and becomes 1, and the first component is raised to at least 2. For
// example, (3,2,5) and (4,1,6) give (3,1,5), and no connections give (2,1,1); the owner is told
// only when the result changed.
void server::update_minimum_versions(bool lock) {
  std::unique_lock<std::shared_mutex> guard(list_lock_, std::defer_lock);
  if (lock) guard.lock();
  const int32_t before[3] = {min_versions_[0], min_versions_[1], min_versions_[2]};
  int32_t m[3] = {2147483647, 2147483647, 2147483647};
  for (connection* c : connections_) {
    int32_t v[3];
    if (!c->versions(v[0], v[1], v[2])) continue;
    for (int i = 0; i < 3; ++i) m[i] = std::min(m[i], v[i]);
    if (m[0] == 1 && m[1] == 1 && m[2] == 1) break;
  }
  for (int32_t& value : m)
    if (value == 2147483647) value = 1;
  if (m[0] == 1) m[0] = 2;
  std::memcpy(min_versions_, m, sizeof m);
  if (m[0] != before[0] || m[1] != before[1] || m[2] != before[2])
    owner_->on_minimum_versions(m[0], m[1], m[2]);
}

// ---------------------------------------------------------------------------------------------
// housekeeping

void server::queue_keyframe_request(connection* c, int receiver_video_version) {
  {
    std::lock_guard lock(housekeeping_mutex_);
    // The request joins the housekeeping queue, once per connection, while frames are resent,
    // before the first placeholders went out, or for receiver video versions above 4; otherwise
    // the placeholder pair goes straight to that connection, outside the mutex.
    if (resend_last_frame_ || !placeholders_sent_ || receiver_video_version > 4) {
      if (std::find(pending_.begin(), pending_.end(), c) == pending_.end()) pending_.push_back(c);
      housekeeping_condition_.notify_all();
      return;
    }
  }
  send_placeholders_to(c);
}

namespace {
// Fills slots 0 and 2, the same slots send keeps as the high and low frames.
void fill_placeholder_pack(buffer_pack& pack) {
  pack.slots[0] = make_compressed_placeholder(true);
  pack.slots[2] = make_compressed_placeholder(false);
}
}  // namespace

void server::send_placeholders_once() {
  // exchange makes this broadcast happen at most once in the server's life, even with concurrent
  // callers.
  if (placeholders_sent_.exchange(true)) return;
  buffer_pack pack(message_type_video, true);
  fill_placeholder_pack(pack);
  std::shared_lock lock(list_lock_);
  for (connection* c : connections_) c->make_item(pack, true);
}

void server::send_placeholders_to(connection* c) {
  buffer_pack pack(message_type_video, true);
  fill_placeholder_pack(pack);
  c->make_item(pack, true);
}

// Takes the same two routes as the housekeeping thread; argument 2 is what it passes when
// receivers of both qualities asked.
void server::request_keyframe() {
  if (keyframe_requests_as_metadata_) {
    const int64_t timecode = 0;
    owner_->on_metadata(&timecode, "<zav_video request_keyframe=\"true\"/>");
  } else {
    owner_->on_keyframe_request(2);
  }
}

// The timecode is the first 8 bytes of the type header; the payload is cut at its first NUL, so a
// 6-byte payload "ab\0cd\0" forwards "ab", and a null payload forwards empty text.
void server::forward_metadata(wire_message* message) {
  int64_t timecode = 0;
  std::memcpy(&timecode, message->type_header(), sizeof timecode);
  const uint8_t* payload = message->part_data(0);
  const uint32_t size = message->payload_size();
  std::string text(reinterpret_cast<const char*>(payload), payload ? size : 0);
  text.resize(std::strlen(text.c_str()));
  owner_->on_metadata(&timecode, text.c_str());
}

// Types above 2 are ignored; one frame and its bytes are added under housekeeping_mutex_.
void server::count_sent(uint16_t type, uint64_t bytes) {
  if (type > 2) return;
  bool first_change;
  {
    std::lock_guard lock(housekeeping_mutex_);
    statistics_[type][0] += 1;
    statistics_[type][1] += static_cast<int64_t>(bytes);
    first_change = !statistics_changed_;
    statistics_changed_ = true;
  }
  // Only the first change since the last publication shortens the housekeeping thread's wait;
  // waking it for every item sent would cost a thread switch per frame and connection.
  if (first_change) housekeeping_condition_.notify_all();
}

// Called with housekeeping_mutex_ held. Clearing the flag makes the next count_sent wake the
// housekeeping thread again.
void server::publish_statistics_locked() {
  if (!statistics_changed_ || !monitor_) return;
  statistics_changed_ = false;
  auto text = [](int64_t v) { return format_string("%ld", static_cast<long>(v)); };
  monitor_->set_properties({{"metadata-frames-sent", text(statistics_[2][0])},
                            {"metadata-bytes-sent", text(statistics_[2][1])},
                            {"audio-frames-sent", text(statistics_[1][0])},
                            {"audio-bytes-sent", text(statistics_[1][1])},
                            {"video-frames-sent", text(statistics_[0][0])},
                            {"video-bytes-sent", text(statistics_[0][1])}});
}

// Turning resending off drops the kept frames and wakes the thread, whose next pass treats queued
// connections as keyframe requests instead.
void server::stop_resending() {
  if (!resend_last_frame_) return;
  {
    std::lock_guard lock(housekeeping_mutex_);
    resend_last_frame_ = false;
    kept_high_.reset();
    kept_low_.reset();
  }
  housekeeping_condition_.notify_all();
}

// Each pass waits on the condition for a time set by state: the owner's interval when idle, at
// most 5 s while statistics wait to be published, 250 ms while resending and 50 ms for keyframe
// requests. After the wait it runs the owner's tick once per interval, publishes statistics about
// every five seconds, and then either resends the kept frame or merges keyframe requests into one
// owner call.
void server::housekeeping_thread() {
  using clock = std::chrono::system_clock;
  Utilities::Thread::set_thread_name("zavs:resend");
  const int interval = owner_->housekeeping_interval_ms();
  const int capped = std::min(interval, 5000);
  auto last_tick = clock::now();
  auto last_statistics = clock::now();
  bool held_back = false;  // the last pass left a resend to a frame going out
  while (!stopping_) {
    std::unique_lock lock(housekeeping_mutex_);
    const bool had_pending = !pending_.empty();
    int wait_ms;
    if (pending_.empty()) {
      // For example, an interval of 10000 ms with changed statistics waits 5000 ms.
      wait_ms = statistics_changed_ ? capped : interval;
    } else {
      wait_ms = resend_last_frame_ ? 250 : 50;
    }
    // A resend held back goes on at once when its frame went out before this thread waited.
    const bool go_on = held_back && frames_going_out_ == 0;
    held_back = false;
    if (!stop_marker_ && !go_on)
      housekeeping_condition_.wait_until(lock, clock::now() + std::chrono::milliseconds(wait_ms));
    const auto now = clock::now();
    if (now - last_tick >= std::chrono::milliseconds(interval)) {
      owner_->on_housekeeping();
      last_tick = now;
    }
    // 4999999999 ns is just under five seconds.
    if (now - last_statistics > std::chrono::nanoseconds(4999999999)) {
      publish_statistics_locked();
      last_statistics = now;
    }
    if (pending_.empty() || stop_marker_) continue;
    if (resend_last_frame_) {
      // While a frame goes out the kept one is older than it; the end of its fan-out wakes this
      // thread.
      held_back = frames_going_out_ > 0;
      if (held_back || (!kept_high_ && !kept_low_)) continue;
      // code_deferred_proxy may release the mutex while encoding, so every condition is checked
      // again after it.
      const bool looked_for_low = code_deferred_proxy(lock);
      held_back = frames_going_out_ > 0;
      if (held_back || stop_marker_ || !resend_last_frame_ || pending_.empty()) continue;
      buffer_pack pack(message_type_video, false);
      pack.slots[0] = kept_high_.get();
      pack.slots[2] = kept_low_.get();
      // Equal slots mean the full-quality message stands in for the low-quality one.
      const bool stand_in = kept_low_.get() == kept_high_.get();
      std::deque<connection*> still;
      for (connection* c : pending_) {
        // One that switched to low quality after the proxy was looked for would get the
        // full-quality stand-in, and no proxy after it: the next pass, at once, codes its proxy.
        if (stand_in && !looked_for_low && c->needs_low_quality_resend()) {
          still.push_back(c);
          held_back = true;
          continue;
        }
        // A connection still needing a resend after this send stays queued for the next pass.
        if (c->needs_resend()) send(pack, c);
        if (c->needs_resend()) still.push_back(c);
      }
      pending_.swap(still);
      continue;
    }
    // Keyframe requests that woke this thread wait one short cycle for others to join them, so
    // that receivers of both qualities asking at once make one request.
    if (!had_pending) continue;
    bool low = false, high = false;
    for (connection* c : pending_) {
      int32_t quality;
      // A connection for which keyframe_wait reports false contributes nothing and is dropped with
      // the queue.
      if (c->keyframe_wait(quality)) (quality == 0 ? low : high) = true;
    }
    pending_.clear();
    // Released before calling the owner, so its callbacks can queue requests or submit frames,
    // which take this mutex.
    lock.unlock();
    if (keyframe_requests_as_metadata_) {
      if (low || high) {
        const int64_t timecode = 0;
        owner_->on_metadata(&timecode, "<zav_video request_keyframe=\"true\"/>");
      }
    } else if (low) {
      owner_->on_keyframe_request(high ? 2 : 0);
    } else if (high) {
      owner_->on_keyframe_request(1);
    }
  }
}

bool server::code_deferred_proxy(std::unique_lock<std::mutex>& lock) {
  // The full-quality message stood in for the low-quality one, which nobody took when the frame
  // went out; a receiver switching to low quality gets the real one. Coding it takes a decode, a
  // scale and an encode, so it is done only when such a receiver waits for it, and without this
  // mutex, which every submitted frame takes too: frames go on out meanwhile. The variant is kept
  // only while its frame is still the last and none is going out; a newer one brings its own
  // variant or stand-in, which is coded in turn if a receiver still waits (one that got the newer
  // frame waits no more).
  while (resend_last_frame_ && !stop_marker_ && kept_low_ && kept_low_.get() == kept_high_.get()) {
    bool low_wanted = false;
    for (connection* c : pending_) low_wanted = low_wanted || c->needs_low_quality_resend();
    if (!low_wanted) return false;
    // The local reference keeps the full message alive while the mutex is released for encoding.
    const wire_message_ref full = kept_high_;
    lock.unlock();
    wire_message_ref proxy = wire_message_ref::adopt(owner_->encode_deferred_proxy(full.get()));
    lock.lock();
    if (frames_going_out_ > 0) return true;
    // A newer frame replaced the kept one meanwhile, so the loop checks again against that frame.
    if (kept_high_.get() != full.get()) continue;
    if (proxy && kept_low_.get() == full.get()) kept_low_ = std::move(proxy);
    return true;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// fan-out

bool server::low_quality_wanted() {
  std::shared_lock lock(list_lock_);
  return demand_[0] > 0;  // low-quality receivers, those on multicast included
}

// A shared-lock check serves the common case, and the exclusive re-check stops two callers from
// building senders twice. All three endpoints are needed, or nothing changes and a later call
// retries. The offer is built once and kept, while senders are rebuilt whenever any is missing.
void server::create_multicast_senders() {
  if (!owner_->multicast_send_enabled()) return;
  {
    std::shared_lock lock(multicast_lock_);
    if (multicast_offer_ && multicast_[0] && multicast_[1] && multicast_[2]) return;
  }
  std::unique_lock lock(multicast_lock_);
  if (multicast_offer_ && multicast_[0] && multicast_[1] && multicast_[2]) return;
  uint32_t hops[3] = {};
  const stream_endpoint_t* endpoints[3] = {owner_->video_multicast_endpoint(0, &hops[0]),
                                           owner_->video_multicast_endpoint(1, &hops[1]),
                                           owner_->audio_multicast_endpoint(&hops[2])};
  if (!endpoints[0] || !endpoints[1] || !endpoints[2]) return;
  if (!multicast_offer_) {
    logger_->log(log_level::info, "video multicast @ %s (%s) (lowQ)",
                 endpoints[0]->address_text.c_str(), endpoints[0]->id_text.c_str());
    logger_->log(log_level::info, "video multicast @ %s (%s) (highQ)",
                 endpoints[1]->address_text.c_str(), endpoints[1]->id_text.c_str());
    logger_->log(log_level::info, "audio multicast @ %s (%s)", endpoints[2]->address_text.c_str(),
                 endpoints[2]->id_text.c_str());
    std::string text = format_string(
        "<zav_multicast_v2><stream type=\"%s\" address=\"%s\" id=\"%s\"/><stream "
        "type=\"%s\" address=\"%s\" id=\"%s\"/><stream type=\"%s\" address=\"%s\" "
        "id=\"%s\"/></zav_multicast_v2>",
        multicast_type_video_low, endpoints[0]->address_text.c_str(),
        endpoints[0]->id_text.c_str(), multicast_type_video_high,
        endpoints[1]->address_text.c_str(), endpoints[1]->id_text.c_str(), multicast_type_audio,
        endpoints[2]->address_text.c_str(), endpoints[2]->id_text.c_str());
    // Anything longer than 511 bytes loses its tail.
    if (text.size() > 511) text.resize(511);
    multicast_offer_ = wire_message_ref::adopt(make_control_message(text));
  }
  bool failed = false;
  for (int i = 0; i < 3; ++i) {
    multicast_[i].reset();
    ZAV_multicast::send::config_multicast_type config;
    config.address = endpoints[i]->address;
    config.port = static_cast<uint16_t>(endpoints[i]->port);
    config.stream_id = endpoints[i]->stream_id;
    // Hops are capped at 255, so 300 becomes 255.
    config.hops = static_cast<int32_t>(std::min<uint32_t>(hops[i], 255));
    try {
      multicast_[i] = std::make_unique<ZAV_multicast::send>(config);
      failed = failed || multicast_[i]->failed();
    } catch (const std::exception&) {
      failed = true;
    }
  }
  if (failed) {
    // Any failure resets all three, so multicast_ready stays false and the next call rebuilds
    // them.
    for (auto& sender : multicast_) sender.reset();
    logger_->log(log_level::warning, "error creating multicast senders");
  } else {
    logger_->log(log_level::info, "multicast senders created");
  }
}

// With a connection, only its item is built and packetized, as the sole message (index 0), and
// queued. With null, the frame fans out to every connection and to the multicast slots.
void server::send(const buffer_pack& pack, connection* c) {
  if (c) {
    buffer_item* item = c->make_item(pack, false);
    if (!item) return;
    if (item->kind == transport_kind::udp) {
      std::lock_guard lock(udp_packetizer_mutex_);
      const scatter_list pieces = item->gather();
      const auto& packets = (*udp_packetizer_)([&](size_t m, size_t p) -> ZAV_multicast::udp_span {
        if (m != 0 || p >= pieces.size()) return {};
        return {pieces[p].data, pieces[p].size};
      });
      // packets[0] belongs to the only message given.
      if (!packets.empty()) item->udp_packets = packets[0];
    } else if (item->kind == transport_kind::quic) {
      std::lock_guard lock(quic_packetizer_mutex_);
      const scatter_list pieces = item->gather();
      const auto& packets = quic_packetizer_([&](uint64_t m, uint64_t p) {
        return quic_part(m == 0 ? &pieces : nullptr, p);
      });
      if (!packets.empty()) item->quic_packets = packets[0];
    }
    c->push_item(item);
    return;
  }

  // A kept frame resent meanwhile would reach receivers after this one.
  const bool keeps = pack.type == message_type_video && resend_last_frame_;
  if (keeps) {
    std::lock_guard lock(housekeeping_mutex_);
    // While this count is above zero, the housekeeping thread holds resends back.
    ++frames_going_out_;
  }

  struct entry {
    connection* target;
    buffer_item* item;
    int multicast_slot;
    scatter_list pieces;
  };
  std::vector<entry> entries;
  // The shared list lock is held for the whole fan-out, so no connection can be removed and
  // deleted while its items are built and pushed.
  std::shared_lock list_lock(list_lock_);
  const bool multicast_possible = owner_->multicast_send_enabled();
  if (multicast_possible) {
    auto add_multicast = [&](wire_message* m, int slot, uint32_t quality) {
      buffer_item* item = new_buffer_item(m);
      item->quality = quality;
      if (quality == 0 && m->type_header_size() >= 40) {
        video_type_header f;
        if (read_video_type_header(*m, f) && f.quality != 0) {
          item->type_header_copy.assign(m->type_header(), m->type_header() + m->type_header_size());
          item->header_copy.assign(m->header_data(), m->header_data() + wire_header_size);
          const int32_t zero = 0;
          std::memcpy(item->type_header_copy.data() + video_quality_offset, &zero, 4);
        }
      }
      entries.push_back({nullptr, item, slot, {}});
    };
    // Copies go out only when demand counter 7 (audio), 1 (low video) or 3 (high video) is
    // positive; low takes slot 2, else 3, and high takes slot 0, else 1.
    if (pack.type == message_type_audio && pack.slots[0] && demand_[7] > 0) {
      add_multicast(pack.slots[0], 2, 2);
    } else if (pack.type == message_type_video) {
      wire_message* low = pack.slots[2] ? pack.slots[2] : pack.slots[3];
      wire_message* high = pack.slots[0] ? pack.slots[0] : pack.slots[1];
      if (low && demand_[1] > 0) add_multicast(low, 0, 0);
      if (high && demand_[3] > 0) add_multicast(high, 1, 1);
    }
  }
  for (connection* target : connections_) {
    buffer_item* item = target->make_item(pack, false);
    if (item) entries.push_back({target, item, -1, {}});
  }

  // One UDP (and one QUIC) packetizer call per quality: every UDP (QUIC) receiver of that
  // quality shares it.
  std::vector<size_t> lists[3];       // UDP: low, high, audio
  std::vector<size_t> quic_lists[3];  // QUIC: the same
  // Multicast entries always go to the UDP packetizer and connection entries by their transport;
  // entries of other kinds need no packets. Audio goes to group 2, quality-1 video to 1 and other
  // video to 0.
  for (size_t i = 0; i < entries.size(); ++i) {
    entry& e = entries[i];
    const bool udp = e.multicast_slot >= 0 || e.item->kind == transport_kind::udp;
    const bool quic = e.multicast_slot < 0 && e.item->kind == transport_kind::quic;
    if (!udp && !quic) continue;
    std::vector<size_t>* group = udp ? lists : quic_lists;
    const uint16_t type = e.item->message->type();
    if (type == message_type_audio) group[2].push_back(i);
    else if (type == message_type_video) group[e.item->quality == 1 ? 1 : 0].push_back(i);
  }
  if (!quic_lists[0].empty() || !quic_lists[1].empty() || !quic_lists[2].empty()) {
    std::lock_guard lock(quic_packetizer_mutex_);
    for (const std::vector<size_t>& group : quic_lists) {
      // An item whose pieces cannot be gathered has no part 0, which would end the run early.
      std::vector<size_t> list;
      for (size_t i : group)
        if (entries[i].item->gather(entries[i].pieces)) list.push_back(i);
      if (list.empty()) continue;
      const auto& packets = quic_packetizer_([&](uint64_t m, uint64_t p) {
        return quic_part(m < list.size() ? &entries[list[m]].pieces : nullptr, p);
      });
      // packets[k] belongs to the item at list[k].
      for (size_t k = 0; k < list.size() && k < packets.size(); ++k)
        entries[list[k]].item->quic_packets = packets[k];
    }
  }
  if (!lists[0].empty() || !lists[1].empty() || !lists[2].empty()) {
    std::lock_guard lock(udp_packetizer_mutex_);
    for (const std::vector<size_t>& list : lists) {
      if (list.empty()) continue;
      for (size_t i : list) entries[i].item->gather(entries[i].pieces);
      const auto& packets = (*udp_packetizer_)([&](size_t m, size_t p) -> ZAV_multicast::udp_span {
        if (m >= list.size()) return {};
        const scatter_list& pieces = entries[list[m]].pieces;
        if (p >= pieces.size()) return {};
        return {pieces[p].data, pieces[p].size};
      });
      for (size_t k = 0; k < list.size() && k < packets.size(); ++k)
        entries[list[k]].item->udp_packets = packets[k];
    }
  }

  const bool any_multicast =
      std::any_of(entries.begin(), entries.end(), [](const entry& e) { return e.multicast_slot >= 0; });
  // Taken shared and only when a multicast entry exists, so senders cannot be reset mid-use while
  // other fan-outs still proceed.
  std::shared_lock<std::shared_mutex> multicast_guard(multicast_lock_, std::defer_lock);
  if (any_multicast) multicast_guard.lock();
  for (entry& e : entries) {
    if (e.target) {
      e.target->push_item(e.item);
      continue;
    }
    ZAV_multicast::send* sender = multicast_[e.multicast_slot].get();
    // A missing sender or an item without UDP packets is freed instead of sent.
    if (!sender || !e.item->udp_packets) {
      free_buffer_item(e.item);
      continue;
    }
    const uint16_t type = e.item->message->type();
    const uint64_t bytes = e.item->wire_size();
    const frame_duration_t& d = e.item->message->frame_duration_const();
    std::pair<int, int> duration{0, 0};
    // Without congestion control the duration passed is {0, 0}.
    if (owner_->multicast_send_congestion_control())
      duration = {static_cast<int>(d.numerator), static_cast<int>(d.denominator)};
    buffer_item* item = e.item;
    (*sender)(item->udp_packets, duration, [item](bool) { free_buffer_item(item); });
    count_sent(type, bytes);
  }
  if (any_multicast) multicast_guard.unlock();
  list_lock.unlock();

  // The counter drops first, then the sent frame becomes the kept one; only slots present are
  // replaced, so a pack without slot 2 keeps the previous low message. Waiting requests are woken
  // once this is done.
  if (keeps) {
    bool waiting;
    {
      std::lock_guard lock(housekeeping_mutex_);
      --frames_going_out_;
      if (resend_last_frame_) {
        if (pack.slots[0]) kept_high_ = wire_message_ref::share(pack.slots[0]);
        if (pack.slots[2]) kept_low_ = wire_message_ref::share(pack.slots[2]);
      }
      waiting = !pending_.empty();
    }
    // Resends held back while the frame went out.
    if (waiting) housekeeping_condition_.notify_all();
  }
}

}  // namespace zav::reference::send
