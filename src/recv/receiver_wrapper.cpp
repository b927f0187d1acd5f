#include "recv/receiver_wrapper.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/config_values.h"
#include "recv/frame_handout.h"

namespace zav::reference::recv {

namespace cfg = Processing::ZAV::Config;
namespace strings = Processing::ZAV::Plugins::Lib::strings;

namespace {

// A null or empty text is an absent one.
const char* present(const char* text) {
  return (text && *text) ? text : nullptr;
}

}  // namespace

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
      settings_(std::make_unique<receiver_settings>()) {
  receiver_settings& s = *settings_;
  s.config = std::make_unique<cfg::config_store>(p.json);
  s.video_passthrough_class = p.format.video_passthrough_class;
  s.audio_passthrough_class = p.format.audio_passthrough_class;
  s.passthrough_mask = passthrough_mask_for(p.format.video_passthrough_class,
                                            p.format.audio_passthrough_class, s.config.get());
  s.metadata_only = p.metadata_only;
  s.audio_only = p.audio_only;
  s.quality_control = !p.metadata_only && !p.audio_only;
  s.stream_control = true;
  s.quality_low = p.lowest;
  s.quality_timestamp = 0;
  if (s.quality_control) s.quality_text = quality_request_text(p.lowest, s.quality_timestamp++);

  unique_name_ = strings::claim_unique_recv_name(
      s.config.get(), p.receiver_name, p.audio_only ? " A" : (p.metadata_only ? " M" : nullptr));
  const std::string& claimed = unique_name_.value();
  if (!claimed.empty()) {
    s.logger = cfg::get_logger("zavr|" + claimed);
  } else {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(this));
    s.logger = cfg::get_logger(std::string("zavr|") + address);
  }

  const std::string machine = cfg::machine_name(s.config.get());
  s.apps = cfg::config_store::get_object_list(s.config.get(), "zav.networks.apps");
  for (cfg::config_object& app : s.apps) {
    auto it = app.find("name");
    if (it != app.end() && !it->second.empty()) it->second = machine + " (" + it->second + ")";
  }
  if (!claimed.empty()) name_ = machine + " (" + claimed + ")";

  const ZAVlib_source_t source = {p.source_name, p.source_url};
  connect(&source);
}

receiver_wrapper::~receiver_wrapper() {
  disconnect();
  // The settings go last: the allocators release every buffer still handed out.
  if (!owns_settings_) (void)settings_.release();
}

void receiver_wrapper::disconnect() {
  connect(nullptr);
}

void receiver_wrapper::get_enabled_streams(bool& video, bool& audio, bool& metadata) const {
  video = audio = metadata = true;
  if (settings_->metadata_only) video = audio = false;
  if (settings_->audio_only) video = false;
}

void receiver_wrapper::connect_by_name(const char* name, const char* url) {
  const ZAVlib_source_t source = {name, url};
  connect(&source);
}

void receiver_wrapper::connect(const ZAVlib_source_t* source) {
  connecting_.store(true);
  const char* name = source ? present(source->name) : nullptr;
  const char* url = source ? present(source->url) : nullptr;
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
  }
  connecting_.store(false);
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
  const std::string name = text ? text : "";
  std::lock_guard guard(name_mutex_);
  if (name == current_source_name_) return;
  current_source_name_ = name;
  source_changed_ = true;
  ++name_version_;
  name_changed_.notify_all();
}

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
  if (out) *out = current_source_name_.empty() ? nullptr : copy_text(current_source_name_);
  name_version_seen_ = name_version_;
  return result;
}

void receiver_wrapper::free_video(const ZAVlib_video_frame_v2_t* frame) {
  if (!frame) return;
  ZAVlib_video_frame_v2_t copy = *frame;
  give_back_frame(settings_->video_allocator, copy);
}

void receiver_wrapper::free_audio(const ZAVlib_audio_frame_v3_t* frame) {
  if (!frame) return;
  ZAVlib_audio_frame_v3_t copy = *frame;
  give_back_frame(settings_->audio_allocator, copy);
}

void receiver_wrapper::free_metadata(const ZAVlib_metadata_frame_t* frame) {
  if (frame) delete[] frame->data;
}

char* receiver_wrapper::copy_text(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void receiver_wrapper::free_text(const char* text) {
  std::free(const_cast<char*>(text));
}

void receiver_wrapper::set_video_allocator(void* user, video_frame_allocator::alloc_function alloc,
                                           video_frame_allocator::free_function free) {
  settings_->video_allocator.set_callbacks(user, alloc, free);
}

void receiver_wrapper::set_audio_allocator(void* user, audio_frame_allocator::alloc_function alloc,
                                           audio_frame_allocator::free_function free) {
  settings_->audio_allocator.set_callbacks(user, alloc, free);
}

}  // namespace zav::reference::recv
