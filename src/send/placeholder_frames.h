// The pictures a receiver gets instead of a frame it cannot show: a stream in a compressed format
// it cannot decode, an HDR frame for a receiver without HDR support, a protected stream for one
// that cannot open it. Each is a Kestrel 4:2:2 frame in a 1920x1080 (full quality) and a 640x360
// (proxy) size, compressed once per process by the library's own encoder on first use.
#pragma once

#include <cstdint>

#include "wire/wire_message.h"

namespace zav::reference::send {

enum class placeholder_kind { compressed_format = 0, hdr = 1, protected_stream = 2 };

// A video message (one reference for the caller) whose payload refers to the stored picture. The
// compressed-format picture runs at 30000/1001; the others take the rate of the frame they
// replace (its type header, or null for 30000/1001).
wire_message* make_placeholder(placeholder_kind kind, bool large,
                               const uint8_t* replaced_type_header = nullptr,
                               uint32_t replaced_type_header_size = 0);

inline wire_message* make_compressed_placeholder(bool large) {
  return make_placeholder(placeholder_kind::compressed_format, large);
}

}  // namespace zav::reference::send
