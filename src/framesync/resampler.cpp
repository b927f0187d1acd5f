#include "framesync/resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "codec/audio_kernels.h"

namespace zav::reference::framesync {

namespace {

constexpr int quality = 5;

// The rates Speex is given: whole hertz, rounded in single precision; 0 for a rate that is not a
// positive finite number below 2^32.
uint32_t whole_hertz(float rate) {
  const float rounded = rate + 0.5f;
  if (!(rounded >= 1.0f) || !(rounded < 4294967296.0f)) return 0;
  return static_cast<uint32_t>(rounded);
}

SpeexResamplerState* make_state(uint32_t channels, uint32_t in, uint32_t out) {
  int error = 0;
  SpeexResamplerState* state = speex_resampler_init_frac(channels, in, out, in, out, quality, &error);
  if (!state) throw std::bad_alloc();
  return state;
}

// True when every sample of the channel is zero; the first, middle and last samples are tried
// first because they settle most non-silent buffers at once.
bool is_silent(const float* in, uint32_t length, uint32_t stride) {
  if (in[0] != 0.0f || in[size_t(stride) * (length / 2)] != 0.0f ||
      in[size_t(stride) * (length - 1)] != 0.0f)
    return false;
  for (uint32_t i = 1; i < length; ++i)
    if (in[size_t(stride) * i] != 0.0f) return false;
  return true;
}

}  // namespace

resampler_t::resampler_t(uint32_t channels) {
  if (channels) {
    state_ = make_state(channels, 48000, 48000);
    channels_ = channels;
  }
}

resampler_t::~resampler_t() { destroy(); }

void resampler_t::destroy() {
  if (state_) speex_resampler_destroy(state_);
  state_ = nullptr;
  channels_ = 0;
}

resampler_t::resampler_t(const resampler_t& other) : gain_(other.gain_) {
  if (!other.state_ || !other.channels_) return;
  uint32_t numerator = 0, denominator = 0;
  other.ratio(numerator, denominator);
  state_ = make_state(other.channels_, numerator, denominator);
  channels_ = other.channels_;
  copy_state(other, true);
}

resampler_t& resampler_t::operator=(const resampler_t& other) {
  if (this == &other) return *this;
  uint32_t numerator = 48000, denominator = 48000;
  if (other.state_) other.ratio(numerator, denominator);
  if (state_) speex_resampler_set_rate(state_, numerator, denominator);
  gain_ = other.gain_;
  copy_state(other, true);
  return *this;
}

resampler_t::resampler_t(resampler_t&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      channels_(std::exchange(other.channels_, 0)),
      gain_(other.gain_) {}

resampler_t& resampler_t::operator=(resampler_t&& other) noexcept {
  if (this == &other) return *this;
  if (state_ != other.state_) destroy();
  state_ = std::exchange(other.state_, nullptr);
  channels_ = std::exchange(other.channels_, 0);
  gain_ = other.gain_;
  return *this;
}

void resampler_t::init_with_rates(uint32_t channels, float in_rate, float out_rate) {
  *this = resampler_t(channels);
  set_rates(in_rate, out_rate);
}

void resampler_t::copy_state(const resampler_t& other, bool reset_first) {
  if (reset_first) {
    if (!state_) return;
    speex_resampler_reset_mem(state_);
  }
  // Speex keeps a channel's fractional position to itself; a reset state starts every channel at
  // the same position, which is what the other holds right after its own reset.
  (void)other;
}

uint32_t resampler_t::channels() const { return state_ ? channels_ : 0; }

void resampler_t::set_rates(float in_rate, float out_rate) {
  const uint32_t in = whole_hertz(in_rate), out = whole_hertz(out_rate);
  if (!state_ || !in || !out) return;
  speex_resampler_set_rate(state_, in, out);
}

void resampler_t::ratio(uint32_t& numerator, uint32_t& denominator) const {
  numerator = denominator = 0;
  if (state_) speex_resampler_get_ratio(state_, &numerator, &denominator);
}

void resampler_t::set_channels(uint32_t channels) {
  if (channels == this->channels()) return;
  if (!state_) {
    if (channels) *this = resampler_t(channels);
    return;
  }
  if (!channels) {
    destroy();
    return;
  }
  uint32_t in = 0, out = 0;
  speex_resampler_get_rate(state_, &in, &out);
  SpeexResamplerState* replacement = make_state(channels, in, out);
  destroy();
  state_ = replacement;
  channels_ = channels;
}

void resampler_t::reset() {
  if (state_) speex_resampler_reset_mem(state_);
}

namespace {

// (divisor / 2 + n x factor) / divisor + 2 without wrapping: a drift-corrected ratio reduces to
// terms near 48000, whose product with a long frame leaves 32 bits.
uint32_t scaled_with_slack(uint32_t n, uint32_t factor, uint32_t divisor) {
  const uint64_t quotient = divisor ? (uint64_t(divisor / 2) + uint64_t(n) * factor) / divisor : 0;
  return uint32_t(std::min<uint64_t>(quotient + 2, UINT32_MAX));
}

}  // namespace

uint32_t resampler_t::output_samples_for(uint32_t n) const {
  uint32_t numerator = 0, denominator = 0;
  ratio(numerator, denominator);
  return scaled_with_slack(n, denominator, numerator);
}

uint32_t resampler_t::input_samples_for(uint32_t n) const {
  uint32_t numerator = 0, denominator = 0;
  ratio(numerator, denominator);
  return scaled_with_slack(n, numerator, denominator);
}

bool resampler_t::process(uint32_t channel, const float*& in, const float* in_end, float*& out,
                          float* out_end, uint32_t in_stride, uint32_t out_stride) {
  if (!state_ || channel >= channels_) return false;
  speex_resampler_set_input_stride(state_, in_stride);
  speex_resampler_set_output_stride(state_, out_stride);
  uint32_t in_len = in_stride && in_end > in ? uint32_t((in_end - in) / in_stride) : 0;
  uint32_t out_len = out_stride && out_end > out ? uint32_t((out_end - out) / out_stride) : 0;
  if (in_len && out_len) {
    if (is_silent(in, in_len, in_stride)) {
      // Zeros go through the filter so that its position and history advance as they would;
      // what comes out is set to exact zeros, so nothing of the earlier input plays out.
      speex_resampler_process_float(state_, channel, nullptr, &in_len, out, &out_len);
      for (uint32_t i = 0; i < out_len; ++i) out[size_t(out_stride) * i] = 0.0f;
    } else {
      speex_resampler_process_float(state_, channel, in, &in_len, out, &out_len);
      if (std::fabs(gain_ - 1.0f) > 0.00001f) {
        if (out_stride == 1) {
          Processing::ZAV::Codecs::audio_planar_f32_to_planar_f32(
              out, 0, out, 0, int32_t(out_len), 1, gain_);
        } else {
          for (uint32_t i = 0; i < out_len; ++i) out[size_t(out_stride) * i] *= gain_;
        }
      }
    }
  } else {
    in_len = out_len = 0;
  }
  in += size_t(in_stride) * in_len;
  out += size_t(out_stride) * out_len;
  return out >= out_end;
}

}  // namespace zav::reference::framesync
