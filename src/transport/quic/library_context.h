// The root object of the QUIC wrapper: one engine registration and two configurations (accepted
// connections use the server one, connections this process starts use the client one) for an
// ALPN list that the caller gives, with the handshake provider's credentials loaded into both.
// Listeners, connections and streams refer to one context and never own it; their owners are
// destroyed before it.
//
// Calling order: create (an empty handle means QUIC is not available), use, destroy after every
// listener and connection made on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/quic/engine.h"
#include "transport/quic/tls_stub.h"

namespace vlm_quic {

namespace details {
class library_context;
class credentials_type;
}  // namespace details

// Owning handle of one credential holder; empty means no credentials.
class credentials_type {
 public:
  credentials_type() = default;
  explicit credentials_type(std::unique_ptr<details::credentials_type> holder);
  credentials_type(credentials_type&&) noexcept;
  credentials_type& operator=(credentials_type&&) noexcept;
  ~credentials_type();

  explicit operator bool() const { return holder_ != nullptr; }
  details::credentials_type* get() const { return holder_.get(); }
  details::credentials_type* operator->() const { return holder_.get(); }

 private:
  std::unique_ptr<details::credentials_type> holder_;
};

namespace details {

class credentials_options_type {
 public:
  credentials_options_type() = default;
  credentials_options_type(bool is_server, bool require_client_authentication,
                           bool validate_certificate)
      : is_server_(is_server),
        require_client_authentication_(require_client_authentication),
        validate_certificate_(validate_certificate) {}

  bool is_server() const { return is_server_; }
  void set_is_server(bool v) { is_server_ = v; }
  bool require_client_authentication() const { return require_client_authentication_; }
  void set_require_client_authentication(bool v) { require_client_authentication_ = v; }
  bool validate_certificate() const { return validate_certificate_; }
  void set_validate_certificate(bool v) { validate_certificate_ = v; }

 private:
  bool is_server_ = true;
  bool require_client_authentication_ = false;
  bool validate_certificate_ = false;
};

class credentials_type {
 public:
  // Loads credentials into the configuration that options.is_server selects; failed() tells.
  static credentials_type* load(library_context& context, const credentials_options_type& options);
  // A holder for a certificate that the peer presented.
  static credentials_type* from_peer(library_context& context);
  ~credentials_type();
  credentials_type(const credentials_type&) = delete;
  credentials_type& operator=(const credentials_type&) = delete;

  bool failed() const { return failed_; }
  const credentials_options_type& options() const { return options_; }
  // The credential record as loaded (its flags are 0x54 on the server side, 0x55 on the client
  // side); null for a peer's certificate.
  const tls_stub::credential_config* credential_config() const { return credential_config_; }
  void* provider_context() const { return provider_context_; }

 private:
  credentials_type(library_context& context, const credentials_options_type& options)
      : options_(options), context_(&context) {}

  credentials_options_type options_;
  library_context* context_;
  tls_stub::credential_config* credential_config_ = nullptr;
  void* provider_context_ = nullptr;
  bool failed_ = true;
};

class library_context {
 public:
  // Builds a context; an empty handle when any step failed (nothing then stays open).
  static std::unique_ptr<library_context> create(const std::vector<std::string>& alpn);
  ~library_context();
  library_context(const library_context&) = delete;
  library_context& operator=(const library_context&) = delete;

  engine::registration* registration() const { return registration_.get(); }
  const std::shared_ptr<engine::configuration>& server_configuration() const {
    return server_configuration_;
  }
  const std::shared_ptr<engine::configuration>& client_configuration() const {
    return client_configuration_;
  }
  const engine::buffer* alpn_buffers() const { return alpn_buffers_.data(); }
  uint32_t alpn_buffer_count() const { return static_cast<uint32_t>(alpn_buffers_.size()); }
  const std::vector<std::string>& alpn() const { return alpn_; }
  const vlm_quic::credentials_type& server_credentials() const { return server_credentials_; }
  const vlm_quic::credentials_type& client_credentials() const { return client_credentials_; }
  bool failed() const { return failed_; }
  // The settings both configurations were opened with.
  static engine::settings configuration_settings();
  // The congestion control of contexts built from now on: BBR unless changed. For measurements
  // that compare the algorithms on one path.
  static void set_congestion_control(engine::congestion_control algorithm);

 private:
  explicit library_context(const std::vector<std::string>& alpn);

  std::unique_ptr<engine::registration> registration_;
  std::shared_ptr<engine::configuration> server_configuration_;
  std::shared_ptr<engine::configuration> client_configuration_;
  vlm_quic::credentials_type server_credentials_;
  vlm_quic::credentials_type client_credentials_;
  std::vector<std::string> alpn_;  // never changes: alpn_buffers_ point into it
  std::vector<engine::buffer> alpn_buffers_;
  bool failed_ = true;
};

// Runs once per process, whichever thread builds the first context; true once loaded.
bool load_library_once();
bool library_loaded();

}  // namespace details

using library_handle = std::unique_ptr<details::library_context>;

std::vector<std::string> alpn_list(const std::string& one);

// Size-then-fill transforms over the provider's two undefined operations: always empty here.
std::vector<uint8_t> provider_transform(const std::vector<uint8_t>& a,
                                        const std::vector<uint8_t>& b);
std::vector<uint8_t> credentials_transform(const vlm_quic::credentials_type& credentials,
                                           const std::vector<uint8_t>& bytes);

}  // namespace vlm_quic
