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
#include "core/thread_attributes.h"
#include "core/xml_parse.h"
#include "recv/control_elements.h"
#include "recv/receiver_wrapper.h"

namespace zav::reference::recv {

namespace net = Processing::ZAV::Plugins::Lib::network;
namespace cfg = Processing::ZAV::Config;

namespace {

constexpr size_t max_queued_commands = 64;
constexpr int retry_pause_ms = 500;
constexpr int failover_pause_ms = 5;
constexpr int64_t adapter_refresh_ns = 14'999'999'999;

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
  if (p == 0) return false;
  address = a.s_addr;
  port = p;
  return true;
}

}  // namespace

receiver::receiver(const receiver_params& p, receiver_settings& settings)
    : settings_(settings),
      source_name_(p.source_name),
      given_url_(p.source_url),
      receiver_name_(p.receiver_name),
      version_text_(version_element()),
      parent_(p.parent),
      redirect_depth_(std::min(p.decode.redirect_depth, 8)),
      decode_(p.decode) {
  decode_.redirect_depth = redirect_depth_;
  input_ = std::make_unique<input>(*this, decode_);
  try {
    for (const net::subnet_t& s : net::filter_local_subnets(net::parse_subnet_list(
             cfg::config_store::get_string(settings_.config.get(), "zav.adapters.allowed")))) {
      if (s.address.is_v4()) allowed_local_addresses_.push_back(htonl(s.address.to_v4().to_uint()));
    }
  } catch (const std::exception&) {
    allowed_local_addresses_.clear();  // the system chooses
  }
  set_source_url(p.source_url);
  set_tally(false, false);
  const bool streams[3] = {p.enabled_video, p.enabled_audio, p.enabled_metadata};
  write_enabled_streams(streams, false);
}

void receiver::start() {
  if (!reconnect_.joinable()) reconnect_ = std::thread([this] { reconnect_thread(); });
}

receiver::~receiver() {
  stopping_ = true;
  wake();
  if (reconnect_.joinable()) reconnect_.join();
  receiver_wrapper* delegate;
  {
    std::unique_lock lock(delegate_lock_);
    delegate = std::exchange(delegate_, nullptr);
  }
  delete delegate;
  input_.reset();
  std::lock_guard guard(queue_mutex_);
  drain_commands();
}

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

bool receiver::send_metadata(const char* text, int64_t timecode, bool filter, bool first_version) {
  if (!text || !*text) return false;
  std::shared_lock lock(delegate_lock_);
  if (delegate_) return delegate_->send_metadata(text, timecode, filter, first_version);
  if (detaching_) return false;
  return queue_metadata(text, timecode, filter, first_version);
}

bool receiver::has_delegate() {
  std::shared_lock lock(delegate_lock_);
  return delegate_ != nullptr;
}

receiver_wrapper* receiver::delegate() {
  std::shared_lock lock(delegate_lock_);
  return delegate_;
}

void receiver::deliver_to_delegate(ZAVlib_metadata_frame_t& frame) {
  {
    std::shared_lock lock(delegate_lock_);
    if (delegate_ && delegate_->push_metadata_frame(frame)) return;
  }
  input_->push_metadata_frame(frame);
}

template <typename ToDelegate, typename Here>
auto receiver::delegated(ToDelegate to_delegate, Here here) {
  std::shared_lock lock(delegate_lock_);
  return delegate_ ? to_delegate(*delegate_) : here();
}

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

void receiver::signal_status_change() {
  delegated([](receiver_wrapper& d) { d.signal_status_change(); },
            [&] { input_->abort_capture(); });
}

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

bool receiver::wait_connect_done() {
  std::unique_lock guard(switch_mutex_);
  if (!connect_in_progress_) return false;
  switch_done_.wait(guard, [&] { return !connect_in_progress_; });
  return true;
}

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
    receiver_wrapper* old = std::exchange(delegate_, nullptr);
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
  if (stopping_) {
    // Being destroyed: no new delegate may outlive the destructor's clean-up.
  } else if (!name.empty() || !url.empty()) {
    // This sender stops sending media; the delegate takes the new source.
    write_enabled_streams_locked(off, true);
    delegate_ = make_delegate(name, url, remembered);
  } else {
    // Back to this sender: the full offer for the remembered streams goes out again.
    write_enabled_streams_locked(off, true);
    write_enabled_streams_locked(remembered, true);
  }
  lock.unlock();
  {
    std::lock_guard guard(switch_mutex_);
    connect_in_progress_ = false;
  }
  switch_done_.notify_all();
}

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
    delegate_ = make_delegate(name, url, streams);
    if (!delegate_) return false;
  }
  settings_.logger->log(cfg::log_level::info, "%s failing over to %s @ %s", source_name_.c_str(),
                        name.empty() ? "?" : name.c_str(), url.empty() ? "?" : url.c_str());
  failover_active_ = true;
  return true;
}

void receiver::end_failover() {
  if (!failover_active_) return;
  connect(std::string(), std::string());
  failover_active_ = false;
}

const std::string& receiver::top_receiver_name() const {
  const receiver* r = this;
  while (r->parent_) r = r->parent_;
  return r->receiver_name_;
}

bool receiver::queue_metadata(const char* text, int64_t timecode, bool filter, bool first_version) {
  if (!text || !*text || stopping_ || !connected_) return false;
  if (filter && (starts_with(text, "<zav_video ") || starts_with(text, "<zav_enabled_streams "))) {
    return true;  // the application may not send these: reported as sent
  }
  if (starts_with(text, "<zav_video_codec ")) {
    // The decoder preference element is consumed here, never sent.
    try {
      std::string buffer = text;
      rapidxml::xml_document<> doc;
      parse_xml_bounded(doc, buffer.data());
      rapidxml::xml_node<>* root = doc.first_node();
      if (!root) return false;
      uint64_t kinds = 4;
      if (rapidxml::xml_attribute<>* type = root->first_attribute("type")) {
        const std::string t(type->value(), type->value_size());
        if (t.find("software") != std::string::npos) kinds |= 2;
        if (t.find("hardware") != std::string::npos) kinds |= 1;
      }
      codecs::gpu_preference_list gpus;
      if (rapidxml::xml_node<>* list = root->first_node("preferred_gpus")) {
        for (auto* gpu = list->first_node("gpu"); gpu; gpu = gpu->next_sibling("gpu")) {
          rapidxml::xml_attribute<>* name = gpu->first_attribute("name");
          if (!name || name->value_size() == 0) continue;
          int32_t match = 1;
          if (rapidxml::xml_attribute<>* compare = gpu->first_attribute("compare")) {
            if (compare->value_size() > 0 &&
                strncasecmp(compare->value(), "substr", compare->value_size()) == 0)
              match = 0;
          }
          gpus.push_back({std::string(name->value(), name->value_size()), match});
        }
      }
      input_->set_decoder_preferences(kinds, gpus);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  const int32_t announced = input_->sender_state().announced_version();
  const uint16_t version = first_version ? 1 : uint16_t(announced < 1 ? 1 : std::min(announced, 3));
  wire_message_ref message = metadata_message(text, timecode, version);
  if (!message) return false;
  {
    std::lock_guard guard(queue_mutex_);
    if (commands_.size() >= max_queued_commands) return false;
    commands_.push_back(std::move(message));
  }
  queue_changed_.notify_all();
  return true;
}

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

bool receiver::write_enabled_streams(const bool* streams, bool send_now) {
  std::unique_lock lock(delegate_lock_);
  return write_enabled_streams_locked(streams, send_now);
}

bool receiver::write_enabled_streams_locked(const bool* streams, bool send_now) {
  std::unique_lock guard(streams_mutex_);
  bool result = true;
  if (streams) {
    bool video = streams[0], audio = streams[1];
    const bool metadata = streams[2];
    if (settings_.metadata_only) video = audio = false;
    if (settings_.audio_only) video = false;
    if (video == enabled_video_ && audio == enabled_audio_ && metadata == enabled_metadata_ &&
        !enabled_streams_text_.empty())
      return false;
    enabled_streams_text_.clear();
    result = video != enabled_video_ || audio != enabled_audio_ || metadata != enabled_metadata_;
    enabled_video_ = video;
    enabled_audio_ = audio;
    enabled_metadata_ = metadata;
    if (!send_now || !connected_) return result;
  }
  enabled_streams_offer offer;
  offer.video = enabled_video_;
  offer.audio = enabled_audio_;
  offer.metadata = enabled_metadata_;
  offer.kestrel_tools = !(input_->passes_video_through() && !input_->new_format_passthrough());
  enabled_streams_text_ = enabled_streams_element(offer);
  const std::string text = enabled_streams_text_;
  guard.unlock();
  queue_metadata(text.c_str(), 0, false, false);
  return result;
}

void receiver::on_message(wire_message* message, int32_t mode) {
  if (mode == 0 && message &&
      (message->type() == message_type_video || message->type() == message_type_audio) &&
      !logged_single_tcp_.exchange(true)) {
    settings_.logger->log(cfg::log_level::info, "%s receiving via single-TCP",
                          source_name_.c_str());
  }
  if (!input_->push_message(message)) wake();
}

void receiver::wake() {
  {
    std::lock_guard guard(queue_mutex_);
    commands_.emplace_back();
  }
  queue_changed_.notify_all();
}

void receiver::drain_commands() {
  commands_.clear();
}

bool receiver::sleep_unless_stopping(int milliseconds) {
  std::unique_lock guard(queue_mutex_);
  return !queue_changed_.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                  [&] { return stopping_.load(); });
}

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

void receiver::reconnect_thread() {
  Utilities::Thread::set_thread_name("zavr:reconn");
  std::unique_ptr<connection> link;
  std::mt19937 pick(std::random_device{}());
  for (;;) {
    if (stopping_) {
      if (link) link->close();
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

    connected_ = false;
    input_->clear_queues();
    input_->sender_state().reset_sender_version();
    if (link) {
      settings_.logger->log(cfg::log_level::info, "disconnected from %s", source_name_.c_str());
      link->close();
      link.reset();
      local_port_ = 0;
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
      set_source_url(listed ? record.url : given_url_);
    }
    const uint32_t address = this->address();
    const uint16_t port = this->port();
    if (address != 0 && port != 0) {
      const uint32_t local =
          allowed_local_addresses_.empty()
              ? 0
              : allowed_local_addresses_[pick() % allowed_local_addresses_.size()];
      link = std::make_unique<connection>([this](wire_message* m) { on_message(m, 0); }, address, port,
                                          local);
      bool timed_out = false;
      if (link->connect(timed_out)) {
        end_failover();
        local_port_ = link->local_port();
        connected_ = true;
        settings_.logger->log(cfg::log_level::info, "connected to %s @ %s", source_name_.c_str(),
                              address_text().c_str());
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
