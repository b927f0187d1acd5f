// Texts that the sender and the receiver must agree on: the library's own source URL form and the
// stream types of a multicast offer ("type" attribute of each "stream" element of
// "zav_multicast_v2", which lists low-quality video, full-quality video and audio in that order).
#pragma once

#include <string_view>

namespace zav::reference {

inline constexpr char url_scheme_prefix[] = "zav://";
inline constexpr char multicast_type_video_low[] = "vmclq";
inline constexpr char multicast_type_video_high[] = "vmchq";
inline constexpr char multicast_type_audio[] = "amc";

// Whether the receiver connects to `source` itself rather than resolving it: a URL that begins
// with url_scheme_prefix, or a plain "host:port" (a host name, an IPv4 address or a bracketed
// IPv6 address). Any other URL ("://" or ":\\" elsewhere in it) is not.
bool is_native_source(std::string_view source);

}  // namespace zav::reference
