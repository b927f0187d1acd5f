// The audio vocabulary both ends of a connection spell the same way: the FourCC codes of audio
// frames. Each has a protected form (protected_fourcc) for streams that carry it encrypted.
#pragma once

#include <cstdint>

#include "wire/video_format.h"

namespace zav::reference {

// 32-bit float samples, one plane per channel.
constexpr uint32_t fourcc_fltp = make_fourcc("FLTp");
// Opus packets, passed through as the sender coded them.
constexpr uint32_t fourcc_opus = make_fourcc("Opus");
// AAC packets, passed through as the sender coded them.
constexpr uint32_t fourcc_aac = 0x000000FFu;

}  // namespace zav::reference
