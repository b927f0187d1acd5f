/*
 * Runs a reduced TLS-style handshake for the QUIC engine, together with the key helpers it uses.
 * Every handshake message is a type byte, a 24-bit big-endian body length and the body.
 * context::process_data checks that a whole message is buffered. process_client or process_server
 * then advance state_ (client 0, 1, 2; server 0, 4) and append replies to the shared process_state
 * buffer. Each step installs packet keys, through packet_key_from_secret, from secrets carried in
 * the messages, and reports the changes as result flags. The client must make its first call with
 * an empty buffer; the server's first message must be the client initial, with
 * state.negotiated_alpn already set.
 */
#include "transport/quic/tls_stub.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "wire/byte_order.h"

namespace vlm_quic::tls_stub {

// Twenty bytes, the length initial_secret copies from its salt argument.
const std::array<uint8_t, 20> version1_salt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                               0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                               0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

namespace {

// Big-endian readers and writers for the 16- and 24-bit fields of the handshake messages and
// extension headers.
uint32_t read_be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void write_be24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
// Keeps only the low 16 bits of v and returns the position after the field, so writers can chain
// calls.
uint8_t* put_be16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
// The server handshake's two list lengths are little-endian, unlike the TLS fields around them.
uint8_t* put_le16(uint8_t* p, size_t v) {
  zav::reference::store_le(p, static_cast<uint16_t>(v));
  return p + 2;
}
uint8_t* put_bytes(uint8_t* p, const void* bytes, size_t n) {
  // Skips memcpy for zero bytes, so the data pointer of an empty container is never passed to it.
  if (n) std::memcpy(p, bytes, n);
  return p + n;
}

void random_bytes(uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got <= 0) continue;  // interrupted; the random device never runs dry
    out += got;
    n -= static_cast<size_t>(got);
  }
}

// Walks a list of [type 2][length 2][data] extensions; false when one runs past the list.
template <typename Visit>
bool walk_extensions(std::span<const uint8_t> list, Visit&& visit) {
  // Example: a 6-byte list holding a type, length 2 and two data bytes is visited once and ends at
  // 6, while a 3-byte list fails the header check. A visitor answering false stops the walk with
  // false; an empty list gives true.
  size_t at = 0;
  while (at < list.size()) {
    if (list.size() - at < 4) return false;
    const uint16_t type = read_be16(&list[at]);
    const uint16_t length = read_be16(&list[at + 2]);
    if (list.size() - at - 4 < length) return false;
    if (!visit(type, list.subspan(at + 4, length))) return false;
    at += 4 + size_t{length};
  }
  return true;
}

// A protocol list: entries of one non-zero length byte and that many bytes, filling the list.
bool alpn_list_valid(std::span<const uint8_t> list) {
  // Example: the 7 bytes {3, a, b, c, 2, d, e} pass. {3, a, b} fails because 3 exceeds the 2 bytes
  // left, and a length byte of 0 fails at once.
  size_t at = 0;
  while (at < list.size()) {
    const size_t n = list[at];
    if (n == 0 || list.size() - at - 1 < n) return false;
    at += 1 + n;
  }
  return true;
}

// The entry of list equal to (name, n), or null.
const uint8_t* find_alpn(std::span<const uint8_t> list, const uint8_t* name, size_t n) {
  // Returns a pointer to the entry's length byte, not to its name, so callers get the
  // length-prefixed form; an entry that overruns the list ends the search with null.
  size_t at = 0;
  while (at < list.size()) {
    const size_t len = list[at];
    if (list.size() - at - 1 < len) return nullptr;
    if (len == n && std::memcmp(&list[at + 1], name, n) == 0) return &list[at];
    at += 1 + len;
  }
  return nullptr;
}

// Type 0 takes 16 raw key bytes, types 1 and 2 take 32; key_create refuses anything above 2.
size_t aead_key_length(uint32_t aead_type) { return aead_type == 0 ? 16 : 32; }

// Indexes keys by type and replaces any key already in that slot; if allocation fails the slot
// ends up null.
void install_key(std::unique_ptr<packet_key>* keys, key_type type, const uint8_t* secret) {
  keys[type] = packet_key_from_secret(type, secret);
}

const std::array<uint8_t, secret_size> zero_secret{};

}  // namespace

std::unique_ptr<aead_key> key_create(uint32_t aead_type, const uint8_t* raw_key) {
  if (aead_type > 2) return nullptr;
  auto key = std::unique_ptr<aead_key>(new (std::nothrow) aead_key);
  if (!key) return nullptr;
  // The aead type, little-endian, is the starting value of the 8 key bytes. Each raw key byte is
  // then added, wrapping mod 256, into byte i mod 8. Example: type 0 starts at all zeros, and byte
  // 0 ends as raw[0] + raw[8].
  uint64_t start = aead_type;
  for (size_t i = 0; i < 8; ++i) key->bytes[i] = static_cast<uint8_t>(start >> (8 * i));
  for (size_t i = 0; i < aead_key_length(aead_type); ++i)
    key->bytes[i % 8] = static_cast<uint8_t>(key->bytes[i % 8] + raw_key[i]);
  return key;
}

std::unique_ptr<packet_key> packet_key_from_secret(key_type type, const uint8_t* secret) {
  auto key = std::unique_ptr<packet_key>(new (std::nothrow) packet_key);
  if (!key) return nullptr;
  key->type = type;
  // Keys always come from aead type 1, so 32 bytes are read from secret.
  key->key = *key_create(1, secret);
  // Only 1-RTT keys keep a copy of their secret, which packet_key_update and the server's final
  // step read back.
  if (type == key_1rtt) {
    key->has_secret = true;
    std::memcpy(key->secret.data(), secret, secret_size);
  }
  return key;
}

std::array<uint8_t, secret_size> initial_secret(const uint8_t* salt, const uint8_t* cid,
                                                size_t cid_length) {
  std::array<uint8_t, secret_size> buffer{};
  std::memcpy(buffer.data(), salt, 20);
  // Each connection-id byte is added, mod 256, at position (20 + i) mod secret_size, behind the 20
  // salt bytes, so ids longer than the space left wrap onto the salt.
  for (size_t i = 0; i < cid_length; ++i) {
    uint8_t& b = buffer[(20 + i) % secret_size];
    b = static_cast<uint8_t>(b + cid[i]);
  }
  return buffer;
}

uint32_t packet_key_update(packet_key* old_key, std::unique_ptr<packet_key>& new_key) {
  // Only 1-RTT keys store a secret, so other types are refused.
  if (!old_key || old_key->type != key_1rtt) return status_invalid_state;
  // Changes the old key's stored secret in place, so each update of the same key derives from the
  // next secret.
  old_key->secret[0] = static_cast<uint8_t>(old_key->secret[0] + 1);
  new_key = packet_key_from_secret(key_1rtt, old_key->secret.data());
  return new_key ? status_success : status_out_of_memory;
}

void encrypt(const aead_key& key, uint8_t* buffer, size_t length) {
  if (length < tag_size) return;
  // The last tag_size bytes of buffer become the tag: the key's first 8 bytes, then 8 zero bytes.
  // The bytes before the tag are left as they are, and buffers shorter than a tag are not touched.
  uint8_t* tag = buffer + length - tag_size;
  std::memcpy(tag, key.bytes.data(), 8);
  std::memset(tag + 8, 0, 8);
}

uint32_t decrypt(const aead_key& key, const uint8_t* buffer, size_t length) {
  // Compares only the first 8 tag bytes with the key's first 8 bytes, as encrypt wrote them; the
  // rest of the tag and the payload are not read.
  if (length < tag_size) return status_invalid_parameter;
  return std::memcmp(buffer + length - tag_size, key.bytes.data(), 8) == 0
             ? status_success
             : status_invalid_parameter;
}

// Writes 16 zero bytes per sample into mask.
void hp_compute_mask(size_t sample_count, uint8_t* mask) { std::memset(mask, 0, 16 * sample_count); }

uint32_t sec_config_create(const credential_config& credentials, uint32_t tls_flags,
                           const engine_callbacks& callbacks,
                           std::unique_ptr<security_config>& out) {
  const uint32_t flags = credentials.flags;
  // Loads complete at once, so an asynchronous load is only refused for want of its handler.
  if (flags & credential_flag_load_asynchronous) return status_invalid_parameter;
  if (flags & (credential_flag_enable_ocsp | credential_flag_defer_certificate_validation))
    return status_not_supported;
  const bool client = flags & credential_flag_client;
  // Clients take only credential_type_none; servers take anything but it.
  if (client && credentials.type != credential_type_none) return status_not_supported;
  if (!client && credentials.type == credential_type_none) return status_invalid_parameter;
  auto config = std::unique_ptr<security_config>(new (std::nothrow) security_config);
  if (!config) return status_out_of_memory;
  config->type = credentials.type;
  config->flags = flags;
  config->tls_flags = tls_flags;
  config->callbacks = callbacks;
  if (!client) {
    // The stub credential needs no certificate. Other types must lie in the certificate_hash to
    // certificate_file range and carry a reference.
    if (credentials.type != credential_type_stub) {
      const bool known = credentials.type >= credential_type_certificate_hash &&
                         credentials.type <= credential_type_certificate_file;
      if (!known || !credentials.certificate_reference) return status_invalid_parameter;
      config->has_certificate = true;
    }
    // Every server gets this 3-byte chain of zeros. tls_stub_cert_chain_valid accepts it: a 24-bit
    // length of 0 within 3 bytes.
    config->formatted_chain.assign(3, 0);
  }
  out = std::move(config);
  return status_success;
}

std::optional<client_hello> read_client_initial(std::span<const uint8_t> message,
                                                uint16_t transport_parameter_type) {
  if (message.size() < client_initial_fixed_size || message[0] != client_initial) return {};
  // The 24-bit length must cover the rest of the message exactly, so trailing bytes are refused
  // like missing ones.
  if (read_be24(&message[1]) != message.size() - 4) return {};
  // These are the fields write_client_initial sets: a version above 0x0300 (it writes 0x0302),
  // zeros at offsets 38 to 40 and 1 at offset 41.
  if (read_be16(&message[4]) <= 0x0300 || message[38] != 0 || read_be16(&message[39]) != 0 ||
      message[41] != 1)
    return {};
  const size_t list_length = read_be16(&message[43]);
  if (message.size() - client_initial_fixed_size < list_length) return {};
  client_hello hello;
  // The returned spans point into message and stay valid only as long as it does. Extension types
  // other than these four are skipped.
  const bool ok = walk_extensions(
      message.subspan(client_initial_fixed_size, list_length),
      [&](uint16_t type, std::span<const uint8_t> data) {
        if (type == extension_server_name) {
          if (data.size() < 5) return false;
          const size_t list = read_be16(&data[0]);
          // Server name layout: list length (2), name type (1, not checked), name length (2),
          // name. Only the first name is taken.
          const size_t name = read_be16(&data[3]);
          if (list > data.size() - 2 || list < 3 || name > list - 3) return false;
          hello.server_name = data.subspan(5, name);
        } else if (type == extension_alpn) {
          if (data.size() < 2) return false;
          const size_t list = read_be16(&data[0]);
          if (list > data.size() - 2 || !alpn_list_valid(data.subspan(2, list))) return false;
          hello.alpn_list = data.subspan(2, list);
        } else if (type == extension_session_ticket) {
          hello.has_ticket = true;
          hello.ticket = data;
        } else if (type == transport_parameter_type) {
          hello.transport_parameters = data;
        }
        return true;
      });
  if (!ok) return {};
  return hello;
}

const uint8_t* select_alpn(std::span<const uint8_t> server_list,
                           std::span<const uint8_t> client_list) {
  // Walks the server's list in its own order and returns the length byte of the first entry the
  // client also lists, so the server's preference wins. Zero-length entries are skipped, and an
  // overrunning entry ends the walk with null.
  size_t at = 0;
  while (at < server_list.size()) {
    const size_t n = server_list[at];
    if (server_list.size() - at - 1 < n) return nullptr;
    if (n > 0 && find_alpn(client_list, &server_list[at + 1], n)) return &server_list[at];
    at += 1 + n;
  }
  return nullptr;
}

uint32_t context::create(tls_config config, std::unique_ptr<context>& out) {
  // The server name has to stay below 65536 bytes for the 16-bit lengths of the client initial.
  if (config.server_name.size() >= 65536) return status_invalid_parameter;
  auto made = std::unique_ptr<context>(new (std::nothrow) context(std::move(config)));
  if (!made) return status_out_of_memory;
  out = std::move(made);
  return status_success;
}

uint32_t context::process_data(data_type type, const uint8_t* buffer, uint32_t* length,
                               process_state& state) {
  last_state_ = &state;
  // A session ticket the server sends after the handshake, written as a ticket message (type,
  // 24-bit length, bytes). Keeping n below 2^24 lets the length fit in 24 bits.
  if (type == ticket_data) {
    const uint32_t n = *length;
    if (!config_.is_server || n >= (1u << 24) || state.room() < n + 4) return result_error;
    uint8_t* p = state.buffer.data() + state.buffer_length;
    p[0] = ticket;
    write_be24(p + 1, n);
    put_bytes(p + 4, buffer, n);
    state.buffer_length = static_cast<uint16_t>(state.buffer_length + n + 4);
    state.buffer_total_length += n + 4;
    // state_ 5 matches no branch of process_server, so crypto data after a ticket is answered with
    // result_error.
    state_ = 5;
    return result_data;
  }
  if (type != crypto_data) return result_error;
  // The client's very first call has nothing to read; it only has to produce the client initial.
  const bool first_client_call = !config_.is_server && state_ == 0 && *length == 0;
  if (!first_client_call) {
    // A message not yet fully buffered consumes nothing and returns no flags, so the caller can
    // retry with more bytes. Example: 10 bytes whose header announces a 20-byte body give 6 < 20.
    if (*length < 4 || *length - 4 < read_be24(buffer + 1)) {
      *length = 0;
      return 0;
    }
  }
  return config_.is_server ? process_server(buffer, length, state)
                           : process_client(buffer, length, state);
}

void context::write_client_initial(process_state& state) {
  const std::span<const uint8_t> alpn = config_.alpn_list;
  const auto& tp = config_.local_transport_parameters;
  const auto& ticket_bytes = config_.resumption_ticket;
  const size_t name = config_.server_name.size();
  // Sizes mirror what follows: ALPN is 4 + list + its 2-byte length, transport parameters are 4 +
  // bytes, the server name is 4 + name + 5 (list length, name type, name length), and the ticket
  // is 4 + bytes. Example: a 9-byte name adds 18.
  size_t extensions = 4 + alpn.size() + 2 + 4 + (tp.size() & 0xFFFF);
  if (name) extensions += 4 + name + 5;
  if (!ticket_bytes.empty()) extensions += 4 + (ticket_bytes.size() & 0xFFFF);
  const size_t total = client_initial_fixed_size + extensions;
  uint8_t* p = state.buffer.data();
  std::memset(p, 0, client_initial_fixed_size);
  p[0] = client_initial;
  write_be24(p + 1, static_cast<uint32_t>(total - 4));
  // Version 0x0302 passes read_client_initial's check for a value above 0x0300.
  p[4] = 0x03;
  p[5] = 0x02;
  p[41] = 1;
  // The extension list starts right after its length field, at client_initial_fixed_size, where
  // read_client_initial looks for it.
  p = put_be16(p + 43, extensions);
  if (name) {
    p = put_be16(p, extension_server_name);
    p = put_be16(p, name + 5);
    p = put_be16(p, name + 3);
    *p++ = 0;
    p = put_be16(p, name);
    p = put_bytes(p, config_.server_name.data(), name);
  }
  p = put_be16(p, extension_alpn);
  p = put_be16(p, alpn.size() + 2);
  p = put_be16(p, alpn.size());
  p = put_bytes(p, alpn.data(), alpn.size());
  if (!ticket_bytes.empty()) {
    p = put_be16(p, extension_session_ticket);
    p = put_be16(p, ticket_bytes.size());
    p = put_bytes(p, ticket_bytes.data(), ticket_bytes.size() & 0xFFFF);
  }
  p = put_be16(p, config_.transport_parameter_type);
  p = put_be16(p, tp.size());
  put_bytes(p, tp.data(), tp.size() & 0xFFFF);
  state.buffer_length = static_cast<uint16_t>(total);
  state.buffer_total_length = static_cast<uint32_t>(total);
}

uint32_t context::process_client(const uint8_t* message, uint32_t* length,
                                 process_state& state) {
  // whole is 0 for the first call, whose buffer is empty.
  const uint32_t whole = *length == 0 ? 0 : 4 + read_be24(message + 1);
  if (state_ == 0) {
    *length = 0;
    // This is the same size write_client_initial computes. It is checked first because
    // buffer_length is only 16 bits wide and the buffer must hold the whole message.
    size_t size = client_initial_fixed_size + 4 + config_.alpn_list.size() + 2 + 4 +
                  (config_.local_transport_parameters.size() & 0xFFFF);
    if (!config_.server_name.empty()) size += 9 + config_.server_name.size();
    if (!config_.resumption_ticket.empty())
      size += 4 + (config_.resumption_ticket.size() & 0xFFFF);
    if (size > state.buffer.size() || size > 0xFFFF) return result_error;
    write_client_initial(state);
    // Offering a ticket switches writing to a 0-RTT key derived from zero_secret, the same secret
    // the server reads 0-RTT with when it accepts.
    if (!config_.resumption_ticket.empty()) {
      ticket_offered_ = true;
      state.write_key = key_0rtt;
      install_key(state.write_keys, key_0rtt, zero_secret.data());
    }
    state_ = 1;
    return result_data;
  }
  // The server initial keeps state_ at 1; the server handshake follows in that same state.
  if (state_ == 1 && message[0] == server_initial) {
    // The body must hold the flags byte at offset 4 and the handshake secret read from offset 5
    // onward.
    if (whole < 4 + 33) {
      *length = 0;
      return result_error;
    }
    uint32_t flags = 0;
    if (ticket_offered_) {
      // Bit 0x02 of the flags byte is what the server sets when its ticket callback accepted.
      const bool accepted = message[4] & 0x02;
      state.session_resumed = accepted;
      state.early_data_state = accepted ? 3 : 2;
      flags |= accepted ? result_early_data_accept : result_early_data_reject;
    }
    // Later bytes of the crypto stream belong to the handshake level.
    state.buffer_offset_handshake = state.buffer_total_length;
    state.read_key = state.write_key = key_handshake;
    install_key(state.read_keys, key_handshake, message + 5);
    install_key(state.write_keys, key_handshake, message + 5);
    *length = whole;
    return flags | result_read_key_updated | result_write_key_updated;
  }
  if (state_ == 1 && message[0] == server_handshake)
    return client_on_server_handshake(message, length, state);
  // After the handshake, tickets are passed to ticket_received without their 4-byte header and
  // consumed with no flags.
  if (state_ == 2 && message[0] == ticket && whole - 4 < 65535) {
    if (config_.sec_config && config_.sec_config->callbacks.ticket_received)
      config_.sec_config->callbacks.ticket_received(config_.connection, whole - 4, message + 4);
    *length = whole;
    return 0;
  }
  *length = 0;
  return result_error;
}

uint32_t context::client_on_server_handshake(const uint8_t* message, uint32_t* length,
                                             process_state& state) {
  const uint32_t body = read_be24(message + 1);
  *length = 0;
  if (body < 36 || !config_.sec_config) return result_error;
  // These two lengths follow the 1-RTT secret that starts at offset 4. Unlike the other fields
  // they are little-endian, as process_server writes them.
  const size_t chain_length = zav::reference::load_le<uint16_t>(message + 36);
  const size_t list_length = zav::reference::load_le<uint16_t>(message + 38);
  // Example: body 66 with chain 3 and list 24 leaves 30 bytes past offset 36. That covers the 27
  // plus the 3 zero bytes the server appends.
  if (body - 36 < chain_length + list_length) return result_error;
  const uint8_t* chain = message + 40;
  uint32_t flags = 0;
  const security_config& sec = *config_.sec_config;
  const bool ok = walk_extensions(
      std::span<const uint8_t>(chain + chain_length, list_length),
      [&](uint16_t type, std::span<const uint8_t> data) {
        // The server sends one protocol: list length, then its length byte and name. A protocol
        // the client did not offer, or an empty one, clears negotiated_alpn and puts result_error
        // into flags, which the later returns carry.
        if (type == extension_alpn) {
          if (data.size() < 3) return false;
          const size_t list = read_be16(&data[0]);
          const size_t n = data[2];
          if (list > data.size() - 2 || list < 1 || n > list - 1) return false;
          state.negotiated_alpn = find_alpn(config_.alpn_list, &data[3], n);
          if (n == 0 || !state.negotiated_alpn) {
            state.negotiated_alpn = nullptr;
            flags |= result_error;
          }
        } else if (type == config_.transport_parameter_type) {
          if (sec.callbacks.transport_parameters_received)
            sec.callbacks.transport_parameters_received(
                config_.connection, static_cast<uint32_t>(data.size()), data.data());
        }
        return true;
      });
  if (!ok) return result_error;
  // With the 3-byte zero chain from sec_config_create the 24-bit length is 0, so 3 >= 3 passes.
  if (!(sec.flags & credential_flag_no_certificate_validation) &&
      !tls_stub_cert_chain_valid(chain, chain_length))
    return result_error;
  if (sec.flags & credential_flag_indicate_certificate_received) {
    if (!sec.callbacks.certificate_received ||
        !sec.callbacks.certificate_received(config_.connection)) {
      state.alert = alert_bad_certificate;
      return flags | result_error;
    }
  }
  state.handshake_complete = true;
  flags |= result_handshake_complete;
  if (state.room() < client_handshake_size) return flags | result_error;
  uint8_t* p = state.buffer.data() + state.buffer_length;
  // Type, 24-bit length 4, then a body whose first byte is 1; process_server's final step needs
  // that byte to be non-zero.
  const uint8_t reply[client_handshake_size] = {client_handshake, 0, 0, 4, 1, 0, 0, 0};
  std::memcpy(p, reply, sizeof reply);
  state.buffer_length = static_cast<uint16_t>(state.buffer_length + client_handshake_size);
  state.buffer_total_length += client_handshake_size;
  // Bytes after the reply go out under the 1-RTT keys, taken from the secret at offset 4 of the
  // server handshake, where process_server put it.
  state.buffer_offset_1rtt = state.buffer_total_length;
  state.read_key = state.write_key = key_1rtt;
  install_key(state.read_keys, key_1rtt, message + 4);
  install_key(state.write_keys, key_1rtt, message + 4);
  state_ = 2;
  *length = 4 + body;
  return flags | result_data | result_read_key_updated | result_write_key_updated;
}

uint32_t context::process_server(const uint8_t* message, uint32_t* length,
                                 process_state& state) {
  // *length is set to 0 first so failures consume nothing; process_data has already checked that
  // the whole message is buffered.
  const uint32_t whole = 4 + read_be24(message + 1);
  *length = 0;
  if (state_ == 0) {
    // negotiated_alpn must be chosen before the client initial is processed; its first byte is the
    // protocol's length.
    if (!config_.sec_config || !state.negotiated_alpn || state.negotiated_alpn[0] == 0)
      return result_error;
    const auto hello = read_client_initial(std::span<const uint8_t>(message, whole),
                                           config_.transport_parameter_type);
    if (!hello) return result_error;
    ticket_offered_ = false;
    if (!hello->server_name.empty())
      config_.server_name.assign(hello->server_name.begin(), hello->server_name.end());
    const security_config& sec = *config_.sec_config;
    // A ticket is accepted only when a ticket_received callback exists and returns true.
    // Acceptance sets early_data_state 3, refusal sets 2.
    if (hello->has_ticket) {
      ticket_offered_ = true;
      const bool accepted = sec.callbacks.ticket_received &&
                            sec.callbacks.ticket_received(
                                config_.connection, static_cast<uint32_t>(hello->ticket.size()),
                                hello->ticket.data());
      state.early_data_state = accepted ? 3 : 2;
      state.session_resumed = accepted;
    }
    const size_t m = state.negotiated_alpn[0];
    const auto& tp = config_.local_transport_parameters;
    const size_t chain = sec.formatted_chain.size();
    // The ALPN extension is type, length, list length, protocol length byte and m bytes, m + 7 in
    // all; transport parameters are type, length and bytes. Example: m = 3 and 10 parameter bytes
    // give 10 + 14 = 24, and with a 3-byte chain handshake_size = 4 + 39 + 3 + 24 = 70.
    const size_t extensions = (m + 7) + (4 + tp.size());
    const size_t handshake_size = 4 + 39 + chain + extensions;
    // extensions is written as a 16-bit field, and the server initial must fit the buffer from its
    // start.
    if (state.buffer.size() < server_initial_size || tp.size() > 0xFFFF || extensions > 0xFFFF)
      return result_error;
    uint8_t secret[secret_size];
    random_bytes(secret, sizeof secret);
    uint8_t* p = state.buffer.data();
    // The server initial is written at the start of the buffer, and the lengths are reset to its
    // size whatever they held before.
    std::memset(p, 0, server_initial_size);
    p[0] = server_initial;
    write_be24(p + 1, server_initial_size - 4);
    // The 0x02 flag tells the client its ticket was accepted; the handshake secret follows at
    // offset 5.
    p[4] = state.early_data_state == 3 ? 0x02 : 0x00;
    std::memcpy(p + 5, secret, secret_size);
    state.buffer_length = server_initial_size;
    state.buffer_total_length = server_initial_size;
    state.buffer_offset_handshake = server_initial_size;
    // room() is measured after the server initial, so the handshake message must fit behind it.
    if (state.room() < handshake_size) return result_error;
    uint32_t flags = 0;
    // The client writes early data under the zero_secret 0-RTT key, so the server reads it with
    // the same key.
    if (state.early_data_state == 3) {
      flags |= result_early_data_accept;
      install_key(state.read_keys, key_0rtt, zero_secret.data());
    }
    state.read_key = key_handshake;
    install_key(state.read_keys, key_handshake, secret);
    state.write_key = key_handshake;
    install_key(state.write_keys, key_handshake, secret);
    flags |= result_read_key_updated | result_write_key_updated;

    // A second random secret, for 1-RTT. It travels at offset 4 of the server handshake and
    // becomes the client's 1-RTT keys in both directions.
    uint8_t one_rtt[secret_size];
    random_bytes(one_rtt, sizeof one_rtt);
    p = state.buffer.data() + state.buffer_length;
    *p = server_handshake;
    write_be24(p + 1, static_cast<uint32_t>(handshake_size - 4));
    p = put_bytes(p + 4, one_rtt, secret_size);
    // Both lengths are little-endian, as client_on_server_handshake reads them back.
    p = put_le16(p, chain);
    p = put_le16(p, extensions);
    p = put_bytes(p, sec.formatted_chain.data(), chain);
    p = put_be16(p, extension_alpn);
    p = put_be16(p, m + 3);
    p = put_be16(p, m + 1);
    // Writing m + 1 bytes copies the length byte too, so the protocol goes out length-prefixed.
    p = put_bytes(p, state.negotiated_alpn, m + 1);
    p = put_be16(p, config_.transport_parameter_type);
    p = put_be16(p, tp.size());
    p = put_bytes(p, tp.data(), tp.size());
    // Three zero bytes close the message; they are counted in the 39 fixed body bytes.
    std::memset(p, 0, 3);
    state.buffer_length = static_cast<uint16_t>(state.buffer_length + handshake_size);
    state.buffer_total_length += static_cast<uint32_t>(handshake_size);
    state.buffer_offset_1rtt = state.buffer_total_length;
    flags |= result_data | result_write_key_updated;
    // Only the write side moves to 1-RTT now; reading stays at the handshake level until the
    // client's handshake message arrives.
    state.write_key = key_1rtt;
    install_key(state.write_keys, key_1rtt, one_rtt);
    state_ = 4;
    *length = whole;
    return flags;
  }
  if (state_ == 4) {
    // Requires the client handshake with a non-zero first body byte (the client sends 1), and the
    // 1-RTT write key from the previous step.
    if (message[0] != client_handshake || whole < 5 || message[4] == 0 ||
        !state.write_keys[key_1rtt])
      return result_error;
    config_.sec_config = nullptr;
    state.read_key = key_1rtt;
    // The read key is derived from the same secret as the write key, which packet_key_from_secret
    // kept because it is a 1-RTT key.
    install_key(state.read_keys, key_1rtt, state.write_keys[key_1rtt]->secret.data());
    state.handshake_complete = true;
    *length = whole;
    return result_read_key_updated | result_handshake_complete;
  }
  return result_error;
}

uint32_t context::param_get(uint32_t param, uint32_t* length, void* buffer) const {
  if (param != param_negotiated_alpn) return status_not_supported;
  if (!buffer || !length) return status_invalid_parameter;
  // Reads through last_state_, the process_state of the latest process_data call, which must still
  // be alive.
  const uint8_t* alpn = last_state_ ? last_state_->negotiated_alpn : nullptr;
  if (!alpn || alpn[0] == 0) return status_invalid_state;
  // A buffer that is too small gets the needed size in *length; the copy leaves out the length
  // byte. Example: a 2-byte protocol with *length 1 returns status_buffer_too_small and sets
  // *length to 2.
  if (*length < alpn[0]) {
    *length = alpn[0];
    return status_buffer_too_small;
  }
  std::memcpy(buffer, alpn + 1, alpn[0]);
  *length = alpn[0];
  return status_success;
}

credential_config* tls_stub_credential_config_create(uint8_t is_client) {
  auto* config = new (std::nothrow) credential_config;
  if (!config) return nullptr;
  // Only is_client equal to 1 makes a client config. Any other value gives a server with the stub
  // credential type, which sec_config_create accepts without a certificate.
  if (is_client == 1) {
    config->type = credential_type_none;
    config->flags = credential_flag_client;
  } else {
    config->type = credential_type_stub;
    config->flags = 0;
  }
  return config;
}

void tls_stub_credential_config_free(credential_config* config) { delete config; }

// Each allocation is one zeroed 64-bit value; tls_stub_context_free deletes one of them.
void* tls_stub_context_alloc() { return new (std::nothrow) uint64_t{0}; }
void* tls_stub_peer_context_alloc() { return new (std::nothrow) uint64_t{0}; }
void tls_stub_context_free(void* context) { delete static_cast<uint64_t*>(context); }

// Both transforms return 0 and write nothing to their outputs.
int tls_stub_transform_a(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return 0;
}
int tls_stub_transform_b(void*, const uint8_t*, uint64_t, uint8_t*, uint64_t*) { return 0; }

bool tls_stub_cert_chain_valid(const uint8_t* chain, size_t length) {
  // The chain must hold its 3-byte big-endian length and at least that many bytes after it; extra
  // bytes beyond that are allowed.
  return length >= 3 && length >= 3 + size_t{read_be24(chain)};
}

}  // namespace vlm_quic::tls_stub
