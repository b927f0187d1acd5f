// What the synchroniser's parts read of a video record's timing: whether it holds one field, and
// the rate at which its pictures (frames or single fields) follow each other.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "zav_structs.h"

namespace zav::reference::framesync {

// Field modes 2 and 3: the record holds one field of an interlaced frame.
inline bool is_single_field(int32_t field_mode) {
  return field_mode == ZAVLIB_FRAME_FORMAT_FIELD_0 || field_mode == ZAVLIB_FRAME_FORMAT_FIELD_1;
}

// Pictures per rate_denominator seconds: the rate numerator, doubled for a single field (held
// within 32 bits).
inline int32_t picture_rate_numerator(const ZAVlib_video_frame_v2_t& frame) {
  const int64_t numerator =
      int64_t(frame.rate_numerator) * (is_single_field(frame.field_mode) ? 2 : 1);
  return int32_t(std::clamp<int64_t>(numerator, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()));
}

}  // namespace zav::reference::framesync
