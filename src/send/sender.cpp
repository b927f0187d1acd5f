/*
 * Sets up and tears down the network side of a send handle. create reads the settings; init then
 * builds the full name, draws the multicast endpoints, starts the "zavs:lowQ" worker and the
 * server, and announces the source through discovery servers or mDNS. sender_callbacks is the
 * table the server calls: six notifications go straight to the owner, and the rest read the
 * sender's config and streams or change its encoder state. The owner's setters forward to the
 * server when there is one; set_tally, set_lowest_video_version and set_codec_options also keep
 * their own state under locks. destroy runs once, whether it is called directly or from the
 * destructor.
 */
#include "send/sender.h"

#include <random>

#include "core/config_store.h"
#include "core/network_adapters.h"
#include "core/platform.h"
#include "core/strings.h"
#include "discovery/mdns_publisher.h"
#include "wire/control_metadata.h"
#include "send/placeholder_frames.h"
#include "core/address_text.h"
#include "tdns/source_announcer.h"

namespace zav::reference::send {

namespace {

using Processing::ZAV::Config::log_level;
namespace network = Processing::ZAV::Plugins::Lib::network;

uint32_t entropy_seed() {
  uint32_t value;
  try {
    // std::random_device may throw when it has no entropy source; the steady clock's tick count is
    // then used as the seed.
    value = std::random_device("default")();
  } catch (const std::exception&) {
    value = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Keeps the seed between 1 and 2147483646, the state range of a minimal-standard multiplicative
  // generator, which would yield only zeros from a zero state.
  value %= 2147483647u;
  return value == 0 ? 1 : value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// callbacks

void sender::sender_callbacks::on_metadata(const int64_t* timecode, const char* xml) {
  owner->on_metadata(timecode, xml);
}
void sender::sender_callbacks::on_tally(bool on_program, bool on_preview) {
  owner->on_tally(on_program, on_preview);
}
void sender::sender_callbacks::on_connection_count(int connections) {
  owner->on_connection_count(connections);
}
void sender::sender_callbacks::on_stream_demand(int low, int high, int audio) {
  owner->on_stream_demand(low, high, audio);
}
void sender::sender_callbacks::on_codec_options(bool skip_block, bool short_dc) {
  owner->on_codec_options(skip_block, short_dc);
}
void sender::sender_callbacks::on_keyframe_request(int variant) {
  owner->on_keyframe_request(variant);
}
// Only the video minimum is used; the audio and metadata minimums are ignored.
void sender::sender_callbacks::on_minimum_versions(int video, int, int) {
  self->set_lowest_video_version(video);
}
void sender::sender_callbacks::on_receiver_codec_options(bool skip_block_ok, bool short_dc_ok) {
  self->set_codec_options(skip_block_ok, short_dc_ok);
}
// Empties all three block pools on the server's housekeeping call.
void sender::sender_callbacks::on_housekeeping() {
  self->proxy_pool_.clear();
  self->full_pool_.clear();
  self->audio_pool_.clear();
}

const sender::stream_endpoint_t* sender::sender_callbacks::video_multicast_endpoint(int quality,
                                                                                  uint32_t* hops) {
  // With multicast off, both null and `hops` untouched tell the server there is no multicast
  // stream.
  if (!self->config_.multicast_enable) return nullptr;
  // `hops` is written before the quality check, so quality 5 still sets it and then gets null.
  if (hops) *hops = static_cast<uint32_t>(self->config_.multicast_ttl);
  if (quality != 0 && quality != 1) return nullptr;
  // Quality 0 maps to stream 0 and quality 1 to stream 1; audio uses stream 2
  // (audio_multicast_endpoint).
  return &self->multicast_streams_[quality];
}

const sender::stream_endpoint_t* sender::sender_callbacks::audio_multicast_endpoint(uint32_t* hops) {
  if (!self->config_.multicast_enable) return nullptr;
  if (hops) *hops = static_cast<uint32_t>(self->config_.multicast_ttl);
  return &self->multicast_streams_[2];
}

// ---------------------------------------------------------------------------------------------
// creation and set-up

sender* sender::create(const Processing::ZAV::Config::config_store* store,
                       common::sender::monitor* monitor,
                       std::shared_ptr<Processing::ZAV::Config::logger> logger,
                       const std::string& name, callbacks* owner, uint16_t peer_discovery_port,
                       const char* groups, bool resend_last_frame, bool routing,
                       const char* web_control_template, bool keyframe_requests_as_metadata,
                       const server_options& options) {
  const sender_settings settings =
      read_sender_settings(store, groups, routing, keyframe_requests_as_metadata);
  server_options effective = options;
  // A value of 0 or below, for example -1, falls back to 128 connections.
  const int32_t max_connections =
      Processing::ZAV::Config::config_store::get_int(store, "zav.send.max_connections");
  effective.max_connections = max_connections > 0 ? max_connections : 128;
  auto created = std::make_unique<sender>();
  created->init(monitor, std::move(logger), name, peer_discovery_port, owner, settings.groups,
                resend_last_frame, routing, web_control_template, settings.config,
                settings.embedded, settings.codec, effective);
  // A server that failed to listen is torn down here, and the unique_ptr then frees the sender.
  if (!created->is_running()) {
    created->destroy();
    return nullptr;
  }
  // The caller now owns the sender and must call destroy before deleting it.
  return created.release();
}

std::string sender::machine_part(const std::string& configured) {
  std::string machine;
  if (!configured.empty()) {
    // Cut before upper-casing; only ASCII a to z change, so "studio(b)" becomes "STUDIO(B)" and
    // then "STUDIOB".
    machine = configured.substr(0, 63);
    for (char& c : machine)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  } else {
    machine = host_name_upper().substr(0, 63);
  }
  // Parentheses are removed after the cut, so the result can be shorter than 63 bytes.
  std::erase(machine, '(');
  std::erase(machine, ')');
  return machine;
}

void sender::init(common::sender::monitor* monitor,
                  std::shared_ptr<Processing::ZAV::Config::logger> logger,
                  const std::string& name, uint16_t peer_discovery_port, callbacks* owner,
                  const std::string& groups, bool resend_last_frame, bool routing,
                  const char* web_control_template, const config_type& config,
                  const embedded_config_type& embedded,
                  const Processing::ZAV::Codecs::kestrel_codec_settings_t& codec,
                  const server_options& options) {
  // Set before the server is built, because the server is given &callbacks_ and its calls go
  // through these pointers.
  callbacks_.self = this;
  callbacks_.owner = owner;
  monitor_ = monitor;
  logger_ = std::move(logger);
  lowest_video_version_ = 2;
  config_ = config;
  embedded_ = embedded;

  if (monitor_)
    monitor_->set_properties({{"sdk-version", "6.3.2.0"},
                              {"source-name", ""},
                              {"source-url", ""},
                              {"connection-state", "disconnected"},
                              {"connected-receivers", "0"},
                              {"metadata-frames-sent", "0"},
                              {"metadata-bytes-sent", "0"},
                              {"audio-present", "false"},
                              {"audio-channels", "0"},
                              {"audio-sample-rate", "0"},
                              {"audio-frames-sent", "0"},
                              {"audio-bytes-sent", "0"},
                              {"video-present", "false"},
                              {"video-frames-sent", "0"},
                              {"video-bytes-sent", "0"}});
  codec_ = codec;

  const std::string machine = machine_part(config.machine_name);
  full_name_ = Processing::ZAV::Plugins::Lib::strings::format_string("%s (%s)", machine.c_str(),
                                                                     name.c_str());
  // The full name is capped at 511 bytes, whatever the lengths of the machine part and name.
  if (full_name_.size() > 511) full_name_.resize(511);
  metadata_ = config.metadata;
  groups_ = split_groups_of_string(groups, "public");

  if (config_.multicast_enable) {
    // One generator seeded once draws the addresses, then the ports, then the stream ids, in that
    // order.
    network::minstd_generator generator(entropy_seed());
    const auto addresses = network::random_addresses_in_subnet(
        generator, 3, config_.multicast_prefix, config_.multicast_mask);
    const auto ports = network::random_ports(generator, 3);
    // The second member is the stream index. The first member is 0 for the two video streams (0
    // and 1) and 1 for the audio stream (2).
    static const std::pair<uint16_t, uint32_t> kinds[3] = {{0, 0}, {0, 1}, {1, 2}};
    for (int i = 0; i < 3; ++i) {
      stream_endpoint_t& stream = multicast_streams_[i];
      stream.address = addresses[i];
      stream.port = ports[i];
      stream.stream_id = network::make_stream_id(generator, machine, name, kinds[i].first,
                                                 kinds[i].second, nullptr, 0);
      stream.id_text = std::to_string(stream.stream_id);
      stream.address_text = Processing::ZAV::tDNS::address_to_string(stream.address, ports[i]);
    }
  }

  // The worker is started before the warm-up job is posted, so that job is the first one it runs.
  proxy_worker_ = Utilities::Thread::worker_thread_create(true, "zavs:lowQ");
  Utilities::Thread::worker_thread_start(proxy_worker_);
  // The placeholder pictures are compressed once per process; the worker does it while the
  // sender starts (the first proxy job waits for it).
  Utilities::Thread::worker_thread_post(
      proxy_worker_,
      [](Utilities::Thread::worker_thread*, void*, void*) {
        // The message is made only to fill the placeholder cache; adopting it releases the
        // reference when the lambda returns.
        wire_message_ref warm = wire_message_ref::adopt(make_compressed_placeholder(false));
      },
      nullptr, nullptr);

  {
    // std::scoped_lock takes both encoder mutexes without risking deadlock against the other paths
    // that lock the same pair.
    std::scoped_lock lock(proxy_encoder_.mutex, full_encoder_.mutex);
    bool skip_block = false, short_dc = false;
    full_encoder_.get_stream_options(&skip_block, &short_dc);
    // The owner learns the full encoder's current options before any receiver can change them.
    owner->on_codec_options(skip_block, short_dc);
  }

  server_ = std::make_unique<server>(monitor_, logger_, &callbacks_, resend_last_frame,
                                     name.c_str(), full_name_.c_str(),
                                     web_control_template ? web_control_template : "",
                                     embedded_.keyframe_requests_as_metadata, options);
  // Without a listening server no announcement is made; create then destroys the sender.
  if (!server_->is_listening()) return;

  // Known either to the configured discovery servers or, without any, on the local network
  // through mDNS, never both. The list is sorted: an endpoint equal to its predecessor is a
  // repeat and gets no announcer of its own.
  if (!config_.discovery_servers.empty()) {
    // One set of details, with the listening port and any IPv4 address, is shared by every
    // announcer.
    Processing::ZAV::tDNS::Source::source_details details;
    details.set_name(full_name_);
    details.set_address(asio::ip::address_v4::any());
    details.set_port(static_cast<uint16_t>(port()));
    details.groups() = groups_;
    details.set_metadata(metadata_);
    for (size_t i = 0; i < config_.discovery_servers.size(); ++i) {
      if (i > 0 && config_.discovery_servers[i] == config_.discovery_servers[i - 1]) continue;
      announcers_.push_back(std::make_unique<Processing::ZAV::tDNS::Source::announcer>(
          config_.discovery_servers[i], details));
    }
  } else {
    // mDNS gets the raw groups text, not the split list in groups_.
    publisher_ = zav::reference::mdns::publisher::create(full_name_, "_zav._tcp", port(),
                                                         peer_discovery_port, groups, routing);
  }

  logger_->log(log_level::info, "\"%s\" running on port %d", full_name_.c_str(), port());
  std::string urls;
  // Builds a comma-separated list with one address per adapter, each with the server's port.
  for (const network::network_adapter_t& adapter : network::enumerate_adapters(false)) {
    if (!urls.empty()) urls += ",";
    urls += Processing::ZAV::tDNS::address_to_string(adapter.address, server_->port());
  }
  if (monitor_) monitor_->set_properties({{"source-name", full_name_}, {"source-url", urls}});
}

void sender::destroy() {
  // The destructor calls destroy again after an explicit destroy; this flag makes the second call
  // do nothing.
  if (destroyed_) return;
  destroyed_ = true;
  if (logger_) logger_->log(log_level::info, "\"%s\" shutting down", full_name_.c_str());
  // Announcements stop first, so no one is told of a source that is going away.
  announcers_.clear();
  publisher_.reset();
  // The server goes before the worker, the encoders' state and the pools, because its callbacks
  // point into this sender.
  server_.reset();
  Utilities::Thread::worker_thread_destroy(proxy_worker_);
  proxy_worker_ = nullptr;
  // Nothing resends now: the full-quality message kept for a proxy goes back with the others.
  deferred_.full.reset();
  // The pools are emptied last, after every message that could return to them has been released.
  audio_pool_.clear();
  full_pool_.clear();
  proxy_pool_.clear();
}

sender::~sender() { destroy(); }

bool sender::is_running() { return server_ && server_->is_listening(); }

// -1 means there is no server.
int sender::port() { return server_ ? server_->port() : -1; }

// ---------------------------------------------------------------------------------------------
// owner operations

void sender::set_tally(bool on_program, bool on_preview) {
  std::unique_lock lock(tally_lock_);
  // Each difference is -1, 0 or 1. Going from on program to off gives d_program = -1, which the
  // server applies to the receivers' combined tally.
  const int d_program = int(on_program) - int(own_program_);
  const int d_preview = int(on_preview) - int(own_preview_);
  if (d_program == 0 && d_preview == 0) return;
  // The owner's state is kept even without a server.
  own_program_ = on_program;
  own_preview_ = on_preview;
  if (!server_) return;
  server_->update_tally(d_program, d_preview, true);
  server_->send_tally_echo(nullptr, true);
}

void sender::set_q_change_slow(bool value) {
  if (server_) server_->set_quality_change_slow(value);
}

void sender::add_connection_metadata(const char* text, int64_t timecode, bool as_capabilities) {
  if (server_) server_->add_connection_metadata(text, timecode, as_capabilities, true, true);
}

void sender::set_connection_metadata(const std::vector<std::string>& texts, int index) {
  if (server_) server_->set_connection_metadata(texts, index);
}

void sender::clear_connection_metadata() {
  if (server_) server_->clear_connection_metadata(true);
}

void sender::set_failover(const char* name, const char* url) {
  if (server_) server_->set_failover(name, url);
}

void sender::set_lowest_video_version(int32_t version) {
  std::scoped_lock lock(proxy_encoder_.mutex, full_encoder_.mutex);
  // Encoders are reset only when the version crosses 1. Going from 2 to 1 or from 1 to 3 resets
  // them; going from 2 to 3 does not.
  if (version != lowest_video_version_ && (version == 1 || lowest_video_version_ == 1)) {
    proxy_encoder_.invalidate();
    full_encoder_.invalidate();
  }
  lowest_video_version_ = version;
}

void sender::set_codec_options(bool skip_block, bool short_dc) {
  bool changed;
  {
    std::scoped_lock lock(proxy_encoder_.mutex, full_encoder_.mutex);
    // Each encoder is reset only if its own options changed.
    const bool proxy_changed = proxy_encoder_.set_stream_options(skip_block, short_dc);
    if (proxy_changed) proxy_encoder_.invalidate();
    const bool full_changed = full_encoder_.set_stream_options(skip_block, short_dc);
    if (full_changed) full_encoder_.invalidate();
    changed = proxy_changed || full_changed;
  }
  // The owner is told outside the encoder locks, and only when at least one encoder changed.
  if (changed) callbacks_.owner->on_codec_options(skip_block, short_dc);
}

}  // namespace zav::reference::send
