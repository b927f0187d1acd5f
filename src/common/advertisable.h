// What the discovery advertisers read and drive of a send or receive handle. The handles
// implement these; the advertisers keep plain pointers to them, so an application removes a handle
// from every advertiser (or destroys the advertiser) before it destroys the handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zav::common {

namespace sender {

class monitor;

class i_advertisable {
 public:
  virtual ~i_advertisable() = default;
  // The sender's full name; null is published as the empty text.
  virtual const char* get_name() = 0;
  // The TCP port on which the sender accepts receivers.
  virtual uint16_t get_port() = 0;
  virtual std::vector<std::string> get_groups() = 0;
  // The metadata text for the discovery server; null is published as the empty text.
  virtual const char* get_metadata() = 0;
  virtual monitor* get_monitor() = 0;
};

}  // namespace sender

namespace receiver {

class monitor;

class i_advertisable {
 public:
  virtual ~i_advertisable() = default;
  // The receiver's own name; null is published as the empty text.
  virtual const char* get_name() = 0;
  virtual monitor* get_monitor() = 0;
  virtual void get_enabled_streams(bool* video, bool* audio, bool* metadata) = 0;
  // Connects the receiver to the source with this name or URL (either may be null), as the
  // exported connect call does.
  virtual void connect_by_name(const char* name, const char* url) = 0;
};

}  // namespace receiver
}  // namespace zav::common
