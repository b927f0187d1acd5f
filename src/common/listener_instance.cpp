/*
 * Builds the record behind a listener handle. A configuration store is made from the JSON text and
 * the listener factory runs on it. Only a listener that was actually made yields a record, and the
 * server's address text is taken from that listener's endpoint. The receive and send paths differ
 * only in the factory they call and its flags.
 */
#include "common/listener_instance.h"

#include "core/config_store.h"
#include "core/address_text.h"

namespace zav::common {

namespace {

template <typename Instance, typename Make>
std::unique_ptr<Instance> make_instance(const char* config_json, Make make) {
  // The store is a local: it ends when this function returns, after the factory has run.
  const Processing::ZAV::Config::config_store store(config_json);
  auto made = make(store);
  if (!made) return nullptr;
  auto instance = std::make_unique<Instance>();
  // The address text is read from the listener before the listener moves into the record.
  instance->server_url = Processing::ZAV::tDNS::endpoint_to_string(made->server_endpoint());
  instance->listener = std::move(made);
  return instance;
}

}  // namespace

std::unique_ptr<recv_listener_instance> recv_listener_instance_create(
    const ZAVlib_recv_listener_create_t* settings, const char* config_json,
    const Processing::ZAV::tDNS::Common::connection_timing& timing) {
  // A null settings pointer passes a null server list on to the factory.
  const char* servers = settings != nullptr ? settings->server_url : nullptr;
  return make_instance<recv_listener_instance>(config_json, [&](const auto& store) {
    return receiver::listener::create(&store, servers, true, true, timing);
  });
}

std::unique_ptr<send_listener_instance> send_listener_instance_create(
    const ZAVlib_send_listener_create_t* settings, const char* config_json,
    const Processing::ZAV::tDNS::Common::connection_timing& timing) {
  const char* servers = settings != nullptr ? settings->server_url : nullptr;
  return make_instance<send_listener_instance>(config_json, [&](const auto& store) {
    return sender::listener::create(&store, servers, true, timing);
  });
}

}  // namespace zav::common
