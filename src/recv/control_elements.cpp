/*
 * Builds the XML-like elements a receiver sends its sender. It also wraps a text in a metadata
 * message whose 8-byte type header holds the timecode.
 */
#include "recv/control_elements.h"

#include <cstdio>
#include <cstring>

#include "core/xml_text.h"

namespace zav::reference::recv {

std::string version_element() {
  char text[128];
  // The version numbers and platform text are fixed here, not taken from elsewhere.
  std::snprintf(text, sizeof text,
                "<zav_version text=\"%d\" video=\"%d\" audio=\"%d\" sdk=\"%s\" platform=\"%s\"/>",
                3, 7, 5, "6.3.2.0", "LINUX");
  return text;
}

std::string identify_element(const std::string& receiver_name) {
  return "<zav_identify name=\"" + xml_escape(receiver_name) + "\"/>";
}

std::string tally_element(bool on_program, bool on_preview) {
  char text[256];
  std::snprintf(text, sizeof text, "<zav_tally on_program=\"%s\" on_preview=\"%s\"/>",
                on_program ? "true" : "false", on_preview ? "true" : "false");
  return text;
}

std::string enabled_streams_element(const enabled_streams_offer& offer) {
  const auto flag = [](bool b) { return b ? "\"true\"" : "\"false\""; };
  std::string text = "<zav_enabled_streams video=";
  text += flag(offer.video);
  text += " audio=";
  text += flag(offer.audio);
  text += " text=";
  text += flag(offer.metadata);
  // Both extra attributes appear together, and only when kestrel_tools is set.
  if (offer.kestrel_tools) text += " ksq_skip_block=\"true\" ksq_short_dc=\"true\"";
  // Example: video endpoints offered with udp_port 5000 and udp_id 7 add
  // video_unicast_port_v2="5000" video_unicast_id_v2="7". An id is written whenever its port is
  // non-zero, even when the id is 0.
  const auto endpoints = [&](const char* kind, const stream_endpoints_offer& e) {
    if (!e.offered) return;
    const std::string k = kind;
    const auto attribute = [&](const char* name, const std::string& value) {
      text += " " + k + name + "=\"" + value + "\"";
    };
    if (e.multicast) attribute("_multicast_v2", "true");
    if (e.udp_port != 0) {
      attribute("_unicast_port_v2", std::to_string(e.udp_port));
      attribute("_unicast_id_v2", std::to_string(e.udp_id));
    }
    if (e.tcp_port != 0) attribute("_tcp_port_v1", std::to_string(e.tcp_port));
    if (e.quic_port != 0) {
      attribute("_quic_port_v1", std::to_string(e.quic_port));
      attribute("_quic_id_v1", std::to_string(e.quic_id));
    }
  };
  endpoints("video", offer.video_endpoints);
  endpoints("audio", offer.audio_endpoints);
  text += "/>";
  return text;
}

wire_message_ref metadata_message(const std::string& text, int64_t timecode, uint16_t version) {
  // The size counts the terminating NUL, so the payload ends as a C string.
  const uint32_t size = uint32_t(text.size() + 1);
  wire_message_ref m = wire_message_ref::adopt(
      wire_message::wire_message_owned(message_type_metadata, version, 8, size, 0));
  // Failing to build the message or to append the payload yields an empty reference.
  if (!m || m->storage_missing()) return {};
  // The timecode is copied in the machine's own byte order.
  std::memcpy(m->type_header(), &timecode, 8);
  if (!m->append_payload(text.c_str(), size)) return {};
  return m;
}

}  // namespace zav::reference::recv
