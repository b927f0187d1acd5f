/*
 * Tests for the audio codecs behind make_audio_codec. The fowt payload is checked byte by byte: a
 * float peak per channel, then a 16-bit value per sample of every channel that is not silent, with
 * refusals for shapes, sizes and non-finite samples it cannot carry. The fowt codec then turns a
 * payload back into planar floats within the quantisation error. The Opus decoder is compared
 * sample for sample with a libopus multistream decoder built with the same stream layout, and its
 * constructor and process_frame are shown to refuse channel counts, rates, fourccs and packets it
 * was not built for.
 */
#include "codec/audio_codecs.h"

#include <gtest/gtest.h>
#include <opus/opus_multistream.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "codec/codec_factory.h"
#include "codec/fowt.h"

namespace Processing::ZAV::Codecs {
namespace {

using details::audio_codec_impl::opus;
using details::audio_codec_impl::zav_audio;

constexpr uint32_t fltp = make_fourcc("FLTp");

// Starts from set_defaults so every field the tests do not name has the codec's default, then sets
// the four that decide which codec is made and what it accepts.
audio_desc_t desc(const char (&fourcc)[5], int32_t samples, int32_t channels,
                  int32_t rate = 48000) {
  audio_desc_t d;
  d.set_defaults();
  d.fourcc = make_fourcc(fourcc);
  d.samples = samples;
  d.channels = channels;
  d.sample_rate = rate;
  return d;
}

// Skips the peak table of 4 bytes per channel and reads the index-th 16-bit value; memcpy avoids
// an unaligned read from the byte buffer.
int16_t sample_at(const std::vector<uint8_t>& payload, size_t index, int channels) {
  int16_t v;
  std::memcpy(&v, payload.data() + 4 * channels + 2 * index, 2);
  return v;
}

TEST(fowt, peaks_scale_each_channel_and_silent_channels_carry_nothing) {
  // Two channels, the second silent: one 16-bit value per sample.
  const std::vector<float> planes = {0.5f, -0.5f, 0.25f, 0.0f, 0.0f, 0.0f};
  // Channel 0 is 0.5, -0.5, 0.25 and channel 1 is silent; the encode call gives a plane stride of
  // 12 bytes, three floats.
  std::vector<uint8_t> payload(fowt_max_size(3, 2));
  const size_t size = fowt_encode(planes.data(), 12, 3, 2, payload.data(), payload.size());
  // Eight bytes of peaks plus 2 bytes for each of the 3 samples of the one channel that is not
  // silent.
  ASSERT_EQ(size, 8u + 2 * 3);
  float peaks[2];
  std::memcpy(peaks, payload.data(), 8);
  EXPECT_EQ(peaks[0], 0.5f);
  EXPECT_EQ(peaks[1], 0.0f);
  // 0.5 * (32767 / 0.5) + 0.5 is 32767.5, truncated to 32767; 0.25 gives 16383.5 + 0.5 = 16384.
  EXPECT_EQ(sample_at(payload, 0, 2), 32767);
  EXPECT_EQ(sample_at(payload, 1, 2), -32766);  // 0.5 is added before truncation toward zero
  EXPECT_EQ(sample_at(payload, 2, 2), 16384);

  std::vector<float> back(6, 9.0f);
  ASSERT_TRUE(fowt_decode(payload.data(), size, 3, 2, back.data(), 12));
  EXPECT_EQ(back[0], 32767 * (0.5f / 32767.0f));
  // The silent channel carries no samples but decoding still writes zeros over the 9.0 prefill.
  EXPECT_EQ(back[3], 0.0f);
  EXPECT_EQ(back[5], 0.0f);

  // All silent: only the peak table.
  const std::vector<float> silence(8, 0.0f);
  // Four samples of two silent channels make only the 8-byte peak table.
  EXPECT_EQ(fowt_encode(silence.data(), 16, 4, 2, payload.data(), payload.size() + 100), 8u);
}

TEST(fowt, refuses_what_it_cannot_represent) {
  std::vector<uint8_t> payload(64);
  const float x[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(fowt_encode(x, 16, 0, 1, payload.data(), payload.size()), 0u);
  EXPECT_EQ(fowt_encode(x, 16, 4, 0, payload.data(), payload.size()), 0u);
  EXPECT_EQ(fowt_encode(x, 16, -1, 1, payload.data(), payload.size()), 0u);
  EXPECT_EQ(fowt_encode(nullptr, 16, 4, 1, payload.data(), payload.size()), 0u);
  // One peak of 4 bytes plus four 16-bit samples needs 12 bytes, one more than offered.
  EXPECT_EQ(fowt_encode(x, 16, 4, 1, payload.data(), 11), 0u);  // needs 4 + 8
  EXPECT_EQ(fowt_max_size(0x7FFFFFFF, 255), 0u);                // beyond 32 bits

  // Not-finite samples are silence; a channel of nothing else is a silent channel.
  const float bad[4] = {std::numeric_limits<float>::quiet_NaN(), 0.5f,
                        std::numeric_limits<float>::infinity(), -0.25f};
  // NaN and infinity become 0, so the peak is 0.5 from the finite samples and 0.5 maps to 32767.
  ASSERT_EQ(fowt_encode(bad, 16, 4, 1, payload.data(), payload.size()), 12u);
  EXPECT_EQ(sample_at(payload, 0, 1), 0);
  EXPECT_EQ(sample_at(payload, 1, 1), 32767);
  EXPECT_EQ(sample_at(payload, 2, 1), 0);
  const float nan2[2] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::quiet_NaN()};
  // A channel of only NaN is silent, so only its 4-byte peak is written.
  EXPECT_EQ(fowt_encode(nan2, 8, 2, 1, payload.data(), payload.size()), 4u);

  // The receiving side refuses a payload shorter than its peak table promises.
  ASSERT_EQ(fowt_encode(x, 16, 4, 1, payload.data(), payload.size()), 12u);
  float out[4];
  EXPECT_FALSE(fowt_decode(payload.data(), 11, 4, 1, out, 16));
  // Three bytes cannot even hold the one-channel peak table.
  EXPECT_FALSE(fowt_decode(payload.data(), 3, 4, 1, out, 16));
  EXPECT_FALSE(fowt_decode(payload.data(), 12, 0, 1, out, 16));
  EXPECT_TRUE(fowt_decode(payload.data(), 12, 4, 1, out, 16));
}

// x * (32767 / peak) + 0.5 truncated toward zero rounds positive samples to the nearest step but
// lets negative ones land up to one and a half steps above: -0.5 of a 0.5 peak travels as -32766.
TEST(fowt, round_trip_through_the_codec_stays_within_the_layouts_steps) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> level(-0.8f, 0.8f);
  const int samples = 1602, channels = 2;
  std::vector<float> in(samples * channels);
  for (float& v : in) v = level(rng);
  std::vector<uint8_t> payload(fowt_max_size(samples, channels));
  const size_t size =
      fowt_encode(in.data(), 4 * samples, samples, channels, payload.data(), payload.size());
  // The random samples in [-0.8, 0.8] make both channels non-silent, so the payload carries
  // samples for each.
  ASSERT_GT(size, 0u);

  const audio_desc_t in_desc = desc("fowt", samples, channels);
  auto codec = make_audio_codec(in_desc, payload.data(), size, 0);
  ASSERT_TRUE(codec);
  audio_desc_t out{};
  ASSERT_TRUE(codec->process_frame(out, in_desc, payload.data(), size));
  EXPECT_EQ(out.fourcc, fltp);
  std::vector<float> back(samples * channels);
  audio_desc_t next{};
  ASSERT_TRUE(codec->output_frame(next, out, reinterpret_cast<uint8_t*>(back.data()),
                                  4 * samples));
  // After output_frame no further frame is waiting, so the returned descriptor stays empty.
  EXPECT_EQ(next.fourcc, 0u);
  float peak[2] = {};
  for (int c = 0; c < channels; ++c)
    for (int s = 0; s < samples; ++s)
      peak[c] = std::fmax(peak[c], std::fabs(in[c * samples + s]));
  for (int c = 0; c < channels; ++c) {
    // One quantisation step is peak / 32767; the 1.001 factors below allow for float rounding in
    // the comparison itself.
    const float step = peak[c] / 32767.0f;
    for (int s = 0; s < samples; ++s) {
      const float x = in[c * samples + s], error = back[c * samples + s] - x;
      if (x >= 0) {
        ASSERT_LE(std::fabs(error), 0.5f * step * 1.001f) << x;
      } else {
        ASSERT_GE(error, -0.5f * step * 1.001f) << x;
        ASSERT_LE(error, 1.5f * step * 1.001f) << x;
      }
    }
  }

  // A request for another shape is refused.
  ASSERT_TRUE(codec->process_frame(out, in_desc, payload.data(), size));
  audio_desc_t wrong = out;
  wrong.samples = samples - 1;
  EXPECT_FALSE(codec->output_frame(next, wrong, reinterpret_cast<uint8_t*>(back.data()),
                                   4 * samples));
}

// Opus packets from libopus's own multistream encoder.
std::vector<std::vector<uint8_t>> opus_packets(int channels, int frames, int frame_samples) {
  int streams = 0, coupled = 0;
  unsigned char mapping[255];
  for (int c = 0; c < channels; ++c) mapping[c] = static_cast<unsigned char>(c);
  int error = 0;
  // (channels + 1) / 2 streams of which channels / 2 are coupled: 1 channel gives one mono stream,
  // 6 give three stereo streams, with the identity mapping.
  OpusMSEncoder* enc = opus_multistream_encoder_create(48000, channels, (channels + 1) / 2,
                                                       channels / 2, mapping,
                                                       OPUS_APPLICATION_AUDIO, &error);
  EXPECT_EQ(error, OPUS_OK);
  streams = (channels + 1) / 2;
  coupled = channels / 2;
  (void)streams;
  (void)coupled;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<float> pcm(static_cast<size_t>(frame_samples) * channels);
  for (int f = 0; f < frames; ++f) {
    // Interleaved sines whose frequency grows with the channel number, continuing across frames so
    // packets differ.
    for (int s = 0; s < frame_samples; ++s)
      for (int c = 0; c < channels; ++c)
        pcm[s * channels + c] =
            0.3f * std::sin(0.05f * static_cast<float>(f * frame_samples + s) * (c + 1));
    std::vector<uint8_t> packet(4000);
    // The 4000-byte buffer is an upper bound; the encoder returns the packet's real length, to
    // which it is trimmed.
    const int n = opus_multistream_encode_float(enc, pcm.data(), frame_samples, packet.data(),
                                                static_cast<opus_int32>(packet.size()));
    EXPECT_GT(n, 0);
    packet.resize(static_cast<size_t>(n));
    packets.push_back(packet);
  }
  opus_multistream_encoder_destroy(enc);
  return packets;
}

TEST(opus_decoder, decodes_exactly_as_libopus_does) {
  for (int channels : {1, 2, 6}) {
    SCOPED_TRACE(channels);
    const auto packets = opus_packets(channels, 5, 960);
    const audio_desc_t in = desc("Opus", 960, channels);
    auto codec = make_audio_codec(in, nullptr, 0, 0);
    ASSERT_TRUE(codec);

    // The reference: a decoder built the same way, fed the same packets.
    unsigned char mapping[255];
    for (int c = 0; c < channels; ++c) mapping[c] = static_cast<unsigned char>(c);
    int error = 0;
    OpusMSDecoder* ref = opus_multistream_decoder_create(48000, channels, (channels + 1) / 2,
                                                         channels / 2, mapping, &error);
    ASSERT_EQ(error, OPUS_OK);
    // Each packet is fed to the codec and the reference in the same order, so both decoders carry
    // the same state between packets.
    for (auto packet : packets) {
      audio_desc_t out{};
      ASSERT_TRUE(codec->process_frame(out, in, packet.data(), packet.size()));
      ASSERT_EQ(out.samples, 960);
      // 960 samples of 4-byte floats per channel.
      EXPECT_EQ(out.data_size_in_bytes, static_cast<uint32_t>(channels * 4 * 960));
      // A second packet before the first was taken out is refused.
      audio_desc_t again{};
      EXPECT_FALSE(codec->process_frame(again, in, packet.data(), packet.size()));

      std::vector<float> planar(960 * channels);
      audio_desc_t next{};
      // The stride is 4 * 960 bytes, one plane per channel, while the reference decodes
      // interleaved; the loop below compares across the two layouts.
      ASSERT_TRUE(codec->output_frame(next, out, reinterpret_cast<uint8_t*>(planar.data()),
                                      4 * 960));
      std::vector<float> want(960 * channels);
      ASSERT_EQ(opus_multistream_decode_float(ref, packet.data(),
                                              static_cast<opus_int32>(packet.size()),
                                              want.data(), 960, 0),
                960);
      for (int s = 0; s < 960; ++s)
        for (int c = 0; c < channels; ++c)
          ASSERT_EQ(planar[c * 960 + s], want[s * channels + c]);
    }
    opus_multistream_decoder_destroy(ref);
  }
}

TEST(opus_decoder, refuses_streams_it_was_not_built_for) {
  const audio_desc_t in = desc("Opus", 960, 2);
  opus codec(in, nullptr, 0, 0);
  ASSERT_FALSE(codec.failed);
  auto packet = opus_packets(2, 1, 960)[0];
  audio_desc_t out{};
  // One channel or 44100 Hz differ from what the codec was built for and are refused.
  EXPECT_FALSE(codec.process_frame(out, desc("Opus", 960, 1), packet.data(), packet.size()));
  EXPECT_FALSE(codec.process_frame(out, desc("Opus", 960, 2, 44100), packet.data(), packet.size()));
  EXPECT_FALSE(codec.process_frame(out, in, packet.data(), 0));
  const uint8_t junk[3] = {0xFF, 0xFF, 0xFF};
  uint8_t copy[3];
  std::memcpy(copy, junk, 3);
  EXPECT_FALSE(codec.process_frame(out, in, copy, 3));
  // None of the refused calls fills in the output descriptor.
  EXPECT_EQ(out.fourcc, 0u);

  EXPECT_TRUE(opus(desc("Opus", 960, 1), nullptr, 0, 0).failed == false);
  EXPECT_TRUE(opus(desc("Opus", 960, 0), nullptr, 0, 0).failed);
  // 256 channels are more than the 255-entry mapping can name.
  EXPECT_TRUE(opus(desc("Opus", 960, 256), nullptr, 0, 0).failed);
  EXPECT_TRUE(opus(desc("Opus", 960, 2, 44100), nullptr, 0, 0).failed);  // not an Opus rate
  EXPECT_TRUE(opus(desc("fowt", 960, 2), nullptr, 0, 0).failed);
  // Each class accepts only its own fourcc, and the factory returns nothing for sowt.
  EXPECT_TRUE(zav_audio(desc("Opus", 960, 2), nullptr, 0, 0).failed);
  EXPECT_FALSE(make_audio_codec(desc("sowt", 960, 2), nullptr, 0, 0));
}

}  // namespace
}  // namespace Processing::ZAV::Codecs
