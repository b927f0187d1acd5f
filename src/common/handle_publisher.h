// What the receive and send advertisers share: the per-server advertisers of every usable
// discovery server (fixed at creation, deleted last first) and the map of published handles to
// their records. Adds, deletes and withdrawals of all run one at a time under `exclusive_`, so
// that no record is freed while another call fills it; `lock_` guards the map alone and is never
// held while a per-server advertiser, a monitor or a handle is called.
#pragma once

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
  ~handle_publisher() {
    servers_.clear();
    while (!owned_.empty()) owned_.pop_back();
  }

  // One per-server advertiser for each usable server of the list (see advertiser_endpoints.h).
  static server_list servers_for(const char* server_url, const char* config_json) {
    server_list servers;
    for (const auto& endpoint : advertiser_server_endpoints(server_url, config_json))
      servers.push_back(std::make_unique<Server>(endpoint));
    return servers;
  }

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

  std::mutex exclusive_;  // one add, delete or withdrawal of all at a time

 private:
  server_list owned_;
  std::vector<Server*> servers_;
  std::mutex lock_;
  record_map records_;
};

}  // namespace zav::common
