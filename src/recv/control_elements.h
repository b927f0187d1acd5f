// The texts a receiver sends its sender: each one element, carried as one metadata message on
// the sender-receiver connection.
#pragma once

#include <cstdint>
#include <string>

#include "transport/wire_message.h"

namespace zav::reference::recv {

// The wire-message versions this receiver reads, announced at every connect.
std::string version_element();
// The receiver's own name; the attribute value is escaped.
std::string identify_element(const std::string& receiver_name);
std::string tally_element(bool on_program, bool on_preview);

struct enabled_streams_offer {
  bool video = true;
  bool audio = true;
  bool metadata = true;
  // Left out when compressed Kestrel may reach the application while streams coded with the
  // newer tools may not.
  bool kestrel_tools = true;
};
// The "zav_enabled_streams" element. This receiver takes video and audio over the
// sender-receiver connection itself, so the offer names no data-transport endpoint.
std::string enabled_streams_element(const enabled_streams_offer& offer);

// A metadata message of the given version carrying the text and its NUL, with the timecode in
// its type header; null when it cannot be built.
wire_message_ref metadata_message(const std::string& text, int64_t timecode, uint16_t version);

}  // namespace zav::reference::recv
