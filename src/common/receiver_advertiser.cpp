#include "common/receiver_advertiser.h"

#include <cctype>
#include <utility>

#include "common/monitor.h"
#include "core/logger.h"
#include "core/unload_hook.h"

namespace zav::common::receiver {

using tDNS::Common::Control::control_command;
using tDNS::Common::Control::control_request;

class added_receiver final : public tDNS::Common::Control::control_request_handler {
 public:
  added_receiver(i_advertisable* r, bool controlling, bool monitoring)
      : receiver(r), allow_controlling(controlling), allow_monitoring(monitoring) {}

  // Runs on a per-server advertiser's pool while this record is registered there.
  void handle(const control_request& request) override {
    if (request.command != "connect") return;  // exact: "Connect" is not a command
    for (const control_request::argument& argument : request.args) {
      if (argument.name != "source-name") continue;
      // Anyone who reaches the server may send this: each one is on record, the name with its
      // control characters masked so that it cannot forge log lines.
      std::string shown = argument.value;
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      tDNS::Common::advertiser_log().log(
          Processing::ZAV::Config::log_level::info,
          "advertiser: \"connect\" request for receiver %s to \"%s\"",
          tDNS::uuid_to_string(request.id).c_str(), shown.c_str());
      receiver->connect_by_name(argument.value.empty() ? nullptr : argument.value.c_str(),
                                nullptr);
      return;
    }
  }

  i_advertisable* const receiver;
  tDNS::Receiver::receiver_details details;
  const bool allow_controlling;
  const bool allow_monitoring;
};

const std::vector<control_command>& advertiser::control_capabilities() {
  // Never destroyed at exit (an unload frees it): an advertiser left running still reads it.
  static const auto* table = Processing::ZAV::Plugins::Lib::keep_until_unload([] {
    control_command connect("connect");
    connect.args.push_back({"string", "source-name"});
    return new std::vector<control_command>{connect};
  }());
  return *table;
}

advertiser* advertiser::create(const char* server_url, const char* config_json) {
  return create_on<advertiser>(server_url, config_json);
}

advertiser::advertiser(std::vector<std::unique_ptr<server_advertiser>> servers)
    : handle_publisher(std::move(servers)) {}

advertiser::advertiser(const asio::ip::tcp::endpoint& server) : handle_publisher(server) {}

advertiser::~advertiser() = default;

tDNS::uuid advertiser::input_id_for(const std::string& input_name) {
  if (input_name.empty()) return tDNS::uuid_generate_v4();
  std::string key = input_name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard guard(input_ids_lock_);
  auto [at, inserted] = input_ids_.try_emplace(key);
  if (inserted) at->second = tDNS::uuid_generate_v4();
  return at->second;
}

bool advertiser::add_receiver(i_advertisable* receiver, bool allow_controlling,
                              bool allow_monitoring, const char* input_name) {
  return add(
      receiver, std::make_unique<added_receiver>(receiver, allow_controlling, allow_monitoring),
      [&](added_receiver& record) {
        bool video = false, audio = false, metadata = false;
        receiver->get_enabled_streams(&video, &audio, &metadata);
        auto& details = record.details;
        const char* name = receiver->get_name();
        details.set_name(name != nullptr ? name : "");
        details.set_input_name(input_name != nullptr ? input_name : "");
        details.set_input_id(input_id_for(details.input_name()));
        details.set_type((audio ? tDNS::Common::stream_type_audio : 0) |
                         (video ? tDNS::Common::stream_type_video : 0) |
                         (metadata ? tDNS::Common::stream_type_metadata : 0));
        if (allow_controlling) details.control_capabilities() = control_capabilities();
        if (allow_monitoring) details.monitor_capabilities() = monitor::catalogue();
        // The id is ours from the start: handlers and the monitor never share a zero id, whether
        // or not a server is reachable now.
        details.set_id(tDNS::uuid_generate_v4());
        for (server_advertiser* server : server_advertisers()) {
          server->add_receiver(details);
          if (allow_controlling) server->add_control_handler(details.id(), &record);
        }
      });
}

void advertiser::unpublish(server_advertiser& server, added_receiver& record) {
  const tDNS::uuid id = record.details.id();
  server.remove_receiver(id);
  // After this no "connect" runs on the record any more.
  if (record.allow_controlling) server.remove_control_handler(id, &record);
}

bool advertiser::del_receiver(i_advertisable* receiver) {
  return remove(receiver, &unpublish);
}

void advertiser::remove_all_receivers() {
  remove_all(&unpublish);
}

}  // namespace zav::common::receiver
