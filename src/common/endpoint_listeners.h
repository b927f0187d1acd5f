// The objects behind the exported receive-listener and send-listener handles. Each owns one
// discovery-server listener connection (tdns/endpoint_listeners.h) with itself as the event
// handler, and adds to the base (common/listener.h) the subscription set, the generation of the
// last snapshot and the listings that the exported functions hand out.
//
// Life: create picks the server (the first usable item of the server list, or of
// "zav.networks.discovery"), the constructor connects and queries once; the destructor deletes
// the connection first, so no callback reaches a half-destroyed listener.
//
// Locks: the reader-writer lock guards the subscriptions and the last generation. A subscription
// change queues its monitor request on the connection while it holds the write lock; the
// connection's callbacks take the lock, never the other way round. List lookups run outside it.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/listener.h"
#include "core/config_store.h"
#include "tdns/endpoint_listeners.h"
#include "zav_listener.h"

namespace zav::common {

// The first usable endpoint of the list text (default port 5959), or of the store's
// "zav.networks.discovery" when the text is null or empty; none when no item is usable.
std::optional<asio::ip::tcp::endpoint> listener_server_endpoint(
    const Processing::ZAV::Config::config_store* store, const char* servers);

// What the two listeners share: subscriptions, snapshots and waits over a connection.
class endpoint_listener : public listener {
 public:
  using endpoint_list = Processing::ZAV::tDNS::Common::listener::endpoint_list;
  using uuid_set = std::set<uuid, Processing::ZAV::tDNS::uuid_order>;

  // One listing: the endpoints and the subscriptions as they stood together.
  struct snapshot {
    endpoint_list endpoints;
    uuid_set subscriptions;
  };

  bool wait_for_endpoints(uint32_t timeout_ms) override;
  void clear_subscriptions() override;
  void remove_subscriptions(const std::vector<uuid>& ids) override;
  void set_subscription(const uuid& id, bool subscribe) override;
  std::unique_ptr<event_batch> wait_for_events(uint32_t timeout_ms) override;

  // The current list; it becomes the last generation. Null when the list is empty.
  std::unique_ptr<snapshot> take_snapshot();

 protected:
  endpoint_listener(const asio::ip::tcp::endpoint& server, bool monitoring,
                    Processing::ZAV::tDNS::endpoint_kind kind);
  // The subclass's connection; set in its constructor, reset first in its destructor.
  virtual Processing::ZAV::tDNS::Common::listener& connection() = 0;

 private:
  const bool monitoring_;
  const Processing::ZAV::tDNS::endpoint_kind kind_;
  std::shared_mutex lock_;
  uint64_t last_generation_ = 0;
  uuid_set subscriptions_;
};

// One ZAVlib_receiver_t or ZAVlib_sender_t array with everything its records point to.
template <typename Record>
struct listing {
  std::unique_ptr<endpoint_listener::snapshot> taken;
  std::vector<Record> records;  // one more than listed, the last all zero
  std::vector<std::string> texts;
};

namespace receiver {

struct receiver_listing : listing<ZAVlib_receiver_t> {
  std::vector<ZAVlib_receiver_type_e> streams;
  std::vector<ZAVlib_receiver_command_e> commands;
};

class listener final : public endpoint_listener {
 public:
  static std::unique_ptr<listener> create(
      const Processing::ZAV::Config::config_store* store, const char* servers, bool monitoring,
      bool control, const Processing::ZAV::tDNS::Common::connection_timing& timing = {});
  listener(const asio::ip::tcp::endpoint& server, bool monitoring, bool control,
           const Processing::ZAV::tDNS::Common::connection_timing& timing = {});
  ~listener() override;

  // Asks the listed receiver to connect to the source; false when control is off, the id is
  // not a listed version-4 uuid or the receiver takes no "connect".
  bool send_connect(const char* receiver_uuid, const char* source_name);

  // The receivers now listed; null when there are none.
  std::unique_ptr<receiver_listing> list_receivers();

 protected:
  Processing::ZAV::tDNS::Common::listener& connection() override { return connection_->base(); }

 private:
  const bool control_;
  std::unique_ptr<Processing::ZAV::tDNS::Receiver::listener> connection_;
};

}  // namespace receiver

namespace sender {

struct sender_listing : listing<ZAVlib_sender_t> {
  std::vector<const char*> groups;
};

class listener final : public endpoint_listener {
 public:
  static std::unique_ptr<listener> create(
      const Processing::ZAV::Config::config_store* store, const char* servers, bool monitoring,
      const Processing::ZAV::tDNS::Common::connection_timing& timing = {});
  listener(const asio::ip::tcp::endpoint& server, bool monitoring,
           const Processing::ZAV::tDNS::Common::connection_timing& timing = {});
  ~listener() override;

  std::unique_ptr<sender_listing> list_senders();

 protected:
  Processing::ZAV::tDNS::Common::listener& connection() override { return connection_->base(); }

 private:
  std::unique_ptr<Processing::ZAV::tDNS::Source::listener> connection_;
};

}  // namespace sender

}  // namespace zav::common
