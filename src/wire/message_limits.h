// How large a message the receiving transports accept, in one place. The caps follow from the
// largest frame this library itself can produce, with a margin, so that a peer running this
// library is never refused a legal frame, while a declared size no sender could mean is.
#pragma once

#include <cstdint>

#include "wire/wire_message.h"

namespace zav::reference {

// The largest picture the library compresses for sending: 8K UHD with alpha.
inline constexpr uint64_t largest_picture_width = 7680;
inline constexpr uint64_t largest_picture_height = 4320;
// The room the Kestrel encoder is given for that picture, which bounds every frame it writes
// ((width + 16) x (height + 16) x 6 bytes with alpha, rounded up to 16): about 200 MB.
inline constexpr uint64_t largest_frame_bytes =
    ((largest_picture_width + 16) * (largest_picture_height + 16) * 6 + 15) & ~uint64_t{15};

// Video and audio payload: 256 MiB, the largest frame with over a quarter to spare.
inline constexpr uint32_t max_media_payload = 256u << 20;
static_assert(max_media_payload >= largest_frame_bytes + largest_frame_bytes / 4);

// Metadata payload (the text): 16 MiB.
inline constexpr uint32_t max_metadata_payload = 16u << 20;
// Type header of a metadata message; also the least room left for the fixed part of a video or
// audio type header, which carries the frame's metadata text besides.
inline constexpr uint32_t max_type_header = 1024;
// Metadata text inside a video or audio type header.
inline constexpr uint32_t max_metadata_text = 16u << 20;

// The longest message on the wire: header, the largest type header and the largest payload.
inline constexpr uint64_t max_message_bytes =
    uint64_t{wire_header_size} + max_type_header + max_metadata_text + max_media_payload;

}  // namespace zav::reference
