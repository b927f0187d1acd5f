// The Avahi connection that the mDNS publisher and the finder's browser each own: a threaded
// poll, whose thread runs every Avahi callback, and a client on it. The client is created with
// AVAHI_CLIENT_NO_FAIL, so that a missing daemon is waited for instead of failing, and it is
// rebuilt when the daemon goes away, so that announcing and browsing resume when it comes back.
#pragma once

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <memory>

#include "core/logger.h"

namespace zav::reference::mdns {

// The logger of every mDNS step. Discovery that fails silently is the hardest fault for users to
// find, so each failing step writes a line here.
Processing::ZAV::Config::logger& mdns_log();

// Avahi's text for an error code.
const char* avahi_error_text(int error);

class mdns_connection {
 public:
  mdns_connection() = default;
  ~mdns_connection();
  mdns_connection(const mdns_connection&) = delete;
  mdns_connection& operator=(const mdns_connection&) = delete;

  // Creates the poll and the client and starts the poll thread when the client exists. The
  // callback may run inside this call, on the calling thread, before the thread starts; it must
  // store the client it is given (client()) before using it. `who` names the owner in log lines.
  void open(AvahiClientCallback callback, void* userdata, const char* who);

  // Frees the client and creates a new one with the same callback; false when that fails. Only on
  // the poll thread, after the owner has freed everything that hangs off the old client.
  bool rebuild_client();

  // Ends the poll loop for good: only on the poll thread, and only once it was started.
  void quit();

  // Joins the poll thread; no callback runs after it returns. Idempotent; never on the poll
  // thread.
  void stop();

  // Frees the client and the poll (after stop()).
  void close();

  AvahiClient*& client() { return client_; }
  bool running() const { return poll_running_.load(); }

 private:
  bool create_client();

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiClientCallback callback_ = nullptr;
  void* userdata_ = nullptr;
  const char* who_ = "";
  std::atomic<bool> poll_running_{false};
};

}  // namespace zav::reference::mdns
