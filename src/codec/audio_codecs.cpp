/*
 * Implements the "fowt" and Opus decoders. Each takes one packet in process_frame, which reports
 * the packet as planar float ("FLTp"), and writes the samples into the caller's planes in
 * output_frame. "fowt" only remembers the pointer, size and description, and decodes later in
 * output_frame with fowt_decode. Opus decodes at once into an interleaved buffer, and output_frame
 * splits that buffer into planes through the audio kernels. Opus refuses a second process_frame
 * while a decoded packet still waits, so calls must alternate.
 */
#include "codec/audio_codecs.h"

#include <opus/opus_multistream.h>

#include <cstring>

#include "codec/audio_kernels.h"
#include "codec/fowt.h"

namespace Processing::ZAV::Codecs::details::audio_codec_impl {

namespace {

constexpr uint32_t fltp = make_fourcc("FLTp");
constexpr uint32_t fowt = make_fourcc("fowt");
constexpr uint32_t opus_code = make_fourcc("Opus");

// Clears every field, so a refused or empty call hands back a zeroed description.
void zero(audio_desc_t& d) { std::memset(&d, 0, sizeof d); }

}  // namespace

// --- "fowt" ----------------------------------------------------------------------------------

zav_audio::zav_audio(const audio_desc_t& in, uint8_t*, size_t, uint64_t) {
  pending_desc_.set_defaults();
  // Only the stream's code decides whether this decoder can be used; the payload and the flags are
  // ignored.
  failed = in.fourcc != fowt;
}

bool zav_audio::process_frame(audio_desc_t& out, const audio_desc_t& in, uint8_t* data,
                              size_t size) {
  // Nothing is decoded here. The input's samples and channels are passed on, with only the code
  // changed to FLTp, and a later call replaces whatever is still pending.
  pending_ = data;
  pending_size_ = size;
  pending_desc_ = in;
  out = in;
  out.fourcc = fltp;
  return true;
}

bool zav_audio::output_frame(audio_desc_t& out, const audio_desc_t& requested, uint8_t* dst,
                             int32_t stride) {
  zero(out);
  // With no payload pending, the call succeeds, leaves dst untouched and returns a zeroed out.
  if (!pending_ || pending_size_ == 0) return true;
  // A mismatch returns before the pending state is cleared, so the same payload can still be
  // fetched with a matching request.
  if (requested.samples != pending_desc_.samples || requested.channels != pending_desc_.channels ||
      requested.fourcc != fltp)
    return false;
  // A payload shorter than its own peak table promises is refused, not read past.
  const bool ok = fowt_decode(pending_, pending_size_, pending_desc_.samples,
                              pending_desc_.channels, reinterpret_cast<float*>(dst), stride);
  // The pending state is cleared whether decoding succeeded or not, so a bad payload is not tried
  // again.
  pending_ = nullptr;
  pending_size_ = 0;
  pending_desc_.set_defaults();
  return ok;
}

// --- Opus ------------------------------------------------------------------------------------

opus::opus(const audio_desc_t& in, uint8_t*, size_t, uint64_t) {
  // The 255-entry mapping array bounds the channel count; on refusal decoder_ stays null and
  // failed stays true.
  if (in.fourcc != opus_code || in.channels < 1 || in.channels > 255) return;
  unsigned char mapping[255];
  for (int c = 0; c < in.channels; ++c) mapping[c] = static_cast<unsigned char>(c);
  int error = OPUS_OK;
  // Streams pair the channels. For 2 channels there is one coupled stream. For 5 channels there
  // are 3 streams, 2 of them coupled: 2+2+1 channels.
  decoder_ = opus_multistream_decoder_create(in.sample_rate, in.channels, (in.channels + 1) / 2,
                                             in.channels / 2, mapping, &error);
  if (!decoder_ || error != OPUS_OK) {
    if (decoder_) opus_multistream_decoder_destroy(decoder_);
    decoder_ = nullptr;
    return;
  }
  sample_rate_ = in.sample_rate;
  channels_ = in.channels;
  failed = false;
}

opus::~opus() {
  if (decoder_) opus_multistream_decoder_destroy(decoder_);
}

bool opus::process_frame(audio_desc_t& out, const audio_desc_t& in, uint8_t* data, size_t size) {
  zero(out);
  if (!decoder_ || in.fourcc != opus_code || in.sample_rate != sample_rate_ ||
      in.channels != channels_ || !decoded_.empty())
    return false;
  // The size must fit the opus_int32 length argument.
  if (!data || size == 0 || size > 0x7FFFFFFF) return false;
  // The buffer is sized for the longest packet first and cut down to the decoded length below.
  decoded_.resize(static_cast<size_t>(channels_) * max_samples);
  const int n = opus_multistream_decode_float(decoder_, data, static_cast<opus_int32>(size),
                                              decoded_.data(), max_samples, 0);
  // On an error or an empty result the buffer is emptied, so the next packet is accepted.
  if (n < 1) {
    decoded_.clear();
    return false;
  }
  decoded_.resize(static_cast<size_t>(n) * channels_);
  out.struct_size = sizeof(audio_desc_t);
  // 4 bytes per float sample, e.g. 2 channels x 960 samples gives 7680 bytes.
  out.data_size_in_bytes = static_cast<uint32_t>(channels_ * 4 * n);
  out.fourcc = fltp;
  out.samples = n;
  out.channels = channels_;
  out.sample_rate = sample_rate_;
  out.timecode = in.timecode;
  out.timestamp = in.timestamp;
  out.metadata = in.metadata;
  return true;
}

bool opus::output_frame(audio_desc_t& out, const audio_desc_t& requested, uint8_t* dst,
                        int32_t stride) {
  zero(out);
  // The requested sample count must equal exactly what was decoded; a mismatch keeps the packet
  // waiting.
  if (requested.fourcc != fltp || requested.channels != channels_ ||
      requested.sample_rate != sample_rate_ || requested.samples <= 0 ||
      static_cast<size_t>(requested.samples) * static_cast<size_t>(channels_) != decoded_.size())
    return false;
  audio_interleaved_f32_to_planar_f32(decoded_.data(), reinterpret_cast<float*>(dst), stride,
                                      requested.samples, channels_, 1.0f);
  decoded_.clear();
  return true;
}

}  // namespace Processing::ZAV::Codecs::details::audio_codec_impl
