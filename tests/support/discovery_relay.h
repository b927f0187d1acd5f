// What a discovery server does between its clients, played on a fake_discovery_server: it keeps
// the records that advertisers publish (and forgets those of an advertiser that goes away),
// answers listeners' queries with the records of their kind, passes new and removed records on
// to the listeners, hands control and monitor requests to the advertiser of the endpoint they
// name (a monitor request with the listener's identity filled in), and gives each listener the
// monitor events meant for it and those of auto-subscribed properties ("*").
//
// It also speaks the older, unencoded dialect of senders and finders: a send handle's
// announcement (its source record, sent unencoded on connecting) is kept until its connection
// closes, with an unspecified address replaced by 127.0.0.1 (every client here is on loopback);
// a finder's bare "<query/>" is answered with "<sources>" of every announcement, and later
// announcements and closings reach it as "<add_source>" and "<remove_source>".
//
// Every listener is known by the identity the fake server gave it in the probe's answer (or sent
// back in its reconnection message). Lives shorter than the server it hooks into.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_discovery_server.h"

namespace zav::test {

class discovery_relay {
 public:
  explicit discovery_relay(fake_discovery_server& server);
  ~discovery_relay();
  discovery_relay(const discovery_relay&) = delete;
  discovery_relay& operator=(const discovery_relay&) = delete;

  // The number of records kept for receivers (true) or sources (false).
  size_t records(bool receivers);

 private:
  struct client {
    bool receiver = false;  // its kind: receivers or sources
    bool listener = false;
    bool plain = false;  // the older dialect: an announcing sender, or a finder (listener)
    std::string listener_id;
  };
  struct record {
    std::string id;
    std::string text;
    size_t owner;
  };

  void on_message(const fake_discovery_server::message& m);
  void on_close(size_t connection);
  void from_advertiser(size_t connection, const client& c, const std::string& text);
  void from_listener(size_t connection, const client& c, const std::string& text);
  void from_announcer(size_t connection, const std::string& text);
  void to_listeners(bool receiver, const std::string& text);
  void to_finders(const std::string& text);
  size_t owner_of(bool receiver, const std::string& id);

  fake_discovery_server& server_;
  std::mutex mutex_;  // guards everything below (the hooks run on the server's I/O thread)
  std::map<size_t, client> clients_;
  std::vector<record> records_[2];  // [1] receivers, [0] sources; in arrival order
  std::map<size_t, std::string> announced_;  // the older dialect's sources, by connection
};

}  // namespace zav::test
