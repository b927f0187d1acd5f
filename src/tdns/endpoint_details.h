// The record that describes one endpoint (a sender's source or a receiver) to a discovery
// server: identity, name, address and port, groups, metadata, the stream kinds a receiver takes,
// the input it belongs to, the commands it accepts and the monitor properties it exposes.
// Advertisers publish a record as its XML text; listeners keep lists of shared records, replacing
// a received record as a whole rather than editing it. A record carries no lock.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tdns/control_request.h"
#include "tdns/monitor_request.h"
#include "tdns/uuid.h"

namespace Processing::ZAV::tDNS {

namespace Common {

// Stream kinds of a receiver's type.
inline constexpr uint32_t stream_type_audio = 1;
inline constexpr uint32_t stream_type_video = 2;
inline constexpr uint32_t stream_type_metadata = 4;

class endpoint_details {
 public:
  endpoint_details() = default;
  endpoint_details(const endpoint_details&) = default;
  endpoint_details& operator=(const endpoint_details&) = default;
  virtual ~endpoint_details() = default;

  // A record is valid exactly when its name is not empty.
  virtual bool valid() const { return !name_.empty(); }
  virtual void set_id(const uuid& id) { uuid_assign(id_, id); }
  virtual const uuid& id() const { return id_; }
  virtual void set_name(const std::string& name) { name_ = name; }
  virtual const std::string& name() const { return name_; }
  virtual void set_input_id(const uuid& id) { uuid_assign(input_id_, id); }
  virtual const uuid& input_id() const { return input_id_; }
  virtual void set_input_name(const std::string& name) { input_name_ = name; }
  virtual const std::string& input_name() const { return input_name_; }
  virtual void set_address(const asio::ip::address& address) { address_ = address; }
  virtual const asio::ip::address& address() const { return address_; }
  virtual void set_port(uint16_t port) { port_ = port; }
  virtual uint16_t port() const { return port_; }
  virtual std::vector<std::string>& groups() { return groups_; }
  virtual const std::vector<std::string>& groups() const { return groups_; }
  virtual void set_metadata(const std::string& metadata) { metadata_ = metadata; }
  virtual const std::string& metadata() const { return metadata_; }
  virtual void set_type(uint32_t type) { type_ = type; }
  virtual uint32_t type() const { return type_; }
  virtual std::vector<Monitor::monitor_property>& monitor_capabilities() {
    return monitor_capabilities_;
  }
  virtual const std::vector<Monitor::monitor_property>& monitor_capabilities() const {
    return monitor_capabilities_;
  }
  virtual std::vector<Control::control_command>& control_capabilities() {
    return control_capabilities_;
  }
  virtual const std::vector<Control::control_command>& control_capabilities() const {
    return control_capabilities_;
  }

  // The record's XML element on one line.
  virtual std::string to_xml() const = 0;
  // "receiver" or "source": also the record's element name.
  virtual std::string kind_name() const = 0;
  // 1 for a receiver; a source is 0 once it has a valid version-4 id and 2 before.
  virtual uint32_t kind() const = 0;

 private:
  uuid id_{};
  std::string name_;
  uuid input_id_{};
  std::string input_name_;
  asio::ip::address address_ = asio::ip::address_v4();
  uint16_t port_ = 0;
  std::vector<std::string> groups_;
  std::string metadata_;
  uint32_t type_ = 0;
  std::vector<Control::control_command> control_capabilities_;
  std::vector<Monitor::monitor_property> monitor_capabilities_;
};

// The two names are equal byte for byte (letter case counts).
bool same_name(const endpoint_details* a, const endpoint_details* b);

// How much of one discovery server's records a listener or a source query holds at most. A
// real deployment lists some thousands of endpoints; the caps stop a server that sends records
// without end from taking the process's memory. Past either, new records are refused.
struct record_limits {
  size_t max_records = 100000;
  // Counted with record_footprint.
  size_t max_bytes = size_t{64} * 1024 * 1024;
};

// The memory one held record takes, estimated: its texts, each with a string's own allowance,
// plus a fixed allowance for the record itself and its list, index and name entries.
size_t record_footprint(const endpoint_details& record);

}  // namespace Common

namespace Receiver {

class receiver_details : public Common::endpoint_details {
 public:
  std::string to_xml() const override;
  std::string kind_name() const override { return "receiver"; }
  uint32_t kind() const override { return endpoint_kind_receiver; }
};

}  // namespace Receiver

namespace Source {

class source_details : public Common::endpoint_details {
 public:
  std::string to_xml() const override;
  std::string kind_name() const override { return "source"; }
  uint32_t kind() const override { return uuid_is_valid_v4(id()) ? 0 : 2; }
};

}  // namespace Source

}  // namespace Processing::ZAV::tDNS
