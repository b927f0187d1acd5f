/*
 * Reads each metadata message a sender sends and keeps what it says about the sender. parse cuts
 * the text at its first NUL and picks a branch by its leading tag. Capabilities and recording
 * replies update the shared flags and texts, and the application still receives them. Close,
 * version, multicast, routing and failover elements are taken in here and are not delivered. Any
 * other text is delivered unless it is filtered as a control element. parse raises the change
 * flags, the take_* calls read the held values and lower them, and the getters return malloc
 * copies taken under mutex_.
 */
#include "recv/sender_metadata_state.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/strings.h"
#include "core/xml_parse.h"
#include "core/xml_text.h"
#include "wire/text_constants.h"

namespace zav::reference::recv {

namespace net = Processing::ZAV::Plugins::Lib::network;
using Processing::ZAV::Plugins::Lib::strings::equals_nocase;

namespace {

// A prefix longer than the text never matches, because substr clamps to the text's length.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A whole decimal number in range, or nothing.
bool read_int64(const std::string& text, int64_t& value) {
  // An empty text is refused here, because strtoll would read nothing and still report no error.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Rejects overflow (ERANGE) and trailing characters, so "12abc" fails and "12" gives 12. strtoll
  // still accepts leading whitespace.
  if (errno != 0 || *end != 0) return false;
  value = v;
  return true;
}

char* malloc_copy(const std::string& text) {
  // An empty text gives null rather than an empty string, which is the null answer the getters
  // document. A failed malloc also gives null.
  if (text.empty()) return nullptr;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

std::optional<sender_capabilities> read_sender_capabilities(const char* text) {
  // The prefix check runs before the copy, so other texts cost no parse. rapidxml parses in place
  // and alters the buffer it is given, so the caller's text is copied first.
  if (!text || !starts_with(text, "<zav_capabilities")) return std::nullopt;
  std::string buffer = text;
  rapidxml::xml_document<> doc;
  try {
    parse_xml_bounded(doc, buffer.data());
  } catch (const rapidxml::parse_error&) {
    return std::nullopt;
  }
  rapidxml::xml_node<>* root = doc.first_node();
  if (!root || std::string_view(root->name(), root->name_size()) != "zav_capabilities")
    return std::nullopt;
  const auto is_true = [root](const char* name) {
    // Only an exact "true" counts, in any case; "1" or "yes" read as false.
    return equals_nocase(xml_attribute_text(root, name), "true");
  };
  return sender_capabilities{is_true("vlm_record"), is_true("vlm_ptz"), is_true("vlm_kvm"),
                             xml_attribute_text(root, "web_control")};
}

bool same_stream_endpoint(const net::stream_endpoint_t& a, const net::stream_endpoint_t& b) {
  // Only these three fields are compared, so two offers that differ elsewhere still count as the
  // same stream.
  return a.address == b.address && a.port == b.port && a.stream_id == b.stream_id;
}

bool sender_control_element(const char* text) {
  if (!text) return false;
  const std::string_view t(text);
  if (starts_with(t, "<zav_")) {
    // These replies are delivered to the application even when control elements are filtered. For
    // example, "<zav_tally_echo" gives false, "<zav_routing" gives true, "<vlm_record_started"
    // gives false and "<vlm_ptz" gives true.
    for (const char* reply :
         {"<zav_tally_echo", "<zav_product", "<zav_format", "<zav_metadata", "<zav_capabilities"}) {
      if (starts_with(t, reply)) return false;
    }
    return true;
  }
  // Texts outside both prefixes are never control elements.
  return starts_with(t, "<vlm_") && !starts_with(t, "<vlm_record");
}

sender_metadata_state::sender_metadata_state(bool deliver_control_replies,
                                             bool filter_control_elements, int32_t redirect_depth)
    : deliver_control_replies_(deliver_control_replies),
      filter_control_elements_(filter_control_elements),
      redirect_depth_(redirect_depth) {}

bool sender_metadata_state::parse_target(const std::string& text, size_t from, std::string& name,
                                         std::string& ip) const {
  // Plain text search: the value between the first double quote after "key=" and the next one.
  // A key inside another attribute's quoted value (a source named "cam ip=2") is not the key,
  // and the value is un-escaped, as the sender's XML printer escaped it.
  const auto value_of = [&](std::string_view key, std::string& out) {
    size_t at = std::string::npos;
    bool quoted = false;
    for (size_t i = from; i < text.size(); ++i) {
      if (text[i] == '"') {
        // A double quote toggles the quoted state, and a key is only looked for outside quotes.
        // With `name="x ip=1" ip="2"`, the ip value found is "2".
        quoted = !quoted;
      } else if (!quoted && text.compare(i, key.size(), key) == 0) {
        at = i;
        break;
      }
    }
    // A missing key leaves `out` empty and still counts as success. Only an unclosed quote fails.
    if (at == std::string::npos) return true;  // absent
    const size_t open = text.find('"', at);
    if (open == std::string::npos) return false;
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos) return false;
    out = xml_unescape(text.substr(open + 1, close - open - 1));
    return true;
  };
  name.clear();
  ip.clear();
  // When either value is malformed, both are cleared, and the element counts as naming no target.
  if (!value_of("name=", name) || !value_of("ip=", ip)) {
    name.clear();
    ip.clear();
  }
  return !name.empty() || !ip.empty();
}

sender_metadata_state::parse_result sender_metadata_state::parse(const wire_message& message,
                                                                 ZAVlib_metadata_frame_t& frame,
                                                                 bool delegate_attached) {
  // The text ends at its NUL or at the payload's end, whatever the sender claims.
  const uint8_t* bytes = message.part_count() ? message.part_data(0) : nullptr;
  const uint32_t size = message.part_count() ? message.part_size(0) : 0;
  std::string text;
  if (bytes && size) {
    const void* nul = std::memchr(bytes, 0, size);
    text.assign(reinterpret_cast<const char*>(bytes),
                nul ? static_cast<const uint8_t*>(nul) - bytes : size);
  }

  bool deliver = false;
  bool handled = false;  // matched a recognised element that parsed
  try {
    std::string buffer = text;
    rapidxml::xml_document<> doc;
    const auto root_named = [&](const char* name) {
      parse_xml_bounded(doc, buffer.data());
      rapidxml::xml_node<>* root = doc.first_node();
      return root && std::strcmp(root->name(), name) == 0 ? root : nullptr;
    };
    // A capabilities element that fails to read leaves handled false and goes to the delivery
    // decision below.
    if (starts_with(text, "<zav_capabilities")) {
      if (std::optional<sender_capabilities> said = read_sender_capabilities(text.c_str())) {
        std::lock_guard guard(mutex_);
        recording_ = said->recording;
        ptz_ = said->ptz;
        kvm_ = said->kvm;
        web_control_ = std::move(said->web_control);
        status_changed_ = true;
        handled = deliver = true;
      }
    } else if (starts_with(text, "<zav_close")) {
      // A close element is consumed and never delivered.
      return {};
    } else if (starts_with(text, "<zav_multicast_v2")) {
      if (rapidxml::xml_node<>* root = root_named("zav_multicast_v2")) {
        for (auto* s = root->first_node("stream"); s; s = s->next_sibling("stream")) {
          const std::string type = xml_attribute_text(s, "type"),
                            address = xml_attribute_text(s, "address"), id = xml_attribute_text(s, "id");
          // A stream missing its type, address or id is skipped and leaves its slot unchanged. So
          // is a stream of an unknown type.
          if (type.empty() || address.empty() || id.empty()) continue;
          int slot = -1;
          if (strcasecmp(type.c_str(), multicast_type_video_low) == 0) slot = 0;
          if (strcasecmp(type.c_str(), multicast_type_video_high) == 0) slot = 1;
          if (strcasecmp(type.c_str(), multicast_type_audio) == 0) slot = 2;
          if (slot < 0) continue;
          int64_t number = 0;
          stream_endpoint_t offer;
          // An id that is not a whole number in 0..UINT32_MAX leaves `offer` default-built. That
          // offer still replaces a held one that differs, which clears the slot. "70000" is
          // accepted, while "-1" and "4294967296" are not.
          if (read_int64(id, number) && number >= 0 && number <= int64_t(UINT32_MAX)) {
            offer = net::parse_stream_endpoint_string(address, uint32_t(number));
            offer.id_text = id;
          }
          if (!same_stream_endpoint(offer, offers_[slot])) {
            offers_[slot] = offer;
            multicast_changed_ = true;
          }
        }
        return {};
      }
    } else if (starts_with(text, "<zav_version")) {
      if (rapidxml::xml_node<>* root = root_named("zav_version")) {
        int64_t v = 0;
        if (root->first_attribute("text") && read_int64(xml_attribute_text(root, "text"), v) &&
            v >= INT32_MIN && v <= INT32_MAX) {
          std::lock_guard guard(mutex_);
          version_ = int32_t(v);
        }
        return {};
      }
    } else if (starts_with(text, "<zav_routing")) {
      // With no redirect depth left, routing elements are swallowed without effect.
      if (redirect_depth_ > 0) {
        routing_target t;
        // The offset 12 is the length of "<zav_routing", so the search begins after the tag.
        const bool any = parse_target(text, 12, t.name, t.address_text);
        if (!t.address_text.empty()) {
          std::string hp = t.address_text;
          // An address text that does not parse as host:port keeps its text but zeroes the address
          // and port.
          if (!net::parse_host_port(hp, t.address, t.port)) t.address = t.port = 0;
        }
        const bool held = !routing_.name.empty() || routing_.address || routing_.port;
        // A routing element without a target clears a held one and raises the flag only if one was
        // held. A failover element without a target leaves the held one unchanged.
        if (!any) {
          if (held) {
            routing_ = {};
            routing_changed_ = true;
          }
        } else if (t.name != routing_.name || t.address_text != routing_.address_text) {
          routing_ = t;
          routing_changed_ = true;
        }
      }
      return {};
    } else if (starts_with(text, "<zav_failover") && text.size() > 12) {
      if (redirect_depth_ > 0) {
        failover_target t;
        // The offset 13 is the length of "<zav_failover".
        if (parse_target(text, 13, t.name, t.address_text) &&
            (t.name != failover_.name || t.address_text != failover_.address_text)) {
          failover_ = t;
          failover_changed_ = true;
        }
      }
      return {};
    } else if (starts_with(text, "<vlm_record")) {
      // Recording replies are matched by their full root name, and an unknown "vlm_record..." name
      // is still delivered. A malformed reply throws to the catch below.
      parse_xml_bounded(doc, buffer.data());
      if (rapidxml::xml_node<>* root = doc.first_node()) {
        const std::string_view name(root->name(), root->name_size());
        std::lock_guard guard(mutex_);
        if (name == "vlm_record_started") {
          recording_active_ = true;
          status_changed_ = true;
        } else if (name == "vlm_record_stopped") {
          recording_active_ = false;
          status_changed_ = true;
        } else if (name == "vlm_recording") {
          int64_t v = 0;
          // Each timecode that is missing or not a number reads as 0 rather than keeping its old
          // value.
          start_timecode_ = read_int64(xml_attribute_text(root, "start_timecode"), v) ? v : 0;
          last_timecode_ = read_int64(xml_attribute_text(root, "last_timecode"), v) ? v : 0;
          frame_count_ = read_int64(xml_attribute_text(root, "num_frames"), v) ? v : 0;
        } else if (name == "vlm_record_error") {
          recording_error_ = xml_attribute_text(root, "error");
          status_changed_ = true;
        }
        handled = deliver = true;
      }
    }
  } catch (const rapidxml::parse_error&) {
    handled = false;  // malformed: handled as an unrecognised text
  }
  if (!handled) {
    // An unrecognised text is withheld only when it is a control element and either flag is set. A
    // handled element keeps its own decision.
    deliver = !((deliver_control_replies_ || filter_control_elements_) &&
                sender_control_element(text.c_str()));
  }
  if (!deliver) return {};

  // The copy takes the whole first part, including any bytes after a NUL, plus a terminator.
  // frame.length is the part's size, not the text's length.
  char* copy = new char[size + 1];
  if (size) std::memcpy(copy, bytes, size);
  copy[size] = 0;
  frame.length = int32_t(size);
  frame.timecode = 0;
  // The timecode is the type header's first 8 bytes in host order, or 0 when the header is
  // shorter.
  if (message.type_header_size() >= 8) std::memcpy(&frame.timecode, message.type_header(), 8);
  frame.data = copy;
  parse_result r;
  (delegate_attached ? r.to_delegate : r.queue_here) = true;
  return r;
}

bool sender_metadata_state::take_changed(bool clear) {
  // status_changed_ starts true, so the first call always reports a change.
  return clear ? status_changed_.exchange(false) : status_changed_.load();
}

routing_target sender_metadata_state::take_routing_target() {
  // The take calls return copies and lower their flag. They run on the same thread as parse, so no
  // lock is taken.
  routing_changed_ = false;
  return routing_;
}

failover_target sender_metadata_state::take_failover_target() {
  failover_changed_ = false;
  return failover_;
}

void sender_metadata_state::take_multicast_offers(stream_endpoint_t& low, stream_endpoint_t& high,
                                                  stream_endpoint_t& audio) {
  low = offers_[0];
  high = offers_[1];
  audio = offers_[2];
  // Each of the three slots holds the last offer of its type. A slot never offered stays
  // default-built.
  multicast_changed_ = false;
}

void sender_metadata_state::reset_sender_version() {
  std::lock_guard guard(mutex_);
  // The version returns to its starting value of 1.
  version_ = 1;
}

char* sender_metadata_state::copy_locked(const std::string& text) const {
  // The lock keeps a concurrent parse from replacing the string mid-copy.
  std::lock_guard guard(mutex_);
  return malloc_copy(text);
}

char* sender_metadata_state::recording_filename() const {
  return copy_locked(recording_filename_);
}
char* sender_metadata_state::recording_error() const {
  return copy_locked(recording_error_);
}
char* sender_metadata_state::web_control() const {
  return copy_locked(web_control_);
}

bool sender_metadata_state::recording_times(ZAVlib_recv_recording_times_t* times) const {
  if (!times) return false;
  // Each value is loaded separately, so a recording reply parsed meanwhile can mix old and new
  // values.
  times->frame_count = frame_count_.load();
  times->start_timecode = start_timecode_.load();
  times->last_timecode = last_timecode_.load();
  return true;
}

}  // namespace zav::reference::recv
