/*
 * Implements the receiver and sender listeners over a discovery connection. Each constructor
 * builds its connection with itself as the handler and queries once. `take_snapshot` pairs the
 * endpoint list with the subscription set and records the generation that `wait_for_endpoints`
 * compares against. `list_receivers` and `list_senders` flatten a snapshot into a C array whose
 * pointers lead into vectors owned by the same listing. A subscription change reaches the server
 * as a monitor request only when monitoring is on.
 */
#include "common/endpoint_listeners.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/config_values.h"
#include "core/network_adapters.h"
#include "core/address_text.h"

namespace zav::common {

namespace tDNS = Processing::ZAV::tDNS;
namespace Config = Processing::ZAV::Config;

namespace {

constexpr uint16_t default_server_port = 5959;

}  // namespace

// Only one server is used: with "a,b", b is chosen only when a yields no usable endpoint.
std::optional<asio::ip::tcp::endpoint> listener_server_endpoint(
    const Config::config_store* store, const char* servers) {
  const std::string text = servers != nullptr && servers[0] != '\0'
                               ? std::string(servers)
                               : Config::config_store::get_string(store, "zav.networks.discovery");
  for (const std::string& item : Config::split_list_string(text)) {
    const asio::ip::tcp::endpoint endpoint = tDNS::parse_endpoint(item, default_server_port);
    if (Processing::ZAV::Plugins::Lib::network::is_usable_endpoint(endpoint)) return endpoint;
  }
  return std::nullopt;
}

endpoint_listener::endpoint_listener(const asio::ip::tcp::endpoint& server, bool monitoring,
                                     tDNS::endpoint_kind kind)
    : listener(server), monitoring_(monitoring), kind_(kind) {}

// The generation is read under the shared lock, but the wait runs outside it, so a `take_snapshot`
// on another thread is not blocked. Before any snapshot the compared generation is 0.
bool endpoint_listener::wait_for_endpoints(uint32_t timeout_ms) {
  uint64_t last;
  {
    std::shared_lock lock(lock_);
    last = last_generation_;
  }
  return connection().wait_for_change(last, timeout_ms) != last;
}

// Only the local set is emptied; no monitor request is sent.
void endpoint_listener::clear_subscriptions() {
  std::unique_lock lock(lock_);
  subscriptions_.clear();
}

// Ids that were never subscribed are ignored by erase.
void endpoint_listener::remove_subscriptions(const std::vector<uuid>& ids) {
  std::unique_lock lock(lock_);
  for (const uuid& id : ids) subscriptions_.erase(id);
}

// An id the connection does not list is ignored. The local set changes even when no monitor
// request can be sent, so listings still report `events_subscribed`. Sending under the write lock
// keeps the requests for one id in the same order as the set changes.
void endpoint_listener::set_subscription(const uuid& id, bool subscribe) {
  const auto endpoint = connection().find_endpoint(id);
  if (!endpoint) return;
  std::unique_lock lock(lock_);
  if (monitoring_ && !endpoint->monitor_capabilities().empty()) {
    tDNS::Common::Monitor::monitor_request request(kind_);
    request.unsubscribe = !subscribe;
    request.id = endpoint->id();
    for (const auto& property : endpoint->monitor_capabilities())
      request.property_names.push_back(property.name);
    connection().send_monitor_request(request);
  }
  if (subscribe) {
    subscriptions_.insert(id);
  } else {
    subscriptions_.erase(id);
  }
}

// A timeout of 0 or wait_forever returns null at once instead of blocking. Any other timeout
// sleeps in full, so a polling caller keeps its pace.
std::unique_ptr<listener::event_batch> endpoint_listener::wait_for_events(uint32_t timeout_ms) {
  if (monitoring_) return listener::wait_for_events(timeout_ms);
  // Without monitoring no event can come.
  if (timeout_ms != 0 && timeout_ms != tDNS::Common::listener::wait_forever)
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  return nullptr;
}

// The list and the subscriptions are copied under one lock, so they match each other. The
// generation is stored even when the list is empty, so the next `wait_for_endpoints` waits for a
// later change.
std::unique_ptr<endpoint_listener::snapshot> endpoint_listener::take_snapshot() {
  auto taken = std::make_unique<snapshot>();
  {
    std::unique_lock lock(lock_);
    last_generation_ = connection().get_endpoints(taken->endpoints);
    taken->subscriptions = subscriptions_;
  }
  if (taken->endpoints.empty()) return nullptr;
  return taken;
}

namespace receiver {

// No usable server gives null, and no connection is attempted.
std::unique_ptr<listener> listener::create(const Config::config_store* store, const char* servers,
                                           bool monitoring, bool control,
                                           const tDNS::Common::connection_timing& timing) {
  const auto server = listener_server_endpoint(store, servers);
  if (!server) return nullptr;
  return std::make_unique<listener>(*server, monitoring, control, timing);
}

listener::listener(const asio::ip::tcp::endpoint& server, bool monitoring, bool control,
                   const tDNS::Common::connection_timing& timing)
    : endpoint_listener(server, monitoring, tDNS::endpoint_kind_receiver), control_(control) {
  // The connection is built in the body, after both bases exist, because it is given `this` as its
  // event handler.
  connection_ = std::make_unique<tDNS::Receiver::listener>(server, this, timing);
  connection_->query_receivers();
}

listener::~listener() { connection_.reset(); }

bool listener::send_connect(const char* receiver_uuid, const char* source_name) {
  // A null source name is later sent as an empty string.
  if (!control_ || receiver_uuid == nullptr) return false;
  const uuid id = tDNS::uuid_from_string(receiver_uuid);
  if (!tDNS::uuid_is_valid_v4(id)) return false;
  const auto receiver = connection_->find_receiver(id);
  if (!receiver) return false;
  // At most one request is sent, for the first "connect" command the receiver lists.
  for (const auto& command : receiver->control_capabilities()) {
    if (command.name != "connect") continue;
    tDNS::Common::Control::control_request request(tDNS::endpoint_kind_receiver);
    request.id = receiver->id();
    request.command = "connect";
    request.args.push_back({"source-name", "string", source_name != nullptr ? source_name : ""});
    connection_->send_control_request(request);
    return true;
  }
  return false;
}

std::unique_ptr<receiver_listing> listener::list_receivers() {
  auto taken = take_snapshot();
  if (!taken) return nullptr;
  auto out = std::make_unique<receiver_listing>();
  const size_t n = taken->endpoints.size();
  out->records.resize(n + 1);  // value-initialised: the last stays all zero
  // Where each record's lists start in the pools; pointers are made once the pools are full.
  std::vector<size_t> stream_at(n), command_at(n);
  for (size_t i = 0; i < n; ++i) {
    const tDNS::Common::endpoint_details& endpoint = *taken->endpoints[i];
    ZAVlib_receiver_t& record = out->records[i];
    stream_at[i] = out->streams.size();
    // Streams are pushed in the order metadata, video, audio, then a none terminator that
    // `num_streams` excludes. For example, video plus audio gives [video, audio, none] and a count
    // of 2.
    const uint32_t type = endpoint.type();
    if (type & tDNS::Common::stream_type_metadata)
      out->streams.push_back(ZAVlib_receiver_type_metadata);
    if (type & tDNS::Common::stream_type_video) out->streams.push_back(ZAVlib_receiver_type_video);
    if (type & tDNS::Common::stream_type_audio) out->streams.push_back(ZAVlib_receiver_type_audio);
    record.num_streams = static_cast<int32_t>(out->streams.size() - stream_at[i]);
    out->streams.push_back(ZAVlib_receiver_type_none);
    command_at[i] = out->commands.size();
    for (const auto& command : endpoint.control_capabilities()) {
      // Only "connect" has an enum value; other commands are left out of the list and the count.
      if (command.name == "connect") out->commands.push_back(ZAVlib_receiver_command_connect);
    }
    record.num_commands = static_cast<int32_t>(out->commands.size() - command_at[i]);
    out->commands.push_back(ZAVlib_receiver_command_none);
    // These point into the snapshot's endpoint records, which the listing keeps alive through
    // `taken`.
    record.name = endpoint.name().c_str();
    record.input_name = endpoint.input_name().c_str();
    record.events_subscribed = taken->subscriptions.count(endpoint.id()) != 0;
    // Three texts per record, in this order; pointers are made once the pool is full.
    out->texts.push_back(tDNS::uuid_to_string(endpoint.id()));
    out->texts.push_back(tDNS::uuid_to_string(endpoint.input_id()));
    out->texts.push_back(tDNS::address_text(endpoint.address()));
  }
  // Pointers are set in a second pass because `push_back` may reallocate the pools and move short
  // strings, which would invalidate earlier `c_str` or `data` pointers. For example, record 2's
  // address is texts[8].
  for (size_t i = 0; i < n; ++i) {
    ZAVlib_receiver_t& record = out->records[i];
    record.uuid = out->texts[3 * i].c_str();
    record.input_uuid = out->texts[3 * i + 1].c_str();
    record.address = out->texts[3 * i + 2].c_str();
    record.streams = out->streams.data() + stream_at[i];
    record.commands = out->commands.data() + command_at[i];
  }
  // Keeps alive the endpoint records that `name`, `input_name` and (for senders) the group
  // pointers refer to.
  out->taken = std::move(taken);
  return out;
}

}  // namespace receiver

namespace sender {

std::unique_ptr<listener> listener::create(const Config::config_store* store, const char* servers,
                                           bool monitoring,
                                           const tDNS::Common::connection_timing& timing) {
  const auto server = listener_server_endpoint(store, servers);
  if (!server) return nullptr;
  return std::make_unique<listener>(*server, monitoring, timing);
}

listener::listener(const asio::ip::tcp::endpoint& server, bool monitoring,
                   const tDNS::Common::connection_timing& timing)
    : endpoint_listener(server, monitoring, tDNS::endpoint_kind_source) {
  connection_ = std::make_unique<tDNS::Source::listener>(server, this, timing);
  connection_->query_sources();
}

listener::~listener() { connection_.reset(); }

// Each record has two texts, the uuid at 2i and the address at 2i+1. Its groups are a
// null-terminated slice of `out->groups`; with groups {a,b} first and {c} second, the pool is
// [a,b,null,c,null] and the offsets are 0 and 3.
std::unique_ptr<sender_listing> listener::list_senders() {
  auto taken = take_snapshot();
  if (!taken) return nullptr;
  auto out = std::make_unique<sender_listing>();
  const size_t n = taken->endpoints.size();
  out->records.resize(n + 1);
  std::vector<size_t> groups_at(n);
  for (size_t i = 0; i < n; ++i) {
    const tDNS::Common::endpoint_details& endpoint = *taken->endpoints[i];
    ZAVlib_sender_t& record = out->records[i];
    // The port that the sender published, copied by value.
    record.port = endpoint.port();
    record.name = endpoint.name().c_str();
    record.metadata = endpoint.metadata().c_str();
    record.events_subscribed = taken->subscriptions.count(endpoint.id()) != 0;
    // Group names point straight at the shared record's own texts, which outlive the listing.
    groups_at[i] = out->groups.size();
    for (const std::string& group : endpoint.groups()) out->groups.push_back(group.c_str());
    record.num_groups = static_cast<int32_t>(endpoint.groups().size());
    out->groups.push_back(nullptr);
    out->texts.push_back(tDNS::uuid_to_string(endpoint.id()));
    out->texts.push_back(tDNS::address_text(endpoint.address()));
  }
  for (size_t i = 0; i < n; ++i) {
    ZAVlib_sender_t& record = out->records[i];
    record.uuid = out->texts[2 * i].c_str();
    record.address = out->texts[2 * i + 1].c_str();
    record.groups = out->groups.data() + groups_at[i];
  }
  out->taken = std::move(taken);
  return out;
}

}  // namespace sender

}  // namespace zav::common
