// The record of one receiver input: a named group of receivers, with the identities of its
// members, and its own XML form rooted at "input".
#pragma once

#include <set>
#include <string>

#include "tdns/uuid.h"

namespace Processing::ZAV::tDNS::Receiver {

struct input_details {
  uuid input_id{};
  std::set<uuid, uuid_order> receiver_ids;
  bool operator==(const input_details&) const = default;
};

// Indented text, four spaces a level, CR LF after every line; "input_id" only for a valid
// version-4 id, "receiver_ids" only when there are members. Empty on an error.
std::string write_input(const input_details& input);

// The first top-level "input" element; the empty record for anything unreadable.
input_details read_input(const std::string& text);

}  // namespace Processing::ZAV::tDNS::Receiver
