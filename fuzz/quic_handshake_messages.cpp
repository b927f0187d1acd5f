// Feeds arbitrary CRYPTO bytes to both sides of the QUIC handshake provider: every length of
// every message, extension, protocol entry and certificate chain must be checked before use.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport/quic/tls_stub.h"

using namespace vlm_quic::tls_stub;

namespace {

const uint8_t alpn[] = {10, 'Z', 'A', 'V', '_', 'S', 'D', 'K', '_', 'v', '5'};

bool accept_bytes(void*, uint32_t, const uint8_t*) { return true; }
bool accept_certificate(void*) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool server = data[0] & 1;
  // Bit 1 asks the client to check the certificate chain instead of skipping it.
  const uint32_t flags = (data[0] & 2) ? 0x51 : 0x55;
  ++data;
  --size;
  engine_callbacks callbacks{accept_bytes, accept_bytes, accept_certificate};
  credential_config credentials = server ? credential_config{credential_type_stub, 0x54}
                                         : credential_config{credential_type_none, flags};
  std::unique_ptr<security_config> sec;
  if (sec_config_create(credentials, 0, callbacks, sec) != 0) return 0;
  tls_config config;
  config.is_server = server;
  config.sec_config = sec.get();
  config.alpn_list = alpn;
  config.local_transport_parameters.assign(20, 0x11);
  std::unique_ptr<context> ctx;
  if (context::create(config, ctx) != 0) return 0;
  process_state state;
  state.buffer.assign(4096, 0);
  if (server) {
    // The engine's own read of a CLIENT_INITIAL comes first.
    const auto hello = read_client_initial({data, size}, extension_transport_parameters);
    if (hello) state.negotiated_alpn = select_alpn(alpn, hello->alpn_list);
    if (!state.negotiated_alpn) state.negotiated_alpn = alpn;
  } else {
    uint32_t none = 0;
    ctx->process_data(crypto_data, nullptr, &none, state);
  }
  std::vector<uint8_t> input(data, data + size);  // exact bounds for the sanitizers
  size_t at = 0;
  while (at < input.size()) {
    uint32_t length = static_cast<uint32_t>(input.size() - at);
    state.buffer_length = 0;
    const uint32_t result = ctx->process_data(crypto_data, input.data() + at, &length, state);
    if (length == 0 || (result & result_error)) break;
    at += length;
  }
  return 0;
}
