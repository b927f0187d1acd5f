// The library's single-precision sample-rate converter: one Speex resampler state (quality 5,
// floating point) and a gain. The frame synchroniser's audio intake converts every channel of a
// source frame through it at a ratio that it changes by up to 1% to hold its queue at target.
//
// Rules the intake relies on:
// - rates are whole hertz: set_rates rounds fractional rates to nearest;
// - output_samples_for bounds what process can produce for a given input, so a buffer of that
//   size never overflows;
// - silent input skips the filter and produces exactly zeros, as many as the filter would have
//   produced, even right after loud input;
// - a gain other than 1 (beyond 0.00001) scales every produced sample.
//
// Calling order: construct with a channel count (0: no state), set_rates, then process one
// channel at a time. set_rates, output_samples_for, input_samples_for and process do nothing
// (or return 0 / false) without a state. One thread at a time.
#pragma once

#include <cstdint>

struct SpeexResamplerState_;

namespace zav::reference::framesync {

class resampler_t {
 public:
  explicit resampler_t(uint32_t channels = 0);
  ~resampler_t();
  resampler_t(const resampler_t& other);
  resampler_t& operator=(const resampler_t& other);
  resampler_t(resampler_t&& other) noexcept;
  resampler_t& operator=(resampler_t&& other) noexcept;

  // A fresh state of `channels` channels (none for 0) at 48000/48000, then set_rates.
  void init_with_rates(uint32_t channels, float in_rate, float out_rate);

  // Puts the other's per-channel positions into this state, resetting this state's history
  // first when reset_first is set. Speex does not expose a channel's fractional filter position,
  // so the positions restart at the filter's start: both converters continue in phase with
  // each other, not with their earlier input.
  void copy_state(const resampler_t& other, bool reset_first);

  bool is_valid() const { return state_ != nullptr; }
  uint32_t channels() const;

  void set_gain(float gain) { gain_ = gain; }
  float gain() const { return gain_; }

  // Input and output rates rounded to whole hertz (x + 0.5 in single precision, truncated).
  void set_rates(float in_rate, float out_rate);
  // The reduced ratio of the current rates (numerator: input side); 0/0 without a state.
  void ratio(uint32_t& numerator, uint32_t& denominator) const;

  // Changes the channel count keeping the current rates; 0 drops the state.
  void set_channels(uint32_t channels);
  // Clears the filter history of every channel.
  void reset();

  // An upper bound of the output samples that n input samples produce, and the input needed for
  // n output samples, both with 2 samples of slack.
  uint32_t output_samples_for(uint32_t n) const;
  uint32_t input_samples_for(uint32_t n) const;

  // Converts one channel from [in, in_end) into [out, out_end), both stepped by their strides in
  // floats; advances in and out past what was consumed and produced. True when out is full.
  // An empty input consumes and produces nothing.
  bool process(uint32_t channel, const float*& in, const float* in_end, float*& out,
               float* out_end, uint32_t in_stride = 1, uint32_t out_stride = 1);

 private:
  void destroy();

  SpeexResamplerState_* state_ = nullptr;
  uint32_t channels_ = 0;  // Speex does not report a state's channel count
  float gain_ = 1.0f;
};

}  // namespace zav::reference::framesync
