// What the receive and send advertisers share: the per-server advertisers of every usable
// discovery server (fixed at creation, deleted last first), the map of published handles to
// their records, and the steps of publishing and withdrawing a handle around what each kind of
// record tells the servers. Adds, deletes and withdrawals of all run one at a time under
// `exclusive_`, so that no record is freed while another call fills it; `lock_` guards the map
// alone and is never held while a per-server advertiser, a monitor or a handle is called.
//
// A Record has `details` (the endpoint record with its id) and `allow_monitoring`; a Handle has
// get_monitor().
#pragma once

#include <asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/advertiser_endpoints.h"

namespace zav::common {

template <typename Server, typename Handle, typename Record>
class handle_publisher {
 public:
  handle_publisher(const handle_publisher&) = delete;
  handle_publisher& operator=(const handle_publisher&) = delete;

  const std::vector<Server*>& server_advertisers() const { return servers_; }

 protected:
  using server_list = std::vector<std::unique_ptr<Server>>;
  using record_map = std::map<Handle*, std::unique_ptr<Record>>;

  explicit handle_publisher(server_list servers) : owned_(std::move(servers)) {
    for (const auto& server : owned_) servers_.push_back(server.get());
  }
  // Publishes on this one server.
  explicit handle_publisher(const asio::ip::tcp::endpoint& server)
      : handle_publisher([&server] {
          server_list one;
          one.push_back(std::make_unique<Server>(server));
          return one;
        }()) {}
  ~handle_publisher() {
    servers_.clear();
    while (!owned_.empty()) owned_.pop_back();
  }

  // A new Publisher on every usable server of the list (see advertiser_endpoints.h); null when
  // there is none.
  template <typename Publisher>
  static Publisher* create_on(const char* server_url, const char* config_json) {
    server_list servers;
    for (const auto& endpoint : advertiser_server_endpoints(server_url, config_json))
      servers.push_back(std::make_unique<Server>(endpoint));
    return servers.empty() ? nullptr : new Publisher(std::move(servers));
  }

  // Publishes `record` for the handle. When the record allows monitoring, the handle's monitor is
  // claimed first (test and claim in one step: of two adds with monitoring, one wins); the record
  // is filed, `publish(record)` fills it in and hands it to the per-server advertisers, and the
  // monitor is then attached to them under the record's id. False when the handle is already
  // published here or its monitor already reports to an advertiser.
  template <typename Publish>
  bool add(Handle* handle, std::unique_ptr<Record> record, Publish publish) {
    std::lock_guard exclusive(exclusive_);
    auto* watched = record->allow_monitoring ? handle->get_monitor() : nullptr;
    if (watched != nullptr && !watched->claim()) return false;
    Record* added = insert(handle, std::move(record));
    if (added == nullptr) {
      if (watched != nullptr) watched->release_claim();
      return false;
    }
    publish(*added);
    if (watched != nullptr) watched->attach_advertisers(servers_, added->details.id());
    return true;
  }

  // Withdraws the handle's record: `unpublish(server, record)` takes it off each per-server
  // advertiser, then the handle's monitor is detached. False for a handle not published here.
  template <typename Unpublish>
  bool remove(Handle* handle, Unpublish unpublish) {
    std::lock_guard exclusive(exclusive_);
    const std::unique_ptr<Record> record = take(handle);
    if (!record) return false;
    withdraw(handle, *record, unpublish);
    return true;
  }
  template <typename Unpublish>
  void remove_all(Unpublish unpublish) {
    std::lock_guard exclusive(exclusive_);
    for (auto& [handle, record] : take_all()) withdraw(handle, *record, unpublish);
  }

 private:
  // The record now published for the handle; null when the handle already had one.
  Record* insert(Handle* handle, std::unique_ptr<Record> record) {
    std::lock_guard guard(lock_);
    auto [at, inserted] = records_.try_emplace(handle);
    if (!inserted) return nullptr;
    at->second = std::move(record);
    return at->second.get();
  }
  // The handle's record, taken out of the map; null when it has none.
  std::unique_ptr<Record> take(Handle* handle) {
    std::lock_guard guard(lock_);
    const auto at = records_.find(handle);
    if (at == records_.end()) return nullptr;
    std::unique_ptr<Record> record = std::move(at->second);
    records_.erase(at);
    return record;
  }
  record_map take_all() {
    record_map all;
    std::lock_guard guard(lock_);
    all.swap(records_);
    return all;
  }
  template <typename Unpublish>
  void withdraw(Handle* handle, Record& record, Unpublish& unpublish) {
    for (Server* server : servers_) unpublish(*server, record);
    if (record.allow_monitoring) {
      if (auto* watched = handle->get_monitor()) watched->detach_advertisers();
    }
  }

  server_list owned_;
  std::vector<Server*> servers_;
  std::mutex exclusive_;  // one add, delete or withdrawal of all at a time
  std::mutex lock_;
  record_map records_;
};

}  // namespace zav::common
