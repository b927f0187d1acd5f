#include "common/sender_advertiser.h"

#include <utility>

#include "common/monitor.h"

namespace zav::common::sender {

advertiser* advertiser::create(const char* server_url, const char* config_json) {
  auto servers = servers_for(server_url, config_json);
  return servers.empty() ? nullptr : new advertiser(std::move(servers));
}

advertiser::advertiser(std::vector<std::unique_ptr<server_advertiser>> servers)
    : handle_publisher(std::move(servers)) {}

advertiser::advertiser(const asio::ip::tcp::endpoint& server)
    : handle_publisher([&server] {
        server_list one;
        one.push_back(std::make_unique<server_advertiser>(server));
        return one;
      }()) {}

advertiser::~advertiser() = default;

bool advertiser::add_sender(i_advertisable* sender, bool allow_monitoring) {
  std::lock_guard exclusive(exclusive_);
  monitor* watched = allow_monitoring ? sender->get_monitor() : nullptr;
  if (watched != nullptr && !watched->claim()) return false;
  added_sender* record =
      insert(sender, std::make_unique<added_sender>(added_sender{sender, {}, allow_monitoring}));
  if (record == nullptr) {
    if (watched != nullptr) watched->release_claim();
    return false;
  }
  auto& details = record->details;
  const char* name = sender->get_name();
  details.set_name(name != nullptr ? name : "");
  details.set_port(sender->get_port());
  details.groups() = sender->get_groups();
  const char* metadata = sender->get_metadata();
  details.set_metadata(metadata != nullptr ? metadata : "");
  if (allow_monitoring) details.monitor_capabilities() = monitor::catalogue();
  details.set_id(tDNS::uuid_generate_v4());  // never the zero id, reachable server or not
  for (server_advertiser* server : server_advertisers()) server->add_source(details);
  if (watched != nullptr) watched->attach_advertisers(server_advertisers(), details.id());
  return true;
}

void advertiser::withdraw(added_sender& record) {
  for (server_advertiser* server : server_advertisers()) server->remove_source(record.details.id());
  if (record.allow_monitoring) {
    if (monitor* watched = record.sender->get_monitor()) watched->detach_advertisers();
  }
}

bool advertiser::del_sender(i_advertisable* sender) {
  std::lock_guard exclusive(exclusive_);
  const std::unique_ptr<added_sender> record = take(sender);
  if (!record) return false;
  withdraw(*record);
  return true;
}

void advertiser::remove_all_senders() {
  std::lock_guard exclusive(exclusive_);
  for (auto& [sender, record] : take_all()) withdraw(*record);
}

}  // namespace zav::common::sender
