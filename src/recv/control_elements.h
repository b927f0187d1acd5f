// The texts a receiver sends its sender: each one element, carried as one metadata message on
// the sender-receiver connection.
#pragma once

#include <cstdint>
#include <string>

#include "wire/wire_message.h"

namespace zav::reference::recv {

// The wire-message versions this receiver reads, announced at every connect.
std::string version_element();
// The receiver's own name; the attribute value is escaped.
std::string identify_element(const std::string& receiver_name);
std::string tally_element(bool on_program, bool on_preview);

// The data-transport endpoints offered for one kind (video or audio); 0 leaves a port out.
struct stream_endpoints_offer {
  bool offered = false;  // the kind's part of the offer is rebuilt: its attributes are written
  bool multicast = false;
  int32_t udp_port = 0;
  uint32_t udp_id = 0;
  int32_t tcp_port = 0;
  int32_t quic_port = 0;
  uint32_t quic_id = 0;
};

struct enabled_streams_offer {
  bool video = true;
  bool audio = true;
  bool metadata = true;
  // Left out when compressed Kestrel may reach the application while streams coded with the
  // newer tools may not.
  bool kestrel_tools = true;
  stream_endpoints_offer video_endpoints;
  stream_endpoints_offer audio_endpoints;
};
// The "zav_enabled_streams" element: the wanted streams, then for each kind whose part is
// offered the endpoints this receiver opened for it.
std::string enabled_streams_element(const enabled_streams_offer& offer);

// A metadata message of the given version carrying the text and its NUL, with the timecode in
// its type header; null when it cannot be built.
wire_message_ref metadata_message(const std::string& text, int64_t timecode, uint16_t version);

}  // namespace zav::reference::recv
