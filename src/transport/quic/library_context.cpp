/*
 * Builds the wrapper's root QUIC context and the credential holders loaded into it. A process-wide
 * marker is set up once, and the congestion choice is an atomic that each new context reads when
 * it builds its settings. The constructor opens the registration, then the server configuration
 * and its credentials, then the client pair, and stops at the first failure; create turns that
 * into an empty handle. A credential holder starts out failed and is marked usable only once its
 * provider context is allocated. Both transforms call the provider twice, first to learn the
 * output length and then to fill it.
 */
#include "transport/quic/library_context.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace vlm_quic {

namespace details {

namespace {

std::once_flag load_once;
// Exists once this process has set the engine up; freed at exit.
uint8_t* load_marker = nullptr;

void unload_library() {
  delete load_marker;
  load_marker = nullptr;
}

}  // namespace

bool load_library_once() {
  // call_once also covers two threads building their first contexts at once. If the allocation
  // fails, the lambda still returns normally, so the once-flag is spent and every later call
  // reports false without trying again.
  std::call_once(load_once, [] {
    auto* marker = new (std::nothrow) uint8_t{1};
    if (!marker) return;
    // The engine keeps no process-wide state of its own: loading is the marker and its
    // release at exit.
    load_marker = marker;
    std::atexit(unload_library);
  });
  return load_marker != nullptr;
}

bool library_loaded() { return load_marker != nullptr; }

namespace {
// Relaxed ordering is enough because no other data is published with this value. A change reaches
// only contexts whose constructor reads it afterwards.
std::atomic<engine::congestion_control> congestion_control_{engine::congestion_control::bbr};
}  // namespace

void library_context::set_congestion_control(engine::congestion_control algorithm) {
  congestion_control_.store(algorithm, std::memory_order_relaxed);
}

credentials_type* credentials_type::load(library_context& context,
                                         const credentials_options_type& options) {
  // failed_ starts true, so each early return below leaves the holder marked failed. The
  // library_context constructor then stops when it checks the holder.
  auto* holder = new (std::nothrow) credentials_type(context, options);
  if (!holder) return nullptr;
  holder->credential_config_ = tls_stub::tls_stub_credential_config_create(options.is_server() ? 0 : 1);
  if (!holder->credential_config_) return holder;
  auto& flags = holder->credential_config_->flags;
  if (options.require_client_authentication())
    flags |= tls_stub::credential_flag_require_client_authentication;
  if (!options.validate_certificate()) flags |= tls_stub::credential_flag_no_certificate_validation;
  flags |= tls_stub::credential_flag_indicate_certificate_received;
  const auto& configuration =
      options.is_server() ? context.server_configuration() : context.client_configuration();
  // Needs the configuration opened beforehand. The library_context constructor opens it before it
  // calls load.
  if (!configuration || engine::failed(configuration->load_credential(holder->credential_config_)))
    return holder;
  holder->provider_context_ = tls_stub::tls_stub_context_alloc();
  // Only here can failed_ become false, and only when the provider context was allocated.
  holder->failed_ = holder->provider_context_ == nullptr;
  return holder;
}

credentials_type* credentials_type::from_peer(library_context& context) {
  // Uses default options and loads no credential record, so credential_config stays null.
  auto* holder = new (std::nothrow) credentials_type(context, credentials_options_type{});
  if (!holder) return nullptr;
  holder->provider_context_ = tls_stub::tls_stub_peer_context_alloc();
  holder->failed_ = holder->provider_context_ == nullptr;
  return holder;
}

// Either pointer may still be null after an early return in load, so each is freed only when set.
credentials_type::~credentials_type() {
  if (provider_context_) tls_stub::tls_stub_context_free(provider_context_);
  if (credential_config_) tls_stub::tls_stub_credential_config_free(credential_config_);
}

engine::settings library_context::configuration_settings() {
  engine::settings values;
  values.is_set_flags = engine::setting_keep_alive_interval | engine::setting_peer_bidi_stream_count |
                        engine::setting_send_buffering | engine::setting_pacing |
                        engine::setting_congestion_control;
  values.keep_alive_interval_ms = 20000;
  values.peer_bidi_stream_count = 65535;
  values.send_buffering_enabled = false;
  // BBR unpaced: what carried live video and audio through loss at the least processor time per
  // Gbit (see the engine's pacing and congestion choices).
  values.pacing_enabled = false;
  values.congestion = congestion_control_.load(std::memory_order_relaxed);
  return values;
}

library_context::library_context(const std::vector<std::string>& alpn) : alpn_(alpn) {
  // Each early return leaves failed_ true, and create then discards the object. Whatever was
  // already opened is closed by the destructor.
  if (!load_library_once()) return;
  if (engine::failed(engine::registration::open("vlm_quic", 0, registration_))) return;
  // Each buffer points into a string of alpn_, so alpn_ must not change after this loop.
  for (const auto& text : alpn_)
    alpn_buffers_.push_back(
        {static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data())});
  // Server side first, then client side; each stops construction when it fails.
  for (const bool server : {true, false}) {
    const engine::settings values = configuration_settings();
    auto& configuration = server ? server_configuration_ : client_configuration_;
    if (engine::failed(engine::configuration::open(*registration_, alpn_buffers_.data(),
                                                   alpn_buffer_count(), &values, configuration)))
      return;
    auto& credentials = server ? server_credentials_ : client_credentials_;
    // Uses (server, true, false): client authentication is required and certificate validation is
    // off, on both sides.
    credentials = vlm_quic::credentials_type(std::unique_ptr<credentials_type>(
        credentials_type::load(*this, credentials_options_type(server, true, false))));
    if (!credentials || credentials->failed()) return;
  }
  failed_ = false;
}

library_context::~library_context() {
  // Both configurations are reset before the registration they were opened on. The credentials are
  // released last.
  server_configuration_.reset();
  client_configuration_.reset();
  registration_.reset();
  client_credentials_ = vlm_quic::credentials_type();
  server_credentials_ = vlm_quic::credentials_type();
}

std::unique_ptr<library_context> library_context::create(const std::vector<std::string>& alpn) {
  // Both a failed allocation and a failed construction return an empty handle.
  std::unique_ptr<library_context> context(new (std::nothrow) library_context(alpn));
  if (!context || context->failed_) return nullptr;
  return context;
}

}  // namespace details

credentials_type::credentials_type(std::unique_ptr<details::credentials_type> holder)
    : holder_(std::move(holder)) {}
credentials_type::credentials_type(credentials_type&&) noexcept = default;
credentials_type& credentials_type::operator=(credentials_type&&) noexcept = default;
credentials_type::~credentials_type() = default;

std::vector<std::string> alpn_list(const std::string& one) { return {one}; }

std::vector<uint8_t> provider_transform(const std::vector<uint8_t>& a,
                                        const std::vector<uint8_t>& b) {
  uint32_t length = 0;
  // First pass: a null output buffer asks only for the length. Any result other than 1, on either
  // pass, yields an empty vector.
  if (tls_stub::tls_stub_transform_a(a.data(), static_cast<uint32_t>(a.size()), b.data(),
                                     static_cast<uint32_t>(b.size()), nullptr, &length) != 1)
    return {};
  std::vector<uint8_t> out(length, 0);
  if (tls_stub::tls_stub_transform_a(a.data(), static_cast<uint32_t>(a.size()), b.data(),
                                     static_cast<uint32_t>(b.size()), out.data(), &length) != 1)
    return {};
  return out;
}

std::vector<uint8_t> credentials_transform(const vlm_quic::credentials_type& credentials,
                                           const std::vector<uint8_t>& bytes) {
  // An empty credentials handle gives an empty result without calling the provider.
  if (!credentials) return {};
  uint64_t length = 0;
  void* provider = credentials->provider_context();
  if (tls_stub::tls_stub_transform_b(provider, bytes.data(), bytes.size(), nullptr, &length) != 1)
    return {};
  std::vector<uint8_t> out(length, 0);
  if (tls_stub::tls_stub_transform_b(provider, bytes.data(), bytes.size(), out.data(), &length) !=
      1)
    return {};
  return out;
}

}  // namespace vlm_quic
