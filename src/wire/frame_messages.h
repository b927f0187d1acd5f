// The metadata message that carries both application XML and the library's own control elements,
// and (through the headers included) the type headers and FourCC families the frame builders of
// both ends use.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/type_headers.h"
#include "wire/video_format.h"
#include "wire/wire_message.h"

namespace zav::reference {

// A metadata message: the text and its NUL as payload, the timecode as type header, flag byte 0
// cleared when the text begins with "<zav_" (the library's own elements); version 0 is the default
// (3). Null when the message cannot be built.
wire_message* make_metadata_message(std::string_view text, int64_t timecode, uint16_t version = 0);
// A control element of the library: the same, with flag byte 0 always cleared.
wire_message* make_control_message(std::string_view text, uint16_t version = 0);

}  // namespace zav::reference
