// A message client as the advertisers and listeners will be: it answers the probe the way the
// server's messages say, counts what the manager reports and keeps the other messages decoded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tdns/message_client.h"
#include "tdns/protocol_xml.h"
#include "tdns/xml_lookup.h"

namespace zav::test {

namespace tDNS = Processing::ZAV::tDNS;

inline tDNS::Common::connection_timing quick_connection_timing() {
  tDNS::Common::connection_timing timing;
  timing.client.reconnect_delay = std::chrono::milliseconds(50);
  timing.client.connect_timeout = std::chrono::seconds(2);
  timing.client.wait_slice = std::chrono::milliseconds(20);
  timing.probe_timeout = std::chrono::seconds(2);
  timing.probe_slice = std::chrono::milliseconds(200);
  return timing;
}

class probe_client final : public tDNS::Common::message_client {
 public:
  probe_client(const asio::ip::tcp::endpoint& server, bool listener,
               const tDNS::Common::connection_timing& timing = quick_connection_timing())
      : message_client(server, timing),
        listener_(listener),
        identity_(listener ? "<source/><listener/>" : "<source/><advertiser/>"),
        registration_(listener ? "<source/>" : "<advertiser/><source/>") {}
  ~probe_client() override { disconnect(); }

  void on_connection_lost() override {
    ++lost;
    drop_pending();
  }
  void on_reconnected() override { ++reconnected; }
  // Counted once the client has handled the event (dispatching stopped or started): a test that
  // sees the count and then stops or starts dispatching must not race the client's own call.
  void on_connection_failed() override {
    message_client::on_connection_failed();
    ++failed;
  }
  void on_compatible() override {
    message_client::on_compatible();
    ++compatible;
  }
  void on_stopped() override { ++stopped; }
  const std::string& identity() override { return identity_; }
  const std::string& registration() override { return registration_; }

  void handle_server_message(const std::string& text) override {
    const std::string decoded = decode(text);
    if (!listener_ && tDNS::xml::starts_with_nocase(decoded, "<compatible/", 12)) {
      set_compatible(true);
    } else if (listener_ && tDNS::xml::starts_with_nocase(decoded, "<compatible/>", 13)) {
      const std::string id = tDNS::xml_element_text("listener_id", decoded.c_str() + 13);
      set_compatible(!id.empty());
      if (id.empty()) set_last_error("Server is incompatible, no listener_id was provided back");
    } else if (tDNS::xml::starts_with_nocase(text, "<sources>", 9)) {
      set_compatible(false);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(decoded);
    }
  }

  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  std::atomic<int> lost{0}, reconnected{0}, failed{0}, compatible{0}, stopped{0};

 private:
  const bool listener_;
  const std::string identity_;
  const std::string registration_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

}  // namespace zav::test
