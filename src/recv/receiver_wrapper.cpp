/*
 * Implements a receive handle that stands between the application's calls and either a native
 * receiver or a plug-in-backed receiver. It holds at most one of the two at a time, under
 * receivers_lock_. connect tears down the current receiver and resolver thread. It then opens a
 * direct address natively, opens a named plug-in source through its plug-in, or starts a resolver
 * thread that waits until the name appears in the finder's or the plug-ins' lists. Capture, tally,
 * metadata, KVM and query calls take the shared lock and forward to whichever receiver exists, or
 * return a neutral value. A top-level handle owns its receiver_settings, and a delegate handle
 * borrows its parent's. Source-name changes are tracked separately under name_mutex_.
 */
#include "recv/receiver_wrapper.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "core/address_helpers.h"
#include "core/base64_text.h"
#include "core/config_values.h"
#include "core/strings.h"
#include "core/thread_attributes.h"
#include "core/url_parser.h"
#include "core/xml_text.h"
#include "discovery/discovery_groups.h"
#include "discovery/plugin_sources.h"
#include "recv/frame_handout.h"
#include "wire/byte_order.h"
#include "wire/text_constants.h"

namespace zav::reference::recv {

namespace cfg = Processing::ZAV::Config;
namespace strings = Processing::ZAV::Plugins::Lib::strings;

// Wakes the resolver when a plug-in's source list changes.
class receiver_wrapper::plugin_finder final
    : public ZAV_plugin_interface_v2::find_interface::find_changed_interface {
 public:
  // Holds the finder by reference. resolve registers this listener only for the time the resolver
  // thread runs.
  explicit plugin_finder(mdns::finder& finder) : finder_(finder) {}
  void on_changed() override { finder_.on_sources_changed(); }

 private:
  mdns::finder& finder_;
};

namespace {

// A null or empty text is an absent one.
const char* present(const char* text) {
  // An empty string is treated exactly like a null pointer, so callers test only for null.
  return (text && *text) ? text : nullptr;
}

// Texts reach the application as malloc copies, whichever receiver made them: the native
// receiver's already are, the plug-in-backed receiver's are copied.
char* application_text(receiver&, char* text) {
  return text;
}

// The plug-in's string is released through the plug-in's own free function after it is copied. The
// caller then always releases the result with free_text. A null input stays null.
char* application_text(receiver_plugin&, char* text) {
  if (!text) return nullptr;
  char* copy = receiver_wrapper::copy_text(text);
  receiver_plugin::free_string(text);
  return copy;
}

}  // namespace

// A null settings pointer falls back to the static defaults. An unaccepted colour-format code
// rejects the whole creation. Each of the three bandwidth flags is true only for its exact
// constant; any other bandwidth value leaves all three false.
std::optional<receiver_create_params> create_params_from(const ZAVlib_recv_create_v3_t* settings) {
  static const ZAVlib_recv_create_v3_t defaults = {{nullptr, nullptr}, 1, 100, true, nullptr};
  const ZAVlib_recv_create_v3_t& s = settings ? *settings : defaults;
  const std::optional<color_format_params> format = color_format_params_for(s.color_format);
  if (!format) return std::nullopt;
  receiver_create_params p;
  p.source_name = present(s.source.name);
  p.source_url = present(s.source.url);
  p.receiver_name = s.receiver_name;
  p.lowest = s.bandwidth == ZAVLIB_RECV_BANDWIDTH_LOWEST;
  p.metadata_only = s.bandwidth == ZAVLIB_RECV_BANDWIDTH_METADATA_ONLY;
  p.audio_only = s.bandwidth == ZAVLIB_RECV_BANDWIDTH_AUDIO_ONLY;
  p.progressive_only = !s.allow_video_fields;
  p.format = *format;
  return p;
}

receiver_wrapper* receiver_wrapper::create(const ZAVlib_recv_create_v3_t* settings,
                                           const char* json) {
  // The JSON is attached only after validation. Any exception from the constructor becomes a null
  // result. A successful return has already begun connecting, because the constructor calls
  // connect.
  std::optional<receiver_create_params> params = create_params_from(settings);
  if (!params) return nullptr;
  params->json = json;
  try {
    return new receiver_wrapper(*params);
  } catch (...) {
    return nullptr;  // the constructor released what it had built
  }
}

receiver_wrapper::receiver_wrapper(const receiver_create_params& p)
    : layout_no_alpha_(p.format.layout_no_alpha),
      layout_alpha_(p.format.layout_alpha),
      keep_decoder_depth_(p.format.keep_decoder_depth),
      fields_separately_(p.format.fields_separately),
      progressive_only_(p.progressive_only),
      owned_settings_(std::make_unique<receiver_settings>()),
      settings_(owned_settings_.get()) {
  // The config store must exist before the pass-through mask, the new-format setting and the name
  // claim, since all three read it.
  receiver_settings& s = *settings_;
  s.monitor = std::make_unique<zav::common::receiver::monitor>();
  s.monitor->set_property("sdk-version", "6.3.2.0");
  s.config = std::make_unique<cfg::config_store>(p.json);
  s.video_passthrough_class = p.format.video_passthrough_class;
  s.audio_passthrough_class = p.format.audio_passthrough_class;
  s.passthrough_mask = passthrough_mask_for(p.format.video_passthrough_class,
                                            p.format.audio_passthrough_class, s.config.get());
  s.ksq_new_format_passthrough =
      cfg::config_store::get_own_bool(s.config.get(), "zav.codec.ksq.new_format_passthrough");
  s.metadata_only = p.metadata_only;
  s.audio_only = p.audio_only;
  // A metadata-only or audio-only handle has no quality control. Its quality_text stays empty, and
  // set_quality refuses.
  s.quality_control = !p.metadata_only && !p.audio_only;
  s.stream_control = true;
  s.quality_low = p.lowest;
  s.quality_timestamp = 0;
  // The first request carries timestamp 0, and the counter moves to 1. For example, a
  // lowest-bandwidth handle stores a low request with timestamp 0, and its next set_quality uses
  // 1.
  if (s.quality_control) s.quality_text = quality_request_text(p.lowest, s.quality_timestamp++);

  // The name gets a " A" suffix for audio-only or " M" for metadata-only; otherwise it gets none.
  unique_name_ = strings::claim_unique_recv_name(
      s.config.get(), p.receiver_name, p.audio_only ? " A" : (p.metadata_only ? " M" : nullptr));
  const std::string& claimed = unique_name_.value();
  // An empty claimed name falls back to the object's address as the logger suffix, so the handle
  // still gets its own logger.
  if (!claimed.empty()) {
    s.logger = cfg::get_logger("zavr|" + claimed);
  } else {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(this));
    s.logger = cfg::get_logger(std::string("zavr|") + address);
  }

  const std::string machine = cfg::machine_name(s.config.get());
  s.apps = cfg::config_store::get_object_list(s.config.get(), "zav.networks.apps");
  // Each non-empty application name is rewritten as "machine (name)". For example, machine HOST
  // and app Cam give "HOST (Cam)". apply_application_reference later matches source names against
  // these rewritten names.
  for (cfg::config_object& app : s.apps) {
    auto it = app.find("name");
    if (it != app.end() && !it->second.empty()) it->second = machine + " (" + it->second + ")";
  }
  // name_ stays empty when nothing was claimed. identify_name_ is what native receivers announce
  // as the receiver name.
  if (!claimed.empty()) name_ = machine + " (" + claimed + ")";
  identify_name_ = name_;

  // Plug-in sources and applications are resolved by the handle itself, not listed.
  mdns::finder_settings finding;
  finding.group_filter = false;
  finding.use_plugins = false;
  finding.use_applications = false;
  s.finder = std::make_unique<mdns::finder>(s.config.get(), finding);

  const ZAVlib_source_t source = {p.source_name, p.source_url};
  // With neither a name nor a URL present, this only clears the source and reports no source name.
  connect(&source);
}

// A delegate borrows the parent's settings, so it owns no settings, sets up no monitor and claims
// no name.
receiver_wrapper::receiver_wrapper(const delegate_params& p, receiver_settings& settings)
    : layout_no_alpha_(p.decode.layout_no_alpha),
      layout_alpha_(p.decode.layout_alpha),
      keep_decoder_depth_(p.decode.keep_decoder_depth),
      fields_separately_(p.decode.fields_separately),
      progressive_only_(p.decode.progressive_only),
      delegation_depth_(p.delegation_depth),
      settings_(&settings),
      parent_(p.parent),
      identify_name_(p.identify_name) {
  // The streams are copied before connecting, so the first receiver is created with them.
  for (int i = 0; i < 3; ++i) enabled_streams_[i] = p.enabled_streams[i];
  connect_by_name(p.source_name.c_str(), p.source_url.c_str());
}

receiver_wrapper::~receiver_wrapper() {
  // The settings (owned by a top-level handle) go last: the allocators release every buffer
  // still handed out.
  disconnect();
  // Only the owning handle detaches the monitor's advertisers. This runs after disconnect has
  // stopped the resolver and both receivers.
  if (owned_settings_ && owned_settings_->monitor) owned_settings_->monitor->detach_advertisers();
}

void receiver_wrapper::disconnect() {
  connect(nullptr);
}

// Reflects only the bandwidth chosen at creation: metadata-only disables video and audio,
// audio-only disables video, and metadata is always on. It ignores set_enabled_streams.
void receiver_wrapper::get_enabled_streams(bool& video, bool& audio, bool& metadata) const {
  video = audio = metadata = true;
  if (settings_->metadata_only) video = audio = false;
  if (settings_->audio_only) video = false;
}

// Any null output pointer is skipped.
void receiver_wrapper::get_enabled_streams(bool* video, bool* audio, bool* metadata) {
  bool v = true, a = true, m = true;
  get_enabled_streams(v, a, m);
  if (video) *video = v;
  if (audio) *audio = a;
  if (metadata) *metadata = m;
}

void receiver_wrapper::connect_by_name(const char* name, const char* url) {
  const ZAVlib_source_t source = {name, url};
  connect(&source);
}

bool is_direct_address(const std::string& url) {
  if (url.rfind(url_scheme_prefix, 0) == 0) return true;
  if (url.find("://") != std::string::npos || url.find(":\\\\") != std::string::npos) return false;
  std::string copy = url;
  uint32_t address = 0;
  uint16_t port = 0;
  return Processing::ZAV::Plugins::Lib::network::parse_host_port(copy, address, port) && port != 0;
}

// Callers hold receivers_lock_ exclusively. The plug-in receiver is dropped first; the native one
// is logged and then destroyed.
void receiver_wrapper::close_receivers() {
  plugin_receiver_.reset();
  std::unique_ptr<receiver> native = std::move(native_receiver_);
  if (!native) return;
  settings_->logger->log(cfg::log_level::info, "native receiver closed to %s",
                         source_name_.c_str());
  native.reset();
}

// Replaces any current receiver. The wrapper's decode settings, enabled streams and identify name
// go into the new receiver.
void receiver_wrapper::create_native_receiver(const std::string& address) {
  close_receivers();
  receiver_params p;
  p.source_name = source_name_;
  p.source_url = address;
  p.receiver_name = identify_name_;
  p.parent = parent_;
  p.decode.layout_no_alpha = layout_no_alpha_;
  p.decode.layout_alpha = layout_alpha_;
  p.decode.keep_decoder_depth = keep_decoder_depth_;
  p.decode.fields_separately = fields_separately_;
  p.decode.progressive_only = progressive_only_;
  p.decode.deliver_control_replies = deliver_control_replies_;
  p.decode.filter_control_elements = filter_control_elements_;
  p.decode.redirect_depth = delegation_depth_;
  p.enabled_video = enabled_streams_[0];
  p.enabled_audio = enabled_streams_[1];
  p.enabled_metadata = enabled_streams_[2];
  native_receiver_ = std::make_unique<receiver>(p, *settings_);
  settings_->logger->log(cfg::log_level::info, "native receiver created to %s",
                         source_name_.empty() ? "Unknown Name" : source_name_.c_str());
  {
    // Stored connection metadata and tally are applied before start, so the first connection
    // already carries them.
    std::lock_guard guard(connection_metadata_lock_);
    for (const std::string& text : connection_metadata_)
      native_receiver_->add_connection_metadata(text.c_str());
  }
  native_receiver_->set_tally(tally_program_, tally_preview_);
  native_receiver_->start();
  // Wakes any capture call sleeping in wait_for_receiver, so it retries at once instead of waiting
  // out its timeout.
  std::lock_guard guard(receiver_ready_mutex_);
  receiver_ready_.notify_all();
}

// Fails for an empty name. url is written only on success.
bool receiver_wrapper::find_plugin_source(const std::string& name, std::string& url) {
  if (name.empty()) return false;
  mdns::service_record record;
  if (!mdns::plugin_sources::find_by_name(*plugins_.find(), name, record)) return false;
  url = record.url;
  return true;
}

// Both receivers are closed even when creation then fails, so a false result always leaves no
// receiver.
bool receiver_wrapper::create_plugin_receiver(const std::string& url) {
  close_receivers();
  // A handle that decodes nothing takes only what the library's own receiver passes through.
  if (settings_->video_passthrough_class == 1 || url.empty()) return false;
  bool streams[3];
  for (int i = 0; i < 3; ++i) streams[i] = enabled_streams_[i];
  auto created = std::make_unique<receiver_plugin>(source_name_.c_str(), url.c_str(),
                                                   layout_no_alpha_, nullptr, settings_, streams);
  // A plug-in receiver that failed to open is dropped here, and the caller falls back to
  // resolving.
  if (created->failed()) return false;
  {
    std::lock_guard guard(connection_metadata_lock_);
    for (const std::string& text : connection_metadata_)
      created->add_connection_metadata(text.c_str());
  }
  created->set_tally(tally_program_, tally_preview_);
  plugin_receiver_ = std::move(created);
  settings_->logger->log(cfg::log_level::info, "plug-in receiver created to %s",
                         source_name_.c_str());
  std::lock_guard guard(receiver_ready_mutex_);
  receiver_ready_.notify_all();
  return true;
}

// Sets the flag, wakes the finder wait so the thread sees the flag, and joins. The flag is cleared
// only after the join, so the next resolver starts clear.
void receiver_wrapper::stop_resolver() {
  stop_resolver_.store(true);
  if (resolver_.joinable()) {
    // Wakes its finder wait; a spurious change only makes a waiter read the list again.
    settings_->finder->on_sources_changed();
    resolver_.join();
  }
  stop_resolver_.store(false);
}

// Runs on the resolver thread until it has made a receiver or is told to stop. It registers the
// plug-in listener so that plug-in list changes also wake the finder wait. The guard struct
// unregisters it on every return path.
void receiver_wrapper::resolve(const std::string& name) {
  Utilities::Thread::set_thread_name("zavr:wrap");
  mdns::finder& finder = *settings_->finder;
  plugins_.find()->add_listener(plugin_finder_.get());
  struct unregister {
    receiver_wrapper& self;
    ~unregister() { self.plugins_.find()->remove_listener(self.plugin_finder_.get()); }
  } registered{*this};
  while (!stop_resolver_) {
    // Finder sources are tried first, with case-insensitive name matching, and open a native
    // receiver to the record's URL. The stop flag is checked again under the exclusive lock, so no
    // receiver is made after connect has asked the thread to stop.
    for (const mdns::service_record& record : finder.get_sources()) {
      if (!mdns::equals_nocase(record.name, name)) continue;
      std::unique_lock guard(receivers_lock_);
      if (stop_resolver_) return;
      source_url_ = record.url;
      create_native_receiver(record.url);
      return;
    }
    std::string url;
    // Plug-in sources come second. If the plug-in receiver cannot be made, the loop keeps waiting.
    if (find_plugin_source(name, url)) {
      std::unique_lock guard(receivers_lock_);
      if (stop_resolver_) return;
      if (create_plugin_receiver(url)) {
        source_url_ = url;
        return;
      }
    }
    // Waits in one-second slices until the lists change, checking the stop flag after each slice.
    while (!finder.wait_for_change(1000)) {
      if (stop_resolver_) return;
    }
  }
}

// With no name, a "zav-app:" URL supplies the name from its path; parse errors leave the name
// empty. The first application whose rewritten name starts with the name, compared
// case-insensitively, claims it. For example, "HOST (Cam" matches "HOST (Cam)". A match clears the
// URL so resolution goes by name.
void receiver_wrapper::apply_application_reference() {
  std::string name = source_name_;
  if (name.empty() && source_url_.rfind("zav-app:", 0) == 0) {
    try {
      Processing::ZAV::Plugins::Lib::URL::parser url(source_url_);
      url.parse();
      name = url.path();
    } catch (const std::exception&) {
      // Not a usable application reference: resolved as it stands.
    }
  }
  if (name.empty()) return;
  for (const cfg::config_object& app : settings_->apps) {
    const auto it = app.find("name");
    if (it == app.end() || it->second.size() < name.size() ||
        !mdns::equals_nocase(it->second.substr(0, name.size()), name)) {
      continue;
    }
    if (source_name_.empty()) source_name_ = name;
    source_url_.clear();
    return;
  }
}

void receiver_wrapper::connect(const ZAVlib_source_t* source) {
  // connecting_ stays true for the whole reconnection, including both early and late exits.
  connecting_.store(true);
  stop_resolver();
  const char* name = source ? present(source->name) : nullptr;
  const char* url = source ? present(source->url) : nullptr;
  // Both receivers are moved out under the exclusive lock and destroyed after it is released.
  // Capture calls waiting on the shared lock are therefore not held up while receiver threads
  // stop.
  std::unique_ptr<receiver> closing;
  std::unique_ptr<receiver_plugin> closing_plugin;
  {
    std::unique_lock guard(receivers_lock_);
    closing = std::move(native_receiver_);
    closing_plugin = std::move(plugin_receiver_);
  }
  closing_plugin.reset();  // closes the plug-in's instance outside the lock
  if (closing) {
    settings_->logger->log(cfg::log_level::info, "native receiver closed to %s",
                           source_name().c_str());
    closing.reset();  // stops its threads outside the lock
  }
  // Only a top-level handle reports to the monitor. The URL is always reported empty here, and the
  // state is always disconnected.
  if (!parent_ && settings_->monitor) {
    settings_->monitor->set_properties(
        {{"source-name", name ? name : ""}, {"source-url", ""}, {"connection-state", "disconnected"}});
  }
  // With both name and URL absent, this is a disconnect. A null source name is recorded, which
  // counts as a change only if a name was set before.
  if (!name && !url) {
    {
      std::unique_lock guard(receivers_lock_);
      source_name_.clear();
      source_url_.clear();
    }
    connecting_.store(false);
    set_source_name(nullptr);
    return;
  }
  set_source_name(name);
  {
    std::unique_lock guard(receivers_lock_);
    source_name_ = name ? name : "";
    source_url_ = url ? url : "";
    settings_->logger->log(cfg::log_level::info, "opening receiver to %s @ %s",
                           source_name_.c_str(), source_url_.empty() ? "?" : source_url_.c_str());
    std::string plugin_url;
    // Order of choice: a direct URL goes native; a plug-in source known by name goes through its
    // plug-in; anything else is resolved. A plug-in source whose receiver fails to open also falls
    // through to resolution.
    if (!source_url_.empty() && is_direct_address(source_url_)) {
      create_native_receiver(source_url_);
    } else if (find_plugin_source(source_name_, plugin_url) && create_plugin_receiver(plugin_url)) {
      source_url_ = plugin_url;
    } else {
      // An application's source, or a name to resolve through the finder and the plug-ins.
      apply_application_reference();
      if (settings_->finder) {
        if (!plugin_finder_) plugin_finder_ = std::make_unique<plugin_finder>(*settings_->finder);
        // The thread gets a copy of the name taken under the lock, possibly the one
        // apply_application_reference just set. Without a finder, no thread starts and the handle
        // stays without a receiver.
        resolver_ = std::thread([this, name = source_name_] { resolve(name); });
      }
    }
  }
  connecting_.store(false);
}

// The pointer is read under the shared lock but stays valid only until the next connect or
// disconnect replaces the receiver.
receiver* receiver_wrapper::native_receiver() const {
  std::shared_lock guard(receivers_lock_);
  return native_receiver_.get();
}

receiver_plugin* receiver_wrapper::plugin_receiver() const {
  std::shared_lock guard(receivers_lock_);
  return plugin_receiver_.get();
}

void receiver_wrapper::wait_for_receiver(std::shared_lock<std::shared_mutex>& lock,
                                         uint32_t timeout_ms) {
  // The shared lock is released during the wait, so connect or the resolver can take it
  // exclusively to install a receiver. It is taken again before returning.
  lock.unlock();
  {
    std::unique_lock guard(receiver_ready_mutex_);
    receiver_ready_.wait_until(
        guard, std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms));
  }
  lock.lock();
}

template <typename Audio>
int32_t receiver_wrapper::capture_slice(ZAVlib_video_frame_v2_t* video, Audio* audio,
                                        ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
  {
    // A pending source change is reported once, before any frame, and the flag is cleared.
    std::lock_guard guard(name_mutex_);
    if (source_changed_) {
      source_changed_ = false;
      return ZAVLIB_FRAME_TYPE_SOURCE_CHANGE;
    }
  }
  std::shared_lock lock(receivers_lock_);
  // The audio frame type chooses the v3 or v2 capture at compile time. Native is checked first
  // here, while the other forwarding calls check the plug-in first.
  if (native_receiver_) {
    if constexpr (std::is_same_v<Audio, ZAVlib_audio_frame_v3_t>)
      return native_receiver_->capture_v3(video, audio, metadata, timeout_ms);
    else
      return native_receiver_->capture_v2(video, audio, metadata, timeout_ms);
  }
  if (plugin_receiver_) {
    if constexpr (std::is_same_v<Audio, ZAVlib_audio_frame_v3_t>)
      return plugin_receiver_->capture_v3(video, audio, metadata, timeout_ms);
    else
      return plugin_receiver_->capture_v2(video, audio, metadata, timeout_ms);
  }
  // With no receiver yet, the call sleeps up to timeout_ms or until a receiver is created, then
  // returns no frame.
  wait_for_receiver(lock, timeout_ms);
  return ZAVLIB_FRAME_TYPE_NONE;
}

int32_t receiver_wrapper::capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                                     ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
  return capture_slice(video, audio, metadata, timeout_ms);
}

int32_t receiver_wrapper::capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                                     ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
  return capture_slice(video, audio, metadata, timeout_ms);
}

bool receiver_wrapper::set_tally(bool on_program, bool on_preview) {
  std::shared_lock lock(receivers_lock_);
  // The tally is stored even without a receiver, so a receiver created later starts with it.
  tally_preview_ = on_preview;
  tally_program_ = on_program;
  if (plugin_receiver_) return plugin_receiver_->set_tally(on_program, on_preview);
  return native_receiver_ ? native_receiver_->set_tally(on_program, on_preview) : false;
}

bool receiver_wrapper::send_metadata(const char* text, int64_t timecode, bool filter,
                                     bool first_version) {
  std::shared_lock lock(receivers_lock_);
  // Filtering applies only when the caller asks for it and filter_control_elements_ is set.
  // first_version reaches only the native receiver.
  if (plugin_receiver_)
    return plugin_receiver_->send_metadata(text, timecode, filter && filter_control_elements_);
  return native_receiver_ && native_receiver_->send_metadata(
                                 text, timecode, filter && filter_control_elements_, first_version);
}

bool receiver_wrapper::send_application_text(const char* text, int64_t timecode) {
  // Rejects null and non-XML text. Application text is always sent filtered.
  if (!text || !is_valid_xml(text)) return false;
  return send_metadata(text, timecode, true, false);
}

// Prefers the plug-in receiver, then the native one, and returns neutral when neither exists.
template <typename Forward, typename Result>
Result receiver_wrapper::forward(Forward call, Result neutral) {
  std::shared_lock lock(receivers_lock_);
  if (plugin_receiver_) return call(*plugin_receiver_);
  return native_receiver_ ? call(*native_receiver_) : neutral;
}

void receiver_wrapper::get_performance(ZAVlib_recv_performance_t* total,
                                       ZAVlib_recv_performance_t* dropped) {
  // Outputs are zeroed first, so having no receiver yields zeros. Both receivers are asked, but at
  // most one exists.
  if (total) *total = {};
  if (dropped) *dropped = {};
  std::shared_lock lock(receivers_lock_);
  if (native_receiver_) native_receiver_->get_performance(total, dropped);
  if (plugin_receiver_) plugin_receiver_->get_performance(total, dropped);
}

void receiver_wrapper::get_queue(ZAVlib_recv_queue_t* queue) {
  if (!queue) return;
  *queue = {};
  std::shared_lock lock(receivers_lock_);
  if (native_receiver_) native_receiver_->get_queue(queue);
  if (plugin_receiver_) plugin_receiver_->get_queue(queue);
}

bool receiver_wrapper::is_connected() {
  return forward([](auto& r) { return r.is_connected(); }, false);
}

bool receiver_wrapper::ptz_is_supported() {
  return forward([](auto& r) { return r.ptz_is_supported(); }, false);
}

bool receiver_wrapper::kvm_is_supported() {
  return forward([](auto& r) { return r.kvm_is_supported(); }, false);
}

bool receiver_wrapper::recording_is_supported() {
  return forward([](auto& r) { return r.recording_is_supported(); }, false);
}

bool receiver_wrapper::recording_is_recording() {
  return forward([](auto& r) { return r.recording_is_recording(); }, false);
}

char* receiver_wrapper::get_web_control() {
  return forward([](auto& r) { return application_text(r, r.get_web_control()); }, static_cast<char*>(nullptr));
}

char* receiver_wrapper::recording_get_filename() {
  return forward([](auto& r) { return application_text(r, r.recording_get_filename()); }, static_cast<char*>(nullptr));
}

char* receiver_wrapper::recording_get_error() {
  return forward([](auto& r) { return application_text(r, r.recording_get_error()); }, static_cast<char*>(nullptr));
}

bool receiver_wrapper::recording_get_times(ZAVlib_recv_recording_times_t* times) {
  return forward([&](auto& r) { return r.recording_get_times(times); }, false);
}

void receiver_wrapper::signal_status_change() {
  std::shared_lock lock(receivers_lock_);
  if (native_receiver_) native_receiver_->signal_status_change();
  if (plugin_receiver_) plugin_receiver_->signal_status_change();
}

bool receiver_wrapper::request_keyframe() {
  return send_metadata(keyframe_request_text, 0, false, false);
}

bool receiver_wrapper::set_quality(int32_t code) {
  // Only 0 (low) and 100 (high) are accepted. The call returns false when quality control is off
  // or the requested level is already set.
  if (code != 0 && code != 100) return false;
  const bool low = code == 0;
  receiver_settings& s = *settings_;
  if (!s.quality_control) return false;
  {
    std::unique_lock guard(s.quality_lock);
    if (low == s.quality_low) return false;
    // Each new request takes the next counter value. For example, after the creation request at 0,
    // switching to high sends timestamp 1 and the counter becomes 2.
    s.quality_text = quality_request_text(low, s.quality_timestamp++);
    s.quality_low = low;
  }
  // Sent under the shared lock so that a newer request cannot overtake it; a receiver that is
  // not connected sends the stored text when it connects.
  std::shared_lock guard(s.quality_lock);
  if (s.quality_text.empty()) return false;
  send_metadata(s.quality_text.c_str(), 0, false, false);
  return true;
}

bool receiver_wrapper::set_enabled_streams(bool video, bool audio, bool metadata) {
  // stream_control is set true at construction. set_enabled_streams_always skips this check.
  if (!settings_->stream_control) return false;
  return store_enabled_streams(video, audio, metadata);
}

bool receiver_wrapper::set_enabled_streams_always(bool video, bool audio, bool metadata) {
  return store_enabled_streams(video, audio, metadata);
}

bool receiver_wrapper::store_enabled_streams(bool video, bool audio, bool metadata) {
  std::shared_lock lock(receivers_lock_);
  const bool streams[3] = {video, audio, metadata};
  // The streams are stored even without a receiver, because both create functions copy
  // enabled_streams_ into the next receiver. With no receiver, the result is false.
  for (int i = 0; i < 3; ++i) enabled_streams_[i] = streams[i];
  if (plugin_receiver_) return plugin_receiver_->set_enabled_streams(streams, true, false);
  return native_receiver_ && native_receiver_->write_enabled_streams(streams, true);
}

bool receiver_wrapper::push_metadata_frame(ZAVlib_metadata_frame_t& frame) {
  std::shared_lock lock(receivers_lock_);
  if (plugin_receiver_) return plugin_receiver_->push_metadata_frame(&frame);
  if (!native_receiver_) return false;
  // The native path always reports success once the frame is delivered.
  native_receiver_->deliver_to_delegate(frame);
  return true;
}

void receiver_wrapper::get_application_streams(bool streams[3]) {
  std::shared_lock lock(receivers_lock_);
  for (int i = 0; i < 3; ++i) streams[i] = enabled_streams_[i];
}

void receiver_wrapper::add_connection_metadata(const char* text) {
  // Empty texts are ignored. The list is kept so that receivers created later replay it; the two
  // locks are taken one after the other, never nested.
  if (!text || !*text) return;
  {
    std::lock_guard guard(connection_metadata_lock_);
    connection_metadata_.push_back(text);
  }
  std::shared_lock lock(receivers_lock_);
  if (native_receiver_) native_receiver_->add_connection_metadata(text);
  if (plugin_receiver_) plugin_receiver_->add_connection_metadata(text);
}

void receiver_wrapper::clear_connection_metadata() {
  {
    std::lock_guard guard(connection_metadata_lock_);
    connection_metadata_.clear();
  }
  std::shared_lock lock(receivers_lock_);
  if (native_receiver_) native_receiver_->clear_connection_metadata();
  if (plugin_receiver_) plugin_receiver_->clear_connection_metadata();
}

namespace {

constexpr uint8_t kvm_opcode_pair = 3;
constexpr uint8_t kvm_opcode_integer = 12;
constexpr uint8_t kvm_opcode_text = 13;
constexpr uint8_t kvm_opcode_array = 14;

}  // namespace

// Every KVM message travels as base64 of its bytes inside a zav_kvm attribute, sent as filtered
// application text with timecode INT64_MAX.
bool receiver_wrapper::kvm_send(const uint8_t* bytes, int32_t length) {
  if (!bytes || length <= 0) return false;
  const std::string element = strings::format_string(
      "<zav_kvm u=\"%s\"/>", base64_encode_bytes(bytes, length).c_str());
  return send_application_text(element.c_str(), INT64_MAX);
}

bool receiver_wrapper::kvm_send_opcode(uint8_t opcode) {
  // Only opcodes 4 through 9 are sent as a bare one-byte message.
  if (opcode < 4 || opcode > 9) return false;
  return kvm_send(&opcode, 1);
}

bool receiver_wrapper::kvm_send_float(uint8_t opcode, float value) {
  if (opcode != 10 && opcode != 11) return false;
  // The five bytes are the opcode followed by the float in little-endian order.
  uint8_t message[5] = {opcode};
  zav::reference::store_le(message + 1, value);
  return kvm_send(message, sizeof message);
}

bool receiver_wrapper::kvm_send_pair(const uint8_t value[8]) {
  if (!value) return false;
  // The ten bytes are the opcode, the eight value bytes, and a final byte of 1.
  uint8_t message[10] = {kvm_opcode_pair};
  std::memcpy(message + 1, value, 8);
  message[9] = 1;
  return kvm_send(message, sizeof message);
}

bool receiver_wrapper::kvm_send_integer(int32_t value, bool flag) {
  // The nine bytes are the opcode, the value as little-endian int32, and the flag as little-endian
  // 0 or 1.
  uint8_t message[9] = {kvm_opcode_integer};
  zav::reference::store_le(message + 1, value);
  zav::reference::store_le(message + 5, flag ? 1u : 0u);
  return kvm_send(message, sizeof message);
}

bool receiver_wrapper::kvm_send_text(const char* text) {
  if (!text) return false;
  const size_t length = std::strlen(text);
  if (length > size_t(INT32_MAX) - 6) return false;
  // The layout is the opcode, four zero bytes, then the text with its terminator. For example,
  // "ab" gives 8 bytes: 13, 0, 0, 0, 0, 'a', 'b', 0. The length check keeps the size within int32.
  std::vector<uint8_t> message(length + 6, 0);
  message[0] = kvm_opcode_text;
  std::memcpy(message.data() + 5, text, length + 1);
  return kvm_send(message.data(), int32_t(message.size()));
}

bool receiver_wrapper::kvm_send_array(int32_t count, const uint8_t* items) {
  // A negative count is treated as 0. The message is 3 + 8n bytes, so n = 2 gives 19. The limit
  // keeps that size within int32.
  const int32_t n = count > 0 ? count : 0;
  if (n > 0 && !items) return false;
  if (n > (INT32_MAX - 3) / 8) return false;
  // Bytes 1 and 2 carry nothing; they stay zero.
  std::vector<uint8_t> message(size_t(n) * 8 + 3, 0);
  message[0] = kvm_opcode_array;
  if (n > 0) std::memcpy(message.data() + 3, items, size_t(n) * 8);
  return kvm_send(message.data(), int32_t(message.size()));
}

bool receiver_wrapper::kvm_send_empty_array() {
  return kvm_send_array(0, nullptr);
}

std::string receiver_wrapper::source_name() const {
  std::shared_lock guard(receivers_lock_);
  return source_name_;
}

std::string receiver_wrapper::source_url() const {
  std::shared_lock guard(receivers_lock_);
  return source_url_;
}

void receiver_wrapper::set_source_name(const char* text) {
  // A null name equals an empty one. Only a real change bumps the version, flags the change for
  // capture, and wakes get_source_name waiters.
  const std::string name = text ? text : "";
  std::lock_guard guard(name_mutex_);
  if (name == current_source_name_) return;
  current_source_name_ = name;
  source_changed_ = true;
  ++name_version_;
  name_changed_.notify_all();
}

// Waits for a version newer than the one this handle last returned. 0xFFFFFFFF waits forever, and
// 0 does not wait. The current version is then marked seen, so two changes before one call report
// true once, and a following call with timeout 0 reports false.
bool receiver_wrapper::get_source_name(const char** out, uint32_t timeout_ms) {
  std::unique_lock guard(name_mutex_);
  const uint32_t seen = name_version_seen_;
  const auto changed = [&] { return name_version_ != seen; };
  if (timeout_ms == 0xFFFFFFFFu) {
    name_changed_.wait(guard, changed);
  } else if (timeout_ms != 0) {
    name_changed_.wait_until(
        guard, std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms), changed);
  }
  const bool result = changed();
  // out receives a malloc copy for free_text, or null when the name is empty.
  if (out) *out = current_source_name_.empty() ? nullptr : copy_text(current_source_name_);
  name_version_seen_ = name_version_;
  return result;
}

void receiver_wrapper::free_video(const ZAVlib_video_frame_v2_t* frame) {
  if (!frame) return;
  // The frame is copied because give_back_frame takes a non-const frame. The allocator is the
  // shared settings' one.
  ZAVlib_video_frame_v2_t copy = *frame;
  give_back_frame(settings_->video_allocator, copy);
}

void receiver_wrapper::free_audio(const ZAVlib_audio_frame_v3_t* frame) {
  if (!frame) return;
  ZAVlib_audio_frame_v3_t copy = *frame;
  give_back_frame(settings_->audio_allocator, copy);
}

void receiver_wrapper::free_metadata(const ZAVlib_metadata_frame_t* frame) {
  // The data is released with delete[], so it must have come from new[].
  if (frame) delete[] frame->data;
}

char* receiver_wrapper::copy_text(const std::string& text) {
  // Returns null if malloc fails. The result is released with free_text.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void receiver_wrapper::free_text(const char* text) {
  std::free(const_cast<char*>(text));
}

void receiver_wrapper::set_video_allocator(void* user, video_frame_allocator::alloc_function alloc,
                                           video_frame_allocator::free_function free) {
  // The callbacks go into the shared settings, so a delegate handle and its parent use the same
  // allocators.
  settings_->video_allocator.set_callbacks(user, alloc, free);
}

void receiver_wrapper::set_audio_allocator(void* user, audio_frame_allocator::alloc_function alloc,
                                           audio_frame_allocator::free_function free) {
  settings_->audio_allocator.set_callbacks(user, alloc, free);
}

}  // namespace zav::reference::recv
