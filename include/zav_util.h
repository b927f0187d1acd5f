/* libzav: utility conversions.
 *
 * Audio. The library's audio is 32-bit float planar (one plane per channel, full scale +-1.0).
 * The functions below convert one frame record into another that the caller provides, between
 * that layout and interleaved 16-bit, 32-bit integer or float samples, and send interleaved audio
 * directly through a send handle. They keep nothing; any thread may call them.
 *
 * Every conversion copies the source record's sample rate, channel count, sample count and
 * timecode into the destination record (a ZAVlib_audio_frame_v2_t destination also gets NULL
 * metadata and timestamp 0); the destination's data pointer and, when planar, its channel stride
 * are the caller's and stay as they are. The samples are then converted into the caller's buffer,
 * which must hold channels x samples values (planar: plane c at data + c x channel stride bytes).
 * A destination whose data pointer is NULL is instead cleared entirely (the reference level
 * too), and nothing else happens. A channel count below 1, or a source whose data pointer is
 * NULL, converts no samples. A NULL record pointer does nothing (the _v3 forms return false).
 *
 * Integer forms carry a reference level in decibels: float full scale is integer full scale times
 * 10^(reference_level / 20), so level 0 maps float 1.0 to integer full scale and level 20 maps
 * float 10.0 to it. Float to integer saturates at the integer limits and otherwise truncates
 * toward zero; a float sample that is not finite becomes 0. A level so far out (beyond about
 * +-760 dB) that its scale leaves the float range uses the largest finite scale instead, so that
 * silence stays silence. Float to float copies each value bit for bit.
 *
 * The _v3 forms accept only FourCC "FLTp" in the planar record: any other returns false and
 * writes nothing. Otherwise they return true, also when the destination data pointer is NULL (a
 * _v3 destination is then cleared but keeps its FourCC).
 *
 * Video. Conversions between the packed 10-bit 4:2:2 layout V210 and the library's 16-bit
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

#include "zav_send.h"
#include "zav_structs.h"

ZAVLIB_EXTERN_C_BEGIN

/* Interleaved audio: sample s of channel c at data[s x channels + c], nothing between samples. */
typedef struct ZAVlib_audio_frame_interleaved_16s_t {
  int32_t sample_rate;      /* samples per second */
  int32_t channels;
  int32_t samples;          /* samples per channel */
  int64_t timecode;
  int32_t reference_level;  /* decibels, see above */
  int16_t* data;
} ZAVlib_audio_frame_interleaved_16s_t;

typedef struct ZAVlib_audio_frame_interleaved_32s_t {
  int32_t sample_rate;
  int32_t channels;
  int32_t samples;
  int64_t timecode;
  int32_t reference_level;
  int32_t* data;
} ZAVlib_audio_frame_interleaved_32s_t;

typedef struct ZAVlib_audio_frame_interleaved_32f_t {
  int32_t sample_rate;
  int32_t channels;
  int32_t samples;
  int64_t timecode;
  float* data;              /* full scale +-1.0 */
} ZAVlib_audio_frame_interleaved_32f_t;

/* Planar float to interleaved 16-bit; the reference level is the destination's. */
ZAVLIB_API void ZAVlib_util_audio_to_interleaved_16s(const ZAVlib_audio_frame_t* src,
                                                     ZAVlib_audio_frame_interleaved_16s_t* dst);
ZAVLIB_API void ZAVlib_util_audio_to_interleaved_16s_v2(
    const ZAVlib_audio_frame_v2_t* src, ZAVlib_audio_frame_interleaved_16s_t* dst);
ZAVLIB_API bool ZAVlib_util_audio_to_interleaved_16s_v3(
    const ZAVlib_audio_frame_v3_t* src, ZAVlib_audio_frame_interleaved_16s_t* dst);

/* Interleaved 16-bit to planar float; the reference level is the source's. */
ZAVLIB_API void ZAVlib_util_audio_from_interleaved_16s(
    const ZAVlib_audio_frame_interleaved_16s_t* src, ZAVlib_audio_frame_t* dst);
ZAVLIB_API void ZAVlib_util_audio_from_interleaved_16s_v2(
    const ZAVlib_audio_frame_interleaved_16s_t* src, ZAVlib_audio_frame_v2_t* dst);
ZAVLIB_API bool ZAVlib_util_audio_from_interleaved_16s_v3(
    const ZAVlib_audio_frame_interleaved_16s_t* src, ZAVlib_audio_frame_v3_t* dst);

/* Planar float to interleaved 32-bit integer; the reference level is the destination's. */
ZAVLIB_API void ZAVlib_util_audio_to_interleaved_32s_v2(
    const ZAVlib_audio_frame_v2_t* src, ZAVlib_audio_frame_interleaved_32s_t* dst);
ZAVLIB_API bool ZAVlib_util_audio_to_interleaved_32s_v3(
    const ZAVlib_audio_frame_v3_t* src, ZAVlib_audio_frame_interleaved_32s_t* dst);

/* Interleaved 32-bit integer to planar float; the reference level is the source's. */
ZAVLIB_API void ZAVlib_util_audio_from_interleaved_32s_v2(
    const ZAVlib_audio_frame_interleaved_32s_t* src, ZAVlib_audio_frame_v2_t* dst);
ZAVLIB_API bool ZAVlib_util_audio_from_interleaved_32s_v3(
    const ZAVlib_audio_frame_interleaved_32s_t* src, ZAVlib_audio_frame_v3_t* dst);

/* Planar float to interleaved float and back: the values are copied unchanged. */
ZAVLIB_API void ZAVlib_util_audio_to_interleaved_32f(const ZAVlib_audio_frame_t* src,
                                                     ZAVlib_audio_frame_interleaved_32f_t* dst);
ZAVLIB_API void ZAVlib_util_audio_to_interleaved_32f_v2(
    const ZAVlib_audio_frame_v2_t* src, ZAVlib_audio_frame_interleaved_32f_t* dst);
ZAVLIB_API bool ZAVlib_util_audio_to_interleaved_32f_v3(
    const ZAVlib_audio_frame_v3_t* src, ZAVlib_audio_frame_interleaved_32f_t* dst);
ZAVLIB_API void ZAVlib_util_audio_from_interleaved_32f(
    const ZAVlib_audio_frame_interleaved_32f_t* src, ZAVlib_audio_frame_t* dst);
ZAVLIB_API void ZAVlib_util_audio_from_interleaved_32f_v2(
    const ZAVlib_audio_frame_interleaved_32f_t* src, ZAVlib_audio_frame_v2_t* dst);
ZAVLIB_API bool ZAVlib_util_audio_from_interleaved_32f_v3(
    const ZAVlib_audio_frame_interleaved_32f_t* src, ZAVlib_audio_frame_v3_t* dst);

/* Converts an interleaved frame to planar float in a buffer of its own and sends it through the
 * send handle as ZAVlib_send_send_audio_v2 does (see zav_send.h), with no metadata and the current
 * time as timestamp; the integer forms apply the record's reference level. The caller's samples
 * are only read, and not after the call returns. A NULL handle or record, and a channel or sample
 * count below 1, send nothing. Any thread that may send on the handle. */
ZAVLIB_API void ZAVlib_util_send_send_audio_interleaved_16s(
    ZAVlib_send_instance_t instance, const ZAVlib_audio_frame_interleaved_16s_t* audio_data);
ZAVLIB_API void ZAVlib_util_send_send_audio_interleaved_32s(
    ZAVlib_send_instance_t instance, const ZAVlib_audio_frame_interleaved_32s_t* audio_data);
ZAVLIB_API void ZAVlib_util_send_send_audio_interleaved_32f(
    ZAVlib_send_instance_t instance, const ZAVlib_audio_frame_interleaved_32f_t* audio_data);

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
