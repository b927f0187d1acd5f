#include "discovery/mdns_client.h"

#include <avahi-common/error.h>
#include <dbus/dbus.h>

#include <mutex>

#include "core/unload_hook.h"

namespace zav::reference::mdns {

using Processing::ZAV::Config::log_level;

Processing::ZAV::Config::logger& mdns_log() {
  // Never destroyed at exit (an unload frees it): a publisher or finder that the application never
  // releases keeps logging from its poll thread while static objects are torn down at exit.
  static const auto* const logger = Processing::ZAV::Plugins::Lib::keep_until_unload(
      new std::shared_ptr<Processing::ZAV::Config::logger>(
          Processing::ZAV::Config::get_logger("mdns")));
  return **logger;
}

const char* avahi_error_text(int error) { return avahi_strerror(error); }

mdns_connection::~mdns_connection() {
  stop();
  close();
}

void mdns_connection::open(AvahiClientCallback callback, void* userdata, const char* who) {
  callback_ = callback;
  userdata_ = userdata;
  who_ = who;
  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    mdns_log().log(log_level::error, "%s: cannot create the mDNS poll; mDNS is off", who_);
    return;
  }
  if (!create_client()) return;
  poll_running_.store(true);
  if (avahi_threaded_poll_start(poll_) < 0) {
    poll_running_.store(false);
    mdns_log().log(log_level::error, "%s: cannot start the mDNS poll thread; mDNS is off", who_);
  }
}

namespace {

// libdbus sets its locks up on first use with a check that is not itself locked, so two threads
// that create their first clients at once race on it. Setting them up once, before any client,
// closes that window.
void prepare_dbus_threads() {
  static std::once_flag once;
  std::call_once(once, [] { dbus_threads_init_default(); });
}

}  // namespace

bool mdns_connection::create_client() {
  prepare_dbus_threads();
  int error = 0;
  // The callback may already have stored the new client; a failed creation freed it again.
  AvahiClient* const created = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                                callback_, userdata_, &error);
  client_ = created;
  if (!created) {
    mdns_log().log(log_level::error, "%s: cannot create an mDNS client: %s; mDNS is off", who_,
                   avahi_error_text(error));
  }
  return created != nullptr;
}

bool mdns_connection::rebuild_client() {
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  return create_client();
}

void mdns_connection::quit() {
  if (!poll_running_.load()) return;
  mdns_log().log(log_level::error, "%s: mDNS stopped for good", who_);
  avahi_threaded_poll_quit(poll_);
}

void mdns_connection::stop() {
  if (poll_ && poll_running_.exchange(false)) avahi_threaded_poll_stop(poll_);
}

void mdns_connection::close() {
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  if (poll_) avahi_threaded_poll_free(poll_);
  poll_ = nullptr;
}

}  // namespace zav::reference::mdns
