// The exported audio utilities: planar float to and from interleaved 16-bit, 32-bit integer and
// float samples, and interleaved audio sent through a send handle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "recv/audio_decode_stage.h"
#include "recv/recv_test_messages.h"
#include "send/connection.h"
#include "send/receiver_peer.h"
#include "send/send_context.h"
#include "support/eventually.h"
#include "support/test_env.h"
#include "zav.h"

namespace {

constexpr uint32_t fltp = ZAVLIB_FOURCC('F', 'L', 'T', 'p');
constexpr int32_t s32_max = std::numeric_limits<int32_t>::max();
constexpr int32_t s32_min = std::numeric_limits<int32_t>::min();

// Builds a v2 planar float record: sample rate 44100, the given channel and sample counts,
// timecode 777, the caller's buffer, a channel stride in bytes (4 per float, so stride 4 holds one
// sample per plane), metadata "<m/>" and timestamp 99. The vector must outlive the record, which
// only points into it.
ZAVlib_audio_frame_v2_t planar(std::vector<float>& data, int32_t channels, int32_t samples,
                               int32_t stride) {
  return {44100, channels, samples, 777, data.data(), stride, "<m/>", 99};
}

// One planar float converted to an integer at a reference level, and one integer back.
template <typename Sample, typename Record>
Sample to_integer(float x, int32_t level,
                  void (*convert)(const ZAVlib_audio_frame_v2_t*, Record*)) {
  // One channel of one sample with a 4-byte stride, so the single float is the whole plane.
  std::vector<float> in{x};
  // Preset to a nonzero value so that a result of 0 (the NaN and silence rows) proves the
  // conversion wrote the sample.
  Sample out = 0x5555;
  const ZAVlib_audio_frame_v2_t src = planar(in, 1, 1, 4);
  // Only the reference level and the data pointer are set; the other fields are zero, and the
  // conversion fills them from the source.
  Record dst{0, 0, 0, 0, level, &out};
  convert(&src, &dst);
  return out;
}
template <typename Sample, typename Record>
float from_integer(Sample x, int32_t level,
                   void (*convert)(const Record*, ZAVlib_audio_frame_v2_t*)) {
  // Preset so that a result differing from -9 proves the one sample was written.
  std::vector<float> out{-9.0f};
  const Record src{48000, 1, 1, 0, level, &x};
  // Zero channels and samples in the destination; the conversion takes the counts from the integer
  // record, as the description test shows.
  ZAVlib_audio_frame_v2_t dst = planar(out, 0, 0, 4);
  convert(&src, &dst);
  return out[0];
}
// The 16-bit and 32-bit integer wrappers pin the template arguments to one exported conversion
// each.
int16_t to_16s(float x, int32_t level) {
  return to_integer<int16_t>(x, level, &ZAVlib_util_audio_to_interleaved_16s_v2);
}
int32_t to_32s(float x, int32_t level) {
  return to_integer<int32_t>(x, level, &ZAVlib_util_audio_to_interleaved_32s_v2);
}
// from_integer deduces Sample and Record from the function pointer and the integer argument.
float from_16s(int16_t x, int32_t level) {
  return from_integer(x, level, &ZAVlib_util_audio_from_interleaved_16s_v2);
}
float from_32s(int32_t x, int32_t level) {
  return from_integer(x, level, &ZAVlib_util_audio_from_interleaved_32s_v2);
}

TEST(audio_util, integer_full_scale_follows_the_reference_level_and_clips) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct row {
    float in;
    int32_t level;
    int16_t s16;
    int32_t s32;
  };
  // Full scale in float is c = 10^(level/20): level 20 gives c = 10, so 1.0 maps to 32767 / 10 =
  // 3276.7 and truncates to 3276, while 10.0 reaches 32767. The 16-bit positive limit is 32767 and
  // the negative one is -32768, so -1.0 gives -32767 but -1.1 clips to -32768; the 32-bit scale is
  // 2^31 / c, saturating at both ends.
  const row rows[] = {
      {1.0f, 0, 32767, s32_max},  // 2^31 reaches the limit
      {-1.0f, 0, -32767, s32_min},
      {1.1f, 0, 32767, s32_max},
      {-1.1f, 0, -32768, s32_min},
      {0.5f, 0, 16383, 1 << 30},
      {0.99999f, 0, 32766, 2147462144},  // truncation toward zero
      {1.0f, 20, 3276, 214748368},       // 3276.7 and 2^31 / 10 truncated
      {10.0f, 20, 32767, s32_max},
      {-10.5f, 20, -32768, s32_min},
      {1.0f, -20, 32767, s32_max},  // float 0.1 is integer full scale
      {0.05f, -20, 16383, 1073741824},
      // The scale is 32767 / c itself: (1 / c) x 32767 rounds one step lower and gives 15999.
      {0x1.f2d4aep-1f, 6, 16000, 1048607872},
      {nan, 0, 0, 0},                                     // not a number: silence
      {0.0f, std::numeric_limits<int32_t>::min(), 0, 0},  // absurd levels: silence stays silence
      {0.0f, std::numeric_limits<int32_t>::max(), 0, 0},
      {0.25f, std::numeric_limits<int32_t>::min(), 32767, s32_max},
  };
  // SCOPED_TRACE tags each failure with its row's input and level, since one loop checks every
  // row.
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.in << " at " << r.level << " dB");
    EXPECT_EQ(r.s16, to_16s(r.in, r.level));
    EXPECT_EQ(r.s32, to_32s(r.in, r.level));
  }
}

TEST(audio_util, integers_become_floats_scaled_by_the_reference_level) {
  // Integers go back as x * (c / 32767) for 16-bit and x / 2^31 * c for 32-bit; there is no
  // clipping in this direction.
  EXPECT_EQ(1.0f, from_16s(32767, 0));
  // -32768 comes back slightly below -1.0, mirroring the asymmetric 16-bit range above.
  EXPECT_EQ(-32768.0f * (1.0f / 32767.0f), from_16s(-32768, 0));
  // The expected value is formed exactly as the conversion forms it: the factor 10 / 32767 first,
  // then the product, so EXPECT_EQ can compare floats exactly.
  EXPECT_EQ(3276.0f * (10.0f / 32767.0f), from_16s(3276, 20));
  EXPECT_NEAR(0.99979f, from_16s(3276, 20), 1e-5);
  // At level 0 the 32-bit scale is a power of two, so these results are exact: -2^31 gives -1,
  // 2^30 gives 0.5, and at level 20 2^30 gives 0.5 x 10 = 5.
  EXPECT_EQ(-1.0f, from_32s(s32_min, 0));
  EXPECT_EQ(0.5f, from_32s(1 << 30, 0));
  EXPECT_EQ(5.0f, from_32s(1 << 30, 20));
  // Factors beyond single precision keep silence silent instead of making it NaN.
  EXPECT_EQ(0.0f, from_16s(0, std::numeric_limits<int32_t>::max()));
  EXPECT_EQ(0.0f, from_32s(0, std::numeric_limits<int32_t>::max()));
  // At the most negative level the factor reaches zero, so even a nonzero integer comes back as 0.
  EXPECT_EQ(0.0f, from_16s(12345, std::numeric_limits<int32_t>::min()));
}

// Random frames of odd sizes through both directions at levels 0 and 20, with channel strides
// padded beyond the samples: the padding is never written and the values come back.
TEST(audio_util, round_trips_honour_the_channel_stride) {
  std::mt19937 rng(11);
  for (int32_t level : {0, 20}) {
    for (int32_t channels : {1, 2, 3, 6}) {
      for (int32_t samples : {1, 7, 33, 130}) {
        SCOPED_TRACE(testing::Message() << level << " dB, " << channels << " x " << samples);
        // The stride is in bytes: 3 floats of padding per plane, e.g. 7 samples give 40 bytes, 10
        // floats per plane.
        const int32_t stride = 4 * (samples + 3);
        const size_t n = size_t(channels) * samples;
        // The 123.0f fill shows any write into the padding beyond each plane's samples.
        std::vector<float> plane(size_t(stride / 4) * channels, 123.0f);
        // The planar record starts with zero counts; each from-conversion fills them from the
        // interleaved record and leaves the stride.
        ZAVlib_audio_frame_v2_t p = planar(plane, 0, 0, stride);

        // 16-bit: each value comes back within one step (a float of x / 32767 times 32767 may
        // truncate to x - 1).
        std::vector<int16_t> s16(n), s16_back(n);
        // rng() is unsigned, so the subtraction wraps before the cast; the result spans -32767 to
        // 32767 and never -32768, which would convert below -1.0.
        for (auto& v : s16) v = static_cast<int16_t>(rng() % 65535 - 32767);
        ZAVlib_audio_frame_interleaved_16s_t i16{32000, channels, samples, 5, level, s16.data()};
        ZAVlib_util_audio_from_interleaved_16s_v2(&i16, &p);
        EXPECT_EQ(stride, p.channel_stride);
        for (int32_t c = 0; c < channels; ++c) {
          for (int32_t s = 0; s < samples; ++s)
            ASSERT_EQ(s16[size_t(s) * channels + c] * (std::pow(10.0f, level * 0.05f) / 32767.0f),
                      plane[size_t(c) * stride / 4 + s]);
          // The padding of each plane must still hold the fill value after the first conversion.
          for (int32_t s = samples; s < stride / 4; ++s)
            ASSERT_EQ(123.0f, plane[size_t(c) * stride / 4 + s]);
        }
        // The back record carries only the level and the buffer; the description is filled from
        // the planar record.
        ZAVlib_audio_frame_interleaved_16s_t b16{0, 0, 0, 0, level, s16_back.data()};
        ZAVlib_util_audio_to_interleaved_16s_v2(&p, &b16);
        for (size_t i = 0; i < n; ++i) ASSERT_LE(std::abs(s16[i] - s16_back[i]), 1) << i;

        // 32-bit: at level 0 the scales are powers of two, so a value comes back as its nearest
        // float, saturated; at level 20 within the float's precision.
        std::vector<int32_t> s32(n), s32_back(n);
        // Random 32-bit values over the whole signed range.
        for (auto& v : s32) v = static_cast<int32_t>(rng());
        // The largest int32 rounds up to 2^31 as a float, so it comes back through the saturating
        // path.
        s32[0] = s32_max;
        ZAVlib_audio_frame_interleaved_32s_t i32{32000, channels, samples, 5, level, s32.data()};
        ZAVlib_util_audio_from_interleaved_32s_v2(&i32, &p);
        ZAVlib_audio_frame_interleaved_32s_t b32{0, 0, 0, 0, level, s32_back.data()};
        ZAVlib_util_audio_to_interleaved_32s_v2(&p, &b32);
        for (size_t i = 0; i < n; ++i) {
          const float nearest = static_cast<float>(s32[i]);
          if (level == 0)
            ASSERT_EQ(nearest >= 2147483648.0f ? s32_max : static_cast<int32_t>(nearest),
                      s32_back[i]);
          else
            ASSERT_NEAR(double(s32[i]), double(s32_back[i]), 1024.0);
        }

        // Float: every 32-bit value, signalling NaNs included, comes back bit for bit.
        std::vector<uint32_t> bits(n), bits_back(n);
        // Random bit patterns, reinterpreted as floats, include NaNs, infinities and denormals.
        for (auto& v : bits) v = static_cast<uint32_t>(rng());
        bits[0] = 0x7F800001u;  // a signalling NaN
        // Float records carry no reference level: sample rate, channels, samples, timecode and
        // data only.
        ZAVlib_audio_frame_interleaved_32f_t f32{32000, channels, samples, 5,
                                                 reinterpret_cast<float*>(bits.data())};
        ZAVlib_util_audio_from_interleaved_32f_v2(&f32, &p);
        ZAVlib_audio_frame_interleaved_32f_t b32f{0, 0, 0, 0,
                                                  reinterpret_cast<float*>(bits_back.data())};
        ZAVlib_util_audio_to_interleaved_32f_v2(&p, &b32f);
        // Bit-for-bit comparison of the integer patterns, so a NaN payload must not change either
        // way.
        ASSERT_EQ(bits, bits_back);
        // After all three directions the padding of every plane must still hold the fill value.
        for (int32_t c = 0; c < channels; ++c)
          for (int32_t s = samples; s < stride / 4; ++s)
            ASSERT_EQ(123.0f, plane[size_t(c) * stride / 4 + s]);
      }
    }
  }
}

TEST(audio_util, records_carry_the_description_and_keep_the_callers_buffer) {
  std::vector<float> plane(8, 0.5f);
  // A v1 planar record: 2 channels of 3 samples with a 16-byte stride, i.e. 4 floats per plane,
  // one of them a gap; 8 floats cover both planes.
  const ZAVlib_audio_frame_t v1{22050, 2, 3, 4242, plane.data(), 16};
  std::vector<int16_t> out(6, 0);
  // Every description field is preset to 1 so that the copies from the source show; the 6 samples
  // fit 2 channels x 3.
  ZAVlib_audio_frame_interleaved_16s_t i16{1, 1, 1, 1, 0, out.data()};
  ZAVlib_util_audio_to_interleaved_16s(&v1, &i16);
  EXPECT_EQ(22050, i16.sample_rate);
  EXPECT_EQ(2, i16.channels);
  EXPECT_EQ(3, i16.samples);
  EXPECT_EQ(4242, i16.timecode);
  EXPECT_EQ(0, i16.reference_level);
  EXPECT_EQ(out.data(), i16.data);
  // 0.5 x 32767 = 16383.5 truncates to 16383 in every slot.
  EXPECT_EQ(std::vector<int16_t>(6, 16383), out);

  // A v2 planar destination loses its metadata and timestamp; data and stride stay.
  std::vector<float> back(8, -1.0f);
  // The destination's description is preset to 1, with metadata and timestamp set, to show which
  // fields are overwritten and which are cleared.
  ZAVlib_audio_frame_v2_t v2{1, 1, 1, 1, back.data(), 16, "<keep/>", 7};
  ZAVlib_util_audio_from_interleaved_16s_v2(&i16, &v2);
  EXPECT_EQ(22050, v2.sample_rate);
  EXPECT_EQ(2, v2.channel_count);
  EXPECT_EQ(3, v2.sample_count);
  EXPECT_EQ(4242, v2.timecode);
  EXPECT_EQ(back.data(), v2.data);
  EXPECT_EQ(16, v2.channel_stride);
  EXPECT_EQ(nullptr, v2.metadata);
  EXPECT_EQ(0, v2.timestamp);
  // Index 3 is the unused fourth float of plane 0 (16-byte stride, 3 samples), which must keep its
  // -1.
  EXPECT_EQ(-1.0f, back[3]);  // the gap between the planes

  // No channels: the description is copied, no sample is touched.
  float sample = 0;
  // Zero channels with three samples: the conversion has no plane to write.
  const ZAVlib_audio_frame_interleaved_32f_t none{8000, 0, 3, 9, &sample};
  std::vector<float> untouched(8, 3.0f);
  // The destination's channel count 5 must be replaced by 0 and its buffer left as filled.
  ZAVlib_audio_frame_t v1_out{0, 5, 0, 0, untouched.data(), 16};
  ZAVlib_util_audio_from_interleaved_32f(&none, &v1_out);
  EXPECT_EQ(0, v1_out.channel_count);
  EXPECT_EQ(8000, v1_out.sample_rate);
  EXPECT_EQ(std::vector<float>(8, 3.0f), untouched);
}

TEST(audio_util, a_destination_without_data_is_cleared) {
  std::vector<float> plane(4, 0.25f);
  // Two channels of two samples in four floats, stride 8 bytes.
  const ZAVlib_audio_frame_v2_t src = planar(plane, 2, 2, 8);
  // Each destination has a null data pointer and preset fields, including level 20.
  ZAVlib_audio_frame_interleaved_16s_t i16{1, 2, 3, 4, 20, nullptr};
  ZAVlib_util_audio_to_interleaved_16s_v2(&src, &i16);
  ZAVlib_audio_frame_interleaved_32s_t i32{1, 2, 3, 4, 20, nullptr};
  ZAVlib_util_audio_to_interleaved_32s_v2(&src, &i32);
  ZAVlib_audio_frame_interleaved_32f_t f32{1, 2, 3, 4, nullptr};
  ZAVlib_util_audio_to_interleaved_32f_v2(&src, &f32);
  const ZAVlib_audio_frame_interleaved_16s_t zero16{};
  const ZAVlib_audio_frame_interleaved_32s_t zero32{};
  const ZAVlib_audio_frame_interleaved_32f_t zero32f{};
  // Compared byte for byte with a value-initialized record: every field, the reference level and
  // data pointer included, must end up zero.
  EXPECT_EQ(0, std::memcmp(&zero16, &i16, sizeof i16));
  EXPECT_EQ(0, std::memcmp(&zero32, &i32, sizeof i32));
  EXPECT_EQ(0, std::memcmp(&zero32f, &f32, sizeof f32));

  int16_t sample = 100;
  const ZAVlib_audio_frame_interleaved_16s_t in{48000, 1, 1, 5, 0, &sample};
  // A planar destination with null data but a stride, metadata and timestamp set.
  ZAVlib_audio_frame_v2_t v2{1, 2, 3, 4, nullptr, 16, "<m/>", 6};
  ZAVlib_util_audio_from_interleaved_16s_v2(&in, &v2);
  EXPECT_EQ(nullptr, v2.metadata);
  EXPECT_EQ(0, v2.channel_stride);
  EXPECT_EQ(0, v2.sample_rate);
  // The v1 form clears its description in the same way.
  ZAVlib_audio_frame_t v1{1, 2, 3, 4, nullptr, 16};
  ZAVlib_util_audio_from_interleaved_16s(&in, &v1);
  EXPECT_EQ(0, v1.channel_stride);
  EXPECT_EQ(0, v1.timecode);

  // v3: cleared but for the FourCC, and still a success.
  ZAVlib_audio_frame_v3_t v3{1, 2, 3, 4, fltp, nullptr, 16, "<m/>", 6};
  // The v3 form reports true even though nothing was converted.
  EXPECT_TRUE(ZAVlib_util_audio_from_interleaved_16s_v3(&in, &v3));
  const ZAVlib_audio_frame_v3_t only_fourcc{0, 0, 0, 0, fltp, nullptr, 0, nullptr, 0};
  EXPECT_EQ(0, std::memcmp(&only_fourcc, &v3, sizeof v3));
}

TEST(audio_util, v3_forms_take_planar_float_only) {
  std::vector<float> plane{0.5f, -0.5f, 0.25f, -0.25f};
  const auto* bytes = reinterpret_cast<const uint8_t*>(plane.data());
  // v3 data is a byte pointer with stride_or_size 8 bytes, so channel 0 holds 0.5, -0.5 and
  // channel 1 holds 0.25, -0.25.
  ZAVlib_audio_frame_v3_t src{48000, 2, 2, 31, fltp, bytes, 8, "<m/>", 9};
  std::vector<int16_t> s16(4, 0);
  ZAVlib_audio_frame_interleaved_16s_t i16{0, 0, 0, 0, 0, s16.data()};
  EXPECT_TRUE(ZAVlib_util_audio_to_interleaved_16s_v3(&src, &i16));
  // Interleaved order is sample then channel: 0.5, 0.25, -0.5, -0.25, each times 32767 and
  // truncated (0.25 x 32767 = 8191.75 gives 8191).
  EXPECT_EQ((std::vector<int16_t>{16383, 8191, -16383, -8191}), s16);
  EXPECT_EQ(31, i16.timecode);

  std::vector<float> back(4, 0.0f);
  ZAVlib_audio_frame_v3_t dst{0, 0,      0, 0, fltp, reinterpret_cast<const uint8_t*>(back.data()),
                              8, "<m/>", 9};
  EXPECT_TRUE(ZAVlib_util_audio_from_interleaved_16s_v3(&i16, &dst));
  EXPECT_EQ(48000, dst.sample_rate);
  EXPECT_EQ(2, dst.channel_count);
  EXPECT_EQ(fltp, dst.fourcc);
  EXPECT_EQ(8, dst.stride_or_size);
  EXPECT_EQ(nullptr, dst.metadata);
  EXPECT_EQ(0, dst.timestamp);
  // back[0] is 16383 / 32767, about 0.49998; back[3] is channel 1's second sample, -8191 / 32767,
  // about -0.24997.
  EXPECT_NEAR(0.5f, back[0], 1e-4);
  EXPECT_NEAR(-0.25f, back[3], 1e-4);

  // Any other FourCC: false, and nothing written on either side.
  src.fourcc = dst.fourcc = ZAVLIB_FOURCC('O', 'p', 'u', 's');
  const std::vector<int16_t> s16_before = s16;
  const std::vector<float> back_before = back;
  // Null data with preset 7s: unlike the null-data case that succeeds and clears, a rejected
  // FourCC must leave these records as they were.
  ZAVlib_audio_frame_interleaved_32s_t i32{7, 7, 7, 7, 7, nullptr};
  ZAVlib_audio_frame_interleaved_32f_t f32{7, 7, 7, 7, nullptr};
  const ZAVlib_audio_frame_v3_t dst_before = dst;
  EXPECT_FALSE(ZAVlib_util_audio_to_interleaved_16s_v3(&src, &i16));
  EXPECT_FALSE(ZAVlib_util_audio_to_interleaved_32s_v3(&src, &i32));
  EXPECT_FALSE(ZAVlib_util_audio_to_interleaved_32f_v3(&src, &f32));
  EXPECT_FALSE(ZAVlib_util_audio_from_interleaved_16s_v3(&i16, &dst));
  EXPECT_FALSE(ZAVlib_util_audio_from_interleaved_32s_v3(&i32, &dst));
  EXPECT_FALSE(ZAVlib_util_audio_from_interleaved_32f_v3(&f32, &dst));
  EXPECT_EQ(s16_before, s16);
  EXPECT_EQ(back_before, back);
  EXPECT_EQ(31, i16.timecode);
  EXPECT_EQ(7, i32.sample_rate);
  EXPECT_EQ(7, f32.channels);
  // The v3 destination is unchanged to the byte, its description included.
  EXPECT_EQ(0, std::memcmp(&dst_before, &dst, sizeof dst));
}

// Every conversion is called with one record null; the v3 forms report false, the others return
// nothing.
TEST(audio_util, null_records_do_nothing) {
  std::vector<float> plane(2, 0.5f);
  ZAVlib_audio_frame_v2_t v2 = planar(plane, 1, 2, 8);
  ZAVlib_audio_frame_t v1{48000, 1, 2, 0, plane.data(), 8};
  ZAVlib_audio_frame_v3_t v3{
      48000, 1, 2, 0, fltp, reinterpret_cast<const uint8_t*>(plane.data()), 8, nullptr, 0};
  ZAVlib_audio_frame_interleaved_16s_t i16{48000, 1, 2, 0, 0, nullptr};
  ZAVlib_audio_frame_interleaved_32s_t i32{48000, 1, 2, 0, 0, nullptr};
  ZAVlib_audio_frame_interleaved_32f_t f32{48000, 1, 2, 0, nullptr};
  ZAVlib_util_audio_to_interleaved_16s(nullptr, &i16);
  ZAVlib_util_audio_to_interleaved_16s(&v1, nullptr);
  ZAVlib_util_audio_to_interleaved_16s_v2(nullptr, &i16);
  ZAVlib_util_audio_from_interleaved_16s(nullptr, &v1);
  ZAVlib_util_audio_from_interleaved_16s_v2(&i16, nullptr);
  ZAVlib_util_audio_to_interleaved_32s_v2(nullptr, &i32);
  ZAVlib_util_audio_from_interleaved_32s_v2(nullptr, &v2);
  ZAVlib_util_audio_to_interleaved_32f(&v1, nullptr);
  ZAVlib_util_audio_to_interleaved_32f_v2(&v2, nullptr);
  ZAVlib_util_audio_from_interleaved_32f(nullptr, &v1);
  ZAVlib_util_audio_from_interleaved_32f_v2(nullptr, &v2);
  EXPECT_FALSE(ZAVlib_util_audio_to_interleaved_16s_v3(nullptr, &i16));
  EXPECT_FALSE(ZAVlib_util_audio_to_interleaved_32s_v3(&v3, nullptr));
  EXPECT_FALSE(ZAVlib_util_audio_to_interleaved_32f_v3(nullptr, &f32));
  EXPECT_FALSE(ZAVlib_util_audio_from_interleaved_16s_v3(nullptr, &v3));
  EXPECT_FALSE(ZAVlib_util_audio_from_interleaved_32s_v3(&i32, nullptr));
  EXPECT_FALSE(ZAVlib_util_audio_from_interleaved_32f_v3(nullptr, &v3));
  // Each call left its non-null record as it was, description and samples alike.
  EXPECT_EQ(48000, i16.sample_rate);  // the other record was left alone
  EXPECT_EQ(0.5f, plane[0]);
  EXPECT_EQ(2, v2.sample_count);
  EXPECT_EQ(fltp, v3.fourcc);
  EXPECT_EQ(48000, v3.sample_rate);
}

// Interleaved audio through a real send handle, as a receiver of the current versions sees it.
class audio_util_send : public ::testing::Test {
 protected:
  // A temporary directory, with TMPDIR pointing at it for the fixture's lifetime.
  zav::test::scoped_temp_dir temp;
  zav::test::scoped_env tmpdir{"TMPDIR", temp.path()};

  void SetUp() override {
    // A send handle named "interleaved"; the remaining settings fields are passed as null and
    // false.
    ZAVlib_send_create_t settings{"interleaved", nullptr, false, false};
    handle = ZAVlib_send_create(&settings);
    ASSERT_TRUE(handle);
    // The opaque handle is reinterpreted as the send context to reach its port and server.
    context = reinterpret_cast<zavlib_send_context*>(handle);
    // The test peer connects to the context's port as a receiver would.
    peer = std::make_unique<zav::test::receiver_peer>(context->get_port());
    // The peer announces its versions and then enables audio only, with video off.
    peer->send_metadata("<zav_version text=\"3\" video=\"7\" audio=\"5\" sdk=\"6.3.2.0\"/>");
    peer->send_metadata("<zav_enabled_streams video=\"false\" audio=\"true\"/>");
    // SetUp waits until the server reports exactly one connection with audio on, so the test's
    // frames go to an audio-enabled connection.
    ASSERT_TRUE(zav::test::eventually([&] {
      int on = 0;
      context->get_sender()->get_server()->for_each_connection(
          [&](zav::reference::send::connection& c) { on += c.state().audio_on; });
      return on == 1;
    }));
  }
  void TearDown() override {
    // The peer is dropped before the handle is destroyed.
    peer.reset();
    ZAVlib_send_destroy(handle);
  }

  // The next audio message, decoded by the receiver's own decoding stage.
  std::vector<float> next_audio(ZAVlib_audio_frame_v3_t& out) {
    for (;;) {
      // Returns an empty vector if no message arrives within the read timeout.
      auto m = peer->read(5000);
      if (!m) return {};
      // Non-audio messages are skipped until an audio one arrives.
      if (m->type != zav::reference::message_type_audio) continue;
      zav::reference::recv::receiver_settings settings;
      // A fresh decoding stage for each message, with default receiver settings.
      zav::reference::recv::audio_decode_stage decoder(settings);
      ZAVlib_audio_frame_v3_t frame{};
      if (!decoder.decode_packet(
              *zav::test::received_message(m->type, m->version, m->type_header, m->payload), frame))
        return {};
      // The decoded planes are copied channel after channel into one contiguous vector, dropping
      // the decoder's stride.
      std::vector<float> planar(size_t(frame.channel_count) * frame.sample_count);
      for (int32_t c = 0; c < frame.channel_count; ++c)
        std::memcpy(&planar[size_t(c) * frame.sample_count],
                    frame.data + ptrdiff_t{c} * frame.stride_or_size,
                    4 * size_t(frame.sample_count));
      // The description goes to the caller with its pointers cleared, because the buffers they
      // point to are released below.
      out = frame;
      out.data = nullptr;
      out.metadata = nullptr;
      // Metadata is freed with delete[] and the sample buffer through the settings' audio
      // allocator.
      delete[] frame.metadata;
      settings.audio_allocator.release(&frame);
      return planar;
    }
  }

  ZAVlib_send_instance_t handle = nullptr;
  zavlib_send_context* context = nullptr;
  std::unique_ptr<zav::test::receiver_peer> peer;
};

TEST_F(audio_util_send, interleaved_frames_arrive_as_planar_float) {
  // Frames the handle must not send come first: none of them may reach the receiver.
  std::vector<int16_t> s16{32767, -3276, 16384, 3276, -32767, 0};
  // Null handle or null frame; neither call may send anything.
  ZAVlib_util_send_send_audio_interleaved_16s(nullptr, nullptr);
  ZAVlib_util_send_send_audio_interleaved_16s(handle, nullptr);
  // Negative, zero or enormous counts and a null data pointer; if any were sent, the next audio
  // read would not match the 44100 Hz, six-sample frame checked below.
  const ZAVlib_audio_frame_interleaved_16s_t refused[] = {
      {48000, -2, 3, 0, 0, s16.data()},
      {48000, 2, -3, 0, 0, s16.data()},
      {48000, 0, 3, 0, 0, s16.data()},
      {48000, 2, 0, 0, 0, s16.data()},
      {48000, 2, 3, 0, 0, nullptr},
      {48000, 2, std::numeric_limits<int32_t>::max(), 0, 0, s16.data()},
  };
  for (const auto& r : refused) ZAVlib_util_send_send_audio_interleaved_16s(handle, &r);

  // 16-bit at level 20: full scale is float 10.
  const ZAVlib_audio_frame_interleaved_16s_t f16{44100, 2, 3, 123456, 20, s16.data()};
  ZAVlib_util_send_send_audio_interleaved_16s(handle, &f16);
  ZAVlib_audio_frame_v3_t out{};
  std::vector<float> got = next_audio(out);
  ASSERT_EQ(6u, got.size());
  EXPECT_EQ(44100, out.sample_rate);
  EXPECT_EQ(2, out.channel_count);
  EXPECT_EQ(123456, out.timecode);
  // One 16-bit step at level 20, where full scale is 10.
  const float step16 = 10.0f / 32767.0f;
  // The interleaved input splits into channel 0 = 32767, 16384, -32767 and channel 1 = -3276,
  // 3276, 0, in that plane order.
  const float expected16[] = {32767 * step16, 16384 * step16, -32767 * step16,  // channel 0
                              -3276 * step16, 3276 * step16,  0.0f};            // channel 1
  // A tolerance of one and a half steps per sample.
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(expected16[i], got[i], 1.5f * 10.0f / 32767) << i;

  // 32-bit integer at level 0 and float, mono.
  std::vector<int32_t> s32{s32_min, 1 << 30, 0, -(1 << 29)};
  // Mono at level 0: -2^31 gives -1, 2^30 gives 0.5 and -2^29 gives -0.25.
  const ZAVlib_audio_frame_interleaved_32s_t f32s{48000, 1,         4, ZAVLIB_SYNTHESIZE_TIMECODE,
                                                  0,     s32.data()};
  ZAVlib_util_send_send_audio_interleaved_32s(handle, &f32s);
  got = next_audio(out);
  ASSERT_EQ(4u, got.size());
  const float expected32[] = {-1.0f, 0.5f, 0.0f, -0.25f};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(expected32[i], got[i], 1.5f / 32767) << i;

  // Two channels of two samples: channel 0 is 0.125, 0.75 and channel 1 is -0.5, 1.0, which is the
  // expected planar order.
  std::vector<float> f{0.125f, -0.5f, 0.75f, 1.0f};
  const ZAVlib_audio_frame_interleaved_32f_t f32f{48000, 2, 2, ZAVLIB_SYNTHESIZE_TIMECODE,
                                                  f.data()};
  ZAVlib_util_send_send_audio_interleaved_32f(handle, &f32f);
  got = next_audio(out);
  ASSERT_EQ(4u, got.size());
  const float expected_f[] = {0.125f, 0.75f, -0.5f, 1.0f};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(expected_f[i], got[i], 1.5f / 32767) << i;
}

}  // namespace
