/*
 * Keeps one control connection to a sender alive on a reconnect thread, which dials, announces the
 * receiver, then sends queued metadata commands until the link drops. Media arrives per kind
 * (video, audio) over unicast UDP, TCP, QUIC or multicast endpoints that this receiver opens and
 * names in its enabled-streams offer, and each message is handed to the input stage. A routing
 * switch or a failover hands the source to a delegate receiver_wrapper. While one exists, queries,
 * captures and metadata are forwarded to it under a shared hold of delegate_lock_, and changes to
 * it take that lock exclusively. Streams being dropped are gathered into lists and destroyed after
 * the locks are released. Streams dropped by transport threads are retired to the reconnect thread
 * instead.
 */
#include "recv/receiver.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>

#include "core/address_helpers.h"
#include "core/clock.h"
#include "core/config_values.h"
#include "core/thread_attributes.h"
#include "core/xml_parse.h"
#include "recv/control_elements.h"
#include "recv/receiver_wrapper.h"

namespace zav::reference::recv {

namespace net = Processing::ZAV::Plugins::Lib::network;
namespace cfg = Processing::ZAV::Config;

namespace {

// queue_metadata refuses a message once this many commands are waiting. wake() appends its empty
// commands without this check.
constexpr size_t max_queued_commands = 64;
constexpr int retry_pause_ms = 500;
constexpr int failover_pause_ms = 5;
// Compared with a strict greater-than in adapters(), so the cached list is rebuilt once it is
// older than this many nanoseconds.
constexpr int64_t adapter_refresh_ns = 14'999'999'999;
// Room kept after each payload received over a data transport: the video decoders read a little
// beyond the end.
constexpr uint32_t video_slack = 32;

// Indexes the two-element per-kind arrays (stream ids, id texts, unicast streams, receive modes),
// and is the kind number hashed into each stream id.
enum stream_index { video_index = 0, audio_index = 1 };

bool get_flag(const receiver_settings& settings, const char* key) {
  return cfg::config_store::get_bool(settings.config.get(), key);
}

// Takes ownership of the stream into the closing list and leaves the slot null; an empty slot adds
// nothing. The stream is destroyed when the list is cleared or goes out of scope, which callers
// arrange after releasing their locks.
void move_to(receiver::stream_list& closing, std::unique_ptr<tcp_udp_stream>& stream) {
  if (stream) closing.push_back(std::move(stream));
}

// Compares only the prefix's length, so an empty prefix matches every text.
bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

std::string address_and_port(uint32_t address, uint16_t port) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

// "host:port" of a text with a scheme ("zav://192.168.1.20:5961/..."), when the host is an IPv4
// literal and the port a valid number.
bool read_url_host_port(const std::string& url, uint32_t& address, uint16_t& port) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr a{};
  if (inet_pton(AF_INET, rest.substr(0, colon).c_str(), &a) != 1) return false;
  const uint16_t p = net::parse_port(rest.substr(colon + 1));
  // parse_port yields 0 for text it cannot take, and port 0 is treated as no port.
  if (p == 0) return false;
  address = a.s_addr;
  port = p;
  return true;
}

// The decoder kinds and GPU list of a "zav_video_codec" element, handed to the input stage.
void apply_decoder_preferences(input& stage, const rapidxml::xml_node<>& root) {
  // Bit 4 is always set; a type containing "software" adds 2 and one containing "hardware" adds 1.
  // The test is a substring search, so "hardware,software" gives 7.
  uint64_t kinds = 4;
  if (rapidxml::xml_attribute<>* type = root.first_attribute("type")) {
    const std::string t(type->value(), type->value_size());
    if (t.find("software") != std::string::npos) kinds |= 2;
    if (t.find("hardware") != std::string::npos) kinds |= 1;
  }
  codecs::gpu_preference_list gpus;
  if (rapidxml::xml_node<>* list = root.first_node("preferred_gpus")) {
    for (auto* gpu = list->first_node("gpu"); gpu; gpu = gpu->next_sibling("gpu")) {
      rapidxml::xml_attribute<>* name = gpu->first_attribute("name");
      // A gpu element without a name, or with an empty one, is left out of the list.
      if (!name || name->value_size() == 0) continue;
      // Match mode 1 by default. A compare value equal to "substr", or to a leading part of it,
      // ignoring case, gives 0, because strncasecmp compares only the value's length.
      int32_t match = 1;
      if (rapidxml::xml_attribute<>* compare = gpu->first_attribute("compare")) {
        if (compare->value_size() > 0 &&
            strncasecmp(compare->value(), "substr", compare->value_size()) == 0)
          match = 0;
      }
      gpus.push_back({std::string(name->value(), name->value_size()), match});
    }
  }
  stage.set_decoder_preferences(kinds, gpus);
}

}  // namespace

// Initialisation order matters: the clamped redirect depth is written into decode_ before the
// input stage is built from it. Stream ids, allowed subnets, the source address, the tally and the
// enabled streams follow. Since connected_ is still false, the tally and enabled-streams texts are
// only recorded here. announce() sends them after the first connect.
receiver::receiver(const receiver_params& p, receiver_settings& settings)
    : settings_(settings),
      source_name_(p.source_name),
      given_url_(p.source_url),
      receiver_name_(p.receiver_name),
      version_text_(version_element()),
      parent_(p.parent),
      redirect_depth_(std::min(p.decode.redirect_depth, 8)),
      decode_(p.decode),
      unicast_enable_(get_flag(settings, "zav.unicast.recv.enable")),
      unicast_loopback_(get_flag(settings, "zav.unicast.recv.loopback")),
      tcp_enable_(get_flag(settings, "zav.tcp.recv.enable")),
      tcp_loopback_(get_flag(settings, "zav.tcp.recv.loopback")),
      quic_enable_(get_flag(settings, "zav.rudp.recv.enable") &&
                   cfg::rudp_supported("zav.rudp.recv.enable")),
      quic_loopback_(get_flag(settings, "zav.rudp.recv.loopback")),
      properties_(settings.monitor.get(), p.parent == nullptr) {
  // p.decode may carry a depth above 8. The input stage must see the same clamped value that
  // make_delegate counts down from.
  decode_.redirect_depth = redirect_depth_;
  input_ = std::make_unique<input>(*this, decode_);

  // Stream ids tell this receiver's streams from any other's that reach the same port.
  net::minstd_generator engine;
  {
    // The seed is kept in 1..2147483646: the modulus removes the top value and a zero result is
    // replaced by 1.
    const uint32_t seed = std::random_device{}() % 2147483647u;
    engine.seed(seed == 0 ? 1 : seed);
  }
  // The salt bytes are the value of this pointer, the address of the settings object, passed to
  // make_stream_id with the names and kind.
  const receiver_settings* salt = &settings_;
  const auto draw_ids = [&](uint32_t ids[2], std::string texts[2]) {
    for (int kind : {video_index, audio_index}) {
      ids[kind] = net::make_stream_id(engine, source_name_, receiver_name_, uint16_t(kind), 2,
                                      &salt, sizeof salt);
      texts[kind] = std::to_string(ids[kind]);
    }
  };
  // Ids are drawn only for transports enabled in the configuration. offer_endpoints uses them only
  // when that transport is offered.
  if (unicast_enable_) draw_ids(udp_ids_, udp_id_texts_);
  if (quic_enable_) draw_ids(quic_ids_, quic_id_texts_);
  // The video group follows the quality preference; set_multicast_endpoints chooses it before
  // any group is known. (Reading the preference here would take the settings' lock inside the
  // handle's lock, the reverse of the order a quality change takes them in.)

  try {
    // Any exception while parsing or filtering leaves both lists empty, and the connection then
    // binds to no particular local address.
    allowed_subnets_ = net::filter_local_subnets(net::parse_subnet_list(
        cfg::config_store::get_string(settings_.config.get(), "zav.adapters.allowed")));
    for (const net::subnet_t& s : allowed_subnets_) {
      // Only IPv4 subnets yield a local address. It is stored in network byte order, the form
      // reconnect_thread passes to connection.
      if (s.address.is_v4()) allowed_local_addresses_.push_back(htonl(s.address.to_v4().to_uint()));
    }
  } catch (const std::exception&) {
    allowed_subnets_.clear();  // the system chooses
    allowed_local_addresses_.clear();
  }
  set_source_url(p.source_url);
  set_tally(false, false);
  const bool streams[3] = {p.enabled_video, p.enabled_audio, p.enabled_metadata};
  write_enabled_streams(streams, false);
}

// Starts the reconnect thread only if none is joinable, so a second call does nothing.
void receiver::start() {
  if (!reconnect_.joinable()) reconnect_ = std::thread([this] { reconnect_thread(); });
}

// stopping_ comes first, so connect, join_multicast and offer_endpoints stop opening endpoints or
// delegates. wake() releases the reconnect thread if it waits for a command, and the join lets it
// close its link. The delegate is detached under the exclusive lock and deleted after it, then the
// input stage goes, and any queued commands are dropped last.
receiver::~receiver() {
  stopping_ = true;
  wake();
  if (reconnect_.joinable()) reconnect_.join();
  // A routing switch on the audio thread may have opened endpoints after the thread closed its
  // own; with stopping_ set none opens any more.
  close_all_streams();
  receiver_wrapper* delegate;
  {
    std::unique_lock lock(delegate_lock_);
    delegate = exchange_delegate(nullptr);
  }
  delete delegate;
  input_.reset();
  std::lock_guard guard(queue_mutex_);
  drain_commands();
}

// Returns a copy, so callers may use the list after adapter_mutex_ is released.
std::vector<net::network_adapter_t> receiver::adapters() {
  std::lock_guard guard(adapter_mutex_);
  const int64_t now = Utilities::Thread::now_ns();
  // Filled at the first use, then refreshed at most every 15 s.
  if (!adapters_filled_ || now - adapters_refreshed_ns_ > adapter_refresh_ns) {
    adapter_cache_ = net::enumerate_adapters(false);
    adapters_refreshed_ns_ = now;
    adapters_filled_ = true;
  }
  return adapter_cache_;
}

void receiver::set_source_url(const std::string& url) {
  {
    // The groups belonged to the sender there was; its streams stay as they are.
    std::lock_guard guard(stream_lock_);
    video_multicast_[0].endpoint = video_multicast_[1].endpoint = audio_multicast_.endpoint = {};
  }
  uint32_t address = 0;
  uint16_t port = 0;
  if (!read_url_host_port(url, address, port)) {
    std::string text = url;
    if (text.empty() || !net::parse_host_port(text, address, port)) address = port = 0;
  }
  if (address != 0 && address != htonl(INADDR_LOOPBACK) && net::is_local_ipv4(address, adapters()))
    address = htonl(INADDR_LOOPBACK);
  std::lock_guard guard(address_mutex_);
  address_ = address;
  port_ = port;
  // Stays empty when there is no address, which log lines and properties then show.
  address_text_ = address ? address_and_port(address, port) : std::string();
}

uint32_t receiver::address() const {
  std::lock_guard guard(address_mutex_);
  return address_;
}

uint16_t receiver::port() const {
  std::lock_guard guard(address_mutex_);
  return port_;
}

std::string receiver::address_text() const {
  std::lock_guard guard(address_mutex_);
  return address_text_;
}

// Sends only when the state changes or no tally text exists yet; the text is kept so
// resend_tally_and_metadata can repeat it after each connect. The result is always true.
bool receiver::set_tally(bool on_program, bool on_preview) {
  std::lock_guard guard(tally_mutex_);
  if (on_program != on_program_ || on_preview != on_preview_ || tally_text_.empty()) {
    tally_text_ = tally_element(on_program, on_preview);
    send_metadata(tally_text_.c_str(), 0, false, false);
  }
  on_program_ = on_program;
  on_preview_ = on_preview;
  return true;
}

// Goes to the delegate when one exists. While connect is deleting one (detaching_), the text is
// refused rather than queued for this receiver's own sender.
bool receiver::send_metadata(const char* text, int64_t timecode, bool filter, bool first_version) {
  if (!text || !*text) return false;
  std::shared_lock lock(delegate_lock_);
  if (delegate_) return delegate_->send_metadata(text, timecode, filter, first_version);
  if (detaching_) return false;
  return queue_metadata(text, timecode, filter, first_version);
}

// Lock-free mirror of delegate_ for transport threads, kept by exchange_delegate.
bool receiver::has_delegate() { return delegated_.load(std::memory_order_acquire); }

// Every caller holds delegate_lock_ exclusively. delegated_ is stored before the swap so
// has_delegate matches the pointer readers see next.
receiver_wrapper* receiver::exchange_delegate(receiver_wrapper* next) {
  delegated_.store(next != nullptr, std::memory_order_release);
  return std::exchange(delegate_, next);
}

receiver_wrapper* receiver::delegate() {
  std::shared_lock lock(delegate_lock_);
  return delegate_;
}

// The delegate gets the frame first; with no delegate, or one that refuses it, the input stage
// takes it.
void receiver::deliver_to_delegate(ZAVlib_metadata_frame_t& frame) {
  {
    std::shared_lock lock(delegate_lock_);
    if (delegate_ && delegate_->push_metadata_frame(frame)) return;
  }
  input_->push_metadata_frame(frame);
}

// The shared lock is held across whichever call runs, so the delegate cannot be swapped or deleted
// during a forwarded call. connect deletes a delegate only after detaching it.
template <typename ToDelegate, typename Here>
auto receiver::delegated(ToDelegate to_delegate, Here here) {
  std::shared_lock lock(delegate_lock_);
  return delegate_ ? to_delegate(*delegate_) : here();
}

// A connected own link answers true without the lock; otherwise only a delegate can report a
// connection.
bool receiver::is_connected() {
  if (connected_) return true;
  return delegated([](receiver_wrapper& d) { return d.is_connected(); }, [] { return false; });
}

void receiver::get_performance(ZAVlib_recv_performance_t* total,
                               ZAVlib_recv_performance_t* dropped) {
  delegated([&](receiver_wrapper& d) { d.get_performance(total, dropped); },
            [&] { input_->get_performance(total, dropped); });
}

void receiver::get_queue(ZAVlib_recv_queue_t* queue) {
  delegated([&](receiver_wrapper& d) { d.get_queue(queue); }, [&] { input_->get_queue(queue); });
}

bool receiver::ptz_is_supported() {
  return delegated([](receiver_wrapper& d) { return d.ptz_is_supported(); },
                   [&] { return input_->sender_state().ptz_supported(); });
}

bool receiver::kvm_is_supported() {
  return delegated([](receiver_wrapper& d) { return d.kvm_is_supported(); },
                   [&] { return input_->sender_state().kvm_supported(); });
}

bool receiver::recording_is_supported() {
  return delegated([](receiver_wrapper& d) { return d.recording_is_supported(); },
                   [&] { return input_->sender_state().recording_supported(); });
}

bool receiver::recording_is_recording() {
  return delegated([](receiver_wrapper& d) { return d.recording_is_recording(); },
                   [&] { return input_->sender_state().recording_active(); });
}

char* receiver::get_web_control() {
  return delegated([](receiver_wrapper& d) { return d.get_web_control(); },
                   [&] { return input_->sender_state().web_control(); });
}

char* receiver::recording_get_filename() {
  return delegated([](receiver_wrapper& d) { return d.recording_get_filename(); },
                   [&] { return input_->sender_state().recording_filename(); });
}

char* receiver::recording_get_error() {
  return delegated([](receiver_wrapper& d) { return d.recording_get_error(); },
                   [&] { return input_->sender_state().recording_error(); });
}

bool receiver::recording_get_times(ZAVlib_recv_recording_times_t* times) {
  return delegated([&](receiver_wrapper& d) { return d.recording_get_times(times); },
                   [&] { return input_->sender_state().recording_times(times); });
}

// With no delegate, this ends a capture waiting in the input stage. connect calls it first so that
// waiting captures return and release their shared lock.
void receiver::signal_status_change() {
  delegated([](receiver_wrapper& d) { d.signal_status_change(); },
            [&] { input_->abort_capture(); });
}

// The shared lock is held for the whole capture, up to timeout_ms. connect's exclusive lock
// therefore waits for running captures, which is why connect signals a status change before taking
// it.
int32_t receiver::capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                             ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
  std::shared_lock lock(delegate_lock_);
  if (delegate_) return delegate_->capture_v3(video, audio, metadata, timeout_ms);
  return input_->capture(video, audio, metadata, timeout_ms, false);
}

int32_t receiver::capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                             ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
  std::shared_lock lock(delegate_lock_);
  if (delegate_) return delegate_->capture_v2(video, audio, metadata, timeout_ms);
  return input_->capture_v2(video, audio, metadata, timeout_ms);
}

// Returns false at once when no routing switch is running; otherwise waits until connect clears
// the flag and returns true.
bool receiver::wait_connect_done() {
  std::unique_lock guard(switch_mutex_);
  if (!connect_in_progress_) return false;
  switch_done_.wait(guard, [&] { return !connect_in_progress_; });
  return true;
}

// With a delegate, its application stream choice is remembered, and it is detached and deleted
// outside the lock. Without one, this receiver's own choice is remembered. A name or URL turns off
// the own streams and starts a delegate with the remembered choice. Empty ones return to this
// sender: writing all-off and then the remembered set marks each enabled kind as changed, so fresh
// endpoints are offered.
void receiver::connect(const std::string& name, const std::string& url) {
  if (stopping_) return;
  {
    std::lock_guard guard(switch_mutex_);
    connect_in_progress_ = true;
  }
  signal_status_change();
  settings_.logger->log(cfg::log_level::info, "%s routed to %s @ %s", source_name_.c_str(),
                        name.empty() ? "?" : name.c_str(), url.empty() ? "?" : url.c_str());
  std::unique_lock lock(delegate_lock_);
  bool remembered[3];
  if (delegate_) {
    delegate_->get_application_streams(remembered);
    receiver_wrapper* old = exchange_delegate(nullptr);
    // While the lock is released for the delete, send_metadata sees no delegate. This flag makes
    // it refuse instead of queueing for this sender.
    detaching_ = true;
    lock.unlock();
    delete old;  // outside the lock: forwarded calls never wait on its destructor
    lock.lock();
    detaching_ = false;
  } else {
    std::lock_guard guard(streams_mutex_);
    remembered[0] = enabled_video_;
    remembered[1] = enabled_audio_;
    remembered[2] = enabled_metadata_;
  }
  const bool off[3] = {false, false, false};
  stream_list closing;
  if (stopping_) {
    // Being destroyed: no new delegate may outlive the destructor's clean-up.
  } else if (!name.empty() || !url.empty()) {
    // This sender stops sending media; the delegate takes the new source.
    write_enabled_streams_locked(off, true, closing);
    // make_delegate returns null when the wrapper cannot be started. The own streams then stay off
    // and delegate_ stays empty.
    exchange_delegate(make_delegate(name, url, remembered));
  } else {
    // Back to this sender: the full offer for the remembered streams goes out again.
    write_enabled_streams_locked(off, true, closing);
    write_enabled_streams_locked(remembered, true, closing);
  }
  lock.unlock();
  // Dropped streams are destroyed here, after delegate_lock_ is released.
  closing.clear();
  {
    std::lock_guard guard(switch_mutex_);
    connect_in_progress_ = false;
  }
  switch_done_.notify_all();
}

// The delegate gets one less redirect level, both as its delegation depth and in its decode
// settings. It identifies itself with the name of the top receiver in the parent chain.
receiver_wrapper* receiver::make_delegate(const std::string& name, const std::string& url,
                                          const bool streams[3]) {
  delegate_params d;
  d.source_name = name;
  d.source_url = url;
  d.parent = this;
  d.delegation_depth = redirect_depth_ - 1;
  d.identify_name = top_receiver_name();
  d.decode = decode_;
  d.decode.redirect_depth = redirect_depth_ - 1;
  for (int i = 0; i < 3; ++i) d.enabled_streams[i] = streams[i];
  try {
    return new receiver_wrapper(d, settings_);
  } catch (const std::exception&) {
    return nullptr;  // no delegate could be started: this receiver stays as it is
  }
}

void receiver::set_failover(const std::string& name, const std::string& url) {
  std::lock_guard guard(failover_mutex_);
  failover_name_ = name;
  failover_url_ = url;
}

// Returns true while a failover already serves. It refuses at depth 0, with no failover source
// configured, or when the failover URL or name is the current source. A fresh delegate is created
// only when none exists and the receiver is not stopping.
bool receiver::start_failover() {
  if (failover_active_) return true;
  if (redirect_depth_ <= 0) return false;
  std::string name, url;
  {
    std::lock_guard guard(failover_mutex_);
    name = failover_name_;
    url = failover_url_;
  }
  if (name.empty() && url.empty()) return false;
  // A failover source that is the source itself is never taken.
  if (!url.empty()) {
    std::string copy = url;
    uint32_t address = 0;
    uint16_t port = 0;
    // The URL is compared with the address set_source_url stored, which already has local adapters
    // replaced by 127.0.0.1.
    if (net::parse_host_port(copy, address, port) && address == this->address() &&
        port == this->port())
      return false;
  }
  if (!name.empty() && strcasecmp(name.c_str(), source_name_.c_str()) == 0) return false;
  {
    std::unique_lock lock(delegate_lock_);
    if (delegate_ || stopping_) return false;  // routed elsewhere already
    bool streams[3];
    {
      std::lock_guard guard(streams_mutex_);
      streams[0] = enabled_video_;
      streams[1] = enabled_audio_;
      streams[2] = enabled_metadata_;
    }
    exchange_delegate(make_delegate(name, url, streams));
    // A delegate that could not be started leaves the failover inactive. reconnect_thread then
    // pauses retry_pause_ms instead of failover_pause_ms.
    if (!delegate_) return false;
  }
  settings_.logger->log(cfg::log_level::info, "%s failing over to %s @ %s", source_name_.c_str(),
                        name.empty() ? "?" : name.c_str(), url.empty() ? "?" : url.c_str());
  failover_active_ = true;
  return true;
}

// Called by reconnect_thread right after its own link connects. connect with empty name and URL
// deletes the failover delegate and restores the remembered streams.
void receiver::end_failover() {
  if (!failover_active_) return;
  connect(std::string(), std::string());
  failover_active_ = false;
}

// Follows parent_ up to the receiver that has none; for a receiver without a parent this is its
// own name.
const std::string& receiver::top_receiver_name() const {
  const receiver* r = this;
  while (r->parent_) r = r->parent_;
  return r->receiver_name_;
}

// Queues a command only while connected and not stopping. Filtered application texts named
// "<zav_video " or "<zav_enabled_streams " are dropped but reported as sent. A "<zav_video_codec "
// element is applied locally and never sent.
bool receiver::queue_metadata(const char* text, int64_t timecode, bool filter, bool first_version) {
  if (!text || !*text || stopping_ || !connected_) return false;
  if (filter && (starts_with(text, "<zav_video ") || starts_with(text, "<zav_enabled_streams "))) {
    return true;  // the application may not send these: reported as sent
  }
  // The decoder preference element is consumed here, never sent. A quality request while
  // multicast is allowed may select the other video group: the stage hands the sender's groups
  // over again, and the request is sent as usual.
  const bool decoder_preference = starts_with(text, "<zav_video_codec ");
  if (decoder_preference || (!filter && multicast_allowed_ && starts_with(text, "<zav_video "))) {
    try {
      // A copy is parsed because rapidxml parses in place and writes into its buffer.
      std::string buffer = text;
      rapidxml::xml_document<> doc;
      parse_xml_bounded(doc, buffer.data());
      rapidxml::xml_node<>* root = doc.first_node();
      if (!root) return false;
      if (!decoder_preference) {
        // Only a quality attribute re-applies the multicast offers; the element is still queued
        // for sending below.
        if (root->first_attribute("quality")) input_->reapply_multicast_offers();
      } else {
        apply_decoder_preferences(*input_, *root);
        return true;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  const int32_t announced = input_->sender_state().announced_version();
  // The first version element always goes as version 1. Otherwise the sender's announced version
  // is clamped to 1..3: announced 0 gives 1, 2 gives 2, 5 gives 3.
  const uint16_t version = first_version ? 1 : uint16_t(announced < 1 ? 1 : std::min(announced, 3));
  wire_message_ref message = metadata_message(text, timecode, version);
  if (!message) return false;
  {
    std::lock_guard guard(queue_mutex_);
    // A full queue drops the message and reports failure rather than blocking the caller.
    if (commands_.size() >= max_queued_commands) return false;
    commands_.push_back(std::move(message));
  }
  queue_changed_.notify_all();
  return true;
}

// Sent now, to the delegate if one exists, and remembered so resend_tally_and_metadata repeats it
// after each connect. Video and enabled-streams elements are neither sent nor kept.
void receiver::add_connection_metadata(const char* text) {
  if (!text || starts_with(text, "<zav_video ") || starts_with(text, "<zav_enabled_streams "))
    return;
  send_metadata(text, 0, false, false);
  std::lock_guard guard(metadata_mutex_);
  connection_metadata_.push_back(text);
}

void receiver::clear_connection_metadata() {
  std::lock_guard guard(metadata_mutex_);
  connection_metadata_.clear();
}

void receiver::resend_tally_and_metadata() {
  // A delegate's sender gets the top-level receiver's tally and connection metadata.
  if (parent_) {
    parent_->resend_tally_and_metadata();
    return;
  }
  {
    std::lock_guard guard(tally_mutex_);
    send_metadata(tally_text_.c_str(), 0, false, false);
  }
  std::lock_guard guard(metadata_mutex_);
  for (const std::string& text : connection_metadata_) send_metadata(text.c_str(), 0, false, false);
}

// Takes delegate_lock_ exclusively so a delegate cannot appear or go during the update. Dropped
// streams are destroyed after it is released.
bool receiver::write_enabled_streams(const bool* streams, bool send_now) {
  stream_list closing;
  bool result;
  {
    std::unique_lock lock(delegate_lock_);
    result = write_enabled_streams_locked(streams, send_now, closing);
  }
  closing.clear();
  return result;
}

// A null streams argument keeps the current choice and marks both kinds changed, which re-offers
// every enabled kind; announce() uses this after a connect. A real choice goes to a delegate if
// one exists. An identical choice with a recorded text returns false. Otherwise the result says
// whether anything changed.
bool receiver::write_enabled_streams_locked(const bool* streams, bool send_now,
                                            stream_list& closing) {
  if (streams && delegate_) {
    return delegate_->set_enabled_streams_always(streams[0], streams[1], streams[2]);
  }
  std::unique_lock guard(streams_mutex_);
  bool result = true;
  bool video_changed = true, audio_changed = true;
  if (streams) {
    bool video = streams[0], audio = streams[1];
    const bool metadata = streams[2];
    // The metadata-only and audio-only settings override what the application asked for.
    if (settings_.metadata_only) video = audio = false;
    if (settings_.audio_only) video = false;
    video_changed = video != enabled_video_;
    audio_changed = audio != enabled_audio_;
    if (!video_changed && !audio_changed && metadata == enabled_metadata_ &&
        !enabled_streams_text_.empty())
      return false;
    // Clearing the recorded text means a later call with the same choice is not skipped, so a
    // choice stored while not connected is still sent later.
    enabled_streams_text_.clear();
    result = video_changed || audio_changed || metadata != enabled_metadata_;
    enabled_video_ = video;
    enabled_audio_ = audio;
    enabled_metadata_ = metadata;
    if (!send_now || !connected_) return result;
  }
  enabled_streams_offer offer;
  offer.video = enabled_video_;
  offer.audio = enabled_audio_;
  offer.metadata = enabled_metadata_;
  // Kestrel tools are left out only when the input stage passes video through in the older format.
  offer.kestrel_tools = !(input_->passes_video_through() && !input_->new_format_passthrough());
  {
    // A sender on this machine is reached over 127.0.0.1 (set_source_url).
    const bool on_this_machine = address() == htonl(INADDR_LOOPBACK);
    // Each transport is offered only if enabled in the configuration, and for a sender on this
    // machine only if its loopback flag is also set.
    const bool udp = unicast_enable_ && (!on_this_machine || unicast_loopback_);
    const bool tcp = tcp_enable_ && (!on_this_machine || tcp_loopback_);
    const bool quic = quic_enable_ && (!on_this_machine || quic_loopback_);
    std::lock_guard streams_guard(stream_lock_);
    const bool enabled[2] = {enabled_video_, enabled_audio_};
    const bool changed[2] = {video_changed, audio_changed};
    stream_endpoints_offer* endpoints[2] = {&offer.video_endpoints, &offer.audio_endpoints};
    for (int kind : {video_index, audio_index}) {
      // A disabled kind loses every endpoint, multicast and unicast alike.
      if (!enabled[kind]) {
        if (kind == video_index) {
          move_to(closing, video_multicast_[0].stream);
          move_to(closing, video_multicast_[1].stream);
        } else {
          move_to(closing, audio_multicast_.stream);
        }
        move_to(closing, udp_streams_[kind]);
        move_to(closing, tcp_streams_[kind]);
        move_to(closing, quic_streams_[kind]);
      } else if (changed[kind]) {
        // An unchanged kind keeps its endpoints and names none.
        offer_endpoints(kind, udp, tcp, quic, *endpoints[kind], closing);
      }
    }
  }
  // The text is built under streams_mutex_ and queued after it is released. If not connected,
  // queue_metadata refuses it, and announce() sends it again.
  enabled_streams_text_ = enabled_streams_element(offer);
  const std::string text = enabled_streams_text_;
  guard.unlock();
  queue_metadata(text.c_str(), 0, false, false);
  return result;
}

// Callers hold stream_lock_. Video endpoints reserve video_slack bytes; audio reserves none.
// Multicast is joined when the link allows it, and otherwise that kind's groups are dropped.
void receiver::offer_endpoints(int kind, bool udp, bool tcp, bool quic,
                               stream_endpoints_offer& offer, stream_list& closing) {
  offer.offered = true;
  const uint32_t slack = kind == video_index ? video_slack : 0;
  if (multicast_allowed_) {
    offer.multicast = true;
    join_multicast(kind == video_index, kind == audio_index);
  } else if (kind == video_index) {
    move_to(closing, video_multicast_[0].stream);
    move_to(closing, video_multicast_[1].stream);
  } else {
    move_to(closing, audio_multicast_.stream);
  }
  // Only the sender on the sender-receiver connection may deliver into the endpoints.
  const asio::ip::address sender = asio::ip::address_v4(ntohl(address()));
  // An endpoint that exists stays; one that could not be opened leaves the transport out.
  const auto open = [&](bool offered, std::unique_ptr<tcp_udp_stream>& stream, int32_t stream_kind,
                        const std::string& id_text) -> tcp_udp_stream* {
    if (!offered) {
      move_to(closing, stream);
      return nullptr;
    }
    // An existing stream is reused. A new one is opened only when missing and the receiver is not
    // stopping.
    if (!stream && !stopping_)
      stream = tcp_udp_stream::create(stream_kind, *this, id_text, allowed_subnets_, sender, slack);
    // A stream created without a transport is dropped, and a null result leaves that transport's
    // port and id out of the offer.
    if (stream && !stream->has_transport()) move_to(closing, stream);
    return stream.get();
  };
  if (tcp_udp_stream* s = open(udp, udp_streams_[kind], tcp_udp_stream::kind_udp_unicast,
                               udp_id_texts_[kind])) {
    offer.udp_port = int32_t(s->port());
    offer.udp_id = udp_ids_[kind];
  }
  if (tcp_udp_stream* s = open(tcp, tcp_streams_[kind], tcp_udp_stream::kind_multi_tcp, "")) {
    offer.tcp_port = int32_t(s->port());
  }
  if (tcp_udp_stream* s = open(quic, quic_streams_[kind], tcp_udp_stream::kind_quic,
                               quic_id_texts_[kind])) {
    offer.quic_port = int32_t(s->port());
    offer.quic_id = quic_ids_[kind];
  }
}

// Slot 0 holds the high group and slot 1 the low one. A slot whose endpoint changed loses its
// stream. When quality_low flips from false to true, selected becomes 1 and the stream of slot 0
// is dropped. Streams are destroyed when closing goes out of scope, after stream_lock_ is
// released.
void receiver::set_multicast_endpoints(const stream_endpoint_t& low, const stream_endpoint_t& high,
                                       const stream_endpoint_t& audio) {
  bool prefer_low;
  {
    std::shared_lock guard(settings_.quality_lock);
    prefer_low = settings_.quality_low;
  }
  bool video_on, audio_on;
  {
    std::lock_guard guard(streams_mutex_);
    video_on = enabled_video_;
    audio_on = enabled_audio_;
  }
  stream_list closing;
  {
    std::lock_guard guard(stream_lock_);
    // A stream of a group that changed belonged to the old group.
    const auto store = [&](multicast_slot& slot, const stream_endpoint_t& offer) {
      if (same_stream_endpoint(slot.endpoint, offer)) return;
      slot.endpoint = offer;
      move_to(closing, slot.stream);
    };
    store(video_multicast_[0], high);
    store(video_multicast_[1], low);
    store(audio_multicast_, audio);
    const int selected = prefer_low ? 1 : 0;
    if (selected != selected_video_) {
      move_to(closing, video_multicast_[selected_video_].stream);
      selected_video_ = selected;
    }
    if (multicast_allowed_) join_multicast(video_on, audio_on);
  }
}

// Callers hold stream_lock_. A slot is joined only if it has no stream yet and a specified group
// address, so an empty endpoint does nothing.
void receiver::join_multicast(bool video, bool audio) {
  if (stopping_) return;
  const auto join = [&](multicast_slot& slot, uint32_t slack) {
    if (!slot.stream && !slot.endpoint.address.is_unspecified())
      slot.stream = tcp_udp_stream::create_multicast(*this, slot.endpoint, slack);
  };
  if (video) join(video_multicast_[selected_video_], video_slack);
  if (audio) join(audio_multicast_, 0);
}

// Multicast stays off until reconnect_thread sets multicast_allowed_ again after the next
// successful connect.
void receiver::close_multicast(stream_list& closing) {
  for (multicast_slot* slot : {&video_multicast_[0], &video_multicast_[1], &audio_multicast_}) {
    move_to(closing, slot->stream);
    slot->endpoint = {};
  }
  multicast_allowed_ = false;
}

void receiver::close_unicast_streams(stream_list& closing) {
  for (int kind : {video_index, audio_index}) {
    move_to(closing, udp_streams_[kind]);
    move_to(closing, tcp_streams_[kind]);
    move_to(closing, quic_streams_[kind]);
  }
}

// Retired streams are collected too, so nothing opened by any thread is left once this returns.
void receiver::close_all_streams() {
  stream_list closing;
  {
    std::lock_guard guard(stream_lock_);
    close_unicast_streams(closing);
    close_multicast(closing);
  }
  {
    std::lock_guard guard(retired_mutex_);
    for (auto& stream : retired_) closing.push_back(std::move(stream));
    retired_.clear();
  }
  closing.clear();
}

// The swap empties retired_ under its mutex, and the streams are destroyed when closing leaves
// scope, outside that mutex.
void receiver::close_retired_streams() {
  stream_list closing;
  {
    std::lock_guard guard(retired_mutex_);
    closing.swap(retired_);
  }
}

// For multicast only the currently selected video group counts. An unknown kind or stream kind
// yields false.
bool receiver::has_stream(int kind, int32_t stream_kind) {
  if (kind != video_index && kind != audio_index) return false;
  std::lock_guard guard(stream_lock_);
  switch (stream_kind) {
    case tcp_udp_stream::kind_udp_unicast:
      return udp_streams_[kind] != nullptr;
    case tcp_udp_stream::kind_multi_tcp:
      return tcp_streams_[kind] != nullptr;
    case tcp_udp_stream::kind_quic:
      return quic_streams_[kind] != nullptr;
    case tcp_udp_stream::kind_udp_multicast:
      return kind == video_index ? video_multicast_[selected_video_].stream != nullptr
                                 : audio_multicast_.stream != nullptr;
    default:
      return false;
  }
}

// Yields -1 for an unknown kind, and also for either kind after a disconnect, before any media
// arrived.
int32_t receiver::receive_mode(int kind) {
  if (kind != video_index && kind != audio_index) return -1;
  std::lock_guard guard(receive_mode_mutex_);
  return receive_modes_[kind];
}

// Messages from the control link come in with mode 0. Media records its receive mode and
// properties only while no delegate serves. Any other path's endpoints of that kind are then
// retired. Every message, media or not, goes to the input stage; a refused push wakes the
// reconnect thread.
void receiver::on_message(wire_message* message, int32_t mode) {
  const bool media =
      message && (message->type() == message_type_video || message->type() == message_type_audio);
  if (media) {
    if (mode == 0 && !logged_single_tcp_.exchange(true)) {
      settings_.logger->log(cfg::log_level::info, "%s receiving via single-TCP",
                            source_name_.c_str());
    }
    const int kind = message->type() == message_type_video ? video_index : audio_index;
    if (!has_delegate()) {
      {
        std::lock_guard guard(receive_mode_mutex_);
        receive_modes_[kind] = mode;
      }
      properties_.on_media(*message, mode);
    }
    // The sender uses one path per kind: the endpoints of the others go. The lock is only
    // tried (its holders may be closing the stream that delivered this message); busy, the
    // next message tries again. They are closed on the reconnect thread, since two transport
    // threads closing each other's streams would wait for each other.
    stream_list closing;
    // The lock is only tried: a holder may be destroying the very stream whose thread is running
    // here, and waiting would deadlock. A busy lock leaves the endpoints for the next media
    // message.
    if (std::unique_lock guard(stream_lock_, std::try_to_lock); guard.owns_lock()) {
      if (mode != tcp_udp_stream::kind_udp_multicast) {
        if (kind == video_index) {
          move_to(closing, video_multicast_[0].stream);
          move_to(closing, video_multicast_[1].stream);
        } else {
          move_to(closing, audio_multicast_.stream);
        }
      }
      if (mode != tcp_udp_stream::kind_udp_unicast) move_to(closing, udp_streams_[kind]);
      if (mode != tcp_udp_stream::kind_multi_tcp) move_to(closing, tcp_streams_[kind]);
      if (mode != tcp_udp_stream::kind_quic) move_to(closing, quic_streams_[kind]);
    }
    if (!closing.empty()) {
      {
        std::lock_guard guard(retired_mutex_);
        for (auto& stream : closing) retired_.push_back(std::move(stream));
      }
      wake();
    }
  }
  if (!input_->push_message(message)) wake();
}

// Appends an empty command. The reconnect thread's wait returns, it skips the null command, and
// the loop runs close_retired_streams and checks stopping_.
void receiver::wake() {
  {
    std::lock_guard guard(queue_mutex_);
    commands_.emplace_back();
  }
  queue_changed_.notify_all();
}

// Callers hold queue_mutex_.
void receiver::drain_commands() {
  commands_.clear();
}

// Returns true when the full pause passed and false when stopping_ ended it. The predicate checks
// only stopping_, so a wake() without a stop does not cut the pause short.
bool receiver::sleep_unless_stopping(int milliseconds) {
  std::unique_lock guard(queue_mutex_);
  return !queue_changed_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                  [&] { return stopping_.load(); });
}

// Called right after connected_ is set, since queue_metadata refuses while not connected. The
// version element is queued first and always as version 1. Then come the identify element, the
// quality text, the full enabled-streams offer, and the tally and connection metadata.
void receiver::announce() {
  queue_metadata(version_text_.c_str(), 0, false, true);
  if (!receiver_name_.empty())
    queue_metadata(identify_element(receiver_name_).c_str(), 0, false, false);
  {
    std::shared_lock guard(settings_.quality_lock);
    if (!settings_.quality_text.empty())
      queue_metadata(settings_.quality_text.c_str(), 0, false, false);
  }
  write_enabled_streams(nullptr, true);
  resend_tally_and_metadata();
}

// Each pass first destroys retired streams and checks for a stop. A connected link blocks for the
// next command and sends it. Otherwise all per-connection state is reset, the address is refreshed
// from the finder, and a dial is tried. A success ends any failover and announces; a failure
// pauses and may start a failover.
void receiver::reconnect_thread() {
  Utilities::Thread::set_thread_name("zavr:reconn");
  std::unique_ptr<connection> link;
  // Chooses at random among the allowed local addresses for each dial.
  std::mt19937 pick(std::random_device{}());
  for (;;) {
    close_retired_streams();
    if (stopping_) {
      close_all_streams();
      if (link) link->close();
      properties_.reset(true, has_delegate());
      return;
    }
    if (link && link->is_connected()) {
      wire_message_ref command;
      {
        std::unique_lock guard(queue_mutex_);
        queue_changed_.wait(guard, [&] { return !commands_.empty(); });
        command = std::move(commands_.front());
        commands_.pop_front();
      }
      if (command) link->send_message(*command);
      continue;
    }

    // Cleared before streams close so queue_metadata and write_enabled_streams_locked stop sending
    // to the dead link.
    connected_ = false;
    input_->clear_queues();
    input_->sender_state().reset_sender_version();
    close_all_streams();
    {
      std::lock_guard guard(receive_mode_mutex_);
      receive_modes_[video_index] = receive_modes_[audio_index] = -1;
    }
    if (link) {
      settings_.logger->log(cfg::log_level::info, "disconnected from %s", source_name_.c_str());
      link->close();
      link.reset();
      local_port_ = 0;
      properties_.reset(false, has_delegate());
    }
    {
      std::lock_guard guard(queue_mutex_);
      drain_commands();
    }

    if (settings_.finder && !source_name_.empty()) {
      // A source the finder lists is dialled where it is announced now; one it cannot see (or
      // not yet) at the url it was given.
      mdns::service_record record;
      const bool listed =
          settings_.finder->find_source_by_name(source_name_, record) && !record.url.empty();
      // The given URL is used whenever the finder does not list the name, so a vanished source
      // falls back to it rather than to the last announced address.
      set_source_url(listed ? record.url : given_url_);
    }
    const uint32_t address = this->address();
    const uint16_t port = this->port();
    if (address != 0 && port != 0) {
      // 0 means no particular local address, used when no allowed subnet gave one.
      const uint32_t local =
          allowed_local_addresses_.empty()
              ? 0
              : allowed_local_addresses_[pick() % allowed_local_addresses_.size()];
      link = std::make_unique<connection>([this](wire_message* m) { on_message(m, 0); }, address, port,
                                          local);
      bool timed_out = false;
      if (link->connect(timed_out)) {
        // connected_ is still false here, so the restored stream choice is only recorded;
        // announce() below sends it.
        end_failover();
        {
          const auto local_adapters = adapters();
          std::lock_guard guard(stream_lock_);
          // Set under stream_lock_ because offer_endpoints and set_multicast_endpoints read it
          // under that lock.
          multicast_allowed_ = link->multicast_allowed(settings_.config.get(), local_adapters);
        }
        local_port_ = link->local_port();
        connected_ = true;
        settings_.logger->log(cfg::log_level::info, "connected to %s @ %s", source_name_.c_str(),
                              address_text().c_str());
        properties_.connected(address_text());
        announce();
        continue;
      }
      link.reset();
    }
    // A refused connect pauses as long as an unanswered one: no busy loop against a dead port.
    // While a failover delegate serves, the own sender is tried again after 5 ms.
    sleep_unless_stopping(start_failover() ? failover_pause_ms : retry_pause_ms);
  }
}

}  // namespace zav::reference::recv
