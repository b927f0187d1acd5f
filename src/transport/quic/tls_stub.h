// The library's own handshake and packet-protection provider for its QUIC engine. It stands where
// a TLS 1.3 stack would: five small messages on the CRYPTO stream negotiate the application
// protocol, carry the transport parameters and a resumption ticket, and hand out one random
// 32-byte secret for the Handshake level and one for the 1-RTT level.
//
// Nothing is confidential and nothing is authenticated: payloads travel in clear, the 16-byte
// AEAD tag holds the 8 key bytes followed by 8 zero bytes, header-protection masks are zero.
// Two peers interoperate only when both use this provider.
//
// Messages: [type][24-bit big-endian length of the rest][body]. The engine feeds every CRYPTO
// message to `context::process_data`, which answers with result flags, writes its own messages
// into the process state's output buffer (the totals tell which level each byte belongs to) and
// leaves the keys of each level in the process state. Every length read from a peer's message is
// checked against the message; a message that breaks its own lengths gives `result_error` with
// nothing consumed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vlm_quic::tls_stub {

// Statuses (the platform's error numbers; 0 success).
constexpr uint32_t status_success = 0;
constexpr uint32_t status_invalid_state = 1;
constexpr uint32_t status_out_of_memory = 12;
constexpr uint32_t status_invalid_parameter = 22;
constexpr uint32_t status_buffer_too_small = 75;
constexpr uint32_t status_not_supported = 95;
constexpr uint32_t status_pending = static_cast<uint32_t>(-2);

// Result flags of process_data.
constexpr uint32_t result_data = 0x0002;
constexpr uint32_t result_read_key_updated = 0x0004;
constexpr uint32_t result_write_key_updated = 0x0008;
constexpr uint32_t result_early_data_accept = 0x0010;
constexpr uint32_t result_early_data_reject = 0x0020;
constexpr uint32_t result_handshake_complete = 0x0040;
constexpr uint32_t result_error = 0x8000;

enum message_type : uint8_t {
  client_initial = 1,
  client_handshake = 2,
  server_initial = 3,
  server_handshake = 4,
  ticket = 5,
};

enum key_type : uint8_t { key_initial = 0, key_0rtt = 1, key_handshake = 2, key_1rtt = 3 };
constexpr int key_type_count = 4;

enum data_type : uint8_t { crypto_data = 0, ticket_data = 1 };

constexpr uint16_t extension_server_name = 0x0000;
constexpr uint16_t extension_alpn = 0x0010;
constexpr uint16_t extension_session_ticket = 0x0023;
constexpr uint16_t extension_transport_parameters = 0x0039;
constexpr uint16_t extension_transport_parameters_draft = 0xffa5;

constexpr size_t server_initial_size = 40;
constexpr size_t client_handshake_size = 8;
constexpr size_t client_initial_fixed_size = 45;  // up to and including the extension-list length
constexpr size_t tag_size = 16;
constexpr size_t iv_size = 12;
constexpr size_t secret_size = 32;
constexpr uint8_t alert_bad_certificate = 42;
constexpr uint32_t param_negotiated_alpn = 0x06000001;
constexpr uint16_t signature_scheme = 0x0804;

// Credential types and flags of a credential configuration.
constexpr uint32_t credential_type_none = 0;
constexpr uint32_t credential_type_certificate_hash = 1;
constexpr uint32_t credential_type_certificate_hash_store = 2;
constexpr uint32_t credential_type_certificate_context = 3;
constexpr uint32_t credential_type_certificate_file = 4;
constexpr uint32_t credential_type_stub = 0xF0000000;
constexpr uint32_t credential_flag_client = 0x01;
constexpr uint32_t credential_flag_load_asynchronous = 0x02;
constexpr uint32_t credential_flag_no_certificate_validation = 0x04;
constexpr uint32_t credential_flag_enable_ocsp = 0x08;
constexpr uint32_t credential_flag_indicate_certificate_received = 0x10;
constexpr uint32_t credential_flag_defer_certificate_validation = 0x20;
constexpr uint32_t credential_flag_require_client_authentication = 0x40;

// The AEAD key: 8 bytes. The AEAD types are 0 AES-128-GCM, 1 AES-256-GCM, 2 ChaCha20-Poly1305.
struct aead_key {
  std::array<uint8_t, 8> bytes{};
};

// Starts from the AEAD type as a 64-bit little-endian number and adds raw byte i into byte i mod 8
// for the type's key length (16 or 32 bytes). Null for a type above 2.
std::unique_ptr<aead_key> key_create(uint32_t aead_type, const uint8_t* raw_key);

// One level's keys. Both directions of a level use the same key.
struct packet_key {
  key_type type = key_initial;
  aead_key key;
  std::array<uint8_t, iv_size> iv{};
  // 1-RTT keys keep their traffic secret (hash type 0, AEAD type 1) for key updates.
  bool has_secret = false;
  std::array<uint8_t, secret_size> secret{};
};

std::unique_ptr<packet_key> packet_key_from_secret(key_type type, const uint8_t* secret);

// The Initial secret: the version's 20-byte salt, 12 zero bytes, and connection-id byte i added
// into byte (20 + i) mod 32.
std::array<uint8_t, secret_size> initial_secret(const uint8_t* salt, const uint8_t* cid,
                                                size_t cid_length);

// The 20-byte Initial salt of QUIC version 1.
extern const std::array<uint8_t, 20> version1_salt;

// status_invalid_state for a null or non-1-RTT key; else adds 1 to the old key's first secret
// byte, in place, and builds the next 1-RTT key from it.
uint32_t packet_key_update(packet_key* old_key, std::unique_ptr<packet_key>& new_key);

// Writes the tag over the last 16 bytes of buffer: the key, then 8 zero bytes.
void encrypt(const aead_key& key, uint8_t* buffer, size_t length);
// 0 when tag bytes 0-7 equal the key, else status_invalid_parameter. Changes nothing.
uint32_t decrypt(const aead_key& key, const uint8_t* buffer, size_t length);
// 16 zero bytes per sample.
void hp_compute_mask(size_t sample_count, uint8_t* mask);

// The credential record the wrapper loads into a configuration.
struct credential_config {
  uint32_t type = credential_type_none;
  uint32_t flags = 0;
  const void* certificate_reference = nullptr;  // for the certificate types 1 to 4
};

// The engine's handlers: the peer's transport parameters, a ticket, a certificate. The ticket and
// certificate handlers' answers are used; the transport-parameter handler's is not.
struct engine_callbacks {
  bool (*transport_parameters_received)(void* connection, uint32_t length,
                                        const uint8_t* bytes) = nullptr;
  bool (*ticket_received)(void* connection, uint32_t length, const uint8_t* bytes) = nullptr;
  bool (*certificate_received)(void* connection) = nullptr;
};

struct security_config {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t tls_flags = 0;
  engine_callbacks callbacks;
  bool has_certificate = false;
  std::vector<uint8_t> formatted_chain;  // 3 zero bytes on a server, empty on a client
  std::array<uint8_t, 16> ticket_key_id{};
  std::array<uint8_t, 64> ticket_key_material{};
  uint8_t ticket_key_material_length = 0;
};

// Checks the credential record as the engine's configuration load does and builds the security
// configuration: 22 for an asynchronous load without a handler or a server without credentials,
// 95 for OCSP or deferred validation or a client with a credential, 22 for a certificate type
// without its reference or an unknown type.
uint32_t sec_config_create(const credential_config& credentials, uint32_t tls_flags,
                           const engine_callbacks& callbacks,
                           std::unique_ptr<security_config>& out);

// What the engine's process state holds across calls. The output buffer is the engine's:
// buffer_length bytes written of buffer.size(); buffer_total_length counts every byte ever
// written, and the two offsets say at which total Handshake and 1-RTT output begin (0: not yet).
struct process_state {
  bool handshake_complete = false;
  bool session_resumed = false;
  uint8_t early_data_state = 0;  // 2 rejected, 3 accepted
  key_type read_key = key_initial;
  key_type write_key = key_initial;
  uint16_t alert = 0;
  std::vector<uint8_t> buffer;  // its size is the allocated length
  uint16_t buffer_length = 0;
  uint32_t buffer_total_length = 0;
  uint32_t buffer_offset_handshake = 0;
  uint32_t buffer_offset_1rtt = 0;
  const uint8_t* negotiated_alpn = nullptr;  // one length-prefixed protocol entry
  std::unique_ptr<packet_key> read_keys[key_type_count];
  std::unique_ptr<packet_key> write_keys[key_type_count];

  uint16_t room() const {
    return buffer.size() > buffer_length ? static_cast<uint16_t>(buffer.size() - buffer_length) : 0;
  }
};

// The fields of a CLIENT_INITIAL that the engine's server side reads before the provider sees it.
struct client_hello {
  std::span<const uint8_t> alpn_list;  // entries of one length byte and the name
  std::span<const uint8_t> server_name;
  std::span<const uint8_t> transport_parameters;
  std::span<const uint8_t> ticket;
  bool has_ticket = false;
};

// Reads a whole CLIENT_INITIAL (header included); none when any length runs past its container,
// when the fixed fields are not the ones this provider writes, or when a name list is malformed.
std::optional<client_hello> read_client_initial(std::span<const uint8_t> message,
                                                uint16_t transport_parameter_type);

// The first entry of the server's list (length-prefixed entries) that the client's list also
// holds, as a pointer into the server's list; null when none.
const uint8_t* select_alpn(std::span<const uint8_t> server_list,
                           std::span<const uint8_t> client_list);

// The settings of one connection's handshake, handed over at creation.
struct tls_config {
  bool is_server = false;
  uint16_t transport_parameter_type = extension_transport_parameters;
  const security_config* sec_config = nullptr;
  void* connection = nullptr;  // passed back to the engine's handlers
  std::span<const uint8_t> alpn_list;  // referenced, not copied
  std::string server_name;
  std::vector<uint8_t> resumption_ticket;
  std::vector<uint8_t> local_transport_parameters;
};

class context {
 public:
  // 22 for a server name of 65536 bytes or more.
  static uint32_t create(tls_config config, std::unique_ptr<context>& out);

  // One call: for crypto_data, one whole message of buffer (or nothing when length is short,
  // which leaves length 0); for ticket_data on a server, a TICKET of the length bytes.
  // Sets length to the bytes consumed and returns result flags.
  uint32_t process_data(data_type type, const uint8_t* buffer, uint32_t* length,
                        process_state& state);

  // Only param_negotiated_alpn: the protocol bytes without their length byte.
  uint32_t param_get(uint32_t param, uint32_t* length, void* buffer) const;

  bool is_server() const { return config_.is_server; }
  uint8_t state() const { return state_; }
  char letter() const { return config_.is_server ? 'S' : 'C'; }

 private:
  explicit context(tls_config config) : config_(std::move(config)) {}
  uint32_t process_client(const uint8_t* message, uint32_t* length, process_state& state);
  uint32_t process_server(const uint8_t* message, uint32_t* length, process_state& state);
  uint32_t client_on_server_handshake(const uint8_t* message, uint32_t* length,
                                      process_state& state);
  void write_client_initial(process_state& state);

  tls_config config_;
  bool ticket_offered_ = false;
  uint8_t state_ = 0;
  process_state* last_state_ = nullptr;
};

// The credential functions of the wrapper's credential holder.
credential_config* tls_stub_credential_config_create(uint8_t is_client);
void tls_stub_credential_config_free(credential_config* config);
void* tls_stub_context_alloc();
void* tls_stub_peer_context_alloc();
void tls_stub_context_free(void* context);
// The two transforms are not defined by this provider: both always fail (0).
int tls_stub_transform_a(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length,
                         uint8_t* out, uint32_t* out_length);
int tls_stub_transform_b(void* context, const uint8_t* bytes, uint64_t length, uint8_t* out,
                         uint64_t* out_length);

// Certificate checks of the provider: a chain is its 24-bit big-endian length and that many bytes.
bool tls_stub_cert_chain_valid(const uint8_t* chain, size_t length);

}  // namespace vlm_quic::tls_stub
