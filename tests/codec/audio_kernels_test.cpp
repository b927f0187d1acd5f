/*
 * Checks the audio sample conversion kernels. It covers how integers scale to floats, how floats
 * saturate and truncate to integers with non-finite samples written as silence, the shortcuts of
 * the float copy, and a 16-bit interleave round trip. It also compares every vector kernel with
 * its scalar twin in audio_scalar. The two helpers below push one sample through a kernel. The
 * harness wraps each kernel in an adapter of one shared signature, so a single template can vary
 * target, channels, length, stride padding and alignment, and checks both byte equality and the
 * guard canaries.
 */
#include "codec/audio_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/simd_check.h"

namespace Processing::ZAV::Codecs {
namespace {

using zav::test::for_each_simd_target;
using zav::test::guarded_buffer;

// Runs one sample on one channel through the planar kernel. The strides 2 and 4 are the byte sizes
// of one int16_t and one float, so each plane holds exactly that sample.
float s16_to_f32(int16_t x, float gain = 1.0f) {
  float out = 0;
  audio_planar_s16_to_planar_f32(&x, 2, &out, 4, 1, 1, gain);
  return out;
}

// Planar float in (plane stride 4 bytes), interleaved int16_t out, with one sample, one channel
// and unit gain.
int16_t f32_to_s16(float x) {
  int16_t out = 0;
  audio_planar_f32_to_interleaved_s16(&x, 4, &out, 1, 1, 1.0f);
  return out;
}

TEST(audio_kernels, integer_inputs_scale_to_full_range_floats) {
  // 32767 maps exactly to 1.0, so the scale is 1/32767. -32768 then lands at -32768/32767, about
  // -1.0000305, just past -1.
  EXPECT_EQ(s16_to_f32(32767), 1.0f);
  EXPECT_FLOAT_EQ(s16_to_f32(-32768), -1.0000305f);
  EXPECT_EQ(s16_to_f32(0), 0.0f);

  const uint8_t u8[3] = {128, 255, 0};
  float f[3];
  // Arguments are a source stride of 1 byte and a destination stride of 4 bytes, so the three
  // bytes are three one-sample planes. 128 is the zero point, and 255 gives (255 - 128) / 127 =
  // 1.0.
  audio_planar_u8_to_planar_f32(u8, 1, f, 4, 1, 3, 1.0f);  // three channels of one sample
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[1], 1.0f);
  // The expected value is written as a product with the reciprocal of 127, and EXPECT_EQ demands
  // the kernel match that float bit for bit.
  EXPECT_EQ(f[2], -128.0f * (1.0f / 127.0f));
  EXPECT_NEAR(f[2], -1.007874f, 1e-6);

  const int32_t s32[2] = {std::numeric_limits<int32_t>::min(), 1 << 30};
  // Interleaved source with one sample of two channels. INT32_MIN gives -1.0 and 1 << 30 gives
  // 0.5, so the scale is 1 / 2^31.
  audio_interleaved_s32_to_planar_f32(s32, f, 4, 1, 2, 1.0f);
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[1], 0.5f);

  const double f64[2] = {0.25, -2.0};
  // A gain of 2 multiplies after conversion, and float output is not clamped: -2.0 becomes -4.0.
  audio_interleaved_f64_to_planar_f32(f64, f, 4, 1, 2, 2.0f);
  EXPECT_EQ(f[0], 0.5f);
  EXPECT_EQ(f[1], -4.0f);
}

TEST(audio_kernels, float_outputs_saturate_and_truncate) {
  struct row {
    float in;
    int16_t s16;
    uint8_t u8;
    int32_t s32;
    int32_t s24;
  };
  // Each row gives one input and its expected result in every integer format. For s16 the scale is
  // 32767 with truncation: 0.99999 * 32767 = 32766.67, which gives 32766, and -1.0 gives -32767
  // while only values below -1 reach -32768. For u8 the value is 128 + x * 127: 0.99999 gives
  // 254.999, which truncates to 254, and -1.0 gives 1.
  const row rows[] = {
      {1.0f, 32767, 255, 2147483647, 8388607},
      {1.5f, 32767, 255, 2147483647, 8388607},
      {-1.0f, -32767, 1, std::numeric_limits<int32_t>::min(), -8388608},
      {-1.5f, -32768, 0, std::numeric_limits<int32_t>::min(), -8388608},
      {0.99999f, 32766, 254, 2147462144, 8388524},
      {0.0f, 0, 128, 0, 0},
      {-1.01f, -32768, 0, std::numeric_limits<int32_t>::min(), -8388608},
      // Samples that are not finite are silence wherever the result is an integer.
      {std::numeric_limits<float>::quiet_NaN(), 0, 128, 0, 0},
      {std::numeric_limits<float>::infinity(), 0, 128, 0, 0},
      {-std::numeric_limits<float>::infinity(), 0, 128, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(f32_to_s16(r.in), r.s16);
    uint8_t u8 = 0;
    audio_planar_f32_to_interleaved_u8(&r.in, 4, &u8, 1, 1, 1.0f);
    EXPECT_EQ(u8, r.u8);
    int32_t s32 = 0;
    audio_planar_f32_to_interleaved_s32(&r.in, 4, &s32, 1, 1, 1.0f);
    EXPECT_EQ(s32, r.s32);
    uint8_t s24[3];
    audio_planar_f32_to_interleaved_s24(&r.in, 4, s24, 1, 1, 1.0f);
    // The three s24 bytes are little-endian. They are placed in bits 8 to 31, and the arithmetic
    // shift back down by 8 extends the sign into the top byte.
    const int32_t got = static_cast<int32_t>(static_cast<uint32_t>(s24[0]) << 8 |
                                             static_cast<uint32_t>(s24[1]) << 16 |
                                             static_cast<uint32_t>(s24[2]) << 24) >> 8;
    EXPECT_EQ(got, r.s24);
  }
}

TEST(audio_kernels, float_copy_takes_its_shortcuts) {
  std::vector<float> a = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  const std::vector<float> original = a;
  // Strides of 12 bytes are three floats, so two planes of three samples fill the vector exactly.
  // With the same buffer and unit gain, nothing may change.
  audio_planar_f32_to_planar_f32(a.data(), 12, a.data(), 12, 3, 2, 1.0f);  // same buffer
  EXPECT_EQ(a, original);
  // Same buffer with gain 0.5: each sample is scaled in place.
  audio_planar_f32_to_planar_f32(a.data(), 12, a.data(), 12, 3, 2, 0.5f);  // in place
  EXPECT_EQ(a, (std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f}));
  // Planes with a gap: only the samples are touched.
  std::vector<float> src = {1, 2, -9, 3, 4, -9}, dst(6, 7.0f);
  // A 12-byte stride with only 2 samples leaves element 2 of each plane as a gap (the -9 values).
  // The destination keeps its 7s there.
  audio_planar_f32_to_planar_f32(src.data(), 12, dst.data(), 12, 2, 2, 2.0f);
  EXPECT_EQ(dst, (std::vector<float>{2, 4, 7, 6, 8, 7}));
  audio_planar_f32_to_planar_f32(src.data(), 12, dst.data(), 12, 0, 2, 2.0f);
  audio_planar_f32_to_planar_f32(src.data(), 12, dst.data(), 12, 2, 0, 2.0f);
  audio_planar_f32_to_planar_f32(src.data(), 12, dst.data(), 12, -1, 2, 2.0f);
  EXPECT_EQ(dst, (std::vector<float>{2, 4, 7, 6, 8, 7}));
}

TEST(audio_kernels, interleaving_round_trip_is_exact_for_16_bit) {
  std::mt19937_64 rng(5);
  const int samples = 37, channels = 3;
  std::vector<int16_t> in(samples * channels), back(samples * channels);
  // Taking the low 16 bits of each 64-bit draw gives uniform int16_t values.
  for (auto& v : in) v = static_cast<int16_t>(rng());
  for (auto& v : in) v = v == -32768 ? -32767 : v;  // -32768 maps just below -1.0
  std::vector<float> planar(samples * channels);
  // A plane stride of 4 * samples bytes packs the three float planes back to back.
  audio_interleaved_s16_to_planar_f32(in.data(), planar.data(), 4 * samples, samples, channels,
                                      1.0f);
  audio_planar_f32_to_interleaved_s16(planar.data(), 4 * samples, back.data(), samples, channels,
                                      1.0f);
  for (size_t i = 0; i < in.size(); ++i) {
    // x / 32767 * 32767 lands within one step of x and truncation may take it one lower.
    EXPECT_LE(std::abs(back[i] - in[i]), 1) << i;
  }
}

// Every vector kernel against its twin: every target, 1..4 channels, odd lengths, unaligned
// starts, padded strides, random samples including specials; outputs fenced by canaries.
template <typename In, typename Out, typename Kernel>
void compare(Kernel vector, Kernel scalar, bool in_planar, bool out_planar, bool specials) {
  // A fixed seed makes every pad, offset and sample reproducible between runs.
  std::mt19937_64 rng(17);
  for_each_simd_target([&](const std::string& target) {
    for (int channels = 1; channels <= 4; ++channels) {
      // The lengths include zero and values just below, at and above 4, 8 and 32, so full blocks
      // and leftover samples are mixed.
      for (int samples : {0, 1, 3, 4, 5, 7, 8, 31, 33, 130}) {
        SCOPED_TRACE(target + " channels " + std::to_string(channels) + " samples " +
                     std::to_string(samples));
        // Each plane's stride gets 0 to 2 extra elements, so planes are not packed together.
        // Interleaved buffers ignore the pad.
        const int in_pad = static_cast<int>(rng() % 3), out_pad = static_cast<int>(rng() % 3);
        const int32_t in_stride = static_cast<int32_t>((samples + in_pad) * sizeof(In));
        const int32_t out_stride = static_cast<int32_t>((samples + out_pad) * sizeof(Out));
        // A planar buffer spans channels full strides, padding included. An interleaved buffer is
        // exactly samples * channels elements.
        const size_t in_bytes = in_planar ? static_cast<size_t>(in_stride) * channels
                                          : sizeof(In) * samples * channels;
        const size_t out_bytes = out_planar ? static_cast<size_t>(out_stride) * channels
                                            : sizeof(Out) * samples * channels;
        // Starting 0 to 3 elements into the buffer leaves the data unaligned. Both outputs use the
        // same offset, so their bytes can be compared directly.
        const size_t in_offset = sizeof(In) * (rng() % 4), out_offset = sizeof(Out) * (rng() % 4);
        guarded_buffer in(in_bytes, in_offset), a(out_bytes, out_offset), b(out_bytes, out_offset);
        in.fill_random(rng);
        if constexpr (std::is_same_v<In, float>) {
          auto* f = reinterpret_cast<float*>(in.data());
          for (size_t i = 0; i < in_bytes / 4; ++i) {
            const uint64_t r = rng();
            // Scaling a random int32 by 1e-9 gives values up to about 2.147 in magnitude, well
            // past ±1, so saturation is exercised.
            f[i] = static_cast<float>(static_cast<int32_t>(r)) * 1e-9f;  // about +-2.1
            // When specials are on, about one float in 17 becomes NaN and one in 19 becomes
            // negative infinity. The second check runs last and can overwrite the first.
            if (specials && r % 17 == 0) f[i] = std::numeric_limits<float>::quiet_NaN();
            if (specials && r % 19 == 0) f[i] = -std::numeric_limits<float>::infinity();
          }
        }
        // Both outputs start with the same byte pattern, so bytes a kernel must skip, such as
        // stride padding, have to match as well.
        a.fill(0x5C);
        b.fill(0x5C);
        const float gain = 0.75f;
        vector(in.data(), in_stride, a.data(), out_stride, samples, channels, gain);
        scalar(in.data(), in_stride, b.data(), out_stride, samples, channels, gain);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), out_bytes), 0);
        // Only the vector kernel's buffer is checked for writes outside its bounds.
        ASSERT_TRUE(a.canaries_intact());
      }
    }
  });
}

// Adapters to one signature: (source, source stride, destination, destination stride, ...).
using adapter = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t, float);

// Planar to planar passes both strides. The two macros below drop the destination stride or the
// source stride, matching interleaved ends that have no stride.
#define ZAV_PLANAR_PLANAR(ns, name, In, Out)                                                 \
  [](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, int32_t n, int32_t c, float g) { \
    ns::name(reinterpret_cast<const In*>(s), ss, reinterpret_cast<Out*>(d), ds, n, c, g);    \
  }
#define ZAV_PLANAR_INTERLEAVED(ns, name, In, Out)                                           \
  [](const uint8_t* s, int32_t ss, uint8_t* d, int32_t, int32_t n, int32_t c, float g) {   \
    ns::name(reinterpret_cast<const In*>(s), ss, reinterpret_cast<Out*>(d), n, c, g);       \
  }
#define ZAV_INTERLEAVED_PLANAR(ns, name, In, Out)                                           \
  [](const uint8_t* s, int32_t, uint8_t* d, int32_t ds, int32_t n, int32_t c, float g) {   \
    ns::name(reinterpret_cast<const In*>(s), reinterpret_cast<Out*>(d), ds, n, c, g);       \
  }

namespace vec = Processing::ZAV::Codecs;
namespace sca = Processing::ZAV::Codecs::audio_scalar;

TEST(audio_kernels, vector_kernels_equal_their_scalar_twins) {
// Expands to two adapter arguments, the vector kernel followed by its scalar twin.
#define ZAV_PAIR(shape, name, In, Out) \
  adapter{shape(vec, name, In, Out)}, adapter { shape(sca, name, In, Out) }
  {
    SCOPED_TRACE("planar s16 -> planar f32");
    // Specials are off whenever the input is not float, since only float inputs are rewritten with
    // NaN and infinity.
    compare<int16_t, float, adapter>(ZAV_PAIR(ZAV_PLANAR_PLANAR, audio_planar_s16_to_planar_f32, int16_t, float), true, true, false);
  }
  {
    SCOPED_TRACE("planar s32 -> planar f32");
    compare<int32_t, float, adapter>(ZAV_PAIR(ZAV_PLANAR_PLANAR, audio_planar_s32_to_planar_f32, int32_t, float), true, true, false);
  }
  {
    SCOPED_TRACE("planar f32 -> planar f32");
    compare<float, float, adapter>(ZAV_PAIR(ZAV_PLANAR_PLANAR, audio_planar_f32_to_planar_f32, float, float), true, true, false);
  }
  {
    SCOPED_TRACE("planar f32 -> interleaved s16");
    compare<float, int16_t, adapter>(ZAV_PAIR(ZAV_PLANAR_INTERLEAVED, audio_planar_f32_to_interleaved_s16, float, int16_t), true, false, true);
  }
  {
    SCOPED_TRACE("planar f32 -> interleaved s32");
    compare<float, int32_t, adapter>(ZAV_PAIR(ZAV_PLANAR_INTERLEAVED, audio_planar_f32_to_interleaved_s32, float, int32_t), true, false, true);
  }
  {
    // The harness's gain taken as a scale would give only -1, 0 and 1: widen it to full range
    // (inputs reach about +-2.1, so saturation is covered too).
    SCOPED_TRACE("planar f32 -> interleaved s16, scale given");
// The harness gain of 0.75 becomes 0.75 * 32767 / 0.9, about 27306. Inputs near 2.147 then reach
// about 58600, beyond the int16_t range.
#define ZAV_SCALED(ns)                                                                       \
  adapter {                                                                                  \
    [](const uint8_t* s, int32_t ss, uint8_t* d, int32_t, int32_t n, int32_t c, float g) {  \
      ns::audio_planar_f32_to_interleaved_s16_scaled(reinterpret_cast<const float*>(s), ss, \
                                                     reinterpret_cast<int16_t*>(d), n, c,   \
                                                     g * 32767.0f / 0.9f);                   \
    }                                                                                        \
  }
    compare<float, int16_t, adapter>(ZAV_SCALED(vec), ZAV_SCALED(sca), true, false, true);
#undef ZAV_SCALED
  }
  {
    SCOPED_TRACE("planar f32 -> interleaved f32");
    compare<float, float, adapter>(ZAV_PAIR(ZAV_PLANAR_INTERLEAVED, audio_planar_f32_to_interleaved_f32, float, float), true, false, false);
  }
  {
    SCOPED_TRACE("interleaved s16 -> planar f32");
    compare<int16_t, float, adapter>(ZAV_PAIR(ZAV_INTERLEAVED_PLANAR, audio_interleaved_s16_to_planar_f32, int16_t, float), false, true, false);
  }
  {
    SCOPED_TRACE("interleaved s32 -> planar f32");
    compare<int32_t, float, adapter>(ZAV_PAIR(ZAV_INTERLEAVED_PLANAR, audio_interleaved_s32_to_planar_f32, int32_t, float), false, true, false);
  }
  {
    SCOPED_TRACE("interleaved f32 -> planar f32");
    compare<float, float, adapter>(ZAV_PAIR(ZAV_INTERLEAVED_PLANAR, audio_interleaved_f32_to_planar_f32, float, float), false, true, false);
  }
#undef ZAV_PAIR
}

}  // namespace
}  // namespace Processing::ZAV::Codecs
