/* libzav: utility conversions between the packed 10-bit 4:2:2 layout V210 and the library's 16-bit
 * semi-planar 4:2:2 layout P216.
 *
 * Both copy the source record's width, height, frame rate, aspect ratio, field mode, timecode,
 * metadata pointer and timestamp into the destination record and set the destination FourCC. The
 * destination's data pointer and line stride are the caller's: when the data pointer is NULL only
 * the record is filled in; otherwise the picture is converted into the caller's buffer, which must
 * hold height rows at the destination line stride (for P216 twice that: the U, V plane starts
 * height x line stride bytes after the luma plane). Pixels are converted in pairs: an odd last
 * pixel of a row is not converted. A NULL record does nothing; so does a width or height of 0 or
 * less beyond the record copy. Any thread; the call keeps nothing. */
#ifndef ZAV_UTIL_H
#define ZAV_UTIL_H

#include "zav_structs.h"

ZAVLIB_EXTERN_C_BEGIN

/* V210 to P216: each 10-bit sample v becomes the 16-bit sample v << 6. */
ZAVLIB_API void ZAVlib_util_V210_to_P216(const ZAVlib_video_frame_v2_t* src_v210,
                                         ZAVlib_video_frame_v2_t* dst_p216);
/* P216 to V210: each 16-bit sample keeps its top ten bits. Only the fields of the converted pixels
 * are written: bits 30-31 of every word and the unused fields of a partly filled last group of six
 * pixels keep what the destination held. */
ZAVLIB_API void ZAVlib_util_P216_to_V210(const ZAVlib_video_frame_v2_t* src_p216,
                                         ZAVlib_video_frame_v2_t* dst_v210);

ZAVLIB_EXTERN_C_END

#endif
