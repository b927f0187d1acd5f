/*
 * Publishes send handles as sources on the per-server advertisers. add_sender builds one source
 * record from the handle's name, port, groups and metadata and sends it to each per-server
 * advertiser. Deleting one handle and removing all handles both withdraw sources by id through the
 * shared unpublish. The bookkeeping of handles and records and its locking are left to
 * handle_publisher.
 */
#include "common/sender_advertiser.h"

#include <utility>

#include "common/monitor.h"

namespace zav::common::sender {

advertiser* advertiser::create(const char* server_url, const char* config_json) {
  return create_on<advertiser>(server_url, config_json);
}

advertiser::advertiser(std::vector<std::unique_ptr<server_advertiser>> servers)
    : handle_publisher(std::move(servers)) {}

advertiser::advertiser(const asio::ip::tcp::endpoint& server) : handle_publisher(server) {}

advertiser::~advertiser() = default;

bool advertiser::add_sender(i_advertisable* sender, bool allow_monitoring) {
  // The record starts with empty details and the monitoring flag; the lambda then fills in the
  // details.
  return add(
      sender, std::make_unique<added_sender>(added_sender{{}, allow_monitoring}),
      [&](added_sender& record) {
        auto& details = record.details;
        const char* name = sender->get_name();
        // A null name or null metadata from the handle becomes the empty text.
        details.set_name(name != nullptr ? name : "");
        details.set_port(sender->get_port());
        details.groups() = sender->get_groups();
        const char* metadata = sender->get_metadata();
        details.set_metadata(metadata != nullptr ? metadata : "");
        if (allow_monitoring) details.monitor_capabilities() = monitor::catalogue();
        details.set_id(tDNS::uuid_generate_v4());  // never the zero id, reachable server or not
        for (server_advertiser* server : server_advertisers()) server->add_source(details);
      });
}

// Withdraws only the source by its id: add_sender registers nothing else with the server.
void advertiser::unpublish(server_advertiser& server, const added_sender& record) {
  server.remove_source(record.details.id());
}

bool advertiser::del_sender(i_advertisable* sender) {
  return remove(sender, &unpublish);
}

void advertiser::remove_all_senders() {
  remove_all(&unpublish);
}

}  // namespace zav::common::sender
