/*
 * Drives a client and a server context of the TLS stub provider through a full handshake over
 * their output buffers, checking message layouts, offsets, flags, keys and the negotiated protocol
 * at each step. handshake_pair builds both security configurations and contexts around one set of
 * callbacks that record into the pair, and feed hands one message to a context from an emptied
 * output buffer. The other tests feed messages out of turn, short, corrupted and randomly damaged,
 * and check key derivation, key update, tags and credential validation. Every server context has
 * negotiated_alpn set in its process_state before it reads a CLIENT_INITIAL.
 */
#include "transport/quic/tls_stub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vlm_quic::tls_stub;
using bytes = std::vector<uint8_t>;

// A length-prefixed protocol list: the first byte, 10, is the length of the ten-character name
// after it.
const bytes zav_alpn = {10, 'Z', 'A', 'V', '_', 'S', 'D', 'K', '_', 'v', '5'};

// Copies the output bytes in [from, to); the casts are for iterator arithmetic.
bytes slice(const process_state& state, size_t from, size_t to) {
  return bytes(state.buffer.begin() + static_cast<long>(from),
               state.buffer.begin() + static_cast<long>(to));
}

// One client and one server context of the provider, talking through their output buffers.
struct handshake_pair {
  // By default both sides list the same protocol, and the server's 21 transport-parameter bytes
  // (0xA5) differ from the client's 17 (0xC1), so received_tp shows which side's parameters
  // arrived.
  explicit handshake_pair(bytes client_alpn = zav_alpn, bytes server_alpn = zav_alpn,
                          bytes server_tp = bytes(21, 0xA5))
      : client_list(std::move(client_alpn)), server_list(std::move(server_alpn)) {
    // One callback set serves both configurations; each callback finds the pair through the `self`
    // pointer, which is the `connection` set to `this` below.
    engine_callbacks callbacks;
    callbacks.transport_parameters_received = [](void* self, uint32_t n, const uint8_t* p) {
      static_cast<handshake_pair*>(self)->received_tp.assign(p, p + n);
      return true;
    };
    // Records the ticket but returns false; after this, feeding a ticket to the client yields no
    // flags.
    callbacks.ticket_received = [](void* self, uint32_t n, const uint8_t* p) {
      static_cast<handshake_pair*>(self)->received_ticket.assign(p, p + n);
      return false;
    };
    // Counted so the handshake test can check the client saw exactly one certificate.
    callbacks.certificate_received = [](void* self) {
      ++static_cast<handshake_pair*>(self)->certificates;
      return true;
    };
    // These flags are among the accepted cases in security_configuration_checks; 0x54 has bit 0
    // clear, so the server gets a 3-byte formatted chain and the client none.
    credential_config client_credentials{credential_type_none, 0x55};
    credential_config server_credentials{credential_type_stub, 0x54};
    EXPECT_EQ(0u, sec_config_create(client_credentials, 0, callbacks, client_sec));
    EXPECT_EQ(0u, sec_config_create(server_credentials, 0, callbacks, server_sec));
    tls_config c;
    c.sec_config = client_sec.get();
    c.connection = this;
    // The list is copied into the config; tests that force negotiated_alpn point it into
    // server_list, which lives as long as the pair.
    c.alpn_list = client_list;
    c.local_transport_parameters = bytes(17, 0xC1);
    EXPECT_EQ(0u, context::create(c, client));
    tls_config s;
    s.is_server = true;
    s.sec_config = server_sec.get();
    s.connection = this;
    s.alpn_list = server_list;
    s.local_transport_parameters = std::move(server_tp);
    EXPECT_EQ(0u, context::create(s, server));
    // Each context writes its output into this buffer, so 4096 bytes bound any one reply.
    client_state.buffer.assign(4096, 0);
    server_state.buffer.assign(4096, 0);
  }

  // Feeds the bytes to a context from the start of its output buffer; returns the flags.
  static uint32_t feed(context& ctx, process_state& state, const bytes& in, uint32_t& consumed) {
    // In-out: the context is offered all of `in`, and `consumed` comes back as the bytes it took.
    consumed = static_cast<uint32_t>(in.size());
    state.buffer_length = 0;
    return ctx.process_data(crypto_data, in.data(), &consumed, state);
  }

  // Null input of length zero makes the client write its first message; it consumes nothing.
  bytes client_initial_message() {
    uint32_t consumed = 0;
    EXPECT_EQ(result_data, client->process_data(crypto_data, nullptr, &consumed, client_state));
    EXPECT_EQ(0u, consumed);
    return slice(client_state, 0, client_state.buffer_length);
  }

  // Members are destroyed in reverse order, so the contexts go before the security configurations
  // whose raw pointers they were given.
  bytes client_list, server_list;
  std::unique_ptr<security_config> client_sec, server_sec;
  std::unique_ptr<context> client, server;
  process_state client_state, server_state;
  bytes received_tp, received_ticket;
  int certificates = 0;
};

TEST(tls_stub, two_providers_complete_the_handshake_on_one_protocol) {
  handshake_pair pair;
  const bytes hello = pair.client_initial_message();
  ASSERT_GE(hello.size(), 45u + 17);
  // Type 1, a 3-byte length of size minus 4 (only its low byte is checked), then version bytes 3,
  // 2.
  EXPECT_EQ((bytes{1, 0, 0, static_cast<uint8_t>(hello.size() - 4), 3, 2}), bytes(hello.begin(), hello.begin() + 6));
  // Extension type 0x0010, length 13, list length 11, then the same list as zav_alpn: 4 + 13 = 17
  // bytes from offset 45.
  const bytes alpn_extension = {0x00, 0x10, 0x00, 0x0D, 0x00, 0x0B, 0x0A, 'Z', 'A', 'V', '_',
                                'S',  'D',  'K',  '_',  'v',  '5'};
  EXPECT_EQ(alpn_extension, bytes(hello.begin() + 45, hello.begin() + 45 + 17));
  // Right after the ALPN extension, at 45 + 17 = 62, comes extension 0x0039 with length 17: the
  // client's transport parameters.
  EXPECT_EQ((bytes{0x00, 0x39, 0x00, 17}), bytes(hello.begin() + 62, hello.begin() + 66));

  // The engine reads the protocol list before the provider sees the message.
  const auto read = read_client_initial(hello, extension_transport_parameters);
  ASSERT_TRUE(read);
  EXPECT_EQ(bytes(17, 0xC1), bytes(read->transport_parameters.begin(), read->transport_parameters.end()));
  // The server side must pick the protocol itself and store the pointer before its context reads
  // the message.
  pair.server_state.negotiated_alpn = select_alpn(pair.server_list, read->alpn_list);
  ASSERT_NE(nullptr, pair.server_state.negotiated_alpn);

  uint32_t consumed = 0;
  // The server takes the whole hello and writes two messages: SERVER_INITIAL, type 3 with length
  // 0x24, so 36 + 4 = 40 bytes, then a handshake message of type 4 with length 84, so 88 bytes
  // ending at 128.
  uint32_t flags = handshake_pair::feed(*pair.server, pair.server_state, hello, consumed);
  EXPECT_EQ(result_data | result_read_key_updated | result_write_key_updated, flags);
  EXPECT_EQ(hello.size(), consumed);
  ASSERT_EQ(107u + 21, pair.server_state.buffer_length);  // 40 + 67 + transport parameters
  EXPECT_EQ((bytes{3, 0, 0, 0x24}), slice(pair.server_state, 0, 4));
  EXPECT_EQ((bytes{4, 0, 0, 63 + 21}), slice(pair.server_state, 40, 44));
  EXPECT_EQ(40u, pair.server_state.buffer_offset_handshake);
  EXPECT_EQ(128u, pair.server_state.buffer_offset_1rtt);
  // The server already writes with 1-RTT keys but still reads with handshake keys until the
  // client's message arrives.
  EXPECT_EQ(key_1rtt, pair.server_state.write_key);
  EXPECT_EQ(key_handshake, pair.server_state.read_key);
  const bytes server_initial_message = slice(pair.server_state, 0, 40);
  const bytes server_handshake_message = slice(pair.server_state, 40, 128);

  // The initial message only switches the client's keys; it produces no output.
  flags = handshake_pair::feed(*pair.client, pair.client_state, server_initial_message, consumed);
  EXPECT_EQ(result_read_key_updated | result_write_key_updated, flags);
  EXPECT_EQ(40u, consumed);
  flags = handshake_pair::feed(*pair.client, pair.client_state, server_handshake_message, consumed);
  EXPECT_EQ(result_data | result_read_key_updated | result_write_key_updated |
                result_handshake_complete,
            flags);
  EXPECT_EQ(88u, consumed);  // the 3 reserved bytes are counted and consumed
  EXPECT_EQ(bytes(21, 0xA5), pair.received_tp);
  EXPECT_EQ(1, pair.certificates);
  // The client's reply is 8 bytes: type 2, length 4, a success byte of 1 and three more bytes.
  const bytes client_handshake_message = slice(pair.client_state, 0, 8);
  EXPECT_EQ((bytes{2, 0, 0, 4, 1}), bytes(client_handshake_message.begin(), client_handshake_message.begin() + 5));
  // Nothing was written at the 1-RTT level, so the total output ends exactly at that level's
  // offset.
  EXPECT_EQ(pair.client_state.buffer_total_length, pair.client_state.buffer_offset_1rtt);
  EXPECT_EQ(2, pair.client->state());

  flags = handshake_pair::feed(*pair.server, pair.server_state, client_handshake_message, consumed);
  // The server's write key already moved to 1-RTT, so only its read key changes here.
  EXPECT_EQ(result_read_key_updated | result_handshake_complete, flags);
  EXPECT_EQ(8u, consumed);
  EXPECT_TRUE(pair.server_state.handshake_complete);
  EXPECT_TRUE(pair.client_state.handshake_complete);

  // At each level one key serves both directions: client read, client write and server read all
  // equal the server's write key.
  for (key_type type : {key_handshake, key_1rtt}) {
    SCOPED_TRACE(int(type));
    for (auto* keys : {pair.client_state.read_keys, pair.client_state.write_keys,
                       pair.server_state.read_keys}) {
      ASSERT_TRUE(keys[type]);
      EXPECT_EQ(pair.server_state.write_keys[type]->key.bytes, keys[type]->key.bytes);
    }
  }

  uint32_t length = 0;
  uint8_t name[16];
  // With room for 0 bytes the client reports buffer_too_small and sets length to the 10 bytes
  // needed, which the next call then supplies.
  EXPECT_EQ(status_buffer_too_small, pair.client->param_get(param_negotiated_alpn, &length, name));
  EXPECT_EQ(10u, length);
  EXPECT_EQ(status_success, pair.server->param_get(param_negotiated_alpn, &length, name));
  EXPECT_EQ("ZAV_SDK_v5", std::string(reinterpret_cast<char*>(name), length));
  EXPECT_EQ(status_not_supported, pair.server->param_get(0x06000002, &length, name));
  EXPECT_EQ(status_invalid_parameter, pair.server->param_get(param_negotiated_alpn, &length, nullptr));

  // A ticket from the server reaches the client's handler; afterwards the server takes nothing.
  const uint8_t ticket_bytes[3] = {7, 8, 9};
  uint32_t ticket_length = 3;
  pair.server_state.buffer_length = 0;
  // A ticket handed to the server becomes a message of type 5 with a 3-byte length, followed by
  // the ticket bytes.
  EXPECT_EQ(result_data, pair.server->process_data(ticket_data, ticket_bytes, &ticket_length,
                                                   pair.server_state));
  const bytes ticket_message = slice(pair.server_state, 0, 7);
  EXPECT_EQ((bytes{5, 0, 0, 3, 7, 8, 9}), ticket_message);
  EXPECT_EQ(0u, handshake_pair::feed(*pair.client, pair.client_state, ticket_message, consumed));
  EXPECT_EQ((bytes{7, 8, 9}), pair.received_ticket);
  // Once its handshake is complete, the server refuses the client's handshake message a second
  // time.
  EXPECT_EQ(result_error,
            handshake_pair::feed(*pair.server, pair.server_state, client_handshake_message, consumed));
}

TEST(tls_stub, a_protocol_the_client_did_not_offer_fails_the_client) {
  // The server lists only a protocol the client never offered.
  handshake_pair pair({5, 'o', 't', 'h', 'e', 'r'});
  const bytes hello = pair.client_initial_message();
  const auto read = read_client_initial(hello, extension_transport_parameters);
  ASSERT_TRUE(read);
  EXPECT_EQ(nullptr, select_alpn(pair.server_list, read->alpn_list));
  // Forcing the server's own protocol lets it answer; the client rejects that answer when it reads
  // the server's handshake message.
  pair.server_state.negotiated_alpn = pair.server_list.data();  // force the server's protocol
  uint32_t consumed = 0;
  handshake_pair::feed(*pair.server, pair.server_state, hello, consumed);
  const bytes out = slice(pair.server_state, 0, pair.server_state.buffer_length);
  handshake_pair::feed(*pair.client, pair.client_state, bytes(out.begin(), out.begin() + 40), consumed);
  const uint32_t flags =
      handshake_pair::feed(*pair.client, pair.client_state, bytes(out.begin() + 40, out.end()), consumed);
  EXPECT_TRUE(flags & result_error);
  EXPECT_EQ(nullptr, pair.client_state.negotiated_alpn);
  uint32_t length = 16;
  uint8_t name[16];
  // With no protocol negotiated, the query fails on state before the buffer size matters.
  EXPECT_EQ(status_invalid_state, pair.client->param_get(param_negotiated_alpn, &length, name));
}

TEST(tls_stub, messages_out_of_turn_and_short_input) {
  handshake_pair pair;
  const bytes hello = pair.client_initial_message();
  uint32_t consumed = 0;
  // Client in state 1 given a CLIENT_HANDSHAKE.
  EXPECT_EQ(result_error,
            handshake_pair::feed(*pair.client, pair.client_state, {2, 0, 0, 4, 1, 0, 0, 0}, consumed));
  // A refused message consumes nothing.
  EXPECT_EQ(0u, consumed);
  // Incomplete input waits: nothing consumed, no flags.
  EXPECT_EQ(0u, handshake_pair::feed(*pair.client, pair.client_state, {3, 0, 0, 36, 0}, consumed));
  EXPECT_EQ(0u, consumed);
  EXPECT_EQ(0u, handshake_pair::feed(*pair.client, pair.client_state, {3, 0}, consumed));
  // Server in state 0 given anything but CLIENT_INITIAL, then in state 4 a SERVER_INITIAL.
  pair.server_state.negotiated_alpn = pair.server_list.data();
  EXPECT_EQ(result_error,
            handshake_pair::feed(*pair.server, pair.server_state, {2, 0, 0, 4, 1, 0, 0, 0}, consumed));
  // After a valid hello the server context reports state 4; a SERVER_INITIAL is then out of turn
  // and refused with nothing consumed.
  handshake_pair::feed(*pair.server, pair.server_state, hello, consumed);
  ASSERT_EQ(4, pair.server->state());
  const bytes server_initial_message = slice(pair.server_state, 0, 40);
  EXPECT_EQ(result_error,
            handshake_pair::feed(*pair.server, pair.server_state, server_initial_message, consumed));
  EXPECT_EQ(0u, consumed);
  // A failed CLIENT_HANDSHAKE (success byte 0) is refused.
  EXPECT_EQ(result_error,
            handshake_pair::feed(*pair.server, pair.server_state, {2, 0, 0, 4, 0, 0, 0, 0}, consumed));
}

// Each case raises a length or flips a field in the CLIENT_INITIAL. For example, offset 48 is the
// low byte of the ALPN extension length, 13, which becomes 127, past the end of the message.
TEST(tls_stub, inner_lengths_that_run_past_their_message_are_refused) {
  handshake_pair pair;
  const bytes hello = pair.client_initial_message();
  struct corruption {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  // Offsets in the CLIENT_INITIAL: 43 list length, 45 ALPN extension, 62 transport parameters.
  const corruption cases[] = {
      {"extension-list length", 43, 0xFF},     {"ALPN extension length", 48, 0x7F},
      {"ALPN list length", 50, 0x0E},          {"ALPN entry length", 51, 0x0B},
      {"transport-parameter length", 65, 18},  {"session id present", 38, 1},
      {"no compression method", 41, 0},        {"version", 4, 0x02},
  };
  // Both the engine-side parser and a fresh server context, so that every case starts from the
  // first state, must refuse the same bytes with nothing consumed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes broken = hello;
    broken[c.offset] = c.value;
    EXPECT_FALSE(read_client_initial(broken, extension_transport_parameters));
    handshake_pair fresh;
    fresh.server_state.negotiated_alpn = fresh.server_list.data();
    uint32_t consumed = 0;
    EXPECT_EQ(result_error, handshake_pair::feed(*fresh.server, fresh.server_state, broken, consumed));
    EXPECT_EQ(0u, consumed);
  }

  // A SERVER_HANDSHAKE whose chain and extension lengths exceed its own length.
  pair.server_state.negotiated_alpn = pair.server_list.data();
  uint32_t consumed = 0;
  handshake_pair::feed(*pair.server, pair.server_state, hello, consumed);
  bytes out = slice(pair.server_state, 0, pair.server_state.buffer_length);
  handshake_pair::feed(*pair.client, pair.client_state, bytes(out.begin(), out.begin() + 40), consumed);
  bytes handshake(out.begin() + 40, out.end());
  // Each broken copy is refused and leaves the client able to take the untouched message
  // afterwards.
  for (size_t offset : {36u, 38u, 49u}) {
    SCOPED_TRACE(offset);
    bytes broken = handshake;
    broken[offset] = 0xF0;
    EXPECT_TRUE(handshake_pair::feed(*pair.client, pair.client_state, broken, consumed) & result_error);
    EXPECT_EQ(0u, consumed);
  }
  // The untouched message still completes.
  EXPECT_TRUE(handshake_pair::feed(*pair.client, pair.client_state, handshake, consumed) &
              result_handshake_complete);
}

TEST(tls_stub, keys_from_secrets) {
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(i);
  // Type 1 derives these eight bytes from the secret 0, 1, …, 31; packet_key_from_secret at 1-RTT
  // yields the same key bytes.
  const auto key = key_create(1, secret);
  ASSERT_TRUE(key);
  EXPECT_EQ((std::array<uint8_t, 8>{0x31, 0x34, 0x38, 0x3c, 0x40, 0x44, 0x48, 0x4c}), key->bytes);
  // AES-128-GCM takes 16 raw bytes from a start of 0; ChaCha20 32 from 2; type 3 is refused.
  EXPECT_EQ((std::array<uint8_t, 8>{8, 10, 12, 14, 16, 18, 20, 22}), key_create(0, secret)->bytes);
  EXPECT_EQ(0x32, key_create(2, secret)->bytes[0]);
  // An unknown cipher type yields no key at all.
  EXPECT_FALSE(key_create(3, secret));

  // A 20-byte connection id: bytes 0-11 land in 20-31, bytes 12-19 are added into 0-7.
  uint8_t cid[20];
  for (int i = 0; i < 20; ++i) cid[i] = static_cast<uint8_t>(0x80 + i);
  // Worked example: cid[12] is 0x8C, so initial[0] is version1_salt[0] + 0x8C modulo 256, the wrap
  // coming from the uint8_t cast.
  const auto initial = initial_secret(version1_salt.data(), cid, sizeof cid);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(uint8_t(version1_salt[i] + cid[12 + i]), initial[i]);
  for (int i = 8; i < 20; ++i) EXPECT_EQ(version1_salt[i], initial[i]);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(cid[i], initial[20 + i]);

  const auto packet = packet_key_from_secret(key_1rtt, secret);
  EXPECT_EQ(key->bytes, packet->key.bytes);
  // The IV comes out all zero, and only a 1-RTT key keeps its secret for a later update.
  EXPECT_EQ((std::array<uint8_t, 12>{}), packet->iv);
  EXPECT_TRUE(packet->has_secret);
  EXPECT_FALSE(packet_key_from_secret(key_handshake, secret)->has_secret);
}

TEST(tls_stub, key_update_adds_one_to_the_first_secret_byte) {
  // First byte 255, so adding one wraps to 0.
  uint8_t secret[32] = {255, 1, 2};
  auto old_key = packet_key_from_secret(key_1rtt, secret);
  std::unique_ptr<packet_key> next;
  ASSERT_EQ(status_success, packet_key_update(old_key.get(), next));
  // The update also changes the old key's stored secret, not only the new one's.
  EXPECT_EQ(0, old_key->secret[0]);
  EXPECT_EQ(0, next->secret[0]);
  EXPECT_EQ(1, next->secret[1]);
  secret[0] = 0;
  EXPECT_EQ(key_create(1, secret)->bytes, next->key.bytes);
  auto handshake_key = packet_key_from_secret(key_handshake, secret);
  // Only a key that kept its secret, a 1-RTT one, can be updated; a handshake key and null are
  // both refused.
  EXPECT_EQ(status_invalid_state, packet_key_update(handshake_key.get(), next));
  EXPECT_EQ(status_invalid_state, packet_key_update(nullptr, next));
}

TEST(tls_stub, tags_carry_the_key_and_protect_nothing_else) {
  uint8_t secret[32] = {1, 2, 3};
  const auto key = *key_create(1, secret);
  // 40 bytes of 0x55: the last 16 take the tag, the first 24 are left unchanged.
  bytes packet(40, 0x55);
  encrypt(key, packet.data(), packet.size());
  EXPECT_EQ(bytes(24, 0x55), bytes(packet.begin(), packet.begin() + 24));
  EXPECT_EQ(bytes(key.bytes.begin(), key.bytes.end()), bytes(packet.begin() + 24, packet.begin() + 32));
  EXPECT_EQ(bytes(8, 0), bytes(packet.begin() + 32, packet.end()));
  EXPECT_EQ(status_success, decrypt(key, packet.data(), packet.size()));
  packet[3] ^= 0xFF;  // a tampered payload still passes
  EXPECT_EQ(status_success, decrypt(key, packet.data(), packet.size()));
  for (int i = 0; i < 8; ++i) {
    aead_key other = key;
    other.bytes[i] ^= 1;
    EXPECT_EQ(status_invalid_parameter, decrypt(other, packet.data(), packet.size()));
  }
  // Fifteen bytes cannot hold the 16-byte tag.
  EXPECT_EQ(status_invalid_parameter, decrypt(key, packet.data(), 15));
  uint8_t mask[32];
  std::memset(mask, 0xEE, sizeof mask);
  // The mask comes out as 32 zero bytes, whatever was in it before.
  hp_compute_mask(2, mask);
  EXPECT_EQ(bytes(32, 0), bytes(mask, mask + 32));
}

TEST(tls_stub, security_configuration_checks) {
  // Only its address is used, as the file credential's third field.
  const int reference = 0;
  struct check_case {
    credential_config credentials;
    uint32_t status;
  };
  const check_case cases[] = {
      {{credential_type_stub, 0x02}, status_invalid_parameter},
      {{credential_type_stub, 0x08}, status_not_supported},
      {{credential_type_stub, 0x20}, status_not_supported},
      {{credential_type_certificate_hash, 0x01}, status_not_supported},
      {{credential_type_none, 0x00}, status_invalid_parameter},
      {{credential_type_certificate_hash, 0x00}, status_invalid_parameter},
      {{credential_type_certificate_file, 0x00, &reference}, status_success},
      {{9, 0x00, &reference}, status_invalid_parameter},
      {{credential_type_stub, 0x54}, status_success},
      {{credential_type_none, 0x55}, status_success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials.type);
    SCOPED_TRACE(c.credentials.flags);
    std::unique_ptr<security_config> out;
    EXPECT_EQ(c.status, sec_config_create(c.credentials, 0, {}, out));
    EXPECT_EQ(c.status == status_success, out != nullptr);
    if (out) {
      // Bit 0 of the flags decides the chain: set gives no chain, clear gives three bytes.
      EXPECT_EQ((c.credentials.flags & 1) ? 0u : 3u, out->formatted_chain.size());
    }
  }
  // Argument 1 yields a client credential of type none with the client flag; argument 0 yields a
  // stub credential with no flags. Both are released with the matching free call.
  credential_config* client = tls_stub_credential_config_create(1);
  credential_config* server = tls_stub_credential_config_create(0);
  EXPECT_EQ(credential_type_none, client->type);
  EXPECT_EQ(credential_flag_client, client->flags);
  EXPECT_EQ(credential_type_stub, server->type);
  EXPECT_EQ(0u, server->flags);
  tls_stub_credential_config_free(client);
  tls_stub_credential_config_free(server);
  // Three zero bytes form a valid chain; a last byte of 1 does not.
  EXPECT_TRUE(tls_stub_cert_chain_valid((const uint8_t*)"\0\0\0", 3));
  EXPECT_FALSE(tls_stub_cert_chain_valid((const uint8_t*)"\0\0\1", 3));
  tls_config long_name;
  // A server name of 65536 bytes is refused when the context is created.
  long_name.server_name.assign(65536, 'a');
  std::unique_ptr<context> ctx;
  EXPECT_EQ(status_invalid_parameter, context::create(long_name, ctx));
}

// Valid messages with random bytes changed, fed to a fresh context of the role that reads them:
// every outcome is a clean answer (the sanitizers watch the reads).
TEST(tls_stub, randomly_damaged_messages_are_answered_cleanly) {
  handshake_pair pair;
  const bytes hello = pair.client_initial_message();
  pair.server_state.negotiated_alpn = pair.server_list.data();
  uint32_t consumed = 0;
  handshake_pair::feed(*pair.server, pair.server_state, hello, consumed);
  // Both server messages together, 128 bytes in the handshake test, fed to a client.
  const bytes server_messages = slice(pair.server_state, 0, pair.server_state.buffer_length);
  // A fixed seed makes any failing round repeat exactly.
  std::mt19937 random(29);
  for (int round = 0; round < 2000; ++round) {
    const bool to_server = round % 2 == 0;
    bytes damaged = to_server ? hello : server_messages;
    // One to four bytes changed; in a quarter of rounds the message is also cut to a random
    // shorter length, possibly zero, in which case nothing is fed.
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i)
      damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
    if (random() % 4 == 0) damaged.resize(random() % damaged.size());
    handshake_pair fresh;
    fresh.server_state.negotiated_alpn = fresh.server_list.data();
    // The client must have sent its first message before it expects the server's.
    if (!to_server) fresh.client_initial_message();
    auto& ctx = to_server ? *fresh.server : *fresh.client;
    auto& state = to_server ? fresh.server_state : fresh.client_state;
    size_t at = 0;
    // Feeds the rest of the input again after each partial read, stopping when nothing is taken or
    // an error is flagged; a context never reports taking more than it was offered.
    while (at < damaged.size()) {
      uint32_t length = static_cast<uint32_t>(damaged.size() - at);
      state.buffer_length = 0;
      const uint32_t flags = ctx.process_data(crypto_data, damaged.data() + at, &length, state);
      ASSERT_LE(length, damaged.size() - at);
      if (length == 0 || (flags & result_error)) break;
      at += length;
    }
  }
}

}  // namespace
