// Control requests: a listener asks one advertised endpoint, through the discovery server, to
// carry out a named command with named arguments. Also the declaration of a command that an
// endpoint accepts, which travels in the endpoint's record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tdns/uuid.h"

namespace Processing::ZAV::tDNS {

// What a request or an event batch concerns: 0 source, 1 receiver, 3 none (unreadable text).
// Writers treat every value other than 1 and 3 as a source.
using endpoint_kind = uint32_t;
inline constexpr endpoint_kind endpoint_kind_source = 0;
inline constexpr endpoint_kind endpoint_kind_receiver = 1;
inline constexpr endpoint_kind endpoint_kind_none = 3;

namespace Common::Control {

// One command an endpoint accepts, with its declared arguments.
struct control_command {
  struct argument {
    std::string type;
    std::string name;
    bool operator==(const argument&) const = default;
  };

  explicit control_command(const char* command_name)
      : name(command_name != nullptr ? command_name : "") {}

  std::string name;
  std::vector<argument> args;
  bool operator==(const control_command&) const = default;
};

struct control_request {
  struct argument {
    std::string name;
    std::string type;
    std::string value;
    bool operator==(const argument&) const = default;
  };

  // The target's id is left zero; the caller assigns it before writing.
  explicit control_request(endpoint_kind request_kind) : kind(request_kind) {}

  bool valid() const { return kind != endpoint_kind_none; }

  uuid id{};
  std::string command;
  std::vector<argument> args;
  endpoint_kind kind;
  bool operator==(const control_request&) const = default;
};

// One line beginning "<control_receiver>" (kind 1) or "<control_source>"; empty for kind 3.
std::string write_control_request(const control_request& request);

// Reads the terminated text in place (it may be changed). Never throws: unreadable text gives
// a request of kind 3.
control_request read_control_request(char* text);

}  // namespace Common::Control

}  // namespace Processing::ZAV::tDNS
