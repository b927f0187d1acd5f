// Audio sample-format kernels: conversions between the sample layouts that decoders and
// applications use and the library's working layout, planar 32-bit float, with a gain applied
// on the way.
//
// Layouts. Planar: one plane per channel, plane c starting c x stride bytes after plane 0 (the
// stride is a signed byte count, separate for source and destination). Interleaved: sample s of
// channel c at index s x channels + c, nothing between samples.
//
// Arithmetic is single precision. Each kernel forms its scale once per call exactly as its
// comment gives it, converts an integer sample to float (round to nearest) and multiplies by the
// scale. Conversions to integers saturate and otherwise truncate toward zero:
// - unsigned 8-bit: y = x * scale + 128 as one fused multiply-add; >= 255 gives 255, <= 0 gives 0;
// - 16-bit: >= 32767 gives 32767, <= -32768 gives -32768;
// - 32-bit: >= 2^31 gives 2147483647, <= -2^31 gives -2147483648;
// - 24-bit: the 32-bit rule, then an arithmetic shift right by 8, stored as 3 little-endian bytes.
// A sample that is not finite (NaN or infinite) counts as 0 (silence) wherever the result is an
// integer; float results keep it.
//
// Nothing is done for samples <= 0 or channels <= 0. Every kernel is re-entrant. The kernels with
// planar float on one side and 16-bit, 32-bit or float on the other are vector code chosen once
// per process; `audio_scalar` holds their twins, which give identical results.
#pragma once

#include <cstdint>

namespace Processing::ZAV::Codecs {

// Planar to planar: (source, source stride, destination, destination stride, samples, channels,
// gain). Strides in bytes.
void audio_planar_u8_to_planar_f32(const uint8_t* src, int32_t src_stride, float* dst,
                                   int32_t dst_stride, int32_t samples, int32_t channels,
                                   float gain);  // (x - 128) * (gain / 127)
void audio_planar_s16_to_planar_f32(const int16_t* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain);  // x * (gain / 32767)
void audio_planar_s32_to_planar_f32(const int32_t* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain);  // x * (gain * 2^-31)
void audio_planar_f64_to_planar_f32(const double* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain);  // float(x) * gain
// x * gain. With two or more channels whose strides both equal 4 x samples the planes are one
// block. A gain of exactly 1 copies (nothing at all when source and destination are the same);
// source and destination may be the same planes.
void audio_planar_f32_to_planar_f32(const float* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain);
void audio_planar_f32_to_planar_u8(const float* src, int32_t src_stride, uint8_t* dst,
                                   int32_t dst_stride, int32_t samples, int32_t channels,
                                   float gain);  // u8 rule on x * (gain * 127) + 128

// Planar to interleaved: (source, source stride, destination, samples, channels, gain).
void audio_planar_f32_to_interleaved_u8(const float* src, int32_t src_stride, uint8_t* dst,
                                        int32_t samples, int32_t channels,
                                        float gain);  // u8 rule on x * (gain * 127) + 128
void audio_planar_f32_to_interleaved_s16(const float* src, int32_t src_stride, int16_t* dst,
                                         int32_t samples, int32_t channels,
                                         float gain);  // 16-bit rule on x * (gain * 32767)
void audio_planar_f32_to_interleaved_s24(const float* src, int32_t src_stride, uint8_t* dst,
                                         int32_t samples, int32_t channels,
                                         float gain);  // 24-bit rule on x * (gain * 2^31)
void audio_planar_f32_to_interleaved_s32(const float* src, int32_t src_stride, int32_t* dst,
                                         int32_t samples, int32_t channels,
                                         float gain);  // 32-bit rule on x * (gain * 2^31)
void audio_planar_f32_to_interleaved_f32(const float* src, int32_t src_stride, float* dst,
                                         int32_t samples, int32_t channels,
                                         float gain);  // x * gain
// The 16-bit rule on x * scale, the scale given whole rather than formed from a gain: for
// callers whose scale is not a gain times 32767 (the exported utilities divide 32767 by their
// level factor, and gain x 32767 would round differently).
void audio_planar_f32_to_interleaved_s16_scaled(const float* src, int32_t src_stride, int16_t* dst,
                                                int32_t samples, int32_t channels, float scale);

// Interleaved to planar: (source, destination, destination stride, samples, channels, gain).
void audio_interleaved_u8_to_planar_f32(const uint8_t* src, float* dst, int32_t dst_stride,
                                        int32_t samples, int32_t channels,
                                        float gain);  // (x - 128) * (gain / 127)
void audio_interleaved_s16_to_planar_f32(const int16_t* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels,
                                         float gain);  // x * (gain / 32767)
void audio_interleaved_s16_to_planar_u8(const int16_t* src, uint8_t* dst, int32_t dst_stride,
                                        int32_t samples, int32_t channels,
                                        float gain);  // u8 rule on x * (gain * 127 / 32767) + 128
void audio_interleaved_s32_to_planar_f32(const int32_t* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels,
                                         float gain);  // x * (gain * 2^-31)
void audio_interleaved_f32_to_planar_f32(const float* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels,
                                         float gain);  // x * gain
void audio_interleaved_f32_to_planar_u8(const float* src, uint8_t* dst, int32_t dst_stride,
                                        int32_t samples, int32_t channels,
                                        float gain);  // u8 rule on x * (gain * 127) + 128
void audio_interleaved_f64_to_planar_f32(const double* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels,
                                         float gain);  // float(x) * gain

// The scalar twins of the vector kernels: same arguments, identical results.
namespace audio_scalar {
void audio_planar_s16_to_planar_f32(const int16_t* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain);
void audio_planar_s32_to_planar_f32(const int32_t* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain);
void audio_planar_f32_to_planar_f32(const float* src, int32_t src_stride, float* dst,
                                    int32_t dst_stride, int32_t samples, int32_t channels,
                                    float gain);
void audio_planar_f32_to_interleaved_s16(const float* src, int32_t src_stride, int16_t* dst,
                                         int32_t samples, int32_t channels, float gain);
void audio_planar_f32_to_interleaved_s32(const float* src, int32_t src_stride, int32_t* dst,
                                         int32_t samples, int32_t channels, float gain);
void audio_planar_f32_to_interleaved_f32(const float* src, int32_t src_stride, float* dst,
                                         int32_t samples, int32_t channels, float gain);
void audio_planar_f32_to_interleaved_s16_scaled(const float* src, int32_t src_stride, int16_t* dst,
                                                int32_t samples, int32_t channels, float scale);
void audio_interleaved_s16_to_planar_f32(const int16_t* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels, float gain);
void audio_interleaved_s32_to_planar_f32(const int32_t* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels, float gain);
void audio_interleaved_f32_to_planar_f32(const float* src, float* dst, int32_t dst_stride,
                                         int32_t samples, int32_t channels, float gain);
}  // namespace audio_scalar

}  // namespace Processing::ZAV::Codecs
