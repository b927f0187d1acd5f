/*
 * Encodes planar float audio into a table of per-channel peaks followed by 16-bit samples of the
 * non-silent channels, interleaved by sample index, and decodes it back. fowt_encode writes the
 * peak table first, then reads it back to scale and place each sample. fowt_payload_size counts
 * the non-zero peaks in the same table, and fowt_decode uses that count to find each sample's
 * slot.
 */
#include "codec/fowt.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace Processing::ZAV::Codecs {

namespace {

const float* channel(const float* data, int32_t stride, int c) {
  // The stride is in bytes, so the offset is taken on a byte pointer, widened to ptrdiff_t so that
  // c * stride cannot overflow int.
  return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(data) +
                                        static_cast<ptrdiff_t>(c) * stride);
}

float* channel(float* data, int32_t stride, int c) {
  return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(data) +
                                  static_cast<ptrdiff_t>(c) * stride);
}

float peak_at(const uint8_t* payload, int c) {
  float p;
  // Read with memcpy because a payload's peaks need not be aligned for float.
  std::memcpy(&p, payload + 4 * static_cast<size_t>(c), 4);
  return p;
}

// Whether planes `stride` bytes apart hold `samples` floats each without overlapping.
bool plane_stride_fits(int32_t stride, int32_t samples) {
  return int64_t{stride} >= int64_t{samples} * int64_t{sizeof(float)};
}

}  // namespace

size_t fowt_max_size(int32_t samples, int32_t channels) {
  if (samples < 0 || channels < 0) return 0;
  // Summed in 64 bits: 2 channels of 48000 samples give 8 + 192000 = 192008 bytes.
  const uint64_t size = 4 * uint64_t(channels) + 2 * uint64_t(channels) * uint64_t(samples);
  return size > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<size_t>(size);
}

size_t fowt_encode(const float* data, int32_t stride, int32_t samples, int32_t channels,
                   uint8_t* out, size_t capacity) {
  if (samples <= 0 || channels <= 0 || !data || !out) return 0;
  if (!plane_stride_fits(stride, samples)) return 0;
  const size_t max = fowt_max_size(samples, channels);
  if (max == 0 || capacity < max) return 0;

  // Peaks first, one pass over each channel.
  int loud = 0;
  for (int c = 0; c < channels; ++c) {
    float peak = 0.0f;
    const float* x = channel(data, stride, c);
    for (int s = 0; s < samples; ++s)
      if (std::isfinite(x[s])) peak = std::fmax(peak, std::fabs(x[s]));
    // A peak so small that 32767 / peak overflows is inaudible: the channel goes as silence.
    if (!std::isfinite(peak) || !std::isfinite(32767.0f / peak)) peak = 0.0f;
    std::memcpy(out + 4 * static_cast<size_t>(c), &peak, 4);
    if (peak != 0.0f) ++loud;
  }

  // Then the samples of the non-silent channels, interleaved.
  uint8_t* samples_out = out + 4 * static_cast<size_t>(channels);
  // j counts the loud channels already written, which is this channel's slot within each
  // interleaved sample.
  for (int c = 0, j = 0; c < channels; ++c) {
    const float peak = peak_at(out, c);
    if (peak == 0.0f) continue;
    const float scale = 32767.0f / peak;
    const float* x = channel(data, stride, c);
    for (int s = 0; s < samples; ++s) {
      const float v = std::isfinite(x[s]) ? x[s] : 0.0f;
      // |v| never exceeds peak, so the result stays within ±32767.5 before truncation; peak 0.5
      // and x 0.25 give 16383.5, stored as 16383.
      const auto q = static_cast<int16_t>(std::fma(v, scale, 0.5f));
      // With 2 loud channels, sample 3 of the second goes at 2 * (3 * 2 + 1) = 14 bytes.
      std::memcpy(samples_out + 2 * (static_cast<size_t>(s) * loud + j), &q, 2);
    }
    ++j;
  }
  return 4 * static_cast<size_t>(channels) + 2 * static_cast<size_t>(samples) * loud;
}

size_t fowt_payload_size(const uint8_t* payload, int32_t samples, int32_t channels) {
  if (samples <= 0 || channels <= 0 || !payload) return 0;
  size_t loud = 0;
  for (int c = 0; c < channels; ++c)
    if (peak_at(payload, c) != 0.0f) ++loud;
  return 4 * static_cast<size_t>(channels) + 2 * static_cast<size_t>(samples) * loud;
}

bool fowt_decode(const uint8_t* payload, size_t size, int32_t samples, int32_t channels,
                 float* dst, int32_t stride) {
  if (samples <= 0 || channels <= 0 || !payload || !dst) return false;
  if (!plane_stride_fits(stride, samples)) return false;
  // The peak table must be inside the payload before fowt_payload_size reads it.
  if (size < 4 * static_cast<size_t>(channels)) return false;
  const size_t needed = fowt_payload_size(payload, samples, channels);
  if (size < needed) return false;
  // Recovers the loud count: 2 channels, 100 samples, one loud give (208 - 8) / 200 = 1; samples
  // is positive, so there is no division by zero.
  const size_t loud = (needed - 4 * static_cast<size_t>(channels)) / (2 * size_t(samples));

  const uint8_t* in = payload + 4 * static_cast<size_t>(channels);
  for (int c = 0, j = 0; c < channels; ++c) {
    float* out = channel(dst, stride, c);
    const float peak = peak_at(payload, c);
    if (peak == 0.0f) {
      std::memset(out, 0, sizeof(float) * static_cast<size_t>(samples));
      continue;
    }
    const float scale = peak / 32767.0f;
    for (int s = 0; s < samples; ++s) {
      int16_t q;
      std::memcpy(&q, in + 2 * (static_cast<size_t>(s) * loud + j), 2);
      out[s] = q * scale;
    }
    ++j;
  }
  return true;
}

}  // namespace Processing::ZAV::Codecs
